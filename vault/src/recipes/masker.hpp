#pragma once
// The net over a recipe's output: every line that holds 40 bits or more of a
// secret delivered to the run, in any encoding the vault can predict, is
// withheld. It knows every byte of each secret, so it looks for windows of
// the secret itself and of its encodings (at every alignment), not for shapes
// that look secret. It cannot see a secret that was reversed, re-encoded by
// arithmetic, cut into pieces of fewer than 40 bits with noise between, or
// written elsewhere; that is why a recipe's output is withheld by default.
//
// The windows, and the tables built from them, are as secret as the secret:
// they live in SecretBuffers and are wiped with the patterns.

#include <cstddef>
#include <cstdint>
#include <deque>
#include <expected>
#include <functional>
#include <span>
#include <vector>

#include "velmorin/sealed_core/secret_buffer.hpp"

namespace velmorin::recipes {

// The text forms a run delivers a secret in; each adds the windows of its
// own hex and base64 to those of the secret.
enum class DeliveredForm : std::uint8_t { raw, hex, base64, base64url, base32 };

struct MaskedSecret {
  std::span<const std::uint8_t> bytes;  // the secret itself
  bool imported = false;  // text a person chose: windows of 12 characters, not 40 bits
  std::vector<DeliveredForm> forms;
};

// Secrets shorter than this are not masked: a 40-bit window of a short
// secret is most of it, and windows that short match ordinary output. A
// recipe that delivers one passes no output.
inline constexpr std::size_t kMinMaskedBytes = 16;
[[nodiscard]] constexpr bool maskable(std::size_t secret_size) noexcept {
  return secret_size >= kMinMaskedBytes;
}

enum class MaskerFault { secret_too_short };

// The windows of a set of secrets, grouped by length and letter case, each
// group a bitmap prefilter and a sorted table for the exact check, under one
// bitmap common to every group.
class MaskPatterns {
 public:
  [[nodiscard]] static std::expected<MaskPatterns, MaskerFault> build(
      std::span<const MaskedSecret> secrets);

  MaskPatterns(MaskPatterns&& other) noexcept;
  MaskPatterns& operator=(MaskPatterns&& other) noexcept;

  // Every window, as the matcher compares it (case-folded groups in lower
  // case). For the benchmark's literal pattern lists and the leak checks in
  // tests; the spans die with the patterns.
  void visit_windows(const std::function<void(std::span<const std::uint8_t>, bool folded)>& visit) const;
  [[nodiscard]] std::size_t window_count() const noexcept;
  // The longest window, so the longest stretch of output a match can span.
  [[nodiscard]] std::size_t longest() const noexcept { return longest_; }

  enum Alphabet : std::uint8_t { any = 0, hex_digits = 1, base64_chars = 2, base32_chars = 4 };
  struct Group {
    std::size_t length = 0;
    bool folded = false;
    Alphabet alphabet = any;
    std::uint64_t key_mask = 0;
    unsigned bitmap_shift = 0;
    SecretBuffer bitmap;   // one bit per hash of a window's last 8 bytes
    SecretBuffer windows;  // sorted, `length` bytes each, no repeats
    [[nodiscard]] std::size_t count() const noexcept { return windows.size() / length; }
    [[nodiscard]] bool maybe(std::uint64_t key) const noexcept {
      const std::uint64_t h = ((key & key_mask) * 0x9E3779B97F4A7C15ull) >> bitmap_shift;
      return (bitmap.data()[h >> 3] >> (h & 7)) & 1u;
    }
    [[nodiscard]] bool holds(const std::uint8_t* window) const noexcept;
  };
  [[nodiscard]] const std::vector<Group>& groups() const noexcept { return groups_; }
  // The groups of each alphabet (any, hex digits, base64, base32, in that
  // order) and their shortest window, so a scanner skips a whole alphabet
  // while its run of characters is shorter.
  struct Family {
    std::vector<const Group*> groups;
    std::size_t shortest = ~std::size_t{0};
  };
  [[nodiscard]] const Family& family(std::size_t index) const noexcept { return families_[index]; }

  // One bit per hash of the last bytes of any window of any group, in lower
  // case (as many bytes as the shortest window has, at most 8): a view tests
  // this one bit a byte, and only where it is set the groups' own bitmaps
  // and tables, so the cost of a byte does not grow with the groups.
  [[nodiscard]] bool maybe_any(std::uint64_t folded) const noexcept {
    const std::uint64_t h = ((folded & any_mask_) * 0x9E3779B97F4A7C15ull) >> any_shift_;
    return (any_bits_.data()[h >> 3] >> (h & 7)) & 1u;
  }

 private:
  MaskPatterns() = default;
  void index_families();
  void build_any();
  std::vector<Group> groups_;
  Family families_[4];
  std::size_t longest_ = 0;
  std::uint64_t any_mask_ = 0;
  unsigned any_shift_ = 63;
  SecretBuffer any_bits_;
};

// One output stream's masker. Bytes go in in whatever chunks the pipe gives;
// complete lines come out, in order, once no later byte can still complete a
// window that reaches back into them, each marked withheld or not.
class LineMasker {
 public:
  struct Line {
    std::span<const std::uint8_t> text;  // without its line feed; empty when not kept
    bool withheld = false;
    bool kept = true;  // false: longer than the kept length, or text keeping was stopped
  };
  using Sink = std::function<void(const Line&)>;

  // `patterns` must outlive the masker. Lines longer than `keep_line_bytes`
  // are reported without their text.
  LineMasker(const MaskPatterns& patterns, std::size_t keep_line_bytes, Sink sink);
  LineMasker(const LineMasker&) = delete;
  LineMasker& operator=(const LineMasker&) = delete;
  ~LineMasker();

  void feed(std::span<const std::uint8_t> chunk);
  // The end of the stream: a last line without a line feed counts as a line.
  void finish();
  // Lines from now on are reported without their text (nothing more can be
  // passed on), which bounds what the masker holds.
  void stop_keeping_text() noexcept { keep_text_ = false; }

  // One view of the stream: the bytes as they came, without separators,
  // with escapes decoded, or the hexadecimal digits of a dump's columns.
  // Each byte it holds remembers the line it came from.
  struct View {
    static constexpr std::size_t kRing = 32;
    std::uint64_t reg = 0, folded = 0;
    std::uint32_t run_hex = 0, run_b64 = 0, run_b32 = 0;
    std::uint64_t count = 0;
    std::uint64_t last_change = 0;  // windows ending before count - length + this are in the first view too
    bool check_change = false;
    bool only_hex = false;
    std::uint8_t ring[kRing] = {};
    std::uint64_t tags[kRing] = {};
  };

 private:
  struct Pending {
    std::uint64_t index = 0;
    std::size_t offset = 0, size = 0;
    bool withheld = false, kept = true;
  };
  void push(View& view, std::uint8_t byte, std::uint64_t tag, bool changed);
  void probe(const View& view, std::uint64_t tag);
  void check(const View& view, const MaskPatterns::Group& group, std::uint64_t tag);
  void mark(std::uint64_t first, std::uint64_t last) noexcept;
  void escape_byte(std::uint8_t byte, std::uint64_t tag);
  void flush_escape(std::uint64_t tag);
  void decoded(std::uint8_t byte);
  void dump_byte(std::uint8_t byte, std::uint64_t tag);
  void dump_token_end(bool line_end);
  void end_line();
  void keep_byte(std::uint8_t byte);
  void release(std::uint64_t below);
  [[nodiscard]] std::uint64_t hold(const View& view) const noexcept;

  const MaskPatterns* patterns_;
  std::size_t keep_line_bytes_;
  Sink sink_;
  bool keep_text_ = true;

  View as_is_, no_separators_, unescaped_, dump_;
  // The text of lines not yet released, the current one last; `text_start_`
  // is where the oldest still-held line's text starts.
  SecretBuffer text_;
  std::size_t text_start_ = 0;
  std::size_t text_end_ = 0;
  std::deque<Pending> pending_;  // complete lines not yet released
  Pending current_;
  std::size_t current_bytes_ = 0;  // of the current line, kept or not
  std::uint64_t line_ = 0;

  // Escape decoding: the characters of an escape begun but not ended.
  std::uint8_t esc_[6] = {};
  std::size_t esc_len_ = 0;
  std::uint64_t esc_tag_ = 0;
  bool esc_active_ = false;            // the decoded view is being kept
  std::uint64_t esc_quiet_since_ = 0;  // the first view's count when it was last left

  // Dump columns: the token being read on the current line.
  std::uint8_t token_[24] = {};
  std::size_t token_len_ = 0;
  std::uint64_t token_tag_ = 0;
  std::size_t token_number_ = 0;
  bool token_colon_ = false;
  bool dump_line_done_ = false;
};

}  // namespace velmorin::recipes
