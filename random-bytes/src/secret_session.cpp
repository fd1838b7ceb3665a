/*
 * Provides the cryptography of an encrypted Secret Service session: Diffie-Hellman over the RFC
 * 2409 1024-bit group with generator 2, HKDF-SHA256 down to an AES key, and AES-128-CBC with
 * PKCS#7 padding done here rather than by OpenSSL. generate draws a private exponent and the
 * fixed-width public value. agree checks the peer's value, computes the shared value and passes it
 * to session_key, which left-pads it before hkdf_sha256_16. encrypt and decrypt check key and IV
 * sizes, then pad or unpad around cbc. Every failed OpenSSL call clears the thread's error queue
 * before an empty result is returned.
 */
#include "secret_session.hpp"

#include <openssl/core_names.h>
#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/kdf.h>

namespace velmorin::secret_service::detail {

namespace {

// Deleters so that unique_ptr owns each OpenSSL object; BnClear uses BN_clear_free, which wipes
// the number before releasing its memory.
struct BnCtxFree {
  void operator()(BN_CTX* ctx) const noexcept { BN_CTX_free(ctx); }
};
struct BnClear {
  void operator()(BIGNUM* bn) const noexcept { BN_clear_free(bn); }
};
struct KdfFree {
  void operator()(EVP_KDF* kdf) const noexcept { EVP_KDF_free(kdf); }
};
struct KdfCtxFree {
  void operator()(EVP_KDF_CTX* ctx) const noexcept { EVP_KDF_CTX_free(ctx); }
};
struct CipherCtxFree {
  void operator()(EVP_CIPHER_CTX* ctx) const noexcept { EVP_CIPHER_CTX_free(ctx); }
};
using Bn = std::unique_ptr<BIGNUM, BnClear>;

// A peer value longer than this is not a number mod a 1024-bit prime, leading
// zeros or not; the bound keeps BN_bin2bn's work small.
constexpr std::size_t max_peer_size = 2 * dh_prime_size;

// Builds a fresh copy of the prime on each call; it is null on allocation failure, and every
// caller checks for that.
Bn prime() { return Bn(BN_get_rfc2409_prime_1024(nullptr)); }

template <class T>
std::optional<T> openssl_failed() {
  // Empties OpenSSL's per-thread error queue so that later, unrelated calls do not find stale
  // errors, then yields an empty result of the caller's type.
  ERR_clear_error();
  return std::nullopt;
}

// AES-128-CBC without OpenSSL's own padding: the caller pads and unpads, so
// that the unpad checks are ours and explicit.
bool cbc(bool encrypting, std::span<const std::uint8_t> key, std::span<const std::uint8_t> iv,
         std::span<const std::uint8_t> in, std::uint8_t* out) {
  std::unique_ptr<EVP_CIPHER_CTX, CipherCtxFree> ctx(EVP_CIPHER_CTX_new());
  if (!ctx || EVP_CipherInit_ex(ctx.get(), EVP_aes_128_cbc(), nullptr, key.data(), iv.data(),
                                encrypting ? 1 : 0) <= 0 ||
      EVP_CIPHER_CTX_set_padding(ctx.get(), 0) <= 0) {
    return false;
  }
  // With padding off, the final step writes nothing and fails on a partial block; the sum check
  // confirms that, for example, 32 bytes in give exactly 32 out.
  int written = 0;
  int final_written = 0;
  if (EVP_CipherUpdate(ctx.get(), out, &written, in.data(), static_cast<int>(in.size())) <= 0 ||
      EVP_CipherFinal_ex(ctx.get(), out + written, &final_written) <= 0) {
    return false;
  }
  return static_cast<std::size_t>(written) + static_cast<std::size_t>(final_written) == in.size();
}

}  // namespace

// Returns the prime as big-endian bytes, zero-padded to dh_prime_size, or an empty vector if it
// could not be built or written.
std::vector<std::uint8_t> dh_prime() {
  std::vector<std::uint8_t> bytes(dh_prime_size);
  Bn p = prime();
  if (!p || BN_bn2binpad(p.get(), bytes.data(), static_cast<int>(bytes.size())) < 0) {
    ERR_clear_error();
    return {};
  }
  return bytes;
}

std::optional<DhKeyPair> DhKeyPair::generate() {
  Bn p = prime();
  std::unique_ptr<BN_CTX, BnCtxFree> ctx(BN_CTX_secure_new());
  std::unique_ptr<BIGNUM, DhKeyPair::BnClear> secret(BN_secure_new());
  Bn range(BN_new());
  Bn generator(BN_new());
  Bn pub(BN_new());
  if (!p || !ctx || !secret || !range || !generator || !pub) return openssl_failed<DhKeyPair>();
  // The exponent is uniform in 2 .. p-2: uniform in 0 .. p-4, plus 2.
  if (BN_sub(range.get(), p.get(), BN_value_one()) <= 0 ||
      BN_sub_word(range.get(), 3) <= 0 ||
      BN_priv_rand_range(secret.get(), range.get()) <= 0 ||
      BN_add_word(secret.get(), 2) <= 0 || BN_set_word(generator.get(), 2) <= 0) {
    return openssl_failed<DhKeyPair>();
  }
  // Marks the exponent so that the exponentiation below runs without timing that depends on its
  // bits.
  BN_set_flags(secret.get(), BN_FLG_CONSTTIME);
  if (BN_mod_exp_mont_consttime(pub.get(), generator.get(), secret.get(), p.get(), ctx.get(),
                                nullptr) <= 0) {
    return openssl_failed<DhKeyPair>();
  }
  // Padded to the prime's width, so that a public value with leading zero bytes still encodes at
  // the full, fixed length.
  std::vector<std::uint8_t> encoded(dh_prime_size);
  if (BN_bn2binpad(pub.get(), encoded.data(), static_cast<int>(encoded.size())) < 0) {
    return openssl_failed<DhKeyPair>();
  }
  return DhKeyPair(std::move(secret), std::move(encoded));
}

std::optional<SecretBuffer> DhKeyPair::agree(std::span<const std::uint8_t> peer) const {
  // Rejects empty or oversized input before BN_bin2bn parses it.
  if (peer.empty() || peer.size() > max_peer_size) return std::nullopt;
  Bn p = prime();
  std::unique_ptr<BN_CTX, BnCtxFree> ctx(BN_CTX_secure_new());
  Bn peer_value(BN_bin2bn(peer.data(), static_cast<int>(peer.size()), nullptr));
  Bn upper(BN_new());
  Bn shared(BN_secure_new());
  if (!p || !ctx || !peer_value || !upper || !shared ||
      BN_sub(upper.get(), p.get(), BN_value_one()) <= 0) {
    return openssl_failed<SecretBuffer>();
  }
  // 0, 1 and p-1 (and anything from p on) would give a shared secret known to
  // anyone watching, whatever our exponent.
  if (BN_cmp(peer_value.get(), BN_value_one()) <= 0 || BN_cmp(peer_value.get(), upper.get()) >= 0) {
    return std::nullopt;
  }
  if (BN_mod_exp_mont_consttime(shared.get(), peer_value.get(), private_.get(), p.get(), ctx.get(),
                                nullptr) <= 0) {
    return openssl_failed<SecretBuffer>();
  }
  // Writes the shared value at full prime width, so the key derivation always sees the same number
  // of bytes.
  SecretBuffer shared_bytes(dh_prime_size);
  if (BN_bn2binpad(shared.get(), shared_bytes.data(), static_cast<int>(shared_bytes.size())) < 0) {
    return openssl_failed<SecretBuffer>();
  }
  return session_key(shared_bytes.span());
}

std::optional<SecretBuffer> hkdf_sha256_16(std::span<const std::uint8_t> ikm) {
  std::unique_ptr<EVP_KDF, KdfFree> kdf(EVP_KDF_fetch(nullptr, OSSL_KDF_NAME_HKDF, nullptr));
  if (!kdf) return openssl_failed<SecretBuffer>();
  std::unique_ptr<EVP_KDF_CTX, KdfCtxFree> ctx(EVP_KDF_CTX_new(kdf.get()));
  if (!ctx) return openssl_failed<SecretBuffer>();
  // No salt parameter: RFC 5869 section 2.2 then uses hash-length zeros.
  char digest[] = "SHA256";
  std::uint8_t empty = 0;
  const OSSL_PARAM params[] = {
      OSSL_PARAM_construct_utf8_string(OSSL_KDF_PARAM_DIGEST, digest, 0),
      OSSL_PARAM_construct_octet_string(OSSL_KDF_PARAM_KEY, const_cast<std::uint8_t*>(ikm.data()),
                                        ikm.size()),
      OSSL_PARAM_construct_octet_string(OSSL_KDF_PARAM_INFO, &empty, 0),
      OSSL_PARAM_construct_end(),
  };
  // The derived output is exactly aes_key_size bytes, the length requested from EVP_KDF_derive.
  SecretBuffer key(aes_key_size);
  if (EVP_KDF_derive(ctx.get(), key.data(), key.size(), params) <= 0) {
    return openssl_failed<SecretBuffer>();
  }
  return key;
}

std::optional<SecretBuffer> session_key(std::span<const std::uint8_t> shared) {
  // A value longer than the prime cannot be a residue and is rejected; a shorter one regains its
  // leading zeros, so a value two bytes short gets two zero bytes in front.
  if (shared.size() > dh_prime_size) return std::nullopt;
  SecretBuffer padded(dh_prime_size - shared.size());
  padded.append(shared);
  return hkdf_sha256_16(padded.span());
}

void pkcs7_pad(SecretBuffer& data) {
  // Always adds between 1 and aes_block_size bytes, each equal to the count; with 16-byte blocks,
  // 5 bytes gain 11 bytes of value 11, and 16 bytes gain a whole block of 16s.
  const auto count = static_cast<std::uint8_t>(aes_block_size - data.size() % aes_block_size);
  for (std::uint8_t i = 0; i < count; ++i) data.push_back(count);
}

bool pkcs7_unpad(SecretBuffer& data) {
  // Only whole, non-empty blocks can carry valid padding.
  if (data.empty() || data.size() % aes_block_size != 0) return false;
  const std::uint8_t count = data.at(data.size() - 1);
  if (count == 0 || count > aes_block_size) return false;
  // Every padding byte must equal the count, not just the last one.
  for (std::size_t i = data.size() - count; i < data.size(); ++i) {
    if (data.at(i) != count) return false;
  }
  data.resize(data.size() - count);
  return true;
}

std::optional<std::vector<std::uint8_t>> encrypt(std::span<const std::uint8_t> key,
                                                 std::span<const std::uint8_t> iv,
                                                 std::span<const std::uint8_t> plaintext) {
  // Even empty plaintext encrypts to one block, because padding always adds at least one byte.
  if (key.size() != aes_key_size || iv.size() != aes_block_size) return std::nullopt;
  SecretBuffer padded = SecretBuffer::copy_of(plaintext);
  pkcs7_pad(padded);
  std::vector<std::uint8_t> ciphertext(padded.size());
  if (!cbc(true, key, iv, padded.span(), ciphertext.data())) {
    return openssl_failed<std::vector<std::uint8_t>>();
  }
  return ciphertext;
}

std::optional<SecretBuffer> decrypt(std::span<const std::uint8_t> key,
                                    std::span<const std::uint8_t> iv,
                                    std::span<const std::uint8_t> ciphertext) {
  if (key.size() != aes_key_size || iv.size() != aes_block_size || ciphertext.empty() ||
      ciphertext.size() % aes_block_size != 0) {
    return std::nullopt;
  }
  SecretBuffer plaintext(ciphertext.size());
  if (!cbc(false, key, iv, ciphertext, plaintext.data())) return openssl_failed<SecretBuffer>();
  // Bad padding is a data error, not an OpenSSL one, so it returns empty without touching the
  // error queue.
  if (!pkcs7_unpad(plaintext)) return std::nullopt;
  return plaintext;
}

}  // namespace velmorin::secret_service::detail
