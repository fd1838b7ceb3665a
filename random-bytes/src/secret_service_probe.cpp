/*
 * Reports how ready the Secret Service provider is, without ever prompting. It connects to the
 * session bus, asks the service which collection the "default" alias names, then reads that
 * collection's Locked property. A missing library or bus comes straight from the connection
 * failure, and a "/" alias means no default collection. A failed or oddly shaped ReadAlias reply
 * counts as no provider, while a failed Locked read counts as no default collection. probe turns
 * any exception into no_provider.
 */
#include "velmorin/random_bytes/secret_service_probe.hpp"

#include <string>

#include "dbus_library.hpp"
#include "secret_service_names.hpp"

namespace velmorin::secret_service {

namespace {

using detail::DbusLibrary;
using detail::BusMessage;

constexpr const char* properties_interface = "org.freedesktop.DBus.Properties";

Probe run_probe() {
  auto connection = detail::connect_session_bus();
  if (!connection) {
    return connection.error() == detail::ConnectFailure::no_library ? Probe::no_library : Probe::no_bus;
  }
  const DbusLibrary& dbus = connection->dbus();

  // ReadAlias answers "/" when there is no such collection; it never prompts.
  BusMessage alias = connection->method(bus_name, service_path, service_interface, "ReadAlias");
  if (!alias) return Probe::no_provider;
  DBusMessageIter it;
  dbus.message_iter_init_append(alias.get(), &it);
  if (!detail::append_string(dbus, &it, DBUS_TYPE_STRING, "default")) return Probe::no_provider;
  BusMessage reply = connection->send(alias, detail::reply_timeout_ms);
  if (!reply || !dbus.message_has_signature(reply.get(), "o") ||
      !dbus.message_iter_init(reply.get(), &it)) {
    return Probe::no_provider;
  }
  const std::string collection = detail::read_path(dbus, &it);
  // An empty path is treated the same as "/", since neither names a collection to ask about.
  if (collection.empty() || collection == "/") return Probe::no_default_collection;

  BusMessage get = connection->method(bus_name, collection.c_str(), properties_interface, "Get");
  if (!get) return Probe::no_provider;
  dbus.message_iter_init_append(get.get(), &it);
  if (!detail::append_string(dbus, &it, DBUS_TYPE_STRING, collection_interface) ||
      !detail::append_string(dbus, &it, DBUS_TYPE_STRING, "Locked")) {
    return Probe::no_provider;
  }
  BusMessage locked = connection->send(get, detail::reply_timeout_ms);
  if (!locked || !dbus.message_has_signature(locked.get(), "v") ||
      !dbus.message_iter_init(locked.get(), &it)) {
    // The provider did answer ReadAlias, so an error or a wrong shape here is put down to the
    // collection rather than to the provider.
    return Probe::no_default_collection;
  }
  DBusMessageIter variant;
  dbus.message_iter_recurse(&it, &variant);
  if (dbus.message_iter_get_arg_type(&variant) != DBUS_TYPE_BOOLEAN) return Probe::no_provider;
  // Starts TRUE so that any doubt reads as locked rather than unlocked.
  dbus_bool_t flag = TRUE;
  dbus.message_iter_get_basic(&variant, &flag);
  return flag ? Probe::locked : Probe::unlocked;
}

}  // namespace

// Keeps exceptions from string copies or allocation out of a noexcept interface by folding them
// into no_provider.
Probe probe() noexcept {
  try {
    return run_probe();
  } catch (...) {
    return Probe::no_provider;
  }
}

}  // namespace velmorin::secret_service
