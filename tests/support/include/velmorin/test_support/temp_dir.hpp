#pragma once
// A private temporary directory (mode 0700) for file-system tests, removed
// with everything in it afterwards, and small file helpers for what tests
// put in it.

#include <filesystem>
#include <string>
#include <string_view>
#include <vector>

namespace velmorin::test {

class TestDir {
 public:
  // Aborts when no directory can be made: no test could run without it.
  TestDir();
  ~TestDir();
  TestDir(const TestDir&) = delete;
  TestDir& operator=(const TestDir&) = delete;

  [[nodiscard]] const std::filesystem::path& path() const { return path_; }
  [[nodiscard]] std::filesystem::path operator/(std::string_view name) const {
    return path_ / name;
  }

 private:
  std::filesystem::path path_;
};

// Replaces the file's contents with `text`.
void write_file(const std::filesystem::path& path, std::string_view text);
// The same, and the file gets exactly the permission bits `mode`, whatever
// the umask. Throws std::runtime_error when it cannot.
void write_file(const std::filesystem::path& path, std::string_view text, unsigned mode);
// The whole file; empty when it cannot be read.
[[nodiscard]] std::string read_file(const std::filesystem::path& path);
// The names in a directory, in no particular order.
[[nodiscard]] std::vector<std::string> names_in(const std::filesystem::path& dir);
// The permission bits of `path` itself (not following a link); 0 when absent.
[[nodiscard]] unsigned mode_of(const std::filesystem::path& path);

}  // namespace velmorin::test
