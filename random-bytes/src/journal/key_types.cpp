/*
 * Keeps a list of (label, version, type) entries sorted by label bytes and then version, so that a
 * lookup is a binary search and an insert keeps the order. The list is written as a JSON object
 * with one "keys" array and read back by a strict parser. The parser rejects unknown fields,
 * entries out of order or repeated, and text over the size limit. The journal reads this file like
 * its other small files, replaces it whole on each write, and rewrites it after forgetting entries
 * only if something was removed.
 */
#include "velmorin/random_bytes/key_types.hpp"

#include <algorithm>
#include <utility>

#include <nlohmann/json.hpp>

#include "journal/invalid_state.hpp"
#include "journal/record_reader.hpp"
#include "velmorin/random_bytes/journal.hpp"
#include "velmorin/random_bytes/posix_file.hpp"
#include "velmorin/sealed_core/strict_json.hpp"

namespace velmorin::journal {

namespace {

// Entries sort by label bytes, then version.
bool before(const KeyTypeEntry& a, std::string_view label, std::uint64_t version) {
  // Byte order of the labels decides first, so "a" sorts before "ab" and both before "b"; equal
  // labels fall back to version.
  const int c = std::string_view(a.label).compare(label);
  return c != 0 ? c < 0 : a.version < version;
}

std::vector<KeyTypeEntry>::const_iterator position(const std::vector<KeyTypeEntry>& entries,
                                                   std::string_view label, std::uint64_t version) {
  // Needs entries already sorted: returns the first entry not before (label, version), which is
  // the match if one exists, or else the place where it would be inserted.
  return std::lower_bound(
      entries.begin(), entries.end(), label,
      [version](const KeyTypeEntry& e, std::string_view l) { return before(e, l, version); });
}

}  // namespace

const Word<KeyType>* KeyTypes::of(std::string_view label, std::uint64_t version) const {
  const auto at = position(entries, label, version);
  // The found position may hold a later entry or be the end, so an exact label and version match
  // is checked before returning it.
  if (at == entries.end() || at->label != label || at->version != version) return nullptr;
  return &at->type;
}

void KeyTypes::add(std::string label, std::uint64_t version, KeyType type) {
  const auto at = position(entries, label, version);
  // An existing entry wins: adding the same label and version again leaves its stored type
  // unchanged, even if the new type differs.
  if (at != entries.end() && at->label == label && at->version == version) return;
  entries.insert(at, KeyTypeEntry{std::move(label), version, type});
}

Result<std::string> serialize(const KeyTypes& key_types) {
  try {
    nlohmann::ordered_json keys = nlohmann::ordered_json::array();
    for (const auto& e : key_types.entries) {
      keys.push_back(nlohmann::ordered_json{
          {"label", e.label}, {"version", e.version}, {"type", e.type.text()}});
    }
    // dump() throws on text that is not valid UTF-8.
    std::string text = "{\"keys\":" + keys.dump() + "}";
    // The same limit is applied on parse, so text refused here could never have been read back.
    if (text.size() > max_key_types_size) return invalid();
    return text;
  } catch (...) {
    return invalid();
  }
}

Result<KeyTypes> parse_key_types(std::string_view text) {
  if (text.size() > max_key_types_size) return invalid();
  try {
    auto doc = strict_json::parse(text);
    if (!doc) return invalid();
    strict_json::Object top(*doc);
    if (!top.valid()) return invalid();
    const strict_json::Json* keys = top.get("keys");
    if (keys == nullptr || !top.only_known() || !keys->is_array()) return invalid();
    KeyTypes out;
    out.entries.reserve(keys->size());
    for (const auto& item : *keys) {
      strict_json::Object entry(item);
      if (!entry.valid()) return invalid();
      const auto* label = entry.get("label");
      const auto* version = entry.get("version");
      const auto* type = entry.get("type");
      if (label == nullptr || version == nullptr || type == nullptr || !entry.only_known()) {
        return invalid();
      }
      auto label_text = strict_json::as_string(*label);
      auto version_value = strict_json::as_u64(*version);
      auto type_word = strict_json::as_string(*type);
      if (!label_text || !version_value || !type_word) return invalid();
      // In order and without repeats, as written: a lookup relies on it.
      if (!out.entries.empty() && !before(out.entries.back(), *label_text, *version_value)) {
        return invalid();
      }
      out.entries.push_back(
          {std::move(*label_text), *version_value, Word<KeyType>::read(*type_word)});
    }
    return out;
  } catch (...) {
    return invalid();
  }
}

Result<KeyTypes> Journal::key_types() const {
  // Read like every file of the journal; a missing file records nothing.
  const std::string name(key_types_file_name);
  auto text = read_small_file_at(dir_fd_.get(), name.c_str(), max_key_types_size);
  if (!text) return std::unexpected(text.error());
  // A missing file gives an empty set rather than an error.
  if (!*text) return KeyTypes{};
  return parse_key_types(**text);
}

Status Journal::write_key_types(const KeyTypes& key_types) {
  auto text = serialize(key_types);
  if (!text) return std::unexpected(text.error());
  return replace(std::string(key_types_file_name), *text);
}

Status Journal::forget_key_types(const std::function<bool(std::string_view, std::uint64_t)>& gone) {
  auto current = key_types();
  if (!current) return std::unexpected(current.error());
  const std::size_t before_count = current->entries.size();
  std::erase_if(current->entries, [&](const KeyTypeEntry& e) { return gone(e.label, e.version); });
  // With nothing removed, the file is left as it is and not rewritten.
  if (current->entries.size() == before_count) return {};
  return write_key_types(*current);
}

}  // namespace velmorin::journal
