// The output masker: every in-scope encoding of a secret at every alignment,
// the views it looks through, streaming over arbitrary chunks, and the
// output policy around it (limits, counts, UTF-8 repair, allowlists).
#include "recipes/masker.hpp"

#include <gtest/gtest.h>

#include <cstdio>
#include <random>
#include <string>
#include <vector>

#include "cli/encoding.hpp"
#include "recipes/output_policy.hpp"

namespace velmorin::recipes {
namespace {

using Bytes = std::vector<std::uint8_t>;

// Deterministic for a given seed, so a failure can be repeated with the same bytes; n of 0 gives
// an empty vector. Callers use a different seed for padding than for the secret so the two differ.
Bytes random_bytes(std::size_t n, std::uint32_t seed) {
  std::mt19937 rng(seed);
  Bytes b(n);
  for (auto& x : b) x = static_cast<std::uint8_t>(rng());
  return b;
}

// Conversions between the masker's byte vectors, `SecretBuffer` views and text, copying byte for
// byte with no decoding.
std::string str(const SecretBuffer& b) { return std::string(b.view()); }
std::string str(const Bytes& b) { return std::string(b.begin(), b.end()); }
Bytes bytes(std::string_view s) { return Bytes(s.begin(), s.end()); }

// Each char goes through unsigned char first, because passing a negative char to toupper or
// tolower is undefined.
std::string upper(std::string s) {
  for (auto& c : s) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  return s;
}
std::string lower(std::string s) {
  for (auto& c : s) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return s;
}
// Turns standard base64 into its URL alphabet and strips padding, e.g. "ab+/==" becomes "ab-_".
std::string url(std::string s) {
  for (auto& c : s) c = c == '+' ? '-' : c == '/' ? '_' : c;
  while (!s.empty() && s.back() == '=') s.pop_back();
  return s;
}

// Which lines of `output` the masker withholds, the output fed in chunks of
// `chunk` bytes.
std::vector<bool> withheld_lines(const MaskPatterns& patterns, std::string_view output,
                                 std::size_t chunk = 4096) {
  std::vector<bool> verdicts;
  // The callback pushes one verdict per released line, in order. The 1 MiB limit is far above any
  // line these tests feed, so only matching decides a verdict.
  LineMasker masker(patterns, 1 << 20, [&](const LineMasker::Line& l) { verdicts.push_back(l.withheld); });
  // Cuts the output into `chunk`-sized parts, the last one shorter; a chunk of output.size() feeds
  // it all at once.
  for (std::size_t i = 0; i < output.size(); i += chunk) {
    const auto part = output.substr(i, chunk);
    masker.feed(std::span(reinterpret_cast<const std::uint8_t*>(part.data()), part.size()));
  }
  // Releases the last line even if it has no line feed.
  masker.finish();
  return verdicts;
}

bool any_withheld(const MaskPatterns& p, std::string_view output, std::size_t chunk = 4096) {
  for (bool w : withheld_lines(p, output, chunk)) {
    if (w) return true;
  }
  return false;
}

// Builds patterns for a single secret. A failed build is only recorded as a test failure here, so
// the secrets passed in must be at least 16 bytes.
MaskPatterns patterns_of(const Bytes& secret, bool imported = false,
                         std::vector<DeliveredForm> forms = {}) {
  const MaskedSecret s{secret, imported, std::move(forms)};
  auto p = MaskPatterns::build(std::span(&s, 1));
  EXPECT_TRUE(p.has_value());
  return std::move(*p);
}

// Each encoding a secret may be printed in, of the secret behind `shift`
// other bytes (which moves it against the encoding's groups), and the
// number of characters that carry 40 bits of the secret.
struct Form {
  const char* name;
  std::size_t bits;  // of the secret in each character
  // Characters needed for 40 bits of the secret: 5×8 raw, 10×4 hex, 8×5 base32, and 7×6 = 42 for
  // base64, as 6 characters would give only 36.
  std::size_t window;
  std::string (*print)(const Bytes& shifted);
};
// The upper-case hex and lower-case base32 entries check that matching does not depend on the case
// the encoder chose.
const std::vector<Form> kForms = {
    {"raw", 8, 5, [](const Bytes& b) { return str(b); }},
    {"hex", 4, 10, [](const Bytes& b) { return str(cli::hex(b)); }},
    {"HEX", 4, 10, [](const Bytes& b) { return upper(str(cli::hex(b))); }},
    {"base64", 6, 7, [](const Bytes& b) { return str(cli::base64(b)); }},
    {"base64url", 6, 7, [](const Bytes& b) { return url(str(cli::base64(b))); }},
    {"base32", 5, 8, [](const Bytes& b) { return str(cli::base32(b)); }},
    {"base32 lower", 5, 8, [](const Bytes& b) { return lower(str(cli::base32(b))); }},
};

TEST(Masker, EveryEncodingAtEveryShiftIsWithheld) {
  for (std::uint32_t seed = 1; seed <= 8; ++seed) {
    const Bytes secret = random_bytes(32, seed);
    const auto patterns = patterns_of(secret);
    for (const auto& form : kForms) {
      // Five shifts cover every alignment of the secret against base32's 5-byte groups, and so
      // also base64's 3-byte and hex's 1-byte groups.
      for (std::size_t shift = 0; shift < 5; ++shift) {
        Bytes shifted = random_bytes(shift, seed + 100);
        shifted.insert(shifted.end(), secret.begin(), secret.end());
        const std::string whole = form.print(shifted);
        EXPECT_TRUE(any_withheld(patterns, "ok\n" + whole + "\n")) << form.name << " shift " << shift;
        // Only part of it: any stretch of the encoding that lies inside the
        // secret's own characters and is as long as a window.
        const std::size_t lead = (shift * 8 + form.bits - 1) / form.bits;
        // One past the last character made wholly of shifted bits: floor(size·8 / bits). For
        // base64 at shift 1, 33 bytes give 264 / 6 = 44.
        const std::size_t end = shifted.size() * 8 / form.bits;
        // Slides a window one character at a time, so every alignment of a 40-bit stretch inside
        // the secret is tried.
        for (std::size_t at = lead; at + form.window <= end; ++at) {
          const std::string part = whole.substr(at, form.window);
          EXPECT_TRUE(any_withheld(patterns, "<" + part + ">\n")) << form.name << " shift " << shift << " at " << at;
        }
      }
    }
  }
}

TEST(Masker, StretchesShorterThanAWindowPass) {
  // Below 40 bits in every encoding: the same secret, printed in pieces one
  // character short of a window, with a character outside every alphabet
  // between them.
  const Bytes secret = random_bytes(32, 7);
  const auto patterns = patterns_of(secret);
  for (const auto& form : kForms) {
    // The other forms have alphabets without '!', so it cleanly splits them into separate runs.
    if (std::string_view(form.name) == "raw") continue;  // raw bytes may be anything, '!' too
    const std::string whole = form.print(secret);
    std::string pieces;
    // Pieces of window − 1 characters; any tail shorter than that is dropped. For hex, 64 digits
    // in pieces of 9 give seven pieces, and the last digit is left out.
    for (std::size_t at = 0; at + form.window - 1 <= whole.size(); at += form.window - 1) {
      pieces += whole.substr(at, form.window - 1) + "!";
    }
    EXPECT_FALSE(any_withheld(patterns, pieces + "\n")) << form.name;
  }
}

TEST(Masker, DeliveredFormsAddTheirOwnHexAndBase64) {
  const Bytes secret = random_bytes(24, 3);
  struct Case {
    DeliveredForm form;
    std::string text;
  };
  const std::vector<Case> cases = {
      {DeliveredForm::hex, str(cli::hex(secret))},
      {DeliveredForm::hex, upper(str(cli::hex(secret)))},
      {DeliveredForm::base64, str(cli::base64(secret))},
      {DeliveredForm::base64url, url(str(cli::base64(secret)))},
      {DeliveredForm::base32, str(cli::base32(secret))},
  };
  for (const auto& c : cases) {
    const auto plain = patterns_of(secret);
    const auto with_form = patterns_of(secret, false, {c.form});
    for (std::size_t shift = 0; shift < 3; ++shift) {
      // Zero to two leading '#' bytes move the delivered text against base64's 3-byte groups, so
      // every alignment of the double encoding is tried.
      const Bytes text = bytes(std::string(shift, '#') + c.text);
      const std::string hexed = str(cli::hex(text));
      const std::string based = str(cli::base64(text));
      EXPECT_TRUE(any_withheld(with_form, hexed + "\n")) << c.text << " shift " << shift;
      EXPECT_TRUE(any_withheld(with_form, based + "\n")) << c.text << " shift " << shift;
      // Not a form of the secret the masker was told of: the encoding of
      // its text is no window of the secret's.
      EXPECT_FALSE(any_withheld(plain, hexed + "\n" + based + "\n")) << c.text;
    }
  }
}

// Writes the input to a temporary file from mkstemp, runs the command through the shell with that
// file as its stdin, collects stdout and deletes the file.
std::string run_command(const std::string& command, const Bytes& input) {
  char path[] = "/tmp/masker-test-XXXXXX";
  const int fd = mkstemp(path);
  EXPECT_GE(fd, 0);
  EXPECT_EQ(write(fd, input.data(), input.size()), static_cast<ssize_t>(input.size()));
  close(fd);
  std::string out;
  FILE* p = popen((command + " < " + path).c_str(), "r");
  char buf[4096];
  std::size_t n;
  while ((n = fread(buf, 1, sizeof buf, p)) > 0) out.append(buf, n);
  pclose(p);
  unlink(path);
  return out;
}

enum class Escape { backslash_x, percent, json_u };

std::string escaped(const Bytes& b, Escape escape) {
  static constexpr char kDigits[] = "0123456789abcdef";
  std::string out;
  for (auto x : b) {
    out += escape == Escape::percent ? "%" : escape == Escape::json_u ? "\\u00" : "\\x";
    const char hi = kDigits[x >> 4], lo = kDigits[x & 15];
    // %XX in upper case, the others in lower.
    out += escape == Escape::percent ? static_cast<char>(std::toupper(hi)) : hi;
    out += escape == Escape::percent ? static_cast<char>(std::toupper(lo)) : lo;
  }
  return out;
}

TEST(Masker, ViewsSeeThroughSeparatorsDumpsAndEscapes) {
  for (std::uint32_t seed = 20; seed < 26; ++seed) {
    const Bytes secret = random_bytes(32, seed);
    const auto patterns = patterns_of(secret);
    const std::string hex = str(cli::hex(secret));
    std::string spaced, coloned, by_line;
    // Three hex views built from the same digit pairs. The colon view has no trailing colon, and
    // the line view breaks after digits 6–7, 14–15 and so on, so each line holds eight digits,
    // four bytes.
    for (std::size_t i = 0; i < hex.size(); i += 2) {
      spaced += hex.substr(i, 2) + " ";
      coloned += hex.substr(i, 2) + (i + 2 < hex.size() ? ":" : "");
      by_line += hex.substr(i, 2) + (i % 8 == 6 ? "\n" : "");
    }
    // 4 to 9 bytes of padding (seed % 16 for seeds 20–25) move the secret to a different column in
    // the dump tools' 16-byte rows.
    Bytes padded = random_bytes(seed % 16, seed);
    padded.insert(padded.end(), secret.begin(), secret.end());
    // Six characters per line is one short of a base64 window, so only a match that runs across
    // line feeds can catch it.
    const std::string b64 = str(cli::base64(secret));
    struct Case {
      const char* view;
      std::string output;
    };
    const std::vector<Case> cases = {
        {"spaced hex", spaced},
        {"coloned hex", coloned},
        {"hex, four digits a line", by_line},
        {"base64 wrapped", b64.substr(0, 6) + "\n" + b64.substr(6, 6) + "\n" + b64.substr(12)},
        {"xxd", run_command("xxd", padded)},
        {"xxd -g1", run_command("xxd -g1", padded)},
        {"od -An -tx1", run_command("od -An -tx1", padded)},
        {"od -tx1", run_command("od -tx1", padded)},
        {"hexdump -C", run_command("hexdump -C", padded)},
        {"\\xNN", escaped(secret, Escape::backslash_x)},
        {"%XX", escaped(secret, Escape::percent)},
        {"\\uXXXX", "{\"v\": \"" + escaped(secret, Escape::json_u) + "\"}"},
        {"python repr", run_command("/usr/bin/python3 -c 'import sys; print(repr(sys.stdin.buffer.read()))'", secret)},
        {"json.dumps of latin-1", run_command("/usr/bin/python3 -c 'import sys,json; print(json.dumps(sys.stdin.buffer.read().decode(\"latin-1\")))'", secret)},
    };
    for (const auto& c : cases) {
      const auto verdicts = withheld_lines(patterns, c.output);
      std::size_t withheld = 0;
      for (bool w : verdicts) withheld += w;
      EXPECT_GT(withheld, 0u) << c.view << " seed " << seed;
      // Every line that holds a byte of the secret's dump is withheld, but
      // the dumps' last lines may hold only a few bytes of it.
      if (std::string_view(c.view).starts_with("xxd") || std::string_view(c.view).starts_with("od") ||
          std::string_view(c.view).starts_with("hexdump")) {
        EXPECT_GE(withheld + 1, verdicts.size() - 1) << c.view << " seed " << seed << "\n" << c.output;
      }
    }
  }
}

TEST(Masker, ChunkBoundariesDoNotMatter) {
  const Bytes secret = random_bytes(32, 42);
  const auto patterns = patterns_of(secret);
  const std::string hex = str(cli::hex(secret));
  // Mixes raw bytes, percent escapes and hex split after 30 digits (15 bytes) across two lines, so
  // chunk cuts fall inside escapes, encodings and line feeds.
  const std::string output = "first line\n" + str(secret) + "\nmiddle\n" + escaped(secret, Escape::percent) +
                             "\nthen " + hex.substr(0, 30) + "\n" + hex.substr(30) + "\nlast line";
  // Fed in one chunk; each smaller chunk size must give exactly the same verdicts.
  const auto whole = withheld_lines(patterns, output, output.size());
  for (std::size_t chunk : {1u, 2u, 3u, 7u, 64u}) {
    EXPECT_EQ(withheld_lines(patterns, output, chunk), whole) << chunk;
  }
  // Plain lines before the first match and after the last must still pass.
  EXPECT_FALSE(whole.front());
  EXPECT_FALSE(whole.back());
}

TEST(Masker, AWindowEndingInAnEscapeReachesBackIntoPlainText) {
  // Four plain bytes of the secret, then its fifth as an escape: the only
  // window is the one the decoded byte completes, after a long stretch
  // with no escape at all.
  Bytes secret = random_bytes(32, 77);
  // Maps every byte to 'a'–'z', so the plain bytes contain no escape prefix and no hex-digit
  // ambiguity with the escapes.
  for (auto& b : secret) b = static_cast<std::uint8_t>('a' + b % 26);
  const auto patterns = patterns_of(secret);
  // Bytes 12–15 of the secret as text, then byte 16 as its two hex digits: 32 plain bits plus 8
  // decoded bits make one 40-bit window.
  const std::string plain(secret.begin() + 12, secret.begin() + 16);
  const std::string fifth = str(cli::hex(Bytes{secret[16]}));
  const std::string lead = std::string(200, '-') + "\n";
  struct Case {
    const char* escape;
    std::string output;
  };
  const std::vector<Case> cases = {
      {"\\xNN", lead + "!" + plain + "\\x" + fifth + "!\n"},
      {"%XX", lead + "!" + plain + "%" + fifth + "!\n"},
      {"\\u00XX", lead + "!" + plain + "\\u00" + fifth + "!\n"},
  };
  for (const auto& c : cases) {
    for (std::size_t chunk : {1u, 4096u}) {
      // Both at one byte per chunk and in one piece: the 200-dash lead passes and only the line
      // with the window is withheld.
      EXPECT_EQ(withheld_lines(patterns, c.output, chunk), (std::vector<bool>{false, true}))
          << c.escape << " chunk " << chunk;
    }
    // One byte short of a window: passed.
    const std::string short_output = lead + "!" + plain.substr(1) + "%" + fifth + "!\n";
    EXPECT_EQ(withheld_lines(patterns, short_output), (std::vector<bool>{false, false}));
  }
}

TEST(Masker, ARawSecretWithALineFeedWithholdsBothLines) {
  Bytes secret = random_bytes(32, 5);
  // Any line feed in the random bytes is replaced first, so index 16 holds the only one.
  for (auto& b : secret) b = b == '\n' ? 'x' : b;
  secret[16] = '\n';
  const auto patterns = patterns_of(secret);
  // Only the three bytes each side of the line feed: the window spans it.
  const std::string output = "a\nbefore" + str(Bytes(secret.begin() + 13, secret.begin() + 20)) + "after\nz\n";
  for (std::size_t chunk : {1u, 4096u}) {
    // Verdicts for "a", the line ending just before the line feed, the line starting after it, and
    // "z".
    EXPECT_EQ(withheld_lines(patterns, output, chunk), (std::vector<bool>{false, true, true, false}));
  }
}

TEST(Masker, AnImportedSecretNeedsTwelveCharacters) {
  const Bytes phrase = bytes("correct horse battery staple");
  const auto imported = patterns_of(phrase, true);
  const auto generated = patterns_of(phrase, false);
  struct Case {
    std::string output;
    bool imported_withheld;
    bool generated_withheld;
  };
  const std::string hex = str(cli::hex(phrase));
  const std::vector<Case> cases = {
      {"the horse ran", false, true},           // 6 characters of it
      {"|" + str(phrase).substr(3, 11) + "|", false, true},
      {"|" + str(phrase).substr(3, 12) + "|", true, true},
      {"digest " + hex.substr(4, 11), false, true},
      {"digest " + hex.substr(4, 12), true, true},
      {"the cat sat on the mat", false, false},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(any_withheld(imported, c.output), c.imported_withheld) << c.output;
    EXPECT_EQ(any_withheld(generated, c.output), c.generated_withheld) << c.output;
  }
}

TEST(Masker, SecretsOfEveryKindRegisteredTogetherAreEachCaught) {
  // One set of patterns over secrets whose shortest windows differ (an
  // imported phrase in mixed case: 12 characters; generated secrets: 5
  // bytes) and a delivered form: the shortest window of each, in each view,
  // is still withheld when the others' windows share the tables.
  const Bytes phrase = bytes("Correct Horse BATTERY staple");
  const Bytes generated = random_bytes(32, 61);
  const Bytes delivered = random_bytes(20, 62);
  const std::vector<MaskedSecret> secrets = {
      {phrase, true, {}}, {generated, false, {}}, {delivered, false, {DeliveredForm::hex}}};
  auto built = MaskPatterns::build(secrets);
  ASSERT_TRUE(built.has_value());
  // Puts a space after each character, so the windows below are caught through a separator view
  // too.
  const auto spaced = [](const std::string& s) {
    std::string out;
    for (char ch : s) (out += ch) += ' ';
    return out;
  };
  struct Case {
    std::string name;
    std::string window;
  };
  const std::string generated_hex = str(cli::hex(generated));
  // Hex of the hex text: 20 digits here are 10 characters of the delivered hex, which are 5 bytes,
  // 40 bits, of the delivered secret.
  const std::string delivered_hex_hex = str(cli::hex(cli::hex(delivered).span()));
  const std::vector<Case> cases = {
      {"imported text", str(phrase).substr(6, 12)},
      {"imported hex", str(cli::hex(phrase)).substr(3, 12)},
      {"generated raw", str(generated).substr(9, 5)},
      {"generated hex", generated_hex.substr(7, 10)},
      {"generated HEX", upper(generated_hex.substr(7, 10))},
      {"generated base64", str(cli::base64(generated)).substr(4, 7)},
      {"generated base32", lower(str(cli::base32(generated)).substr(8, 8))},
      {"delivered hex's hex", delivered_hex_hex.substr(6, 20)},
  };
  for (const auto& c : cases) {
    EXPECT_TRUE(any_withheld(*built, "<" + c.window + ">\n")) << c.name;
    // Spread out with a separator after each character, unless the window
    // holds one itself (its text or its raw bytes).
    if (c.window.find_first_of(" \t:\r\n") == std::string::npos) {
      // A chunk size of 3 also cuts the spaced text between characters and separators.
      EXPECT_TRUE(any_withheld(*built, "<" + spaced(c.window) + ">\n", 3)) << c.name << ", spaced";
    }
    // One character short of a window is no window.
    std::string cut = c.window;
    // One character fewer must fall below the threshold of whichever secret the window belongs to.
    cut.pop_back();
    EXPECT_FALSE(any_withheld(*built, "<" + cut + ">\n")) << c.name << ", cut";
  }
}

TEST(Masker, SecretsShorterThanSixteenBytesAreRefused) {
  for (std::size_t n : {0u, 1u, 5u, 15u}) {
    const Bytes secret = random_bytes(n, 9);
    const MaskedSecret s{secret, false, {}};
    // Any length up to 15 is refused with the same fault, including an empty secret, and
    // `maskable` agrees with `build`.
    EXPECT_EQ(MaskPatterns::build(std::span(&s, 1)).error(), MaskerFault::secret_too_short) << n;
    EXPECT_FALSE(maskable(n));
  }
  const Bytes ok = random_bytes(16, 9);
  const MaskedSecret both[] = {{ok, false, {}}, {random_bytes(15, 8) , false, {}}};
  EXPECT_TRUE(MaskPatterns::build(std::span(both, 1)).has_value());
  // One short secret makes the whole set fail, even though its first entry alone builds.
  EXPECT_FALSE(MaskPatterns::build(std::span(both, 2)).has_value());
}

TEST(Masker, LinesAreReleasedWhileTheStreamGoesOn) {
  const auto patterns = patterns_of(random_bytes(32, 11));
  std::vector<std::string> released;
  LineMasker masker(patterns, 1024, [&](const LineMasker::Line& l) {
    released.emplace_back(reinterpret_cast<const char*>(l.text.data()), l.text.size());
  });
  const std::string first = "status: 200 OK\nsecond line that is long enough\n";
  masker.feed(std::span(reinterpret_cast<const std::uint8_t*>(first.data()), first.size()));
  // Only the first line is out: the second, though ended, is kept until more bytes follow, since a
  // window across its line feed would withhold it too.
  EXPECT_EQ(released, (std::vector<std::string>{"status: 200 OK"}));
  masker.finish();
  // `finish` releases what was held, withheld or not.
  EXPECT_EQ(released.size(), 2u);
}

std::span<const std::uint8_t> span_of(std::string_view s) {
  return {reinterpret_cast<const std::uint8_t*>(s.data()), s.size()};
}

TEST(OutputPolicy, LimitsCountsAndMarker) {
  const Bytes secret = random_bytes(32, 12);
  const auto patterns = patterns_of(secret);
  struct Case {
    const char* name;
    std::string output;
    std::size_t passed, withheld, dropped;
  };
  std::string many, wide, mixed;
  // The line limit: 100 of the 150 lines pass and the other 50 are counted as dropped.
  for (int i = 0; i < 150; ++i) many += "line " + std::to_string(i) + "\n";
  // Each line is 1000 bytes plus its line feed; only the first 16 fit the output's byte budget.
  for (int i = 0; i < 20; ++i) wide += std::string(1000, 'a' + i % 26) + "\n";
  // The secret's hex line is withheld but still counts as a passed line; the 20000-byte line is
  // dropped and so is everything after it, even a short line.
  mixed = "ok\n" + str(cli::hex(secret)) + "\nok\n" + std::string(20000, 'x') + "\nafter\n";
  const std::vector<Case> cases = {
      {"150 lines", many, 100, 0, 50},
      {"16 lines of 1000 bytes fit, not 17", wide, 16, 0, 4},
      {"a line longer than 16 KiB ends what passes", mixed, 3, 1, 2},
      {"no line feed at the end", "one\ntwo", 2, 0, 0},
      {"nothing", "", 0, 0, 0},
  };
  for (const auto& c : cases) {
    StreamOutput out(patterns, OutputMode::masked, nullptr);
    out.feed(span_of(c.output));
    out.finish();
    EXPECT_EQ(out.lines().size(), c.passed) << c.name;
    EXPECT_EQ(out.withheld(), c.withheld) << c.name;
    EXPECT_EQ(out.dropped(), c.dropped) << c.name;
  }
  StreamOutput out(patterns, OutputMode::masked, nullptr);
  out.feed(span_of(mixed));
  out.finish();
  // A withheld line is replaced by a "[withheld]" marker in its place, not removed.
  EXPECT_EQ(out.lines(), (std::vector<std::string>{"ok", "[withheld]", "ok"}));
}

TEST(OutputPolicy, CountBuckets) {
  const std::vector<std::pair<std::size_t, std::string_view>> cases = {
      {0, "0"}, {1, "1-9"}, {9, "1-9"}, {10, "10-99"}, {99, "10-99"}, {100, "100+"}, {123456, "100+"}};
  // Each boundary of a bucket is tested from both sides: 9 and 10, 99 and 100.
  for (const auto& [n, bucket] : cases) EXPECT_EQ(count_bucket(n), bucket) << n;
}

// Bytes that are not valid UTF-8 become U+FFFD: a truncated sequence gives one per maximal valid
// prefix, while bytes that could never start a valid sequence, such as an overlong lead or a
// surrogate's, give one each.
TEST(OutputPolicy, Utf8Repair) {
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"plain", "plain"},
      {"caf\xC3\xA9", "caf\xC3\xA9"},
      {"a\xFF" "b", "a\xEF\xBF\xBD" "b"},
      {"\xC3", "\xEF\xBF\xBD"},                                  // cut short at the end
      {"\xE2\x82" "x", "\xEF\xBF\xBD" "x"},                      // one maximal subpart, one U+FFFD
      {"\xC0\xAF", "\xEF\xBF\xBD\xEF\xBF\xBD"},                  // overlong: each byte
      {"\xED\xA0\x80", "\xEF\xBF\xBD\xEF\xBF\xBD\xEF\xBF\xBD"},  // a surrogate
      {"\xF0\x9F\x98\x80", "\xF0\x9F\x98\x80"},
  };
  for (const auto& [in, out] : cases) EXPECT_EQ(repair_utf8(span_of(in)), out) << in;
}

TEST(OutputPolicy, AllowlistPassesOnlyMatchingLinesAfterMasking) {
  const Bytes secret = random_bytes(32, 13);
  const auto patterns = patterns_of(secret);
  // Each pattern is anchored at both ends, which `compile` requires (see the refused cases below).
  const std::vector<std::string> regexes = {"^ALTER ROLE$", "^HTTP/1\\.1 [0-9]{3} .*$", "^token=.*$"};
  auto allow = Allowlist::compile(regexes);
  ASSERT_TRUE(allow.has_value());
  // The token line matches the allowlist, but the secret in it is withheld first, so it shows as
  // the marker and not the token.
  std::string output = "ALTER ROLE\nALTER ROLE app\nnoise\nHTTP/1.1 200 OK\ntoken=" +
                       str(cli::base64(secret)) + "\nALTER ROLE\0x\n";
  // Inserts a NUL byte two bytes before the end, inside the last line, which is then expected
  // among the dropped lines.
  output.insert(output.size() - 2, 1, '\0');
  StreamOutput out(patterns, OutputMode::allowlist, &*allow);
  out.feed(span_of(output));
  out.finish();
  EXPECT_EQ(out.lines(), (std::vector<std::string>{"ALTER ROLE", "HTTP/1.1 200 OK", "[withheld]"}));
  EXPECT_EQ(out.withheld(), 1u);
  EXPECT_EQ(out.dropped(), 3u);  // "ALTER ROLE app", "noise", the line with a NUL byte

  // A pattern must start with '^' and end with an unescaped '$'; "\\$" is a literal dollar, not an
  // anchor. The unclosed group is anchored, so it fails only at compilation.
  const std::vector<std::pair<std::string, AllowlistFault>> refused = {
      {"ALTER ROLE", AllowlistFault::not_anchored},
      {"^ALTER ROLE", AllowlistFault::not_anchored},
      {"ALTER ROLE$", AllowlistFault::not_anchored},
      {"^ALTER ROLE\\$", AllowlistFault::not_anchored},
      {"^(unclosed$", AllowlistFault::invalid_regex},
  };
  for (const auto& [regex, fault] : refused) {
    const std::vector<std::string> one = {regex};
    EXPECT_EQ(Allowlist::compile(one).error(), fault) << regex;
  }
}

}  // namespace
}  // namespace velmorin::recipes
