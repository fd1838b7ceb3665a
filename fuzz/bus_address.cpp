// The session bus address from the environment, checked against libdbus's own
// reader (looked up at run time, as the client does): the two accept and
// refuse the same texts and find the same number of entries, and an entry
// taken as a local socket is, for libdbus too, a unix: entry naming exactly
// one path or abstract socket, which its text alone still names.

#include <dbus/dbus.h>

#include <cstring>
#include <string>

#include "stores/bus_address.hpp"
#include "fuzz_check.hpp"
#include "velmorin/random_bytes/shared_library.hpp"

namespace {

struct Libdbus {
  decltype(&::dbus_parse_address) parse = nullptr;
  decltype(&::dbus_address_entries_free) release = nullptr;
  decltype(&::dbus_address_entry_get_method) method = nullptr;
  decltype(&::dbus_address_entry_get_value) value = nullptr;
  decltype(&::dbus_error_init) error_init = nullptr;
  decltype(&::dbus_error_free) error_free = nullptr;
};

const Libdbus& libdbus() {
  static const Libdbus table = [] {
    Libdbus t;
    const auto library = velmorin::posix::SharedLibrary::open("libdbus-1.so.3");
    FUZZ_CHECK(library.has_value());
    library->bind(t.parse, "dbus_parse_address");
    library->bind(t.release, "dbus_address_entries_free");
    library->bind(t.method, "dbus_address_entry_get_method");
    library->bind(t.value, "dbus_address_entry_get_value");
    library->bind(t.error_init, "dbus_error_init");
    library->bind(t.error_free, "dbus_error_free");
    FUZZ_CHECK(t.parse && t.release && t.method && t.value && t.error_init && t.error_free);
    return t;
  }();
  return table;
}

// libdbus's reading of `address`: the entries, or nullptr when it refuses.
struct Parsed {
  DBusAddressEntry** entries = nullptr;
  int count = 0;
  explicit Parsed(const std::string& address) {
    DBusError error;
    libdbus().error_init(&error);
    if (!libdbus().parse(address.c_str(), &entries, &count, &error)) entries = nullptr;
    libdbus().error_free(&error);
  }
  ~Parsed() {
    if (entries != nullptr) libdbus().release(entries);
  }
  Parsed(const Parsed&) = delete;
  Parsed& operator=(const Parsed&) = delete;
};

// The socket a unix: entry names, as "path=..." or "abstract=...".
std::string socket_of(DBusAddressEntry* entry) {
  const char* path = libdbus().value(entry, "path");
  const char* abstract = libdbus().value(entry, "abstract");
  FUZZ_CHECK((path == nullptr) != (abstract == nullptr));
  return path != nullptr ? std::string("path=") + path : std::string("abstract=") + abstract;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const auto text = velmorin::fuzz::text(data, size);
  // An environment variable holds no NUL byte.
  if (text.find('\0') != std::string_view::npos) return 0;
  const std::string address(text);
  const auto ours = velmorin::secret_service::detail::parse_bus_address(address);
  const Parsed theirs(address);
  FUZZ_CHECK(ours.has_value() == (theirs.entries != nullptr));
  if (!ours) return 0;
  FUZZ_CHECK(ours->size() == static_cast<std::size_t>(theirs.count));
  for (std::size_t i = 0; i < ours->size(); ++i) {
    const auto& entry = (*ours)[i];
    if (!entry.local) continue;
    FUZZ_CHECK(std::strcmp(libdbus().method(theirs.entries[i]), "unix") == 0);
    const std::string named = socket_of(theirs.entries[i]);
    const Parsed alone(entry.text);
    FUZZ_CHECK(alone.entries != nullptr && alone.count == 1);
    FUZZ_CHECK(socket_of(alone.entries[0]) == named);
  }
  return 0;
}
