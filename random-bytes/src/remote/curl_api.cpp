#include "remote/curl_api.hpp"

#include <stdlib.h>

#include <mutex>

#include "velmorin/random_bytes/shared_library.hpp"

namespace velmorin::remote {
namespace {

// Variables that make a TLS library write every session's secrets to a file
// of the user's choosing. Such a file would let anyone who captured the
// traffic read the API key, so the vault never honours them. OpenSSL-based
// libcurl reads SSLKEYLOGFILE when it initialises its TLS backend, GnuTLS
// reads its own variable when first used: both are gone before either is
// loaded.
constexpr const char* key_log_variables[] = {"SSLKEYLOGFILE", "GNUTLS_KEYLOGFILE"};

const CurlApi* load() noexcept {
  // The HTTPS client is built while the vault starts, before any thread that
  // reads the environment runs.
  for (const char* name : key_log_variables) ::unsetenv(name);
  const auto library = posix::SharedLibrary::open("libcurl.so.4");
  if (!library) return nullptr;
  static CurlApi api{};
  CURLcode (*global_init)(long) = nullptr;
  const bool complete = library->bind(global_init, "curl_global_init") &&
                        library->bind(api.easy_init, "curl_easy_init") &&
                        library->bind(api.easy_cleanup, "curl_easy_cleanup") &&
                        library->bind(api.easy_reset, "curl_easy_reset") &&
                        library->bind(api.easy_setopt, "curl_easy_setopt") &&
                        library->bind(api.slist_append, "curl_slist_append") &&
                        library->bind(api.slist_free_all, "curl_slist_free_all") &&
                        library->bind(api.multi_init, "curl_multi_init") &&
                        library->bind(api.multi_cleanup, "curl_multi_cleanup") &&
                        library->bind(api.multi_add_handle, "curl_multi_add_handle") &&
                        library->bind(api.multi_remove_handle, "curl_multi_remove_handle") &&
                        library->bind(api.multi_perform, "curl_multi_perform") &&
                        library->bind(api.multi_poll, "curl_multi_poll") &&
                        library->bind(api.multi_wakeup, "curl_multi_wakeup") &&
                        library->bind(api.multi_info_read, "curl_multi_info_read");
  // curl_global_init is not thread-safe; call_once below makes this its only
  // call in the process.
  if (!complete || global_init(CURL_GLOBAL_DEFAULT) != CURLE_OK) return nullptr;
  return &api;
}

}  // namespace

const CurlApi* curl_api() noexcept {
  static std::once_flag once;
  static const CurlApi* api = nullptr;
  std::call_once(once, [] { api = load(); });
  return api;
}

}  // namespace velmorin::remote
