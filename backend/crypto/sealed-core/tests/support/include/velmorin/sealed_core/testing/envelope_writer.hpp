#pragma once
// Writing the service's answer, for tests and fuzz harnesses that play the
// service or round-trip what the reader accepts.

#include <string>

#include "velmorin/sealed_core/json.hpp"

namespace velmorin::sealed_core::json {

// Compact JSON of an envelope, members in declaration order.
[[nodiscard]] std::string write(const WireEnvelope& envelope);

}  // namespace velmorin::sealed_core::json
