// The one directory walk: what it visits, from where it starts on a shared
// descriptor, and how a visit's stop or a missing directory ends it.

#include "directory_listing.hpp"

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
std::expected<std::vector<std::pair<std::string, unsigned char>>, ListingFailure> walk(
    DirectoryListing& listing) {
  std::vector<std::pair<std::string, unsigned char>> seen;
  auto walked = listing.each([&](const DirectoryEntry& entry) {
    if (entry.name != "." && entry.name != "..") seen.emplace_back(entry.name, entry.type);
    return true;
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

TEST(DirectoryListing, AVisitThatStopsEndsTheWalk) {
  TestDir t;
  for (const char* name : {"one", "two", "three"}) test::write_file(t / name, "x");
  auto listing = DirectoryListing::open(t.path().c_str());
  ASSERT_TRUE(listing);
  int visits = 0;
  auto walked = listing->each([&](const DirectoryEntry&) {
    ++visits;
    return false;
  });
  EXPECT_TRUE(walked);
  EXPECT_EQ(visits, 1);
}

// Files opened relative to the listing's descriptor are the listed
// directory's, after its path has gone elsewhere too.
TEST(DirectoryListing, ItsDescriptorIsTheListedDirectory) {
  TestDir t;
  std::filesystem::create_directory(t / "listed");
  test::write_file(t / "listed" / "mine", "x");
  auto listing = DirectoryListing::open((t / "listed").c_str());
  ASSERT_TRUE(listing);
  std::filesystem::rename(t / "listed", t / "moved");
  std::filesystem::create_directory(t / "listed");
  const UniqueFd mine(::openat(listing->descriptor(), "mine", O_RDONLY | O_CLOEXEC));
  EXPECT_TRUE(mine.valid());
  auto seen = walk(*listing);
  ASSERT_TRUE(seen);
  ASSERT_EQ(seen->size(), 1u);
  EXPECT_EQ((*seen)[0].first, "mine");
}

TEST(DirectoryListing, WhatCannotBeOpenedIsNotListed) {
  TestDir t;
  test::write_file(t / "file", "x");
  for (const auto& path : {t / "absent", t / "file"}) {
    SCOPED_TRACE(path.filename().string());
    auto listing = DirectoryListing::open(path.c_str());
    ASSERT_FALSE(listing);
    EXPECT_EQ(listing.error(), ListingFailure::not_opened);
  }
  // A descriptor that is not open, and one on a regular file.
  EXPECT_EQ(DirectoryListing::of_descriptor(-1).error(), ListingFailure::not_opened);
  const UniqueFd file(::open((t / "file").c_str(), O_RDONLY | O_CLOEXEC));
  ASSERT_TRUE(file.valid());
  EXPECT_EQ(DirectoryListing::of_descriptor(file.get()).error(), ListingFailure::not_opened);
}

}  // namespace
}  // namespace velmorin::posix
