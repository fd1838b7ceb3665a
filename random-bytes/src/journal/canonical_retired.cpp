#include "journal/canonical_retired.hpp"

#include <cstdint>
#include <limits>
#include <string>

namespace velmorin::journal {

namespace {

// Consumes `expected` from the front of `rest`.
bool literal(std::string_view& rest, std::string_view expected) {
  if (!rest.starts_with(expected)) return false;
  rest.remove_prefix(expected.size());
  return true;
}

// A member name of printable ASCII without quote or backslash: escapes,
// control bytes and UTF-8 are for the general reader.
bool name(std::string_view& rest, std::string_view& out) {
  if (!literal(rest, "\"")) return false;
  std::size_t end = 0;
  for (; end < rest.size(); ++end) {
    const auto c = static_cast<unsigned char>(rest[end]);
    if (c == '"') break;
    if (c < 0x20 || c > 0x7e || c == '\\') return false;
  }
  if (end == rest.size()) return false;
  out = rest.substr(0, end);
  rest.remove_prefix(end + 1);
  return true;
}

// A JSON integer without sign, leading zero, fraction or exponent, within
// 64 bits.
bool number(std::string_view& rest, std::uint64_t& out) {
  std::size_t len = 0;
  while (len < rest.size() && rest[len] >= '0' && rest[len] <= '9') ++len;
  if (len == 0 || (len > 1 && rest[0] == '0')) return false;
  if (len < rest.size() && (rest[len] == '.' || rest[len] == 'e' || rest[len] == 'E')) return false;
  constexpr auto max = std::numeric_limits<std::uint64_t>::max();
  std::uint64_t value = 0;
  for (std::size_t i = 0; i < len; ++i) {
    const auto digit = static_cast<std::uint64_t>(rest[i] - '0');
    if (value > (max - digit) / 10) return false;
    value = value * 10 + digit;
  }
  out = value;
  rest.remove_prefix(len);
  return true;
}

}  // namespace

std::optional<RetiredLabels> read_canonical_retired(std::string_view text) {
  std::string_view rest = text;
  if (!literal(rest, R"({"labels":{)")) return std::nullopt;
  RetiredLabels retired;
  if (!rest.starts_with("}")) {
    do {
      std::string_view label;
      std::uint64_t version = 0;
      if (!name(rest, label) || !literal(rest, ":") || !number(rest, version)) return std::nullopt;
      // Strictly ascending: no label twice, and the order the general
      // reader's object gives them too.
      if (!retired.labels.empty() && !(retired.labels.back().label < label)) return std::nullopt;
      if (retired.labels.size() == max_retired_labels) return std::nullopt;
      retired.labels.push_back({std::string(label), version});
    } while (literal(rest, ","));
  }
  if (!literal(rest, R"(},"floor":)") || !number(rest, retired.floor) || rest != "}") {
    return std::nullopt;
  }
  return retired;
}

}  // namespace velmorin::journal
