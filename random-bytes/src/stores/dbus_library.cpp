#include "stores/dbus_library.hpp"

#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>

#include "stores/bus_address.hpp"
#include "velmorin/random_bytes/shared_library.hpp"

namespace velmorin::secret_service::detail {

namespace {

// Looks every symbol up; a table with a hole is no table.
bool load(DbusLibrary& table) noexcept {
  const auto library = posix::SharedLibrary::open("libdbus-1.so.3");
  if (!library) return false;
  bool complete = true;
#define VELMORIN_DBUS_LOOKUP(name) complete = library->bind(table.name, "dbus_" #name) && complete;
  VELMORIN_DBUS_SYMBOLS(VELMORIN_DBUS_LOOKUP)
#undef VELMORIN_DBUS_LOOKUP
  return complete;
}

// The session bus address: the variable's value or the user bus socket.
// Empty when neither is there; libdbus is then not asked, as it would end at
// autolaunch.
std::string session_bus_address() {
  if (const char* set = std::getenv("DBUS_SESSION_BUS_ADDRESS"); set != nullptr) return set;
  const uid_t euid = ::geteuid();
  std::string path = "/run/user/";
  path.append(std::to_string(euid));
  path.append("/bus");
  if (!usable_user_bus(path, euid)) return {};
  std::string address = "unix:path=";
  address.append(path);
  return address;
}

// The user of the process that listens on the connection's socket, as the
// kernel recorded it when that process made the socket.
std::optional<uid_t> listener_uid(const DbusLibrary& dbus, DBusConnection* raw) {
  int fd = -1;
  if (!dbus.connection_get_unix_fd(raw, &fd) || fd < 0) return std::nullopt;
  struct ucred credentials {};
  socklen_t size = sizeof credentials;
  if (::getsockopt(fd, SOL_SOCKET, SO_PEERCRED, &credentials, &size) != 0 ||
      size != sizeof credentials) {
    return std::nullopt;
  }
  return credentials.uid;
}

// Milliseconds left until `deadline`; 0 once it has passed.
int left_until(std::chrono::steady_clock::time_point deadline) {
  const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
      deadline - std::chrono::steady_clock::now());
  return left.count() > 0 ? static_cast<int>(left.count()) : 0;
}

// Completes the authentication, then sends the bus's Hello and records the
// unique name it gives, as dbus_bus_register would, all by `deadline`.
// libdbus authenticates on its own when the first message goes out, but
// waits for that without any time limit.
bool register_on_bus(const BusConnection& connection, DBusConnection* raw,
                     std::chrono::steady_clock::time_point deadline) {
  const DbusLibrary& dbus = connection.dbus();
  while (!dbus.connection_get_is_authenticated(raw)) {
    const int left = left_until(deadline);
    // read_write returns after one round of input and output, or at the
    // time limit; false once the connection is closed.
    if (left == 0 || !dbus.connection_read_write(raw, left)) return false;
  }
  const int left = left_until(deadline);
  if (left == 0) return false;
  BusMessage hello =
      connection.method(DBUS_SERVICE_DBUS, DBUS_PATH_DBUS, DBUS_INTERFACE_DBUS, "Hello");
  if (!hello) return false;
  BusMessage reply = connection.send(hello, left);
  DBusMessageIter it;
  if (!reply || !dbus.message_has_signature(reply.get(), "s") ||
      !dbus.message_iter_init(reply.get(), &it)) {
    return false;
  }
  const char* name = nullptr;
  dbus.message_iter_get_basic(&it, &name);
  return name != nullptr && dbus.bus_set_unique_name(raw, name) != FALSE;
}

}  // namespace

const DbusLibrary* dbus_library() noexcept {
  static const DbusLibrary* const table = [] {
    static DbusLibrary loaded;
    return load(loaded) ? &loaded : nullptr;
  }();
  return table;
}

BusConnection::~BusConnection() {
  if (connection_ == nullptr) return;
  dbus_->connection_close(connection_);
  dbus_->connection_unref(connection_);
}

BusMessage BusConnection::method(const char* destination, const char* path, const char* interface,
                                 const char* member) const {
  return BusMessage(dbus_->message_new_method_call(destination, path, interface, member),
                    MessageUnref{dbus_});
}

bool BusConnection::connected() const noexcept {
  return connection_ != nullptr && dbus_->connection_get_is_connected(connection_) != FALSE;
}

BusMessage BusConnection::send(const BusMessage& call, int timeout_ms,
                               std::string* error_name) const {
  DBusError error;
  dbus_->error_init(&error);
  DBusMessage* reply =
      dbus_->connection_send_with_reply_and_block(connection_, call.get(), timeout_ms, &error);
  if (error_name != nullptr && dbus_->error_is_set(&error) && error.name != nullptr) {
    *error_name = error.name;
  }
  dbus_->error_free(&error);
  while (DBusMessage* stray = dbus_->connection_pop_message(connection_)) {
    dbus_->message_unref(stray);
  }
  return BusMessage(reply, MessageUnref{dbus_});
}

bool append_string(const DbusLibrary& dbus, DBusMessageIter* it, int type, const char* text) {
  return dbus.message_iter_append_basic(it, type, &text) != FALSE;
}

bool append_bytes(const DbusLibrary& dbus, DBusMessageIter* it,
                  std::span<const std::uint8_t> data) {
  // libdbus counts in int; no message may come near that anyway.
  if (data.size() > DBUS_MAXIMUM_ARRAY_LENGTH) return false;
  static constexpr std::uint8_t none = 0;
  const std::uint8_t* first = data.empty() ? &none : data.data();
  DBusMessageIter array;
  return dbus.message_iter_open_container(it, DBUS_TYPE_ARRAY, "y", &array) &&
         dbus.message_iter_append_fixed_array(&array, DBUS_TYPE_BYTE, &first,
                                              static_cast<int>(data.size())) &&
         dbus.message_iter_close_container(it, &array);
}

bool append_string_map(const DbusLibrary& dbus, DBusMessageIter* it,
                       std::span<const std::pair<const char*, const char*>> entries) {
  DBusMessageIter array;
  if (!dbus.message_iter_open_container(it, DBUS_TYPE_ARRAY, "{ss}", &array)) return false;
  for (const auto& [key, value] : entries) {
    DBusMessageIter entry;
    if (!dbus.message_iter_open_container(&array, DBUS_TYPE_DICT_ENTRY, nullptr, &entry) ||
        !append_string(dbus, &entry, DBUS_TYPE_STRING, key) ||
        !append_string(dbus, &entry, DBUS_TYPE_STRING, value) ||
        !dbus.message_iter_close_container(&array, &entry)) {
      return false;
    }
  }
  return dbus.message_iter_close_container(it, &array) != FALSE;
}

std::span<const std::uint8_t> read_bytes(const DbusLibrary& dbus, DBusMessageIter* it) {
  DBusMessageIter array;
  dbus.message_iter_recurse(it, &array);
  const std::uint8_t* data = nullptr;
  int count = 0;
  dbus.message_iter_get_fixed_array(&array, &data, &count);
  if (data == nullptr || count <= 0) return {};
  return {data, static_cast<std::size_t>(count)};
}

std::vector<std::string> read_paths(const DbusLibrary& dbus, DBusMessageIter* it) {
  std::vector<std::string> paths;
  DBusMessageIter array;
  dbus.message_iter_recurse(it, &array);
  while (dbus.message_iter_get_arg_type(&array) == DBUS_TYPE_OBJECT_PATH) {
    paths.push_back(read_path(dbus, &array));
    dbus.message_iter_next(&array);
  }
  return paths;
}

std::string read_path(const DbusLibrary& dbus, DBusMessageIter* it) {
  const char* path = nullptr;
  dbus.message_iter_get_basic(it, &path);
  return path != nullptr ? path : "";
}

bool usable_user_bus(const std::string& path, uid_t euid) noexcept {
  struct stat status {};
  if (::lstat(path.c_str(), &status) != 0) return false;
  return S_ISSOCK(status.st_mode) && status.st_uid == euid;
}

std::expected<BusConnection, ConnectFailure> connect_session_bus() {
  const DbusLibrary* dbus = dbus_library();
  if (dbus == nullptr) return std::unexpected(ConnectFailure{ConnectFault::no_library});
  const std::string address = session_bus_address();
  if (address.empty()) return std::unexpected(ConnectFailure{ConnectFault::no_bus});
  const auto entries = parse_bus_address(address);
  if (!entries) return std::unexpected(ConnectFailure{ConnectFault::refused_address, 0, address});
  const uid_t euid = ::geteuid();
  std::optional<ConnectFailure> other_user;
  bool refused = false;
  for (const AddressEntry& entry : *entries) {
    if (!entry.local) {
      refused = true;
      continue;
    }
    DBusError error;
    dbus->error_init(&error);
    DBusConnection* raw = dbus->connection_open_private(entry.text.c_str(), &error);
    dbus->error_free(&error);
    if (raw == nullptr) continue;
    // A bus connection may end the process on disconnect; this one never does.
    dbus->connection_set_exit_on_disconnect(raw, FALSE);
    BusConnection connection(*dbus, raw);
    const auto listener = listener_uid(*dbus, raw);
    if (!listener || *listener != euid) {
      // Closed by the destructor, unauthenticated: not even our greeting
      // reaches another user's bus.
      if (listener && !other_user) {
        other_user = ConnectFailure{ConnectFault::other_user, *listener, entry.text};
      }
      continue;
    }
    const auto deadline =
        std::chrono::steady_clock::now() + std::chrono::milliseconds(reply_timeout_ms);
    if (!register_on_bus(connection, raw, deadline)) {
      return std::unexpected(ConnectFailure{ConnectFault::no_bus});
    }
    return connection;
  }
  if (other_user) return std::unexpected(std::move(*other_user));
  if (refused) return std::unexpected(ConnectFailure{ConnectFault::refused_address, 0, address});
  return std::unexpected(ConnectFailure{ConnectFault::no_bus});
}

namespace {

// A call to the bus daemon itself, with `name` as its first argument; `it`
// is left where more arguments go. Empty only when memory runs out.
BusMessage bus_call(const BusConnection& connection, const char* member, const char* name,
                    DBusMessageIter* it) {
  const DbusLibrary& dbus = connection.dbus();
  BusMessage call =
      connection.method(DBUS_SERVICE_DBUS, DBUS_PATH_DBUS, DBUS_INTERFACE_DBUS, member);
  if (!call) return call;
  dbus.message_iter_init_append(call.get(), it);
  if (!append_string(dbus, it, DBUS_TYPE_STRING, name))
    return BusMessage(nullptr, MessageUnref{&dbus});
  return call;
}

// The reply to `call` when it came in time and has `signature`, with `it` at
// its first argument; otherwise empty, with the error's name when there is one.
BusMessage answer(const BusConnection& connection, const BusMessage& call, const char* signature,
                  DBusMessageIter* it, std::string* error_name = nullptr) {
  const DbusLibrary& dbus = connection.dbus();
  if (!call) return BusMessage(nullptr, MessageUnref{&dbus});
  BusMessage reply = connection.send(call, reply_timeout_ms, error_name);
  if (reply && (!dbus.message_has_signature(reply.get(), signature) ||
                !dbus.message_iter_init(reply.get(), it))) {
    return BusMessage(nullptr, MessageUnref{&dbus});
  }
  return reply;
}

// GetNameOwner: the unique name, nullopt when nobody holds `name`.
std::expected<std::optional<std::string>, NameFault> unique_owner(const BusConnection& connection,
                                                                  const char* name) {
  DBusMessageIter it;
  std::string error_name;
  BusMessage reply =
      answer(connection, bus_call(connection, "GetNameOwner", name, &it), "s", &it, &error_name);
  if (!reply) {
    if (error_name == DBUS_ERROR_NAME_HAS_NO_OWNER) return std::nullopt;
    return std::unexpected(NameFault::failed);
  }
  const char* owner = nullptr;
  connection.dbus().message_iter_get_basic(&it, &owner);
  if (owner == nullptr || *owner == '\0') return std::unexpected(NameFault::failed);
  return std::string(owner);
}

// Asks the bus to start the service installed for `name`. no_owner when
// the bus says it could not: nothing is installed for the name, or what it
// started failed.
std::expected<void, NameFault> activate(const BusConnection& connection, const char* name) {
  DBusMessageIter it;
  BusMessage call = bus_call(connection, "StartServiceByName", name, &it);
  const dbus_uint32_t flags = 0;
  if (call && !connection.dbus().message_iter_append_basic(&it, DBUS_TYPE_UINT32, &flags)) {
    return std::unexpected(NameFault::failed);
  }
  std::string error_name;
  if (answer(connection, call, "u", &it, &error_name)) return {};
  // The bus answered, and no service came of it; no answer at all is
  // another matter.
  const bool answered = !error_name.empty() && error_name != DBUS_ERROR_NO_REPLY &&
                        error_name != DBUS_ERROR_DISCONNECTED && error_name != DBUS_ERROR_NO_MEMORY;
  return std::unexpected(answered ? NameFault::no_owner : NameFault::failed);
}

}  // namespace

std::expected<NameOwner, NameFault> name_owner(const BusConnection& connection, const char* name) {
  auto owner = unique_owner(connection, name);
  if (owner && !*owner) {
    if (auto started = activate(connection, name); !started)
      return std::unexpected(started.error());
    owner = unique_owner(connection, name);
    if (owner && !*owner) return std::unexpected(NameFault::no_owner);
  }
  if (!owner) return std::unexpected(owner.error());
  DBusMessageIter it;
  if (!answer(connection, bus_call(connection, "GetConnectionUnixUser", (*owner)->c_str(), &it),
              "u", &it)) {
    return std::unexpected(NameFault::failed);
  }
  dbus_uint32_t uid = 0;
  connection.dbus().message_iter_get_basic(&it, &uid);
  return NameOwner{std::move(**owner), static_cast<uid_t>(uid)};
}

}  // namespace velmorin::secret_service::detail
