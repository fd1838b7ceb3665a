#pragma once
// The vault: the configuration, outside local_only mode the one remote
// client, and the Secret Service client its store operations share (one bus
// connection and session for the vault's life, made on first use). Immutable
// after construction and safe to share between threads; operations
// serialise on the journal lock, not on the vault.

#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <stop_token>
#include <string>
#include <string_view>
#include <vector>

#include "velmorin/random_bytes/config.hpp"
#include "velmorin/random_bytes/error.hpp"
#include "velmorin/random_bytes/journal.hpp"
#include "velmorin/random_bytes/key_types.hpp"
#include "velmorin/random_bytes/remote.hpp"
#include "velmorin/random_bytes/secret_service.hpp"
#include "velmorin/sealed_core/bytes.hpp"
#include "velmorin/sealed_core/secret_buffer.hpp"

namespace velmorin::app {

using journal::Input;
using journal::Record;
using journal::Saved;

using journal::EntropyMode;

// Where a listed record stands: completed, deleted by the owner, or begun
// and never completed.
enum class ListedStatus { saved, deleted, incomplete };

[[nodiscard]] constexpr std::string_view status_word(ListedStatus status) noexcept {
  switch (status) {
    case ListedStatus::saved: return "saved";
    case ListedStatus::deleted: return "deleted";
    case ListedStatus::incomplete: return "incomplete";
  }
  return {};
}

// One journal record as listings show it: metadata only, never the secret.
struct Listed {
  std::string label;
  std::uint64_t version = 0;
  std::uint8_t bytes = 0;
  ListedStatus status = ListedStatus::incomplete;
  std::optional<Word<EntropyMode>> entropy_mode;
  std::optional<std::uint64_t> created_at;
  std::optional<std::string> reference;
  bool operator==(const Listed&) const = default;
};

struct Listing {
  std::string label_prefix;
  std::vector<Listed> secrets;
  bool operator==(const Listing&) const = default;
};

struct Revealed {
  Record record;
  SecretBuffer bytes;
};

using journal::KeyType;

// A key pair whose private key is a stored 32-byte secret: the Ed25519 seed,
// or the X25519 scalar (clamped where X25519 uses it).
struct KeyPair {
  Record record;
  KeyType type = KeyType::ed25519;
  SecretBuffer private_key;  // the stored 32 bytes
  sealed_core::Bytes32 public_key{};
};

// The public half alone: what may leave the vault.
struct PublicKey {
  Record record;
  KeyType type = KeyType::ed25519;
  sealed_core::Bytes32 public_key{};
};

// What Vault::remove did with the store before marking the record deleted.
enum class Removal {
  deleted,       // this vault's secret was removed from the store
  already_gone,  // the record has a receipt but the store no longer held it
  not_stored,    // the record has no receipt: this vault saved nothing there
};

class Vault {
 public:
  // The whole remote exchange, every attempt and pause included, must end
  // within this time; after it the vault stops waiting for the service.
  static constexpr std::chrono::milliseconds default_remote_deadline{90000};

  // Validates the configuration again, checks that its store's records fit
  // the journal (records_fit) and, outside local_only, builds the HTTPS
  // client. Touches no file, environment variable or network. Failures: the
  // codes of Config::validate, invalid_config, remote_configuration_error.
  [[nodiscard]] static Result<Vault> create(config::Config config);
  // The same with a given client and remote deadline (tests script the
  // remote service here and shorten the deadline).
  [[nodiscard]] static Result<Vault> create(
      config::Config config, std::shared_ptr<remote::Client> client,
      std::chrono::milliseconds remote_deadline = default_remote_deadline);

  // Creates, saves and records a new secret, or answers a repeated
  // operation_id with its first result. `cancel` abandons a remote fetch in
  // progress (the end of the connection); a store save already started still
  // runs to its end.
  [[nodiscard]] Result<Saved> generate(const Input& input, std::stop_token cancel = {}) const;

  // The first checks of generate, add and the key pairs on a label, which
  // touch nothing:
  // 1 to 64 letters, digits, _ or -, starting with the configured prefix.
  // Failures: invalid_label, label_prefix_mismatch.
  [[nodiscard]] Status check_label(std::string_view label) const;

  // Saves the owner's `value` as the next version of `label` under the new
  // `operation_id` (the caller makes it at random), through the journal as
  // generate saves what it makes: the begun record, the store save and the
  // final record, all under one journal lock, so a crash at any step leaves
  // what a generate's crash there would leave. The receipt's entropy mode is
  // imported; the value is wiped as soon as the save has ended. Failures:
  // invalid_label, label_prefix_mismatch, invalid_size (not 1 to
  // input_limits::max_imported_n bytes), invalid_operation_id, those of
  // Journal::open, operation_conflict (`operation_id` has a record already),
  // those of Journal::begin, storage_failed (recorded as the record's error),
  // completion_ambiguous.
  [[nodiscard]] Result<Saved> add(std::string_view label, std::string_view operation_id,
                                  SecretBuffer value) const;

  [[nodiscard]] Result<Listing> list() const;

  // The newest saved record of `label`, or the record of exactly `version`.
  // The caller holds the journal lock.
  [[nodiscard]] static Result<Record> find(const journal::Journal& journal, std::string_view label,
                                           std::optional<std::uint64_t> version);

  // find() under a journal lock of its own, released before it returns.
  // Failures: those of Journal::open and find().
  [[nodiscard]] Result<Record> lookup(std::string_view label,
                                      std::optional<std::uint64_t> version) const;

  // Whether `receipt` names the store the configuration names now: the same
  // backend and, for private files, a reference inside the configured
  // directory. Every vault uses the same store names (label#version), so
  // under another store the same name may hold another vault's secret. A
  // backend word this vault does not know never matches.
  [[nodiscard]] bool in_configured_store(const Saved& receipt) const;

  // Finds a record and reads its secret back from the store. Failures:
  // those of lookup(), operation_interrupted_or_failed (no receipt),
  // store_mismatch (the receipt names another store; nothing is read),
  // secret_missing_from_store, storage_failed.
  [[nodiscard]] Result<Revealed> reveal(std::string_view label,
                                        std::optional<std::uint64_t> version) const;

  // The key pair of the secret reveal() would find, as `type`. The secret
  // must hold exactly 32 bytes, and a version serves one key type: the
  // first key pair made of a version records its type (under the journal
  // lock, crash-safe), and a later request for the other type is refused.
  // Failures: those of reveal(), unsuitable_secret (not 32 bytes; nothing is
  // read), key_type_mismatch (nothing is read), and those of recording the
  // type (state_unavailable, invalid_state, entropy_unavailable).
  [[nodiscard]] Result<KeyPair> key_pair(std::string_view label,
                                         std::optional<std::uint64_t> version, KeyType type) const;

  // key_pair() with the private key wiped before it returns.
  [[nodiscard]] Result<PublicKey> public_key(std::string_view label,
                                             std::optional<std::uint64_t> version,
                                             KeyType type) const;

  // Deletes exactly `version` of `label`: removes the store entry when the
  // record holds a receipt for it, then marks the record deleted. A record
  // without a receipt never saved anything, and the entry under its name may
  // belong to another vault (every vault uses the same store names), so the
  // store is left alone; so is a receipt that names another store than the
  // configured one, which is refused (store_mismatch) with the record left
  // as it was. Holds the journal lock throughout. Failures: those of
  // Journal::open and find() (secret_not_found, secret_deleted),
  // store_mismatch, storage_failed (the record is left as it was), those of
  // Journal::write.
  [[nodiscard]] Result<Removal> remove(std::string_view label, std::uint64_t version) const;

  // One exchange with the remote service through the vault's client, as a
  // generate operation makes it (32 bytes asked for, the vault's deadline,
  // the pins checked, the answer opened and mixed), for the owner's check.
  // The bytes are thrown away at once: nothing is saved or recorded.
  // Failures: remote_not_configured (local_only: the vault has no client),
  // entropy_unavailable, the codes of a failed fetch, of pin selection and
  // of opening the answer.
  [[nodiscard]] Status try_remote() const;

  [[nodiscard]] std::string hint(Code code) const;

  [[nodiscard]] const config::Config& config() const noexcept { return config_; }
  [[nodiscard]] bool has_client() const noexcept { return client_ != nullptr; }

 private:
  Vault(config::Config config, std::shared_ptr<remote::Client> client,
        std::chrono::milliseconds remote_deadline);
  // find() over records already read (sorted as Journal::records sorts).
  [[nodiscard]] static Result<Record> pick(std::span<const Record> records, std::string_view label,
                                           std::optional<std::uint64_t> version);
  // Reads the secret of a found record from the store, under the caller's
  // journal lock. Failures: operation_interrupted_or_failed, store_mismatch,
  // secret_missing_from_store, storage_failed.
  [[nodiscard]] Result<SecretBuffer> read_secret(const Record& record) const;
  // Makes the bytes, saves them and assembles Saved. Sets `abandoned` when
  // the caller cancelled a remote fetch, in which case nothing was saved and
  // the record must be left as it is.
  [[nodiscard]] Result<Saved> generate_inner(const Input& input, const Record& record,
                                             std::string_view context, std::stop_token cancel,
                                             bool& abandoned) const;
  // Saves `bytes` under the record's entry name, wipes them when the save
  // has ended and assembles Saved. Failure: storage_failed.
  [[nodiscard]] Result<Saved> save(const Input& input, const Record& record, SecretBuffer bytes,
                                   EntropyMode entropy_mode,
                                   std::optional<Code> fallback_reason) const;

  // How a remote exchange that gave no bytes ended: its code and, when the
  // fetch itself failed, that failure (an answer after the deadline counts
  // as a timeout) and whether the caller had cancelled the fetch.
  struct Unexchanged {
    Code code;
    std::optional<remote::RemoteError> fetch;
    bool cancelled = false;
  };
  // The vault's one remote flow, for generate and try_remote alike: `n`
  // bytes asked for through the vault's client within the vault's deadline,
  // the answer's device and firmware checked against the pins, then opened
  // and mixed with `context`. Needs the client (not local_only).
  [[nodiscard]] std::expected<SecretBuffer, Unexchanged> exchange(
      unsigned n, std::span<const std::uint8_t> context, std::stop_token cancel) const;

  config::Config config_;
  std::shared_ptr<remote::Client> client_;
  std::chrono::milliseconds remote_deadline_;
  // Internally synchronised; its connection is made by the first store call.
  std::shared_ptr<secret_service::Keyring> secret_service_;
};

// Vault::in_configured_store for a configured `store`, without a vault: for
// the owner's diagnosis, which reads the journal only.
[[nodiscard]] bool in_store(const config::Store& store, const Saved& receipt);

}  // namespace velmorin::app
