// Approvals and the runs ledger on disk, and the escaping the owner's
// commands show recipe text with.

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "cli/line_changes.hpp"
#include "recipes/approvals.hpp"
#include "recipes/escaped.hpp"
#include "recipes/ledger.hpp"
#include "recipes/recipes_file.hpp"
#include "recipes/state_files.hpp"

namespace velmorin::recipes {
namespace {

class RecipeState : public ::testing::Test {
 protected:
  void SetUp() override {
    dir_ = std::filesystem::temp_directory_path() /
           ("recipe-state-" + std::to_string(::getpid()) + "-" +
            ::testing::UnitTest::GetInstance()->current_test_info()->name());
    std::filesystem::remove_all(dir_);
    std::filesystem::create_directory(dir_);
    std::filesystem::permissions(dir_, std::filesystem::perms::owner_all);
  }
  void TearDown() override { std::filesystem::remove_all(dir_); }

  static Recipe recipe_of(const std::string& args) {
    auto file = parse_recipes(
        R"({"recipes":[{"id":"r","description":"d","program":"/bin/true","args":)" + args +
        R"(,"params":{},"secrets":{},"stdin":null,"fds":{},"env":{},"cwd":"/","timeout_s":5}]})");
    EXPECT_TRUE(file) << file.error().detail;
    return file->recipes.at(0);
  }

  std::filesystem::path dir_;
};

const std::string program_a(64, 'a');
const std::string program_b(64, 'b');

// Every way an approval stops applying, and the code each refusal gives.
TEST_F(RecipeState, ApprovalStaleExpiredUsedUp) {
  const Recipe recipe = recipe_of(R"(["-x"])");
  const Recipe changed = recipe_of(R"(["-y"])");
  Approval approval{"r",
                    hex_digest(recipe.canonical_sha256),
                    program_a,
                    "/usr/bin/true",
                    recipe.canonical,
                    1000,
                    std::nullopt,
                    std::nullopt,
                    0};
  const struct {
    const Approval* approval;
    const Recipe* recipe;
    std::string program;
    std::uint64_t now;
    ApprovalState state;
  } plain[] = {
      {nullptr, &recipe, program_a, 2000, ApprovalState::not_approved},
      {&approval, &recipe, program_a, 2000, ApprovalState::approved},
      {&approval, &changed, program_a, 2000, ApprovalState::recipe_changed},
      {&approval, &recipe, program_b, 2000, ApprovalState::program_changed},
  };
  for (const auto& c : plain) {
    EXPECT_EQ(judge(c.approval, *c.recipe, c.program, c.now), c.state);
  }
  Approval leased = approval;
  leased.expires_at = 5000;
  leased.max_uses = 2;
  EXPECT_EQ(judge(&leased, recipe, program_a, 4999), ApprovalState::approved);
  EXPECT_EQ(judge(&leased, recipe, program_a, 5000), ApprovalState::expired);
  leased.uses = 1;
  EXPECT_EQ(judge(&leased, recipe, program_a, 10), ApprovalState::approved);
  leased.uses = 2;
  EXPECT_EQ(judge(&leased, recipe, program_a, 10), ApprovalState::used_up);

  EXPECT_EQ(refusal(ApprovalState::approved), std::nullopt);
  EXPECT_EQ(refusal(ApprovalState::not_approved), Code::recipe_not_approved);
  EXPECT_EQ(refusal(ApprovalState::recipe_changed), Code::recipe_approval_stale);
  EXPECT_EQ(refusal(ApprovalState::program_changed), Code::recipe_approval_stale);
  EXPECT_EQ(refusal(ApprovalState::expired), Code::recipe_lease_ended);
  EXPECT_EQ(refusal(ApprovalState::used_up), Code::recipe_lease_ended);
}

// Approval files round-trip, are written 0600 in a 0700 directory, and a
// file edited out of shape or opened to others is refused, not trusted.
TEST_F(RecipeState, ApprovalFiles) {
  auto approvals = Approvals::open(dir_);
  ASSERT_TRUE(approvals);
  EXPECT_EQ(approvals->load("r").value(), std::nullopt);
  const Recipe recipe = recipe_of("[]");
  Approval approval{"r",
                    hex_digest(recipe.canonical_sha256),
                    program_a,
                    "/usr/bin/true",
                    recipe.canonical,
                    1000,
                    99999,
                    3,
                    1};
  ASSERT_TRUE(approvals->save(approval));
  EXPECT_EQ(approvals->load("r").value(), approval);
  const auto file = dir_ / "approvals" / "approval-r.json";
  struct stat st {};
  ASSERT_EQ(::stat(file.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 07777, 0600u);
  ASSERT_EQ(::stat((dir_ / "approvals").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 07777, 0700u);

  const std::string good = approval_text(approval);
  const std::string edits[] = {
      good.substr(0, good.size() - 1),                      // no final line feed
      good.substr(0, good.size() - 2) + ",\"extra\":1}\n",  // an unknown key
      std::string(good).replace(good.find("\"uses\":1"), 8, "\"uses\":-1"),
      std::string(good).replace(good.find("\"id\":\"r\""), 8, "\"id\":\"s\""),
      std::string(good).replace(good.find(program_a), 1, "A"),
  };
  for (const auto& text : edits) {
    std::ofstream(file, std::ios::trunc) << text;
    EXPECT_EQ(approvals->load("r").error(), Code::invalid_state) << text;
  }
  std::ofstream(file, std::ios::trunc) << good;
  ::chmod(file.c_str(), 0644);
  EXPECT_EQ(approvals->load("r").error(), Code::unsafe_state_directory);
  ::chmod((dir_ / "approvals").c_str(), 0755);
  EXPECT_EQ(Approvals::open(dir_).error(), Code::unsafe_state_directory);
}

// A write goes through a temporary file renamed into place; one that fails
// (here the rename, over a directory at the name) removes its temporary
// file, so nothing is left for check to report.
TEST_F(RecipeState, AFailedWriteLeavesNoTemporaryFile) {
  auto dir = StateDir::open(dir_, "runs");
  ASSERT_TRUE(dir);
  std::filesystem::create_directories(dir_ / "runs" / "run-x.json" / "inside");
  EXPECT_EQ(dir->write("run-x.json", "{}\n").error(), Code::state_unavailable);
  EXPECT_EQ(dir->names(temporary_prefix, "").value(), std::vector<std::string>{});
  ASSERT_TRUE(dir->write("run-y.json", "{}\n"));
  EXPECT_EQ(dir->names("", ".json").value().size(), 2u);  // run-x.json (the directory), run-y.json
  EXPECT_EQ(dir->names(temporary_prefix, "").value(), std::vector<std::string>{});
}

// The ledger: records round-trip, list oldest first, and the claim of a
// running operation is exclusive until it is let go.
TEST_F(RecipeState, LedgerRecordsAndClaims) {
  auto ledger = Ledger::open(dir_);
  ASSERT_TRUE(ledger);
  RunRecord first{"op-2",      "r",  program_a,           program_b, {{"PW", "agent_db", 3}},
                  "client x",  2000, RunState::succeeded, 0,         1,
                  std::nullopt};
  RunRecord second{
      "op-1",       "r",  program_a,         program_b,    {{"PW", "agent_db", std::nullopt}},
      std::nullopt, 3000, RunState::running, std::nullopt, std::nullopt,
      std::nullopt};
  ASSERT_TRUE(ledger->write(second));
  ASSERT_TRUE(ledger->write(first));
  EXPECT_EQ(ledger->find("op-2").value(), first);
  EXPECT_EQ(ledger->find("op-3").value(), std::nullopt);
  const auto all = ledger->all();
  ASSERT_TRUE(all);
  ASSERT_EQ(all->records.size(), 2u);
  EXPECT_EQ(all->records[0], first);
  EXPECT_EQ(all->records[1], second);
  EXPECT_EQ(ledger->count().value(), 2u);

  auto claim = ledger->claim("op-1");
  ASSERT_TRUE(claim && *claim);
  auto again = ledger->claim("op-1");
  ASSERT_TRUE(again);
  EXPECT_FALSE(*again);  // held: the run is going
  claim->reset();
  auto after = ledger->claim("op-1");
  ASSERT_TRUE(after);
  EXPECT_TRUE(*after);  // let go: a process that held it is gone

  std::ofstream(dir_ / "runs" / "run-bad.json") << "{}\n";
  ::chmod((dir_ / "runs" / "run-bad.json").c_str(), 0600);
  EXPECT_EQ(ledger->all()->unreadable, 1u);
  ASSERT_TRUE(ledger->remove({"op-2", "bad"}));
  EXPECT_EQ(ledger->count().value(), 1u);
}

// A file is read whole up to one byte past the cap, whatever fstat said of
// it before: the buffer starts at that size, so a file that grew since (an
// editor writing the recipes file in place) or shrank must still read as it
// is, and one grown past the cap must still show as over it.
TEST_F(RecipeState, ReadsTheFileAsItIsNotAsItWasSized) {
  struct Case {
    std::size_t actual;
    off_t sized;  // what fstat gave before the file changed
    std::size_t cap;
    std::size_t read;
  };
  const Case cases[] = {
      {0, 0, 100, 0},        {10, 10, 100, 10},    {50, 10, 100, 50},   {100, 10, 100, 100},
      {101, 10, 100, 101},   {5000, 10, 100, 101}, {10, 50, 100, 10},   {5000, 5000, 100, 101},
      {70000, 0, 65536, 65537},
  };
  const auto file = dir_ / "sized";
  for (const Case& c : cases) {
    std::string text(c.actual, 'x');
    for (std::size_t i = 0; i < text.size(); ++i) text[i] = static_cast<char>('a' + i % 26);
    std::ofstream(file, std::ios::trunc | std::ios::binary) << text;
    posix::UniqueFd fd(::open(file.c_str(), O_RDONLY | O_CLOEXEC));
    ASSERT_TRUE(fd.valid());
    const auto got = read_capped(fd.get(), c.sized, c.cap);
    ASSERT_TRUE(got) << c.actual;
    EXPECT_EQ(*got, text.substr(0, c.read)) << c.actual << " sized " << c.sized;
  }
}

TEST(RecipeEscaping, HiddenCharactersAreShown) {
  const std::pair<std::string, std::string> cases[] = {
      {"plain text", "plain text"},
      {"caf\xC3\xA9", "caf\xC3\xA9"},
      {"a\tb\nc", "a\\u{0009}b\\u{000A}c"},
      {"\xE2\x80\xAE"
       "evil",
       "\\u{202E}evil"},                                     // right-to-left override
      {"x\xE2\x80\x8By", "x\\u{200B}y"},                     // zero-width space
      {"\xE2\x81\xA6i\xE2\x81\xA9", "\\u{2066}i\\u{2069}"},  // isolates
      {"\xEF\xBB\xBF", "\\u{FEFF}"},
      {"\xC2\x85", "\\u{0085}"},           // C1 control
      {"\xC2\xAD", "\\u{00AD}"},           // soft hyphen
      {"\xF3\xA0\x80\x81", "\\u{E0001}"},  // tag character
      {"\xFF\xC3", "\\xFF\\xC3"},          // invalid UTF-8
      {"back\\slash", "back\\\\slash"},
  };
  for (const auto& [text, shown] : cases) EXPECT_EQ(escaped(text), shown) << shown;
  EXPECT_EQ(escaped_json("{\n  \"a\": \"\\u0007\xE2\x80\xAE\"\n}"),
            "{\n  \"a\": \"\\u0007\\u{202E}\"\n}");
}

TEST(RecipeApprove, ChangedLines) {
  EXPECT_EQ(cli::changed_lines("a\nb\nc\n", "a\nx\nc\n"), (std::vector<std::string>{"- b", "+ x"}));
  EXPECT_EQ(cli::changed_lines("a\nb\n", "a\nb\n"), std::vector<std::string>{});
  EXPECT_EQ(cli::changed_lines("", "a\n"), std::vector<std::string>{"+ a"});
}

}  // namespace
}  // namespace velmorin::recipes
