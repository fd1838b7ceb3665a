/*
 * Runs a recipe's program with secrets delivered through rendered templates. Each run is recorded
 * in a ledger keyed by operation_id and counted against the recipe's approval. RecipeRuns::use
 * takes the ledger lock, answers a repeated operation_id from its record, claims the id, takes a
 * concurrency slot, and checks the program hash and approval. It then counts the use and records
 * the run as running before releasing the lock for revealing, rendering and running. The finish
 * lambda relocks the ledger to write the final state and drop the claim, while list only reports
 * each recipe's approval word.
 */
#include "recipes/use_secret.hpp"

#include <algorithm>
#include <chrono>
#include <map>
#include <memory>

#include "recipes/launch.hpp"
#include "recipes/masker.hpp"
#include "recipes/output_policy.hpp"
#include "recipes/params.hpp"
#include "recipes/program.hpp"
#include "recipes/template.hpp"
#include "velmorin/random_bytes/name_chars.hpp"

namespace velmorin::recipes {

namespace {

std::uint64_t now_ns() {
  const auto since = std::chrono::system_clock::now().time_since_epoch();
  const auto ns = std::chrono::duration_cast<std::chrono::nanoseconds>(since).count();
  return ns < 0 ? 0 : static_cast<std::uint64_t>(ns);
}

// The running count, given back however the use ends.
class Slot {
 public:
  explicit Slot(std::atomic<int>& running) : running_(running) {
    int now = running_.load();
    // On failure, compare_exchange_weak reloads now, so the loop ends either on a successful
    // increment or once the count reaches the limit. With a limit of 4, now 3 becomes 4 and the
    // slot is taken; now 4 is never tried.
    while (now < max_concurrent_runs && !running_.compare_exchange_weak(now, now + 1)) {
    }
    taken_ = now < max_concurrent_runs;
  }
  Slot(const Slot&) = delete;
  Slot& operator=(const Slot&) = delete;
  ~Slot() {
    // Only a slot that incremented the count gives it back.
    if (taken_) running_.fetch_sub(1);
  }
  [[nodiscard]] bool taken() const { return taken_; }

 private:
  std::atomic<int>& running_;
  bool taken_ = false;
};

UseOutcome outcome_of(const RunRecord& record) {
  // A record without a duration reports zero.
  return UseOutcome{record.state, record.exit_code, record.duration_s.value_or(0), std::nullopt};
}

// A finished record's answer to a repeated operation_id.
std::expected<UseOutcome, UseFailure> repeated(const RunRecord& record, std::string_view recipe) {
  // Reusing an id for another recipe is a conflict, not a replay.
  if (record.recipe != recipe) return std::unexpected(Code::operation_conflict);
  // A record ended as not_run, such as after a failed reveal, is never replayed as an outcome.
  if (record.state == RunState::not_run) {
    return std::unexpected(Code::operation_interrupted_or_failed);
  }
  return outcome_of(record);
}

RunState state_of(RunStatus status) {
  switch (status) {
    case RunStatus::succeeded: return RunState::succeeded;
    case RunStatus::failed: return RunState::failed;
    case RunStatus::timed_out: return RunState::timed_out;
  }
  return RunState::failed;
}

// The forms each secret is written in by the recipe's templates.
std::map<std::string, std::vector<DeliveredForm>> delivered_forms(const Recipe& recipe) {
  std::map<std::string, std::vector<DeliveredForm>> forms;
  const auto scan = [&](const Template& tmpl) {
    for (const Piece& piece : tmpl.pieces) {
      const auto* reference = std::get_if<Reference>(&piece);
      if (reference == nullptr) continue;
      DeliveredForm form = DeliveredForm::raw;
      switch (reference->encoding) {
        case Encoding::raw: form = DeliveredForm::raw; break;
        case Encoding::hex: form = DeliveredForm::hex; break;
        case Encoding::base64: form = DeliveredForm::base64; break;
        case Encoding::base64url: form = DeliveredForm::base64url; break;
        case Encoding::base32: form = DeliveredForm::base32; break;
      }
      auto& list = forms[reference->secret];
      // Each form is listed once per secret, in first-seen order: a secret written as hex in two
      // templates gets one hex entry.
      if (std::find(list.begin(), list.end(), form) == list.end()) list.push_back(form);
    }
  };
  if (recipe.stdin_template) scan(*recipe.stdin_template);
  for (const auto& [key, tmpl] : recipe.fds) scan(tmpl);
  for (const auto& [name, tmpl] : recipe.env) scan(tmpl);
  return forms;
}

// A run's output under an allowlist or masked rule: one masker and one
// limit per stream, fed as the pipes give.
class OutputCollector {
 public:
  // out_ and err_ are built from patterns_ and the allowlists, so those members are declared, and
  // so initialized, before them. Copying is deleted so nothing can point into a copied collector.
  OutputCollector(MaskPatterns patterns, const OutputRule& rule, Allowlist out, Allowlist err)
      : patterns_(std::move(patterns)),
        out_allow_(std::move(out)),
        err_allow_(std::move(err)),
        out_(patterns_, rule.mode, &out_allow_),
        err_(patterns_, rule.mode, &err_allow_) {}
  OutputCollector(const OutputCollector&) = delete;
  OutputCollector& operator=(const OutputCollector&) = delete;

  void feed(Stream stream, std::span<const std::uint8_t> chunk) {
    (stream == Stream::out ? out_ : err_).feed(chunk);
  }
  PassedOutput finish() {
    // Both maskers are finished before their lines are read, so partial lines still held are
    // settled first.
    out_.finish();
    err_.finish();
    return PassedOutput{PassedStream{out_.lines(), out_.withheld(), out_.dropped()},
                        PassedStream{err_.lines(), err_.withheld(), err_.dropped()}};
  }

 private:
  MaskPatterns patterns_;
  Allowlist out_allow_, err_allow_;
  StreamOutput out_, err_;
};

}  // namespace

std::string_view approval_word(ApprovalState state) noexcept {
  switch (state) {
    case ApprovalState::not_approved: return "not_approved";
    case ApprovalState::approved: return "approved";
    case ApprovalState::recipe_changed:
    // Both kinds of change map to "stale", and both ways a lease ends map to "lease_ended".
    case ApprovalState::program_changed: return "stale";
    case ApprovalState::expired:
    case ApprovalState::used_up: return "lease_ended";
  }
  return {};
}

Result<RecipeRuns::Listing> RecipeRuns::list() const {
  const config::Config& config = vault_.config();
  if (!config.recipes) return std::unexpected(Code::recipes_invalid);
  auto file = load_recipes(*config.recipes);
  if (!file) return std::unexpected(Code::recipes_invalid);
  auto approvals = Approvals::open(config.state_dir);
  if (!approvals) return std::unexpected(approvals.error());
  Listing out{std::move(*file), {}};
  // Approval times are judged in whole seconds.
  const auto now = static_cast<std::uint64_t>(now_ns() / 1000000000);
  for (const Recipe& recipe : out.file.recipes) {
    auto approval = approvals->load(recipe.id);
    if (!approval) return std::unexpected(approval.error());
    auto program = open_program(recipe.program);
    if (!program ||
        (recipe.program_sha256 && *recipe.program_sha256 != hex_digest(program->sha256))) {
      out.approval.emplace_back("program_unusable");
      continue;
    }
    out.approval.emplace_back(approval_word(
        judge(*approval ? &**approval : nullptr, recipe, hex_digest(program->sha256), now)));
  }
  return out;
}

std::expected<UseOutcome, UseFailure> RecipeRuns::use(const UseRequest& request) const {
  const config::Config& config = vault_.config();
  if (!is_name(request.operation_id, 128)) return std::unexpected(Code::invalid_operation_id);
  if (!config.recipes) return std::unexpected(Code::recipes_invalid);
  auto file = load_recipes(*config.recipes);
  if (!file) return std::unexpected(Code::recipes_invalid);
  const Recipe* recipe = file->find(request.recipe);
  if (recipe == nullptr) return std::unexpected(Code::recipe_not_found);
  auto params = match_params(*recipe, request.params);
  if (!params) return std::unexpected(ParamsRejected{std::move(params.error())});

  auto ledger = Ledger::open(config.state_dir);
  if (!ledger) return std::unexpected(ledger.error());
  // The lock spans find through write, so two processes cannot both record the same id.
  auto ledger_lock = ledger->lock();
  if (!ledger_lock) return std::unexpected(ledger_lock.error());
  auto earlier = ledger->find(request.operation_id);
  if (!earlier) return std::unexpected(earlier.error());
  // A finished record answers the request without running the program again.
  if (*earlier && (*earlier)->state != RunState::running) {
    return repeated(**earlier, recipe->id);
  }
  auto claim = ledger->claim(request.operation_id);
  if (!claim) return std::unexpected(claim.error());
  if (!*claim) return std::unexpected(Code::vault_busy);  // running in another process
  // The id is still marked running, yet the claim was free to take.
  if (*earlier) {
    // Left running by a process that is gone: never run again silently.
    if ((*earlier)->recipe != recipe->id) return std::unexpected(Code::operation_conflict);
    return std::unexpected(Code::operation_interrupted_or_failed);
  }
  // A refusal before the run is recorded leaves no claim file behind.
  bool recorded = false;
  const Ledger& runs = *ledger;
  const std::string& operation_id = request.operation_id;
  struct ClaimFile {
    const Ledger& ledger;
    const std::string& operation_id;
    const bool& recorded;
    // The destructor runs on every return below. Once recorded is true, it leaves the claim for
    // finish to drop. It refers to locals declared before it, which outlive it.
    ~ClaimFile() {
      if (!recorded) ledger.forget_claim(operation_id);
    }
  } claim_file{runs, operation_id, recorded};

  Slot slot(running_);
  // The slot is given back by its destructor on any return from here on.
  if (!slot.taken()) return std::unexpected(Code::vault_busy);

  auto program = open_program(recipe->program);
  // A program that can no longer be opened counts as a stale approval.
  if (!program) return std::unexpected(Code::recipe_approval_stale);
  const std::string program_hash = hex_digest(program->sha256);
  if (recipe->program_sha256 && *recipe->program_sha256 != program_hash) {
    return std::unexpected(Code::recipe_approval_stale);
  }
  auto approvals = Approvals::open(config.state_dir);
  if (!approvals) return std::unexpected(approvals.error());
  auto approval = approvals->load(recipe->id);
  if (!approval) return std::unexpected(approval.error());
  const std::uint64_t started = now_ns();
  const ApprovalState state =
      judge(*approval ? &**approval : nullptr, *recipe, program_hash, started / 1000000000);
  if (auto code = refusal(state)) return std::unexpected(*code);

  auto held = ledger->count();
  if (!held) return std::unexpected(held.error());
  // max_runs bounds how many records the ledger may hold.
  if (*held >= max_runs) return std::unexpected(Code::state_capacity_reached);

  // The use is counted, then the run recorded, before anything is read.
  Approval counted = **approval;
  ++counted.uses;
  // The use is saved before the record is written, so a failure or crash after this point leaves
  // the use counted.
  if (auto ok = approvals->save(counted); !ok) return std::unexpected(ok.error());
  RunRecord record;
  record.operation_id = request.operation_id;
  record.recipe = recipe->id;
  record.recipe_sha256 = hex_digest(recipe->canonical_sha256);
  record.program_sha256 = program_hash;
  for (const auto& [name, input] : recipe->secrets) {
    record.secrets.push_back(UsedSecret{name, input.label, input.version});
  }
  record.client = request.client;
  record.started_ns = started;
  record.state = RunState::running;
  if (auto ok = ledger->write(record); !ok) return std::unexpected(ok.error());
  recorded = true;
  // The lock is let go for the reveal and the run, so other operation ids are not held up by a
  // long program.
  ledger_lock->release();

  // Ends the record, whatever happened, under the ledger's lock.
  const auto finish = [&](RunState end, std::optional<int> exit_code,
                          std::optional<std::uint64_t> duration,
                          std::optional<Code> error) -> Status {
    record.state = end;
    record.exit_code = exit_code;
    record.duration_s = duration;
    if (error) record.error = std::string(code_word(*error));
    auto lock = ledger->lock();
    if (!lock) return std::unexpected(lock.error());
    auto ok = ledger->write(record);
    // The claim is dropped even when the write failed, and the write's status is what finish
    // returns.
    ledger->forget_claim(request.operation_id);
    return ok;
  };

  // Each read takes the journal lock for itself and gives it back at once.
  SecretValues values;
  std::map<std::string, bool> imported;
  for (std::size_t i = 0; i < record.secrets.size(); ++i) {
    UsedSecret& used = record.secrets[i];
    auto revealed = vault_.reveal(used.label, used.version);
    if (!revealed) {
      (void)finish(RunState::not_run, std::nullopt, std::nullopt, revealed.error());
      return std::unexpected(revealed.error());
    }
    // The record keeps the version reveal returned, not only the one the recipe asked for.
    used.version = revealed->record.version;
    // A secret counts as imported only when its receipt says so; this flag is handed to the masker
    // below.
    imported[used.name] = revealed->record.receipt &&
                          revealed->record.receipt->entropy_mode == journal::EntropyMode::imported;
    values.emplace(used.name, std::move(revealed->bytes));
  }

  Launch launch;
  launch.program = &*program;
  launch.argv0 = recipe->program;
  std::vector<std::string> fd_keys;
  for (const auto& [key, tmpl] : recipe->fds) {
    fd_keys.push_back(key);
    // fd_keys and fd_files grow together, so a key's position in fd_keys is its file's index: with
    // keys a then b, an FdArg naming b becomes FdPath{1}.
    launch.fd_files.push_back(render(tmpl, values));
  }
  for (const Arg& arg : recipe->args) {
    if (const auto* text = std::get_if<std::string>(&arg)) {
      launch.args.emplace_back(*text);
    } else if (const auto* param = std::get_if<ParamArg>(&arg)) {
      launch.args.emplace_back(params->at(param->name));
    } else {
      const auto& key = std::get<FdArg>(arg).key;
      const auto at = std::find(fd_keys.begin(), fd_keys.end(), key);
      launch.args.emplace_back(FdPath{static_cast<std::size_t>(at - fd_keys.begin())});
    }
  }
  for (const auto& [name, tmpl] : recipe->env) {
    // The NAME=value entry is built in a SecretBuffer so the rendered secret never sits in an
    // ordinary string.
    SecretBuffer entry = SecretBuffer::copy_of(std::string_view(name));
    entry.push_back('=');
    const SecretBuffer value = render(tmpl, values);
    entry.append(value.span());
    launch.env.push_back(std::move(entry));
  }
  if (recipe->stdin_template) launch.stdin_bytes = render(*recipe->stdin_template, values);
  launch.cwd = recipe->cwd;
  launch.timeout = std::chrono::seconds(recipe->timeout_s);

  // Output is passed on only when every secret of the run can be masked;
  // a secret too short to mask makes the run status-only.
  std::unique_ptr<OutputCollector> collector;
  if (recipe->output.mode != OutputMode::status) {
    const auto forms = delivered_forms(*recipe);
    std::vector<MaskedSecret> secrets;
    for (const auto& [name, bytes] : values) {
      const auto at = forms.find(name);
      secrets.push_back(
          MaskedSecret{bytes.span(), imported[name],
                       at == forms.end() ? std::vector<DeliveredForm>{} : at->second});
    }
    auto patterns = MaskPatterns::build(secrets);  // refuses a secret shorter than kMinMaskedBytes
    auto out = Allowlist::compile(recipe->output.stdout_patterns);
    auto err = Allowlist::compile(recipe->output.stderr_patterns);
    // If the patterns or either allowlist cannot be built, no collector is made and output is not
    // passed on; the run still happens.
    if (patterns && out && err) {
      collector = std::make_unique<OutputCollector>(std::move(*patterns), recipe->output,
                                                    std::move(*out), std::move(*err));
      // The lambda captures collector by reference; collector lives until after run returns.
      launch.on_output = [&collector](Stream stream, std::span<const std::uint8_t> chunk) {
        collector->feed(stream, chunk);
      };
    }
  }
  values.clear();  // the rendered copies and the masker's windows are all the run needs

  auto ran = run(std::move(launch));
  UseOutcome outcome;
  if (ran) {
    outcome.state = state_of(ran->status);
    outcome.exit_code = ran->exit_code;
    // The count is rounded half up to thousands: 1499 gives 1 and 1500 gives 2.
    outcome.duration_s = static_cast<std::uint64_t>((ran->duration.count() + 500) / 1000);
    if (collector) outcome.output = collector->finish();
  } else {
    // The program never started (or its directory could not be entered):
    // the run failed, with no exit code.
    outcome.state = RunState::failed;
  }
  // If the final record cannot be written, that error is returned instead of the outcome, even
  // though the program ran.
  if (auto ok = finish(outcome.state, outcome.exit_code, outcome.duration_s, std::nullopt); !ok) {
    return std::unexpected(ok.error());
  }
  return outcome;
}

}  // namespace velmorin::recipes
