// totp: the RFC 6238 reference values, agreement with oathtool as an
// independent implementation, and the command in a real terminal.
#include <gtest/gtest.h>

#include <chrono>
#include <cstdio>
#include <string>
#include <vector>

#include "cli/encoding.hpp"
#include "cli/totp.hpp"
#include "cli/totp_qr.hpp"
#include "owner_vault.hpp"

namespace velmorin::test {
namespace {

std::string code_at(std::span<const std::uint8_t> seed, std::uint64_t t, unsigned digits = 6) {
  return std::string(cli::totp_code(seed, t, digits).view());
}

// RFC 6238 appendix B, the SHA1 column: 8 digits, seed "12345678901234567890".
TEST(Totp, Rfc6238ReferenceValues) {
  const std::string ascii = "12345678901234567890";
  const std::vector<std::uint8_t> seed(ascii.begin(), ascii.end());
  const std::vector<std::pair<std::uint64_t, std::string>> vectors = {
      {59, "94287082"},         {1111111109, "07081804"}, {1111111111, "14050471"},
      {1234567890, "89005924"}, {2000000000, "69279037"}, {20000000000, "65353130"},
  };
  for (const auto& [t, expected] : vectors) {
    EXPECT_EQ(code_at(seed, t, 8), expected) << t;
    // Six digits are the low six of the same number.
    EXPECT_EQ(code_at(seed, t), expected.substr(2)) << t;
  }
  // The same 30-second step gives the same code; the next one another.
  EXPECT_EQ(code_at(seed, 60), code_at(seed, 89));
  EXPECT_EQ(code_at(seed, 1111111111, 8), "14050471");
  EXPECT_EQ(code_at(seed, 1111111110, 8), "14050471");
}

// The parameters the code uses are the ones the QR code announces.
TEST(Totp, ParametersMatchTheOtpauthUri) {
  const auto uri = cli::otpauth_uri("I", "A", "KEY");
  EXPECT_TRUE(uri.view().ends_with("&algorithm=SHA1&digits=" + std::to_string(cli::totp_digits) +
                                   "&period=" + std::to_string(cli::totp_period)));
}

std::string run(const std::string& command) {
  std::string out;
  FILE* pipe = ::popen(command.c_str(), "r");
  if (pipe == nullptr) return out;
  char buffer[256];
  while (std::fgets(buffer, sizeof buffer, pipe) != nullptr) out += buffer;
  ::pclose(pipe);
  return out;
}

std::uint64_t now() {
  return static_cast<std::uint64_t>(std::chrono::duration_cast<std::chrono::seconds>(
                                        std::chrono::system_clock::now().time_since_epoch())
                                        .count());
}

// oathtool (Debian package oathtool) at fixed times, for seeds of the sizes
// agents create.
TEST(Totp, AgreesWithOathtool) {
  ASSERT_EQ(run("command -v oathtool >/dev/null && echo yes"), "yes\n")
      << "oathtool is needed (Debian package oathtool)";
  for (std::size_t size : {16U, 20U, 32U, 64U}) {
    std::vector<std::uint8_t> seed(size);
    for (std::size_t i = 0; i < size; ++i) seed[i] = static_cast<std::uint8_t>(i * 37 + size);
    const std::string key(cli::base32(seed).view());
    for (std::uint64_t t : {0ULL, 59ULL, 1111111109ULL, 1700000000ULL, 4102444800ULL}) {
      const std::string theirs =
          run("oathtool --totp --base32 -N @" + std::to_string(t) + " " + key);
      EXPECT_EQ(code_at(seed, t) + "\n", theirs) << size << " bytes at " << t;
    }
  }
}

using TotpCommand = OwnerVault;

// The command's code is the one oathtool gives for the same seed at the
// same moment. Whichever side crosses a 30-second boundary, the run is
// repeated, so the comparison never depends on timing.
TEST_F(TotpCommand, PrintsTheCurrentCode) {
  add_secret("agent_totp", 3, seed20);
  add_secret("agent_totp", 4, std::vector<std::uint8_t>(20, 7));
  const std::string key(cli::base32(seed20).view());
  bool compared = false;
  for (int attempt = 0; attempt < 5 && !compared; ++attempt) {
    const auto before = now();
    const auto result = owner({"totp", "agent_totp", "--version", "3"});
    const std::string theirs = run("oathtool --totp --base32 " + key);
    const auto after = now();
    ASSERT_EQ(result.status, 0) << result.err;
    EXPECT_EQ(result.err, "");
    if (before / 30 != after / 30) continue;
    const std::string head = "agent_totp version 3: ";
    ASSERT_TRUE(result.out.starts_with(head)) << result.out;
    EXPECT_EQ(result.out.substr(head.size(), 7), theirs);
    // The seconds left are those of some moment between before and after.
    const std::string tail = result.out.substr(head.size() + 7);
    bool matched = false;
    for (auto t = before; t <= after; ++t) {
      matched =
          matched || tail == "The code changes in " + std::to_string(30 - t % 30) + " seconds.\n";
    }
    EXPECT_TRUE(matched) << tail;
    compared = true;
  }
  EXPECT_TRUE(compared);
  // Without --version: the newest saved version.
  const auto newest = owner({"totp", "agent_totp"});
  EXPECT_TRUE(newest.out.starts_with("agent_totp version 4: ")) << newest.out;
}

TEST_F(TotpCommand, Refusals) {
  add_secret("agent_short", 1, std::vector<std::uint8_t>(15, 1));
  struct Case {
    std::vector<std::string> args;
    bool tty;
    std::string err;
    int status;
  };
  const std::vector<Case> cases = {
      {{"totp", "agent_short"},
       false,
       "velmorin-vault: totp prints a one-time code from a secret, so it runs only in an "
       "interactive terminal. Open a terminal and run it there (not through an agent's shell "
       "tool).\n",
       2},
      {{"totp", "agent_short"},
       true,
       "velmorin-vault: agent_short version 1 has 15 bytes; a TOTP seed needs at least 16 "
       "(create one with n = 20)\n",
       2},
      {{"totp", "agent_none"}, true, "velmorin-vault: secret_not_found: ", 1},
      {{"totp"}, true, "velmorin-vault: a label is required\n\nUsage:", 2},
  };
  for (const auto& c : cases) {
    const auto result = owner(c.args, "", c.tty, c.tty);
    EXPECT_EQ(result.err.substr(0, c.err.size()), c.err);
    EXPECT_EQ(result.out, "");
    EXPECT_EQ(result.status, c.status);
  }
}

}  // namespace
}  // namespace velmorin::test
