#pragma once
// Which key type each 32-byte secret serves, in one small file in the state
// directory. A secret used as an Ed25519 seed and as an X25519 private key
// would tie the two key pairs together (and a key meant for signing would
// also decrypt), so the first derivation of a version records its type and
// every later one must ask for the same. One entry per version; the entry
// goes when its version is deleted or pruned.

#include <array>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "velmorin/random_bytes/error.hpp"
#include "velmorin/random_bytes/word.hpp"

namespace velmorin::journal {

enum class KeyType { ed25519, x25519 };

inline constexpr std::array all_key_types{KeyType::ed25519, KeyType::x25519};

[[nodiscard]] constexpr std::string_view key_type_word(KeyType type) noexcept {
  switch (type) {
    case KeyType::ed25519: return "ed25519";
    case KeyType::x25519: return "x25519";
  }
  return {};
}

}  // namespace velmorin::journal

namespace velmorin {

template <>
struct Words<journal::KeyType> {
  static constexpr const auto& values = journal::all_key_types;
  static constexpr std::string_view word(journal::KeyType type) noexcept {
    return journal::key_type_word(type);
  }
};
static_assert(lists_every_value<journal::KeyType>());

}  // namespace velmorin

namespace velmorin::journal {

// Neither a record's name ("op-" ... ".json"), the lock's nor a temporary
// file's (".tmp-" ...), so scans pass it by.
inline constexpr std::string_view key_types_file_name = "key-types.json";
// One entry per record at most, each of the longest label at the largest
// version, with room to spare.
inline constexpr std::size_t max_key_types_size = std::size_t{1} << 21;

struct KeyTypeEntry {
  std::string label;
  std::uint64_t version = 0;
  // A type a newer vault recorded is kept as read: it matches no type this
  // vault asks for.
  Word<KeyType> type;
  bool operator==(const KeyTypeEntry&) const = default;
};

struct KeyTypes {
  std::vector<KeyTypeEntry> entries;  // sorted by label bytes, then version; no repeats

  // The type recorded for the version, or nullopt.
  [[nodiscard]] const Word<KeyType>* of(std::string_view label, std::uint64_t version) const;
  // Records the type of a version that has none yet, in order.
  void add(std::string label, std::uint64_t version, KeyType type);
  bool operator==(const KeyTypes&) const = default;
};

// The file format: compact, {"keys":[{"label":"a","version":1,"type":"ed25519"}]},
// entries in order. Failure: invalid_state (text that is not UTF-8, or a
// file over max_key_types_size).
[[nodiscard]] Result<std::string> serialize(const KeyTypes& key_types);

// Strict: `keys` required and nothing else; each entry exactly the three
// members with their types; entries in order and without repeats. Failure:
// invalid_state.
[[nodiscard]] Result<KeyTypes> parse_key_types(std::string_view text);

}  // namespace velmorin::journal
