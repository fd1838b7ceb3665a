#include "mcp/arguments.hpp"

#include <array>

namespace velmorin::mcp {

namespace {

constexpr std::array<std::string_view, 3> fields = {"label", "n", "operation_id"};

// Built by appending: g++ 12 at -O3 reports a false -Wrestrict overlap for
// `"literal" + std::string(...)` (GCC bug 105329).
std::string backticked(std::string_view name) {
  std::string out;
  out.reserve(name.size() + 2);
  out += '`';
  out += name;
  out += '`';
  return out;
}

// How a value is named in a type message. String contents are left out: the
// message goes back to the caller and need not echo arbitrary text.
std::string describe(const Json& value) {
  switch (value.type()) {
    case Json::value_t::null: return "null";
    case Json::value_t::boolean: return "boolean " + backticked(value.dump());
    case Json::value_t::number_integer:
    case Json::value_t::number_unsigned: return "integer " + backticked(value.dump());
    case Json::value_t::number_float: return "floating point " + backticked(value.dump());
    case Json::value_t::string: return "string";
    case Json::value_t::array: return "sequence";
    case Json::value_t::object: return "map";
    default: return "value";
  }
}

std::string invalid_type(const Json& value, std::string_view expected) {
  return "invalid type: " + describe(value) + ", expected " + std::string(expected);
}

}  // namespace

std::expected<app::Input, std::string> decode_input(const Json& arguments,
                                                    const std::optional<std::string>& repeated,
                                                    std::size_t repeated_after) {
  if (arguments.is_null()) return std::unexpected("missing field `label`");
  if (!arguments.is_object()) return std::unexpected(invalid_type(arguments, "struct Input"));

  app::Input input;
  std::array<bool, 3> seen{};
  std::size_t index = 0;
  for (const auto& [name, value] : arguments.items()) {
    if (repeated && index == repeated_after)
      return std::unexpected("duplicate field " + backticked(*repeated));
    ++index;
    if (name == "label" || name == "operation_id") {
      if (!value.is_string()) return std::unexpected(invalid_type(value, "a string"));
      (name == "label" ? input.label : input.operation_id) = value.get<std::string>();
      seen[name == "label" ? 0 : 2] = true;
    } else if (name == "n") {
      if (value.is_number_unsigned() || value.is_number_integer()) {
        bool negative = value.is_number_integer() && value.get<std::int64_t>() < 0;
        if (negative || (!negative && value.get<std::uint64_t>() > 255)) {
          return std::unexpected("invalid value: integer " + backticked(value.dump()) +
                                 ", expected u8");
        }
        input.n = static_cast<std::uint8_t>(value.get<std::uint64_t>());
      } else {
        return std::unexpected(invalid_type(value, "u8"));
      }
      seen[1] = true;
    } else {
      return std::unexpected("unknown field " + backticked(name) +
                             ", expected one of `label`, `n`, `operation_id`");
    }
  }
  if (repeated && index == repeated_after)
    return std::unexpected("duplicate field " + backticked(*repeated));
  for (std::size_t i = 0; i < fields.size(); ++i) {
    if (!seen[i]) return std::unexpected("missing field " + backticked(fields[i]));
  }
  return input;
}

std::expected<PublicKeyInput, std::string> decode_public_key_input(
    const Json& arguments, const std::optional<std::string>& repeated, std::size_t repeated_after) {
  if (arguments.is_null()) return std::unexpected("missing field `label`");
  if (!arguments.is_object()) {
    return std::unexpected(invalid_type(arguments, "struct PublicKeyInput"));
  }
  PublicKeyInput input;
  bool has_label = false;
  bool has_type = false;
  std::size_t index = 0;
  for (const auto& [name, value] : arguments.items()) {
    if (repeated && index == repeated_after)
      return std::unexpected("duplicate field " + backticked(*repeated));
    ++index;
    if (name == "label") {
      if (!value.is_string()) return std::unexpected(invalid_type(value, "a string"));
      input.label = value.get<std::string>();
      has_label = true;
    } else if (name == "version") {
      if (value.is_null()) {
        input.version.reset();
      } else if (value.is_number_unsigned()) {
        input.version = value.get<std::uint64_t>();
      } else if (value.is_number_integer()) {
        return std::unexpected("invalid value: integer " + backticked(value.dump()) +
                               ", expected u64");
      } else {
        return std::unexpected(invalid_type(value, "u64"));
      }
    } else if (name == "type") {
      if (!value.is_string()) return std::unexpected(invalid_type(value, "a string"));
      // The word is not echoed: the message goes back to the caller.
      const auto type = from_word<app::KeyType>(value.get<std::string>());
      if (!type) return std::unexpected("unknown variant, expected `ed25519` or `x25519`");
      input.type = *type;
      has_type = true;
    } else {
      return std::unexpected("unknown field " + backticked(name) +
                             ", expected one of `label`, `version`, `type`");
    }
  }
  if (repeated && index == repeated_after)
    return std::unexpected("duplicate field " + backticked(*repeated));
  if (!has_label) return std::unexpected("missing field `label`");
  if (!has_type) return std::unexpected("missing field `type`");
  return input;
}

std::expected<UseSecretInput, std::string> decode_use_secret_input(
    const Json& arguments, const std::optional<std::string>& repeated, std::size_t repeated_after) {
  if (arguments.is_null()) return std::unexpected("missing field `recipe`");
  if (!arguments.is_object()) {
    return std::unexpected(invalid_type(arguments, "struct UseSecretInput"));
  }
  UseSecretInput input;
  std::array<bool, 3> seen{};
  std::size_t index = 0;
  for (const auto& [name, value] : arguments.items()) {
    if (repeated && index == repeated_after)
      return std::unexpected("duplicate field " + backticked(*repeated));
    ++index;
    if (name == "recipe" || name == "operation_id") {
      if (!value.is_string()) return std::unexpected(invalid_type(value, "a string"));
      (name == "recipe" ? input.recipe : input.operation_id) = value.get<std::string>();
      seen[name == "recipe" ? 0 : 2] = true;
    } else if (name == "params") {
      if (!value.is_object()) return std::unexpected(invalid_type(value, "a map"));
      input.params = value;
      seen[1] = true;
    } else {
      return std::unexpected("unknown field " + backticked(name) +
                             ", expected one of `recipe`, `params`, `operation_id`");
    }
  }
  if (repeated && index == repeated_after)
    return std::unexpected("duplicate field " + backticked(*repeated));
  constexpr std::array<std::string_view, 3> names = {"recipe", "params", "operation_id"};
  for (std::size_t i = 0; i < names.size(); ++i) {
    if (!seen[i]) return std::unexpected("missing field " + backticked(names[i]));
  }
  return input;
}

}  // namespace velmorin::mcp
