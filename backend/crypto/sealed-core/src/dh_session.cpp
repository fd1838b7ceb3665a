#include "velmorin/sealed_core/dh_session.hpp"

#include <openssl/bn.h>

#include <array>

#include "openssl_handles.hpp"

namespace velmorin::crypto::dh_session {

namespace {

using detail::fail;
// Every BIGNUM is freed with BN_clear_free: cheap, and no one has to decide
// which numbers were secret.
using Bn = detail::Handle<BIGNUM, BN_clear_free>;
using BnCtx = detail::Handle<BN_CTX, BN_CTX_free>;

// A peer value longer than this is not a number mod a 1024-bit prime, leading
// zeros or not; the bound keeps BN_bin2bn's work small.
constexpr std::size_t max_peer_size = 2 * prime_size;

Bn group_prime() { return Bn(BN_get_rfc2409_prime_1024(nullptr)); }

// `value` as big-endian bytes, left-padded to the prime's size, into `out`.
bool to_bytes(const BIGNUM* value, std::span<std::uint8_t> out) {
  if (BN_bn2binpad(value, out.data(), static_cast<int>(out.size())) !=
      static_cast<int>(out.size())) {
    return fail(out);
  }
  return true;
}

// base^exponent mod p in constant time; `exponent` is a big-endian secret.
bool mod_exp(const BIGNUM* base, std::span<const std::uint8_t> exponent, const BIGNUM* p,
             std::span<std::uint8_t, prime_size> out) {
  BnCtx ctx(BN_CTX_secure_new());
  Bn secret(BN_secure_new());
  Bn result(BN_secure_new());
  if (!ctx || !secret || !result ||
      BN_bin2bn(exponent.data(), static_cast<int>(exponent.size()), secret.get()) == nullptr) {
    return fail(out);
  }
  BN_set_flags(secret.get(), BN_FLG_CONSTTIME);
  if (BN_mod_exp_mont_consttime(result.get(), base, secret.get(), p, ctx.get(), nullptr) <= 0) {
    return fail(out);
  }
  return to_bytes(result.get(), out);
}

}  // namespace

std::vector<std::uint8_t> prime() {
  std::vector<std::uint8_t> bytes(prime_size);
  Bn p = group_prime();
  if (!p || !to_bytes(p.get(), bytes)) {
    fail();
    return {};
  }
  return bytes;
}

std::optional<KeyPair> KeyPair::generate() {
  Bn p = group_prime();
  Bn range(BN_new());
  Bn generator(BN_new());
  Bn secret(BN_secure_new());
  if (!p || !range || !generator || !secret) {
    fail();
    return std::nullopt;
  }
  // The exponent is uniform in 2 .. p-2: uniform in 0 .. p-4, plus 2.
  SecretBuffer exponent(prime_size);
  std::vector<std::uint8_t> pub(prime_size);
  if (BN_sub(range.get(), p.get(), BN_value_one()) <= 0 || BN_sub_word(range.get(), 3) <= 0 ||
      BN_priv_rand_range(secret.get(), range.get()) <= 0 || BN_add_word(secret.get(), 2) <= 0 ||
      BN_set_word(generator.get(), 2) <= 0 || !to_bytes(secret.get(), exponent.span()) ||
      !mod_exp(generator.get(), exponent.span(), p.get(),
               std::span<std::uint8_t, prime_size>(pub.data(), prime_size))) {
    fail();
    return std::nullopt;
  }
  return KeyPair(std::move(exponent), std::move(pub));
}

std::optional<SecretBuffer> KeyPair::agree(std::span<const std::uint8_t> peer) const {
  if (peer.empty() || peer.size() > max_peer_size) return std::nullopt;
  Bn p = group_prime();
  Bn peer_value(BN_bin2bn(peer.data(), static_cast<int>(peer.size()), nullptr));
  Bn upper(BN_new());
  if (!p || !peer_value || !upper || BN_sub(upper.get(), p.get(), BN_value_one()) <= 0) {
    fail();
    return std::nullopt;
  }
  // 0, 1 and p-1 (and anything from p on) would give a shared secret known to
  // anyone watching, whatever our exponent.
  if (BN_cmp(peer_value.get(), BN_value_one()) <= 0 || BN_cmp(peer_value.get(), upper.get()) >= 0) {
    return std::nullopt;
  }
  SecretBuffer shared(prime_size);
  if (!mod_exp(peer_value.get(), exponent_.span(), p.get(), shared.span().first<prime_size>())) {
    return std::nullopt;
  }
  return session_key(shared.span());
}

std::optional<SecretBuffer> session_key(std::span<const std::uint8_t> shared) {
  if (shared.size() > prime_size) return std::nullopt;
  static constexpr std::array<std::uint8_t, prime_size> zeros{};
  // No salt (RFC 5869 section 2.2: hash-length zeros) and empty info.
  SecretBuffer prk(32);
  SecretBuffer key(key_size);
  if (!hkdf_extract({}, {std::span(zeros).first(prime_size - shared.size()), shared},
                    prk.span().first<32>()) ||
      !hkdf_expand(prk.span(), {}, key.span())) {
    return std::nullopt;
  }
  return key;
}

void pkcs7_pad(SecretBuffer& data) {
  const auto count = static_cast<std::uint8_t>(block_size - data.size() % block_size);
  for (std::uint8_t i = 0; i < count; ++i) data.push_back(count);
}

bool pkcs7_unpad(SecretBuffer& data) {
  if (data.empty() || data.size() % block_size != 0) return false;
  const std::uint8_t count = data.at(data.size() - 1);
  if (count == 0 || count > block_size) return false;
  for (std::size_t i = data.size() - count; i < data.size(); ++i) {
    if (data.at(i) != count) return false;
  }
  data.resize(data.size() - count);
  return true;
}

std::optional<std::vector<std::uint8_t>> encrypt(std::span<const std::uint8_t> key,
                                                 std::span<const std::uint8_t> iv,
                                                 std::span<const std::uint8_t> plaintext) {
  if (key.size() != key_size || iv.size() != block_size) return std::nullopt;
  SecretBuffer padded = SecretBuffer::copy_of(plaintext);
  pkcs7_pad(padded);
  std::vector<std::uint8_t> ciphertext(padded.size());
  if (!aes128_cbc_encrypt(key.first<key_size>(), iv.first<block_size>(), padded.span(),
                          ciphertext)) {
    return std::nullopt;
  }
  return ciphertext;
}

std::optional<SecretBuffer> decrypt(std::span<const std::uint8_t> key,
                                    std::span<const std::uint8_t> iv,
                                    std::span<const std::uint8_t> ciphertext) {
  if (key.size() != key_size || iv.size() != block_size || ciphertext.empty() ||
      ciphertext.size() % block_size != 0) {
    return std::nullopt;
  }
  SecretBuffer plaintext(ciphertext.size());
  if (!aes128_cbc_decrypt(key.first<key_size>(), iv.first<block_size>(), ciphertext,
                          plaintext.span()) ||
      !pkcs7_unpad(plaintext)) {
    return std::nullopt;
  }
  return plaintext;
}

}  // namespace velmorin::crypto::dh_session
