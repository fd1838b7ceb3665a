/*
 * Builds readable messages for configuration JSON: the kind of a value, a parse fault placed by
 * line and column, and the checks of a Members object. Members remembers the first required key
 * that was missing and, in done, reports an unknown key before a missing one.
 */
#include "velmorin/random_bytes/json_members.hpp"

namespace velmorin::config {

using strict_json::Json;

std::string_view type_phrase(const Json& value) {
  switch (value.type()) {
    case Json::value_t::null: return "null";
    case Json::value_t::boolean: return "a boolean";
    case Json::value_t::object: return "an object";
    case Json::value_t::array: return "an array";
    case Json::value_t::string: return "a string";
    // Any type not matched above, the number kinds among them, reads as "a number".
    default: return "a number";
  }
}

std::string wrong_type(std::string_view what, const Json& value) {
  std::string out(what);
  out += ", not ";
  out += type_phrase(value);
  return out;
}

std::string not_json(const strict_json::Fault& fault, std::string_view repeated) {
  const auto at = [&fault] {
    return "line " + std::to_string(fault.line) + ", column " + std::to_string(fault.column);
  };
  switch (fault.kind) {
    case strict_json::Fault::Kind::byte_order_mark:
      return "the file starts with a byte-order mark; save it as UTF-8 without one";
    case strict_json::Fault::Kind::nul_byte:
      return "the file holds a NUL byte at " + at() + ", which JSON allows only escaped (\\u0000)";
    case strict_json::Fault::Kind::repeated_name:
      return "repeated key " + std::string(repeated) + " (each key may appear once per object)";
    case strict_json::Fault::Kind::syntax:
      return "JSON syntax error at " + at() + (fault.words.empty() ? "" : ": " + fault.words);
    // This kind, like any value not handled, ends in the generic message below.
    case strict_json::Fault::Kind::other: break;
  }
  return "the file is not valid JSON";
}

const Json* Members::required(std::string_view name) {
  const Json* value = object_.get(name);
  // Only the first missing name is kept, so complete reports the earliest required lookup that
  // found nothing; later misses return null without changing it.
  if (value == nullptr && !missing_) missing_ = std::string(name);
  return value;
}

Explained<void> Members::only_known() const {
  const std::string* unknown = object_.first_unknown();
  if (unknown == nullptr) return {};
  return std::unexpected(Problem{code_, "unknown key " + shown_(*unknown) + " " + where_ +
                                            " (the keys are " + listed(object_.known(), " and ") +
                                            ")"});
}

Explained<void> Members::complete() const {
  if (!missing_) return {};
  return std::unexpected(Problem{code_, "missing key \"" + *missing_ + "\" " + where_});
}

Explained<void> Members::done() const {
  // An unknown key is reported first; complete runs only when every key is known.
  if (auto ok = only_known(); !ok) return ok;
  return complete();
}

}  // namespace velmorin::config
