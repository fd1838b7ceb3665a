#pragma once
// What the agent or the owner should do next, for each error code.

#include <string>

#include "velmorin/random_bytes/config.hpp"
#include "velmorin/random_bytes/error.hpp"

namespace velmorin::app {

// One English sentence; six hints name a value from the configuration.
// Codes the table does not name get "see the vault README".
[[nodiscard]] std::string hint(const config::Config& config, Code code);

}  // namespace velmorin::app
