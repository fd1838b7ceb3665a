/*
 * Builds the listing as an ordered JSON tree: one object per secret, optional members inserted
 * only when set, and the resulting array placed under "secrets". ordered_json keeps insertion
 * order, so the output follows these statements.
 */
#include "listing_json.hpp"

namespace velmorin {

nlohmann::ordered_json listing_json(const app::Listing& listing) {
  nlohmann::ordered_json secrets = nlohmann::ordered_json::array();
  for (const app::Listed& listed : listing.secrets) {
    nlohmann::ordered_json entry = nlohmann::ordered_json::object();
    entry["label"] = listed.label;
    entry["version"] = listed.version;
    entry["bytes"] = listed.bytes;
    entry["status"] = app::status_word(listed.status);
    if (listed.entropy_mode) entry["entropy_mode"] = listed.entropy_mode->text();
    if (listed.created_at) entry["created_at"] = *listed.created_at;
    if (listed.reference) entry["reference"] = *listed.reference;
    secrets.push_back(std::move(entry));
  }
  // Inserting "label_prefix" before "secrets" fixes their order in the output.
  nlohmann::ordered_json out = nlohmann::ordered_json::object();
  out["label_prefix"] = listing.label_prefix;
  out["secrets"] = std::move(secrets);
  return out;
}

}  // namespace velmorin
