#include "velmorin/random_bytes/record_fit.hpp"

#include <cstdint>
#include <limits>
#include <string>
#include <variant>

#include "velmorin/random_bytes/input_limits.hpp"
#include "velmorin/random_bytes/journal.hpp"
#include "velmorin/random_bytes/storage.hpp"

namespace velmorin::app {

// Every record names its secret's file in the receipt, escaped as JSON: a
// control character takes six bytes, a byte that is not UTF-8 three (as
// U+FFFD). A directory whose longest secret reference would make a record
// larger than any reader accepts could write a record that ends every later
// scan, so it is refused before anything is saved.
config::Explained<void> records_fit(const config::Store& store) {
  const auto* files = std::get_if<config::PrivateFile>(&store);
  if (files == nullptr) return {};
  const std::string longest_entry = storage::entry_name(
      std::string(input_limits::max_label_size, 'a'), std::numeric_limits<std::uint64_t>::max());
  const std::string reference = storage::private_reference(files->directory, longest_entry);
  if (journal::largest_record_size(reference) <= journal::max_record_size) return {};
  return std::unexpected(config::Problem{
      Code::invalid_config,
      "store.directory is too long: the journal record of a secret stored there could be larger "
      "than " +
          std::to_string(journal::max_record_size) + " bytes"});
}

}  // namespace velmorin::app
