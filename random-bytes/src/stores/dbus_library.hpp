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

#define VELMORIN_DBUS_SYMBOLS(X)                                                                   \
  X(error_init)                                                                                    \
  X(error_free) X(error_is_set) X(validate_utf8) X(bus_set_unique_name) X(connection_open_private) \
      X(connection_close) X(connection_unref) X(connection_get_is_connected)                       \
          X(connection_get_is_authenticated) X(connection_read_write)                              \
              X(connection_set_exit_on_disconnect) X(connection_get_unix_fd)                       \
                  X(connection_send_with_reply_and_block) X(connection_pop_message)                \
                      X(message_new_method_call) X(message_unref) X(message_has_signature)         \
                          X(message_iter_init) X(message_iter_init_append)                         \
                              X(message_iter_append_basic) X(message_iter_append_fixed_array)      \
                                  X(message_iter_open_container) X(message_iter_close_container)   \
                                      X(message_iter_get_arg_type)                                 \
                                          X(message_iter_get_element_type)                         \
                                              X(message_iter_get_basic)                            \
                                                  X(message_iter_get_fixed_array)                  \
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
[[nodiscard]] std::span<const std::uint8_t> read_bytes(const DbusLibrary& dbus,
                                                       DBusMessageIter* it);
[[nodiscard]] std::vector<std::string> read_paths(const DbusLibrary& dbus, DBusMessageIter* it);
[[nodiscard]] std::string read_path(const DbusLibrary& dbus, DBusMessageIter* it);

// Connects to the user's session bus: the address in
// DBUS_SESSION_BUS_ADDRESS or, when that is unset (MCP clients often start
// servers with a stripped environment), the user bus socket
// /run/user/<euid>/bus when usable_user_bus accepts it. libdbus is never
// left to its last resort, autolaunching a bus for an X11 display.
//
// Only a bus of the effective user is used. A bus socket's path is a name
// anyone may take once its bus has ended (a /tmp/dbus-... socket of a bus
// started by dbus-launch or dbus-run-session, an abstract socket at any
// time), and whoever listens there would receive the secrets sent to the
// keyring behind it and choose the ones read back. So only the local socket
// entries of the address are tried (bus_address.hpp), in order, each on its
// own, and the kernel's record of who listens on the socket (SO_PEERCRED) is
// asked right after connecting, before a byte of authentication goes out: a
// socket of another user is closed at once and the next entry tried. The
// first entry that connects to a bus of ours and completes the greeting is
// the connection. A disconnect never ends the process.
enum class ConnectFault {
  no_library,       // libdbus-1.so.3 or one of its functions is missing
  no_bus,           // no session bus reachable from this environment
  refused_address,  // no entry of the address is a local socket (tcp:, autolaunch:, ...)
  other_user,       // the only bus that answered belongs to another user
};
struct ConnectFailure {
  ConnectFailure(ConnectFault fault_, uid_t owner_ = 0, std::string address_ = {})
      : fault(fault_), owner(owner_), address(std::move(address_)) {}
  ConnectFault fault;
  uid_t owner;          // other_user: the user listening at `address`
  std::string address;  // other_user: the entry; refused_address: the whole address
};
[[nodiscard]] std::expected<BusConnection, ConnectFailure> connect_session_bus();

// The connection now holding a well-known `name` on the bus, and the user it
// belongs to, as the bus daemon (which checked the connection's credentials
// when it authenticated) knows them. A name with no owner is started once
// by the bus's activation, which runs the service as the bus's own user.
// Calls sent to the unique name reach that one connection and no later
// owner of the name: a unique name is never given out again on that bus.
struct NameOwner {
  std::string unique_name;
  uid_t uid = 0;
};
enum class NameFault {
  no_owner,  // nothing holds the name, and activation did not start anything
  failed,    // the bus did not answer as it should
};
[[nodiscard]] std::expected<NameOwner, NameFault> name_owner(const BusConnection& connection,
                                                             const char* name);

// True when `path`, examined without following a symbolic link, is a socket
// owned by `euid`.
[[nodiscard]] bool usable_user_bus(const std::string& path, uid_t euid) noexcept;

}  // namespace velmorin::secret_service::detail
