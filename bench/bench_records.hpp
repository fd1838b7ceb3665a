#pragma once
// What the journal benchmarks share: records of a realistic size, written
// straight to files, and the floor of any journal scan (list the directory,
// open and read every record file, no parsing) to time a scan against.

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <array>
#include <cstddef>
#include <optional>
#include <string>
#include <string_view>

#include "velmorin/random_bytes/journal.hpp"

namespace velmorin::bench {

// A record as a completed generate operation leaves it: a full receipt with
// an absolute private-file reference, about 400 bytes. Its label starts with
// `prefix`; `fallback` is the receipt's recorded reason for local entropy.
inline journal::Record realistic_record(std::size_t i, const std::string& prefix,
                                        std::optional<Code> fallback) {
  journal::Record r;
  std::string label = prefix + "service_credential_" + std::to_string(i % 97);
  r.input = {label, 32, "generate-" + std::to_string(i) + "-2f6c1d0a-94be-4b7e-a1f3-5d2c8e7b9a10"};
  r.version = i / 97 + 1;
  r.receipt = journal::Saved{"/home/owner/.local/share/velmorin-vault/keys/" + label + "#" +
                                 std::to_string(r.version) + ".key",
                             label,
                             r.version,
                             32,
                             config::Backend::private_file,
                             journal::EntropyMode::local_only,
                             std::nullopt,
                             std::nullopt,
                             std::string("raw")};
  if (fallback) r.receipt->fallback_reason = *fallback;
  r.created_at = 1765000000 + i;
  return r;
}

// Writes a new file holding `text`, without the journal's locking or
// flushing: fast set-up. False when the file exists or any call fails.
inline bool write_new_file(const char* path, const std::string& text) {
  const int fd = ::open(path, O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
  if (fd < 0) return false;
  const bool ok = ::write(fd, text.data(), text.size()) == static_cast<ssize_t>(text.size());
  return ::close(fd) == 0 && ok;
}

struct FloorPass {
  bool ok = false;  // false: a file could not be listed, stat'ed, opened or read
  std::size_t files = 0;
  std::size_t bytes = 0;
};

// One pass of the floor over the record files in `dir`; with `stat_each`,
// every file is also stat'ed first, as a scan that checks a file's type does.
inline FloorPass floor_pass(const std::string& dir, bool stat_each) {
  FloorPass pass;
  DIR* listing = ::opendir(dir.c_str());
  if (listing == nullptr) return pass;
  std::array<char, 8193> buffer;
  std::string file = dir + "/";
  const std::size_t base = file.size();
  auto read_one = [&](std::string_view name) {
    file.resize(base);
    file.append(name);
    struct stat st {};
    if (stat_each && ::lstat(file.c_str(), &st) != 0) return false;
    const int fd = ::open(file.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) return false;
    const ssize_t got = ::read(fd, buffer.data(), buffer.size());
    ::close(fd);
    if (got <= 0) return false;
    pass.bytes += static_cast<std::size_t>(got);
    ++pass.files;
    return true;
  };
  pass.ok = true;
  while (const dirent* entry = ::readdir(listing)) {
    std::string_view name(entry->d_name);
    if (!name.starts_with("op-") || !name.ends_with(".json")) continue;
    if (!read_one(name)) {
      pass.ok = false;
      break;
    }
  }
  ::closedir(listing);
  return pass;
}

}  // namespace velmorin::bench
