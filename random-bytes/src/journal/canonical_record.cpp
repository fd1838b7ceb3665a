#include "journal/canonical_record.hpp"

#include <cstdint>
#include <limits>
#include <string>

namespace velmorin::journal {

namespace {

// A cursor over the text; every method consumes on success and reports
// failure as false, after which the whole text is handed to the general
// reader, so partial consumption does not matter. A plain false is enough
// here, and values go straight into the record being built: "not in the
// fast form" has no cause to tell, and every scan reads every record.
class Cursor {
 public:
  explicit Cursor(std::string_view text) : rest_(text) {}

  bool literal(std::string_view expected) {
    if (!rest_.starts_with(expected)) return false;
    rest_.remove_prefix(expected.size());
    return true;
  }

  bool peek(std::string_view expected) const { return rest_.starts_with(expected); }

  // A string of printable ASCII without quote or backslash: anything else
  // (escapes, control bytes, UTF-8) is for the general reader.
  bool string(std::string& out) {
    if (!literal("\"")) return false;
    std::size_t end = 0;
    while (end < rest_.size()) {
      unsigned char c = static_cast<unsigned char>(rest_[end]);
      if (c == '"') break;
      if (c < 0x20 || c > 0x7e || c == '\\') return false;
      ++end;
    }
    if (end == rest_.size()) return false;
    out.assign(rest_.substr(0, end));
    rest_.remove_prefix(end + 1);
    return true;
  }

  // A JSON integer without sign, leading zero or fraction, within `max`.
  bool number(std::uint64_t& out, std::uint64_t max = std::numeric_limits<std::uint64_t>::max()) {
    std::size_t len = 0;
    while (len < rest_.size() && rest_[len] >= '0' && rest_[len] <= '9') ++len;
    if (len == 0 || (len > 1 && rest_[0] == '0')) return false;
    // A fraction or exponent makes it a non-integer for the general reader.
    if (len < rest_.size() && (rest_[len] == '.' || rest_[len] == 'e' || rest_[len] == 'E')) {
      return false;
    }
    std::uint64_t value = 0;
    for (std::size_t i = 0; i < len; ++i) {
      auto digit = static_cast<std::uint64_t>(rest_[i] - '0');
      if (value > (max - digit) / 10) return false;
      value = value * 10 + digit;
    }
    out = value;
    rest_.remove_prefix(len);
    return true;
  }

  // A string as a word of the set E, kept as text when it names none.
  template <class E>
  bool word(Word<E>& out) {
    std::string text;
    if (!string(text)) return false;
    out = Word<E>::read(text);
    return true;
  }

  bool at_end() const { return rest_.empty(); }

 private:
  std::string_view rest_;
};

bool optional_string(Cursor& c, std::string_view key, std::optional<std::string>& out) {
  if (!c.peek(key)) return true;
  c.literal(key);
  return c.string(out.emplace());
}

bool optional_code(Cursor& c, std::string_view key, std::optional<Word<Code>>& out) {
  if (!c.peek(key)) return true;
  c.literal(key);
  return c.word(out.emplace());
}

bool receipt(Cursor& c, Saved& s) {
  if (!c.literal(R"({"reference":)") || !c.string(s.reference) || !c.literal(R"(,"label":)") ||
      !c.string(s.label) || !c.literal(R"(,"version":)") || !c.number(s.version) ||
      !c.literal(R"(,"bytes":)") || !c.number(s.bytes) || !c.literal(R"(,"backend":)") ||
      !c.word(s.backend) || !c.literal(R"(,"entropy_mode":)") || !c.word(s.entropy_mode)) {
    return false;
  }
  return optional_code(c, R"(,"fallback_reason":)", s.fallback_reason) &&
         optional_string(c, R"(,"store_name":)", s.store_name) &&
         optional_string(c, R"(,"format":)", s.format) && c.literal("}");
}

bool record(Cursor& c, Record& r) {
  std::uint64_t n = 0;
  if (!c.literal(R"({"input":{"label":)") || !c.string(r.input.label) || !c.literal(R"(,"n":)") ||
      !c.number(n, 255) || !c.literal(R"(,"operation_id":)") || !c.string(r.input.operation_id) ||
      !c.literal(R"(},"version":)") || !c.number(r.version) || !c.literal(R"(,"receipt":)")) {
    return false;
  }
  r.input.n = static_cast<std::uint8_t>(n);
  if (!c.literal("null")) {
    r.receipt.emplace();
    if (!receipt(c, *r.receipt)) return false;
  }
  if (!c.literal(R"(,"error":)")) return false;
  if (!c.literal("null") && !c.word(r.error.emplace())) return false;
  if (!c.literal(R"(,"created_at":)")) return false;
  if (!c.literal("null")) {
    r.created_at.emplace();
    if (!c.number(*r.created_at)) return false;
  }
  if (c.literal(R"(,"deleted":true)")) r.deleted = true;
  return c.literal("}") && c.at_end();
}

}  // namespace

std::optional<Record> read_canonical(std::string_view text) {
  Cursor cursor(text);
  Record r;
  if (!record(cursor, r)) return std::nullopt;
  return r;
}

}  // namespace velmorin::journal
