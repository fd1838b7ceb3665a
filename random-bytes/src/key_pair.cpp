// The key pairs the vault makes of stored 32-byte secrets. Besides the
// owner's reveal, this is the one path on which secret bytes are read, and
// only the public key it computes may reach an agent.

#include <algorithm>
#include <utility>

#include "velmorin/random_bytes/app.hpp"
#include "velmorin/sealed_core/crypto.hpp"

namespace velmorin::app {

namespace {

// A private key is 32 bytes for both types (RFC 8032 section 5.1.5, RFC 7748
// section 5).
constexpr std::uint8_t key_size = 32;

std::optional<sealed_core::Bytes32> public_of(KeyType type, std::span<const std::uint8_t, 32> key) {
  switch (type) {
    case KeyType::ed25519: return crypto::ed25519_public(key);
    case KeyType::x25519: return crypto::x25519_public(key);
  }
  return std::nullopt;
}

}  // namespace

Result<KeyPair> Vault::key_pair(std::string_view label, std::optional<std::uint64_t> version,
                                KeyType type) const {
  auto journal = journal::Journal::open(config_.state_dir);
  if (!journal) return std::unexpected(journal.error());
  // One scan serves the lookup and, on a first key pair, the entries of
  // versions that are gone.
  auto records = journal->records();
  if (!records) return std::unexpected(records.error());
  auto record = pick(*records, label, version);
  if (!record) return std::unexpected(record.error());
  if (!record->receipt) return std::unexpected(Code::operation_interrupted_or_failed);
  // Decided on the record, before the store is asked for anything.
  if (record->input.n != key_size) return std::unexpected(Code::unsuitable_secret);
  auto types = journal->key_types();
  if (!types) return std::unexpected(types.error());
  const Word<KeyType>* recorded = types->of(record->input.label, record->version);
  if (recorded != nullptr && !(*recorded == type)) return std::unexpected(Code::key_type_mismatch);

  auto secret = read_secret(*record);
  if (!secret) return std::unexpected(secret.error());
  const auto public_key =
      public_of(type, std::span<const std::uint8_t, 32>(secret->data(), key_size));
  // OpenSSL takes any 32 bytes for either type; it fails only when it cannot
  // allocate, and then no key pair can be made of this secret.
  if (!public_key) return std::unexpected(Code::unsuitable_secret);

  if (recorded == nullptr) {
    // The first key pair of this version: its type is recorded before the
    // key is shown anywhere, so a second type can never be handed out.
    // Entries of versions that are gone (their record deleted or pruned, or
    // left by an interrupted delete) are dropped on the way.
    // Records come sorted by label bytes, then version.
    const auto before = [](const Record& r, const journal::KeyTypeEntry& e) {
      const int c = r.input.label.compare(e.label);
      return c != 0 ? c < 0 : r.version < e.version;
    };
    std::erase_if(types->entries, [&](const journal::KeyTypeEntry& e) {
      auto at = std::lower_bound(records->begin(), records->end(), e, before);
      for (; at != records->end() && at->version == e.version && at->input.label == e.label; ++at) {
        if (!at->deleted) return false;
      }
      return true;
    });
    types->add(record->input.label, record->version, type);
    if (auto written = journal->write_key_types(*types); !written) {
      return std::unexpected(written.error());
    }
  }
  return KeyPair{std::move(*record), type, std::move(*secret), *public_key};
}

Result<PublicKey> Vault::public_key(std::string_view label, std::optional<std::uint64_t> version,
                                    KeyType type) const {
  auto pair = key_pair(label, version, type);
  if (!pair) return std::unexpected(pair.error());
  return PublicKey{std::move(pair->record), pair->type, pair->public_key};
}

}  // namespace velmorin::app
