#pragma once
// The operation journal: one small JSON record per operation_id in the state
// directory, replaced atomically, read under an exclusive non-waiting lock on
// the directory's `.lock` file. It numbers each label's versions, makes the
// generate operation idempotent and never holds secret bytes. The owner's
// prune removes records through it; the labels that leaves without records
// keep their newest versions in the retired-labels file beside the records.

#include <array>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "velmorin/random_bytes/config.hpp"
#include "velmorin/random_bytes/error.hpp"
#include "velmorin/random_bytes/input_limits.hpp"
#include "velmorin/random_bytes/key_types.hpp"
#include "velmorin/random_bytes/posix_file.hpp"
#include "velmorin/random_bytes/retired_labels.hpp"
#include "velmorin/random_bytes/word.hpp"

namespace velmorin::journal {

inline constexpr std::size_t max_records = 10000;
inline constexpr std::size_t max_record_size = 8192;
static_assert(max_retired_labels == max_records);

// A tool call as received.
struct Input {
  std::string label;
  std::uint8_t n = 0;
  std::string operation_id;
  bool operator==(const Input&) const = default;
};

// Where a secret's bytes came from: mixed with a remote contribution, from
// this machine alone, or the owner's own value put in with `add` (no
// randomness of the vault's). A vault older than `imported` reads that word
// as one it does not know: Word keeps it as it is, so such a record still
// reads, lists and rewrites unchanged there.
enum class EntropyMode { local_only, mixed, imported };

inline constexpr std::array all_entropy_modes{EntropyMode::local_only, EntropyMode::mixed,
                                              EntropyMode::imported};

[[nodiscard]] constexpr std::string_view entropy_mode_word(EntropyMode mode) noexcept {
  switch (mode) {
    case EntropyMode::local_only: return "local_only";
    case EntropyMode::mixed: return "mixed";
    case EntropyMode::imported: return "imported";
  }
  return {};
}

}  // namespace velmorin::journal

namespace velmorin {

template <>
struct Words<journal::EntropyMode> {
  static constexpr const auto& values = journal::all_entropy_modes;
  static constexpr std::string_view word(journal::EntropyMode mode) noexcept {
    return journal::entropy_mode_word(mode);
  }
};
static_assert(lists_every_value<journal::EntropyMode>());

}  // namespace velmorin

namespace velmorin::journal {

// The most bytes the store entry of a record with this entropy mode may
// hold: only an imported value may be longer than what the vault makes. A
// word this vault does not know allows no more than the vault makes.
[[nodiscard]] constexpr unsigned max_stored_n(const Word<EntropyMode>& mode) noexcept {
  return mode == EntropyMode::imported ? input_limits::max_imported_n : input_limits::max_n;
}

// The result of a completed generate or add operation; also the record's
// receipt.
// The words it holds are read as Word: a record written by a newer vault may
// name a backend, mode or code this one does not know.
struct Saved {
  std::string reference;
  std::string label;
  std::uint64_t version = 0;
  std::uint64_t bytes = 0;
  Word<config::Backend> backend;
  Word<EntropyMode> entropy_mode;
  std::optional<Word<Code>> fallback_reason;  // remote_timeout or remote_unavailable
  std::optional<std::string> store_name;
  std::optional<std::string> format;
  bool operator==(const Saved&) const = default;
};

struct Record {
  Input input;
  std::uint64_t version = 0;
  std::optional<Saved> receipt;
  std::optional<Word<Code>> error;  // the code the operation failed with
  std::optional<std::uint64_t> created_at;
  bool deleted = false;
  bool operator==(const Record&) const = default;
};

// The record file format: compact, fixed key order, `error` and `created_at`
// written as null when absent, the receipt's optional members left out,
// `deleted` only when true. Failure: invalid_state.
[[nodiscard]] Result<std::string> serialize(const Record& record);
// Strict at the top and in `input`, lenient inside the receipt (unknown
// members ignored). Failure: invalid_state.
[[nodiscard]] Result<Record> parse(std::string_view text);

// The size of the largest record the generate operation can write when its
// receipt's reference is `reference` (valid UTF-8): every other member at its
// longest, both a receipt and an error, all numbers at their largest. A store
// whose references make this exceed max_record_size could write a record
// that no scan reads again.
[[nodiscard]] std::size_t largest_record_size(std::string_view reference);

// What a prune did: the records it removed and those the journal still holds
// (unreadable record files included).
struct Pruned {
  std::size_t removed = 0;
  std::size_t remaining = 0;
  bool operator==(const Pruned&) const = default;
};

// The locked journal of one state directory. Holding a Journal means holding
// the lock; destroying it closes the lock file and so releases the lock.
//
// The directory is opened once, without following a symbolic link, and
// checked on that descriptor; every later file operation (lock, records,
// retired labels, temporary files, renames, removals, flushes) is relative to
// it. Whatever happens to the path afterwards (a directory renamed away and a
// link to someone else's directory put in its place), the journal keeps
// working in the directory it checked.
class Journal {
 public:
  // Opens and checks the directory (a directory, not a symbolic link, owned
  // by the effective user, no group/other bits), creates `.lock` in it if
  // missing and takes the exclusive lock without waiting. Failures:
  // state_directory_unavailable, unsafe_state_directory, state_unavailable,
  // vault_busy.
  [[nodiscard]] static Result<Journal> open(const std::filesystem::path& dir);

  // dir / file_name(operation_id).
  [[nodiscard]] static std::filesystem::path path(const std::filesystem::path& dir,
                                                  std::string_view operation_id);
  static constexpr std::string_view record_prefix = "op-";
  static constexpr std::string_view record_suffix = ".json";
  // record_prefix + hex(SHA-256(operation_id)) + record_suffix.
  [[nodiscard]] static std::string file_name(std::string_view operation_id);
  // Every write goes through a file named temporary_prefix and 32 hex
  // digits, renamed into place; one an interrupted write left is this
  // prefix's too.
  static constexpr std::string_view temporary_prefix = ".tmp-";
  // True for a name of the record files' shape, "op-<hex>.json": the files
  // a scan reads. Prefix and suffix are ASCII, so raw bytes decide it.
  [[nodiscard]] static bool is_record_name(std::string_view name) noexcept {
    return name.starts_with(record_prefix) && name.ends_with(record_suffix);
  }

  // Reads one record file (regular, at most 8192 bytes, opened without
  // following a link). Failures: state_unavailable, invalid_state.
  [[nodiscard]] static Result<Record> read(const std::filesystem::path& file);

  // Reads the retired-labels file of the state directory `dir` as the
  // journal does (regular, at most max_retired_size bytes, opened without
  // following a link): a missing file holds no labels. Failures:
  // state_unavailable, invalid_state.
  [[nodiscard]] static Result<RetiredLabels> read_retired(const std::filesystem::path& dir);

  // Reads the record of `operation_id` in this journal's directory, as
  // read() does. Failures: those of read() (a missing file is
  // state_unavailable).
  [[nodiscard]] Result<Record> read_record(std::string_view operation_id) const;

  // Every record, sorted by label bytes then version. Failures:
  // state_unavailable, state_capacity_reached (a 10001st record), and any
  // failure of read().
  [[nodiscard]] Result<std::vector<Record>> records() const;

  // The stored result of `input.operation_id`: nullopt when there is no
  // record. Failures: operation_conflict, secret_deleted,
  // operation_interrupted_or_failed, and those of read().
  [[nodiscard]] Result<std::optional<Saved>> existing(const Input& input) const;

  // Writes a new begun record with the label's next version and returns it:
  // one above the label's newest record, and above what the retired labels
  // keep of it (its entry, or the floor for a label without records).
  // Failures: those of records(), read_retired() and write(),
  // state_capacity_reached.
  [[nodiscard]] Result<Record> begin(const Input& input);

  // Removes the records of `offered` (the records the owner was shown and
  // confirmed) that are still stored, unchanged, under the file names their
  // operation_ids give, as far as plan_pruning lets them go. The journal is
  // read again under the lock: records the caller saw before taking it only
  // say what may go. Unreadable record files are counted and left alone, and
  // there is no record cap, so a full or damaged journal can still be pruned.
  //
  // The retired-labels file is replaced, when it changes, before any record
  // is removed: a crash in between leaves records the file also counts, and
  // a version is never handed out twice. Failures: state_unavailable,
  // entropy_unavailable, invalid_state (the retired-labels file); on a
  // failure while removing, the records removed so far stay removed.
  [[nodiscard]] Result<Pruned> prune(std::span<const Record> offered);

  // The key types recorded for versions (key_types.hpp); a missing file
  // records none. Failures: state_unavailable, invalid_state.
  [[nodiscard]] Result<KeyTypes> key_types() const;
  // Replaces the key-types file through a temporary file, fsync, rename and
  // directory fsync. Failures: those of write().
  [[nodiscard]] Status write_key_types(const KeyTypes& key_types);
  // Drops the entries of the versions `gone` names and writes the file when
  // that changed anything. Failures: those of key_types() and
  // write_key_types().
  [[nodiscard]] Status forget_key_types(
      const std::function<bool(std::string_view label, std::uint64_t version)>& gone);

  // Creates or replaces the record of `record.input.operation_id` through a
  // temporary file, fsync, rename and directory fsync. A record that cannot
  // be serialized, or whose text is over max_record_size (a reader would
  // refuse it), is refused before any file is touched, so the previous record
  // stays as it was. Failures: entropy_unavailable, state_unavailable,
  // invalid_state.
  [[nodiscard]] Status write(const Record& record);

  [[nodiscard]] const std::filesystem::path& dir() const noexcept { return dir_; }

  Journal(Journal&&) noexcept = default;
  Journal& operator=(Journal&&) noexcept = default;
  Journal(const Journal&) = delete;
  Journal& operator=(const Journal&) = delete;
  ~Journal() = default;

 private:
  Journal(std::filesystem::path dir, posix::UniqueFd dir_fd, posix::UniqueFd lock_fd) noexcept;
  // Every record in directory order; records() without the sort.
  [[nodiscard]] Result<std::vector<Record>> scan() const;
  [[nodiscard]] Result<RetiredLabels> retired() const;
  // Creates or replaces the file `name` with `text` through a temporary
  // file, fsync, rename and directory fsync. A failure before the rename
  // removes the temporary file again.
  [[nodiscard]] Status replace(const std::string& name, std::string_view text);
  std::filesystem::path dir_;
  posix::UniqueFd dir_fd_;
  // Declared last, so destroyed first: closing the lock file is what
  // releases the lock, and a journal moved from holds none.
  posix::UniqueFd lock_fd_;
};

}  // namespace velmorin::journal
