#include "cli/command_result.hpp"

namespace velmorin::cli {

Failure output_failed() { return FailureText{"cannot write to standard output", false}; }

}  // namespace velmorin::cli
