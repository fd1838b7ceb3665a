#include "remote/curl_api.hpp"

#include <dlfcn.h>
#include <stdlib.h>

#include <mutex>

namespace velmorin::remote {
namespace {

template <class F>
bool bind(void* library, F& function, const char* name) {
  void* symbol = dlsym(library, name);
  // POSIX guarantees that a data pointer from dlsym converts to a function
  // pointer.
  function = reinterpret_cast<F>(symbol);
  return symbol != nullptr;
}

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
  void* library = dlopen("libcurl.so.4", RTLD_NOW | RTLD_LOCAL);
  if (library == nullptr) return nullptr;
  static CurlApi api{};
  CURLcode (*global_init)(long) = nullptr;
  const bool complete = bind(library, global_init, "curl_global_init") &&
                        bind(library, api.easy_init, "curl_easy_init") &&
                        bind(library, api.easy_cleanup, "curl_easy_cleanup") &&
                        bind(library, api.easy_reset, "curl_easy_reset") &&
                        bind(library, api.easy_setopt, "curl_easy_setopt") &&
                        bind(library, api.slist_append, "curl_slist_append") &&
                        bind(library, api.slist_free_all, "curl_slist_free_all") &&
                        bind(library, api.multi_init, "curl_multi_init") &&
                        bind(library, api.multi_cleanup, "curl_multi_cleanup") &&
                        bind(library, api.multi_add_handle, "curl_multi_add_handle") &&
                        bind(library, api.multi_remove_handle, "curl_multi_remove_handle") &&
                        bind(library, api.multi_perform, "curl_multi_perform") &&
                        bind(library, api.multi_poll, "curl_multi_poll") &&
                        bind(library, api.multi_wakeup, "curl_multi_wakeup") &&
                        bind(library, api.multi_info_read, "curl_multi_info_read");
  // curl_global_init is not thread-safe; call_once below makes this its only
  // call in the process.
  if (!complete || global_init(CURL_GLOBAL_DEFAULT) != CURLE_OK) {
    dlclose(library);
    return nullptr;
  }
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
