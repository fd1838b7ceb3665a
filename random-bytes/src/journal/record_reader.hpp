#pragma once
// Reading one journal file, a record or the retired labels, relative to a
// directory descriptor: the locked journal reads through the directory it
// opened and checked, the owner's inspection through the one it listed.

#include <array>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>

#include "velmorin/random_bytes/error.hpp"
#include "velmorin/random_bytes/journal.hpp"
#include "velmorin/random_bytes/retired_labels.hpp"

namespace velmorin::journal {

// One byte more than a record may have tells a file that grew since fstat.
using RecordBuffer = std::array<std::uint8_t, max_record_size + 1>;

// What the scan knows of a file's type before opening it.
enum class KnownType : bool {
  // Nothing: the opened file is checked with fstat.
  unknown,
  // The directory listing named it a regular file. The journal's directory is
  // the effective user's own with no group or other access, so no one else can
  // put another kind of file under that name before the open; the scan spares
  // itself an fstat per record. Whatever the owner's own processes might do,
  // a directory fails the read and a FIFO reads as empty, both refused below.
  regular,
};

// Reads the record file `name`, relative to the directory `dir_fd` (or an
// absolute path with AT_FDCWD), into `buffer`. Opening first and checking
// what was opened means the file checked is the file read. O_NONBLOCK keeps a
// FIFO planted under a record name from hanging the open; the type check
// then rejects it.
[[nodiscard]] Result<Record> read_at(int dir_fd, const char* name, RecordBuffer& buffer,
                                     KnownType known);

// The text of the small journal file `name` relative to `dir_fd` (or an
// absolute path with AT_FDCWD), with the same care as a record: opened first
// without following a link or waiting on a FIFO, then checked to be a regular
// file of at most `max_size` bytes. nullopt when there is no such file.
[[nodiscard]] Result<std::optional<std::string>> read_small_file_at(int dir_fd, const char* name,
                                                                    std::size_t max_size);

// Reads the retired-labels file `name` relative to `dir_fd` (or an absolute
// path with AT_FDCWD) as read_small_file_at does. A missing file holds no
// labels.
[[nodiscard]] Result<RetiredLabels> read_retired_at(int dir_fd, const char* name);

}  // namespace velmorin::journal
