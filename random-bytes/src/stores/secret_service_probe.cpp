/*
 * Reaches the user's own session bus and the Secret Service provider on it, accepting the same
 * pair the store client accepts, and reports what stood in the way when either is refused. With
 * both in hand, the code reads the default collection's alias and its Locked property, or searches
 * the items of one service and counts them per username attribute. The public entry points catch
 * every exception and answer no_provider or nullopt. probe_line writes a result as one text line
 * and read_probe_line parses it back.
 */
#include "velmorin/random_bytes/secret_service_probe.hpp"

#include <unistd.h>

#include <charconv>
#include <map>
#include <string>

#include "stores/dbus_library.hpp"
#include "stores/secret_service_names.hpp"

namespace velmorin::secret_service {

namespace {

using detail::BusMessage;
using detail::DbusLibrary;

constexpr const char* properties_interface = "org.freedesktop.DBus.Properties";

// A connection to the user's own bus with the unique name of the user's own
// provider on it, as the store client accepts them; otherwise what stood in
// the way.
struct Reached {
  detail::BusConnection connection;
  std::string provider;
};

// Each connect fault maps to its own Probe. The bus address, or the uid of whoever owns the bus or
// the provider, travels with the result so it can be reported.
std::expected<Reached, ProbeResult> reach() {
  auto connection = detail::connect_session_bus();
  if (!connection) {
    const auto& failure = connection.error();
    switch (failure.fault) {
      case detail::ConnectFault::no_library: return std::unexpected(ProbeResult{Probe::no_library});
      case detail::ConnectFault::no_bus: return std::unexpected(ProbeResult{Probe::no_bus});
      case detail::ConnectFault::refused_address:
        return std::unexpected(ProbeResult{Probe::refused_address, 0, failure.address});
      case detail::ConnectFault::other_user:
        return std::unexpected(ProbeResult{Probe::other_users_bus, failure.owner, failure.address});
    }
    // Reached only when the fault holds a value none of the cases names.
    return std::unexpected(ProbeResult{Probe::no_bus});
  }
  auto owner = detail::name_owner(*connection, bus_name);
  if (!owner) return std::unexpected(ProbeResult{Probe::no_provider});
  // A provider of another user is refused here, as the store client refuses it. Only that user's
  // uid is kept, with an empty address.
  if (owner->uid != ::geteuid()) {
    return std::unexpected(ProbeResult{Probe::other_users_service, owner->uid, {}});
  }
  return Reached{std::move(*connection), std::move(owner->unique_name)};
}

// Messages that cannot be built, sent or answered in the expected shape count as no_provider. The
// exception is the Locked read, whose failure means the aliased collection did not answer for
// itself.
Probe run_probe(const Reached& reached) {
  const detail::BusConnection& connection = reached.connection;
  const char* provider = reached.provider.c_str();
  const DbusLibrary& dbus = connection.dbus();

  // ReadAlias answers "/" when there is no such collection; it never prompts.
  BusMessage alias = connection.method(provider, service_path, service_interface, "ReadAlias");
  if (!alias) return Probe::no_provider;
  DBusMessageIter it;
  dbus.message_iter_init_append(alias.get(), &it);
  if (!detail::append_string(dbus, &it, DBUS_TYPE_STRING, "default")) return Probe::no_provider;
  BusMessage reply = connection.send(alias, detail::reply_timeout_ms);
  if (!reply || !dbus.message_has_signature(reply.get(), "o") ||
      !dbus.message_iter_init(reply.get(), &it)) {
    return Probe::no_provider;
  }
  const std::string collection = detail::read_path(dbus, &it);
  // An empty path and "/" both mean there is no collection behind the default alias.
  if (collection.empty() || collection == "/") return Probe::no_default_collection;

  BusMessage get = connection.method(provider, collection.c_str(), properties_interface, "Get");
  if (!get) return Probe::no_provider;
  dbus.message_iter_init_append(get.get(), &it);
  if (!detail::append_string(dbus, &it, DBUS_TYPE_STRING, collection_interface) ||
      !detail::append_string(dbus, &it, DBUS_TYPE_STRING, "Locked")) {
    return Probe::no_provider;
  }
  BusMessage locked = connection.send(get, detail::reply_timeout_ms);
  // The alias named a path, but nothing there answered for Locked, so the collection is treated as
  // absent.
  if (!locked || !dbus.message_has_signature(locked.get(), "v") ||
      !dbus.message_iter_init(locked.get(), &it)) {
    return Probe::no_default_collection;
  }
  DBusMessageIter variant;
  dbus.message_iter_recurse(&it, &variant);
  if (dbus.message_iter_get_arg_type(&variant) != DBUS_TYPE_BOOLEAN) return Probe::no_provider;
  // The variant was checked to hold a boolean, so get_basic always overwrites this value.
  dbus_bool_t flag = TRUE;
  dbus.message_iter_get_basic(&variant, &flag);
  return flag ? Probe::locked : Probe::unlocked;
}

// The value of `key` in the item's attributes; nullopt when the item has no
// such attribute or its attributes cannot be read. `silent` is set when the
// provider did not answer at all, or the bus went away.
std::optional<std::string> attribute_of(const Reached& reached, const std::string& item,
                                        const char* key, bool& silent) {
  const detail::BusConnection& connection = reached.connection;
  const DbusLibrary& dbus = connection.dbus();
  BusMessage get =
      connection.method(reached.provider.c_str(), item.c_str(), properties_interface, "Get");
  if (!get) return std::nullopt;
  DBusMessageIter it;
  dbus.message_iter_init_append(get.get(), &it);
  if (!detail::append_string(dbus, &it, DBUS_TYPE_STRING, item_interface) ||
      !detail::append_string(dbus, &it, DBUS_TYPE_STRING, "Attributes")) {
    return std::nullopt;
  }
  std::string error_name;
  BusMessage reply = connection.send(get, detail::reply_timeout_ms, &error_name);
  // This is assigned on every call, so a successful reply resets it to false. Other errors, such
  // as an unknown object left by an item deleted meanwhile, also leave it false, so the caller
  // only skips that item.
  silent = !reply && (error_name == DBUS_ERROR_NO_REPLY || !connection.connected());
  if (!reply || !dbus.message_has_signature(reply.get(), "v") ||
      !dbus.message_iter_init(reply.get(), &it)) {
    return std::nullopt;
  }
  DBusMessageIter variant;
  dbus.message_iter_recurse(&it, &variant);
  if (dbus.message_iter_get_arg_type(&variant) != DBUS_TYPE_ARRAY ||
      dbus.message_iter_get_element_type(&variant) != DBUS_TYPE_DICT_ENTRY) {
    return std::nullopt;
  }
  DBusMessageIter entries;
  dbus.message_iter_recurse(&variant, &entries);
  // The first entry whose name equals `key` wins. An entry that is not a pair of strings fails the
  // whole read rather than being skipped. For example, {"service": "x", "username": "a#1"} with
  // key "username" yields "a#1".
  for (; dbus.message_iter_get_arg_type(&entries) == DBUS_TYPE_DICT_ENTRY;
       dbus.message_iter_next(&entries)) {
    DBusMessageIter entry;
    dbus.message_iter_recurse(&entries, &entry);
    if (dbus.message_iter_get_arg_type(&entry) != DBUS_TYPE_STRING) return std::nullopt;
    const char* name = nullptr;
    dbus.message_iter_get_basic(&entry, &name);
    dbus.message_iter_next(&entry);
    if (dbus.message_iter_get_arg_type(&entry) != DBUS_TYPE_STRING) return std::nullopt;
    const char* value = nullptr;
    dbus.message_iter_get_basic(&entry, &value);
    if (name != nullptr && value != nullptr && std::string_view(name) == key) return value;
  }
  return std::nullopt;
}

std::optional<ItemCount> run_count(const Reached& reached, const std::string& service) {
  const detail::BusConnection& connection = reached.connection;
  const DbusLibrary& dbus = connection.dbus();
  // libdbus accepts only valid UTF-8 in a string argument, so bad text is refused before any
  // message is built.
  if (!dbus.validate_utf8(service.c_str(), nullptr)) return std::nullopt;
  BusMessage search =
      connection.method(reached.provider.c_str(), service_path, service_interface, "SearchItems");
  if (!search) return std::nullopt;
  DBusMessageIter it;
  dbus.message_iter_init_append(search.get(), &it);
  const std::pair<const char*, const char*> attributes[] = {{"service", service.c_str()}};
  if (!detail::append_string_map(dbus, &it, attributes)) return std::nullopt;
  BusMessage reply = connection.send(search, detail::reply_timeout_ms);
  if (!reply || !dbus.message_has_signature(reply.get(), "aoao") ||
      !dbus.message_iter_init(reply.get(), &it)) {
    return std::nullopt;
  }
  // Items in locked collections count too: a lookup finds them as well.
  std::vector<std::string> items = detail::read_paths(dbus, &it);
  dbus.message_iter_next(&it);
  for (auto& path : detail::read_paths(dbus, &it)) items.push_back(std::move(path));

  // The first field counts every matched path, locked or not, even those whose username cannot be
  // read.
  ItemCount count{items.size(), {}, {}};
  std::map<std::string, std::size_t> per_user;
  for (const std::string& item : items) {
    // An item that went away meanwhile is skipped; a provider that stopped
    // answering ends the count, rather than making each item wait in turn.
    bool silent = false;
    // Three items with usernames "a#1", "a#1" and "b#2" give per_user {a#1: 2, b#2: 1}. The loop
    // below then puts ("a#1", 2) in shared and both names in users.
    if (auto user = attribute_of(reached, item, "username", silent)) ++per_user[*user];
    if (silent) return std::nullopt;
  }
  // std::map iterates in ascending key order, so users comes out sorted and holds each name once.
  for (auto& [user, items_of_user] : per_user) {
    if (items_of_user > 1) count.shared.push_back({user, items_of_user});
    count.users.push_back(user);
  }
  return count;
}

}  // namespace

ProbeResult probe() noexcept {
  try {
    auto reached = reach();
    if (!reached) return reached.error();
    return ProbeResult{run_probe(*reached)};
  } catch (...) {
    return ProbeResult{Probe::no_provider};
  }
}

std::optional<ItemCount> count_items(std::string_view service) noexcept {
  try {
    auto reached = reach();
    if (!reached) return std::nullopt;
    // The copy ends in a NUL, which the c_str calls on it need.
    return run_count(*reached, std::string(service));
  } catch (...) {
    return std::nullopt;
  }
}

// The kinds that carry data get " <uid> <address>" appended after the word. For example,
// other_users_service with owner 1001 and no address gives "<word> 1001 ", ending in a space.
std::string probe_line(const ProbeResult& result) {
  std::string line(probe_word(result.probe));
  if (result.probe == Probe::other_users_bus || result.probe == Probe::other_users_service ||
      result.probe == Probe::refused_address) {
    line += ' ';
    line += std::to_string(result.owner);
    line += ' ';
    line += result.address;
  }
  return line;
}

std::optional<ProbeResult> read_probe_line(std::string_view line) {
  const std::size_t first = line.find(' ');
  const auto probe = from_word<Probe>(line.substr(0, first));
  if (!probe) return std::nullopt;
  ProbeResult result{*probe};
  const bool carries = *probe == Probe::other_users_bus || *probe == Probe::other_users_service ||
                       *probe == Probe::refused_address;
  // A line with no space is valid only for a kind that carries no uid or address.
  if (first == std::string_view::npos) {
    if (carries) return std::nullopt;
    return result;
  }
  if (!carries) return std::nullopt;
  const std::string_view rest = line.substr(first + 1);
  const std::size_t second = rest.find(' ');
  // The address is everything after the second space, so it may be empty or contain spaces itself.
  // The line "<word> 1001 " therefore parses back with an empty address.
  if (second == std::string_view::npos) return std::nullopt;
  const std::string_view uid = rest.substr(0, second);
  const auto [end, error] = std::from_chars(uid.data(), uid.data() + uid.size(), result.owner);
  // The uid field must parse whole as a number, with no characters left over after it.
  if (error != std::errc() || end != uid.data() + uid.size() || uid.empty()) return std::nullopt;
  result.address = std::string(rest.substr(second + 1));
  return result;
}

}  // namespace velmorin::secret_service
