// Which entries of a session bus address the client may open. Every case is
// also given to libdbus's own parser: the two must agree on what is an
// address at all, so an address libdbus would open is never misread here.
#include "stores/bus_address.hpp"

#include <dbus/dbus.h>
#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

#include "velmorin/random_bytes/shared_library.hpp"

namespace {

using velmorin::secret_service::detail::AddressEntry;
using velmorin::secret_service::detail::parse_bus_address;

// Whether libdbus parses `address` (dbus_parse_address, looked up at run
// time like the client's other functions).
bool libdbus_parses(const std::string& address) {
  const auto library = velmorin::posix::SharedLibrary::open("libdbus-1.so.3");
  if (!library) return false;
  decltype(&::dbus_parse_address) parse = nullptr;
  decltype(&::dbus_address_entries_free) release = nullptr;
  decltype(&::dbus_error_init) error_init = nullptr;
  decltype(&::dbus_error_free) error_free = nullptr;
  library->bind(parse, "dbus_parse_address");
  library->bind(release, "dbus_address_entries_free");
  library->bind(error_init, "dbus_error_init");
  library->bind(error_free, "dbus_error_free");
  EXPECT_TRUE(parse && release && error_init && error_free);
  if (!parse || !release || !error_init || !error_free) return false;
  DBusAddressEntry** entries = nullptr;
  int count = 0;
  DBusError error;
  error_init(&error);
  const bool parsed = parse(address.c_str(), &entries, &count, &error) != FALSE;
  error_free(&error);
  if (parsed) release(entries);
  return parsed;
}

struct Case {
  std::string address;
  // nullopt: not an address; otherwise each entry's text and whether it is
  // a local socket the client may open.
  std::optional<std::vector<std::pair<std::string, bool>>> entries;
};

TEST(BusAddress, OnlyLocalSocketEntriesAreOpened) {
  using Entries = std::vector<std::pair<std::string, bool>>;
  const std::vector<Case> cases = {
      // What dbus-launch, dbus-run-session and the user bus give.
      {"unix:path=/tmp/dbus-AbC123,guid=0123456789abcdef0123456789abcdef",
       Entries{{"unix:path=/tmp/dbus-AbC123,guid=0123456789abcdef0123456789abcdef", true}}},
      {"unix:path=/run/user/1000/bus", Entries{{"unix:path=/run/user/1000/bus", true}}},
      {"unix:abstract=/tmp/dbus-XyZ,guid=00",
       Entries{{"unix:abstract=/tmp/dbus-XyZ,guid=00", true}}},
      // Escaped bytes in a path, and a trailing separator libdbus allows.
      {"unix:path=/tmp/my%20bus%2cx", Entries{{"unix:path=/tmp/my%20bus%2cx", true}}},
      {"unix:path=/tmp/a*b\\c,", Entries{{"unix:path=/tmp/a*b\\c,", true}}},
      {"unix:path=/tmp/a;", Entries{{"unix:path=/tmp/a", true}}},
      // Transports where nobody can be asked who listens, or that find or
      // start a bus by rules of their own.
      {"tcp:host=localhost,port=4711", Entries{{"tcp:host=localhost,port=4711", false}}},
      {"nonce-tcp:host=localhost,port=4711,noncefile=/tmp/n",
       Entries{{"nonce-tcp:host=localhost,port=4711,noncefile=/tmp/n", false}}},
      {"autolaunch:", Entries{{"autolaunch:", false}}},
      {"launchd:env=DBUS_LAUNCHD_SESSION_BUS_SOCKET",
       Entries{{"launchd:env=DBUS_LAUNCHD_SESSION_BUS_SOCKET", false}}},
      {"unixexec:path=/bin/sh", Entries{{"unixexec:path=/bin/sh", false}}},
      {"UNIX:path=/tmp/a", Entries{{"UNIX:path=/tmp/a", false}}},
      // unix: entries that say where to listen, or are not one socket.
      {"unix:tmpdir=/tmp", Entries{{"unix:tmpdir=/tmp", false}}},
      {"unix:dir=/tmp", Entries{{"unix:dir=/tmp", false}}},
      {"unix:runtime=yes", Entries{{"unix:runtime=yes", false}}},
      {"unix:", Entries{{"unix:", false}}},
      {"unix:guid=00", Entries{{"unix:guid=00", false}}},
      {"unix:path=/tmp/a,abstract=/tmp/b", Entries{{"unix:path=/tmp/a,abstract=/tmp/b", false}}},
      {"unix:path=/tmp/a,mode=x", Entries{{"unix:path=/tmp/a,mode=x", false}}},
      // libdbus takes the first of two values; which one is meant is unclear.
      {"unix:path=/tmp/a,path=/tmp/b", Entries{{"unix:path=/tmp/a,path=/tmp/b", false}}},
      // libdbus cuts a value at an escaped NUL: another socket than written.
      {"unix:path=/tmp/a%00b", Entries{{"unix:path=/tmp/a%00b", false}}},
      // Lists: each entry on its own, in order.
      {"tcp:host=localhost,port=1;unix:path=/tmp/a",
       Entries{{"tcp:host=localhost,port=1", false}, {"unix:path=/tmp/a", true}}},
      {"unix:path=/tmp/a;autolaunch:;unix:abstract=/b",
       Entries{{"unix:path=/tmp/a", true}, {"autolaunch:", false}, {"unix:abstract=/b", true}}},
      // Not addresses at all.
      {"", std::nullopt},
      {";", std::nullopt},
      {";unix:path=/tmp/a", std::nullopt},
      {"unix:path=/tmp/a;;unix:path=/tmp/b", std::nullopt},
      {"/tmp/dbus-AbC123", std::nullopt},
      {"unix:path", std::nullopt},
      {"unix:path=", std::nullopt},
      {"unix:=/tmp/a", std::nullopt},
      {"unix:,path=/tmp/a", std::nullopt},
      {"unix:path=/tmp/a,,", std::nullopt},
      {"unix:path=/tmp/a b", std::nullopt},
      {"unix:path=/tmp/a=b", std::nullopt},
      {"unix:path=/tmp/a:b", std::nullopt},
      {"unix:path=~/bus", std::nullopt},
      {"unix:path=/tmp/\xc3\xa9", std::nullopt},
      {"unix:path=/tmp/a%2", std::nullopt},
      {"unix:path=/tmp/a%zz", std::nullopt},
      {"unix:path=/tmp/a%", std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.address);
    const auto parsed = parse_bus_address(c.address);
    EXPECT_EQ(parsed.has_value(), c.entries.has_value());
    EXPECT_EQ(libdbus_parses(c.address), c.entries.has_value()) << "libdbus disagrees";
    if (!parsed || !c.entries) continue;
    std::vector<std::pair<std::string, bool>> got;
    for (const AddressEntry& entry : *parsed) got.emplace_back(entry.text, entry.local);
    EXPECT_EQ(got, *c.entries);
  }
}

}  // namespace
