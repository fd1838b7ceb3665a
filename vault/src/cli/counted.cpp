/*
 * Joins a decimal count and a noun, taking the singular noun only for exactly one.
 */
#include "cli/counted.hpp"

namespace velmorin::cli {

std::string counted(std::size_t count, std::string_view one, std::string_view many) {
  std::string text = std::to_string(count);
  text += ' ';
  // Zero takes the plural too: counted(0, "record", "records") gives "0 records".
  text += count == 1 ? one : many;
  return text;
}

}  // namespace velmorin::cli
