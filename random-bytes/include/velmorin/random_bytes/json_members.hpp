#pragma once
// What the readers of the owner's JSON files (the configuration, the recipes
// file) share: the words of their details (why a text is no JSON, what type
// a value has, a list of keys) and an object read member by member. Each
// reader keeps its own refusal code and its own way of showing a name.

#include <iterator>
#include <optional>
#include <string>
#include <string_view>

#include "velmorin/random_bytes/config.hpp"
#include "velmorin/sealed_core/strict_json.hpp"

namespace velmorin::config {

// What a value is: "null", "a boolean", "an object", "an array", "a string"
// or "a number".
[[nodiscard]] std::string_view type_phrase(const strict_json::Json& value);

// "<what>, not <what the value is>".
[[nodiscard]] std::string wrong_type(std::string_view what, const strict_json::Json& value);

// Why a text is no JSON document; `repeated` stands for the name of a
// repeated key, as the reader shows a name.
[[nodiscard]] std::string not_json(const strict_json::Fault& fault, std::string_view repeated);

// `items` as a detail lists them: "a, b and c" (or "a, b or c").
template <typename Range>
[[nodiscard]] std::string listed(const Range& items, std::string_view last_joint) {
  std::string out;
  std::size_t i = 0;
  for (const auto& item : items) {
    if (i > 0) out += i + 1 == std::size(items) ? last_joint : std::string_view(", ");
    out += item;
    ++i;
  }
  return out;
}

// One object of a file, read member by member; `where` places it in a
// detail ("at the top level", "in store"), `shown` shows a key that no
// lookup asked for, and a refusal carries `code`. The keys a detail lists
// are the ones the reader asked for.
class Members {
 public:
  using Shown = std::string (*)(std::string_view);
  // `object` must be a JSON object and outlive the reader.
  Members(const strict_json::Json& object, std::string where, Code code, Shown shown)
      : object_(object), where_(std::move(where)), code_(code), shown_(shown) {}

  // A member the object must have; nullptr when it is absent.
  const strict_json::Json* required(std::string_view name);
  // A member the object may have; nullptr when it is absent or null.
  const strict_json::Json* optional(std::string_view name) { return object_.get_non_null(name); }
  // A member the object may have, where null is a value (of the wrong type
  // where a reader wants another); nullptr only when it is absent.
  const strict_json::Json* maybe(std::string_view name) { return object_.get(name); }

  // Refused when the object has a member that no lookup asked for.
  [[nodiscard]] Explained<void> only_known() const;
  // Refused when a required member is absent: the first one asked for.
  [[nodiscard]] Explained<void> complete() const;
  // Both, in that order.
  [[nodiscard]] Explained<void> done() const;

 private:
  strict_json::Object object_;
  std::string where_;
  Code code_;
  Shown shown_;
  std::optional<std::string> missing_;
};

}  // namespace velmorin::config
