#pragma once
// One set of rules for every reader of outside JSON (configuration, journal
// records, sealed messages, tool arguments): the document is parsed with
// repeated member names rejected and nothing but whitespace after it; then an
// object's members are taken by name with exact types, and whatever was not
// asked for is an unknown member. Failure is a plain "no": callers turn it
// into their own code.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

namespace velmorin::strict_json {

using Json = nlohmann::json;

// Thrown by parse_unique_names for the first member name an object repeats.
struct RepeatedName {
  std::string name;
};

// nlohmann's own parse of one JSON value with one rule added: a member name
// repeated in any object throws RepeatedName. A syntax error throws
// nlohmann's parse_error. The byte-order mark and NUL rules are parse()'s
// alone; this is for a reader that needs to say what is wrong.
[[nodiscard]] Json parse_unique_names(std::string_view text);

// Parses one JSON value. Fails (nullopt) on a syntax error, invalid UTF-8, a
// raw NUL byte anywhere, a repeated member name in any object, or anything
// but whitespace after the value. Never throws.
[[nodiscard]] std::optional<Json> parse(std::string_view text) noexcept;

// Exact-type accessors: nullopt when the value has another JSON type. Integers
// must be JSON integers (1.0 is not one) within the range of the result type.
[[nodiscard]] std::optional<std::string> as_string(const Json& value);
[[nodiscard]] std::optional<std::uint8_t> as_u8(const Json& value);
[[nodiscard]] std::optional<std::uint64_t> as_u64(const Json& value);
[[nodiscard]] std::optional<bool> as_bool(const Json& value);

// Reads the members of one object by name. Every lookup marks the name as
// known; `only_known()` then tells whether the object had other members.
class Object {
 public:
  // `value` must outlive the reader. `valid()` is false unless it is an object.
  explicit Object(const Json& value);

  [[nodiscard]] bool valid() const { return object_ != nullptr; }
  // The member, or nullptr when it is absent.
  [[nodiscard]] const Json* get(std::string_view name);
  // The member, or nullptr when it is absent or JSON null.
  [[nodiscard]] const Json* get_non_null(std::string_view name);
  // True when every member of the object was looked up.
  [[nodiscard]] bool only_known() const;

 private:
  const Json* object_ = nullptr;
  std::vector<std::string> known_;
};

}  // namespace velmorin::strict_json
