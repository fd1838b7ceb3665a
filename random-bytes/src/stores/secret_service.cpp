#include "velmorin/random_bytes/secret_service.hpp"

#include <unistd.h>

#include <mutex>
#include <optional>
#include <string>
#include <type_traits>
#include <utility>
#include <vector>

#include "stores/dbus_library.hpp"
#include "stores/secret_service_names.hpp"
#include "velmorin/random_bytes/os_random.hpp"
#include "velmorin/sealed_core/dh_session.hpp"

namespace velmorin::secret_service {

namespace {

using detail::BusConnection;
using detail::BusMessage;
using detail::DbusLibrary;

constexpr const char* default_collection = "/org/freedesktop/secrets/aliases/default";
constexpr const char* content_type = "application/octet-stream";
// The one encrypted session algorithm asked for; its maths is
// crypto::dh_session.
constexpr const char* session_algorithm = "dh-ietf1024-sha256-aes128-cbc-pkcs7";

// How one step ended. stale: what we hold no longer exists on the other side
// (the bus connection, or the service's objects after a restart), so a
// fresh connection and session may well succeed.
enum class Fault { missing, failed, stale };

std::unexpected<Fault> failed() { return std::unexpected(Fault::failed); }

// Errors that say the session, or the service that made it, is gone: a
// restarted service answers for an unknown session or object, and a closed
// connection answers for itself. A timeout is not among them: the service is
// there but slow, and trying again would only double the wait.
bool stale_error(std::string_view name) {
  return name == DBUS_ERROR_DISCONNECTED || name == DBUS_ERROR_UNKNOWN_OBJECT ||
         name == DBUS_ERROR_UNKNOWN_METHOD || name == DBUS_ERROR_SERVICE_UNKNOWN ||
         name == "org.freedesktop.Secret.Error.NoSession";
}

// One call's view of the connection: the bus, the provider's connection on
// it and the (service, user) pair.
class Request {
 public:
  Request(const BusConnection& connection, const std::string& provider, std::string_view service,
          std::string_view user)
      : connection_(connection), provider_(provider), service_(service), user_(user) {}

  const DbusLibrary& dbus() const noexcept { return connection_.dbus(); }
  BusMessage method(const char* path, const char* interface, const char* member) const {
    return connection_.method(provider_.c_str(), path, interface, member);
  }
  // The reply, if it came in time and has exactly `signature`; `it` then
  // points at its first argument. The D-Bus error name goes to `error_name`
  // when asked for.
  std::expected<BusMessage, Fault> call(const BusMessage& message, const char* signature,
                                        DBusMessageIter* it,
                                        std::string* error_name = nullptr) const {
    std::string name;
    BusMessage reply = connection_.send(message, detail::reply_timeout_ms, &name);
    if (error_name != nullptr) *error_name = name;
    if (!reply) {
      if (stale_error(name) || !connection_.connected()) return std::unexpected(Fault::stale);
      return failed();
    }
    if (!dbus().message_has_signature(reply.get(), signature) ||
        !dbus().message_iter_init(reply.get(), it)) {
      return failed();
    }
    return reply;
  }
  bool append_attributes(DBusMessageIter* it) const {
    const std::pair<const char*, const char*> attributes[] = {{"service", service_.c_str()},
                                                              {"username", user_.c_str()}};
    return detail::append_string_map(dbus(), it, attributes);
  }
  std::string label() const {
    std::string text = service_;
    text.push_back(' ');
    text.append(user_);
    return text;
  }

 private:
  const BusConnection& connection_;
  const std::string& provider_;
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

struct Session {
  std::string path;
  std::optional<SecretBuffer> key;  // absent for a plain session; wiped when dropped
};

// The one unlocked item of (service, user). missing when nothing matches;
// failed for several matches or a locked one: reading it would need an
// unlock prompt, and an agent's server never waits on one.
std::expected<std::string, Fault> find_item(const Request& request) {
  BusMessage call = request.method(service_path, service_interface, "SearchItems");
  DBusMessageIter it;
  if (!call) return failed();
  request.dbus().message_iter_init_append(call.get(), &it);
  if (!request.append_attributes(&it)) return failed();
  auto reply = request.call(call, "aoao", &it);
  if (!reply) return std::unexpected(reply.error());
  std::vector<std::string> unlocked = detail::read_paths(request.dbus(), &it);
  request.dbus().message_iter_next(&it);
  std::vector<std::string> locked = detail::read_paths(request.dbus(), &it);
  if (unlocked.empty() && locked.empty()) return std::unexpected(Fault::missing);
  if (unlocked.size() != 1 || !locked.empty()) return failed();
  return std::move(unlocked.front());
}

// OpenSession with `algorithm` and its input: our public value in an `ay`,
// or the empty string of a plain session.
std::expected<BusMessage, Fault> request_session(const Request& request, const char* algorithm,
                                                 const std::vector<std::uint8_t>* public_key,
                                                 DBusMessageIter* it, std::string* error_name) {
  const DbusLibrary& dbus = request.dbus();
  BusMessage call = request.method(service_path, service_interface, "OpenSession");
  DBusMessageIter variant;
  if (!call) return failed();
  dbus.message_iter_init_append(call.get(), it);
  const bool built =
      detail::append_string(dbus, it, DBUS_TYPE_STRING, algorithm) &&
      dbus.message_iter_open_container(it, DBUS_TYPE_VARIANT, public_key ? "ay" : "s", &variant) &&
      (public_key ? detail::append_bytes(dbus, &variant, *public_key)
                  : detail::append_string(dbus, &variant, DBUS_TYPE_STRING, "")) &&
      dbus.message_iter_close_container(it, &variant);
  if (!built) return failed();
  return request.call(call, "vo", it, error_name);
}

// An encrypted session; plain only when the provider says it does not offer
// the algorithm at all.
std::expected<Session, Fault> open_session(const Request& request) {
  const DbusLibrary& dbus = request.dbus();
  auto pair = crypto::dh_session::KeyPair::generate();
  if (!pair) return failed();
  DBusMessageIter it;
  std::string error_name;
  auto reply = request_session(request, session_algorithm, &pair->public_key(), &it, &error_name);
  if (!reply && error_name == DBUS_ERROR_NOT_SUPPORTED) {
    reply = request_session(request, "plain", nullptr, &it, nullptr);
    if (!reply) return std::unexpected(reply.error());
    dbus.message_iter_next(&it);
    Session session{detail::read_path(dbus, &it), std::nullopt};
    if (session.path == "/") return failed();
    return session;
  }
  if (!reply) return std::unexpected(reply.error());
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

// The Secret struct (oayays). A plain session sends the bytes as they are;
// only a provider that offers no encryption gets them so.
bool append_secret(const DbusLibrary& dbus, DBusMessageIter* it, const Session& session,
                   std::span<const std::uint8_t> secret) {
  std::vector<std::uint8_t> iv;
  std::optional<std::vector<std::uint8_t>> ciphertext;
  if (session.key) {
    iv.resize(crypto::dh_session::block_size);
    if (!os_random(iv)) return false;
    ciphertext = crypto::dh_session::encrypt(session.key->span(), iv, secret);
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

std::expected<SecretBuffer, Fault> read_secret(const Request& request, const Session& session,
                                               const std::string& item) {
  const DbusLibrary& dbus = request.dbus();
  BusMessage call = request.method(item.c_str(), item_interface, "GetSecret");
  DBusMessageIter it;
  if (!call) return failed();
  dbus.message_iter_init_append(call.get(), &it);
  if (!detail::append_string(dbus, &it, DBUS_TYPE_OBJECT_PATH, session.path.c_str())) {
    return failed();
  }
  auto reply = request.call(call, "(oayays)", &it);
  if (!reply) return std::unexpected(reply.error());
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
  auto plaintext = crypto::dh_session::decrypt(session.key->span(), parameters, value);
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

std::expected<void, Fault> create_item(const Request& request, const Session& session,
                                       std::span<const std::uint8_t> secret) {
  const DbusLibrary& dbus = request.dbus();
  BusMessage call = request.method(default_collection, collection_interface, "CreateItem");
  if (!call) return failed();
  DBusMessageIter it;
  DBusMessageIter properties;
  dbus.message_iter_init_append(call.get(), &it);
  const std::string label = request.label();
  const dbus_bool_t replace = FALSE;
  const bool built =
      dbus.message_iter_open_container(&it, DBUS_TYPE_ARRAY, "{sv}", &properties) &&
      append_property(dbus, &properties, "org.freedesktop.Secret.Item.Label", "s",
                      [&](DBusMessageIter* v) {
                        return detail::append_string(dbus, v, DBUS_TYPE_STRING, label.c_str());
                      }) &&
      append_property(dbus, &properties, "org.freedesktop.Secret.Item.Attributes", "a{ss}",
                      [&](DBusMessageIter* v) { return request.append_attributes(v); }) &&
      dbus.message_iter_close_container(&it, &properties) &&
      append_secret(dbus, &it, session, secret) &&
      dbus.message_iter_append_basic(&it, DBUS_TYPE_BOOLEAN, &replace);
  if (!built) return failed();
  auto reply = request.call(call, "oo", &it);
  if (!reply) return std::unexpected(reply.error());
  const std::string item = detail::read_path(dbus, &it);
  dbus.message_iter_next(&it);
  if (!no_prompt(detail::read_path(dbus, &it)) || item == "/") return failed();
  return {};
}

std::expected<void, Fault> delete_item(const Request& request, const std::string& item) {
  BusMessage call = request.method(item.c_str(), item_interface, "Delete");
  DBusMessageIter it;
  if (!call) return failed();
  auto reply = request.call(call, "o", &it);
  if (!reply) return std::unexpected(reply.error());
  if (!no_prompt(detail::read_path(request.dbus(), &it))) return failed();
  return {};
}

// The connection with the session negotiated on it, once a call needed one.
// Members go in reverse: the session's key is wiped before the connection
// closes.
struct Link {
  Link(BusConnection bus, std::string owner)
      : connection(std::move(bus)), provider(std::move(owner)) {}
  BusConnection connection;
  // The unique name of the provider's connection, checked to be of the
  // effective user. Every call goes to it rather than to the well-known name,
  // so a call never reaches a later owner of that name unchecked: when the
  // provider leaves, calls fail as stale and a new link checks again.
  std::string provider;
  std::optional<Session> session;
};

// A connection to the user's own bus (connect_session_bus checks who
// listens) on which the Secret Service is served by the user's own
// connection. Anyone else's provider would get the secrets written and
// choose the ones read.
std::optional<Link> make_link() {
  auto connection = detail::connect_session_bus();
  if (!connection) return std::nullopt;
  auto owner = detail::name_owner(*connection, bus_name);
  if (!owner || owner->uid != ::geteuid()) return std::nullopt;
  return Link(std::move(*connection), std::move(owner->unique_name));
}

std::expected<const Session*, Fault> session_of(Link& link, const Request& request) {
  if (!link.session) {
    auto session = open_session(request);
    if (!session) return std::unexpected(session.error());
    link.session.emplace(std::move(*session));
  }
  return &*link.session;
}

std::unexpected<KeyringFailure> to_failure(Fault fault) {
  return std::unexpected(fault == Fault::missing ? KeyringFailure::missing
                                                 : KeyringFailure::failed);
}

}  // namespace

struct Keyring::State {
  // Runs `step` on the link, making the link first if there is none (each
  // new link checks the bus and the provider again, see make_link). A stale
  // fault drops the link and runs the step once more on a new one; a second
  // stale fault is a plain failure. The retry is not only for a link made by
  // an earlier call: when another client writes to the keyring, the service
  // may drop and re-create its item objects between our search and our use of
  // the item it returned (an unknown object or method), and a second search
  // then finds the item under its new path.
  template <class T, class Step>
  std::expected<T, KeyringFailure> run(std::string_view service, std::string_view user, Step step) {
    const std::lock_guard lock(mutex);
    const DbusLibrary* dbus = detail::dbus_library();
    if (dbus == nullptr || !valid_string(*dbus, service) || !valid_string(*dbus, user)) {
      return std::unexpected(KeyringFailure::failed);
    }
    for (int attempt = 1;; ++attempt) {
      if (!link) {
        auto made = make_link();
        if (!made) return std::unexpected(KeyringFailure::failed);
        link.emplace(std::move(*made));
      }
      const Request request(link->connection, link->provider, service, user);
      std::expected<T, Fault> outcome = step(*link, request);
      if (outcome) {
        if constexpr (std::is_void_v<T>) {
          return {};
        } else {
          return *std::move(outcome);
        }
      }
      if (outcome.error() != Fault::stale) return to_failure(outcome.error());
      link.reset();
      if (attempt == 2) return std::unexpected(KeyringFailure::failed);
    }
  }

  std::mutex mutex;
  std::optional<Link> link;
};

Keyring::Keyring() : state_(std::make_unique<State>()) {}
Keyring::~Keyring() = default;

std::expected<SecretBuffer, KeyringFailure> Keyring::get(std::string_view service,
                                                         std::string_view user) {
  return state_->run<SecretBuffer>(
      service, user, [](Link& link, const Request& request) -> std::expected<SecretBuffer, Fault> {
        auto item = find_item(request);
        if (!item) return std::unexpected(item.error());
        auto session = session_of(link, request);
        if (!session) return std::unexpected(session.error());
        return read_secret(request, **session, *item);
      });
}

std::expected<void, KeyringFailure> Keyring::create(std::string_view service, std::string_view user,
                                                    std::span<const std::uint8_t> secret) {
  return state_->run<void>(
      service, user, [secret](Link& link, const Request& request) -> std::expected<void, Fault> {
        // An existing item is never replaced, and a second one with the same
        // attributes would make every later lookup ambiguous.
        auto item = find_item(request);
        if (item) return failed();
        if (item.error() != Fault::missing) return std::unexpected(item.error());
        auto session = session_of(link, request);
        if (!session) return std::unexpected(session.error());
        return create_item(request, **session, secret);
      });
}

std::expected<void, KeyringFailure> Keyring::remove(std::string_view service,
                                                    std::string_view user) {
  return state_->run<void>(service, user,
                           [](Link&, const Request& request) -> std::expected<void, Fault> {
                             auto item = find_item(request);
                             if (!item) return std::unexpected(item.error());
                             return delete_item(request, *item);
                           });
}

}  // namespace velmorin::secret_service
