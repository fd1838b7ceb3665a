// Times one full journal scan (Journal::records over 10000 records of a
// realistic size) against the floor of any scan: listing the same directory
// and opening and reading the same files with a plain loop, in the same run.

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <vector>

#include "bench_records.hpp"
#include "velmorin/random_bytes/journal.hpp"

namespace {

namespace fs = std::filesystem;
using velmorin::journal::Journal;
using velmorin::journal::Record;
using Clock = std::chrono::steady_clock;

// Seven timed rounds; the loop below runs one extra untimed round first.
constexpr int rounds = 7;

// Takes the samples by value so sorting leaves the caller's vector as it was; with seven samples,
// index 3 is the exact middle.
double median(std::vector<double> v) {
  std::sort(v.begin(), v.end());
  return v[v.size() / 2];
}

}  // namespace

int main(int argc, char** argv) {
  // mkdtemp replaces the trailing XXXXXX in place, so the name must sit in a writable buffer such
  // as this string's data().
  std::string pattern =
      (argc > 1 ? fs::path(argv[1]) : fs::temp_directory_path()) / "velmorin-bench-XXXXXX";
  if (::mkdtemp(pattern.data()) == nullptr) {
    std::perror("mkdtemp");
    return 1;
  }
  const fs::path dir = pattern;
  std::size_t bytes = 0;
  // Writes exactly max_records record files before the journal is opened, so every scan sees the
  // same complete set; bytes feeds the average printed at the end.
  for (std::size_t i = 0; i < velmorin::journal::max_records; ++i) {
    Record r = velmorin::bench::realistic_record(i, "agent_", velmorin::Code::remote_timeout);
    std::string text = velmorin::journal::serialize(r).value();
    bytes += text.size();
    if (!velmorin::bench::write_new_file(Journal::path(dir, r.input.operation_id).c_str(), text)) {
      std::perror("write");
      return 1;
    }
  }
  auto journal = Journal::open(dir);
  if (!journal) {
    std::fprintf(stderr, "journal: %s\n",
                 std::string(velmorin::code_word(journal.error())).c_str());
    return 1;
  }

  // The first pass of each warms the page and dentry caches for both.
  std::vector<double> scan, floor;
  std::size_t seen = 0;
  // Using <= gives rounds + 1 passes; round 0 only warms the caches.
  for (int round = 0; round <= rounds; ++round) {
    auto t0 = Clock::now();
    auto all = journal->records();
    auto t1 = Clock::now();
    // The floor pass runs right after the scan in the same round, so load from other work affects
    // both timings.
    const auto pass = velmorin::bench::floor_pass(dir.string(), false);
    auto t2 = Clock::now();
    if (!pass.ok) {
      std::fprintf(stderr, "floor pass failed\n");
      return 1;
    }
    seen += pass.bytes;
    // Checked after both timings, so the check itself is never timed.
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
  // For example, a 12 ms scan against a 10 ms floor gives 1.20x, which is within target and
  // unmarked.
  std::printf("ratio: %.2fx (target <= 1.20x)%s\n", s / f, s / f <= 1.2 ? "" : "  OVER TARGET");
  // Exits 1 if the floor passes read no bytes in any round.
  return seen > 0 ? 0 : 1;
}
