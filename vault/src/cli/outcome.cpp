/*
 * Supplies the failure returned when standard output cannot be written.
 */
#include "cli/outcome.hpp"

namespace velmorin::cli {

Failure output_failed() { return Message{"cannot write to standard output", false}; }

}  // namespace velmorin::cli
