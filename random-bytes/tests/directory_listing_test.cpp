// The one directory walk: what it visits, from where it starts on a shared
// descriptor, and how a visit's failure or a missing directory ends it.

#include "velmorin/random_bytes/directory_listing.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <vector>

#include "velmorin/random_bytes/posix_file.hpp"
#include "velmorin/test_support/temp_dir.hpp"

namespace velmorin::posix {
namespace {

using test::TestDir;

// Every entry but "." and "..", sorted, with its type hint.
Result<std::vector<std::pair<std::string, unsigned char>>> walk(DirectoryListing& listing) {
  std::vector<std::pair<std::string, unsigned char>> seen;
  auto walked = listing.each([&](const DirectoryEntry& entry) -> Status {
    if (entry.name != "." && entry.name != "..") seen.emplace_back(entry.name, entry.type);
    return {};
  });
  if (!walked) return std::unexpected(walked.error());
  std::sort(seen.begin(), seen.end());
  return seen;
}

TEST(DirectoryListing, VisitsEveryEntryWithItsType) {
  TestDir t;
  test::write_file(t / "a-file", "x");
  std::filesystem::create_directory(t / "b-dir");
  auto listing = DirectoryListing::open(t.path().c_str());
  ASSERT_TRUE(listing);
  auto seen = walk(*listing);
  ASSERT_TRUE(seen);
  ASSERT_EQ(seen->size(), 2u);
  EXPECT_EQ((*seen)[0].first, "a-file");
  EXPECT_EQ((*seen)[1].first, "b-dir");
  // A file system may give no hint; one that does must give the right one.
  EXPECT_TRUE((*seen)[0].second == DT_REG || (*seen)[0].second == DT_UNKNOWN);
  EXPECT_TRUE((*seen)[1].second == DT_DIR || (*seen)[1].second == DT_UNKNOWN);
}

// The duplicate shares the descriptor's position: without the rewind, a
// second listing through the same descriptor would find nothing.
TEST(DirectoryListing, EveryListingOfADescriptorStartsAtTheBeginning) {
  TestDir t;
  for (const char* name : {"one", "two", "three"}) test::write_file(t / name, "x");
  const UniqueFd dir = open_directory(t.path().c_str());
  ASSERT_TRUE(dir.valid());
  for (int round = 0; round < 3; ++round) {
    SCOPED_TRACE(round);
    auto listing = DirectoryListing::of_descriptor(dir.get());
    ASSERT_TRUE(listing);
    auto seen = walk(*listing);
    ASSERT_TRUE(seen);
    EXPECT_EQ(seen->size(), 3u);
  }
}

TEST(DirectoryListing, AVisitsFailureEndsTheWalk) {
  TestDir t;
  for (const char* name : {"one", "two", "three"}) test::write_file(t / name, "x");
  auto listing = DirectoryListing::open(t.path().c_str());
  ASSERT_TRUE(listing);
  int visits = 0;
  auto walked = listing->each([&](const DirectoryEntry&) -> Status {
    ++visits;
    return std::unexpected(Code::state_capacity_reached);
  });
  ASSERT_FALSE(walked);
  EXPECT_EQ(walked.error(), Code::state_capacity_reached);
  EXPECT_EQ(visits, 1);
}

TEST(DirectoryListing, WhatCannotBeListedIsStateUnavailable) {
  TestDir t;
  test::write_file(t / "file", "x");
  for (const auto& path : {t / "absent", t / "file"}) {
    SCOPED_TRACE(path.filename().string());
    auto listing = DirectoryListing::open(path.c_str());
    ASSERT_FALSE(listing);
    EXPECT_EQ(listing.error(), Code::state_unavailable);
  }
  // A descriptor that is not open, and one on a regular file.
  EXPECT_EQ(DirectoryListing::of_descriptor(-1).error(), Code::state_unavailable);
  const UniqueFd file(::open((t / "file").c_str(), O_RDONLY | O_CLOEXEC));
  ASSERT_TRUE(file.valid());
  EXPECT_EQ(DirectoryListing::of_descriptor(file.get()).error(), Code::state_unavailable);
}

}  // namespace
}  // namespace velmorin::posix
