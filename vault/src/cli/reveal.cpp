/*
 * Shows one secret on the owner's terminal after refusing when standard input or output is not a
 * terminal or when no label was given. The chosen encoding picks the path: openssh, wireguard and
 * age map to a key type, go through Vault::key_pair and print the private key in that tool's form,
 * while hex, base64 and base32 go through Vault::reveal and encode the stored bytes. Either way a
 * header with label, version, byte count and entropy mode goes out first, then the text, both
 * written straight to standard output.
 */
#include "cli/reveal.hpp"

#include <string>

#include "cli/encoding.hpp"
#include "cli/terminal.hpp"
#include "velmorin/random_bytes/storage.hpp"
#include "velmorin/sealed_core/crypto.hpp"
#include "velmorin/sealed_core/key_formats.hpp"

namespace velmorin::cli {

namespace {

// The key type an encoding writes a private key of, if it writes one.
std::optional<app::KeyType> key_type_of(Encoding encoding) {
  // openssh keys are ed25519 only; wireguard and age share x25519; the byte encodings give
  // nullopt, which sends reveal down the raw-bytes path.
  switch (encoding) {
    case Encoding::openssh: return app::KeyType::ed25519;
    case Encoding::wireguard:
    case Encoding::age: return app::KeyType::x25519;
    case Encoding::hex:
    case Encoding::base64:
    case Encoding::base32: break;
  }
  return std::nullopt;
}

// "{label} version {version} ({bytes} bytes, {entropy mode}):" and a newline.
std::string header(const app::Record& record, std::size_t bytes) {
  // A record without a receipt still prints, with "unknown" as its entropy mode.
  const std::string entropy =
      record.receipt ? std::string(record.receipt->entropy_mode.text()) : std::string("unknown");
  return record.input.label + " version " + std::to_string(record.version) + " (" +
         std::to_string(bytes) + " bytes, " + entropy + "):\n";
}

// The private key in the form its tool reads, ending in a newline.
SecretBuffer key_text(const app::KeyPair& pair, Encoding encoding) {
  // The key forms read exactly the first 32 bytes of the private key.
  const std::span<const std::uint8_t, 32> key(pair.private_key.data(), 32);
  SecretBuffer text;
  switch (encoding) {
    case Encoding::openssh: {
      // The check value only guards the decryption of an encrypted file;
      // taken from the public key, the same secret always gives the same file.
      const auto digest = crypto::sha256(pair.public_key);
      // The check is the first four digest bytes, big-endian: bytes 0x12 0x34 0x56 0x78 give
      // 0x12345678.
      const std::uint32_t check = (std::uint32_t{digest[0]} << 24U) |
                                  (std::uint32_t{digest[1]} << 16U) |
                                  (std::uint32_t{digest[2]} << 8U) | digest[3];
      // Returns the formatter's text as it stands, without the newline appended below; the key's
      // comment is the storage entry name built from label and version.
      return key_formats::openssh_ed25519_private_key(
          key, pair.public_key, storage::entry_name(pair.record.input.label, pair.record.version),
          check);
    }
    // WireGuard reads a private key as plain base64 of its 32 bytes.
    case Encoding::wireguard: text = key_formats::base64(key); break;
    case Encoding::age: text = key_formats::age_identity(key); break;
    case Encoding::hex:
    case Encoding::base64:
    case Encoding::base32: break;
  }
  text.push_back('\n');
  return text;
}

}  // namespace

// The key forms fall back to hex here, since this function sees only bytes and not a key pair.
SecretBuffer encode(std::span<const std::uint8_t> bytes, Encoding encoding) {
  switch (encoding) {
    case Encoding::base64: return base64(bytes);
    case Encoding::base32: return base32(bytes);
    case Encoding::hex:
    case Encoding::openssh:
    case Encoding::wireguard:
    case Encoding::age: break;
  }
  return hex(bytes);
}

CommandResult reveal(const app::Vault& vault, const Options& options) {
  // Both checks come before any vault call, so a refused run reads no secret.
  if (auto ok = require_terminal(CommandFault::reveal_needs_terminal); !ok) return ok;
  if (auto ok = require_label(options); !ok) return ok;

  const Encoding encoding = options.encoding.value_or(Encoding::hex);
  std::string head;
  SecretBuffer text;
  if (const auto type = key_type_of(encoding)) {
    auto pair = vault.key_pair(*options.label, options.version, *type);
    if (!pair) return std::unexpected(pair.error());
    // For key forms the byte count is the private key's length.
    head = header(pair->record, pair->private_key.size());
    text = key_text(*pair, encoding);
  } else {
    auto revealed = vault.reveal(*options.label, options.version);
    if (!revealed) return std::unexpected(revealed.error());
    head = header(revealed->record, revealed->bytes.size());
    text = encode(revealed->bytes.span(), encoding);
    // encode adds no newline, so it is added here to end like key_text.
    text.push_back('\n');
  }
  // The && stops after a failed header, so the secret is then not written; either failure gives
  // output_failed.
  const bool written = write_stdout(head) && write_stdout(text.view());
  if (!written) return std::unexpected(output_failed());
  return {};
}

}  // namespace velmorin::cli
