#include "velmorin/random_bytes/secret_service.hpp"

#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "dbus_library.hpp"
#include "secret_session.hpp"
#include "velmorin/random_bytes/os_random.hpp"

namespace velmorin::secret_service {

namespace {

using detail::Connection;
using detail::DbusLibrary;

constexpr const char* bus_name = "org.freedesktop.secrets";
constexpr const char* service_path = "/org/freedesktop/secrets";
constexpr const char* default_collection = "/org/freedesktop/secrets/aliases/default";
constexpr const char* service_interface = "org.freedesktop.Secret.Service";
constexpr const char* collection_interface = "org.freedesktop.Secret.Collection";
constexpr const char* item_interface = "org.freedesktop.Secret.Item";
constexpr const char* session_interface = "org.freedesktop.Secret.Session";
constexpr const char* content_type = "application/octet-stream";
// A provider that needs longer than this is treated as absent: a caller is
// never left waiting on a stuck bus or daemon.
constexpr int call_timeout_ms = 5000;

struct MessageUnref {
  const DbusLibrary* dbus;
  void operator()(DBusMessage* message) const noexcept { dbus->message_unref(message); }
};
using Message = std::unique_ptr<DBusMessage, MessageUnref>;

// A D-Bus string must be valid UTF-8 without NUL; libdbus aborts the
// process on anything else, so every outside string is checked first.
bool valid_string(const DbusLibrary& dbus, std::string_view text) {
  if (text.empty() || text.size() > 4096 || text.find('\0') != std::string_view::npos) return false;
  const std::string copy(text);
  return dbus.validate_utf8(copy.c_str(), nullptr) != FALSE;
}

class Bus {
 public:
  explicit Bus(Connection connection) : connection_(std::move(connection)) {}
  [[nodiscard]] const DbusLibrary& dbus() const noexcept { return connection_.dbus(); }

  [[nodiscard]] Message method(const char* path, const char* interface, const char* member) const {
    return Message(dbus().message_new_method_call(bus_name, path, interface, member),
                   MessageUnref{&dbus()});
  }

  // Sends `call` and waits for the reply; an error reply gives nullopt and its
  // name in `error_name` when asked for.
  [[nodiscard]] Message send(const Message& call, std::string* error_name = nullptr) const {
    DBusError error;
    dbus().error_init(&error);
    DBusMessage* reply = dbus().connection_send_with_reply_and_block(
        connection_.get(), call.get(), call_timeout_ms, &error);
    if (error_name != nullptr && dbus().error_is_set(&error) && error.name != nullptr) {
      *error_name = error.name;
    }
    dbus().error_free(&error);
    return Message(reply, MessageUnref{&dbus()});
  }

 private:
  Connection connection_;
};

// Appending only fails when memory runs out; a message left half-built is
// then simply released.
struct Writer {
  const DbusLibrary& dbus;
  bool string(DBusMessageIter* it, int type, const char* text) const {
    return dbus.message_iter_append_basic(it, type, &text) != FALSE;
  }
  bool bytes(DBusMessageIter* it, std::span<const std::uint8_t> data) const {
    static constexpr std::uint8_t none = 0;
    DBusMessageIter array;
    const std::uint8_t* first = data.empty() ? &none : data.data();
    return dbus.message_iter_open_container(it, DBUS_TYPE_ARRAY, "y", &array) &&
           dbus.message_iter_append_fixed_array(&array, DBUS_TYPE_BYTE, &first,
                                                static_cast<int>(data.size())) &&
           dbus.message_iter_close_container(it, &array);
  }
  bool attributes(DBusMessageIter* it, const std::string& service, const std::string& user) const {
    DBusMessageIter array;
    if (!dbus.message_iter_open_container(it, DBUS_TYPE_ARRAY, "{ss}", &array)) return false;
    for (const auto& [key, value] : {std::pair{"service", service.c_str()},
                                     std::pair{"username", user.c_str()}}) {
      DBusMessageIter entry;
      if (!dbus.message_iter_open_container(&array, DBUS_TYPE_DICT_ENTRY, nullptr, &entry) ||
          !string(&entry, DBUS_TYPE_STRING, key) || !string(&entry, DBUS_TYPE_STRING, value) ||
          !dbus.message_iter_close_container(&array, &entry)) {
        return false;
      }
    }
    return dbus.message_iter_close_container(it, &array) != FALSE;
  }
};

// Reads an `ay` at the iterator (the signature was checked by the caller).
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
    const char* path = nullptr;
    dbus.message_iter_get_basic(&array, &path);
    paths.emplace_back(path);
    dbus.message_iter_next(&array);
  }
  return paths;
}

std::string read_path(const DbusLibrary& dbus, DBusMessageIter* it) {
  const char* path = nullptr;
  dbus.message_iter_get_basic(it, &path);
  return path;
}

struct Session {
  std::string path;
  std::optional<SecretBuffer> key;  // absent for a plain session
};

struct Client {
  Bus bus;
  std::string service;
  std::string user;
};

std::expected<Client, Failure> open_client(std::string_view service, std::string_view user) {
  auto connection = detail::connect_session_bus();
  if (!connection) return std::unexpected(Failure::failed);
  Client client{Bus(std::move(*connection)), std::string(service), std::string(user)};
  if (!valid_string(client.bus.dbus(), service) || !valid_string(client.bus.dbus(), user)) {
    return std::unexpected(Failure::failed);
  }
  return client;
}

// The one unlocked item of (service, user). missing when nothing matches;
// failed for several matches or a locked one: reading it would need an
// unlock prompt, and an agent's server never waits on one.
std::expected<std::string, Failure> find_item(const Client& client) {
  const DbusLibrary& dbus = client.bus.dbus();
  Message call = client.bus.method(service_path, service_interface, "SearchItems");
  DBusMessageIter it;
  if (!call) return std::unexpected(Failure::failed);
  dbus.message_iter_init_append(call.get(), &it);
  if (!Writer{dbus}.attributes(&it, client.service, client.user)) {
    return std::unexpected(Failure::failed);
  }
  Message reply = client.bus.send(call);
  if (!reply || !dbus.message_has_signature(reply.get(), "aoao") ||
      !dbus.message_iter_init(reply.get(), &it)) {
    return std::unexpected(Failure::failed);
  }
  std::vector<std::string> unlocked = read_paths(dbus, &it);
  dbus.message_iter_next(&it);
  std::vector<std::string> locked = read_paths(dbus, &it);
  if (unlocked.empty() && locked.empty()) return std::unexpected(Failure::missing);
  if (unlocked.size() != 1 || !locked.empty()) return std::unexpected(Failure::failed);
  return std::move(unlocked.front());
}

std::expected<Session, Failure> open_plain_session(const Bus& bus) {
  const DbusLibrary& dbus = bus.dbus();
  Message call = bus.method(service_path, service_interface, "OpenSession");
  if (!call) return std::unexpected(Failure::failed);
  DBusMessageIter it;
  DBusMessageIter variant;
  dbus.message_iter_init_append(call.get(), &it);
  const Writer writer{dbus};
  if (!writer.string(&it, DBUS_TYPE_STRING, "plain") ||
      !dbus.message_iter_open_container(&it, DBUS_TYPE_VARIANT, "s", &variant) ||
      !writer.string(&variant, DBUS_TYPE_STRING, "") ||
      !dbus.message_iter_close_container(&it, &variant)) {
    return std::unexpected(Failure::failed);
  }
  Message reply = bus.send(call);
  if (!reply || !dbus.message_has_signature(reply.get(), "vo") ||
      !dbus.message_iter_init(reply.get(), &it)) {
    return std::unexpected(Failure::failed);
  }
  dbus.message_iter_next(&it);
  Session session{read_path(dbus, &it), std::nullopt};
  if (session.path == "/") return std::unexpected(Failure::failed);
  return session;
}

// An encrypted session; plain only when the provider says it does not offer
// the algorithm at all.
std::expected<Session, Failure> open_session(const Bus& bus) {
  const DbusLibrary& dbus = bus.dbus();
  auto pair = detail::DhKeyPair::generate();
  Message call = bus.method(service_path, service_interface, "OpenSession");
  if (!pair || !call) return std::unexpected(Failure::failed);
  DBusMessageIter it;
  DBusMessageIter variant;
  dbus.message_iter_init_append(call.get(), &it);
  const Writer writer{dbus};
  const std::string algorithm(detail::dh_algorithm);
  if (!writer.string(&it, DBUS_TYPE_STRING, algorithm.c_str()) ||
      !dbus.message_iter_open_container(&it, DBUS_TYPE_VARIANT, "ay", &variant) ||
      !writer.bytes(&variant, pair->public_key()) ||
      !dbus.message_iter_close_container(&it, &variant)) {
    return std::unexpected(Failure::failed);
  }
  std::string error_name;
  Message reply = bus.send(call, &error_name);
  if (!reply) {
    if (error_name == DBUS_ERROR_NOT_SUPPORTED) return open_plain_session(bus);
    return std::unexpected(Failure::failed);
  }
  if (!dbus.message_has_signature(reply.get(), "vo") || !dbus.message_iter_init(reply.get(), &it)) {
    return std::unexpected(Failure::failed);
  }
  dbus.message_iter_recurse(&it, &variant);
  if (dbus.message_iter_get_arg_type(&variant) != DBUS_TYPE_ARRAY ||
      dbus.message_iter_get_element_type(&variant) != DBUS_TYPE_BYTE) {
    return std::unexpected(Failure::failed);
  }
  auto key = pair->agree(read_bytes(dbus, &variant));
  dbus.message_iter_next(&it);
  Session session{read_path(dbus, &it), std::move(key)};
  // "/" would mean a negotiation of several steps, which this algorithm
  // never needs.
  if (!session.key || session.path == "/") return std::unexpected(Failure::failed);
  return session;
}

// Ends the session early; the bus would end it anyway when the connection
// closes, so the answer does not matter.
void close_session(const Bus& bus, const Session& session) {
  Message call = bus.method(session.path.c_str(), session_interface, "Close");
  if (call) (void)bus.send(call);
}

bool append_secret(const DbusLibrary& dbus, DBusMessageIter* it, const Session& session,
                   std::span<const std::uint8_t> secret) {
  std::vector<std::uint8_t> iv;
  std::vector<std::uint8_t> value;
  if (session.key) {
    iv.resize(detail::aes_block_size);
    if (!os_random(iv)) return false;
    auto ciphertext = detail::encrypt(session.key->span(), iv, secret);
    if (!ciphertext) return false;
    value = std::move(*ciphertext);
  }
  // A plain session sends the bytes as they are; only a provider without
  // encryption gets them so.
  const std::span<const std::uint8_t> sent = session.key ? std::span<const std::uint8_t>(value)
                                                         : secret;
  DBusMessageIter fields;
  const Writer writer{dbus};
  return dbus.message_iter_open_container(it, DBUS_TYPE_STRUCT, nullptr, &fields) &&
         writer.string(&fields, DBUS_TYPE_OBJECT_PATH, session.path.c_str()) &&
         writer.bytes(&fields, iv) && writer.bytes(&fields, sent) &&
         writer.string(&fields, DBUS_TYPE_STRING, content_type) &&
         dbus.message_iter_close_container(it, &fields);
}

std::expected<SecretBuffer, Failure> read_secret(const Bus& bus, const Session& session,
                                                 const std::string& item) {
  const DbusLibrary& dbus = bus.dbus();
  Message call = bus.method(item.c_str(), item_interface, "GetSecret");
  if (!call) return std::unexpected(Failure::failed);
  DBusMessageIter it;
  dbus.message_iter_init_append(call.get(), &it);
  if (!Writer{dbus}.string(&it, DBUS_TYPE_OBJECT_PATH, session.path.c_str())) {
    return std::unexpected(Failure::failed);
  }
  Message reply = bus.send(call);
  DBusMessageIter fields;
  if (!reply || !dbus.message_has_signature(reply.get(), "(oayays)") ||
      !dbus.message_iter_init(reply.get(), &it)) {
    return std::unexpected(Failure::failed);
  }
  dbus.message_iter_recurse(&it, &fields);
  if (read_path(dbus, &fields) != session.path) return std::unexpected(Failure::failed);
  dbus.message_iter_next(&fields);
  const auto parameters = read_bytes(dbus, &fields);
  dbus.message_iter_next(&fields);
  const auto value = read_bytes(dbus, &fields);
  if (!session.key) {
    if (!parameters.empty()) return std::unexpected(Failure::failed);
    return SecretBuffer::copy_of(value);
  }
  auto plaintext = detail::decrypt(session.key->span(), parameters, value);
  if (!plaintext) return std::unexpected(Failure::failed);
  return std::move(*plaintext);
}

// A prompt path other than "/" means the provider wants the user asked
// first; that is a failure here, and the prompt is never shown.
bool no_prompt(const std::string& prompt) { return prompt == "/"; }

}  // namespace

std::expected<SecretBuffer, Failure> get(std::string_view service, std::string_view user) {
  auto client = open_client(service, user);
  if (!client) return std::unexpected(client.error());
  auto item = find_item(*client);
  if (!item) return std::unexpected(item.error());
  auto session = open_session(client->bus);
  if (!session) return std::unexpected(session.error());
  auto secret = read_secret(client->bus, *session, *item);
  close_session(client->bus, *session);
  return secret;
}

std::expected<void, Failure> create(std::string_view service, std::string_view user,
                                    std::span<const std::uint8_t> secret) {
  auto client = open_client(service, user);
  if (!client) return std::unexpected(client.error());
  // An existing item is never replaced, and a second one with the same
  // attributes would make every later lookup ambiguous.
  if (auto item = find_item(*client); item || item.error() != Failure::missing) {
    return std::unexpected(Failure::failed);
  }
  auto session = open_session(client->bus);
  if (!session) return std::unexpected(session.error());

  const DbusLibrary& dbus = client->bus.dbus();
  Message call = client->bus.method(default_collection, collection_interface, "CreateItem");
  if (!call) return std::unexpected(Failure::failed);
  DBusMessageIter it;
  DBusMessageIter properties;
  DBusMessageIter entry;
  DBusMessageIter variant;
  dbus.message_iter_init_append(call.get(), &it);
  const Writer writer{dbus};
  const std::string label = client->service + " " + client->user;
  const dbus_bool_t replace = FALSE;
  bool built = dbus.message_iter_open_container(&it, DBUS_TYPE_ARRAY, "{sv}", &properties) &&
               dbus.message_iter_open_container(&properties, DBUS_TYPE_DICT_ENTRY, nullptr, &entry) &&
               writer.string(&entry, DBUS_TYPE_STRING, "org.freedesktop.Secret.Item.Label") &&
               dbus.message_iter_open_container(&entry, DBUS_TYPE_VARIANT, "s", &variant) &&
               writer.string(&variant, DBUS_TYPE_STRING, label.c_str()) &&
               dbus.message_iter_close_container(&entry, &variant) &&
               dbus.message_iter_close_container(&properties, &entry) &&
               dbus.message_iter_open_container(&properties, DBUS_TYPE_DICT_ENTRY, nullptr, &entry) &&
               writer.string(&entry, DBUS_TYPE_STRING, "org.freedesktop.Secret.Item.Attributes") &&
               dbus.message_iter_open_container(&entry, DBUS_TYPE_VARIANT, "a{ss}", &variant) &&
               writer.attributes(&variant, client->service, client->user) &&
               dbus.message_iter_close_container(&entry, &variant) &&
               dbus.message_iter_close_container(&properties, &entry) &&
               dbus.message_iter_close_container(&it, &properties) &&
               append_secret(dbus, &it, *session, secret) &&
               dbus.message_iter_append_basic(&it, DBUS_TYPE_BOOLEAN, &replace);
  if (!built) return std::unexpected(Failure::failed);
  Message reply = client->bus.send(call);
  close_session(client->bus, *session);
  if (!reply || !dbus.message_has_signature(reply.get(), "oo") ||
      !dbus.message_iter_init(reply.get(), &it)) {
    return std::unexpected(Failure::failed);
  }
  const std::string item = read_path(dbus, &it);
  dbus.message_iter_next(&it);
  if (!no_prompt(read_path(dbus, &it)) || item == "/") return std::unexpected(Failure::failed);
  return {};
}

std::expected<void, Failure> remove(std::string_view service, std::string_view user) {
  auto client = open_client(service, user);
  if (!client) return std::unexpected(client.error());
  auto item = find_item(*client);
  if (!item) return std::unexpected(item.error());
  const DbusLibrary& dbus = client->bus.dbus();
  Message call = client->bus.method(item->c_str(), item_interface, "Delete");
  if (!call) return std::unexpected(Failure::failed);
  Message reply = client->bus.send(call);
  DBusMessageIter it;
  if (!reply || !dbus.message_has_signature(reply.get(), "o") ||
      !dbus.message_iter_init(reply.get(), &it) || !no_prompt(read_path(dbus, &it))) {
    return std::unexpected(Failure::failed);
  }
  return {};
}

}  // namespace velmorin::secret_service
