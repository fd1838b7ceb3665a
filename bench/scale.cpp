// Helpers for the scale figures of bench/mcp.sh.
//   populate DIR N PREFIX   writes N completed records of realistic size into
//                           the state directory DIR (labels start with PREFIX)
//   floor DIR               one pass of the floor of any journal scan: list
//                           DIR, stat, open and read every record file; prints
//                           {"ms":...} for that pass alone
// The floor runs in its own process so that the benchmark can interleave it
// with the server's calls; only the pass itself is timed.

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <array>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <string_view>

#include "velmorin/random_bytes/journal.hpp"

namespace {

using velmorin::journal::Journal;
using velmorin::journal::Record;
using velmorin::journal::Saved;

// A record as a completed generate operation leaves it: a full receipt with
// an absolute private-file reference, about 400 bytes.
Record realistic(std::size_t i, const std::string& prefix) {
  Record r;
  std::string label = prefix + "service_credential_" + std::to_string(i % 97);
  r.input = {label, 32, "generate-" + std::to_string(i) + "-2f6c1d0a-94be-4b7e-a1f3-5d2c8e7b9a10"};
  r.version = i / 97 + 1;
  r.receipt = Saved{"/home/owner/.local/share/velmorin-vault/keys/" + label + "#" +
                        std::to_string(r.version) + ".key",
                    label, r.version, 32, velmorin::config::Backend::private_file,
                    velmorin::journal::EntropyMode::local_only, std::nullopt, std::nullopt,
                    std::string("raw")};
  r.created_at = 1765000000 + i;
  return r;
}

int populate(const char* dir, std::size_t count, const std::string& prefix) {
  for (std::size_t i = 0; i < count; ++i) {
    Record r = realistic(i, prefix);
    std::string text = velmorin::journal::serialize(r).value();
    std::string path = Journal::path(dir, r.input.operation_id).string();
    int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
    if (fd < 0 || ::write(fd, text.data(), text.size()) != static_cast<ssize_t>(text.size()) ||
        ::close(fd) != 0) {
      std::perror(path.c_str());
      return 1;
    }
  }
  return 0;
}

// What any scan must do at least: list the directory, and for every record
// file stat it, open it and read it whole. No parsing, no sorting.
int floor_pass(const char* dir) {
  auto t0 = std::chrono::steady_clock::now();
  std::size_t total = 0, files = 0;
  DIR* listing = ::opendir(dir);
  if (listing == nullptr) return 1;
  std::array<char, 8193> buffer;
  std::string file = std::string(dir) + "/";
  const std::size_t base = file.size();
  while (const dirent* entry = ::readdir(listing)) {
    std::string_view name(entry->d_name);
    if (!name.starts_with("op-") || !name.ends_with(".json")) continue;
    file.resize(base);
    file.append(name);
    struct stat st {};
    if (::lstat(file.c_str(), &st) != 0) return 1;
    int fd = ::open(file.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) return 1;
    ssize_t got = ::read(fd, buffer.data(), buffer.size());
    ::close(fd);
    if (got <= 0) return 1;
    total += static_cast<std::size_t>(got);
    ++files;
  }
  ::closedir(listing);
  auto t1 = std::chrono::steady_clock::now();
  std::printf("{\"ms\":%.3f,\"files\":%zu,\"bytes\":%zu}\n",
              std::chrono::duration<double, std::milli>(t1 - t0).count(), files, total);
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc == 5 && std::strcmp(argv[1], "populate") == 0)
    return populate(argv[2], std::strtoull(argv[3], nullptr, 10), argv[4]);
  if (argc == 3 && std::strcmp(argv[1], "floor") == 0) return floor_pass(argv[2]);
  std::fprintf(stderr, "usage: bench_scale populate DIR N PREFIX | floor DIR\n");
  return 2;
}
