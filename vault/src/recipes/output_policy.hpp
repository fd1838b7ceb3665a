#pragma once
// What of a recipe's output the agent may read. `status` (the default)
// passes nothing; `allowlist` passes the lines that match one of the owner's
// anchored patterns for that stream; `masked` passes every line. In both of
// the latter every line goes through the masker first, a line holding a
// secret becomes the marker, and a stream passes at most 100 lines and
// 16 KiB; the rest is counted, never shown.

#include <regex.h>

#include <cstddef>
#include <cstdint>
#include <expected>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "recipes/masker.hpp"

namespace velmorin::recipes {

enum class OutputMode { status, allowlist, masked };

inline constexpr std::string_view kWithheldMarker = "[withheld]";

struct OutputLimits {
  std::size_t lines = 100;
  std::size_t bytes = 16 * 1024;  // of the passed lines' text, after UTF-8 repair
};

// A count as the agent sees it: "0", "1-9", "10-99" or "100+", so a number of
// lines says little about what was printed.
[[nodiscard]] std::string_view count_bucket(std::size_t count) noexcept;

// `bytes` with each ill-formed UTF-8 sequence (each maximal ill-formed
// subpart) replaced by U+FFFD.
[[nodiscard]] std::string repair_utf8(std::span<const std::uint8_t> bytes);

enum class AllowlistFault { not_anchored, invalid_regex };

// One stream's patterns: POSIX extended regular expressions written with '^'
// and '$', each matched against the whole raw line (its bytes before repair).
class Allowlist {
 public:
  [[nodiscard]] static std::expected<Allowlist, AllowlistFault> compile(
      std::span<const std::string> patterns);
  [[nodiscard]] bool matches(std::span<const std::uint8_t> line) const noexcept;
  [[nodiscard]] bool empty() const noexcept { return compiled_.empty(); }

 private:
  struct Free {
    void operator()(regex_t* r) const noexcept;
  };
  std::vector<std::unique_ptr<regex_t, Free>> compiled_;
};

// One stream of a run under `allowlist` or `masked`: feed it the chunks as
// they arrive, then finish it.
class StreamOutput {
 public:
  // `patterns` and `allowlist` (used only under `allowlist`) must outlive
  // this object.
  StreamOutput(const MaskPatterns& patterns, OutputMode mode, const Allowlist* allowlist,
               OutputLimits limits = {});

  void feed(std::span<const std::uint8_t> chunk) { masker_.feed(chunk); }
  void finish() { masker_.finish(); }

  [[nodiscard]] const std::vector<std::string>& lines() const noexcept { return lines_; }
  [[nodiscard]] std::size_t withheld() const noexcept { return withheld_; }
  [[nodiscard]] std::size_t dropped() const noexcept { return dropped_; }

 private:
  void take(const LineMasker::Line& line);

  OutputMode mode_;
  const Allowlist* allowlist_;
  OutputLimits limits_;
  std::vector<std::string> lines_;
  std::size_t bytes_ = 0, withheld_ = 0, dropped_ = 0;
  bool full_ = false;
  LineMasker masker_;
};

}  // namespace velmorin::recipes
