#include "dbus_library.hpp"

#include <dlfcn.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>

namespace velmorin::secret_service::detail {

namespace {

// Looks every symbol up; a table with a hole is no table.
bool load(DbusLibrary& table) noexcept {
  void* handle = ::dlopen("libdbus-1.so.3", RTLD_NOW | RTLD_LOCAL);
  if (handle == nullptr) return false;
  bool complete = true;
#define VELMORIN_DBUS_LOOKUP(name)                                                       \
  table.name = reinterpret_cast<decltype(table.name)>(::dlsym(handle, "dbus_" #name)); \
  complete = complete && table.name != nullptr;
  VELMORIN_DBUS_SYMBOLS(VELMORIN_DBUS_LOOKUP)
#undef VELMORIN_DBUS_LOOKUP
  // The handle is kept on failure too: the process may hold libdbus through
  // another library, and unloading it under that one is not ours to decide.
  return complete;
}

DBusConnection* open_user_bus(const DbusLibrary& dbus, DBusError* error) {
  const uid_t euid = ::geteuid();
  const std::string path = "/run/user/" + std::to_string(euid) + "/bus";
  if (!usable_user_bus(path, euid)) return nullptr;
  const std::string address = "unix:path=" + path;
  DBusConnection* connection = dbus.connection_open_private(address.c_str(), error);
  if (connection == nullptr) return nullptr;
  dbus.connection_set_exit_on_disconnect(connection, FALSE);
  if (!dbus.bus_register(connection, error)) {
    dbus.connection_close(connection);
    dbus.connection_unref(connection);
    return nullptr;
  }
  return connection;
}

}  // namespace

const DbusLibrary* dbus_library() noexcept {
  static const DbusLibrary* const table = [] {
    static DbusLibrary loaded;
    return load(loaded) ? &loaded : nullptr;
  }();
  return table;
}

Connection::~Connection() {
  if (connection_ == nullptr) return;
  dbus_->connection_close(connection_);
  dbus_->connection_unref(connection_);
}

bool usable_user_bus(const std::string& path, uid_t euid) noexcept {
  struct stat status {};
  if (::lstat(path.c_str(), &status) != 0) return false;
  return S_ISSOCK(status.st_mode) && status.st_uid == euid;
}

std::optional<Connection> connect_session_bus() {
  const DbusLibrary* dbus = dbus_library();
  if (dbus == nullptr) return std::nullopt;
  // libdbus would otherwise set SIGPIPE to be ignored for the whole process;
  // it writes to its sockets with MSG_NOSIGNAL and does not need that.
  dbus->connection_set_change_sigpipe(FALSE);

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
  dbus->error_free(&error);
  if (connection == nullptr) return std::nullopt;
  // A bus connection ends the process on disconnect by default.
  dbus->connection_set_exit_on_disconnect(connection, FALSE);
  return Connection(*dbus, connection);
}

}  // namespace velmorin::secret_service::detail
