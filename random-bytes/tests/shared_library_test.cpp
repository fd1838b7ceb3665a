// Libraries opened at run time: lookups, and the one lifetime every such
// library has (mapped until the process ends). libqrencode stands in for
// them: this library's code never loads it, so nothing else here keeps it
// mapped.
#include "velmorin/random_bytes/shared_library.hpp"

#include <dlfcn.h>
#include <gtest/gtest.h>

#include <string_view>

namespace {

using velmorin::posix::SharedLibrary;

constexpr const char* qr_sample_library = "libqrencode.so.4";
using QrVersionFn = const char* (*)();

TEST(SharedLibrary, AMissingLibraryDoesNotOpen) {
  EXPECT_FALSE(SharedLibrary::open("libvelmorin-no-such-library.so.0").has_value());
}

TEST(SharedLibrary, BindsWhatTheLibraryHasAndClearsWhatItLacks) {
  const auto library = SharedLibrary::open(qr_sample_library);
  ASSERT_TRUE(library.has_value());
  QrVersionFn version = nullptr;
  ASSERT_TRUE(library->bind(version, "QRcode_APIVersionString"));
  EXPECT_FALSE(std::string_view(version()).empty());
  // A pointer left over from before must not survive a failed lookup.
  QrVersionFn missing = version;
  EXPECT_FALSE(library->bind(missing, "QRcode_no_such_function"));
  EXPECT_EQ(missing, nullptr);
}

TEST(SharedLibrary, StaysMappedAfterItsHandleIsGone) {
  QrVersionFn version = nullptr;
  {
    auto library = SharedLibrary::open(qr_sample_library);
    ASSERT_TRUE(library.has_value());
    ASSERT_TRUE(library->bind(version, "QRcode_APIVersionString"));
    // Moved handles give the reference back once, from the last owner.
    SharedLibrary moved = std::move(*library);
    auto again = SharedLibrary::open(qr_sample_library);
    ASSERT_TRUE(again.has_value());
    moved = std::move(*again);
  }
  // RTLD_NOLOAD opens only what is already mapped; the probe's own reference
  // is given back at once.
  void* still = ::dlopen(qr_sample_library, RTLD_NOW | RTLD_NOLOAD);
  ASSERT_NE(still, nullptr);
  ::dlclose(still);
  EXPECT_FALSE(std::string_view(version()).empty());
}

}  // namespace
