/*
 * Builds the directory shapes that tests run a directory check against. Each shape pairs a name, a
 * maker that builds the shape inside a TestDir and returns its path, and the DirectoryKind
 * expected for it. SwappedDirectory lets a test turn its directory's path into a symlink to a
 * spare directory between two steps.
 */
#include "velmorin/test_support/directory_shapes.hpp"

#include <sys/stat.h>
#include <unistd.h>

#include <stdexcept>

namespace velmorin::test {

namespace {

namespace fs = std::filesystem;

// create_directory returns false without throwing when the directory already exists, so a second
// call in one TestDir reuses it and only sets the mode again. chmod after creation sets the exact
// bits whatever the umask.
fs::path with_mode(const TestDir& t, mode_t mode) {
  const fs::path p = t / shaped_directory;
  fs::create_directory(p);
  if (::chmod(p.c_str(), mode) != 0) throw std::runtime_error("chmod failed");
  return p;
}

}  // namespace

std::vector<DirectoryShape> directory_shapes() {
  using enum DirectoryKind;
  return {
      {"0700", [](const TestDir& t) { return with_mode(t, 0700); }, private_to_us},
      {"0750", [](const TestDir& t) { return with_mode(t, 0750); }, unsafe},
      {"0701", [](const TestDir& t) { return with_mode(t, 0701); }, unsafe},
      {"0777", [](const TestDir& t) { return with_mode(t, 0777); }, unsafe},
      {"other owner",
       [](const TestDir& t) {
         fs::path p = with_mode(t, 0700);
         if (::chown(p.c_str(), 65534, 65534) != 0) throw std::runtime_error("chown failed");
         return p;
       },
       unsafe},
      {"symlink to a good directory",
       [](const TestDir& t) {
         fs::create_directory_symlink(with_mode(t, 0700), t / "link");
         return t / "link";
       },
       unsafe},
      {"regular file",
       [](const TestDir& t) {
         write_file(t / "file", "");
         return t / "file";
       },
       unsafe},
      {"missing", [](const TestDir& t) { return t / "absent"; }, missing},
  };
}

SwappedDirectory::SwappedDirectory(const TestDir& t)
    : dir(t / shaped_directory), moved(t / "moved"), elsewhere(t / "elsewhere") {
  if (::mkdir(dir.c_str(), 0700) != 0 || ::mkdir(elsewhere.c_str(), 0700) != 0) {
    throw std::runtime_error("mkdir failed");
  }
}

// The rename must come first: it frees the original path so the symlink to elsewhere can be
// created there, and the original directory survives under moved.
void SwappedDirectory::swap() const {
  fs::rename(dir, moved);
  fs::create_directory_symlink(elsewhere, dir);
}

}  // namespace velmorin::test
