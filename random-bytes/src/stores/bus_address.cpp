#include "stores/bus_address.hpp"

#include <algorithm>

namespace velmorin::secret_service::detail {

namespace {

// The bytes a value may hold without escaping.
bool plain_byte(char c) {
  return (c >= '0' && c <= '9') || (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || c == '-' ||
         c == '_' || c == '/' || c == '.' || c == '\\' || c == '*';
}

int hex_digit(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

enum class Value { bad, good, with_nul };

// Whether `value` is a well-formed escaped value. An escaped NUL is well
// formed, but libdbus cuts the value there, so the socket opened would not
// be the one the text names.
Value examine_value(std::string_view value) {
  if (value.empty()) return Value::bad;
  Value verdict = Value::good;
  for (std::size_t i = 0; i < value.size(); ++i) {
    if (plain_byte(value[i])) continue;
    if (value[i] != '%' || value.size() - i < 3) return Value::bad;
    const int high = hex_digit(value[i + 1]);
    const int low = hex_digit(value[i + 2]);
    if (high < 0 || low < 0) return Value::bad;
    if (high == 0 && low == 0) verdict = Value::with_nul;
    i += 2;
  }
  return verdict;
}

// One entry, "transport:key=value,...": nullopt when malformed.
std::optional<AddressEntry> parse_entry(std::string_view text) {
  const std::size_t colon = text.find(':');
  if (colon == std::string_view::npos) return std::nullopt;
  const std::string_view transport = text.substr(0, colon);
  std::string_view rest = text.substr(colon + 1);
  std::vector<std::string_view> keys;
  bool sound = true;  // no escaped NUL, no key twice
  while (!rest.empty()) {
    const std::size_t comma = rest.find(',');
    const std::string_view pair = rest.substr(0, comma);
    rest = comma == std::string_view::npos ? std::string_view() : rest.substr(comma + 1);
    const std::size_t equals = pair.find('=');
    if (equals == std::string_view::npos || equals == 0) return std::nullopt;
    const Value value = examine_value(pair.substr(equals + 1));
    if (value == Value::bad) return std::nullopt;
    const std::string_view key = pair.substr(0, equals);
    if (value == Value::with_nul || std::find(keys.begin(), keys.end(), key) != keys.end()) {
      sound = false;
    }
    keys.push_back(key);
  }
  // A socket to connect to: exactly one of path= and abstract=, and nothing
  // else but the guid the server must have.
  const auto has = [&](std::string_view key) {
    return std::find(keys.begin(), keys.end(), key) != keys.end();
  };
  const bool only_known = std::all_of(keys.begin(), keys.end(), [](std::string_view key) {
    return key == "path" || key == "abstract" || key == "guid";
  });
  const bool local = transport == "unix" && sound && only_known && has("path") != has("abstract");
  return AddressEntry{std::string(text), local};
}

}  // namespace

std::optional<std::vector<AddressEntry>> parse_bus_address(std::string_view address) {
  if (address.empty()) return std::nullopt;
  std::vector<AddressEntry> entries;
  while (!address.empty()) {
    const std::size_t semicolon = address.find(';');
    auto entry = parse_entry(address.substr(0, semicolon));
    if (!entry) return std::nullopt;
    entries.push_back(std::move(*entry));
    address =
        semicolon == std::string_view::npos ? std::string_view() : address.substr(semicolon + 1);
  }
  return entries;
}

}  // namespace velmorin::secret_service::detail
