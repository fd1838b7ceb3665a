#pragma once
// The process shell around the two roles of the executable: the panic hook,
// the hardening that keeps secrets out of core files and memory dumps, and
// the choice between server mode and owner mode.

#include <string_view>

namespace velmorin::entry {

// Makes std::terminate (an uncaught exception on any thread, a noexcept
// violation) write exactly "velmorin-vault: fatal internal error" and a
// newline to standard error and abort without unwinding. Must run first.
void install_panic_hook() noexcept;

// Sets the core-file limit to 0 (soft and hard) and marks the process not
// dumpable. Returns an empty view on success, otherwise the line to print
// (without prefix or newline): "cannot disable core dumps" or "cannot
// disable process memory dumps".
[[nodiscard]] std::string_view harden() noexcept;

// Everything after the panic hook: hardening, mode choice, and either help,
// a usage error, the owner command dispatcher or server mode. Returns the
// process exit status.
[[nodiscard]] int run(int argc, const char* const* argv);

}  // namespace velmorin::entry
