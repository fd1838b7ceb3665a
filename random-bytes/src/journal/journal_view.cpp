#include "velmorin/random_bytes/journal_view.hpp"

#include <algorithm>
#include <memory>
#include <utility>

#include "directory_listing.hpp"
#include "journal/record_reader.hpp"

namespace velmorin::journal {

Result<Inspection> inspect(const std::filesystem::path& dir) {
  // Opened as any listing by path opens a directory; what is listed and read
  // is then that one directory, through its descriptor. The owner's check
  // looks at the path's own status first, and prune removes only through the
  // journal, which opens and checks the directory again under its lock.
  auto listing = posix::DirectoryListing::open(dir.c_str());
  if (!listing) return std::unexpected(Code::state_unavailable);
  const int dir_fd = listing->descriptor();
  auto buffer = std::make_unique<RecordBuffer>();
  Inspection found;
  auto walked = listing->each([&](const posix::DirectoryEntry& entry) {
    if (entry.name.starts_with(Journal::temporary_prefix)) {
      found.temporary.emplace_back(entry.name);
      return true;
    }
    if (!Journal::is_record_name(entry.name)) return true;
    // Each file's own type is checked once it is open: nothing says the
    // directory is the user's own before the owner's check has looked.
    auto record = read_at(dir_fd, entry.name.data(), *buffer, KnownType::unknown);
    if (!record) {
      found.unreadable.push_back({std::string(entry.name), record.error()});
      return true;
    }
    found.records.push_back({std::string(entry.name), std::move(*record)});
    return true;
  });
  if (!walked) return std::unexpected(Code::state_unavailable);
  std::stable_sort(found.records.begin(), found.records.end(),
                   [](const InspectedRecord& a, const InspectedRecord& b) {
                     const int c = a.record.input.label.compare(b.record.input.label);
                     return c != 0 ? c < 0 : a.record.version < b.record.version;
                   });
  std::sort(found.temporary.begin(), found.temporary.end());
  std::sort(found.unreadable.begin(), found.unreadable.end(),
            [](const UnreadableRecord& a, const UnreadableRecord& b) { return a.file < b.file; });
  if (auto retired = read_retired_at(dir_fd, std::string(retired_file_name).c_str()); !retired) {
    found.retired_unreadable = retired.error();
  }
  return found;
}

}  // namespace velmorin::journal
