#pragma once
// What every owner command returns to the dispatcher: success, a vault error
// code (status 1, printed with its hint) or a message (status 2).

#include <expected>
#include <string>
#include <variant>

#include "velmorin/random_bytes/error.hpp"

namespace velmorin::cli {

// A command failure reported as text (status 2). With `usage` the dispatcher
// follows the line with an empty line and the usage text.
struct FailureText {
  std::string text;
  bool usage = false;
  bool operator==(const FailureText&) const = default;
};

using Failure = std::variant<Code, FailureText>;
using CommandResult = std::expected<void, Failure>;

// The failure of a command whose output could not be written.
[[nodiscard]] Failure output_failed();

}  // namespace velmorin::cli
