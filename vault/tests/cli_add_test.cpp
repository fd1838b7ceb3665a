// The owner's add command through the built binary: values piped in and
// typed at a real pseudo-terminal, each encoding, the size bounds, the label
// checks, and what reveal and list show of the result afterwards.
#include <gtest/gtest.h>

#include <filesystem>
#include <optional>
#include <regex>
#include <string>
#include <vector>

#include "owner_vault.hpp"
#include "usage.hpp"
#include "velmorin/random_bytes/journal.hpp"

namespace velmorin::test {
namespace {

namespace fs = std::filesystem;

// Shared helpers for the add tests, built on OwnerVault's owner runner, paths and state directory.
class CliAdd : public OwnerVault {
 protected:
  // The version and operation_id the success line names, after checking the
  // rest of it.
  struct Added {
    std::uint64_t version = 0;
    std::string operation_id;
  };
  // Returns nullopt unless the success line matches and ends the output exactly: any text after
  // the operation_id line fails the suffix check. Text before the line is allowed by regex_search,
  // which is why TypedValues strips the prompts first.
  std::optional<Added> added(const std::string& out, const std::string& label,
                             std::size_t size) const {
    // The size is the stored byte count after decoding, and the operation_id must be "add-"
    // followed by 32 lowercase hex digits.
    const std::regex line("Added " + label + R"( version (\d+) \()" + std::to_string(size) +
                          R"( bytes, imported\) to (.*) \(private_file\)\.
operation_id: (add-[0-9a-f]{32})
)");
    std::smatch m;
    if (!std::regex_search(out, m, line) || m.suffix().length() != 0) return std::nullopt;
    // Group 1 is the version, group 2 the key path, which must be exactly where key_path puts that
    // label and version; group 3 is the operation_id.
    const std::uint64_t version = std::stoull(m[1].str());
    EXPECT_EQ(m[2].str(), key_path(label, version).string());
    return Added{version, m[3].str()};
  }

  // The value in the store and the record the journal keeps of it.
  void expect_stored(const Added& a, const std::string& label, const std::string& value) const {
    // The file under the label and version must hold the value byte for byte; the journal record
    // under the operation_id must show n equal to the value size, an imported receipt of the same
    // size and no error.
    EXPECT_EQ(read_file(key_path(label, a.version)), value);
    const auto record = journal::Journal::read(record_path(a.operation_id));
    ASSERT_TRUE(record.has_value());
    EXPECT_EQ(record->input.label, label);
    EXPECT_EQ(record->input.n, value.size());
    EXPECT_EQ(record->version, a.version);
    ASSERT_TRUE(record->receipt.has_value());
    EXPECT_EQ(record->receipt->entropy_mode, journal::EntropyMode::imported);
    EXPECT_EQ(record->receipt->bytes, value.size());
    EXPECT_FALSE(record->error.has_value());
  }

  // Counts the entries in the state directory whose names start with "op-". The tests expect one
  // more for each saved add and none for any refusal.
  std::size_t records() const {
    std::size_t n = 0;
    for (const auto& e : fs::directory_iterator(state_)) {
      n += e.path().filename().string().starts_with("op-") ? 1 : 0;
    }
    return n;
  }
};

std::string bytes_text(std::size_t n, char fill) { return std::string(n, fill); }

// Lowercase hex, high nibble first, two digits per byte: 'H' (0x48) gives "48". The output matches
// what reveal prints.
std::string hex_of(const std::string& bytes) {
  static constexpr char digits[] = "0123456789abcdef";
  std::string out;
  for (unsigned char c : bytes) {
    out += digits[c >> 4U];
    out += digits[c & 0x0FU];
  }
  return out;
}

// Standard input a pipe: everything up to its end, less one trailing line
// feed, decoded when an encoding is given. Refusals save nothing.
TEST_F(CliAdd, PipedValues) {
  // Bytes 0 to 254, 255 in all: the longest value add accepts, including NUL and a line feed in
  // the middle.
  std::string binary;  // every byte value but one, line feeds and NULs inside
  for (int i = 0; i < 255; ++i) binary += static_cast<char>(i);
  struct Case {
    std::vector<std::string> flags;
    std::string piped;
    std::optional<std::string> stored;  // nullopt: refused with `err`
    std::string err;
  };
  // The shared tail of every size refusal; the case list prefixes it with the actual byte count.
  const std::string too_long =
      "; add takes 1 to 255 (a longer value such as a PEM key is not "
      "supported); nothing was saved\n";
  // Only one trailing line feed is removed ("two\n\n" keeps one, "crlf\r\n" keeps the \r), and
  // spaces and tabs are kept. Base32 ignores case and spaces, and "  \n" in base32 decodes to
  // nothing, so it is refused as empty. A hex value with a trailing \r is refused, since only the
  // line feed is stripped. The size limit applies after decoding: 256 bytes of hex input text
  // would pass, but 256 decoded bytes do not.
  const std::vector<Case> cases = {
      {{}, "s3cret-token\n", "s3cret-token", ""},
      {{}, "s3cret-token", "s3cret-token", ""},
      {{}, "two\n\n", "two\n", ""},
      {{}, "crlf\r\n", "crlf\r", ""},
      {{}, " spaced \t\n", " spaced \t", ""},
      {{}, binary, binary, ""},
      {{}, binary + "\n", binary, ""},
      {{}, bytes_text(255, 'x') + "\n", bytes_text(255, 'x'), ""},
      {{},
       bytes_text(256, 'x'),
       std::nullopt,
       "velmorin-vault: the value has 256 bytes; add takes 1 to 255 (a longer value such as a PEM "
       "key is not supported); nothing was saved\n"},
      {{},
       bytes_text(256, 'x') + "\n",
       std::nullopt,
       "velmorin-vault: the value has 256 bytes" + too_long},
      {{},
       bytes_text(5000, 'x'),
       std::nullopt,
       "velmorin-vault: the value has 5000 bytes" + too_long},
      {{}, "", std::nullopt, "velmorin-vault: the value is empty; nothing was saved\n"},
      {{}, "\n", std::nullopt, "velmorin-vault: the value is empty; nothing was saved\n"},
      {{"--hex"}, "48656C6c6f21\n", "Hello!", ""},
      {{"--base64"}, "SGVsbG8h\n", "Hello!", ""},
      {{"--base32"}, "jbsw y3dp ee\n", "Hello!", ""},
      {{"--base32"}, "JBSWY3DPEE======", "Hello!", ""},
      {{"--hex"}, hex_of(binary) + "\n", binary, ""},
      {{"--hex"},
       hex_of(binary + "x"),
       std::nullopt,
       "velmorin-vault: the value has 256 bytes" + too_long},
      {{"--hex"},
       "zz\n",
       std::nullopt,
       "velmorin-vault: the value is not hex; nothing was saved\n"},
      {{"--hex"},
       "4865\r\n",
       std::nullopt,
       "velmorin-vault: the value is not hex; nothing was saved\n"},
      {{"--base64"},
       "SGVsbG8\n",
       std::nullopt,
       "velmorin-vault: the value is not base64; nothing was saved\n"},
      {{"--base32"},
       "JBSWY3D1\n",
       std::nullopt,
       "velmorin-vault: the value is not base32; nothing was saved\n"},
      {{"--base32"},
       "  \n",
       std::nullopt,
       "velmorin-vault: the value is empty; nothing was saved\n"},
  };
  // Each success adds the next version of the same label, so versions run 1, 2, 3 in step with
  // this counter; a refusal must use no version number.
  std::size_t saved = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE((c.flags.empty() ? std::string("raw") : c.flags[0]) + " " +
                 std::to_string(c.piped.size()) + " bytes");
    std::vector<std::string> args = {"add", "agent_piped"};
    args.insert(args.end(), c.flags.begin(), c.flags.end());
    // Unlike TypedValues, which uses owner's default arguments, this passes false for both flags,
    // the case the test comment describes as standard input being a pipe.
    const auto result = owner(args, c.piped, false, false);
    // A refusal exits with status 2, writes nothing to standard output and leaves the operation
    // record count unchanged.
    if (!c.stored) {
      EXPECT_EQ(result.err, c.err);
      EXPECT_EQ(result.out, "");
      EXPECT_EQ(result.status, 2);
      EXPECT_EQ(records(), saved);
      continue;
    }
    EXPECT_EQ(result.err, "");
    EXPECT_EQ(result.status, 0);
    const auto a = added(result.out, "agent_piped", c.stored->size());
    ASSERT_TRUE(a.has_value()) << result.out;
    EXPECT_EQ(a->version, ++saved);
    expect_stored(*a, "agent_piped", *c.stored);
    // reveal prints back exactly what was added.
    const auto revealed = owner({"reveal", "agent_piped", "--version", std::to_string(a->version)});
    // Reveal always prints hex, so a value with NULs or line feeds is compared exactly.
    EXPECT_EQ(revealed.out, "agent_piped version " + std::to_string(a->version) + " (" +
                                std::to_string(c.stored->size()) + " bytes, imported):\n" +
                                hex_of(*c.stored) + "\n");
  }
  // No version past the last one saved exists, so refused values did not write a key file.
  EXPECT_EQ(fs::exists(key_path("agent_piped", saved + 1)), false);
}

// Standard input a terminal: the value typed twice. The test's terminal has
// no echo of its own, so what it shows is what the command writes.
TEST_F(CliAdd, TypedValues) {
  // Each prompt is followed by a line feed even though the typed text is not echoed.
  const std::string first = "Value for agent_typed (typing is not shown): \n";
  const std::string again = "Type it again: \n";
  struct Case {
    std::vector<std::string> flags;
    std::string typed;
    std::optional<std::string> stored;
    std::string shown;  // the prompts
    std::string err;
  };
  // Both entries must match exactly: case and a trailing space count. \x04 is the terminal's
  // default end-of-file character, so after "one" it ends the second entry empty and the two
  // differ; at the first prompt, a line feed or \x04 gives an empty value, which is refused before
  // the second prompt appears.
  const std::vector<Case> cases = {
      {{}, "hunter2 \nhunter2 \n", "hunter2 ", first + again, ""},
      {{},
       "one\ntwo\n",
       std::nullopt,
       first + again,
       "velmorin-vault: the two values differ; nothing was saved\n"},
      {{},
       "one\nOne\n",
       std::nullopt,
       first + again,
       "velmorin-vault: the two values differ; nothing was saved\n"},
      {{},
       "one\none \n",
       std::nullopt,
       first + again,
       "velmorin-vault: the two values differ; nothing was saved\n"},
      {{},
       "one\n\x04",
       std::nullopt,
       first + again,
       "velmorin-vault: the two values differ; nothing was saved\n"},
      {{}, "\n", std::nullopt, first, "velmorin-vault: the value is empty; nothing was saved\n"},
      {{}, "\x04", std::nullopt, first, "velmorin-vault: the value is empty; nothing was saved\n"},
      {{"--base32"},
       "jbsw y3dp ehpk 3pxp\njbsw y3dp ehpk 3pxp\n",
       "Hello!\xde\xad\xbe\xef",
       "Value for agent_typed in base32 (typing is not shown): \n" + again,
       ""},
      {{"--hex"},
       "DEADbeef00\nDEADbeef00\n",
       std::string("\xde\xad\xbe\xef\x00", 5),
       "Value for agent_typed in hex (typing is not shown): \n" + again,
       ""},
      {{"--base64"},
       "+/8=\n+/8=\n",
       "\xfb\xff",
       "Value for agent_typed in base64 (typing is not shown): \n" + again,
       ""},
      {{"--base64"},
       "+/8\n+/8\n",
       std::nullopt,
       "Value for agent_typed in base64 (typing is not shown): \n" + again,
       "velmorin-vault: the value is not base64; nothing was saved\n"},
  };
  std::size_t saved = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.typed);
    std::vector<std::string> args = {"add", "agent_typed"};
    args.insert(args.end(), c.flags.begin(), c.flags.end());
    // Called with owner's defaults, the case the test comment describes as standard input being a
    // terminal.
    const auto result = owner(args, c.typed);
    EXPECT_EQ(result.err, c.err);
    // The prompts are checked as a prefix first; on a refusal they must be the whole output, and
    // on success the rest is parsed as the success line.
    EXPECT_EQ(result.out.substr(0, c.shown.size()), c.shown);
    if (!c.stored) {
      EXPECT_EQ(result.out, c.shown);
      EXPECT_EQ(result.status, 2);
      EXPECT_EQ(records(), saved);
      continue;
    }
    EXPECT_EQ(result.status, 0);
    // The prompts are cut off so the success line is the whole remaining output, as added
    // requires.
    const auto a = added(result.out.substr(c.shown.size()), "agent_typed", c.stored->size());
    ASSERT_TRUE(a.has_value()) << result.out;
    EXPECT_EQ(a->version, ++saved);
    expect_stored(*a, "agent_typed", *c.stored);
  }
}

// The label is checked before any value is asked for or read.
TEST_F(CliAdd, LabelChecksComeFirst) {
  struct Case {
    std::vector<std::string> args;
    std::string err;
    int status;
  };
  // The owner's line under a refused label: where the prefix is set.
  const std::string prefix_line =
      "velmorin-vault: label_prefix in " + config_.string() +
      " is \"agent_\": every label starts with it and has 1 to 64 letters, digits, _ or -; fix: "
      "choose a label such as agent_example\n";
  // Argument errors exit with status 2 and print a blank line then the usage text; label refusals
  // exit with status 1 and add a second line naming the config file and its label_prefix. "agent_"
  // plus 59 characters is 65, one over the limit of 64.
  const std::vector<Case> cases = {
      {{"add"}, "velmorin-vault: a label is required\n\n" + std::string(usage_text()) + "\n", 2},
      {{"add", "db_token"},
       "velmorin-vault: label_prefix_mismatch: label must start with \"agent_\"\n" + prefix_line,
       1},
      {{"add", "agent_a.b"},
       "velmorin-vault: invalid_label: label must be 1\u201364 letters, digits, _ or -\n" +
           prefix_line,
       1},
      {{"add", "agent_" + std::string(59, 'x')},
       "velmorin-vault: invalid_label: label must be 1\u201364 letters, digits, _ or -\n" +
           prefix_line,
       1},
      {{"add", "agent_x", "--hex", "--base32"},
       "velmorin-vault: unexpected argument: --base32\n\n" + std::string(usage_text()) + "\n",
       2},
      // The key-file forms are reveal's; add never takes one for raw text.
      {{"add", "agent_x", "--age"},
       "velmorin-vault: add reads a value as it is or in --hex, --base64 or --base32, not in "
       "--age\n\n" +
           std::string(usage_text()) + "\n",
       2},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.args.back());
    // Each case runs with both flags true and then both false; in neither mode may a prompt
    // appear, which shows the refusal comes before any value is read.
    for (const bool terminal : {true, false}) {
      const auto result = owner(c.args, "value\nvalue\n", terminal, terminal);
      EXPECT_EQ(result.err, c.err);
      EXPECT_EQ(result.out, "");  // no prompt
      EXPECT_EQ(result.status, c.status);
    }
  }
  // After every case, no operation record exists and the keys directory is still empty.
  EXPECT_EQ(records(), 0U);
  EXPECT_TRUE(fs::is_empty(keys_));
}

// An added version is listed like any other, with the entropy mode imported.
TEST_F(CliAdd, ListedAsImported) {
  // Version 1 of agent_l is created directly, so the add becomes version 2; "tok\n" stores 3
  // bytes.
  add_secret("agent_l", 1, {1, 2, 3});
  const auto result = owner({"add", "agent_l"}, "tok\n", false, false);
  ASSERT_EQ(result.status, 0) << result.err;
  const auto text = owner({"list"}, "", false, false);
  // The fixed spacing matches the list command's column layout: label, version, bytes, status,
  // entropy mode.
  EXPECT_NE(text.out.find("agent_l  2        3      saved   imported"), std::string::npos)
      << text.out;
  const auto json = owner({"list", "--json"}, "", false, false);
  EXPECT_NE(json.out.find("\"entropy_mode\": \"imported\""), std::string::npos) << json.out;
}

}  // namespace
}  // namespace velmorin::test
