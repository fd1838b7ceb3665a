// Times one full journal scan (Journal::records over 10000 records of a
// realistic size) against the floor of any scan: listing the same directory
// and opening and reading the same files with a plain loop, in the same run.

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <vector>

#include "velmorin/random_bytes/journal.hpp"

namespace {

namespace fs = std::filesystem;
using velmorin::journal::Journal;
using velmorin::journal::Record;
using velmorin::journal::Saved;
using Clock = std::chrono::steady_clock;

constexpr int rounds = 7;

// A record as a completed generate operation leaves it: a full receipt with
// an absolute private-file reference, about 400 bytes.
Record realistic(std::size_t i) {
  Record r;
  std::string label = "agent_service_credential_" + std::to_string(i % 97);
  r.input = {label, 32, "generate-" + std::to_string(i) + "-2f6c1d0a-94be-4b7e-a1f3-5d2c8e7b9a10"};
  r.version = i / 97 + 1;
  r.receipt = Saved{"/home/owner/.local/share/velmorin-vault/keys/" + label + "#" +
                        std::to_string(r.version) + ".key",
                    label, r.version, 32, velmorin::config::Backend::private_file,
                    velmorin::journal::EntropyMode::local_only, velmorin::Code::remote_timeout,
                    std::nullopt, std::string("raw")};
  r.created_at = 1765000000 + i;
  return r;
}

bool write_plain(const fs::path& path, const std::string& text) {
  int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
  if (fd < 0) return false;
  bool ok = ::write(fd, text.data(), text.size()) == static_cast<ssize_t>(text.size());
  return ::close(fd) == 0 && ok;
}

// The floor: list the directory, open and read every record file, no parsing.
std::size_t plain_loop(const fs::path& dir) {
  std::size_t total = 0;
  DIR* listing = ::opendir(dir.c_str());
  if (listing == nullptr) std::exit(1);
  std::array<char, 8193> buffer;
  std::string file = dir.string() + "/";
  const std::size_t base = file.size();
  while (const dirent* entry = ::readdir(listing)) {
    std::string_view name(entry->d_name);
    if (!name.starts_with("op-") || !name.ends_with(".json")) continue;
    file.resize(base);
    file.append(name);
    int fd = ::open(file.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) std::exit(1);
    ssize_t got = ::read(fd, buffer.data(), buffer.size());
    ::close(fd);
    if (got <= 0) std::exit(1);
    total += static_cast<std::size_t>(got);
  }
  ::closedir(listing);
  return total;
}

double median(std::vector<double> v) {
  std::sort(v.begin(), v.end());
  return v[v.size() / 2];
}

}  // namespace

int main(int argc, char** argv) {
  std::string pattern =
      (argc > 1 ? fs::path(argv[1]) : fs::temp_directory_path()) / "velmorin-bench-XXXXXX";
  if (::mkdtemp(pattern.data()) == nullptr) {
    std::perror("mkdtemp");
    return 1;
  }
  const fs::path dir = pattern;
  std::size_t bytes = 0;
  for (std::size_t i = 0; i < velmorin::journal::max_records; ++i) {
    Record r = realistic(i);
    std::string text = velmorin::journal::serialize(r).value();
    bytes += text.size();
    if (!write_plain(Journal::path(dir, r.input.operation_id), text)) {
      std::perror("write");
      return 1;
    }
  }
  auto journal = Journal::open(dir);
  if (!journal) {
    std::fprintf(stderr, "journal: %s\n", std::string(velmorin::code_word(journal.error())).c_str());
    return 1;
  }

  // The first pass of each warms the page and dentry caches for both.
  std::vector<double> scan, floor;
  std::size_t seen = 0;
  for (int round = 0; round <= rounds; ++round) {
    auto t0 = Clock::now();
    auto all = journal->records();
    auto t1 = Clock::now();
    seen += plain_loop(dir);
    auto t2 = Clock::now();
    if (!all || all->size() != velmorin::journal::max_records) {
      std::fprintf(stderr, "scan failed\n");
      return 1;
    }
    if (round == 0) continue;
    scan.push_back(std::chrono::duration<double, std::milli>(t1 - t0).count());
    floor.push_back(std::chrono::duration<double, std::milli>(t2 - t1).count());
  }
  fs::remove_all(dir);

  const double s = median(scan), f = median(floor);
  std::printf("records: %zu files, %zu bytes (%zu bytes each on average)\n",
              velmorin::journal::max_records, bytes, bytes / velmorin::journal::max_records);
  std::printf("Journal::records: %.2f ms (median of %d)\n", s, rounds);
  std::printf("plain open+read loop: %.2f ms (median of %d)\n", f, rounds);
  std::printf("ratio: %.2fx (target <= 1.20x)%s\n", s / f, s / f <= 1.2 ? "" : "  OVER TARGET");
  return seen > 0 ? 0 : 1;
}
