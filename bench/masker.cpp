// The output masker's throughput beside grep -F on the same data, given as
// literal patterns every window the masker looks for (every in-scope window
// of every registered secret, each letter-case-folded one in both cases).
// One interleaved run: a masker pass, a grep pass, again, so load from other
// work moves both; medians and their ratio are printed.
//
//   bench_masker [MiB=100] [rounds=5]
#include <fcntl.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <random>
#include <string>
#include <vector>

#include "masker_corpus.hpp"
#include "recipes/masker.hpp"

namespace {

using namespace velmorin::recipes;
using Clock = std::chrono::steady_clock;

// CPU seconds (user and system) of this process or of its waited-for
// children: on a loaded machine the wall time mostly measures the queue.
double cpu(int who) {
  rusage u{};
  getrusage(who, &u);
  return static_cast<double>(u.ru_utime.tv_sec + u.ru_stime.tv_sec) +
         static_cast<double>(u.ru_utime.tv_usec + u.ru_stime.tv_usec) / 1e6;
}

double median(std::vector<double> v) {
  std::sort(v.begin(), v.end());
  return v[v.size() / 2];
}

// One pass of the masker over the file, read as a program's pipe would give
// it, in 64 KiB chunks.
double mask_pass(const MaskPatterns& patterns, const std::string& path, std::size_t* withheld) {
  const auto start = Clock::now();
  const int fd = open(path.c_str(), O_RDONLY | O_CLOEXEC);
  std::size_t count = 0;
  LineMasker masker(patterns, 16 * 1024, [&](const LineMasker::Line& l) { count += l.withheld; });
  std::vector<std::uint8_t> buf(65536);
  ssize_t n;
  while ((n = read(fd, buf.data(), buf.size())) > 0) masker.feed(std::span(buf.data(), static_cast<std::size_t>(n)));
  masker.finish();
  close(fd);
  *withheld = count;
  return std::chrono::duration<double>(Clock::now() - start).count();
}

double grep_pass(const std::string& patterns, const std::string& path) {
  const auto start = Clock::now();
  const pid_t pid = fork();
  if (pid == 0) {
    const int null = open("/dev/null", O_WRONLY);
    dup2(null, 1);
    setenv("LC_ALL", "C", 1);
    execlp("grep", "grep", "-F", "-a", "-c", "-f", patterns.c_str(), path.c_str(), static_cast<char*>(nullptr));
    _exit(127);
  }
  int status = 0;
  waitpid(pid, &status, 0);
  if (!WIFEXITED(status) || WEXITSTATUS(status) > 1) {
    std::fprintf(stderr, "grep failed\n");
    std::exit(1);
  }
  return std::chrono::duration<double>(Clock::now() - start).count();
}

}  // namespace

int main(int argc, char** argv) {
  const std::size_t mib = argc > 1 ? std::strtoul(argv[1], nullptr, 10) : 100;
  const int rounds = argc > 2 ? std::atoi(argv[2]) : 5;
  char dir_template[] = "/tmp/bench-masker-XXXXXX";
  const std::string dir = mkdtemp(dir_template);
  const std::string corpus_path = dir + "/corpus", patterns_path = dir + "/patterns";
  {
    const std::string corpus = velmorin::masker_corpus::build(mib << 20, 5);
    std::ofstream(corpus_path, std::ios::binary).write(corpus.data(), static_cast<std::streamsize>(corpus.size()));
  }
  double load[3] = {};
  if (getloadavg(load, 3) > 0) std::printf("load average before: %.2f %.2f %.2f\n", load[0], load[1], load[2]);
  std::printf("%zu MiB of mixed text, %d rounds, medians\n", mib, rounds);
  std::printf("%8s %9s %11s %12s %12s %12s %8s\n", "secrets", "windows", "grep pats", "masker", "grep -F",
              "masker MB/s", "ratio");
  std::mt19937_64 rng(99);
  for (const std::size_t secrets : {1u, 10u, 100u}) {
    std::vector<std::vector<std::uint8_t>> bytes(secrets, std::vector<std::uint8_t>(32));
    std::vector<MaskedSecret> masked;
    for (auto& b : bytes) {
      for (auto& x : b) x = static_cast<std::uint8_t>(rng());
      masked.push_back({b, false, {DeliveredForm::hex, DeliveredForm::base64}});
    }
    const auto patterns = MaskPatterns::build(masked);
    if (!patterns) return 1;
    // grep reads one pattern a line, so a raw window holding a line feed
    // cannot be given to it; the masker still looks for those.
    std::size_t written = 0;
    {
      std::ofstream out(patterns_path, std::ios::binary);
      patterns->visit_windows([&](std::span<const std::uint8_t> w, bool folded) {
        if (std::find(w.begin(), w.end(), '\n') != w.end()) return;
        std::string text(w.begin(), w.end());
        out << text << '\n';
        ++written;
        if (folded) {
          std::string upper = text;
          for (auto& c : upper) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
          if (upper != text) {
            out << upper << '\n';
            ++written;
          }
        }
      });
    }
    std::vector<double> ours, theirs, ours_cpu, theirs_cpu;
    std::size_t withheld = 0;
    for (int r = 0; r < rounds; ++r) {
      double c = cpu(RUSAGE_SELF);
      ours.push_back(mask_pass(*patterns, corpus_path, &withheld));
      ours_cpu.push_back(cpu(RUSAGE_SELF) - c);
      c = cpu(RUSAGE_CHILDREN);
      theirs.push_back(grep_pass(patterns_path, corpus_path));
      theirs_cpu.push_back(cpu(RUSAGE_CHILDREN) - c);
    }
    const double a = median(ours), b = median(theirs);
    const double ac = median(ours_cpu), bc = median(theirs_cpu);
    std::printf("%8zu %9zu %11zu %11.3fs %11.3fs %12.0f %7.2fx   (%zu lines withheld)\n", secrets,
                patterns->window_count(), written, a, b, static_cast<double>(mib << 20) / a / 1e6, a / b,
                withheld);
    std::printf("%8s %9s %11s %11.3fs %11.3fs %12.0f %7.2fx   CPU time\n", "", "", "", ac, bc,
                static_cast<double>(mib << 20) / ac / 1e6, ac / bc);
    std::fflush(stdout);
    for (auto& v : bytes) std::fill(v.begin(), v.end(), 0);
  }
  if (getloadavg(load, 3) > 0) std::printf("load average after: %.2f %.2f %.2f\n", load[0], load[1], load[2]);
  std::remove(patterns_path.c_str());
  std::remove(corpus_path.c_str());
  rmdir(dir.c_str());
  return 0;
}
