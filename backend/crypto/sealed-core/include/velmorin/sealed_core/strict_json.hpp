#pragma once
// One set of rules for every reader of outside JSON (configuration, journal
// records, sealed messages, tool arguments): the document is parsed with
// repeated member names rejected and nothing but whitespace after it; then an
// object's members are taken by name with exact types, and whatever was not
// asked for is an unknown member. Failure is a plain "no": callers turn it
// into their own code. A reader that tells its owner what to mend asks for
// the Fault instead.

#include <cstddef>
#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

namespace velmorin::strict_json {

using Json = nlohmann::json;

// Why a text is not one strict JSON value, for a reader that tells its
// owner what to mend. Of the text it holds at most a repeated member name,
// which the reader shows by its own rule; the parser's quotation of what it
// had read never reaches it.
struct Fault {
  enum class Kind {
    byte_order_mark,  // the text starts with one
    nul_byte,         // a raw NUL byte, at line and column
    repeated_name,    // the first member name an object repeats: name
    syntax,           // a syntax error at line and column, described by words
    other,            // anything else the parser refuses (a number out of range)
  };
  Kind kind = Kind::syntax;
  // From 1; the column counts bytes. Set for nul_byte and syntax.
  std::size_t line = 0;
  std::size_t column = 0;
  std::string name;
  // The parser's description in its own fixed phrases ("syntax error while
  // parsing object separator - unexpected string literal; expected ':'"), or
  // empty when its message has a shape this module does not know.
  std::string words;
};

// parse(), telling why a text fails. Throws nothing but std::bad_alloc.
[[nodiscard]] std::expected<Json, Fault> parse_explained(std::string_view text);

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
  // The first member (in the object's order) that no lookup named, or
  // nullptr when there is none or the value is not an object.
  [[nodiscard]] const std::string* first_unknown() const;
  // The names looked up so far, in the order they were asked for.
  [[nodiscard]] const std::vector<std::string>& known() const { return known_; }

 private:
  const Json* object_ = nullptr;
  std::vector<std::string> known_;
};

}  // namespace velmorin::strict_json
