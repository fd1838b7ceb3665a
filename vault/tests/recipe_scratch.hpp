#pragma once
// A private directory for the recipe tests' programs. A program's directories
// must not be writable by group or others, and /tmp is (sticky or not), so a
// checkout under /tmp cannot hold them either: the test command names a safe
// directory in VELMORIN_TEST_PROGRAM_DIR; without it, the build directory is
// used. Programs built with the tests are copied there before they run.

#include <stdlib.h>
#include <sys/stat.h>

#include <cstdlib>
#include <filesystem>
#include <string>
#include <system_error>

namespace velmorin::test {

class RecipeScratch {
 public:
  RecipeScratch() {
    const char* given = std::getenv("VELMORIN_TEST_PROGRAM_DIR");
    std::string pattern = std::string(given != nullptr && *given != '\0' ? given
                                                                          : VELMORIN_BINARY_DIR) +
                          "/recipe-scratch-XXXXXX";
    if (::mkdtemp(pattern.data()) == nullptr) std::abort();
    path_ = pattern;
  }
  ~RecipeScratch() {
    std::error_code ignored;
    std::filesystem::remove_all(path_, ignored);
  }
  RecipeScratch(const RecipeScratch&) = delete;
  RecipeScratch& operator=(const RecipeScratch&) = delete;

  [[nodiscard]] const std::filesystem::path& path() const { return path_; }
  [[nodiscard]] std::filesystem::path operator/(const std::string& name) const {
    return path_ / name;
  }

 private:
  std::filesystem::path path_;
};

// The path of a copy of the built program `built`, same file name, in a
// scratch directory that lives as long as the test process.
inline std::string runnable_copy(const std::filesystem::path& built) {
  static const RecipeScratch dir;
  const std::filesystem::path copy = dir / built.filename().string();
  std::error_code error;
  if (!std::filesystem::exists(copy, error)) {
    std::filesystem::copy_file(built, copy, error);
    if (error || ::chmod(copy.c_str(), 0755) != 0) std::abort();
  }
  return copy.string();
}

}  // namespace velmorin::test
