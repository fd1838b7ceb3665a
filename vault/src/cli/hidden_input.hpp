#pragma once
// A value typed at the owner's terminal without being shown: echo off while
// the line is typed, and the terminal's own mode back on every way out.

#include <cstddef>
#include <expected>
#include <string_view>

#include "cli/command_result.hpp"
#include "velmorin/sealed_core/secret_buffer.hpp"

namespace velmorin::cli {

// The longest line read_hidden keeps; the terminal's own line buffer is no
// longer.
inline constexpr std::size_t max_hidden_line = 4096;

// Writes `prompt` to standard output and reads one line from the terminal on
// standard input with echo off, byte by byte so nothing after the line is
// consumed; the line feed that ends it is not kept, and one is written in its
// place, since the owner's Enter is not echoed either. End of input ends the
// line too.
//
// The terminal's mode is restored whatever happens. A signal that ends the
// process (Ctrl-C, Ctrl-\, a hang-up, a termination request) restores it,
// wipes what was read and is then raised again with the action it had
// before. A stop (Ctrl-Z, or a background read or write) restores it while
// the process is stopped; once continued, the typing starts over: input not
// yet read is discarded and the prompt is shown again.
//
// Failure: no_value_read when the mode cannot be read or set, reading fails,
// the line is longer than max_hidden_line, or a signal whose action ends
// nothing (it was ignored before) interrupted it.
[[nodiscard]] std::expected<SecretBuffer, CommandFault> read_hidden(std::string_view prompt);

}  // namespace velmorin::cli
