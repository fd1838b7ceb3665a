/*
 * Stores and judges recipe approvals, one JSON file per recipe id in the approvals state
 * directory. judge compares a stored approval with the current recipe digest, program digest, time
 * and use count, and state_words and refusal map the resulting state to its text and error code.
 * approval_text and parse_approval form a round trip: a one-line object with all ten members and a
 * trailing line feed, read back strictly so that any missing, unknown or ill-typed member makes
 * the file invalid_state.
 */
#include "recipes/approvals.hpp"

#include <algorithm>

#include "velmorin/random_bytes/name_chars.hpp"
#include "velmorin/sealed_core/strict_json.hpp"

namespace velmorin::recipes {

namespace {

using strict_json::Json;

std::string file_name(std::string_view id) { return "approval-" + std::string(id) + ".json"; }

// Accepts exactly 64 lowercase hex characters; uppercase digits are rejected.
bool is_hex_digest(std::string_view text) {
  return text.size() == 64 && std::all_of(text.begin(), text.end(), [](char c) {
           return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f');
         });
}

}  // namespace

std::string_view state_words(ApprovalState state) noexcept {
  switch (state) {
    case ApprovalState::not_approved: return "not approved";
    case ApprovalState::approved: return "approved";
    case ApprovalState::recipe_changed: return "stale: the recipe changed since its approval";
    case ApprovalState::program_changed: return "stale: the program changed since its approval";
    case ApprovalState::expired: return "lease ended: the approval expired";
    case ApprovalState::used_up: return "lease ended: every approved run was used";
  }
  // Only an out-of-range state reaches here and gets empty text.
  return {};
}

// Only approved yields no code; the two stale states share one code and the two lease states share
// another.
std::optional<Code> refusal(ApprovalState state) noexcept {
  switch (state) {
    case ApprovalState::not_approved: return Code::recipe_not_approved;
    case ApprovalState::approved: return std::nullopt;
    case ApprovalState::recipe_changed:
    case ApprovalState::program_changed: return Code::recipe_approval_stale;
    case ApprovalState::expired:
    case ApprovalState::used_up: return Code::recipe_lease_ended;
  }
  return Code::recipe_not_approved;
}

ApprovalState judge(const Approval* approval, const Recipe& recipe, std::string_view program_sha256,
                    std::uint64_t now) {
  // The checks run in this order and the first failure wins; an approval whose recipe changed and
  // which also expired is reported as recipe_changed.
  if (approval == nullptr) return ApprovalState::not_approved;
  if (approval->recipe_sha256 != hex_digest(recipe.canonical_sha256)) {
    return ApprovalState::recipe_changed;
  }
  // Compared as text with the stored digest, which parsing keeps as lowercase hex, so the caller
  // must pass the same form or get program_changed.
  if (approval->program_sha256 != program_sha256) return ApprovalState::program_changed;
  // Expiry is inclusive: when now equals expires_at the approval has already expired.
  if (approval->expires_at && now >= *approval->expires_at) return ApprovalState::expired;
  // With max_uses 3, the approval is used up once uses reaches 3.
  if (approval->max_uses && approval->uses >= *approval->max_uses) return ApprovalState::used_up;
  return ApprovalState::approved;
}

std::string approval_text(const Approval& approval) {
  Json doc = Json::object();
  doc["format"] = 1;
  doc["id"] = approval.id;
  doc["recipe_sha256"] = approval.recipe_sha256;
  doc["program_sha256"] = approval.program_sha256;
  doc["program_path"] = approval.program_path;
  doc["canonical"] = approval.canonical;
  doc["approved_at"] = approval.approved_at;
  // Absent limits are written as null rather than left out, since parse_approval requires every
  // member.
  doc["expires_at"] = approval.expires_at ? Json(*approval.expires_at) : Json(nullptr);
  doc["max_uses"] = approval.max_uses ? Json(*approval.max_uses) : Json(nullptr);
  doc["uses"] = approval.uses;
  // The trailing line feed is part of the format; parse_approval refuses text without it.
  return doc.dump() + "\n";
}

Result<Approval> parse_approval(std::string_view text) {
  // Every parse failure gives the same invalid_state code, without saying which member was wrong.
  const auto invalid = std::unexpected(Code::invalid_state);
  if (!text.ends_with('\n')) return invalid;
  auto doc = strict_json::parse(text.substr(0, text.size() - 1));
  if (!doc || !doc->is_object()) return invalid;
  strict_json::Object object(*doc);
  const Json* format = object.get("format");
  const Json* id = object.get("id");
  const Json* recipe = object.get("recipe_sha256");
  const Json* program = object.get("program_sha256");
  const Json* path = object.get("program_path");
  const Json* canonical = object.get("canonical");
  const Json* approved_at = object.get("approved_at");
  const Json* expires_at = object.get("expires_at");
  const Json* max_uses = object.get("max_uses");
  const Json* uses = object.get("uses");
  // only_known rejects unknown members; null still counts as present for expires_at and max_uses.
  if (!object.only_known() || !format || !id || !recipe || !program || !path || !canonical ||
      !approved_at || !expires_at || !max_uses || !uses) {
    return invalid;
  }
  Approval out;
  auto version = strict_json::as_u64(*format);
  auto id_text = strict_json::as_string(*id);
  auto recipe_text = strict_json::as_string(*recipe);
  auto program_text = strict_json::as_string(*program);
  auto path_text = strict_json::as_string(*path);
  auto canonical_text = strict_json::as_string(*canonical);
  auto approved = strict_json::as_u64(*approved_at);
  auto used = strict_json::as_u64(*uses);
  // Both digests must be 64 lowercase hex characters and the format exactly 1; program_path and
  // canonical may be any string.
  if (!version || *version != 1 || !id_text || !is_name(*id_text, 64) || !recipe_text ||
      !is_hex_digest(*recipe_text) || !program_text || !is_hex_digest(*program_text) ||
      !path_text || !canonical_text || !approved || !used) {
    return invalid;
  }
  out.id = std::move(*id_text);
  out.recipe_sha256 = std::move(*recipe_text);
  out.program_sha256 = std::move(*program_text);
  out.program_path = std::move(*path_text);
  out.canonical = std::move(*canonical_text);
  out.approved_at = *approved;
  out.uses = *used;
  if (!expires_at->is_null()) {
    auto end = strict_json::as_u64(*expires_at);
    if (!end) return invalid;
    out.expires_at = *end;
  }
  if (!max_uses->is_null()) {
    auto most = strict_json::as_u64(*max_uses);
    // A max_uses of 0 is refused; null stands for no limit on uses.
    if (!most || *most == 0) return invalid;
    out.max_uses = *most;
  }
  return out;
}

Result<Approvals> Approvals::open(const std::filesystem::path& state_dir) {
  auto dir = StateDir::open(state_dir, approvals_dir_name);
  if (!dir) return std::unexpected(dir.error());
  return Approvals(std::move(*dir));
}

Result<std::optional<Approval>> Approvals::load(std::string_view id) const {
  auto text = dir_.read(file_name(id), max_approval_size);
  if (!text) return std::unexpected(text.error());
  // A missing file is not an error: it yields an empty optional, which judge reads as
  // not_approved.
  if (!*text) return std::optional<Approval>();
  auto approval = parse_approval(**text);
  if (!approval) return std::unexpected(approval.error());
  // A file whose id differs from the one its name was built from is treated as invalid state
  // rather than used.
  if (approval->id != id) return std::unexpected(Code::invalid_state);
  return std::optional<Approval>(std::move(*approval));
}

Status Approvals::save(const Approval& approval) const {
  // The file name comes from approval.id, so load with the same id reads it back.
  return dir_.write(file_name(approval.id), approval_text(approval));
}

}  // namespace velmorin::recipes
