/*
 * Turns the lines a LineMasker releases into the strings an agent may read. StreamOutput owns the
 * masker and gets each released line through take, which drops it by mode, by allowlist match, or
 * once the stream's line or byte limit is reached. A passed line is either the withheld marker or
 * its text with bad UTF-8 replaced. Allowlist compiles anchored POSIX patterns and matches raw
 * lines by their explicit length.
 */
#include "recipes/output_policy.hpp"

#include <string_view>
#include <utility>

#include "velmorin/sealed_core/utf8.hpp"

namespace velmorin::recipes {

std::string_view count_bucket(std::size_t count) noexcept {
  if (count == 0) return "0";
  if (count < 10) return "1-9";
  if (count < 100) return "10-99";
  return "100+";
}

std::string repair_utf8(std::span<const std::uint8_t> bytes) {
  const std::string_view text(reinterpret_cast<const char*>(bytes.data()), bytes.size());
  std::string out;
  out.reserve(text.size());
  std::size_t i = 0;
  while (i < text.size()) {
    std::size_t bad = 0;
    // When n is 0, the `bad` bytes go under one U+FFFD; the fallback of 1 keeps the loop moving if
    // `bad` comes back 0.
    const std::size_t n = utf8_sequence(text.substr(i), &bad);
    if (n > 0) {
      out.append(text.substr(i, n));
      i += n;
    } else {
      out.append("\xEF\xBF\xBD");
      i += bad > 0 ? bad : 1;
    }
  }
  return out;
}

void Allowlist::Free::operator()(regex_t* r) const noexcept {
  regfree(r);
  delete r;
}

std::expected<Allowlist, AllowlistFault> Allowlist::compile(std::span<const std::string> patterns) {
  Allowlist list;
  for (const auto& p : patterns) {
    // Anchored on both ends, so a pattern says what a whole line is, not
    // what it contains.
    if (p.size() < 2 || p.front() != '^' || p.back() != '$' ||
        (p.size() >= 3 && p[p.size() - 2] == '\\')) {
      return std::unexpected(AllowlistFault::not_anchored);
    }
    auto r = std::unique_ptr<regex_t, Free>(new regex_t{});
    if (regcomp(r.get(), p.c_str(), REG_EXTENDED | REG_NOSUB) != 0) {
      // The deleter calls regfree, which must not run on a regex that failed to compile, so the
      // pointer is released and deleted bare.
      delete r.release();
      return std::unexpected(AllowlistFault::invalid_regex);
    }
    list.compiled_.push_back(std::move(r));
  }
  return list;
}

bool Allowlist::matches(std::span<const std::uint8_t> line) const noexcept {
  // REG_STARTEND: the line's own length, so a NUL byte in it neither ends it
  // early nor lets a pattern match only what comes before.
  const char* text = line.empty() ? "" : reinterpret_cast<const char*>(line.data());
  for (const auto& r : compiled_) {
    regmatch_t whole{0, static_cast<regoff_t>(line.size())};
    if (regexec(r.get(), text, 1, &whole, REG_STARTEND) == 0) return true;
  }
  return false;
}

StreamOutput::StreamOutput(const MaskPatterns& patterns, OutputMode mode, const Allowlist* allowlist,
                           OutputLimits limits)
    : mode_(mode),
      allowlist_(allowlist),
      limits_(limits),
      masker_(patterns, limits.bytes, [this](const LineMasker::Line& line) { take(line); }) {}

void StreamOutput::take(const LineMasker::Line& line) {
  if (mode_ == OutputMode::status) {
    ++dropped_;
    return;
  }
  if (mode_ == OutputMode::allowlist &&
      (!line.kept || allowlist_ == nullptr || !allowlist_->matches(line.text))) {
    ++dropped_;
    return;
  }
  // Once full, every later line is dropped even if it would fit, so passed lines never skip over
  // dropped ones.
  if (full_) {
    ++dropped_;
    return;
  }
  std::string passed;
  if (line.withheld) {
    passed = std::string(kWithheldMarker);
  } else if (line.kept) {
    passed = repair_utf8(line.text);
  } else {
    // Longer than a stream may pass at all.
    full_ = true;
  }
  // With 16380 bytes passed, a 10-byte marker makes 16390, which exceeds 16384, so the stream is
  // full.
  if (!full_ && (lines_.size() == limits_.lines || bytes_ + passed.size() > limits_.bytes)) {
    full_ = true;
  }
  if (full_) {
    ++dropped_;
    masker_.stop_keeping_text();
    return;
  }
  if (line.withheld) ++withheld_;
  bytes_ += passed.size();
  lines_.push_back(std::move(passed));
}

}  // namespace velmorin::recipes
