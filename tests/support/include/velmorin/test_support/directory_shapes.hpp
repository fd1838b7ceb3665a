#pragma once
// The shapes of a directory that a check for a private directory of our own
// must tell apart: the one good shape, the unsafe ones (too open, another
// owner, a link, not a directory) and a missing one. The journal's state
// directory and the private-file store make the same checks, so their tests
// share the one table.

#include <filesystem>
#include <functional>
#include <vector>

#include "velmorin/test_support/temp_dir.hpp"

namespace velmorin::test {

enum class DirectoryKind { private_to_us, unsafe, missing };

struct DirectoryShape {
  const char* name;
  // Makes the shape inside `t` and returns the path to hand to the check.
  // Whatever is made as a directory is made at `t / shaped_directory`.
  std::function<std::filesystem::path(const TestDir& t)> make;
  DirectoryKind kind;
};

inline constexpr const char* shaped_directory = "dir";

// Every shape, the good one first. Making "other owner" throws when the
// test cannot change a file's owner.
[[nodiscard]] std::vector<DirectoryShape> directory_shapes();

// A private directory to be swapped, after a component opened it, for a
// link to another private directory: the race a component that opens its
// directory once and works relative to the descriptor must not lose. Both
// are made (mode 0700) inside `t`.
struct SwappedDirectory {
  explicit SwappedDirectory(const TestDir& t);
  // Renames `dir` to `moved` and puts a link to `elsewhere` at `dir`.
  void swap() const;

  std::filesystem::path dir;        // the path the component is given
  std::filesystem::path moved;      // where the opened directory ends up
  std::filesystem::path elsewhere;  // where the link leads
};

}  // namespace velmorin::test
