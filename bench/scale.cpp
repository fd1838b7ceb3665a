// Helpers for the scale figures of bench/mcp.sh.
//   populate DIR N PREFIX   writes N completed records of realistic size into
//                           the state directory DIR (labels start with PREFIX)
//   floor DIR               one pass of the floor of any journal scan: list
//                           DIR, stat, open and read every record file; prints
//                           {"ms":...} for that pass alone
// The floor runs in its own process so that the benchmark can interleave it
// with the server's calls; only the pass itself is timed.

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <string_view>

#include "bench_records.hpp"
#include "velmorin/random_bytes/journal.hpp"

namespace {

using velmorin::journal::Journal;

int populate(const char* dir, std::size_t count, const std::string& prefix) {
  for (std::size_t i = 0; i < count; ++i) {
    const auto r = velmorin::bench::realistic_record(i, prefix, std::nullopt);
    const std::string text = velmorin::journal::serialize(r).value();
    const std::string path = Journal::path(dir, r.input.operation_id).string();
    if (!velmorin::bench::write_new_file(path.c_str(), text)) {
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
  const auto pass = velmorin::bench::floor_pass(dir, true);
  auto t1 = std::chrono::steady_clock::now();
  if (!pass.ok) return 1;
  std::printf("{\"ms\":%.3f,\"files\":%zu,\"bytes\":%zu}\n",
              std::chrono::duration<double, std::milli>(t1 - t0).count(), pass.files, pass.bytes);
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
