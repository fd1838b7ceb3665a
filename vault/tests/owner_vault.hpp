#pragma once
// Test fixture: a throwaway vault for the owner commands. A private-file
// store and a journal whose records are written directly in the record file
// format, so the commands are tested against files they did not write.

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <vector>

#include "terminal.hpp"
#include "velmorin/test_support/vault_dir.hpp"
#include "velmorin/sealed_core/crypto.hpp"

namespace velmorin::test {

// A 20-byte seed, the size authenticator apps expect, with bytes from every
// range (text, zero, high bit) so encodings and codes see them all.
inline const std::vector<std::uint8_t> seed20 = {0x48, 0x65, 0x6c, 0x6c, 0x6f, 0x21, 0xde,
                                                 0xad, 0xbe, 0xef, 0x00, 0x01, 0x02, 0x03,
                                                 0xfc, 0xfd, 0xfe, 0xff, 0x10, 0x80};

struct JournalEntry {
  JournalEntry(std::string label_, std::uint64_t version_, unsigned n_)
      : label(std::move(label_)), version(version_), n(n_) {}
  JournalEntry&& with(auto&& change) && {
    change(*this);
    return std::move(*this);
  }

  std::string label;
  std::uint64_t version = 1;
  unsigned n = 20;
  bool saved = true;                 // has a receipt
  std::optional<std::string> error;  // the recorded failure of an unsaved record
  std::optional<std::uint64_t> created_at;
  bool deleted = false;
  std::string entropy_mode = "local_only";
  std::string reference;  // empty: the key file's path
  std::string backend = "private_file";
};

class OwnerVault : public ::testing::Test {
 protected:
  void SetUp() override { write_file(config_, vault_config_text(state_, keys_)); }

  // Key files and records are written as the vault writes them: owner-only.
  static void write_file(const std::filesystem::path& path, std::string_view bytes) {
    velmorin::test::write_file(path, bytes, 0600);
  }

  std::filesystem::path key_path(const std::string& label, std::uint64_t version) const {
    return keys_ / (label + "#" + std::to_string(version) + ".key");
  }

  // The record file of `entry`, under the name the journal derives from its
  // operation id.
  void add_record(const JournalEntry& entry) {
    const std::string operation_id = "op-" + entry.label + "-" + std::to_string(entry.version);
    nlohmann::ordered_json record;
    record["input"] = {{"label", entry.label}, {"n", entry.n}, {"operation_id", operation_id}};
    record["version"] = entry.version;
    if (entry.saved) {
      nlohmann::ordered_json receipt;
      receipt["reference"] =
          entry.reference.empty() ? key_path(entry.label, entry.version).string() : entry.reference;
      receipt["label"] = entry.label;
      receipt["version"] = entry.version;
      receipt["bytes"] = entry.n;
      receipt["backend"] = entry.backend;
      receipt["entropy_mode"] = entry.entropy_mode;
      receipt["format"] = "raw";
      record["receipt"] = receipt;
    } else {
      record["receipt"] = nullptr;
    }
    record["error"] = entry.error ? nlohmann::ordered_json(*entry.error) : nullptr;
    record["created_at"] = entry.created_at ? nlohmann::ordered_json(*entry.created_at) : nullptr;
    if (entry.deleted) record["deleted"] = true;
    write_file(record_path(operation_id), record.dump());
  }

  std::filesystem::path record_path(const std::string& operation_id) const {
    return state_ / ("op-" + crypto::to_hex(crypto::sha256(operation_id)) + ".json");
  }

  std::string read_file(const std::filesystem::path& path) const {
    std::ifstream in(path, std::ios::binary);
    return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
  }

  // A saved record and its key file.
  void add_secret(const std::string& label, std::uint64_t version,
                  const std::vector<std::uint8_t>& bytes) {
    add_record(
        JournalEntry(label, version, static_cast<unsigned>(bytes.size())).with([](JournalEntry& r) {
          r.created_at = 1735689600;
        }));
    write_file(key_path(label, version),
               std::string_view(reinterpret_cast<const char*>(bytes.data()), bytes.size()));
  }

  // The session bus of a private keyring session is passed on, so commands
  // reach the same Secret Service as the test itself.
  std::vector<std::string> env() const {
    std::vector<std::string> vars = {"HOME=" + root_.string(), "PATH=/usr/bin:/bin",
                                     "ASAN_OPTIONS=detect_leaks=1"};
    if (const char* bus = std::getenv("DBUS_SESSION_BUS_ADDRESS")) {
      vars.push_back(std::string("DBUS_SESSION_BUS_ADDRESS=") + bus);
    }
    return vars;
  }

  OwnerResult owner(std::vector<std::string> args, std::string typed = {}, bool stdin_tty = true,
                    bool stdout_tty = true) const {
    args.push_back("--config");
    args.push_back(config_.string());
    return run_owner(VELMORIN_VAULT_BIN,
                     {std::move(args), env(), stdin_tty, stdout_tty, std::move(typed)});
  }

  const VaultDir vault_dir_;
  const std::filesystem::path root_ = vault_dir_.path();
  const std::filesystem::path state_ = vault_dir_.state();
  const std::filesystem::path keys_ = vault_dir_.keys();
  const std::filesystem::path config_ = root_ / "config.json";
};

}  // namespace velmorin::test
