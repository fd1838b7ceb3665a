/*
 * Turns run records to and from one strict JSON document each and keeps them, through StateDir, as
 * files named run-<operation_id>.json in the state directory's runs subdirectory. run_text writes
 * all twelve keys, unset optionals as null, and ends with a newline; parse_run accepts only that
 * shape, refusing missing keys, unknown keys, a format other than 1 or an unknown state word. find
 * and all also refuse a record whose operation_id differs from its file name. Per-run claims are
 * separate lock files named active-<operation_id>, taken without waiting, beside the ledger's own
 * .lock file.
 */
#include "recipes/ledger.hpp"

#include <algorithm>

#include "velmorin/random_bytes/name_chars.hpp"
#include "velmorin/sealed_core/strict_json.hpp"

namespace velmorin::recipes {

namespace {

using strict_json::Json;

// all and count list files by this prefix and suffix, so the active- claim files and .lock are
// never taken for records.
constexpr std::string_view record_prefix = "run-";
constexpr std::string_view record_suffix = ".json";
constexpr std::string_view claim_prefix = "active-";

std::string record_name(std::string_view operation_id) {
  return std::string(record_prefix) + std::string(operation_id) + std::string(record_suffix);
}

// parse_run searches this list to turn a stored word back into its state, so a state left out of
// it would make its records unreadable.
constexpr std::array all_states{RunState::running, RunState::succeeded, RunState::failed,
                                RunState::timed_out, RunState::not_run};

}  // namespace

std::string_view run_state_word(RunState state) noexcept {
  switch (state) {
    case RunState::running: return "running";
    case RunState::succeeded: return "succeeded";
    case RunState::failed: return "failed";
    case RunState::timed_out: return "timed_out";
    case RunState::not_run: return "not_run";
  }
  // Reached only for a value outside the enumerators; its word then matches no state in parse_run.
  return {};
}

// Each key is written even when unset, because parse_run refuses a document that lacks any of
// them.
std::string run_text(const RunRecord& record) {
  Json doc = Json::object();
  doc["format"] = 1;
  doc["operation_id"] = record.operation_id;
  doc["recipe"] = record.recipe;
  doc["recipe_sha256"] = record.recipe_sha256;
  doc["program_sha256"] = record.program_sha256;
  Json secrets = Json::array();
  for (const auto& secret : record.secrets) {
    secrets.push_back(Json{{"name", secret.name},
                           {"label", secret.label},
                           {"version", secret.version ? Json(*secret.version) : Json(nullptr)}});
  }
  doc["secrets"] = std::move(secrets);
  doc["client"] = record.client ? Json(*record.client) : Json(nullptr);
  doc["started_ns"] = record.started_ns;
  doc["state"] = run_state_word(record.state);
  doc["exit_code"] = record.exit_code ? Json(*record.exit_code) : Json(nullptr);
  doc["duration_s"] = record.duration_s ? Json(*record.duration_s) : Json(nullptr);
  doc["error"] = record.error ? Json(*record.error) : Json(nullptr);
  return doc.dump() + "\n";
}

Result<RunRecord> parse_run(std::string_view text) {
  const auto invalid = std::unexpected(Code::invalid_state);
  // A text not ending in a newline is refused; the newline is cut off before the JSON is parsed.
  if (!text.ends_with('\n')) return invalid;
  auto doc = strict_json::parse(text.substr(0, text.size() - 1));
  if (!doc || !doc->is_object()) return invalid;
  strict_json::Object object(*doc);
  const char* keys[] = {"format",         "operation_id", "recipe",     "recipe_sha256",
                        "program_sha256", "secrets",      "client",     "started_ns",
                        "state",          "exit_code",    "duration_s", "error"};
  // v[i] holds the value of keys[i], so v[5] is secrets, v[6] client, v[9] exit_code, v[10]
  // duration_s and v[11] error.
  std::array<const Json*, 12> v{};
  for (std::size_t i = 0; i < v.size(); ++i) {
    v[i] = object.get(keys[i]);
    if (v[i] == nullptr) return invalid;
  }
  if (!object.only_known()) return invalid;
  RunRecord out;
  auto format = strict_json::as_u64(*v[0]);
  auto op = strict_json::as_string(*v[1]);
  auto recipe = strict_json::as_string(*v[2]);
  auto recipe_hash = strict_json::as_string(*v[3]);
  auto program_hash = strict_json::as_string(*v[4]);
  auto started = strict_json::as_u64(*v[7]);
  auto state = strict_json::as_string(*v[8]);
  // The operation_id becomes part of the record's file name, so it must pass is_name with a limit
  // of 128.
  if (!format || *format != 1 || !op || !is_name(*op, 128) || !recipe || !recipe_hash ||
      !program_hash || !started || !state || !v[5]->is_array()) {
    return invalid;
  }
  out.operation_id = std::move(*op);
  out.recipe = std::move(*recipe);
  out.recipe_sha256 = std::move(*recipe_hash);
  out.program_sha256 = std::move(*program_hash);
  out.started_ns = *started;
  // The state word is compared with run_state_word of each state; the first equal one is taken.
  const auto found = std::find_if(all_states.begin(), all_states.end(),
                                  [&](RunState s) { return run_state_word(s) == *state; });
  if (found == all_states.end()) return invalid;
  out.state = *found;
  for (const Json& item : *v[5]) {
    if (!item.is_object()) return invalid;
    strict_json::Object secret(item);
    const Json* name = secret.get("name");
    const Json* label = secret.get("label");
    const Json* version = secret.get("version");
    if (!name || !label || !version || !secret.only_known()) return invalid;
    auto name_text = strict_json::as_string(*name);
    auto label_text = strict_json::as_string(*label);
    if (!name_text || !label_text) return invalid;
    // A null version stays nullopt, as run_text writes it for a secret read only as latest.
    UsedSecret used{std::move(*name_text), std::move(*label_text), std::nullopt};
    if (!version->is_null()) {
      auto number = strict_json::as_u64(*version);
      if (!number) return invalid;
      used.version = *number;
    }
    out.secrets.push_back(std::move(used));
  }
  if (!v[6]->is_null()) {
    auto client = strict_json::as_string(*v[6]);
    if (!client) return invalid;
    out.client = std::move(*client);
  }
  if (!v[9]->is_null()) {
    // Only an integer from -1000 to 1000 is taken, so the narrowing to int keeps its value; 1001
    // is refused.
    if (!v[9]->is_number_integer()) return invalid;
    const auto code = v[9]->get<std::int64_t>();
    if (code < -1000 || code > 1000) return invalid;
    out.exit_code = static_cast<int>(code);
  }
  if (!v[10]->is_null()) {
    auto seconds = strict_json::as_u64(*v[10]);
    if (!seconds) return invalid;
    out.duration_s = *seconds;
  }
  if (!v[11]->is_null()) {
    auto error = strict_json::as_string(*v[11]);
    if (!error) return invalid;
    out.error = std::move(*error);
  }
  return out;
}

Result<Ledger> Ledger::open(const std::filesystem::path& state_dir) {
  auto dir = StateDir::open(state_dir, runs_dir_name);
  if (!dir) return std::unexpected(dir.error());
  return Ledger(std::move(*dir));
}

Result<std::optional<Ledger>> Ledger::open_existing(const std::filesystem::path& state_dir) {
  auto dir = StateDir::open_existing(state_dir, runs_dir_name);
  if (!dir) return std::unexpected(dir.error());
  // A missing runs directory gives an empty optional, not an error.
  if (!*dir) return std::optional<Ledger>();
  return std::optional<Ledger>(Ledger(std::move(**dir)));
}

Result<FileLock> Ledger::lock() const { return FileLock::take(dir_, ".lock"); }

Result<std::optional<RunRecord>> Ledger::find(std::string_view operation_id) const {
  // Reads at most max_run_record_size (8192) bytes; an absent file gives an empty optional.
  auto text = dir_.read(record_name(operation_id), max_run_record_size);
  if (!text) return std::unexpected(text.error());
  if (!*text) return std::optional<RunRecord>();
  auto record = parse_run(**text);
  if (!record) return std::unexpected(record.error());
  // A file whose content names another operation is refused, not returned under the wrong id.
  if (record->operation_id != operation_id) return std::unexpected(Code::invalid_state);
  return std::optional<RunRecord>(std::move(*record));
}

Status Ledger::write(const RunRecord& record) const {
  return dir_.write(record_name(record.operation_id), run_text(record));
}

Result<Ledger::All> Ledger::all() const {
  auto names = dir_.names(record_prefix, record_suffix);
  if (!names) return std::unexpected(names.error());
  All out;
  // A file that fails to read, fails to parse or holds an id not matching its name counts as
  // unreadable; one that vanished after the listing counts as nothing.
  for (const std::string& name : *names) {
    auto text = dir_.read(name, max_run_record_size);
    std::optional<RunRecord> record;
    if (text && *text) {
      if (auto parsed = parse_run(**text); parsed && record_name(parsed->operation_id) == name) {
        record = std::move(*parsed);
      }
    }
    if (record) {
      out.records.push_back(std::move(*record));
    } else if (!text || *text) {
      ++out.unreadable;  // gone since the listing is no fault
    }
  }
  // Ties in started_ns fall back to operation_id, so the order is the same on every call.
  std::sort(out.records.begin(), out.records.end(), [](const RunRecord& a, const RunRecord& b) {
    return a.started_ns != b.started_ns ? a.started_ns < b.started_ns
                                        : a.operation_id < b.operation_id;
  });
  return out;
}

// Counts file names only, without reading them, so unreadable files count too.
Result<std::size_t> Ledger::count() const {
  auto names = dir_.names(record_prefix, record_suffix);
  if (!names) return std::unexpected(names.error());
  return names->size();
}

Status Ledger::remove(const std::vector<std::string>& operation_ids) const {
  for (const auto& id : operation_ids) {
    // Stops at the first failed removal, leaving the later records in place and skipping the
    // flush.
    if (auto ok = dir_.remove(record_name(id)); !ok) return ok;
  }
  return dir_.flush();
}

Result<std::optional<FileLock>> Ledger::claim(std::string_view operation_id) const {
  // try_take gives an empty optional when another process holds the claim.
  return FileLock::try_take(dir_, std::string(claim_prefix) + std::string(operation_id));
}

// Failures are ignored; a leftover claim file is only taken again by the next claim.
void Ledger::forget_claim(std::string_view operation_id) const {
  (void)dir_.remove(std::string(claim_prefix) + std::string(operation_id));
}

}  // namespace velmorin::recipes
