#include "velmorin/random_bytes/app.hpp"

#include <algorithm>
#include <utility>
#include <variant>

#include "velmorin/random_bytes/hint.hpp"
#include "velmorin/random_bytes/input_limits.hpp"
#include "velmorin/random_bytes/name_chars.hpp"
#include "velmorin/random_bytes/protocol.hpp"
#include "velmorin/random_bytes/record_fit.hpp"
#include "velmorin/random_bytes/record_state.hpp"
#include "velmorin/random_bytes/storage.hpp"

namespace velmorin::app {

namespace {

constexpr std::size_t max_label = input_limits::max_label_size;
constexpr std::size_t max_operation_id = input_limits::max_operation_id_size;

// Whether a retry runs the operation of a record again: a failure whose hint
// tells the agent to retry with the same operation_id. Running it again on
// the same record and version is safe only because such a failure ended
// before anything reached the store.
bool retryable(const Record& record) {
  if (journal::state_of(record) != journal::RecordState::failed) return false;
  const Word<Code>& error = *record.error;
  return journal::failed_before_store(error) &&
         (error == Code::remote_timeout || error == Code::remote_unavailable ||
          error == Code::remote_transport_failed);
}

// A label's characters and length, then the configured prefix.
Status label_status(std::string_view label, std::string_view label_prefix) {
  if (!is_name(label, max_label)) return std::unexpected(Code::invalid_label);
  if (!label.starts_with(label_prefix)) return std::unexpected(Code::label_prefix_mismatch);
  return {};
}

// The checks before an operation touches the disk, in this order: the label,
// the size (1 to `max_size`) and the operation_id.
Status check_input(std::string_view label, std::size_t n, std::string_view operation_id,
                   std::string_view label_prefix, unsigned max_size) {
  if (auto ok = label_status(label, label_prefix); !ok) return ok;
  if (n < input_limits::min_n || n > max_size) return std::unexpected(Code::invalid_size);
  if (!is_name(operation_id, max_operation_id)) return std::unexpected(Code::invalid_operation_id);
  return {};
}

// The final write of an operation's begun record: the receipt or the code it
// ended with. A write that fails leaves the outcome unknown to the journal.
Result<Saved> complete(journal::Journal& journal, Record& record, Result<Saved> result) {
  if (result) {
    record.receipt = *result;
  } else {
    record.error = result.error();
  }
  if (!journal.write(record)) return std::unexpected(Code::completion_ambiguous);
  return result;
}

// Takes the strings over: a listing of the full journal would otherwise hold
// every label and reference twice at its peak.
Listed to_listed(Record&& r) {
  Listed l;
  l.label = std::move(r.input.label);
  l.version = r.version;
  l.bytes = r.input.n;
  l.status = r.deleted   ? ListedStatus::deleted
             : r.receipt ? ListedStatus::saved
                         : ListedStatus::incomplete;
  if (r.receipt) {
    l.entropy_mode = std::move(r.receipt->entropy_mode);
    l.reference = std::move(r.receipt->reference);
  }
  l.created_at = r.created_at;
  return l;
}

// The configuration's own rules, then whether its store's records fit the
// journal.
Status usable(const config::Config& config) {
  if (auto ok = config::Config::validate(config); !ok) return ok;
  if (auto fits = records_fit(config.store); !fits) return std::unexpected(fits.error().code);
  return {};
}

}  // namespace

Vault::Vault(config::Config config, std::shared_ptr<remote::Client> client,
             std::chrono::milliseconds remote_deadline)
    : config_(std::move(config)),
      client_(std::move(client)),
      remote_deadline_(remote_deadline),
      secret_service_(std::make_shared<secret_service::Keyring>()) {}

Result<Vault> Vault::create(config::Config config) {
  if (auto ok = usable(config); !ok) return std::unexpected(ok.error());
  if (config.mode == config::Mode::local_only)
    return Vault(std::move(config), nullptr, default_remote_deadline);
  auto client = remote::HttpsClient::create(config.remote->url, config.remote->api_key_env);
  if (!client) return std::unexpected(Code::remote_configuration_error);
  return Vault(std::move(config), std::move(*client), default_remote_deadline);
}

Result<Vault> Vault::create(config::Config config, std::shared_ptr<remote::Client> client,
                            std::chrono::milliseconds remote_deadline) {
  if (auto ok = usable(config); !ok) return std::unexpected(ok.error());
  if (config.mode == config::Mode::local_only)
    client.reset();
  else if (!client)
    return std::unexpected(Code::remote_configuration_error);
  return Vault(std::move(config), std::move(client), remote_deadline);
}

std::string Vault::hint(Code code) const { return app::hint(config_, code); }

Result<Saved> Vault::generate(const Input& input, std::stop_token cancel) const {
  if (auto ok = check_input(input.label, input.n, input.operation_id, config_.label_prefix,
                            input_limits::max_n);
      !ok) {
    return std::unexpected(ok.error());
  }

  auto journal = journal::Journal::open(config_.state_dir);
  if (!journal) return std::unexpected(journal.error());

  std::optional<Record> record;
  std::optional<Word<Code>> retried_error;
  auto stored = journal->existing(input);
  if (!stored) {
    if (stored.error() != Code::operation_interrupted_or_failed)
      return std::unexpected(stored.error());
    // A remote failure whose hint promised a retry runs again on the same
    // record and version; every other unfinished record stays final.
    auto previous = journal->read_record(input.operation_id);
    if (!previous) return std::unexpected(previous.error());
    if (!retryable(*previous)) return std::unexpected(Code::operation_interrupted_or_failed);
    record = std::move(*previous);
    // The record goes back to begun on disk before the exchange runs again:
    // a crash or a failed final write from here on leaves it interrupted,
    // like a first attempt, instead of showing the old retryable error that
    // would invite a second exchange and a save over the secret now stored.
    retried_error = std::exchange(record->error, std::nullopt);
    if (auto reset = journal->write(*record); !reset) return std::unexpected(reset.error());
  } else if (*stored) {
    if (config_.mode == config::Mode::remote_required &&
        (*stored)->entropy_mode != EntropyMode::mixed)
      return std::unexpected(Code::operation_policy_conflict);
    return std::move(**stored);
  } else {
    auto begun = journal->begin(input);
    if (!begun) return std::unexpected(begun.error());
    record = std::move(*begun);
  }

  auto context = protocol::operation_context(input.label, record->version, input.operation_id);
  if (!context) return std::unexpected(Code::invalid_request);

  bool abandoned = false;
  auto result = generate_inner(input, *record, *context, cancel, abandoned);
  // An abandoned exchange leaves its record as it is: the journal lock is
  // released with the Journal and nothing was saved. A retry abandoned like
  // that gets its old error back: nothing was saved, so a further retry is as
  // safe as this one was. Should that write fail, the record stays begun,
  // which is the safe side.
  if (abandoned) {
    if (retried_error) {
      record->error = std::move(retried_error);
      (void)journal->write(*record);
    }
    return std::unexpected(result ? Code::remote_timeout : result.error());
  }

  return complete(*journal, *record, std::move(result));
}

Status Vault::check_label(std::string_view label) const {
  return label_status(label, config_.label_prefix);
}

Result<Saved> Vault::add(std::string_view label, std::string_view operation_id,
                         SecretBuffer value) const {
  if (auto ok = check_input(label, value.size(), operation_id, config_.label_prefix,
                            input_limits::max_imported_n);
      !ok) {
    return std::unexpected(ok.error());
  }
  const Input input{std::string(label), static_cast<std::uint8_t>(value.size()),
                    std::string(operation_id)};

  auto journal = journal::Journal::open(config_.state_dir);
  if (!journal) return std::unexpected(journal.error());
  // The operation_id is meant to be new: a record of it, in whatever state,
  // is another operation's, and its result is not this value's.
  auto stored = journal->existing(input);
  if (!stored) {
    const Code code = stored.error();
    const bool recorded = code == Code::operation_conflict || code == Code::secret_deleted ||
                          code == Code::operation_interrupted_or_failed;
    return std::unexpected(recorded ? Code::operation_conflict : code);
  }
  if (*stored) return std::unexpected(Code::operation_conflict);
  auto record = journal->begin(input);
  if (!record) return std::unexpected(record.error());
  auto result = save(input, *record, std::move(value), EntropyMode::imported, std::nullopt);
  return complete(*journal, *record, std::move(result));
}

Result<Saved> Vault::generate_inner(const Input& input, const Record& record,
                                    std::string_view context, std::stop_token cancel,
                                    bool& abandoned) const {
  auto ctx = std::span(reinterpret_cast<const std::uint8_t*>(context.data()), context.size());
  std::optional<SecretBuffer> bytes;
  EntropyMode entropy_mode = EntropyMode::local_only;
  std::optional<Code> fallback_reason;

  if (config_.mode == config::Mode::local_only) {
    auto derived = protocol::derive({}, ctx, input.n, 0);
    if (!derived) return std::unexpected(Code::entropy_unavailable);
    bytes = std::move(*derived);
  } else if (auto mixed = exchange(input.n, ctx, cancel)) {
    bytes = std::move(*mixed);
    entropy_mode = EntropyMode::mixed;
  } else {
    const Unexchanged& why = mixed.error();
    if (why.cancelled) {
      abandoned = true;
      return std::unexpected(why.code);
    }
    // Only a fetch that timed out or found the service unavailable may fall
    // back, and only in remote_preferred; pin and opening failures never do.
    const bool transient =
        why.fetch == remote::RemoteError::timeout || why.fetch == remote::RemoteError::unavailable;
    if (config_.mode != config::Mode::remote_preferred || !transient)
      return std::unexpected(why.code);
    fallback_reason = why.code;
    auto derived = protocol::derive({}, ctx, input.n, 0);
    if (!derived) return std::unexpected(Code::entropy_unavailable);
    bytes = std::move(*derived);
  }

  return save(input, record, std::move(*bytes), entropy_mode, fallback_reason);
}

Result<Saved> Vault::save(const Input& input, const Record& record, SecretBuffer bytes,
                          EntropyMode entropy_mode, std::optional<Code> fallback_reason) const {
  auto entry = storage::entry_name(input.label, record.version);
  auto receipt = storage::save(config_.store, *secret_service_, entry, bytes.span(),
                               journal::max_stored_n(entropy_mode));
  bytes = SecretBuffer();  // the secret is wiped as soon as the save has ended
  if (!receipt) return std::unexpected(Code::storage_failed);

  Saved saved;
  saved.reference = receipt->reference;
  saved.label = input.label;
  saved.version = record.version;
  saved.bytes = input.n;
  saved.backend = receipt->backend;
  saved.entropy_mode = entropy_mode;
  if (fallback_reason) saved.fallback_reason = *fallback_reason;
  saved.store_name = receipt->store_name;
  saved.format = "raw";
  return saved;
}

std::expected<SecretBuffer, Vault::Unexchanged> Vault::exchange(
    unsigned n, std::span<const std::uint8_t> context, std::stop_token cancel) const {
  const auto ended = [](Code code) {
    return std::unexpected(Unexchanged{code, std::nullopt, false});
  };
  const auto fetch_failed = [](remote::RemoteError failure, bool cancelled) {
    return std::unexpected(Unexchanged{remote::code_of(failure), failure, cancelled});
  };
  auto started = protocol::Pending::start(n);
  if (!started) return ended(Code::entropy_unavailable);
  auto& [pending, wire] = *started;
  const auto deadline = remote::Clock::now() + remote_deadline_;
  auto envelope = client_->fetch(wire, cancel, deadline);
  if (!envelope) return fetch_failed(envelope.error(), cancel.stop_requested());
  // The deadline is the vault's own: an answer that arrives after it is
  // treated as a timeout whatever the client reports.
  if (remote::Clock::now() > deadline) return fetch_failed(remote::RemoteError::timeout, false);
  auto device_key = protocol::select_pin(*envelope, config_.remote);
  if (!device_key) return ended(device_key.error());
  auto mixed = pending.open_and_mix(*envelope, *device_key, context);
  if (!mixed) return ended(Code::remote_authentication_failed);
  return std::move(*mixed);
}

Status Vault::try_remote() const {
  if (client_ == nullptr) return std::unexpected(Code::remote_not_configured);
  // A context of its own: no operation's bytes could come out of this, and
  // the mixed bytes are wiped as soon as they exist.
  constexpr std::string_view context = "velmorin-vault check";
  auto mixed = exchange(
      32, std::span(reinterpret_cast<const std::uint8_t*>(context.data()), context.size()), {});
  if (!mixed) return std::unexpected(mixed.error().code);
  return {};
}

Result<Listing> Vault::list() const {
  auto journal = journal::Journal::open(config_.state_dir);
  if (!journal) return std::unexpected(journal.error());
  auto records = journal->records();
  if (!records) return std::unexpected(records.error());
  Listing listing;
  listing.label_prefix = config_.label_prefix;
  listing.secrets.reserve(records->size());
  for (auto& r : *records) listing.secrets.push_back(to_listed(std::move(r)));
  return listing;
}

Result<Record> Vault::find(const journal::Journal& journal, std::string_view label,
                           std::optional<std::uint64_t> version) {
  auto records = journal.records();
  if (!records) return std::unexpected(records.error());
  return pick(*records, label, version);
}

Result<Record> Vault::pick(std::span<const Record> records, std::string_view label,
                           std::optional<std::uint64_t> version) {
  // Records come sorted by label, then version: the last match is the newest.
  const Record* found = nullptr;
  for (const auto& r : records) {
    if (r.input.label != label) continue;
    if (version ? r.version != *version : (r.deleted || !r.receipt)) continue;
    found = &r;
  }
  if (found == nullptr) return std::unexpected(Code::secret_not_found);
  if (found->deleted) return std::unexpected(Code::secret_deleted);
  return *found;
}

Result<Record> Vault::lookup(std::string_view label, std::optional<std::uint64_t> version) const {
  auto journal = journal::Journal::open(config_.state_dir);
  if (!journal) return std::unexpected(journal.error());
  return find(*journal, label, version);
}

bool Vault::in_configured_store(const Saved& receipt) const {
  return in_store(config_.store, receipt);
}

bool in_store(const config::Store& store, const Saved& receipt) {
  if (!(receipt.backend == config::backend_of(store))) return false;
  if (const auto* files = std::get_if<config::PrivateFile>(&store)) {
    return storage::in_directory(receipt.reference, files->directory);
  }
  // The Secret Service, and the stores this system lacks, have one place per
  // user: the backend names it.
  return true;
}

Result<SecretBuffer> Vault::read_secret(const Record& record) const {
  if (!record.receipt) return std::unexpected(Code::operation_interrupted_or_failed);
  if (!in_configured_store(*record.receipt)) return std::unexpected(Code::store_mismatch);
  auto bytes = storage::read(config_.store, *secret_service_,
                             storage::entry_name(record.input.label, record.version),
                             journal::max_stored_n(record.receipt->entropy_mode));
  if (!bytes) {
    return std::unexpected(bytes.error() == storage::StoreError::missing
                               ? Code::secret_missing_from_store
                               : Code::storage_failed);
  }
  // Another client can replace a store entry under the same name. A value of
  // another length is not the secret this record describes: the vault's own
  // is gone from the store.
  if (bytes->size() != record.input.n) return std::unexpected(Code::secret_missing_from_store);
  return std::move(*bytes);
}

Result<Revealed> Vault::reveal(std::string_view label, std::optional<std::uint64_t> version) const {
  auto journal = journal::Journal::open(config_.state_dir);
  if (!journal) return std::unexpected(journal.error());
  auto record = find(*journal, label, version);
  if (!record) return std::unexpected(record.error());
  auto bytes = read_secret(*record);
  if (!bytes) return std::unexpected(bytes.error());
  return Revealed{std::move(*record), std::move(*bytes)};
}

Result<Removal> Vault::remove(std::string_view label, std::uint64_t version) const {
  auto journal = journal::Journal::open(config_.state_dir);
  if (!journal) return std::unexpected(journal.error());
  auto record = find(*journal, label, version);
  if (!record) return std::unexpected(record.error());

  Removal removal = Removal::not_stored;
  if (record->receipt) {
    if (!in_configured_store(*record->receipt)) return std::unexpected(Code::store_mismatch);
    const auto entry = storage::entry_name(record->input.label, record->version);
    const auto removed = storage::remove(config_.store, *secret_service_, entry);
    if (!removed) return std::unexpected(Code::storage_failed);
    removal = *removed == storage::Removed::deleted ? Removal::deleted : Removal::already_gone;
  }
  record->deleted = true;
  if (auto written = journal->write(*record); !written) return std::unexpected(written.error());
  // The version's key type goes with it. Best effort: a deleted version is
  // never found again, and the next type recorded drops what is left.
  (void)journal->forget_key_types([&](std::string_view l, std::uint64_t v) {
    return v == record->version && l == record->input.label;
  });
  return removal;
}

}  // namespace velmorin::app
