// The closed sets of words: each value has one word, each word reads back as
// its value, and a word outside the set is kept as it is and equals nothing.

#include "velmorin/random_bytes/word.hpp"

#include <gtest/gtest.h>

#include <set>
#include <string>

#include "velmorin/random_bytes/app.hpp"
#include "velmorin/random_bytes/config.hpp"
#include "velmorin/random_bytes/error.hpp"
#include "velmorin/random_bytes/journal.hpp"
#include "velmorin/random_bytes/secret_service_probe.hpp"

namespace velmorin {
namespace {

// Every value's word is a distinct non-empty snake_case word (lower-case
// letters, digits and _) that reads back
// as the value, as a plain word and through Word.
template <class E>
void every_word_reads_back(std::size_t expected_count) {
  std::set<std::string, std::less<>> seen;
  EXPECT_EQ(std::size(Words<E>::values), expected_count);
  for (E value : Words<E>::values) {
    const std::string_view word = Words<E>::word(value);
    SCOPED_TRACE(std::string(word));
    EXPECT_FALSE(word.empty());
    EXPECT_EQ(word.find_first_not_of("abcdefghijklmnopqrstuvwxyz0123456789_"),
              std::string_view::npos);
    EXPECT_TRUE(seen.insert(std::string(word)).second);
    EXPECT_EQ(from_word<E>(word), value);
    const auto read = Word<E>::read(word);
    EXPECT_EQ(read, value);
    EXPECT_EQ(read, Word<E>(value));
    EXPECT_EQ(read.known(), value);
    EXPECT_EQ(read.text(), word);
  }
}

TEST(Words, EveryValueOfEverySetHasOneWordThatReadsBack) {
  every_word_reads_back<Code>(42);
  every_word_reads_back<config::Backend>(4);
  every_word_reads_back<config::Mode>(3);
  every_word_reads_back<journal::EntropyMode>(3);
  every_word_reads_back<secret_service::Probe>(9);
  every_word_reads_back<config::ExtraTool>(3);
  every_word_reads_back<journal::KeyType>(2);
  EXPECT_EQ(code_count, 42);
}

TEST(Words, TheWordsAreTheOnesOnDisk) {
  EXPECT_EQ(config::backend_name(config::Backend::private_file), "private_file");
  EXPECT_EQ(config::backend_name(config::Backend::linux_secret_service), "linux_secret_service");
  EXPECT_EQ(journal::entropy_mode_word(journal::EntropyMode::mixed), "mixed");
  EXPECT_EQ(journal::entropy_mode_word(journal::EntropyMode::local_only), "local_only");
  EXPECT_EQ(config::extra_tool_name(config::ExtraTool::get_public_key), "get_public_key");
  EXPECT_EQ(config::extra_tool_name(config::ExtraTool::list_recipes), "list_recipes");
  EXPECT_EQ(config::extra_tool_name(config::ExtraTool::use_secret), "use_secret");
  EXPECT_EQ(journal::key_type_word(journal::KeyType::ed25519), "ed25519");
  EXPECT_EQ(journal::key_type_word(journal::KeyType::x25519), "x25519");
  EXPECT_EQ(journal::entropy_mode_word(journal::EntropyMode::imported), "imported");
  EXPECT_EQ(app::status_word(app::ListedStatus::saved), "saved");
  EXPECT_EQ(app::status_word(app::ListedStatus::deleted), "deleted");
  EXPECT_EQ(app::status_word(app::ListedStatus::incomplete), "incomplete");
}

TEST(Words, AnUnknownWordIsKeptAndEqualsNoValue) {
  // Near misses of real words included: only the exact word is the value.
  for (std::string_view text : {"", "Mixed", "mixed ", "remote_preferred", "local", "\xff"}) {
    SCOPED_TRACE(std::string(text));
    EXPECT_EQ(from_word<journal::EntropyMode>(text), std::nullopt);
    const auto word = Word<journal::EntropyMode>::read(text);
    EXPECT_EQ(word.known(), std::nullopt);
    EXPECT_EQ(word.text(), text);
    for (auto value : journal::all_entropy_modes) EXPECT_FALSE(word == value);
    EXPECT_EQ(word, Word<journal::EntropyMode>::read(text));
    EXPECT_NE(word, Word<journal::EntropyMode>::read("other"));
  }
  EXPECT_FALSE(Word<Code>::read("remote_timeout ") == Code::remote_timeout);
  EXPECT_TRUE(Word<Code>::read("remote_timeout") == Code::remote_timeout);
}

}  // namespace
}  // namespace velmorin
