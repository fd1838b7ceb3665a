// The owner's `init` through the binary: what it creates and with which
// modes, that it never replaces or loosens what exists, the entry it prints,
// and that its self-check is `check` in a client's environment.
#include <sys/stat.h>

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include "terminal.hpp"
#include "velmorin/test_support/temp_dir.hpp"

namespace velmorin::test {
namespace {

unsigned mode_of(const std::filesystem::path& path) {
  struct stat st {};
  if (::lstat(path.c_str(), &st) != 0) return 0;
  return st.st_mode & 07777;
}

std::string read_all(const std::filesystem::path& path) {
  std::ifstream in(path, std::ios::binary);
  return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

class Init : public ::testing::Test {
 protected:
  // No Secret Service answers (the bus address names no socket), so the
  // store is private files: the case that needs no keyring.
  OwnerResult init() const {
    const std::vector<std::string> env = {
        "HOME=" + root_.string(), "PATH=/usr/bin:/bin", "ASAN_OPTIONS=detect_leaks=1",
        "DBUS_SESSION_BUS_ADDRESS=unix:path=" + (root_ / "no-bus").string()};
    return run_owner(VELMORIN_VAULT_BIN,
                     {{"init", "--config", config_.string()}, env, false, false, ""});
  }

  const TestDir dir_;
  const std::filesystem::path root_ = dir_.path();
  // Two directories deep that do not exist yet.
  const std::filesystem::path data_ = root_ / "a" / "b";
  const std::filesystem::path config_ = data_ / "config.json";
};

TEST_F(Init, WritesThePrivateDefaultAndPassesItsSelfCheck) {
  const auto result = init();
  EXPECT_EQ(result.status, 0) << result.out << result.err;
  EXPECT_EQ(result.err, "");
  EXPECT_EQ(mode_of(config_), 0600U);
  for (const auto& dir : {root_ / "a", data_, data_ / "state", data_ / "secrets"}) {
    EXPECT_EQ(mode_of(dir), 0700U) << dir;
  }
  EXPECT_EQ(read_all(config_), "{\n  \"state_dir\": \"" + (data_ / "state").string() +
                                   "\",\n  \"store\": {\"backend\":\"private_file\",\"directory\":\"" +
                                   (data_ / "secrets").string() +
                                   "\"},\n  \"label_prefix\": \"agent-\",\n  \"mode\": "
                                   "\"local_only\",\n  \"tools\": [\"get_public_key\"]\n}\n");
  const std::vector<std::string> lines = {
       "Wrote " + config_.string() + "\n",
        std::string("Store:    private_file (one 0600 file per secret; no Secret Service answered "
                    "on the session bus\n"),
        "      \"command\": \"" + std::filesystem::canonical(VELMORIN_VAULT_BIN).string() +
            "\",\n      \"args\": [\"--config\", \"" + config_.string() + "\"]\n    }\n",
        std::string("ok: handshake and list_secrets through the installed binary\n"),
        std::string("ok: velmorin-vault check passes in the client's environment\n")};
  for (const std::string& line : lines) {
    EXPECT_NE(result.out.find(line), std::string::npos) << line << "\n---\n" << result.out;
  }
  EXPECT_EQ(result.out.find("\"env\""), std::string::npos) << result.out;
}

// What exists stays as it is, also when it is wrong: a loosened state
// directory is not tightened, and the self-check, which is check, fails on
// it with check's fix.
TEST_F(Init, KeepsWhatExistsAndFailsWithChecksFix) {
  ASSERT_EQ(init().status, 0);
  const std::string text =
      "{\"state_dir\":\"" + (data_ / "state").string() +
      "\",\"store\":{\"backend\":\"private_file\",\"directory\":\"" + (data_ / "secrets").string() +
      "\"},\"label_prefix\":\"mine-\",\"mode\":\"local_only\"}";
  {
    std::ofstream out(config_, std::ios::trunc);
    out << text;
  }
  ASSERT_EQ(::chmod((data_ / "state").c_str(), 0755), 0);
  const auto result = init();
  EXPECT_EQ(result.status, 1) << result.out;
  EXPECT_EQ(read_all(config_), text);
  EXPECT_EQ(mode_of(config_), 0600U);
  EXPECT_EQ(mode_of(data_ / "state"), 0755U);
  EXPECT_NE(result.out.find("Keeping the existing configuration: " + config_.string() + "\n"),
            std::string::npos)
      << result.out;
  EXPECT_NE(result.out.find("FAILED: `velmorin-vault check` in the client's environment found:\n"),
            std::string::npos)
      << result.out;
  EXPECT_NE(result.out.find("fix: chmod 700 " + (data_ / "state").string()), std::string::npos)
      << result.out;
  EXPECT_EQ(result.err,
            "velmorin-vault: the self-check failed; the entry above will not work as it is\n");
}

}  // namespace
}  // namespace velmorin::test
