#pragma once
// The few libcurl functions the HTTPS client uses, looked up at run time.
// libcurl and what it pulls in (TLS, LDAP, Kerberos, SSH...) cost several
// milliseconds of loading at every start and widen the code mapped into a
// process that holds secrets, so only a vault that talks to the remote service
// loads it, when its first client is built. curl/curl.h supplies the types
// and constants; nothing links against the library.

#include <curl/curl.h>

namespace velmorin::remote {

struct CurlApi {
  CURL* (*easy_init)();
  void (*easy_cleanup)(CURL*);
  void (*easy_reset)(CURL*);
  CURLcode (*easy_setopt)(CURL*, CURLoption, ...);
  curl_slist* (*slist_append)(curl_slist*, const char*);
  void (*slist_free_all)(curl_slist*);
  CURLM* (*multi_init)();
  CURLMcode (*multi_cleanup)(CURLM*);
  CURLMcode (*multi_add_handle)(CURLM*, CURL*);
  CURLMcode (*multi_remove_handle)(CURLM*, CURL*);
  CURLMcode (*multi_perform)(CURLM*, int*);
  CURLMcode (*multi_poll)(CURLM*, curl_waitfd*, unsigned int, int, int*);
  CURLMcode (*multi_wakeup)(CURLM*);
  CURLMsg* (*multi_info_read)(CURLM*, int*);
};

// Loads libcurl.so.4 and runs its global initialisation, once per process
// (thread-safe). The library stays loaded for the life of the process.
// Returns nullptr when the library or one of its functions is missing or
// initialisation fails; every later call gives the same answer.
[[nodiscard]] const CurlApi* curl_api() noexcept;

}  // namespace velmorin::remote
