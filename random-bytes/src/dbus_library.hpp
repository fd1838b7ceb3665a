#pragma once
// libdbus, loaded at run time. A vault that keeps its secrets in private files
// never maps D-Bus code: the library is opened with dlopen on the first
// Secret Service call, and the few functions the client uses are looked up
// once into one table. The headers give the types; nothing links libdbus.

#include <dbus/dbus.h>
#include <sys/types.h>

#include <cstdint>
#include <expected>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <utility>
#include <vector>

namespace velmorin::secret_service::detail {

// The longest wait for any one answer on the bus, the bus's own greeting
// included. A service that needs longer is treated as absent: a caller is
// never left waiting on a stuck bus or daemon.
inline constexpr int reply_timeout_ms = 5000;

#define VELMORIN_DBUS_SYMBOLS(X)                                                           \
  X(error_init) X(error_free) X(error_is_set) X(validate_utf8) X(bus_set_unique_name)      \
  X(connection_open_private) X(connection_close) X(connection_unref)                       \
  X(connection_get_is_connected) X(connection_get_is_authenticated) X(connection_read_write) \
  X(connection_set_exit_on_disconnect)                                                     \
  X(connection_send_with_reply_and_block) X(connection_pop_message)                        \
  X(message_new_method_call) X(message_unref) X(message_has_signature) X(message_iter_init) \
  X(message_iter_init_append) X(message_iter_append_basic) X(message_iter_append_fixed_array) \
  X(message_iter_open_container) X(message_iter_close_container) X(message_iter_get_arg_type) \
  X(message_iter_get_element_type) X(message_iter_get_basic) X(message_iter_get_fixed_array) \
  X(message_iter_recurse) X(message_iter_next)

struct DbusLibrary {
#define VELMORIN_DBUS_FIELD(name) decltype(&::dbus_##name) name = nullptr;
  VELMORIN_DBUS_SYMBOLS(VELMORIN_DBUS_FIELD)
#undef VELMORIN_DBUS_FIELD
};

// The table, filled on the first call; nullptr when libdbus-1.so.3 or one of
// the functions is missing. The library stays loaded for the process's life.
[[nodiscard]] const DbusLibrary* dbus_library() noexcept;

struct MessageUnref {
  const DbusLibrary* dbus;
  void operator()(DBusMessage* message) const noexcept { dbus->message_unref(message); }
};
using BusMessage = std::unique_ptr<DBusMessage, MessageUnref>;

// A private connection to the session bus, closed and released on
// destruction. Private, so that no other code in the process shares it and
// closing it ends every Secret Service session it opened.
class BusConnection {
 public:
  BusConnection(const DbusLibrary& dbus, DBusConnection* connection) noexcept
      : dbus_(&dbus), connection_(connection) {}
  BusConnection(BusConnection&& other) noexcept
      : dbus_(other.dbus_), connection_(std::exchange(other.connection_, nullptr)) {}
  BusConnection& operator=(BusConnection&&) = delete;
  ~BusConnection();

  [[nodiscard]] const DbusLibrary& dbus() const noexcept { return *dbus_; }

  // A method call to `destination`; empty only when memory runs out.
  [[nodiscard]] BusMessage method(const char* destination, const char* path, const char* interface,
                               const char* member) const;
  // Sends `call` and waits at most `timeout_ms` for the reply. The
  // connection must be authenticated (connect_session_bus returns it so):
  // libdbus waits without end to send on one that is not. An error
  // reply, a timeout or a broken connection give an empty BusMessage, with the
  // D-Bus error name in `error_name` when one is asked for and known.
  // Whatever else came in meanwhile (the bus's greeting signal, a reply that
  // came after its call gave up) is dropped, so a connection kept for a
  // process's life does not pile them up.
  [[nodiscard]] BusMessage send(const BusMessage& call, int timeout_ms,
                             std::string* error_name = nullptr) const;
  // False once the bus has gone away; such a connection never comes back.
  [[nodiscard]] bool connected() const noexcept;

 private:
  const DbusLibrary* dbus_;
  DBusConnection* connection_;
};

// Message arguments. Appending fails only when memory runs out; a message
// left half-built is then simply released. Strings must have been checked
// (libdbus aborts the process on invalid UTF-8).
bool append_string(const DbusLibrary& dbus, DBusMessageIter* it, int type, const char* text);
bool append_bytes(const DbusLibrary& dbus, DBusMessageIter* it, std::span<const std::uint8_t> data);
// An a{ss} of the given pairs.
bool append_string_map(const DbusLibrary& dbus, DBusMessageIter* it,
                       std::span<const std::pair<const char*, const char*>> entries);

// Readers for a value at `it` whose type the caller has checked (with the
// message's signature). The bytes stay owned by the message.
[[nodiscard]] std::span<const std::uint8_t> read_bytes(const DbusLibrary& dbus, DBusMessageIter* it);
[[nodiscard]] std::vector<std::string> read_paths(const DbusLibrary& dbus, DBusMessageIter* it);
[[nodiscard]] std::string read_path(const DbusLibrary& dbus, DBusMessageIter* it);

// Connects to the user's session bus. When DBUS_SESSION_BUS_ADDRESS is set,
// libdbus finds the bus by its own rules; otherwise (MCP clients often start
// servers with a stripped environment) the user bus socket
// /run/user/<euid>/bus is used when usable_user_bus accepts it. libdbus is
// never left to its last resort, autolaunching a bus for an X11 display.
// A disconnect never ends the process.
enum class ConnectFailure {
  no_library,  // libdbus-1.so.3 or one of its functions is missing
  no_bus,      // no session bus reachable from this environment
};
[[nodiscard]] std::expected<BusConnection, ConnectFailure> connect_session_bus();

// True when `path`, examined without following a symbolic link, is a socket
// owned by `euid`.
[[nodiscard]] bool usable_user_bus(const std::string& path, uid_t euid) noexcept;

}  // namespace velmorin::secret_service::detail
