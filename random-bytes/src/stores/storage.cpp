#include "velmorin/random_bytes/storage.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <optional>
#include <utility>
#include <variant>

#include "directory_listing.hpp"
#include "velmorin/random_bytes/input_limits.hpp"
#include "velmorin/random_bytes/posix_file.hpp"
#include "velmorin/random_bytes/secret_service.hpp"
#include "velmorin/random_bytes/secret_service_probe.hpp"
#include "velmorin/sealed_core/utf8.hpp"

namespace velmorin::storage {

namespace {

using posix::UniqueFd;

// The largest bound a caller may ask for.
constexpr std::size_t max_secret = input_limits::max_imported_n;

bool valid_size(std::span<const std::uint8_t> bytes, std::size_t max_size) {
  return !bytes.empty() && bytes.size() <= std::min(max_size, max_secret);
}
constexpr std::size_t max_entry = 100;

bool valid_entry(std::string_view entry) {
  if (entry.empty() || entry.size() > max_entry) return false;
  for (char c : entry) {
    bool ok = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') ||
              c == '#' || c == '-' || c == '_';
    if (!ok) return false;
  }
  return true;
}

// The file of an entry in the private-file directory.
std::string file_name(std::string_view entry) {
  std::string name(entry);
  name.append(".key");
  return name;
}

// A path as text; bytes that are not valid UTF-8 are shown as U+FFFD.
std::string lossy_text(std::string_view raw) {
  std::string out;
  out.reserve(raw.size());
  while (!raw.empty()) {
    std::size_t bad = 1;
    std::size_t n = utf8_sequence(raw, &bad);
    if (n == 0) {
      out.append("\xEF\xBF\xBD");
      raw.remove_prefix(bad);
    } else {
      out.append(raw.substr(0, n));
      raw.remove_prefix(n);
    }
  }
  return out;
}

std::expected<Receipt, StoreError> save_secret_service(secret_service::Keyring& client,
                                                       std::string_view entry,
                                                       std::span<const std::uint8_t> bytes) {
  // An existing item is never overwritten: create fails when one matches.
  if (!client.create(service_name, entry, bytes)) return std::unexpected(StoreError::failed);

  // Read back and compare, so a provider that stored something else is a
  // failure rather than a receipt for bytes that cannot be recovered.
  auto stored = client.get(service_name, entry);
  if (!stored || stored->size() != bytes.size() || !stored->equals(bytes)) {
    return std::unexpected(StoreError::failed);
  }
  std::string reference = "vault:";
  reference.append(service_name);
  reference.push_back('/');
  reference.append(entry);
  return Receipt{std::move(reference), config::Backend::linux_secret_service, std::nullopt};
}

}  // namespace

std::string entry_name(std::string_view label, std::uint64_t version) {
  std::string name(label);
  name.push_back('#');
  name.append(std::to_string(version));
  return name;
}

std::string private_reference(const std::filesystem::path& directory, std::string_view entry) {
  return lossy_text((directory / file_name(entry)).native());
}

PrivateDirectory::PrivateDirectory(std::filesystem::path directory, posix::UniqueFd fd) noexcept
    : directory_(std::move(directory)), fd_(std::move(fd)) {}

std::expected<PrivateDirectory, StoreError> PrivateDirectory::open(
    const std::filesystem::path& directory) {
  const std::string& text = directory.native();
  if (text.empty() || text.front() != '/') return std::unexpected(StoreError::out_of_bounds);
  // Opened without following a link, then checked on the descriptor: the
  // directory checked is the directory every file operation below uses.
  UniqueFd fd = posix::open_directory(text.c_str());
  if (!fd.valid()) return std::unexpected(StoreError::unsafe_directory);
  struct stat st {};
  if (::fstat(fd.get(), &st) != 0 || !S_ISDIR(st.st_mode) || (st.st_mode & 0077) != 0 ||
      st.st_uid != ::geteuid()) {
    return std::unexpected(StoreError::unsafe_directory);
  }
  return PrivateDirectory(directory, std::move(fd));
}

std::expected<Receipt, StoreError> PrivateDirectory::save(std::string_view entry,
                                                          std::span<const std::uint8_t> bytes,
                                                          std::size_t max_size) const {
  if (!valid_size(bytes, max_size) || !valid_entry(entry)) {
    return std::unexpected(StoreError::out_of_bounds);
  }
  const std::string name = file_name(entry);
  // O_EXCL with O_NOFOLLOW fails on anything already at the name, a dangling
  // link included, so a save can never replace or redirect a secret.
  UniqueFd fd(::openat(fd_.get(), name.c_str(),
                       O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600));
  if (!fd.valid()) return std::unexpected(StoreError::failed);
  if (!posix::write_all(fd.get(), bytes) || !posix::sync(fd.get())) {
    fd.reset();
    // The removal flushed too: the file's name may be on disk already, and
    // a power loss must not bring back a key file whose record says the
    // save failed. The save has failed whatever the flush says.
    if (::unlinkat(fd_.get(), name.c_str(), 0) == 0) (void)posix::sync(fd_.get());
    return std::unexpected(StoreError::failed);
  }
  if (!posix::sync(fd_.get())) return std::unexpected(StoreError::failed);
  fd.reset();
  return Receipt{private_reference(directory_, entry), config::Backend::private_file, std::nullopt};
}

std::expected<SecretBuffer, StoreError> PrivateDirectory::read(std::string_view entry,
                                                               std::size_t max_size) const {
  max_size = std::min(max_size, max_secret);
  if (!valid_entry(entry)) return std::unexpected(StoreError::failed);
  const std::string name = file_name(entry);
  // Open without following a link and check the opened file, so the file
  // checked is the file read. A link at the name is a failure, not a missing
  // secret; so is a file of another user, whatever it holds.
  UniqueFd fd(::openat(fd_.get(), name.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC));
  if (!fd.valid()) {
    return std::unexpected(errno == ENOENT ? StoreError::missing : StoreError::failed);
  }
  struct stat st {};
  if (::fstat(fd.get(), &st) != 0 || !S_ISREG(st.st_mode) || st.st_uid != ::geteuid()) {
    return std::unexpected(StoreError::failed);
  }
  // One byte more than a secret may have tells a grown file.
  SecretBuffer secret(max_size + 1);
  long got = posix::read_up_to(fd.get(), secret.span());
  if (got <= 0 || static_cast<std::size_t>(got) > max_size)
    return std::unexpected(StoreError::failed);
  secret.resize(static_cast<std::size_t>(got));
  return secret;
}

std::expected<Removed, StoreError> PrivateDirectory::remove(std::string_view entry) const {
  if (!valid_entry(entry)) return std::unexpected(StoreError::failed);
  const std::string name = file_name(entry);
  Removed removed = Removed::deleted;
  if (::unlinkat(fd_.get(), name.c_str(), 0) != 0) {
    if (errno != ENOENT) return std::unexpected(StoreError::failed);
    removed = Removed::already_gone;
  }
  // A removal is durable only once the directory is flushed: a power loss
  // before that may bring the file back, and with it a secret the owner was
  // told is gone. Flushed also when the file was gone already, since an
  // earlier removal whose flush failed may be what took it. A failed flush
  // fails the delete and leaves the record unmarked, for a retry.
  if (!posix::sync(fd_.get())) return std::unexpected(StoreError::failed);
  return removed;
}

FileState PrivateDirectory::inspect(std::string_view entry) const {
  if (!valid_entry(entry)) return FileState::unreadable;
  struct stat st {};
  if (::fstatat(fd_.get(), file_name(entry).c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) {
    return errno == ENOENT ? FileState::missing : FileState::unreadable;
  }
  if (!S_ISREG(st.st_mode)) return FileState::not_a_file;
  if (st.st_uid != ::geteuid()) return FileState::not_owned;
  if ((st.st_mode & 0077) != 0) return FileState::not_private;
  return FileState::secret;
}

std::expected<std::vector<std::string>, StoreError> PrivateDirectory::entries() const {
  auto listing = posix::DirectoryListing::of_descriptor(fd_.get());
  if (!listing) return std::unexpected(StoreError::failed);
  std::vector<std::string> found;
  auto walked = listing->each([&](const posix::DirectoryEntry& entry) {
    if (entry.name.ends_with(".key")) {
      const std::string_view name = entry.name.substr(0, entry.name.size() - 4);
      if (is_entry_name(name)) found.emplace_back(name);
    }
    return true;
  });
  if (!walked) return std::unexpected(StoreError::failed);
  std::sort(found.begin(), found.end());
  return found;
}

bool is_entry_name(std::string_view entry) {
  const std::size_t hash = entry.find('#');
  if (!valid_entry(entry) || hash == std::string_view::npos || hash == 0 ||
      hash + 1 == entry.size()) {
    return false;
  }
  const std::string_view version = entry.substr(hash + 1);
  return std::all_of(version.begin(), version.end(), [](char c) { return c >= '0' && c <= '9'; });
}

namespace {

// Absolute and lexically normal, without a trailing separator: the form in
// which two spellings of one directory compare equal.
std::filesystem::path normal_absolute(const std::filesystem::path& path) {
  std::error_code ignored;
  std::filesystem::path absolute = std::filesystem::absolute(path, ignored);
  if (absolute.empty()) absolute = path;
  std::filesystem::path normal = absolute.lexically_normal();
  if (!normal.has_filename() && normal.has_relative_path()) normal = normal.parent_path();
  return normal;
}

}  // namespace

bool in_directory(std::string_view reference, const std::filesystem::path& directory) {
  const std::filesystem::path file = normal_absolute(std::filesystem::path(std::string(reference)));
  if (!file.has_filename()) return false;
  const std::filesystem::path configured(lossy_text(directory.native()));
  return file.parent_path() == normal_absolute(configured);
}

namespace {

// Runs one operation on the store the configuration names: `on_directory`
// with the configured private directory once it is opened and checked,
// `on_keyring` on the Secret Service. A store this platform has no client
// for is not available. `unopened` is what a directory that cannot be opened
// reports; without it, the directory's own error is passed on.
template <class T, class OnDirectory, class OnKeyring>
std::expected<T, StoreError> on_store(const config::Store& store,
                                      std::optional<StoreError> unopened,
                                      OnDirectory&& on_directory, OnKeyring&& on_keyring) {
  using Result = std::expected<T, StoreError>;
  struct Dispatch {
    std::optional<StoreError> unopened;
    OnDirectory& on_directory;
    OnKeyring& on_keyring;
    Result operator()(const config::PrivateFile& files) const {
      auto directory = PrivateDirectory::open(files.directory);
      if (!directory) return std::unexpected(unopened.value_or(directory.error()));
      return on_directory(*directory);
    }
    Result operator()(const config::LinuxSecretService&) const { return on_keyring(); }
    Result operator()(const config::WindowsCredentialManager&) const {
      return std::unexpected(StoreError::not_available);
    }
    Result operator()(const config::MacosKeychain&) const {
      return std::unexpected(StoreError::not_available);
    }
  };
  return std::visit(Dispatch{unopened, on_directory, on_keyring}, store);
}

}  // namespace

std::expected<std::vector<std::string>, StoreError> stored_entries(const config::Store& store) {
  return on_store<std::vector<std::string>>(
      store, std::nullopt, [](const PrivateDirectory& directory) { return directory.entries(); },
      []() -> std::expected<std::vector<std::string>, StoreError> {
        auto count = secret_service::count_items(service_name);
        if (!count) return std::unexpected(StoreError::failed);
        std::vector<std::string> found;
        for (auto& user : count->users) {
          if (is_entry_name(user)) found.push_back(std::move(user));
        }
        return found;
      });
}

std::expected<Receipt, StoreError> save(const config::Store& store, secret_service::Keyring& client,
                                        std::string_view entry, std::span<const std::uint8_t> bytes,
                                        std::size_t max_size) {
  if (!valid_size(bytes, max_size) || !valid_entry(entry)) {
    return std::unexpected(StoreError::out_of_bounds);
  }
  return on_store<Receipt>(
      store, std::nullopt,
      [&](const PrivateDirectory& directory) { return directory.save(entry, bytes, max_size); },
      [&] { return save_secret_service(client, entry, bytes); });
}

std::expected<SecretBuffer, StoreError> read(const config::Store& store,
                                             secret_service::Keyring& client,
                                             std::string_view entry, std::size_t max_size) {
  if (!valid_entry(entry)) return std::unexpected(StoreError::failed);
  return on_store<SecretBuffer>(
      store, StoreError::failed,
      [&](const PrivateDirectory& directory) { return directory.read(entry, max_size); },
      [&]() -> std::expected<SecretBuffer, StoreError> {
        auto secret = client.get(service_name, entry);
        if (secret) return std::move(*secret);
        return std::unexpected(secret.error() == secret_service::KeyringFailure::missing
                                   ? StoreError::missing
                                   : StoreError::failed);
      });
}

std::expected<Removed, StoreError> remove(const config::Store& store,
                                          secret_service::Keyring& client, std::string_view entry) {
  if (!valid_entry(entry)) return std::unexpected(StoreError::failed);
  return on_store<Removed>(
      store, StoreError::failed,
      [&](const PrivateDirectory& directory) { return directory.remove(entry); },
      [&]() -> std::expected<Removed, StoreError> {
        auto removed = client.remove(service_name, entry);
        if (removed) return Removed::deleted;
        if (removed.error() == secret_service::KeyringFailure::missing)
          return Removed::already_gone;
        return std::unexpected(StoreError::failed);
      });
}

}  // namespace velmorin::storage
