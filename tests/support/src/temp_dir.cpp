/*
 * Filesystem helpers for tests: TestDir owns a fresh directory under the system temporary
 * directory and deletes it with its contents on destruction, and the free functions write, read,
 * list and inspect files there.
 */
#include "velmorin/test_support/temp_dir.hpp"

#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <fstream>
#include <stdexcept>

namespace velmorin::test {

TestDir::TestDir() {
  std::string pattern = (std::filesystem::temp_directory_path() / "velmorin-test-XXXXXX").string();
  // mkdtemp fills in the XXXXXX in place in pattern's buffer and creates the directory with mode
  // 0700.
  if (::mkdtemp(pattern.data()) == nullptr) std::abort();
  path_ = pattern;
}

TestDir::~TestDir() {
  std::error_code ec;
  // Restore permissions so removal can descend everywhere.
  for (auto it = std::filesystem::recursive_directory_iterator(path_, ec);
       !ec && it != std::filesystem::recursive_directory_iterator(); it.increment(ec)) {
    // The iterator visits a directory before it descends into it, so the chmod lands before the
    // descent needs it. Symlinks are skipped so no chmod reaches outside the tree, and errors go
    // into ec because a destructor must not throw.
    if (it->is_directory(ec) && !it->is_symlink(ec)) ::chmod(it->path().c_str(), 0700);
  }
  std::filesystem::remove_all(path_, ec);
}

void write_file(const std::filesystem::path& path, std::string_view text) {
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out.write(text.data(), static_cast<std::streamsize>(text.size()));
}

void write_file(const std::filesystem::path& path, std::string_view text, unsigned mode) {
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out.write(text.data(), static_cast<std::streamsize>(text.size()));
  out.close();
  // Closing first makes a failed flush show in good(); chmod afterwards sets the exact mode
  // whatever the umask.
  if (!out.good() || ::chmod(path.c_str(), static_cast<mode_t>(mode)) != 0) {
    throw std::runtime_error("cannot write " + path.string());
  }
}

std::string read_file(const std::filesystem::path& path) {
  std::ifstream in(path, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

std::vector<std::string> names_in(const std::filesystem::path& dir) {
  std::vector<std::string> names;
  for (const auto& entry : std::filesystem::directory_iterator(dir)) {
    names.push_back(entry.path().filename().string());
  }
  return names;
}

unsigned mode_of(const std::filesystem::path& path) {
  struct stat st {};
  if (::lstat(path.c_str(), &st) != 0) return 0;
  // lstat reports a symlink's own mode. 07777 keeps the permission, setuid, setgid and sticky bits
  // and drops the file type; a result of 0 also means lstat failed.
  return st.st_mode & 07777;
}

}  // namespace velmorin::test
