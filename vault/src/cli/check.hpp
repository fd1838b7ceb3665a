#pragma once
// The owner's `check` command: a diagnosis of everything the vault needs,
// one line per check marked ok or failed, with what is wrong and what to do.
// It shows no secret value (the API key is only tested, never printed),
// needs no terminal and changes nothing: the journal is read without its
// lock, the Secret Service is asked only about its default collection and
// the attributes of the vault's items, the store is compared with the
// journal by names alone (a private directory's listing, those attributes),
// and the remote service is contacted only with --online.

#include <expected>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "cli/options.hpp"
#include "velmorin/random_bytes/secret_service_probe.hpp"

namespace velmorin::cli {

// Runs every check and writes the report to standard output. Returns the exit
// status: 0 when every check holds, 1 otherwise. `path` is the configuration
// location, or why none could be found.
[[nodiscard]] int check(const std::expected<std::filesystem::path, CommandFault>& path,
                        const Options& options);

// What a Secret Service probe found, and what mends it (empty when it found
// the default collection unlocked); a failed store operation names it too.
struct ProbeText {
  std::string why;
  std::string fix;
};
[[nodiscard]] ProbeText explain(const secret_service::ProbeResult& result);

// The hidden argument that makes the program print the Secret Service probe's
// line (secret_service::probe_line) and exit; check runs itself with it in a
// stripped environment.
inline constexpr std::string_view probe_argument = "__secret-service-probe";

// Runs this executable again with only the variables an MCP client started
// by the official SDK passes on (HOME, LOGNAME, PATH, SHELL, TERM, USER) and
// returns what its probe found.
enum class ProbeRunFailure {
  not_started,  // no pipe, or the child could not be spawned
  no_answer,    // the child failed or printed no probe word
};
[[nodiscard]] std::expected<secret_service::ProbeResult, ProbeRunFailure> probe_stripped();

}  // namespace velmorin::cli
