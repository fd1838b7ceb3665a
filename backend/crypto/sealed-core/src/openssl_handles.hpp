#pragma once
// What every file that calls OpenSSL shares: one owner type for its handles
// and one failure path. Private to the crypto library and its test support.

#include <openssl/err.h>

#include <climits>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <span>

#include "velmorin/sealed_core/secret_buffer.hpp"

namespace velmorin::crypto::detail {

// unique_ptr deleter calling OpenSSL's own free function for the type, e.g.
// Handle<EVP_MAC_CTX, EVP_MAC_CTX_free>. BIGNUMs holding secrets take
// BN_clear_free so that their limbs are wiped too.
template <auto Free>
struct Deleter {
  template <class T>
  void operator()(T* p) const noexcept {
    Free(p);
  }
};
template <class T, auto Free>
using Handle = std::unique_ptr<T, Deleter<Free>>;

// Every failure path goes through here: the error queue is left empty so that
// a later, unrelated OpenSSL caller never sees our stale entries, and the
// output the call was to fill is wiped.
inline bool fail(std::span<std::uint8_t> wipe_out = {}) noexcept {
  ERR_clear_error();
  wipe(wipe_out.data(), wipe_out.size());
  return false;
}

// Whether a length can be passed where OpenSSL takes an int.
inline bool fits_int(std::size_t n) noexcept { return n <= static_cast<std::size_t>(INT_MAX); }

}  // namespace velmorin::crypto::detail
