#include "velmorin/random_bytes/secret_service.hpp"

#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "dbus_library.hpp"
#include "secret_session.hpp"
#include "velmorin/random_bytes/os_random.hpp"

namespace velmorin::secret_service {

namespace {

using detail::Connection;
using detail::DbusLibrary;
using detail::Message;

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

std::unexpected<Failure> failed() { return std::unexpected(Failure::failed); }

// One conversation with the provider about one (service, user) pair: the
// connection lives as long as the call of get, create or remove.
class Client {
 public:
  static std::expected<Client, Failure> open(std::string_view service, std::string_view user);

  const DbusLibrary& dbus() const noexcept { return connection_.dbus(); }
  Message method(const char* path, const char* interface, const char* member) const {
    return connection_.method(bus_name, path, interface, member);
  }
  // The reply, if it came in time and has exactly `signature`; `it` then
  // points at its first argument.
  Message call(const Message& message, const char* signature, DBusMessageIter* it,
               std::string* error_name = nullptr) const {
    Message reply = connection_.send(message, call_timeout_ms, error_name);
    if (!reply || !dbus().message_has_signature(reply.get(), signature) ||
        !dbus().message_iter_init(reply.get(), it)) {
      return Message(nullptr, detail::MessageUnref{&dbus()});
    }
    return reply;
  }
  bool append_attributes(DBusMessageIter* it) const {
    const std::pair<const char*, const char*> attributes[] = {{"service", service_.c_str()},
                                                              {"username", user_.c_str()}};
    return detail::append_string_map(dbus(), it, attributes);
  }
  std::string label() const { return service_ + " " + user_; }

 private:
  Client(Connection connection, std::string_view service, std::string_view user)
      : connection_(std::move(connection)), service_(service), user_(user) {}

  Connection connection_;
  std::string service_;
  std::string user_;
};

// A D-Bus string must be valid UTF-8 without NUL; libdbus aborts the
// process on anything else, so outside strings are checked first.
bool valid_string(const DbusLibrary& dbus, std::string_view text) {
  if (text.empty() || text.size() > 4096 || text.find('\0') != std::string_view::npos) return false;
  const std::string copy(text);
  return dbus.validate_utf8(copy.c_str(), nullptr) != FALSE;
}

std::expected<Client, Failure> Client::open(std::string_view service, std::string_view user) {
  auto connection = detail::connect_session_bus();
  if (!connection) return failed();
  if (!valid_string(connection->dbus(), service) || !valid_string(connection->dbus(), user)) {
    return failed();
  }
  return Client(std::move(*connection), service, user);
}

struct Session {
  std::string path;
  std::optional<SecretBuffer> key;  // absent for a plain session
};

// The one unlocked item of (service, user). missing when nothing matches;
// failed for several matches or a locked one: reading it would need an
// unlock prompt, and an agent's server never waits on one.
std::expected<std::string, Failure> find_item(const Client& client) {
  Message call = client.method(service_path, service_interface, "SearchItems");
  DBusMessageIter it;
  if (!call) return failed();
  client.dbus().message_iter_init_append(call.get(), &it);
  if (!client.append_attributes(&it)) return failed();
  Message reply = client.call(call, "aoao", &it);
  if (!reply) return failed();
  std::vector<std::string> unlocked = detail::read_paths(client.dbus(), &it);
  client.dbus().message_iter_next(&it);
  std::vector<std::string> locked = detail::read_paths(client.dbus(), &it);
  if (unlocked.empty() && locked.empty()) return std::unexpected(Failure::missing);
  if (unlocked.size() != 1 || !locked.empty()) return failed();
  return std::move(unlocked.front());
}

// OpenSession with `algorithm` and its input: our public value in an `ay`,
// or the empty string of a plain session.
Message request_session(const Client& client, const char* algorithm,
                        const std::vector<std::uint8_t>* public_key, DBusMessageIter* it,
                        std::string* error_name) {
  const DbusLibrary& dbus = client.dbus();
  Message call = client.method(service_path, service_interface, "OpenSession");
  DBusMessageIter variant;
  if (!call) return call;
  dbus.message_iter_init_append(call.get(), it);
  const bool built =
      detail::append_string(dbus, it, DBUS_TYPE_STRING, algorithm) &&
      dbus.message_iter_open_container(it, DBUS_TYPE_VARIANT, public_key ? "ay" : "s", &variant) &&
      (public_key ? detail::append_bytes(dbus, &variant, *public_key)
                  : detail::append_string(dbus, &variant, DBUS_TYPE_STRING, "")) &&
      dbus.message_iter_close_container(it, &variant);
  if (!built) return Message(nullptr, detail::MessageUnref{&dbus});
  return client.call(call, "vo", it, error_name);
}

// An encrypted session; plain only when the provider says it does not offer
// the algorithm at all.
std::expected<Session, Failure> open_session(const Client& client) {
  const DbusLibrary& dbus = client.dbus();
  auto pair = detail::DhKeyPair::generate();
  if (!pair) return failed();
  const std::string algorithm(detail::dh_algorithm);
  DBusMessageIter it;
  std::string error_name;
  Message reply = request_session(client, algorithm.c_str(), &pair->public_key(), &it, &error_name);
  if (!reply && error_name == DBUS_ERROR_NOT_SUPPORTED) {
    reply = request_session(client, "plain", nullptr, &it, nullptr);
    if (!reply) return failed();
    dbus.message_iter_next(&it);
    Session session{detail::read_path(dbus, &it), std::nullopt};
    if (session.path == "/") return failed();
    return session;
  }
  if (!reply) return failed();
  DBusMessageIter variant;
  dbus.message_iter_recurse(&it, &variant);
  if (dbus.message_iter_get_arg_type(&variant) != DBUS_TYPE_ARRAY ||
      dbus.message_iter_get_element_type(&variant) != DBUS_TYPE_BYTE) {
    return failed();
  }
  auto key = pair->agree(detail::read_bytes(dbus, &variant));
  dbus.message_iter_next(&it);
  Session session{detail::read_path(dbus, &it), std::move(key)};
  // "/" would mean a negotiation of several steps, which this algorithm
  // never needs.
  if (!session.key || session.path == "/") return failed();
  return session;
}

// Ends the session early; the bus would end it anyway when the connection
// closes, so the answer does not matter.
void close_session(const Client& client, const Session& session) {
  Message call = client.method(session.path.c_str(), session_interface, "Close");
  DBusMessageIter it;
  if (call) (void)client.call(call, "", &it);
}

// The Secret struct (oayays). A plain session sends the bytes as they are;
// only a provider that offers no encryption gets them so.
bool append_secret(const DbusLibrary& dbus, DBusMessageIter* it, const Session& session,
                   std::span<const std::uint8_t> secret) {
  std::vector<std::uint8_t> iv;
  std::optional<std::vector<std::uint8_t>> ciphertext;
  if (session.key) {
    iv.resize(detail::aes_block_size);
    if (!os_random(iv)) return false;
    ciphertext = detail::encrypt(session.key->span(), iv, secret);
    if (!ciphertext) return false;
  }
  DBusMessageIter fields;
  return dbus.message_iter_open_container(it, DBUS_TYPE_STRUCT, nullptr, &fields) &&
         detail::append_string(dbus, &fields, DBUS_TYPE_OBJECT_PATH, session.path.c_str()) &&
         detail::append_bytes(dbus, &fields, iv) &&
         detail::append_bytes(dbus, &fields, ciphertext ? *ciphertext : secret) &&
         detail::append_string(dbus, &fields, DBUS_TYPE_STRING, content_type) &&
         dbus.message_iter_close_container(it, &fields);
}

std::expected<SecretBuffer, Failure> read_secret(const Client& client, const Session& session,
                                                 const std::string& item) {
  const DbusLibrary& dbus = client.dbus();
  Message call = client.method(item.c_str(), item_interface, "GetSecret");
  DBusMessageIter it;
  if (!call) return failed();
  dbus.message_iter_init_append(call.get(), &it);
  if (!detail::append_string(dbus, &it, DBUS_TYPE_OBJECT_PATH, session.path.c_str())) {
    return failed();
  }
  Message reply = client.call(call, "(oayays)", &it);
  if (!reply) return failed();
  DBusMessageIter fields;
  dbus.message_iter_recurse(&it, &fields);
  if (detail::read_path(dbus, &fields) != session.path) return failed();
  dbus.message_iter_next(&fields);
  const auto parameters = detail::read_bytes(dbus, &fields);
  dbus.message_iter_next(&fields);
  const auto value = detail::read_bytes(dbus, &fields);
  if (!session.key) {
    if (!parameters.empty()) return failed();
    return SecretBuffer::copy_of(value);
  }
  auto plaintext = detail::decrypt(session.key->span(), parameters, value);
  if (!plaintext) return failed();
  return std::move(*plaintext);
}

// A prompt path other than "/" means the provider wants the user asked
// first; that is a failure here, and the prompt is never shown.
bool no_prompt(const std::string& prompt) { return prompt == "/"; }

// One a{sv} entry whose variant holds what `append_value` appends.
template <class Append>
bool append_property(const DbusLibrary& dbus, DBusMessageIter* properties, const char* name,
                     const char* signature, Append append_value) {
  DBusMessageIter entry;
  DBusMessageIter variant;
  return dbus.message_iter_open_container(properties, DBUS_TYPE_DICT_ENTRY, nullptr, &entry) &&
         detail::append_string(dbus, &entry, DBUS_TYPE_STRING, name) &&
         dbus.message_iter_open_container(&entry, DBUS_TYPE_VARIANT, signature, &variant) &&
         append_value(&variant) && dbus.message_iter_close_container(&entry, &variant) &&
         dbus.message_iter_close_container(properties, &entry);
}

}  // namespace

std::expected<SecretBuffer, Failure> get(std::string_view service, std::string_view user) {
  auto client = Client::open(service, user);
  if (!client) return std::unexpected(client.error());
  auto item = find_item(*client);
  if (!item) return std::unexpected(item.error());
  auto session = open_session(*client);
  if (!session) return std::unexpected(session.error());
  auto secret = read_secret(*client, *session, *item);
  close_session(*client, *session);
  return secret;
}

std::expected<void, Failure> create(std::string_view service, std::string_view user,
                                    std::span<const std::uint8_t> secret) {
  auto client = Client::open(service, user);
  if (!client) return std::unexpected(client.error());
  // An existing item is never replaced, and a second one with the same
  // attributes would make every later lookup ambiguous.
  if (auto item = find_item(*client); item || item.error() != Failure::missing) return failed();
  auto session = open_session(*client);
  if (!session) return std::unexpected(session.error());

  const DbusLibrary& dbus = client->dbus();
  Message call = client->method(default_collection, collection_interface, "CreateItem");
  if (!call) return failed();
  DBusMessageIter it;
  DBusMessageIter properties;
  dbus.message_iter_init_append(call.get(), &it);
  const std::string label = client->label();
  const dbus_bool_t replace = FALSE;
  const bool built =
      dbus.message_iter_open_container(&it, DBUS_TYPE_ARRAY, "{sv}", &properties) &&
      append_property(dbus, &properties, "org.freedesktop.Secret.Item.Label", "s",
                      [&](DBusMessageIter* v) {
                        return detail::append_string(dbus, v, DBUS_TYPE_STRING, label.c_str());
                      }) &&
      append_property(dbus, &properties, "org.freedesktop.Secret.Item.Attributes", "a{ss}",
                      [&](DBusMessageIter* v) { return client->append_attributes(v); }) &&
      dbus.message_iter_close_container(&it, &properties) &&
      append_secret(dbus, &it, *session, secret) &&
      dbus.message_iter_append_basic(&it, DBUS_TYPE_BOOLEAN, &replace);
  if (!built) return failed();
  Message reply = client->call(call, "oo", &it);
  close_session(*client, *session);
  if (!reply) return failed();
  const std::string item = detail::read_path(dbus, &it);
  dbus.message_iter_next(&it);
  if (!no_prompt(detail::read_path(dbus, &it)) || item == "/") return failed();
  return {};
}

std::expected<void, Failure> remove(std::string_view service, std::string_view user) {
  auto client = Client::open(service, user);
  if (!client) return std::unexpected(client.error());
  auto item = find_item(*client);
  if (!item) return std::unexpected(item.error());
  Message call = client->method(item->c_str(), item_interface, "Delete");
  DBusMessageIter it;
  if (!call) return failed();
  Message reply = client->call(call, "o", &it);
  if (!reply || !no_prompt(detail::read_path(client->dbus(), &it))) return failed();
  return {};
}

}  // namespace velmorin::secret_service
