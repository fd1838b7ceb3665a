/*
 * Seals with OpenSSL's ChaCha20-Poly1305 in one pass: key and nonce at init, the AAD as an update
 * with no output buffer, the plaintext encrypted into ciphertext, a final call, then the tag read
 * out. Every failure wipes the tag and returns through detail::fail with the ciphertext.
 */
#include "velmorin/sealed_core/testing/aead_seal.hpp"

#include <openssl/evp.h>

#include "openssl_handles.hpp"

namespace velmorin::crypto {

bool chacha20poly1305_seal(std::span<const std::uint8_t, aead_key_size> key,
                           std::span<const std::uint8_t, aead_nonce_size> nonce,
                           std::span<const std::uint8_t> aad,
                           std::span<const std::uint8_t> plaintext,
                           std::span<std::uint8_t> ciphertext,
                           std::span<std::uint8_t, aead_tag_size> tag) {
  using detail::fits_int;
  // The OpenSSL calls take int lengths, so sizes beyond int range are refused here instead of
  // being narrowed by the casts below.
  if (ciphertext.size() != plaintext.size() || !fits_int(aad.size()) ||
      !fits_int(plaintext.size())) {
    wipe(tag.data(), tag.size());
    return detail::fail(ciphertext);
  }
  detail::Handle<EVP_CIPHER_CTX, EVP_CIPHER_CTX_free> ctx(EVP_CIPHER_CTX_new());
  int len = 0;
  bool ok = ctx && EVP_EncryptInit_ex(ctx.get(), EVP_chacha20_poly1305(), nullptr, key.data(),
                                      nonce.data()) > 0;
  // Empty AAD or plaintext skips its update call; the final step and tag read still run, so an
  // empty message gets a tag.
  if (ok && !aad.empty()) {
    ok = EVP_EncryptUpdate(ctx.get(), nullptr, &len, aad.data(), static_cast<int>(aad.size())) > 0;
  }
  if (ok && !plaintext.empty()) {
    // The cipher must emit exactly as many bytes as it consumed, or the call counts as failed.
    ok = EVP_EncryptUpdate(ctx.get(), ciphertext.data(), &len, plaintext.data(),
                           static_cast<int>(plaintext.size())) > 0 &&
         static_cast<std::size_t>(len) == plaintext.size();
  }
  // The final call must produce no further bytes, checked by len == 0.
  ok = ok && EVP_EncryptFinal_ex(ctx.get(), ciphertext.data() + ciphertext.size(), &len) > 0 &&
       len == 0;
  ok = ok && EVP_CIPHER_CTX_ctrl(ctx.get(), EVP_CTRL_AEAD_GET_TAG, static_cast<int>(aead_tag_size),
                                 tag.data()) > 0;
  if (!ok) {
    wipe(tag.data(), tag.size());
    return detail::fail(ciphertext);
  }
  return true;
}

}  // namespace velmorin::crypto
