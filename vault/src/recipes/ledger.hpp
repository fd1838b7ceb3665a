#pragma once
// The runs ledger: one record per use_secret operation in the state
// directory's `runs` subdirectory (never among the journal's records or
// under its cap), written crash-safe before the program starts and again
// when it has ended. A record left `running` by a crash is never run again
// under its operation_id. While a run is going, its process holds a lock
// file named for it, so another server sees the run as busy, not as lost.

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "recipes/state_files.hpp"
#include "velmorin/random_bytes/error.hpp"

namespace velmorin::recipes {

inline constexpr std::string_view runs_dir_name = "runs";
inline constexpr std::size_t max_runs = 10000;
inline constexpr std::size_t max_run_record_size = 8192;

enum class RunState { running, succeeded, failed, timed_out, not_run };

[[nodiscard]] std::string_view run_state_word(RunState state) noexcept;

struct UsedSecret {
  std::string name;  // the recipe's name for it
  std::string label;
  std::optional<std::uint64_t> version;  // as read; nullopt while only asked for "latest"
  bool operator==(const UsedSecret&) const = default;
};

struct RunRecord {
  std::string operation_id;
  std::string recipe;
  std::string recipe_sha256;
  std::string program_sha256;
  std::vector<UsedSecret> secrets;
  std::optional<std::string> client;  // the client's name from initialize
  std::uint64_t started_ns = 0;       // since the epoch; orders the ledger
  RunState state = RunState::running;
  std::optional<int> exit_code;
  std::optional<std::uint64_t> duration_s;
  std::optional<std::string> error;  // the code word of a run that never started
  bool operator==(const RunRecord&) const = default;
};

[[nodiscard]] std::string run_text(const RunRecord& record);
[[nodiscard]] Result<RunRecord> parse_run(std::string_view text);

class Ledger {
 public:
  // Opens (making it when absent) the runs subdirectory.
  [[nodiscard]] static Result<Ledger> open(const std::filesystem::path& state_dir);
  // Opens it only when it exists (for the owner's reading commands).
  [[nodiscard]] static Result<std::optional<Ledger>> open_existing(
      const std::filesystem::path& state_dir);

  // The ledger's own lock, held while a record is looked up and written.
  [[nodiscard]] Result<FileLock> lock() const;

  // The record of `operation_id`, or nullopt.
  [[nodiscard]] Result<std::optional<RunRecord>> find(std::string_view operation_id) const;
  [[nodiscard]] Status write(const RunRecord& record) const;
  // Every record, oldest first; files that do not read are counted.
  struct All {
    std::vector<RunRecord> records;
    std::size_t unreadable = 0;
  };
  [[nodiscard]] Result<All> all() const;
  // How many record files the ledger holds.
  [[nodiscard]] Result<std::size_t> count() const;
  // Removes the records of these operations.
  [[nodiscard]] Status remove(const std::vector<std::string>& operation_ids) const;

  // The lock a running operation holds for its whole run: nullopt when
  // another process holds it (the run is going there).
  [[nodiscard]] Result<std::optional<FileLock>> claim(std::string_view operation_id) const;
  // Removes a claim's file once its run is recorded as ended (under the
  // ledger's lock, so no one is about to take it). Best effort.
  void forget_claim(std::string_view operation_id) const;

 private:
  explicit Ledger(StateDir dir) : dir_(std::move(dir)) {}
  StateDir dir_;
};

}  // namespace velmorin::recipes
