#include "mcp/arguments.hpp"

#include <array>

namespace velmorin::mcp {

namespace {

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

// One member a tool's arguments may hold, and whether they must.
struct Field {
  std::string_view name;
  bool required;
};

// The walk every decoder makes: null is the first field missing, anything
// but an object a type fault naming `type`; then the members in their order,
// where a repeated name fails where it stands, an unknown one at once, and a
// known one is given to `read` (with its index in `fields`), whose message
// ends the walk; last, the first required field that was not given.
template <std::size_t N, typename Read>
std::optional<std::string> walk(const Json& arguments, std::string_view type,
                                const std::array<Field, N>& fields,
                                const std::optional<std::string>& repeated,
                                std::size_t repeated_after, Read read) {
  if (arguments.is_null()) return "missing field " + backticked(fields[0].name);
  if (!arguments.is_object()) return invalid_type(arguments, type);
  std::array<bool, N> seen{};
  std::size_t index = 0;
  const auto duplicate = [&]() -> std::optional<std::string> {
    if (repeated && index == repeated_after) return "duplicate field " + backticked(*repeated);
    return std::nullopt;
  };
  for (const auto& [name, value] : arguments.items()) {
    if (auto fault = duplicate()) return fault;
    ++index;
    std::size_t i = 0;
    while (i < N && fields[i].name != name) ++i;
    if (i == N) {
      std::string expected;
      for (const Field& field : fields) {
        if (!expected.empty()) expected += ", ";
        expected += backticked(field.name);
      }
      return "unknown field " + backticked(name) + ", expected one of " + expected;
    }
    if (auto fault = read(i, value)) return fault;
    seen[i] = true;
  }
  if (auto fault = duplicate()) return fault;
  for (std::size_t i = 0; i < N; ++i) {
    if (fields[i].required && !seen[i]) return "missing field " + backticked(fields[i].name);
  }
  return std::nullopt;
}

// A string member into `out`.
std::optional<std::string> read_string(const Json& value, std::string& out) {
  if (!value.is_string()) return invalid_type(value, "a string");
  out = value.get<std::string>();
  return std::nullopt;
}

}  // namespace

std::expected<app::Input, std::string> decode_input(const Json& arguments,
                                                    const std::optional<std::string>& repeated,
                                                    std::size_t repeated_after) {
  constexpr std::array<Field, 3> fields{{{"label", true}, {"n", true}, {"operation_id", true}}};
  app::Input input;
  const auto read = [&](std::size_t i, const Json& value) -> std::optional<std::string> {
    if (i != 1) return read_string(value, i == 0 ? input.label : input.operation_id);
    if (!value.is_number_integer()) return invalid_type(value, "u8");  // signed or unsigned
    if (value.get<std::int64_t>() < 0 || value.get<std::uint64_t>() > 255) {
      return "invalid value: integer " + backticked(value.dump()) + ", expected u8";
    }
    input.n = static_cast<std::uint8_t>(value.get<std::uint64_t>());
    return std::nullopt;
  };
  auto fault = walk(arguments, "struct Input", fields, repeated, repeated_after, read);
  if (fault) return std::unexpected(std::move(*fault));
  return input;
}

std::expected<PublicKeyInput, std::string> decode_public_key_input(
    const Json& arguments, const std::optional<std::string>& repeated, std::size_t repeated_after) {
  constexpr std::array<Field, 3> fields{{{"label", true}, {"version", false}, {"type", true}}};
  PublicKeyInput input;
  const auto read = [&](std::size_t i, const Json& value) -> std::optional<std::string> {
    if (i == 0) return read_string(value, input.label);
    if (i == 1) {
      if (value.is_null()) {
        input.version.reset();
      } else if (value.is_number_unsigned()) {
        input.version = value.get<std::uint64_t>();
      } else if (value.is_number_integer()) {
        return "invalid value: integer " + backticked(value.dump()) + ", expected u64";
      } else {
        return invalid_type(value, "u64");
      }
      return std::nullopt;
    }
    if (!value.is_string()) return invalid_type(value, "a string");
    // The word is not echoed: the message goes back to the caller.
    const auto type = from_word<app::KeyType>(value.get<std::string>());
    if (!type) return "unknown variant, expected `ed25519` or `x25519`";
    input.type = *type;
    return std::nullopt;
  };
  auto fault = walk(arguments, "struct PublicKeyInput", fields, repeated, repeated_after, read);
  if (fault) return std::unexpected(std::move(*fault));
  return input;
}

std::expected<UseSecretInput, std::string> decode_use_secret_input(
    const Json& arguments, const std::optional<std::string>& repeated, std::size_t repeated_after) {
  constexpr std::array<Field, 3> fields{
      {{"recipe", true}, {"params", true}, {"operation_id", true}}};
  UseSecretInput input;
  const auto read = [&](std::size_t i, const Json& value) -> std::optional<std::string> {
    if (i != 1) return read_string(value, i == 0 ? input.recipe : input.operation_id);
    if (!value.is_object()) return invalid_type(value, "a map");
    input.params = value;
    return std::nullopt;
  };
  auto fault = walk(arguments, "struct UseSecretInput", fields, repeated, repeated_after, read);
  if (fault) return std::unexpected(std::move(*fault));
  return input;
}

}  // namespace velmorin::mcp
