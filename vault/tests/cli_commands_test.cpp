// The owner command table against what is written apart from it: the
// grammar's option words, each command's usage line, and the bash, zsh and
// fish completion scripts, which must offer exactly the table's commands and
// options.
#include "cli/commands.hpp"

#include <gtest/gtest.h>

#include <fstream>
#include <map>
#include <ostream>
#include <regex>
#include <set>
#include <sstream>
#include <string>
#include <vector>

namespace velmorin::cli {
namespace {

using Words = std::set<std::string>;

Words words_of(const std::string& text) {
  Words words;
  std::istringstream in(text);
  for (std::string word; in >> word;) words.insert(word);
  return words;
}

Words option_words_of(const Command& command) {
  Words words;
  for (const auto& option : option_words()) {
    if (command.options.has(option.option)) words.insert(std::string(option.word));
  }
  return words;
}

// Every word the table names is one the shared grammar knows, taking a value
// exactly when the table says so.
TEST(CliCommands, OptionWordsAreTheGrammars) {
  for (const auto& option : option_words()) {
    const std::string word(option.word);
    const std::vector<std::string> alone = {word};
    const auto parsed = parse(alone);
    if (option.takes_value) {
      ASSERT_FALSE(parsed) << word;
      EXPECT_EQ(parsed.error(), (CommandFailure{CommandFault::option_needs_value, word})) << word;
      const std::vector<std::string> with_value = {word, "1"};
      EXPECT_TRUE(parse(with_value)) << word;
    } else {
      EXPECT_TRUE(parsed) << word;
    }
  }
}

TEST(CliCommands, WordsAreUniqueAndFound) {
  Words seen;
  for (const auto& command : commands()) {
    EXPECT_TRUE(seen.insert(std::string(command.word)).second) << command.word;
    EXPECT_EQ(find_command(command.word), &command);
    EXPECT_FALSE(command.word.starts_with('-')) << command.word;
  }
  EXPECT_EQ(find_command(""), nullptr);
  EXPECT_EQ(find_command("--config"), nullptr);
}

// A command's usage line shows its word first, then exactly the options the
// table says it uses, and <label> when it takes one.
TEST(CliCommands, UsageLineNamesTheOptionsUsed) {
  for (const auto& command : commands()) {
    const std::string synopsis(command.usage[0]);
    EXPECT_TRUE(synopsis.starts_with(std::string(command.word) + " ") || synopsis == command.word)
        << synopsis;
    Words shown;
    std::istringstream in(synopsis);
    for (std::string token; in >> token;) {
      std::erase_if(token, [](char c) { return c == '[' || c == ']'; });
      if (token.starts_with("--")) shown.insert(token);
    }
    EXPECT_EQ(shown, option_words_of(command)) << synopsis;
    EXPECT_EQ(synopsis.find("<label>") != std::string::npos, command.options.has(Option::label))
        << synopsis;
    EXPECT_FALSE(command.usage[1].empty()) << synopsis;
  }
}

// A completion script and how it writes the lists the table decides: the
// first word's choices, a command's options, the commands that take a label,
// and the options whose value is skipped when looking for a label.
struct Script {
  const char* file;
  const char* first;
  const char* options;
  const char* takes_label;
  const char* skipped;
};

std::ostream& operator<<(std::ostream& out, const Script& script) { return out << script.file; }

class Completion : public ::testing::TestWithParam<Script> {
 protected:
  void SetUp() override {
    std::ifstream in(std::string(VELMORIN_SOURCE_DIR) + "/completion/" + GetParam().file);
    ASSERT_TRUE(in) << "no completion script";
    for (std::string line; std::getline(in, line);) lines_.push_back(line);
  }

  // The first capture of the lines matching `pattern`, each with its second
  // capture when the pattern has one.
  std::vector<std::pair<std::string, std::string>> matches(const std::string& pattern) const {
    const std::regex re(pattern);
    std::vector<std::pair<std::string, std::string>> found;
    for (const auto& line : lines_) {
      std::smatch m;
      if (!std::regex_match(line, m, re)) continue;
      found.emplace_back(m[1].str(), m.size() > 2 ? m[2].str() : "");
    }
    return found;
  }

  // "a | b | c" (or "a b c") as its words.
  static Words alternatives(std::string text) {
    std::erase(text, '|');
    return words_of(text);
  }

  std::vector<std::string> lines_;
};

INSTANTIATE_TEST_SUITE_P(
    Shells, Completion,
    ::testing::Values(
        Script{"velmorin-vault.bash", R"re(\s*COMPREPLY=\(\$\(compgen -W "([^"]*)" -- "\$cur"\)\))re",
               R"re(\s*([a-z][a-z-]*)\) options="([^"]*)" ;;)re",
               R"re(\s*([a-z][a-z-]*(?: \| [a-z][a-z-]*)*)\))re",
               R"re(\s*(--[a-z-]+(?: \| --[a-z-]+)*)\) \(\( i\+\+ \)\) ;;)re"},
        Script{"velmorin-vault.zsh", R"re(\s*local first="([^"]*)")re",
               R"re(\s*([a-z][a-z-]*)\) options="([^"]*)" ;;)re",
               R"re(\s*([a-z][a-z-]*(?: \| [a-z][a-z-]*)*)\))re",
               R"re(\s*(--[a-z-]+(?: \| --[a-z-]+)*)\) \(\( i\+\+ \)\) ;;)re"},
        Script{"velmorin-vault.fish", R"re(\s*set -l first (.*))re",
               R"re(\s*case ([a-z][a-z-]*); set options (.*))re",
               R"re(\s*case ([a-z][a-z-]*(?: [a-z][a-z-]*)+))re",
               R"re(\s*else if contains -- \$word (.*))re"}),
    [](const ::testing::TestParamInfo<Script>& script) {
      std::string name = script.param.file;
      return name.substr(name.rfind('.') + 1);
    });

// The first word offers the table's commands in its order, then the server
// mode's --config and --help.
TEST_P(Completion, OffersTheTablesCommands) {
  const auto first = matches(GetParam().first);
  ASSERT_FALSE(first.empty());
  std::string expected;
  for (const auto& command : commands()) expected.append(command.word).push_back(' ');
  expected += "--config --help";
  EXPECT_EQ(first.front().first, expected);
}

// Each command offers exactly the options the table gives it, and no command
// the table lacks has a list of its own.
TEST_P(Completion, OffersEachCommandsOptions) {
  std::map<std::string, Words> offered;
  for (const auto& [word, options] : matches(GetParam().options)) {
    EXPECT_TRUE(offered.emplace(word, words_of(options)).second) << word;
  }
  std::map<std::string, Words> expected;
  for (const auto& command : commands()) {
    expected.emplace(std::string(command.word), option_words_of(command));
  }
  EXPECT_EQ(offered, expected);
}

// Labels are offered to the commands that take one, and the arguments after
// value options are skipped when looking for a label already given.
TEST_P(Completion, LabelsAndValuesFollowTheTable) {
  const auto label_cases = matches(GetParam().takes_label);
  ASSERT_EQ(label_cases.size(), 1U);
  Words takes_label;
  for (const auto& command : commands()) {
    if (command.options.has(Option::label)) takes_label.insert(std::string(command.word));
  }
  EXPECT_EQ(alternatives(label_cases.front().first), takes_label);

  const auto skipped = matches(GetParam().skipped);
  ASSERT_EQ(skipped.size(), 1U);
  Words value_options;
  for (const auto& option : option_words()) {
    if (option.takes_value) value_options.insert(std::string(option.word));
  }
  EXPECT_EQ(alternatives(skipped.front().first), value_options);
}

// The man page describes every command of the table, and its description
// names exactly the commands that run only in a terminal.
TEST(CliCommands, ManPageFollowsTheTable) {
  std::ifstream in(std::string(VELMORIN_SOURCE_DIR) + "/man/velmorin-vault.1");
  ASSERT_TRUE(in.good());
  const std::string page{std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
  for (const auto& command : commands()) {
    EXPECT_NE(page.find(".TP\n.B " + std::string(command.word) + "\n"), std::string::npos)
        << command.word;
  }
  const auto from = page.find("The owner uses the same program in a terminal.");
  const auto to = page.find("run only when standard input and standard output are both terminals");
  ASSERT_NE(from, std::string::npos);
  ASSERT_NE(to, std::string::npos);
  const std::string sentence = page.substr(from, to - from);
  const auto anywhere = sentence.find("work anywhere;");
  ASSERT_NE(anywhere, std::string::npos) << sentence;
  const auto only_here = sentence.substr(anywhere);
  Words named;
  const std::regex word(R"re(\.BR? ([a-z-]+))re");
  for (auto it = std::sregex_iterator(only_here.begin(), only_here.end(), word);
       it != std::sregex_iterator(); ++it) {
    named.insert((*it)[1].str());
  }
  Words terminal_only;
  for (const auto& command : commands()) {
    if (command.needs_terminal) terminal_only.insert(std::string(command.word));
  }
  EXPECT_EQ(named, terminal_only);
}

}  // namespace
}  // namespace velmorin::cli
