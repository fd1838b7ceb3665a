/*
 * Loads libdbus at run time into a table of function pointers, once per process, and wraps a
 * private bus connection with helpers that build method calls, send them and marshal strings, byte
 * arrays, string maps and object paths. dbus_library() hands out the table, or null when the
 * library or any symbol is missing, and connect_session_bus() needs it before anything else runs.
 * Connection closes and unrefs its connection when destroyed, and every Message it makes carries a
 * MessageUnref deleter holding the same table.
 */
#include "dbus_library.hpp"

#include <dlfcn.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>

namespace velmorin::secret_service::detail {

namespace {

// Looks every symbol up; a table with a hole is no table.
bool load(DbusLibrary& table) noexcept {
  // RTLD_NOW resolves every symbol at open time, and RTLD_LOCAL keeps libdbus's symbols out of
  // lookups made for other libraries.
  void* handle = ::dlopen("libdbus-1.so.3", RTLD_NOW | RTLD_LOCAL);
  if (handle == nullptr) return false;
  bool complete = true;
// Each expansion fetches "dbus_" plus the field name; complete stays false once any lookup returns
// null, though the table may then be partly filled.
#define VELMORIN_DBUS_LOOKUP(name)                                                       \
  table.name = reinterpret_cast<decltype(table.name)>(::dlsym(handle, "dbus_" #name)); \
  complete = complete && table.name != nullptr;
  VELMORIN_DBUS_SYMBOLS(VELMORIN_DBUS_LOOKUP)
#undef VELMORIN_DBUS_LOOKUP
  // The handle is kept on failure too: the process may hold libdbus through
  // another library, and unloading it under that one is not ours to decide.
  return complete;
}

// The path comes from the effective uid, so uid 1000 gives /run/user/1000/bus, and it is refused
// unless it is a socket owned by that uid.
DBusConnection* open_user_bus(const DbusLibrary& dbus, DBusError* error) {
  const uid_t euid = ::geteuid();
  const std::string path = "/run/user/" + std::to_string(euid) + "/bus";
  if (!usable_user_bus(path, euid)) return nullptr;
  const std::string address = "unix:path=" + path;
  DBusConnection* connection = dbus.connection_open_private(address.c_str(), error);
  if (connection == nullptr) return nullptr;
  dbus.connection_set_exit_on_disconnect(connection, FALSE);
  // A failed registration closes the private connection before unreffing it, so it does not leak.
  if (!dbus.bus_register(connection, error)) {
    dbus.connection_close(connection);
    dbus.connection_unref(connection);
    return nullptr;
  }
  return connection;
}

}  // namespace

const DbusLibrary* dbus_library() noexcept {
  // The static local is initialised once, even under threads; a failed load is kept as null and
  // never retried.
  static const DbusLibrary* const table = [] {
    static DbusLibrary loaded;
    return load(loaded) ? &loaded : nullptr;
  }();
  return table;
}

Connection::~Connection() {
  if (connection_ == nullptr) return;
  // A private connection must be closed before its last reference is dropped.
  dbus_->connection_close(connection_);
  dbus_->connection_unref(connection_);
}

Message Connection::method(const char* destination, const char* path, const char* interface,
                           const char* member) const {
  return Message(dbus_->message_new_method_call(destination, path, interface, member),
                 MessageUnref{dbus_});
}

Message Connection::send(const Message& call, int timeout_ms, std::string* error_name) const {
  DBusError error;
  dbus_->error_init(&error);
  DBusMessage* reply =
      dbus_->connection_send_with_reply_and_block(connection_, call.get(), timeout_ms, &error);
  // The name is copied only when the call failed with a named error; reply is then null and the
  // returned Message holds null.
  if (error_name != nullptr && dbus_->error_is_set(&error) && error.name != nullptr) {
    *error_name = error.name;
  }
  dbus_->error_free(&error);
  return Message(reply, MessageUnref{dbus_});
}

bool append_string(const DbusLibrary& dbus, DBusMessageIter* it, int type, const char* text) {
  return dbus.message_iter_append_basic(it, type, &text) != FALSE;
}

bool append_bytes(const DbusLibrary& dbus, DBusMessageIter* it, std::span<const std::uint8_t> data) {
  // libdbus counts in int; no message may come near that anyway.
  if (data.size() > DBUS_MAXIMUM_ARRAY_LENGTH) return false;
  // An empty span may hold a null pointer, so `none` gives the append a real address while it
  // appends zero elements.
  static constexpr std::uint8_t none = 0;
  const std::uint8_t* first = data.empty() ? &none : data.data();
  DBusMessageIter array;
  // The && chain stops at the first failing step, so a container that failed to open is never
  // closed.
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
  // The span points into the message's own storage and stays valid only while that message lives;
  // a zero count gives an empty span.
  if (data == nullptr || count <= 0) return {};
  return {data, static_cast<std::size_t>(count)};
}

std::vector<std::string> read_paths(const DbusLibrary& dbus, DBusMessageIter* it) {
  std::vector<std::string> paths;
  DBusMessageIter array;
  dbus.message_iter_recurse(it, &array);
  // The loop stops at the first element that is not an object path, which includes the end of the
  // array.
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
  // lstat does not follow a symbolic link, so a link placed at the path fails the S_ISSOCK test.
  if (::lstat(path.c_str(), &status) != 0) return false;
  return S_ISSOCK(status.st_mode) && status.st_uid == euid;
}

std::optional<Connection> connect_session_bus() {
  const DbusLibrary* dbus = dbus_library();
  if (dbus == nullptr) return std::nullopt;
  DBusError error;
  dbus->error_init(&error);
  DBusConnection* connection = nullptr;
  // Only whether the variable is set is looked at: its value is libdbus's to
  // read. Without it libdbus would end at autolaunch, so take the user bus.
  if (std::getenv("DBUS_SESSION_BUS_ADDRESS") != nullptr) {
    connection = dbus->bus_get_private(DBUS_BUS_SESSION, &error);
  } else {
    connection = open_user_bus(*dbus, &error);
  }
  // The error is freed before the null check, so its detail is dropped and failure shows only as
  // nullopt.
  dbus->error_free(&error);
  if (connection == nullptr) return std::nullopt;
  // A bus connection ends the process on disconnect by default.
  dbus->connection_set_exit_on_disconnect(connection, FALSE);
  return Connection(*dbus, connection);
}

}  // namespace velmorin::secret_service::detail
