#include "cli/diagnosis.hpp"

#include <sys/stat.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <cstdio>
#include <cstring>

#include "cli/terminal.hpp"
#include "velmorin/random_bytes/record_fit.hpp"

namespace velmorin::cli {

namespace {

std::string octal_mode(mode_t mode) {
  std::array<char, 8> buffer{};
  std::snprintf(buffer.data(), buffer.size(), "%04o", static_cast<unsigned>(mode & 07777));
  return buffer.data();
}

// Why a path the vault needs cannot be used as it is.
enum class PathFault { missing, link, unexamined };
struct UnusablePath {
  PathFault fault;
  std::errc error{};  // lstat's errno, for unexamined
};

// The status of `path` itself, a symbolic link not followed.
std::expected<struct stat, UnusablePath> status_of(const std::filesystem::path& path) {
  struct stat st {};
  if (::lstat(path.c_str(), &st) != 0) {
    if (errno == ENOENT) return std::unexpected(UnusablePath{PathFault::missing});
    return std::unexpected(UnusablePath{PathFault::unexamined, std::errc{errno}});
  }
  if (S_ISLNK(st.st_mode)) return std::unexpected(UnusablePath{PathFault::link});
  return st;
}

// What to do about each fault of a path the vault needs.
struct UnusableFixes {
  std::string_view missing;  // the finding when it does not exist
  std::string missing_fix;
  std::string_view unexamined_fix;
  std::string link_fix;
};

Finding unusable(const std::string& name, const UnusablePath& path, const UnusableFixes& fixes) {
  switch (path.fault) {
    case PathFault::missing: return {name + ": " + std::string(fixes.missing), fixes.missing_fix};
    case PathFault::link:
      return {name + ": is a symbolic link, which the vault does not follow", fixes.link_fix};
    case PathFault::unexamined:
      return {name + ": cannot be examined (" + std::strerror(static_cast<int>(path.error)) + ")",
              std::string(fixes.unexamined_fix)};
  }
  return {};
}

// The finding, with the chown that mends it (`word` is the path as a shell
// word), when the path `st` describes is not ours.
std::optional<Finding> not_ours(const std::string& name, const std::string& word,
                                const struct stat& st) {
  if (st.st_uid == ::geteuid()) return std::nullopt;
  return Finding{name + ": is owned by user " + std::to_string(st.st_uid) + ", not by you (" +
                     std::to_string(::geteuid()) + ")",
                 std::string("chown ") + std::to_string(::geteuid()) + " " + word + " (as root)"};
}

// The configuration file's own status, as the loader checks it.
std::optional<Finding> config_file_finding(const std::filesystem::path& path) {
  const std::string name = named_path("configuration", path);
  const std::string word = path_word(path);
  const auto status = status_of(path);
  if (!status) {
    return unusable(
        name, status.error(),
        {"the file does not exist", "run the installer, or pass --config with the file's path",
         "make its directory searchable for you",
         "pass --config with the path of the file itself"});
  }
  const struct stat& st = *status;
  if (!S_ISREG(st.st_mode)) {
    return Finding{name + ": is not a regular file", "pass --config with the path of a JSON file"};
  }
  if (static_cast<std::uintmax_t>(st.st_size) > config::max_file_size) {
    return Finding{name + ": is " + std::to_string(st.st_size) + " bytes; at most " +
                       std::to_string(config::max_file_size) + " are allowed",
                   "remove what the configuration does not need"};
  }
  if (auto other = not_ours(name, word, st)) return other;
  if ((st.st_mode & (S_IWGRP | S_IWOTH)) != 0) {
    return Finding{name + ": is writable by group or others (mode " + octal_mode(st.st_mode) + ")",
                   std::string("chmod go-w ") + word};
  }
  return std::nullopt;
}

}  // namespace

std::string path_word(const std::filesystem::path& path) { return shell_word(path.native()); }

std::string named_path(std::string_view what, const std::filesystem::path& dir) {
  return std::string(what) + " " + printable(dir.string());
}

std::expected<config::Config, Finding> diagnose_config(const std::filesystem::path& path) {
  if (auto finding = config_file_finding(path)) return std::unexpected(std::move(*finding));
  auto loaded = config::Config::load_with_detail(path);
  // The vault refuses a store whose records would not fit the journal; that
  // is a finding about the file too.
  if (loaded) {
    if (auto fits = app::records_fit(loaded->store); !fits) {
      loaded = std::unexpected(std::move(fits.error()));
    }
  }
  if (loaded) return std::move(*loaded);
  // The loader says what it refused. The file's status passed just above,
  // so what is left is a file that cannot be read, or its content.
  const config::Problem& problem = loaded.error();
  return std::unexpected(
      Finding{named_path("configuration", path) + ": " + printable(problem.detail),
              problem.code == Code::config_unreadable
                  ? std::string("chmod u+r ") + path_word(path)
                  : std::string("edit the file; `man velmorin-vault` describes every key")});
}

std::optional<Finding> diagnose_private_dir(std::string_view what, std::string_view key,
                                            const std::filesystem::path& dir) {
  const std::string name = named_path(what, dir);
  const std::string word = path_word(dir);
  const auto status = status_of(dir);
  if (!status) {
    return unusable(name, status.error(),
                    {"does not exist", std::string("mkdir -m 700 ") + word,
                     "make its parent directories searchable for you",
                     std::string("set ") + std::string(key) + " to the real directory's path"});
  }
  const struct stat& st = *status;
  if (!S_ISDIR(st.st_mode)) {
    return Finding{name + ": is not a directory",
                   std::string("set ") + std::string(key) +
                       " to a directory, or remove the file and mkdir -m 700 " + word};
  }
  if (auto other = not_ours(name, word, st)) return other;
  if ((st.st_mode & 0077) != 0 || (st.st_mode & 0700) != 0700) {
    return Finding{name + ": has mode " + octal_mode(st.st_mode) +
                       "; only its owner may have access, and all of it",
                   std::string("chmod 700 ") + word};
  }
  return std::nullopt;
}

}  // namespace velmorin::cli
