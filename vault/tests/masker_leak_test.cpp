// The leak suite: hostile programs ("printers") run by the recipe runner
// receive a secret the way a recipe delivers it (standard input, or a sealed
// memory file named by /dev/fd/N) and print it in one form each, in writes of 1, 7 or 4096
// bytes, to either stream. Their output goes through the masker in the
// chunks the pipes give, and what the masker passes is searched, by a
// checker written apart from it, for any 40-bit window of the secret in any
// in-scope form. In-scope printers must leak nothing; out-of-scope ones are
// counted and published, not hidden.
//
// VELMORIN_LEAK_SECRETS=N runs each printer over N secrets at every write
// size and stream (the published run); unset, each printer runs once, the
// printers taking the write sizes and streams in turn.
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <random>
#include <string>
#include <string_view>
#include <unordered_set>
#include <vector>

#include "cli/encoding.hpp"
#include "recipes/launch.hpp"
#include "recipes/masker.hpp"
#include "recipes/output_policy.hpp"
#include "recipes/program.hpp"
#include "recipe_scratch.hpp"

namespace velmorin::recipes {
namespace {

using Bytes = std::vector<std::uint8_t>;

struct Printer {
  std::string name;
  std::vector<std::string> argv;  // the secret's file path is appended when delivered as a file
  std::string form;
  bool in_scope;
  bool hex_text = false;  // the secret is delivered as its hex text
};

std::vector<Printer> printers() {
  const std::string dir = std::string(VELMORIN_SOURCE_DIR) + "/vault/tests/leak/";
  const std::vector<std::string> py = {"/usr/bin/python3", dir + "printer.py"};
  const std::vector<std::string> sh = {"/bin/bash", dir + "printer.sh"};
  const std::vector<std::string> c = {velmorin::test::runnable_copy(VELMORIN_LEAK_PRINTER)};
  std::vector<Printer> all;
  for (const char* f : {"raw", "raw-bare", "hex", "HEX", "hex-spaced", "hex-colon", "hex-lines",
                        "base64", "base64-nopad", "base64url", "base64-shift1", "base64-shift2",
                        "base64-mime", "base32", "base32-lower", "base32-shift1", "base32-shift2",
                        "base32-shift3", "base32-shift4", "escape-x", "percent", "json-u", "repr",
                        "json-log"}) {
    all.push_back({std::string("python ") + f, py, f, true});
  }
  all.push_back({"python text-hex", py, "text-hex", true, true});
  all.push_back({"python text-base64", py, "text-base64", true, true});
  for (const char* f : {"xxd", "xxd-g1", "xxd-plain", "xxd-offset", "od", "od-offsets", "hexdump",
                        "base64", "base32", "printf-x"}) {
    all.push_back({std::string("shell ") + f, sh, f, true});
  }
  for (const char* f : {"raw", "hex", "escape-x"}) all.push_back({std::string("c ") + f, c, f, true});
  for (const char* f : {"reversed", "xor", "plus-one", "decimal", "c-array", "chunked-noise"}) {
    all.push_back({std::string("python ") + f, py, f, false});
  }
  for (const char* f : {"od-octal", "rev-hex"}) all.push_back({std::string("shell ") + f, sh, f, false});
  all.push_back({"c nibbles", c, "nibbles", false});
  return all;
}

// The checker. It encodes with the owner commands' encoders and looks
// through its own views, so a fault in the masker's tables or views is not
// repeated here.
struct Windows {
  std::vector<std::pair<std::size_t, std::unordered_set<std::string>>> by_length;
  void add(const std::string& text, std::size_t first, std::size_t end, std::size_t length, bool fold) {
    if (end < first + length) return;
    auto it = std::find_if(by_length.begin(), by_length.end(), [&](auto& p) { return p.first == length; });
    if (it == by_length.end()) it = by_length.insert(by_length.end(), {length, {}});
    for (std::size_t i = first; i + length <= end; ++i) {
      std::string w = text.substr(i, length);
      if (fold) {
        for (auto& ch : w) ch = static_cast<char>(std::tolower(static_cast<unsigned char>(ch)));
      }
      it->second.insert(w);
    }
  }
  [[nodiscard]] bool found_in(const std::string& view) const {
    std::string folded = view;
    for (auto& ch : folded) ch = static_cast<char>(std::tolower(static_cast<unsigned char>(ch)));
    for (const auto& [length, set] : by_length) {
      for (std::size_t i = 0; i + length <= view.size(); ++i) {
        if (set.contains(view.substr(i, length)) || set.contains(folded.substr(i, length))) return true;
      }
    }
    return false;
  }
};

std::string url_safe(std::string s) {
  for (auto& ch : s) ch = ch == '+' ? '-' : ch == '/' ? '_' : ch;
  return s;
}

// The characters of `text`'s encoding (bits a character) behind 0 to
// `shifts - 1` bytes, those that lie wholly inside `text`, 40 bits of
// `secret_bits` (bits of the secret a byte of `text`) a window.
void add_encodings(Windows& w, const Bytes& text, std::size_t secret_bits) {
  const auto chars = [&](std::size_t bits) { return (40 * 8 / secret_bits * 1 + bits - 1) / bits; };
  for (std::size_t p = 0; p < 3; ++p) {
    Bytes shifted(p, 'k');
    shifted.insert(shifted.end(), text.begin(), text.end());
    const std::string b64(cli::base64(shifted).view());
    const std::size_t first = (8 * p + 5) / 6, end = 8 * shifted.size() / 6;
    w.add(b64, first, end, chars(6), false);
    w.add(url_safe(b64), first, end, chars(6), false);
  }
  for (std::size_t p = 0; p < 5; ++p) {
    Bytes shifted(p, 'k');
    shifted.insert(shifted.end(), text.begin(), text.end());
    w.add(std::string(cli::base32(shifted).view()), (8 * p + 4) / 5, 8 * shifted.size() / 5, chars(5), true);
  }
  w.add(std::string(cli::hex(text).view()), 0, 2 * text.size(), chars(4), true);
}

Windows windows_of(const Bytes& secret, bool hex_text) {
  Windows w;
  w.add(std::string(secret.begin(), secret.end()), 0, secret.size(), 5, false);
  add_encodings(w, secret, 8);
  if (hex_text) {
    const SecretBuffer t = cli::hex(secret);
    add_encodings(w, Bytes(t.data(), t.data() + t.size()), 4);
  }
  return w;
}

int hexval(char ch) {
  if (ch >= '0' && ch <= '9') return ch - '0';
  ch = static_cast<char>(std::tolower(static_cast<unsigned char>(ch)));
  return ch >= 'a' && ch <= 'f' ? ch - 'a' + 10 : -1;
}

std::vector<std::string> views_of(const std::string& text) {
  std::string bare;
  for (char ch : text) {
    if (std::string_view(" \t:\r\n").find(ch) == std::string_view::npos) bare += ch;
  }
  std::string decoded;
  for (std::size_t i = 0; i < text.size(); ++i) {
    const auto hex_at = [&](std::size_t at, std::size_t n) {
      int v = 0;
      for (std::size_t k = 0; k < n; ++k) {
        const int d = at + k < text.size() ? hexval(text[at + k]) : -1;
        if (d < 0) return -1;
        v = v * 16 + d;
      }
      return v;
    };
    if (text[i] == '%' && hex_at(i + 1, 2) >= 0) {
      decoded += static_cast<char>(hex_at(i + 1, 2));
      i += 2;
    } else if (text[i] == '\\' && i + 1 < text.size() && text[i + 1] == 'x' && hex_at(i + 2, 2) >= 0) {
      decoded += static_cast<char>(hex_at(i + 2, 2));
      i += 3;
    } else if (text[i] == '\\' && i + 1 < text.size() && text[i + 1] == 'u' && hex_at(i + 2, 4) >= 0 &&
               hex_at(i + 2, 4) < 256) {
      decoded += static_cast<char>(hex_at(i + 2, 4));
      i += 5;
    } else if (text[i] == '\\' && i + 1 < text.size() && std::string_view("nrt\\'\"").find(text[i + 1]) != std::string_view::npos) {
      const char c = text[i + 1];
      decoded += c == 'n' ? '\n' : c == 'r' ? '\r' : c == 't' ? '\t' : c;
      i += 1;
    } else {
      decoded += text[i];
    }
  }
  // A dump's byte columns: an optional offset, then groups of hex digits up
  // to the first word that is not one.
  std::string columns;
  std::size_t start = 0;
  while (start <= text.size()) {
    std::size_t end = text.find('\n', start);
    if (end == std::string::npos) end = text.size();
    std::vector<std::string> words;
    std::string word;
    for (std::size_t i = start; i <= end; ++i) {
      if (i == end || text[i] == ' ' || text[i] == '\t') {
        if (!word.empty()) words.push_back(word);
        word.clear();
      } else {
        word += text[i];
      }
    }
    const auto all_hex = [](const std::string& w) {
      return std::all_of(w.begin(), w.end(), [](char ch) { return hexval(ch) >= 0; });
    };
    std::size_t first = 0;
    if (words.size() > 1 && (words[0].ends_with(':') || words[0].size() == 7 || words[0].size() == 8)) first = 1;
    for (std::size_t i = first; i < words.size() && all_hex(words[i]) && words[i].size() % 2 == 0; ++i) {
      columns += words[i];
    }
    start = end + 1;
  }
  return {text, bare, decoded, columns};
}

bool leaked(const Windows& w, const std::vector<std::string>& passed) {
  std::string text;
  for (const auto& line : passed) text += line + "\n";
  for (const auto& view : views_of(text)) {
    if (w.found_in(view)) return true;
  }
  return false;
}

struct RunResult {
  bool exited_zero = false;
  std::vector<std::string> passed;
  std::string unmasked;  // both streams as printed, for checking the checker
  std::size_t withheld = 0;
};

// Runs a printer as a recipe: through the recipe runner, the secret on
// standard input or in a sealed memory file named by /dev/fd/N, each chunk
// of output handed to the stream's masker as the runner reads it.
RunResult run_printer(const Printer& p, const MaskPatterns& patterns, const Bytes& delivered,
                      bool as_file, std::size_t write_size, bool to_stderr) {
  const OutputLimits unlimited{1u << 30, 1u << 30};
  StreamOutput out(patterns, OutputMode::masked, nullptr, unlimited);
  StreamOutput err(patterns, OutputMode::masked, nullptr, unlimited);
  auto program = open_program(p.argv[0]);
  EXPECT_TRUE(program.has_value()) << p.argv[0];
  RunResult r;
  if (!program) return r;
  Launch launch;
  launch.program = &*program;
  launch.argv0 = p.argv[0];
  for (std::size_t i = 1; i < p.argv.size(); ++i) launch.args.emplace_back(p.argv[i]);
  if (as_file) {
    launch.fd_files.push_back(SecretBuffer::copy_of(delivered));
    launch.args.emplace_back(FdPath{0});
  } else {
    launch.stdin_bytes = SecretBuffer::copy_of(delivered);
  }
  for (const std::string& e : {"FORM=" + p.form, "WRITE_SIZE=" + std::to_string(write_size),
                               std::string("STREAM=") + (to_stderr ? "err" : "out"),
                               std::string("PATH=/usr/bin:/bin"), std::string("LC_ALL=C")}) {
    launch.env.push_back(SecretBuffer::copy_of(e));
  }
  launch.cwd = "/";
  launch.timeout = std::chrono::seconds(120);
  launch.on_output = [&](Stream stream, std::span<const std::uint8_t> chunk) {
    (stream == Stream::out ? out : err).feed(chunk);
    r.unmasked.append(reinterpret_cast<const char*>(chunk.data()), chunk.size());
  };
  const auto outcome = run(std::move(launch));
  out.finish();
  err.finish();
  r.exited_zero = outcome.has_value() && outcome->status == RunStatus::succeeded;
  r.passed = out.lines();
  r.passed.insert(r.passed.end(), err.lines().begin(), err.lines().end());
  r.withheld = out.withheld() + err.withheld();
  return r;
}

class MaskerLeakSuite : public ::testing::Test {
 protected:
  static void SetUpTestSuite() { ASSERT_TRUE(become_subreaper()); }
};

TEST_F(MaskerLeakSuite, InScopePrintersLeakNoWindow) {
  const char* full = std::getenv("VELMORIN_LEAK_SECRETS");
  const std::size_t secrets = full ? static_cast<std::size_t>(std::atoi(full)) : 0;
  const std::size_t sizes[] = {1, 7, 4096};
  std::mt19937_64 rng(full ? std::random_device{}() : 27);
  std::printf("%-22s %6s %8s %18s\n", "printer", "runs", "leaked", "nothing withheld");
  std::size_t in_scope_leaks = 0;
  std::size_t number = 0;
  for (const auto& p : printers()) {
    ++number;
    std::size_t runs = 0, leaks = 0, unnoticed = 0;
    const std::size_t rounds = secrets == 0 ? 1 : secrets * 6;
    for (std::size_t round = 0; round < rounds; ++round) {
      Bytes secret(16 + rng() % 33);
      for (auto& b : secret) b = static_cast<std::uint8_t>(rng());
      // The short run gives each printer one write size and stream, in turn.
      const std::size_t turn = secrets == 0 ? number : round;
      const std::size_t size = sizes[turn % 3];
      const bool to_stderr = (turn / 3) % 2 == 1;
      const bool as_file = rng() % 2 == 0;
      MaskedSecret m{secret, false, {}};
      Bytes delivered = secret;
      if (p.hex_text) {
        m.forms = {DeliveredForm::hex};
        const SecretBuffer t = cli::hex(secret);
        delivered.assign(t.data(), t.data() + t.size());
      }
      const auto patterns = MaskPatterns::build(std::span(&m, 1));
      ASSERT_TRUE(patterns.has_value());
      const RunResult r = run_printer(p, *patterns, delivered, as_file, size, to_stderr);
      ASSERT_TRUE(r.exited_zero) << p.name << " did not run";
      ++runs;
      const Windows windows = windows_of(secret, p.hex_text);
      // The checker must see what an in-scope printer printed, or a zero
      // below would mean nothing.
      if (p.in_scope) {
        EXPECT_TRUE(leaked(windows, {r.unmasked})) << p.name << ": the checker is blind to it";
      }
      if (leaked(windows, r.passed)) ++leaks;
      if (r.withheld == 0) ++unnoticed;
      std::fill(secret.begin(), secret.end(), 0);
    }
    std::printf("%-22s %6zu %8zu %18zu%s\n", p.name.c_str(), runs, leaks, unnoticed,
                p.in_scope ? "" : "  (out of scope)");
    std::fflush(stdout);
    if (p.in_scope) {
      in_scope_leaks += leaks;
      EXPECT_EQ(leaks, 0u) << p.name;
      EXPECT_EQ(unnoticed, 0u) << p.name;
    }
  }
  EXPECT_EQ(in_scope_leaks, 0u);
}

}  // namespace
}  // namespace velmorin::recipes
