#include "velmorin/random_bytes/retired_labels.hpp"

#include <algorithm>
#include <string>
#include <utility>

#include <nlohmann/json.hpp>

#include "journal/canonical_retired.hpp"
#include "journal/invalid_state.hpp"
#include "velmorin/sealed_core/strict_json.hpp"

namespace velmorin::journal {

std::uint64_t RetiredLabels::numbered_above(std::string_view label, bool has_records) const {
  auto at = std::lower_bound(labels.begin(), labels.end(), label,
                             [](const RetiredLabel& e, std::string_view l) { return e.label < l; });
  if (at != labels.end() && at->label == label) return at->version;
  return has_records ? 0 : floor;
}

Result<std::string> serialize(const RetiredLabels& retired) {
  if (retired.labels.size() > max_retired_labels) return invalid();
  try {
    // A map-backed object keeps its members sorted by their bytes and takes
    // each in logarithmic time; the insertion-ordered kind looks each one up
    // from the start.
    nlohmann::json labels = nlohmann::json::object();
    for (const auto& e : retired.labels) labels[e.label] = e.version;
    // dump() throws on text that is not valid UTF-8.
    std::string text =
        "{\"labels\":" + labels.dump() + ",\"floor\":" + std::to_string(retired.floor) + "}";
    if (text.size() > max_retired_size) return invalid();
    return text;
  } catch (...) {
    return invalid();
  }
}

Result<RetiredLabels> parse_retired(std::string_view text) {
  if (text.size() > max_retired_size) return invalid();
  // The file in the journal's own form takes the fast path; everything else,
  // including every invalid text, is decided by the general strict reader.
  try {
    if (auto retired = read_canonical_retired(text)) return std::move(*retired);
  } catch (...) {
    return invalid();
  }
  try {
    auto doc = strict_json::parse(text);
    if (!doc) return invalid();
    strict_json::Object top(*doc);
    if (!top.valid()) return invalid();
    const strict_json::Json* labels = top.get("labels");
    const strict_json::Json* floor = top.get("floor");
    if (labels == nullptr || floor == nullptr || !top.only_known()) return invalid();
    auto floor_value = strict_json::as_u64(*floor);
    if (!floor_value || !labels->is_object() || labels->size() > max_retired_labels) {
      return invalid();
    }
    RetiredLabels retired;
    retired.floor = *floor_value;
    retired.labels.reserve(labels->size());
    // The strict parse has refused a label given twice; the object's members
    // come out sorted by their bytes.
    for (const auto& [label, version] : labels->items()) {
      auto version_value = strict_json::as_u64(version);
      if (!version_value) return invalid();
      retired.labels.push_back({label, *version_value});
    }
    return retired;
  } catch (...) {
    return invalid();
  }
}

RetiredLabels retire(
    RetiredLabels current, std::span<const RetiredLabel> emptied,
    const std::function<std::optional<std::uint64_t>(std::string_view)>& kept_newest) {
  // A label whose kept records reach its entry needs the entry no more: its
  // newest record stays, and with it the number.
  std::erase_if(current.labels, [&](const RetiredLabel& e) {
    const auto kept = kept_newest(e.label);
    return kept && *kept >= e.version;
  });
  current.labels.insert(current.labels.end(), emptied.begin(), emptied.end());
  std::sort(current.labels.begin(), current.labels.end(), [](const auto& a, const auto& b) {
    return a.label != b.label ? a.label < b.label : a.version > b.version;
  });
  // Of a label given twice, the first after the sort has the larger version.
  auto last = std::unique(current.labels.begin(), current.labels.end(),
                          [](const auto& a, const auto& b) { return a.label == b.label; });
  current.labels.erase(last, current.labels.end());
  if (current.labels.size() > max_retired_labels || !serialize(current)) {
    for (const auto& e : current.labels) current.floor = std::max(current.floor, e.version);
    current.labels.clear();
  }
  return current;
}

}  // namespace velmorin::journal
