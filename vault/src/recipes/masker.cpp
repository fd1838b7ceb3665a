#include "recipes/masker.hpp"

#include <algorithm>
#include <array>
#include <cstring>
#include <limits>
#include <map>
#include <numeric>
#include <string_view>
#include <tuple>
#include <utility>

namespace velmorin::recipes {

namespace {

constexpr std::string_view kHex = "0123456789abcdef";
constexpr std::string_view kHexUpper = "0123456789ABCDEF";
constexpr std::string_view kBase64 = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
constexpr std::string_view kBase64Url = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789-_";
constexpr std::string_view kBase32 = "ABCDEFGHIJKLMNOPQRSTUVWXYZ234567";

// A window must carry this many bits of the secret; an imported secret's
// window is at least this many characters of its text or of an encoding.
constexpr unsigned kWindowBits = 40;
constexpr std::size_t kImportedChars = 12;

// More lines than this held back at once (output that only ever adds
// separators after a line) releases the oldest as withheld: never unchecked.
constexpr std::size_t kMaxPending = 1 << 16;

constexpr std::uint8_t fold(std::uint8_t b) noexcept {
  return (b >= 'A' && b <= 'Z') ? static_cast<std::uint8_t>(b | 0x20) : b;
}

constexpr bool is_separator(std::uint8_t b) noexcept {
  return b == ' ' || b == '\t' || b == ':' || b == '\r' || b == '\n';
}

int hex_value(std::uint8_t b) noexcept {
  if (b >= '0' && b <= '9') return b - '0';
  if (b >= 'a' && b <= 'f') return b - 'a' + 10;
  if (b >= 'A' && b <= 'F') return b - 'A' + 10;
  return -1;
}

struct Classes {
  std::array<std::uint8_t, 256> of{};
  constexpr Classes() {
    for (char c : kHexUpper) of[static_cast<std::uint8_t>(c)] |= MaskPatterns::hex_digits;
    for (char c : kHex) of[static_cast<std::uint8_t>(c)] |= MaskPatterns::hex_digits;
    for (char c : kBase64) of[static_cast<std::uint8_t>(c)] |= MaskPatterns::base64_chars;
    of['-'] |= MaskPatterns::base64_chars;
    of['_'] |= MaskPatterns::base64_chars;
    for (char c : kBase32) {
      of[static_cast<std::uint8_t>(c)] |= MaskPatterns::base32_chars;
      of[fold(static_cast<std::uint8_t>(c))] |= MaskPatterns::base32_chars;
    }
  }
};
constexpr Classes kClasses;

// The whole characters of `bytes` in an alphabet of 2^bits characters, most
// significant bits first, the first one starting `start` bits in. A last
// character that would be part padding is left out, since what follows the
// secret in the output decides it; starting a few bits in gives the
// characters of the secret as it is encoded behind other bytes, whose
// characters straddle its first byte.
SecretBuffer encode(std::span<const std::uint8_t> bytes, std::string_view alphabet, unsigned bits,
                    unsigned start = 0) {
  SecretBuffer out;
  const std::size_t total = bytes.size() * 8;
  if (total < start) return out;
  const std::size_t chars = (total - start) / bits;
  out.resize(chars);
  for (std::size_t n = 0; n < chars; ++n) {
    const std::size_t at = start + n * bits;
    unsigned value = 0;
    for (unsigned b = 0; b < bits; ++b) {
      const std::size_t bit = at + b;
      value = (value << 1) | ((bytes[bit / 8] >> (7 - bit % 8)) & 1u);
    }
    out.data()[n] = static_cast<std::uint8_t>(alphabet[value]);
  }
  return out;
}

// The text of a delivered form (without padding, which carries nothing).
SecretBuffer render(std::span<const std::uint8_t> secret, DeliveredForm form, bool upper) {
  switch (form) {
    case DeliveredForm::hex: return encode(secret, upper ? kHexUpper : kHex, 4);
    case DeliveredForm::base64: {
      SecretBuffer whole = encode(secret, kBase64, 6);
      if (secret.size() % 3 != 0) {  // the last, part-padding character
        const unsigned rest = static_cast<unsigned>(secret.size() % 3);
        const std::uint8_t last = secret[secret.size() - 1];
        whole.push_back(static_cast<std::uint8_t>(
            kBase64[rest == 1 ? (last & 0x3) << 4 : (last & 0xf) << 2]));
      }
      return whole;
    }
    case DeliveredForm::base64url: {
      SecretBuffer whole = encode(secret, kBase64Url, 6);
      if (secret.size() % 3 != 0) {
        const unsigned rest = static_cast<unsigned>(secret.size() % 3);
        const std::uint8_t last = secret[secret.size() - 1];
        whole.push_back(static_cast<std::uint8_t>(
            kBase64Url[rest == 1 ? (last & 0x3) << 4 : (last & 0xf) << 2]));
      }
      return whole;
    }
    case DeliveredForm::base32: {
      SecretBuffer whole = encode(secret, kBase32, 5);
      const std::size_t bits = secret.size() * 8;
      if (bits % 5 != 0) {
        const unsigned used = static_cast<unsigned>(bits % 5);
        const std::uint8_t last = secret[secret.size() - 1];
        whole.push_back(static_cast<std::uint8_t>(kBase32[(last & ((1u << used) - 1)) << (5 - used)]));
      }
      if (!upper) {
        for (auto& c : whole.span()) c = fold(c);
      }
      return whole;
    }
    case DeliveredForm::raw: break;
  }
  return SecretBuffer::copy_of(secret);
}

std::size_t ceil_div(std::size_t a, std::size_t b) { return (a + b - 1) / b; }

using GroupKey = std::tuple<std::size_t, bool, std::uint8_t>;

class Collector {
 public:
  Collector(bool imported, std::map<GroupKey, SecretBuffer>& groups) : imported_(imported), groups_(&groups) {}

  // Every window of `text` that carries 40 bits of the secret, each of its
  // characters carrying `bits_num / bits_den` bits.
  void add(std::span<const std::uint8_t> text, std::size_t bits_num, std::size_t bits_den,
           bool folded, MaskPatterns::Alphabet alphabet) {
    std::size_t length = ceil_div(kWindowBits * bits_den, bits_num);
    if (imported_) length = std::max(length, kImportedChars);
    if (text.size() < length) return;
    SecretBuffer& into = (*groups_)[GroupKey{length, folded, alphabet}];
    for (std::size_t i = 0; i + length <= text.size(); ++i) {
      for (std::size_t j = 0; j < length; ++j) {
        into.push_back(folded ? fold(text[i + j]) : text[i + j]);
      }
    }
  }

 private:
  bool imported_;
  std::map<GroupKey, SecretBuffer>* groups_;
};

void add_secret(const MaskedSecret& secret, std::map<GroupKey, SecretBuffer>& groups) {
  Collector c(secret.imported, groups);
  const auto s = secret.bytes;
  c.add(s, 8, 1, false, MaskPatterns::any);
  c.add(encode(s, kHex, 4).span(), 4, 1, true, MaskPatterns::hex_digits);
  // Base64's characters fall on the secret's bits at three alignments,
  // base32's at five, whatever precedes it.
  for (unsigned start : {0u, 2u, 4u}) {
    c.add(encode(s, kBase64, 6, start).span(), 6, 1, false, MaskPatterns::base64_chars);
    c.add(encode(s, kBase64Url, 6, start).span(), 6, 1, false, MaskPatterns::base64_chars);
  }
  for (unsigned start = 0; start < 5; ++start) {
    c.add(encode(s, kBase32, 5, start).span(), 5, 1, true, MaskPatterns::base32_chars);
  }
  for (DeliveredForm form : secret.forms) {
    // The form itself is one of the encodings above; what it adds is its
    // own hex and base64, in each letter case it may have been written in.
    std::size_t bits = 0;
    switch (form) {
      case DeliveredForm::raw: continue;
      case DeliveredForm::hex: bits = 4; break;
      case DeliveredForm::base64:
      case DeliveredForm::base64url: bits = 6; break;
      case DeliveredForm::base32: bits = 5; break;
    }
    for (bool upper : {false, true}) {
      if (upper && (form == DeliveredForm::base64 || form == DeliveredForm::base64url)) break;
      SecretBuffer text = render(s, form, upper);
      // A hex digit of the text carries half of one of its characters; a
      // base64 character three quarters of a byte of it.
      c.add(encode(text.span(), kHex, 4).span(), bits, 2, true, MaskPatterns::hex_digits);
      for (unsigned start : {0u, 2u, 4u}) {
        c.add(encode(text.span(), kBase64, 6, start).span(), 6 * bits, 8, false,
              MaskPatterns::base64_chars);
        c.add(encode(text.span(), kBase64Url, 6, start).span(), 6 * bits, 8, false,
              MaskPatterns::base64_chars);
      }
    }
  }
}

// The key of a window: its last (up to) 8 bytes, the last one lowest, as the
// scanner's shift register holds them.
std::uint64_t key_of(const std::uint8_t* window, std::size_t length) noexcept {
  std::uint64_t key = 0;
  const std::size_t n = std::min<std::size_t>(length, 8);
  for (std::size_t i = length - n; i < length; ++i) key = (key << 8) | window[i];
  return key;
}

}  // namespace

bool MaskPatterns::Group::holds(const std::uint8_t* window) const noexcept {
  std::size_t lo = 0, hi = count();
  while (lo < hi) {
    const std::size_t mid = (lo + hi) / 2;
    const int c = std::memcmp(windows.data() + mid * length, window, length);
    if (c == 0) return true;
    if (c < 0) {
      lo = mid + 1;
    } else {
      hi = mid;
    }
  }
  return false;
}

std::expected<MaskPatterns, MaskerFault> MaskPatterns::build(std::span<const MaskedSecret> secrets) {
  std::map<GroupKey, SecretBuffer> collected;
  for (const auto& secret : secrets) {
    if (!maskable(secret.bytes.size())) return std::unexpected(MaskerFault::secret_too_short);
    add_secret(secret, collected);
  }
  MaskPatterns patterns;
  for (auto& [key, all] : collected) {
    Group g;
    g.length = std::get<0>(key);
    g.folded = std::get<1>(key);
    g.alphabet = static_cast<Alphabet>(std::get<2>(key));
    const std::size_t n = all.size() / g.length;
    std::vector<std::uint32_t> order(n);
    std::iota(order.begin(), order.end(), 0u);
    const std::uint8_t* base = all.data();
    const std::size_t len = g.length;
    std::sort(order.begin(), order.end(), [&](std::uint32_t a, std::uint32_t b) {
      return std::memcmp(base + a * len, base + b * len, len) < 0;
    });
    for (std::size_t i = 0; i < n; ++i) {
      const std::uint8_t* w = base + order[i] * len;
      if (i > 0 && std::memcmp(w, base + order[i - 1] * len, len) == 0) continue;
      g.windows.append(std::span(w, len));
    }
    // About 128 bits a window keeps the prefilter's false hits near 1%.
    unsigned log_bits = 14;
    while ((std::size_t{1} << log_bits) < g.count() * 128 && log_bits < 26) ++log_bits;
    g.bitmap.resize((std::size_t{1} << log_bits) / 8);
    g.bitmap_shift = 64 - log_bits;
    g.key_mask = g.length >= 8 ? ~std::uint64_t{0} : (std::uint64_t{1} << (8 * g.length)) - 1;
    for (std::size_t i = 0; i < g.count(); ++i) {
      const std::uint64_t h = (key_of(g.windows.data() + i * len, len) * 0x9E3779B97F4A7C15ull) >>
                              g.bitmap_shift;
      g.bitmap.data()[h >> 3] |= static_cast<std::uint8_t>(1u << (h & 7));
    }
    patterns.longest_ = std::max(patterns.longest_, g.length);
    patterns.groups_.push_back(std::move(g));
  }
  patterns.index_families();
  patterns.build_any();
  return patterns;
}

void MaskPatterns::build_any() {
  std::size_t shortest = 8, total = 0;
  for (const auto& g : groups_) {
    shortest = std::min(shortest, g.length);
    total += g.count();
  }
  unsigned log_bits = 14;
  while ((std::size_t{1} << log_bits) < total * 128 && log_bits < 27) ++log_bits;
  any_bits_ = SecretBuffer((std::size_t{1} << log_bits) / 8);
  any_shift_ = 64 - log_bits;
  any_mask_ = shortest >= 8 ? ~std::uint64_t{0} : (std::uint64_t{1} << (8 * shortest)) - 1;
  std::uint8_t folded[8];
  for (const auto& g : groups_) {
    for (std::size_t i = 0; i < g.count(); ++i) {
      const std::uint8_t* w = g.windows.data() + i * g.length;
      const std::size_t n = std::min<std::size_t>(g.length, 8);
      for (std::size_t j = 0; j < n; ++j) folded[j] = fold(w[g.length - n + j]);
      const std::uint64_t h = ((key_of(folded, n) & any_mask_) * 0x9E3779B97F4A7C15ull) >> any_shift_;
      any_bits_.data()[h >> 3] |= static_cast<std::uint8_t>(1u << (h & 7));
    }
  }
  wipe(folded, sizeof folded);
}

MaskPatterns::MaskPatterns(MaskPatterns&& other) noexcept
    : groups_(std::move(other.groups_)),
      longest_(other.longest_),
      any_mask_(other.any_mask_),
      any_shift_(other.any_shift_),
      any_bits_(std::move(other.any_bits_)) {
  index_families();
  other.index_families();
}

MaskPatterns& MaskPatterns::operator=(MaskPatterns&& other) noexcept {
  groups_ = std::move(other.groups_);
  longest_ = other.longest_;
  any_mask_ = other.any_mask_;
  any_shift_ = other.any_shift_;
  any_bits_ = std::move(other.any_bits_);
  index_families();
  other.index_families();
  return *this;
}

void MaskPatterns::index_families() {
  for (auto& f : families_) f = Family{};
  for (const auto& g : groups_) {
    const std::size_t i = g.alphabet == any ? 0 : g.alphabet == hex_digits ? 1 : g.alphabet == base64_chars ? 2 : 3;
    families_[i].groups.push_back(&g);
    families_[i].shortest = std::min(families_[i].shortest, g.length);
  }
}

void MaskPatterns::visit_windows(
    const std::function<void(std::span<const std::uint8_t>, bool)>& visit) const {
  for (const auto& g : groups_) {
    for (std::size_t i = 0; i < g.count(); ++i) {
      visit(std::span(g.windows.data() + i * g.length, g.length), g.folded);
    }
  }
}

std::size_t MaskPatterns::window_count() const noexcept {
  std::size_t n = 0;
  for (const auto& g : groups_) n += g.count();
  return n;
}

LineMasker::LineMasker(const MaskPatterns& patterns, std::size_t keep_line_bytes, Sink sink)
    : patterns_(&patterns), keep_line_bytes_(keep_line_bytes), sink_(std::move(sink)) {
  no_separators_.check_change = true;
  unescaped_.check_change = true;
  dump_.only_hex = true;
  text_.resize(4096);
}

LineMasker::~LineMasker() {
  wipe(esc_, sizeof esc_);
  wipe(token_, sizeof token_);
  wipe(&as_is_, sizeof as_is_);
  wipe(&no_separators_, sizeof no_separators_);
  wipe(&unescaped_, sizeof unescaped_);
  wipe(&dump_, sizeof dump_);
}

// Every byte of every view comes here: it updates the view's registers and
// tests one bit of the patterns' common bitmap; only where that is set are
// the groups looked at.
[[gnu::always_inline]] inline void LineMasker::push(View& v, std::uint8_t byte, std::uint64_t tag,
                                                    bool changed) {
  v.ring[v.count % View::kRing] = byte;
  v.tags[v.count % View::kRing] = tag;
  ++v.count;
  v.reg = (v.reg << 8) | byte;
  v.folded = (v.folded << 8) | fold(byte);
  const std::uint8_t cls = kClasses.of[byte];
  v.run_hex = (cls & MaskPatterns::hex_digits) ? v.run_hex + 1 : 0;
  v.run_b64 = (cls & MaskPatterns::base64_chars) ? v.run_b64 + 1 : 0;
  v.run_b32 = (cls & MaskPatterns::base32_chars) ? v.run_b32 + 1 : 0;
  if (changed) v.last_change = v.count;
  // A window with nothing removed or decoded inside it is also a window of
  // the bytes as they came, and was looked at there.
  if (v.check_change && v.last_change + patterns_->longest() <= v.count) return;
  if (!patterns_->maybe_any(v.folded)) return;
  probe(v, tag);
}

void LineMasker::probe(const View& v, std::uint64_t tag) {
  const std::uint32_t runs[4] = {v.only_hex ? 0 : static_cast<std::uint32_t>(std::min<std::uint64_t>(v.count, 1u << 30)),
                                 v.run_hex, v.only_hex ? 0 : v.run_b64, v.only_hex ? 0 : v.run_b32};
  for (std::size_t f = 0; f < 4; ++f) {
    const auto& family = patterns_->family(f);
    if (runs[f] < family.shortest) continue;
    for (const MaskPatterns::Group* g : family.groups) {
      const std::size_t len = g->length;
      if (runs[f] < len) continue;
      if (v.check_change && v.last_change + len <= v.count) continue;
      if (!g->maybe(g->folded ? v.folded : v.reg)) continue;
      check(v, *g, tag);
    }
  }
}

void LineMasker::check(const View& v, const MaskPatterns::Group& g, std::uint64_t tag) {
  std::uint8_t window[View::kRing];
  const std::size_t len = g.length;
  const std::uint64_t first = v.count - len;
  for (std::size_t i = 0; i < len; ++i) {
    const std::uint8_t b = v.ring[(first + i) % View::kRing];
    window[i] = g.folded ? fold(b) : b;
  }
  const bool hit = g.holds(window);
  wipe(window, len);
  if (hit) mark(v.tags[first % View::kRing], tag);
}

void LineMasker::mark(std::uint64_t first, std::uint64_t last) noexcept {
  if (!pending_.empty()) {
    const std::uint64_t base = pending_.front().index;
    for (std::uint64_t i = std::max(first, base); i <= last && i - base < pending_.size(); ++i) {
      pending_[i - base].withheld = true;
    }
  }
  if (current_.index >= first && current_.index <= last) current_.withheld = true;
}

void LineMasker::escape_byte(std::uint8_t b, std::uint64_t tag) {
  if (esc_len_ == 0) {
    if (b == '\\' || b == '%') {
      esc_[0] = b;
      esc_len_ = 1;
      esc_tag_ = tag;
      return;
    }
    if (esc_active_) {
      push(unescaped_, b, tag, false);
      if (unescaped_.last_change + patterns_->longest() <= unescaped_.count) {
        esc_active_ = false;
        esc_quiet_since_ = as_is_.count;
      }
    }
    return;
  }
  esc_[esc_len_++] = b;
  const std::uint8_t kind = esc_[0];
  bool fail = false;
  if (kind == '%') {
    if (hex_value(b) < 0) {
      fail = true;
    } else if (esc_len_ == 3) {
      decoded(static_cast<std::uint8_t>(hex_value(esc_[1]) * 16 + hex_value(esc_[2])));
      esc_len_ = 0;
    }
  } else if (esc_len_ == 2) {
    std::uint8_t decoded = 0;
    switch (b) {
      case 'x':
      case 'u': return;
      case 'n': decoded = '\n'; break;
      case 'r': decoded = '\r'; break;
      case 't': decoded = '\t'; break;
      case 'b': decoded = '\b'; break;
      case 'f': decoded = '\f'; break;
      case '\\':
      case '"':
      case '\'':
      case '/': decoded = b; break;
      default: fail = true;
    }
    if (!fail) {
      this->decoded(decoded);
      esc_len_ = 0;
    }
  } else if (hex_value(b) < 0) {
    fail = true;
  } else if (esc_[1] == 'x' && esc_len_ == 4) {
    decoded(static_cast<std::uint8_t>(hex_value(esc_[2]) * 16 + hex_value(esc_[3])));
    esc_len_ = 0;
  } else if (esc_[1] == 'u' && esc_len_ == 6) {
    std::uint32_t cp = 0;
    for (std::size_t i = 2; i < 6; ++i) cp = cp * 16 + static_cast<std::uint32_t>(hex_value(esc_[i]));
    // Up to U+00FF a byte, as a program writes bytes it reads as Latin-1;
    // above, the character's UTF-8.
    if (cp <= 0xff) {
      decoded(static_cast<std::uint8_t>(cp));
    } else if (cp <= 0x7ff) {
      decoded(static_cast<std::uint8_t>(0xc0 | (cp >> 6)));
      decoded(static_cast<std::uint8_t>(0x80 | (cp & 0x3f)));
    } else {
      decoded(static_cast<std::uint8_t>(0xe0 | (cp >> 12)));
      decoded(static_cast<std::uint8_t>(0x80 | ((cp >> 6) & 0x3f)));
      decoded(static_cast<std::uint8_t>(0x80 | (cp & 0x3f)));
    }
    esc_len_ = 0;
  }
  if (fail) {
    // What was read of the escape stays as it was; the byte that broke it
    // may start the next one.
    const std::size_t keep = esc_len_ - 1;
    esc_len_ = 0;
    if (esc_active_) {
      for (std::size_t i = 0; i < keep; ++i) push(unescaped_, esc_[i], esc_tag_, false);
    }
    escape_byte(b, tag);
  }
}

void LineMasker::flush_escape(std::uint64_t) {
  const std::size_t keep = esc_len_;
  esc_len_ = 0;
  if (!esc_active_) return;
  for (std::size_t i = 0; i < keep; ++i) push(unescaped_, esc_[i], esc_tag_, false);
}

// Away from escapes the decoded view is the bytes as they came, so it is
// kept only from a decoded escape until a window's length past the last
// one; starting, it takes up what came just before the escape from the
// first view.
void LineMasker::decoded(std::uint8_t byte) {
  if (!esc_active_) {
    const std::uint64_t end = as_is_.count - esc_len_;
    std::uint64_t start = std::max<std::uint64_t>(esc_quiet_since_, end > patterns_->longest() ? end - patterns_->longest() : 0);
    unescaped_ = View{};
    unescaped_.check_change = true;
    for (; start < end; ++start) {
      push(unescaped_, as_is_.ring[start % View::kRing], as_is_.tags[start % View::kRing], false);
    }
    esc_active_ = true;
  }
  push(unescaped_, byte, esc_tag_, true);
}

// The columns of xxd, od -An -tx1 and hexdump -C: an offset first (ending in
// ':', or 7 or 8 digits), then groups of hex digits, then (xxd, hexdump) the
// bytes as text, which ends the line's digits. The digits of consecutive
// lines join up, so a secret dumped over several lines reads as one.
void LineMasker::dump_byte(std::uint8_t b, std::uint64_t tag) {
  if (b == '\n') {
    if (token_len_ > 0) dump_token_end(true);
    token_number_ = 0;
    dump_line_done_ = false;
    return;
  }
  if (b == ' ' || b == '\t' || b == '\r') {
    if (token_len_ > 0) dump_token_end(false);
    return;
  }
  if (dump_line_done_) return;
  if (b == ':' && token_len_ > 0) {
    token_colon_ = true;
    dump_token_end(false);
    return;
  }
  if (token_len_ == sizeof token_) {
    dump_line_done_ = true;
    token_len_ = 0;
    return;
  }
  if (token_len_ == 0) token_tag_ = tag;
  token_[token_len_++] = b;
}

void LineMasker::dump_token_end(bool line_end) {
  bool all_hex = true;
  for (std::size_t i = 0; i < token_len_; ++i) all_hex = all_hex && hex_value(token_[i]) >= 0;
  const bool offset = token_number_ == 0 && all_hex &&
                      ((token_colon_ && token_len_ >= 4) ||
                       (!line_end && !token_colon_ && (token_len_ == 7 || token_len_ == 8)));
  if (!offset) {
    if (all_hex && token_len_ % 2 == 0 && token_len_ <= 16) {
      for (std::size_t i = 0; i < token_len_; ++i) push(dump_, token_[i], token_tag_, false);
    } else {
      dump_line_done_ = true;
    }
  }
  ++token_number_;
  token_len_ = 0;
  token_colon_ = false;
}

void LineMasker::end_line() {
  pending_.push_back(current_);
  ++line_;
  current_ = Pending{line_, text_end_, 0, false, keep_text_};
  current_bytes_ = 0;
  if (pending_.size() > kMaxPending) {
    pending_.front().withheld = true;
    release(pending_.front().index + 1);
  }
}

void LineMasker::keep_byte(std::uint8_t b) {
  ++current_bytes_;
  if (!current_.kept) return;
  if (!keep_text_ || current_.size >= keep_line_bytes_) {
    current_.kept = false;
    wipe(text_.data() + current_.offset, current_.size);
    text_end_ = current_.offset;
    current_.size = 0;
    return;
  }
  if (text_end_ == text_.size()) {
    if (text_start_ >= text_.size() / 2) {
      const std::size_t shift = text_start_;
      std::memmove(text_.data(), text_.data() + shift, text_end_ - shift);
      wipe(text_.data() + (text_end_ - shift), shift);
      for (auto& p : pending_) p.offset -= shift;
      current_.offset -= shift;
      text_end_ -= shift;
      text_start_ = 0;
    } else {
      SecretBuffer bigger(text_.size() * 2);
      std::memcpy(bigger.data(), text_.data(), text_end_);
      text_ = std::move(bigger);
    }
  }
  text_.data()[text_end_++] = b;
  ++current_.size;
}

std::uint64_t LineMasker::hold(const View& v) const noexcept {
  if (v.count == 0 || patterns_->longest() == 0) return std::numeric_limits<std::uint64_t>::max();
  const std::uint64_t live = patterns_->longest() - 1;
  const std::uint64_t first = v.count > live ? v.count - live : 0;
  return v.tags[first % View::kRing];
}

void LineMasker::release(std::uint64_t below) {
  while (!pending_.empty() && pending_.front().index < below) {
    const Pending p = pending_.front();
    pending_.pop_front();
    text_start_ = pending_.empty() ? current_.offset : pending_.front().offset;
    Line line;
    line.withheld = p.withheld;
    line.kept = p.kept;
    if (p.kept) line.text = std::span<const std::uint8_t>(text_.data() + p.offset, p.size);
    sink_(line);
  }
}

void LineMasker::feed(std::span<const std::uint8_t> chunk) {
  for (const std::uint8_t b : chunk) {
    const std::uint64_t tag = line_;
    push(as_is_, b, tag, false);
    if (is_separator(b)) {
      no_separators_.last_change = no_separators_.count;
    } else {
      push(no_separators_, b, tag, false);
    }
    // The escape and dump readers have nothing to do for most bytes: away
    // from an escape, and once a line's columns are past its dump digits.
    if (esc_len_ > 0 || esc_active_ || b == '\\' || b == '%') escape_byte(b, tag);
    if (!dump_line_done_ || b == '\n' || b == ' ' || b == '\t' || b == '\r') dump_byte(b, tag);
    if (b == '\n') {
      end_line();
    } else if (current_.kept && keep_text_ && current_.size < keep_line_bytes_ && text_end_ < text_.size()) {
      text_.data()[text_end_++] = b;
      ++current_.size;
      ++current_bytes_;
    } else {
      keep_byte(b);
    }
  }
  std::uint64_t below = line_;
  for (const View* v : {&as_is_, &no_separators_, &dump_}) below = std::min(below, hold(*v));
  if (esc_active_) below = std::min(below, hold(unescaped_));
  if (esc_len_ > 0) below = std::min(below, esc_tag_);
  if (token_len_ > 0) below = std::min(below, token_tag_);
  release(below);
}

void LineMasker::finish() {
  flush_escape(line_);
  if (token_len_ > 0) dump_token_end(true);
  if (current_bytes_ > 0) end_line();
  release(std::numeric_limits<std::uint64_t>::max());
}

}  // namespace velmorin::recipes
