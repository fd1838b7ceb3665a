#pragma once
// A private directory for the recipe tests' programs. Not under /tmp: a
// program's directories must not be writable by others, and /tmp is (sticky
// or not). The build directory's own path is the project's, as the probe's is.

#include <stdlib.h>

#include <filesystem>
#include <string>
#include <system_error>

namespace velmorin::test {

class RecipeScratch {
 public:
  RecipeScratch() {
    std::string pattern = std::string(VELMORIN_BINARY_DIR) + "/recipe-scratch-XXXXXX";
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

}  // namespace velmorin::test
