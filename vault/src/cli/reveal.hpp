#pragma once
// The owner's `reveal` command: one secret's bytes, encoded, on the owner's
// terminal.

#include "cli/options.hpp"
#include "velmorin/random_bytes/app.hpp"

namespace velmorin::cli {

// Refuses unless standard input and output are terminals, then prints the
// header line and the encoded secret: as it is, or for --openssh,
// --wireguard and --age the private key of the 32-byte secret in the form
// that tool reads (see Vault::key_pair). Every copy of the secret it makes is
// wiped before it returns.
[[nodiscard]] CommandResult reveal(const app::Vault& vault, const Options& options);

// The encoding the options chose (hex when none, and for the key forms,
// which need the key pair).
[[nodiscard]] SecretBuffer encode(std::span<const std::uint8_t> bytes, Encoding encoding);

}  // namespace velmorin::cli
