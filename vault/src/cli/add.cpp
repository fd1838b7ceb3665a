/*
 * Helpers behind the add command. The value arrives through typed_value at a terminal or
 * piped_value otherwise, always in a SecretBuffer, and is decoded when an encoding was given. It
 * is then checked for size and passed to Vault::add. Every failure travels as an unexpected
 * CommandFailure through the Value alias, and the label and operation_id are settled before any
 * value is read, so a refusal there costs no typing.
 */
#include "cli/add.hpp"

#include <unistd.h>

#include <array>
#include <cerrno>
#include <string>

#include "cli/encoding.hpp"
#include "cli/hidden_input.hpp"
#include "cli/terminal.hpp"
#include "velmorin/random_bytes/input_limits.hpp"
#include "velmorin/random_bytes/os_random.hpp"
#include "velmorin/sealed_core/crypto.hpp"

namespace velmorin::cli {

namespace {

using Value = std::expected<SecretBuffer, CommandFailure>;

std::unexpected<CommandFailure> refused(CommandFault what) {
  return std::unexpected(CommandFailure{what});
}

std::string_view encoding_name(Encoding encoding) {
  switch (encoding) {
    case Encoding::hex: return "hex";
    case Encoding::base64: return "base64";
    case Encoding::base32: return "base32";
    case Encoding::openssh: return "openssh";
    case Encoding::wireguard: return "wireguard";
    case Encoding::age: return "age";
  }
  // Reached only for a value outside the enumerators.
  return {};
}

// The encodings a value may be typed or piped in: the ones reveal prints for
// any secret. The key-file forms are for 32-byte keys the vault derives from.
bool decodes(Encoding encoding) {
  return encoding == Encoding::hex || encoding == Encoding::base64 || encoding == Encoding::base32;
}

// The value typed twice at the terminal; the typed texts must be the same.
Value typed_value(const std::string& label, const std::optional<Encoding>& encoding) {
  std::string prompt = "Value for " + label;
  if (encoding) prompt.append(" in ").append(encoding_name(*encoding));
  prompt += " (typing is not shown): ";
  auto first = read_hidden(prompt);
  if (!first) return refused(first.error());
  // An empty first entry is refused before the second prompt.
  if (first->empty()) return refused(CommandFault::value_empty);
  auto second = read_hidden("Type it again: ");
  if (!second) return refused(second.error());
  // Sizes are compared first, so equals only sees texts of one length.
  if (second->size() != first->size() || !second->equals(first->span())) {
    return refused(CommandFault::values_differ);
  }
  return std::move(*first);
}

// Everything on standard input up to its end, less one trailing line feed.
// Input past max_hidden_line is counted, so the refusal can say how long the
// value was, and not kept.
Value piped_value() {
  // One byte over the limit: reads fill value until total reaches max_hidden_line + 1, then land
  // in spill, which is overwritten each time and only counted. With a limit of 4 and 10 piped
  // bytes, value can hold 5, spill the other 5, and total is 10, which the refusal reports.
  SecretBuffer value(max_hidden_line + 1);
  std::size_t total = 0;
  std::array<std::uint8_t, 512> spill{};
  for (;;) {
    const bool room = total < value.size();
    const std::span<std::uint8_t> into =
        room ? value.span().subspan(total) : std::span<std::uint8_t>(spill);
    const ssize_t n = ::read(STDIN_FILENO, into.data(), into.size());
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) {
      // spill can hold bytes of the value past the limit, so it is wiped on every way out.
      wipe(spill.data(), spill.size());
      return refused(CommandFault::no_value_read);
    }
    if (n == 0) break;
    total += static_cast<std::size_t>(n);
  }
  wipe(spill.data(), spill.size());
  if (total > max_hidden_line) {
    return std::unexpected(CommandFailure{CommandFault::value_too_long, {}, 0, total});
  }
  value.resize(total);
  // Only one line feed goes: "abc\n\n" keeps "abc\n". The limit was checked before it was removed.
  if (!value.empty() && value.at(value.size() - 1) == '\n') value.resize(value.size() - 1);
  return value;
}

Value decoded(SecretBuffer text, Encoding encoding) {
  std::optional<SecretBuffer> bytes;
  switch (encoding) {
    case Encoding::hex: bytes = from_hex(text.span()); break;
    case Encoding::base64: bytes = from_base64(text.span()); break;
    case Encoding::base32: bytes = from_base32(text.span()); break;
    case Encoding::openssh:
    case Encoding::wireguard:
    // These key-file forms leave bytes empty and so report value_not_decodable; add refuses them
    // before any value is read.
    case Encoding::age: break;
  }
  if (!bytes) {
    return std::unexpected(
        CommandFailure{CommandFault::value_not_decodable, std::string(encoding_name(encoding))});
  }
  return std::move(*bytes);
}

// A fresh operation_id for this one operation: nobody retries an add, so it
// only has to name the record and never meet another.
std::optional<std::string> new_operation_id() {
  std::array<std::uint8_t, 16> random{};
  if (!os_random(random)) return std::nullopt;
  return "add-" + crypto::to_hex(random);
}

}  // namespace

CommandResult add(const app::Vault& vault, const Options& options) {
  if (auto ok = require_label(options); !ok) return ok;
  if (options.encoding && !decodes(*options.encoding)) {
    return std::unexpected(CommandFailure{CommandFault::encoding_not_for_add,
                                          "--" + std::string(encoding_name(*options.encoding))});
  }
  const std::string& label = *options.label;
  if (auto ok = vault.check_label(label); !ok) return std::unexpected(ok.error());
  const auto operation_id = new_operation_id();
  if (!operation_id) return std::unexpected(Code::entropy_unavailable);

  // Anything that is not a terminal, whether a pipe or a file, is read to its end.
  auto value = ::isatty(STDIN_FILENO) == 1 ? typed_value(label, options.encoding) : piped_value();
  if (!value) return std::unexpected(value.error());
  if (options.encoding) {
    // The text buffer moves into decoded and is destroyed there; value then holds the decoded
    // bytes.
    value = decoded(std::move(*value), *options.encoding);
    if (!value) return std::unexpected(value.error());
  }
  // Checked again after decoding: piped input of a single line feed, or a text that decodes to no
  // bytes, arrives here empty.
  if (value->empty()) return std::unexpected(CommandFailure{CommandFault::value_empty});
  if (value->size() > input_limits::max_imported_n) {
    return std::unexpected(CommandFailure{CommandFault::value_too_long, {}, 0, value->size()});
  }
  // Taken before the value moves into Vault::add.
  const std::size_t size = value->size();

  auto saved = vault.add(label, *operation_id, std::move(*value));
  if (!saved) return std::unexpected(saved.error());
  const std::string text = "Added " + label + " version " + std::to_string(saved->version) + " (" +
                           std::to_string(size) + " bytes, " +
                           std::string(saved->entropy_mode.text()) + ") to " +
                           printable(saved->reference) + " (" + std::string(saved->backend.text()) +
                           ").\noperation_id: " + *operation_id + "\n";
  if (!write_stdout(text)) return std::unexpected(output_failed());
  return {};
}

}  // namespace velmorin::cli
