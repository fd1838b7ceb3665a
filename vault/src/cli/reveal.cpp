#include "cli/reveal.hpp"

#include <string>

#include "cli/encoding.hpp"
#include "cli/terminal.hpp"

namespace velmorin::cli {

SecretBuffer encode(std::span<const std::uint8_t> bytes, Encoding encoding) {
  switch (encoding) {
    case Encoding::base64: return base64(bytes);
    case Encoding::base32: return base32(bytes);
    case Encoding::hex: break;
  }
  return hex(bytes);
}

CommandResult reveal(const app::Vault& vault, const Options& options) {
  if (auto ok = require_terminal(CommandFault::reveal_needs_terminal); !ok) return ok;
  if (auto ok = require_label(options); !ok) return ok;

  auto revealed = vault.reveal(*options.label, options.version);
  if (!revealed) return std::unexpected(revealed.error());

  const auto& record = revealed->record;
  const std::string entropy =
      record.receipt ? std::string(record.receipt->entropy_mode.text()) : std::string("unknown");
  std::string header = record.input.label + " version " + std::to_string(record.version) + " (" +
                       std::to_string(revealed->bytes.size()) + " bytes, " + entropy + "):\n";

  SecretBuffer text = encode(revealed->bytes.span(), options.encoding.value_or(Encoding::hex));
  text.push_back('\n');
  const bool written = write_stdout(header) && write_stdout(text.view());
  if (!written) return std::unexpected(output_failed());
  return {};
}

}  // namespace velmorin::cli
