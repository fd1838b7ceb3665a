#include "cli/generate.hpp"

#include <array>
#include <string>

#include "cli/terminal.hpp"
#include "mcp/tool_result.hpp"
#include "velmorin/random_bytes/input_limits.hpp"
#include "velmorin/random_bytes/os_random.hpp"
#include "velmorin/sealed_core/crypto.hpp"

namespace velmorin::cli {

namespace {

// --bytes as a number from 1 to the most a generated secret may hold.
std::expected<std::uint8_t, CommandFailure> bytes_asked(const Options& options) {
  if (!options.bytes) return std::unexpected(CommandFailure{CommandFault::generate_needs_bytes});
  const auto n = parse_version(*options.bytes);
  if (!n || *n < 1 || *n > input_limits::max_n) {
    return std::unexpected(CommandFailure{CommandFault::bytes_not_in_range});
  }
  return static_cast<std::uint8_t>(*n);
}

// A fresh operation_id: the owner does not retry a generate by hand, so it
// only has to name the record and never meet another.
std::optional<std::string> new_operation_id() {
  std::array<std::uint8_t, 16> random{};
  if (!os_random(random)) return std::nullopt;
  return "generate-" + crypto::to_hex(random);
}

}  // namespace

CommandResult generate(const app::Vault& vault, const Options& options) {
  if (auto ok = require_label(options); !ok) return ok;
  const auto n = bytes_asked(options);
  if (!n) return std::unexpected(n.error());
  const auto operation_id = new_operation_id();
  if (!operation_id) return std::unexpected(Code::entropy_unavailable);

  auto saved = vault.generate(journal::Input{*options.label, *n, *operation_id});
  if (!saved) return std::unexpected(saved.error());
  mcp::Json document = mcp::Json::object();
  document["operation_id"] = *operation_id;
  document["receipt"] = mcp::saved_json(*saved);
  std::string text;
  try {
    text = document.dump(2) + "\n";
  } catch (const std::exception&) {
    return std::unexpected(Code::invalid_state);
  }
  if (!write_stdout(text)) return std::unexpected(output_failed());
  return {};
}

}  // namespace velmorin::cli
