#include "velmorin/random_bytes/journal.hpp"

#include <dirent.h>
#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <chrono>
#include <limits>
#include <memory>
#include <string>
#include <unordered_map>
#include <utility>

#include <nlohmann/json.hpp>

#include "directory_listing.hpp"
#include "journal/canonical_record.hpp"
#include "journal/invalid_state.hpp"
#include "journal/record_reader.hpp"
#include "velmorin/random_bytes/input_limits.hpp"
#include "velmorin/random_bytes/posix_file.hpp"
#include "velmorin/random_bytes/os_random.hpp"
#include "velmorin/random_bytes/pruning.hpp"
#include "velmorin/sealed_core/crypto.hpp"
#include "velmorin/sealed_core/strict_json.hpp"

namespace velmorin::journal {

namespace {

using posix::UniqueFd;
using strict_json::Json;

Result<Input> parse_input(const Json& value) {
  strict_json::Object in(value);
  if (!in.valid()) return invalid();
  const Json* label = in.get("label");
  const Json* n = in.get("n");
  const Json* operation_id = in.get("operation_id");
  if (label == nullptr || n == nullptr || operation_id == nullptr || !in.only_known()) {
    return invalid();
  }
  auto label_text = strict_json::as_string(*label);
  auto count = strict_json::as_u8(*n);
  auto id = strict_json::as_string(*operation_id);
  if (!label_text || !count || !id) return invalid();
  return Input{std::move(*label_text), *count, std::move(*id)};
}

// Receipts are read leniently: members this vault does not know are ignored,
// so records written by a newer vault stay readable.
Result<Saved> parse_receipt(const Json& value) {
  strict_json::Object in(value);
  if (!in.valid()) return invalid();
  auto text = [&in](std::string_view name) -> std::optional<std::string> {
    const Json* v = in.get(name);
    return v == nullptr ? std::nullopt : strict_json::as_string(*v);
  };
  auto number = [&in](std::string_view name) -> std::optional<std::uint64_t> {
    const Json* v = in.get(name);
    return v == nullptr ? std::nullopt : strict_json::as_u64(*v);
  };
  // Absent and null are both "no value"; a present value must be a string.
  auto optional_text = [&in](std::string_view name, std::optional<std::string>& out) {
    const Json* v = in.get_non_null(name);
    if (v == nullptr) return true;
    out = strict_json::as_string(*v);
    return out.has_value();
  };
  Saved saved;
  auto reference = text("reference");
  auto label = text("label");
  auto version = number("version");
  auto bytes = number("bytes");
  auto backend = text("backend");
  auto entropy_mode = text("entropy_mode");
  if (!reference || !label || !version || !bytes || !backend || !entropy_mode) return invalid();
  saved.reference = std::move(*reference);
  saved.label = std::move(*label);
  saved.version = *version;
  saved.bytes = *bytes;
  saved.backend = Word<config::Backend>::read(*backend);
  saved.entropy_mode = Word<EntropyMode>::read(*entropy_mode);
  std::optional<std::string> fallback_reason;
  if (!optional_text("fallback_reason", fallback_reason) ||
      !optional_text("store_name", saved.store_name) || !optional_text("format", saved.format)) {
    return invalid();
  }
  if (fallback_reason) saved.fallback_reason = Word<Code>::read(*fallback_reason);
  return saved;
}

}  // namespace

Result<std::string> serialize(const Record& record) {
  try {
    using Ordered = nlohmann::ordered_json;
    Ordered out = Ordered::object();
    out["input"] = Ordered{{"label", record.input.label},
                           {"n", record.input.n},
                           {"operation_id", record.input.operation_id}};
    out["version"] = record.version;
    if (record.receipt) {
      const Saved& s = *record.receipt;
      Ordered receipt =
          Ordered{{"reference", s.reference},    {"label", s.label},
                  {"version", s.version},        {"bytes", s.bytes},
                  {"backend", s.backend.text()}, {"entropy_mode", s.entropy_mode.text()}};
      if (s.fallback_reason) receipt["fallback_reason"] = s.fallback_reason->text();
      if (s.store_name) receipt["store_name"] = *s.store_name;
      if (s.format) receipt["format"] = *s.format;
      out["receipt"] = std::move(receipt);
    } else {
      out["receipt"] = nullptr;
    }
    out["error"] = record.error ? Ordered(record.error->text()) : Ordered(nullptr);
    out["created_at"] = record.created_at ? Ordered(*record.created_at) : Ordered(nullptr);
    if (record.deleted) out["deleted"] = true;
    // dump() throws on text that is not valid UTF-8; such a record cannot be
    // written as JSON at all.
    return out.dump();
  } catch (...) {
    return invalid();
  }
}

namespace {

Result<Record> parse_general(std::string_view text) {
  try {
    auto doc = strict_json::parse(text);
    if (!doc) return invalid();
    strict_json::Object top(*doc);
    if (!top.valid()) return invalid();

    Record record;
    const Json* input = top.get("input");
    const Json* version = top.get("version");
    if (input == nullptr || version == nullptr) return invalid();
    auto parsed_input = parse_input(*input);
    auto parsed_version = strict_json::as_u64(*version);
    if (!parsed_input || !parsed_version) return invalid();
    record.input = std::move(*parsed_input);
    record.version = *parsed_version;

    if (const Json* receipt = top.get_non_null("receipt")) {
      auto saved = parse_receipt(*receipt);
      if (!saved) return std::unexpected(saved.error());
      record.receipt = std::move(*saved);
    }
    if (const Json* error = top.get_non_null("error")) {
      auto word = strict_json::as_string(*error);
      if (!word) return invalid();
      record.error = Word<Code>::read(*word);
    }
    if (const Json* created_at = top.get_non_null("created_at")) {
      record.created_at = strict_json::as_u64(*created_at);
      if (!record.created_at) return invalid();
    }
    // `deleted` may be left out but, unlike the others, never null.
    if (const Json* deleted = top.get("deleted")) {
      auto flag = strict_json::as_bool(*deleted);
      if (!flag) return invalid();
      record.deleted = *flag;
    }
    if (!top.only_known()) return invalid();
    return record;
  } catch (...) {
    return invalid();
  }
}

}  // namespace

Result<Record> parse(std::string_view text) {
  // Records in the journal's own form take the fast path; everything else,
  // including every invalid text, is decided by the general strict reader.
  try {
    if (auto record = read_canonical(text)) return std::move(*record);
  } catch (...) {
    return invalid();
  }
  return parse_general(text);
}

std::size_t largest_record_size(std::string_view reference) {
  Code longest_code = all_codes.front();
  for (Code code : all_codes) {
    if (code_word(code).size() > code_word(longest_code).size()) longest_code = code;
  }
  // Backends write no store_name on this system; backend and mode names and
  // the format are shorter than the longest code word, which bounds them all,
  // so each is written here as that word.
  const std::string_view longest_word = code_word(longest_code);
  constexpr auto largest = std::numeric_limits<std::uint64_t>::max();
  const std::string label(input_limits::max_label_size, 'a');
  Record r;
  r.input = Input{label, 255, std::string(input_limits::max_operation_id_size, 'o')};
  r.version = largest;
  r.receipt = Saved{std::string(reference),
                    label,
                    largest,
                    largest,
                    Word<config::Backend>::read(longest_word),
                    Word<EntropyMode>::read(longest_word),
                    longest_code,
                    std::nullopt,
                    std::string(longest_word)};
  r.error = longest_code;
  r.created_at = largest;
  r.deleted = true;
  auto text = serialize(r);
  // Only text that is not UTF-8 fails; no record with it can be written.
  return text ? text->size() : std::numeric_limits<std::size_t>::max();
}

Journal::Journal(std::filesystem::path dir, UniqueFd dir_fd, UniqueFd lock_fd) noexcept
    : dir_(std::move(dir)), dir_fd_(std::move(dir_fd)), lock_fd_(std::move(lock_fd)) {}

namespace {

// Why a state directory could not be opened: the path's own status tells a
// missing directory from a link, a file or someone else's directory.
Code unopenable_directory(const std::filesystem::path& dir) {
  struct stat st {};
  if (::lstat(dir.c_str(), &st) != 0) return Code::state_directory_unavailable;
  if (!S_ISDIR(st.st_mode) || (st.st_mode & 0077) != 0 || st.st_uid != ::geteuid()) {
    return Code::unsafe_state_directory;
  }
  return Code::state_unavailable;
}

}  // namespace

Result<Journal> Journal::open(const std::filesystem::path& dir) {
  // The checks run on the opened descriptor, so the directory checked is the
  // directory every later operation works in.
  UniqueFd dir_fd = posix::open_directory(dir.c_str());
  if (!dir_fd.valid()) return std::unexpected(unopenable_directory(dir));
  struct stat st {};
  if (::fstat(dir_fd.get(), &st) != 0) return std::unexpected(Code::state_directory_unavailable);
  if (!S_ISDIR(st.st_mode) || (st.st_mode & 0077) != 0 || st.st_uid != ::geteuid()) {
    return std::unexpected(Code::unsafe_state_directory);
  }

  const char* lock = ".lock";
  if (::fstatat(dir_fd.get(), lock, &st, 0) != 0) {
    // Whether this creation wins a race or fails does not matter: the checks
    // below decide on whatever is at the name now.
    UniqueFd created(
        ::openat(dir_fd.get(), lock, O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600));
  }
  if (::fstatat(dir_fd.get(), lock, &st, AT_SYMLINK_NOFOLLOW) != 0) {
    return std::unexpected(Code::state_unavailable);
  }
  if (!S_ISREG(st.st_mode)) return std::unexpected(Code::unsafe_state_directory);

  // O_NOFOLLOW keeps a link swapped in after the check from being opened.
  UniqueFd fd(::openat(dir_fd.get(), lock, O_RDWR | O_NOFOLLOW | O_CLOEXEC));
  if (!fd.valid()) return std::unexpected(Code::state_unavailable);
  if (::flock(fd.get(), LOCK_EX | LOCK_NB) != 0) return std::unexpected(Code::vault_busy);
  return Journal(dir, std::move(dir_fd), std::move(fd));
}

std::string Journal::file_name(std::string_view operation_id) {
  auto digest = crypto::sha256(operation_id);
  std::string name(record_prefix);
  name.append(crypto::to_hex(digest));
  name.append(record_suffix);
  return name;
}

std::filesystem::path Journal::path(const std::filesystem::path& dir,
                                    std::string_view operation_id) {
  return dir / file_name(operation_id);
}

namespace {

// Puts `records` in the order owners and agents see: label bytes (std::string
// compares as unsigned bytes), then version, ties in scan order. The order is
// found on indices and then applied by following its cycles, so each record
// is moved about once and no second array of records is needed.
void sort_for_listing(std::vector<Record>& records) {
  std::vector<std::uint32_t> order(records.size());
  for (std::uint32_t i = 0; i < order.size(); ++i) order[i] = i;
  std::sort(order.begin(), order.end(), [&](std::uint32_t a, std::uint32_t b) {
    const Record& x = records[a];
    const Record& y = records[b];
    const int c = x.input.label.compare(y.input.label);
    if (c != 0) return c < 0;
    return x.version != y.version ? x.version < y.version : a < b;
  });
  // Position i receives records[order[i]].
  for (std::uint32_t start = 0; start < order.size(); ++start) {
    if (order[start] == start) continue;
    Record held = std::move(records[start]);
    std::uint32_t at = start;
    while (order[at] != start) {
      const std::uint32_t from = order[at];
      records[at] = std::move(records[from]);
      order[at] = at;
      at = from;
    }
    records[at] = std::move(held);
    order[at] = at;
  }
}

// A temporary file of a replacement, removed when this goes out of scope
// unless it was renamed into place first. The removal is best effort: the
// replacement has already failed, and that failure is what its caller
// reports. errno is kept for the same reason.
class TemporaryFile {
 public:
  TemporaryFile(int dir_fd, const std::string& name) noexcept : dir_fd_(dir_fd), name_(name) {}
  TemporaryFile(const TemporaryFile&) = delete;
  TemporaryFile& operator=(const TemporaryFile&) = delete;
  ~TemporaryFile() {
    if (renamed_) return;
    const int saved = errno;
    ::unlinkat(dir_fd_, name_.c_str(), 0);
    errno = saved;
  }
  void renamed() noexcept { renamed_ = true; }

 private:
  int dir_fd_;
  const std::string& name_;
  bool renamed_ = false;
};

}  // namespace

Result<Record> Journal::read(const std::filesystem::path& file) {
  RecordBuffer buffer;
  return read_at(AT_FDCWD, file.c_str(), buffer, KnownType::unknown);
}

Result<RetiredLabels> Journal::read_retired(const std::filesystem::path& dir) {
  return read_retired_at(AT_FDCWD, (dir / retired_file_name).c_str());
}

Result<RetiredLabels> Journal::retired() const {
  return read_retired_at(dir_fd_.get(), std::string(retired_file_name).c_str());
}

Result<Record> Journal::read_record(std::string_view operation_id) const {
  RecordBuffer buffer;
  return read_at(dir_fd_.get(), file_name(operation_id).c_str(), buffer, KnownType::unknown);
}

Result<std::vector<Record>> Journal::records() const {
  auto found = scan();
  if (found) sort_for_listing(*found);
  return found;
}

Result<std::vector<Record>> Journal::scan() const {
  // The listing runs on the journal's own directory descriptor: the
  // directory listed is the one opened and checked.
  auto listing = posix::DirectoryListing::of_descriptor(dir_fd_.get());
  if (!listing) return std::unexpected(Code::state_unavailable);

  // One buffer for every file of the scan.
  auto buffer = std::make_unique<RecordBuffer>();
  // Reserving room for max_records up front was tried: it saves the moves of
  // growth but raised the server's peak memory over repeated listings by
  // 2 MiB (the allocator then serves the large block from the heap).
  std::vector<Record> found;
  found.reserve(256);
  std::optional<Code> stopped;
  auto walked = listing->each([&](const posix::DirectoryEntry& entry) {
    if (!is_record_name(entry.name)) return true;
    if (found.size() >= max_records) {
      stopped = Code::state_capacity_reached;
      return false;
    }
    const KnownType known = entry.type == DT_REG ? KnownType::regular : KnownType::unknown;
    auto record = read_at(dir_fd_.get(), entry.name.data(), *buffer, known);
    if (!record) {
      stopped = record.error();
      return false;
    }
    found.push_back(std::move(*record));
    return true;
  });
  if (!walked) return std::unexpected(Code::state_unavailable);
  if (stopped) return std::unexpected(*stopped);
  return found;
}

Result<std::optional<Saved>> Journal::existing(const Input& input) const {
  const std::string name = file_name(input.operation_id);
  struct stat st {};
  if (::fstatat(dir_fd_.get(), name.c_str(), &st, 0) != 0) {
    if (errno == ENOENT) return std::optional<Saved>{};
    return std::unexpected(Code::state_unavailable);
  }
  RecordBuffer buffer;
  auto stored = read_at(dir_fd_.get(), name.c_str(), buffer, KnownType::unknown);
  if (!stored) return std::unexpected(stored.error());
  Record& found = *stored;
  if (found.input.n != input.n || found.input.label != input.label ||
      found.input.operation_id != input.operation_id) {
    return std::unexpected(Code::operation_conflict);
  }
  if (found.deleted) return std::unexpected(Code::secret_deleted);
  if (!found.receipt) return std::unexpected(Code::operation_interrupted_or_failed);
  return std::optional<Saved>(std::move(*found.receipt));
}

Result<Record> Journal::begin(const Input& input) {
  // Numbering needs every record read and checked, not their order.
  auto all = scan();
  if (!all) return std::unexpected(all.error());
  if (all->size() >= max_records) return std::unexpected(Code::state_capacity_reached);

  // Every record of the label counts, failed and deleted ones included, and
  // so does what the retired labels keep of it (the newest version of a label
  // whose records were all pruned), so a version is never handed out twice.
  std::uint64_t highest = 0;
  bool has_records = false;
  for (const Record& r : *all) {
    if (r.input.label != input.label) continue;
    highest = std::max(highest, r.version);
    has_records = true;
  }
  auto retired_labels = retired();
  if (!retired_labels) return std::unexpected(retired_labels.error());
  highest = std::max(highest, retired_labels->numbered_above(input.label, has_records));
  if (highest == std::numeric_limits<std::uint64_t>::max()) {
    return std::unexpected(Code::state_capacity_reached);
  }

  Record record;
  record.input = input;
  record.version = highest + 1;
  auto since_epoch = std::chrono::system_clock::now().time_since_epoch();
  auto seconds = std::chrono::duration_cast<std::chrono::seconds>(since_epoch).count();
  if (seconds >= 0) record.created_at = static_cast<std::uint64_t>(seconds);

  auto written = write(record);
  if (!written) return std::unexpected(written.error());
  return record;
}

Status Journal::write(const Record& record) {
  // Serialized first: a record a scan would refuse (unserializable, or over
  // the size every reader enforces) must never replace a readable one.
  auto text = serialize(record);
  if (!text) return std::unexpected(text.error());
  if (text->size() > max_record_size) return invalid();
  return replace(file_name(record.input.operation_id), *text);
}

Status Journal::replace(const std::string& name, std::string_view text) {
  std::array<std::uint8_t, 16> nonce{};
  if (!os_random(nonce)) return std::unexpected(Code::entropy_unavailable);
  std::string temporary(temporary_prefix);
  temporary.append(crypto::to_hex(nonce));

  UniqueFd fd(::openat(dir_fd_.get(), temporary.c_str(),
                       O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600));
  if (!fd.valid()) return std::unexpected(Code::state_unavailable);
  // From here until the rename succeeds, every way out removes the file.
  TemporaryFile created(dir_fd_.get(), temporary);
  std::span<const std::uint8_t> bytes(reinterpret_cast<const std::uint8_t*>(text.data()),
                                      text.size());
  if (!posix::write_all(fd.get(), bytes) || !posix::sync(fd.get())) {
    return std::unexpected(Code::state_unavailable);
  }
  fd.reset();

  if (::renameat(dir_fd_.get(), temporary.c_str(), dir_fd_.get(), name.c_str()) != 0) {
    return std::unexpected(Code::state_unavailable);
  }
  // The temporary name is gone now; a failing directory flush below leaves
  // nothing to remove.
  created.renamed();
  if (!posix::sync(dir_fd_.get())) return std::unexpected(Code::state_unavailable);
  return {};
}

Result<Pruned> Journal::prune(std::span<const Record> offered) {
  auto retired_labels = retired();
  if (!retired_labels) return std::unexpected(retired_labels.error());

  std::unordered_map<std::string_view, const Record*> by_operation;
  for (const Record& r : offered) by_operation.emplace(r.input.operation_id, &r);

  // One entry per readable record file: what pruning looks at, and the name
  // to remove it by.
  struct Held {
    std::string name;
    std::string label;
    std::uint64_t version = 0;
    bool offered = false;
  };
  std::vector<Held> held;
  std::size_t unreadable = 0;
  auto listing = posix::DirectoryListing::of_descriptor(dir_fd_.get());
  if (!listing) return std::unexpected(Code::state_unavailable);
  auto buffer = std::make_unique<RecordBuffer>();
  auto walked = listing->each([&](const posix::DirectoryEntry& entry) {
    if (!is_record_name(entry.name)) return true;
    const KnownType known = entry.type == DT_REG ? KnownType::regular : KnownType::unknown;
    auto record = read_at(dir_fd_.get(), entry.name.data(), *buffer, known);
    if (!record) {
      ++unreadable;
      return true;
    }
    // Only a record under the name its operation_id gives is the one the
    // owner was shown, and the one a retry would find.
    const auto shown = by_operation.find(record->input.operation_id);
    const bool same = shown != by_operation.end() && *shown->second == *record &&
                      entry.name == file_name(record->input.operation_id);
    held.push_back(
        {std::string(entry.name), std::move(record->input.label), record->version, same});
    return true;
  });
  if (!walked) return std::unexpected(Code::state_unavailable);

  std::vector<PruneCandidate> candidates;
  candidates.reserve(held.size());
  for (const Held& h : held) candidates.push_back({h.label, h.version, h.offered});
  const PrunePlan plan = plan_pruning(candidates, unreadable == 0);
  Pruned result{0, held.size() + unreadable};
  if (plan.removed.empty()) return result;

  // The order of writes is what keeps versions from repeating across a
  // crash: first the retired labels, made durable (temporary file, fsync,
  // rename, directory fsync), then the removals, then the directory fsync
  // that makes them durable. Stopped before the rename, nothing changed;
  // after it, some or all records are still there and the file counts them
  // as well, which numbers nothing lower; the next prune finds them again.
  std::vector<bool> removed(held.size(), false);
  for (std::size_t i : plan.removed) removed[i] = true;
  std::unordered_map<std::string_view, std::uint64_t> kept;
  for (std::size_t i = 0; i < held.size(); ++i) {
    if (removed[i]) continue;
    auto [at, added] = kept.emplace(held[i].label, held[i].version);
    if (!added) at->second = std::max(at->second, held[i].version);
  }
  const RetiredLabels next = retire(*retired_labels, plan.emptied,
                                    [&](std::string_view label) -> std::optional<std::uint64_t> {
                                      const auto at = kept.find(label);
                                      if (at == kept.end()) return std::nullopt;
                                      return at->second;
                                    });
  if (next != *retired_labels) {
    auto text = serialize(next);
    if (!text) return std::unexpected(text.error());
    if (auto replaced = replace(std::string(retired_file_name), *text); !replaced) {
      return std::unexpected(replaced.error());
    }
  }

  for (std::size_t i : plan.removed) {
    if (::unlinkat(dir_fd_.get(), held[i].name.c_str(), 0) != 0) {
      // Gone already: nothing to remove, and nothing to count.
      if (errno == ENOENT) continue;
      return std::unexpected(Code::state_unavailable);
    }
    ++result.removed;
    --result.remaining;
  }
  if (result.removed > 0 && !posix::sync(dir_fd_.get())) {
    return std::unexpected(Code::state_unavailable);
  }
  // The key types of the removed versions go with them. Best effort: a
  // version is never numbered again, so an entry a failure leaves behind
  // names nothing that can be asked for, and the next type recorded drops it.
  std::vector<std::pair<std::string_view, std::uint64_t>> gone;
  gone.reserve(plan.removed.size());
  for (std::size_t i : plan.removed) gone.emplace_back(held[i].label, held[i].version);
  std::sort(gone.begin(), gone.end());
  (void)forget_key_types([&gone](std::string_view label, std::uint64_t version) {
    return std::binary_search(gone.begin(), gone.end(), std::pair(label, version));
  });
  return result;
}

}  // namespace velmorin::journal
