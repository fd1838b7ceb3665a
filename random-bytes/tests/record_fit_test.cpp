// Which private-file directories the journal's records can name: the rule
// itself, and the vault refusing to start on a store that breaks it.

#include "velmorin/random_bytes/record_fit.hpp"

#include <gtest/gtest.h>

#include <string>

#include "velmorin/random_bytes/app.hpp"

namespace velmorin::app {
namespace {

using config::PrivateFile;

TEST(RecordFit, BoundsThePrivateFileDirectoryByTheRecordSize) {
  struct Case {
    const char* name;
    config::Store store;
    bool fits;
  };
  const std::string too_long =
      "store.directory is too long: the journal record of a secret stored there could be larger "
      "than 8192 bytes";
  const Case cases[] = {
      {"short", PrivateFile{"/k"}, true},
      {"ASCII", PrivateFile{"/" + std::string(4000, 'k')}, true},
      {"long ASCII", PrivateFile{"/" + std::string(7000, 'k')}, true},
      {"too long ASCII", PrivateFile{"/" + std::string(7500, 'k')}, false},
      // Bytes that are not UTF-8 reach the reference as U+FFFD, three bytes
      // each; control characters as \u escapes, six.
      {"non-UTF-8 within", PrivateFile{"/" + std::string(2000, '\xff')}, true},
      {"non-UTF-8 beyond", PrivateFile{"/" + std::string(2600, '\xff')}, false},
      {"control characters within", PrivateFile{"/" + std::string(1000, '\x01')}, true},
      {"control characters beyond", PrivateFile{"/" + std::string(1300, '\x01')}, false},
      {"Secret Service", config::LinuxSecretService{}, true},
  };
  for (const auto& c : cases) {
    const auto fits = records_fit(c.store);
    EXPECT_EQ(fits.has_value(), c.fits) << c.name;
    if (!fits) {
      EXPECT_EQ(fits.error().code, Code::invalid_config) << c.name;
      EXPECT_EQ(fits.error().detail, too_long) << c.name;
    }
  }
}

// The configuration's own rules pass; the vault still refuses the store, so
// neither the server nor an owner command starts on it.
TEST(RecordFit, TheVaultRefusesAStoreWhoseRecordsCouldNotBeRead) {
  config::Config config{"/s",         PrivateFile{"/" + std::string(7500, 'k')},
                        "p",          config::Mode::local_only,
                        std::nullopt, {},
                        std::nullopt};
  ASSERT_TRUE(config::Config::validate(config));
  EXPECT_EQ(Vault::create(config).error(), Code::invalid_config);
  EXPECT_EQ(Vault::create(config, nullptr).error(), Code::invalid_config);
  config.store = PrivateFile{"/" + std::string(7000, 'k')};
  EXPECT_TRUE(Vault::create(config).has_value());
}

}  // namespace
}  // namespace velmorin::app
