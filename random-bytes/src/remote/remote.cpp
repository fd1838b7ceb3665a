#include "velmorin/random_bytes/remote.hpp"

#include <algorithm>
#include <charconv>
#include <condition_variable>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <mutex>
#include <optional>
#include <string_view>
#include <vector>

#include "remote/curl_api.hpp"
#include "velmorin/random_bytes/name_chars.hpp"
#include "velmorin/sealed_core/secret_buffer.hpp"
#include "velmorin/version.hpp"

namespace velmorin::remote {

Code code_of(RemoteError error) noexcept {
  switch (error) {
    case RemoteError::timeout: return Code::remote_timeout;
    case RemoteError::unavailable: return Code::remote_unavailable;
    case RemoteError::authentication: return Code::remote_authentication_failed;
    case RemoteError::invalid_response: return Code::invalid_remote_response;
    case RemoteError::transport: return Code::remote_transport_failed;
    case RemoteError::configuration: return Code::remote_configuration_error;
  }
  return Code::remote_configuration_error;
}

namespace {

constexpr std::string_view endpoint = VELMORIN_ENDPOINT;
constexpr std::string_view ca_file = VELMORIN_CA_FILE;
constexpr std::string_view key_prefix = "velm_";
constexpr std::size_t key_length = 48;
constexpr std::size_t max_body = 4096;
constexpr std::size_t max_idle_handles = 4;

const std::string& user_agent() {
  static const std::string text = std::string("velmorin-vault/").append(velmorin::version);
  return text;
}

bool is_ows(char c) { return c == ' ' || c == '\t'; }

std::string_view trim(std::string_view s) {
  while (!s.empty() && (is_ows(s.front()))) s.remove_prefix(1);
  while (!s.empty() && (is_ows(s.back()) || s.back() == '\r' || s.back() == '\n'))
    s.remove_suffix(1);
  return s;
}

bool iequals(std::string_view a, std::string_view b) {
  return a.size() == b.size() && std::equal(a.begin(), a.end(), b.begin(), [](char x, char y) {
           auto lower = [](char c) { return c >= 'A' && c <= 'Z' ? char(c - 'A' + 'a') : c; };
           return lower(x) == lower(y);
         });
}

// Only "application/json" itself, in this case and without surrounding
// spaces, optionally followed by parameters after a ';', which are ignored.
bool acceptable_media_type(std::string_view value) {
  for (char c : value)
    if (!(c == ' ' || c == '\t' || (c >= 0x21 && c <= 0x7e))) return false;
  return value.substr(0, value.find(';')) == "application/json";
}

// What one exchange has seen of the answer so far. The header and body
// callbacks fill it while the transfer runs and stop the transfer as soon as
// the answer is known to be unacceptable, so a refused body is never read.
struct Exchange {
  int status = 0;
  bool head_done = false;
  int content_types = 0;
  std::string content_type;
  bool too_long = false;
  std::optional<RemoteError> failure;
  std::string body;

  void start_head(std::string_view status_line) {
    *this = Exchange{};
    const auto space = status_line.find(' ');
    if (space == std::string_view::npos || status_line.size() < space + 4) return;
    const char* first = status_line.data() + space + 1;
    std::from_chars(first, first + 3, status);
  }

  // Status class, then declared length, then media type.
  std::expected<void, RemoteError> judge_head() const {
    if (status == 401 || status == 403) return std::unexpected(RemoteError::authentication);
    if (status == 408 || status == 429 || status == 502 || status == 503 || status == 504)
      return std::unexpected(RemoteError::unavailable);
    if (status != 200) return std::unexpected(RemoteError::invalid_response);
    if (too_long) return std::unexpected(RemoteError::invalid_response);
    if (content_types != 1 || !acceptable_media_type(content_type))
      return std::unexpected(RemoteError::invalid_response);
    return {};
  }

  void header_field(std::string_view line) {
    const auto colon = line.find(':');
    if (colon == std::string_view::npos) return;
    const std::string_view name = line.substr(0, colon);
    const std::string_view value = trim(line.substr(colon + 1));
    if (iequals(name, "content-type")) {
      ++content_types;
      content_type = value;
    } else if (iequals(name, "content-length")) {
      // A value that is not a plain number is left to the HTTP layer, which
      // refuses it.
      std::uint64_t length = 0;
      const auto [end, ec] = std::from_chars(value.data(), value.data() + value.size(), length);
      if (end == value.data() + value.size() && !value.empty() &&
          (ec == std::errc::result_out_of_range || (ec == std::errc{} && length > max_body)))
        too_long = true;
    }
  }
};

std::size_t on_header(char* data, std::size_t size, std::size_t count, void* user) {
  auto& ex = *static_cast<Exchange*>(user);
  const std::size_t n = size * count;
  const std::string_view line(data, n);
  if (ex.head_done) return n;  // trailers of a chunked body
  if (line.starts_with("HTTP/")) {
    ex.start_head(line);
  } else if (line == "\r\n" || line == "\n") {
    if (ex.status >= 100 && ex.status < 200) return n;  // an interim head; the real one follows
    ex.head_done = true;
    if (auto judged = ex.judge_head(); !judged) {
      ex.failure = judged.error();
      return 0;  // stops the transfer before any body is read
    }
  } else {
    ex.header_field(line);
  }
  return n;
}

std::size_t on_body(char* data, std::size_t size, std::size_t count, void* user) {
  auto& ex = *static_cast<Exchange*>(user);
  const std::size_t n = size * count;
  if (ex.body.size() + n > max_body) {
    ex.failure = RemoteError::invalid_response;
    return 0;
  }
  ex.body.append(data, n);
  return n;
}

// One reusable transfer: a multi handle (whose connection cache keeps idle
// connections for the next fetch) with its easy handle.
struct Handles {
  CURLM* multi = nullptr;
  CURL* easy = nullptr;
};

// The request headers. They include the API key, so every copy that this
// program made is overwritten before it is freed.
class HeaderList {
 public:
  explicit HeaderList(const CurlApi& api) : api_(api) {}
  HeaderList(const HeaderList&) = delete;
  HeaderList& operator=(const HeaderList&) = delete;
  ~HeaderList() {
    for (curl_slist* node = list_; node != nullptr; node = node->next)
      wipe(node->data, std::strlen(node->data));
    api_.slist_free_all(list_);
  }
  bool add(const char* line) {
    curl_slist* grown = api_.slist_append(list_, line);
    if (grown == nullptr) return false;
    list_ = grown;
    return true;
  }
  curl_slist* get() const { return list_; }

 private:
  const CurlApi& api_;
  curl_slist* list_ = nullptr;
};

}  // namespace

bool well_formed_api_key(std::string_view key) noexcept {
  if (key.size() != key_length || !key.starts_with(key_prefix)) return false;
  return all_name_chars(key.substr(key_prefix.size()));
}

struct HttpsClient::State {
  const CurlApi* api = nullptr;
  std::string url;
  std::string api_key_env;
  Limits limits;
  std::mutex mutex;
  std::vector<Handles> idle;

  ~State() {
    for (Handles& h : idle) destroy(h);
  }

  void destroy(Handles& h) const {
    if (h.easy != nullptr) api->easy_cleanup(h.easy);
    if (h.multi != nullptr) api->multi_cleanup(h.multi);
  }

  // Failure: transport (the library could not make a transfer).
  std::expected<Handles, RemoteError> acquire() {
    {
      std::lock_guard lock(mutex);
      if (!idle.empty()) {
        Handles h = idle.back();
        idle.pop_back();
        return h;
      }
    }
    Handles h{api->multi_init(), api->easy_init()};
    if (h.multi == nullptr || h.easy == nullptr) {
      destroy(h);
      return std::unexpected(RemoteError::transport);
    }
    return h;
  }

  void release(Handles h) {
    // Drops every pointer into the finished attempt's buffers and callbacks.
    api->easy_reset(h.easy);
    std::lock_guard lock(mutex);
    if (idle.size() < max_idle_handles) {
      idle.push_back(h);
      return;
    }
    destroy(h);
  }
};

HttpsClient::HttpsClient(std::unique_ptr<State> state) : state_(std::move(state)) {}
HttpsClient::~HttpsClient() = default;

Result<std::shared_ptr<HttpsClient>> HttpsClient::create(std::string url, std::string api_key_env,
                                                         Limits limits) {
  try {
    if (url != endpoint) return std::unexpected(Code::remote_configuration_error);
    if (!ca_file.empty() && !std::ifstream(std::string(ca_file)).is_open())
      return std::unexpected(Code::remote_configuration_error);
    auto state = std::make_unique<State>();
    state->api = curl_api();
    if (state->api == nullptr) return std::unexpected(Code::remote_configuration_error);
    state->url = std::move(url);
    state->api_key_env = std::move(api_key_env);
    state->limits = limits;
    // One transfer is built now, so a library that cannot make one fails here.
    auto handles = state->acquire();
    if (!handles) return std::unexpected(Code::remote_configuration_error);
    state->release(*handles);
    return std::shared_ptr<HttpsClient>(new HttpsClient(std::move(state)));
  } catch (const std::exception&) {
    return std::unexpected(Code::remote_configuration_error);
  }
}

namespace {

long millis(std::chrono::milliseconds d) {
  return static_cast<long>(std::max<std::int64_t>(d.count(), 1));
}

// Runs the transfer until it ends, `cancel` is requested or `deadline`
// passes. A cancellation wakes the poll at once from any thread.
CURLcode run(const CurlApi& api, const Handles& h, std::stop_token cancel,
             Clock::time_point deadline, bool& stopped) {
  if (api.multi_add_handle(h.multi, h.easy) != CURLM_OK) return CURLE_FAILED_INIT;
  CURLcode result = CURLE_FAILED_INIT;
  {
    std::stop_callback wake(cancel, [&] { api.multi_wakeup(h.multi); });
    for (;;) {
      int running = 0;
      if (api.multi_perform(h.multi, &running) != CURLM_OK) break;
      bool done = false;
      int queued = 0;
      while (CURLMsg* msg = api.multi_info_read(h.multi, &queued)) {
        if (msg->msg == CURLMSG_DONE) {
          result = msg->data.result;
          done = true;
        }
      }
      if (done || running == 0) break;
      const auto now = Clock::now();
      if (cancel.stop_requested() || now >= deadline) {
        stopped = true;
        break;
      }
      const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - now);
      const int wait = static_cast<int>(std::clamp<std::int64_t>(left.count(), 1, 1000));
      if (api.multi_poll(h.multi, nullptr, 0, wait, nullptr) != CURLM_OK) break;
    }
  }
  api.multi_remove_handle(h.multi, h.easy);
  return result;
}

}  // namespace

std::expected<WireEnvelope, RemoteError> HttpsClient::attempt(const WireRequest& request,
                                                              std::stop_token cancel,
                                                              Clock::time_point deadline) {
  const State& s = *state_;
  const CurlApi& api = *s.api;
  try {
    // The key lives in wiped buffers only, and only while this attempt runs.
    const char* raw = std::getenv(s.api_key_env.c_str());
    if (raw == nullptr) return std::unexpected(RemoteError::configuration);
    SecretBuffer key = SecretBuffer::copy_of(std::string_view(raw));
    if (!well_formed_api_key(key.view())) return std::unexpected(RemoteError::configuration);
    SecretBuffer authorization = SecretBuffer::copy_of(std::string_view("Authorization: Bearer "));
    authorization.append(key.view());
    authorization.push_back(0);

    const auto now = Clock::now();
    if (cancel.stop_requested() || now >= deadline) return std::unexpected(RemoteError::timeout);
    const auto left = std::chrono::ceil<std::chrono::milliseconds>(deadline - now);
    const auto total = std::min(s.limits.total, left);
    const auto connect = std::min(s.limits.connect, total);

    HeaderList headers(api);
    if (!headers.add(reinterpret_cast<const char*>(authorization.data())) ||
        !headers.add("Cache-Control: no-store") || !headers.add("Content-Type: application/json") ||
        !headers.add("Accept: */*"))
      return std::unexpected(RemoteError::transport);

    const std::string body = sealed_core::json::write(request);
    Exchange ex;
    ex.body.reserve(max_body);

    auto handles = state_->acquire();
    if (!handles) return std::unexpected(RemoteError::transport);
    CURL* e = handles->easy;
    bool set = true;
    auto opt = [&](CURLoption option, auto value) {
      set = set && api.easy_setopt(e, option, value) == CURLE_OK;
    };
    opt(CURLOPT_URL, s.url.c_str());
    opt(CURLOPT_NOSIGNAL, 1L);
    opt(CURLOPT_HTTP_VERSION, static_cast<long>(CURL_HTTP_VERSION_1_1));
    opt(CURLOPT_SSL_VERIFYPEER, 1L);
    opt(CURLOPT_SSL_VERIFYHOST, 2L);
    if (!ca_file.empty()) opt(CURLOPT_CAINFO, ca_file.data());
    opt(CURLOPT_TIMEOUT_MS, millis(total));
    opt(CURLOPT_CONNECTTIMEOUT_MS, millis(connect));
    opt(CURLOPT_USERAGENT, user_agent().c_str());
    // Proxies named by https_proxy, HTTPS_PROXY or ALL_PROXY stay in use (a
    // tunnel carries the TLS session end to end). The request headers, the
    // API key among them, go only to the service inside the tunnel, never in
    // the CONNECT request; and the proxy's answer to CONNECT is kept from the
    // header callback, which judges the service's own answer only.
    opt(CURLOPT_HEADEROPT, static_cast<long>(CURLHEADER_SEPARATE));
    opt(CURLOPT_SUPPRESS_CONNECT_HEADERS, 1L);
    opt(CURLOPT_HTTPHEADER, headers.get());
    opt(CURLOPT_POST, 1L);
    opt(CURLOPT_POSTFIELDS, body.c_str());
    opt(CURLOPT_POSTFIELDSIZE, static_cast<long>(body.size()));
    opt(CURLOPT_HEADERFUNCTION, &on_header);
    opt(CURLOPT_HEADERDATA, static_cast<void*>(&ex));
    opt(CURLOPT_WRITEFUNCTION, &on_body);
    opt(CURLOPT_WRITEDATA, static_cast<void*>(&ex));

    bool stopped = false;
    const CURLcode result = set ? run(api, *handles, cancel, deadline, stopped) : CURLE_FAILED_INIT;
    state_->release(*handles);

    if (ex.failure) return std::unexpected(*ex.failure);
    if (stopped || result == CURLE_OPERATION_TIMEDOUT) return std::unexpected(RemoteError::timeout);
    // Everything else that ends a transfer before a judged answer is a
    // transport failure, a proxy that refuses the tunnel included: libcurl
    // reports a CONNECT answered with a non-2xx status as CURLE_RECV_ERROR
    // (CURLE_COULDNT_CONNECT in later releases), a SOCKS refusal as
    // CURLE_PROXY. None of them is the service's answer, so none is retried.
    if (result != CURLE_OK || !ex.head_done) return std::unexpected(RemoteError::transport);
    auto envelope = sealed_core::json::read_envelope(ex.body);
    if (!envelope) return std::unexpected(RemoteError::invalid_response);
    return std::move(*envelope);
  } catch (const std::exception&) {
    return std::unexpected(RemoteError::transport);
  }
}

std::expected<WireEnvelope, RemoteError> HttpsClient::fetch(const WireRequest& request,
                                                            std::stop_token cancel,
                                                            Clock::time_point deadline) {
  std::mutex mutex;
  std::condition_variable_any wakeup;
  for (int attempt_no = 0;; ++attempt_no) {
    auto result = attempt(request, cancel, deadline);
    if (result) return result;
    const bool transient =
        result.error() == RemoteError::timeout || result.error() == RemoteError::unavailable;
    if (!transient || attempt_no == 2) return result;
    // A fixed pause: no growth, no jitter. It ends early on cancellation or
    // at the deadline, and the next attempt then reports the timeout.
    const auto until = std::min(Clock::now() + state_->limits.pause, deadline);
    std::unique_lock lock(mutex);
    wakeup.wait_until(lock, cancel, until, [] { return false; });
  }
}

}  // namespace velmorin::remote
