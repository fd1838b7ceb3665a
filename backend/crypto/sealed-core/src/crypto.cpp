/*
 * Implements the primitives declared in crypto.hpp on OpenSSL's EVP interface. Each OpenSSL object
 * is held in a detail::Handle so that it is freed on every return path, and each fallible
 * primitive hands its output to fail() on any refused length or failed call, returning what fail()
 * gives as its answer. hmac_pieces is the shared core: the HMAC functions, HKDF-Extract and
 * HKDF-Expand all run through it, and HKDF-Expand builds its list of pieces at run time. The
 * SHA-256 paths end the process instead of reporting a failure. Base64url encoding and decoding
 * are plain table code with no OpenSSL.
 */
#include "velmorin/sealed_core/crypto.hpp"

#include <openssl/core_names.h>
#include <openssl/crypto.h>
#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/params.h>

#include <algorithm>
#include <exception>
#include <memory>

#include "openssl_handles.hpp"

namespace velmorin::crypto {

namespace {

using detail::fail;
using detail::fits_int;
using PkeyPtr = detail::Handle<EVP_PKEY, EVP_PKEY_free>;
using PkeyCtxPtr = detail::Handle<EVP_PKEY_CTX, EVP_PKEY_CTX_free>;
using MacPtr = detail::Handle<EVP_MAC, EVP_MAC_free>;
using MacCtxPtr = detail::Handle<EVP_MAC_CTX, EVP_MAC_CTX_free>;
using CipherCtxPtr = detail::Handle<EVP_CIPHER_CTX, EVP_CIPHER_CTX_free>;

// Builds an X25519 key object from the 32 raw private bytes. The handle is empty when OpenSSL
// refuses them, and both raw_public and x25519 check for that before using it.
PkeyPtr x25519_private_key(std::span<const std::uint8_t, 32> private_key) {
  return PkeyPtr(EVP_PKEY_new_raw_private_key(EVP_PKEY_X25519, nullptr, private_key.data(),
                                              private_key.size()));
}

// The raw public key of a key OpenSSL holds; nullopt (queue cleared) when
// there is no key or OpenSSL fails.
std::optional<Bytes32> raw_public(const PkeyPtr& key) {
  // `len` goes in as the buffer's capacity and comes back as the length OpenSSL wrote. Requiring
  // exactly 32 refuses a key whose raw public form has any other size.
  Bytes32 out{};
  std::size_t len = out.size();
  if (!key || EVP_PKEY_get_raw_public_key(key.get(), out.data(), &len) <= 0 || len != out.size()) {
    fail();
    return std::nullopt;
  }
  return out;
}

// HMAC over consecutive pieces with the digest OpenSSL knows as `digest`
// ("SHA256", "SHA1"); `out` is exactly as long as that digest's output.
// Shared by the HMAC functions and HKDF-Expand, whose message is assembled at
// run time.
bool hmac_pieces(const char* digest, std::span<const std::uint8_t> key,
                 std::span<const std::span<const std::uint8_t>> pieces,
                 std::span<std::uint8_t> out) {
  // OpenSSL treats a null key as "no key"; an empty key must still be a key.
  static constexpr std::uint8_t empty = 0;
  const std::uint8_t* key_data = key.empty() ? &empty : key.data();
  // The digest name has length 0, so OpenSSL measures it itself. The const_cast is there only
  // because the parameter constructor takes a non-const pointer; the name is only read.
  OSSL_PARAM params[] = {
      OSSL_PARAM_construct_utf8_string(OSSL_MAC_PARAM_DIGEST, const_cast<char*>(digest), 0),
      OSSL_PARAM_construct_end()};
  // The HMAC implementation is fetched from the default library context on every call, and freed
  // with the handle when the function returns.
  MacPtr mac(EVP_MAC_fetch(nullptr, "HMAC", nullptr));
  if (!mac) return fail(out);
  MacCtxPtr ctx(EVP_MAC_CTX_new(mac.get()));
  if (!ctx || EVP_MAC_init(ctx.get(), key_data, key.size(), params) <= 0) return fail(out);
  for (auto piece : pieces) {
    // Empty pieces are skipped, so a zero-length span, such as T(0) in HKDF-Expand, adds nothing
    // and no empty pointer reaches EVP_MAC_update.
    if (!piece.empty() && EVP_MAC_update(ctx.get(), piece.data(), piece.size()) <= 0) {
      return fail(out);
    }
  }
  std::size_t len = 0;
  // out.size() is passed as the buffer limit. Requiring `len` to equal it means the caller's span
  // must match the digest: 32 bytes for SHA256 and 20 for SHA1. Any mismatch fails instead of
  // leaving bytes unwritten.
  if (EVP_MAC_final(ctx.get(), out.data(), &len, out.size()) <= 0 || len != out.size()) {
    return fail(out);
  }
  return true;
}

bool hmac_sha256_pieces(std::span<const std::uint8_t> key,
                        std::span<const std::span<const std::uint8_t>> pieces,
                        std::span<std::uint8_t, 32> out) {
  return hmac_pieces("SHA256", key, pieces, out);
}

// AES-128-CBC in either direction, OpenSSL's own padding off.
bool aes128_cbc(bool encrypting, std::span<const std::uint8_t, aes128_key_size> key,
                std::span<const std::uint8_t, aes_block_size> iv, std::span<const std::uint8_t> in,
                std::span<std::uint8_t> out) {
  // Everything is checked before OpenSSL is touched: equal lengths, whole blocks, and a size that
  // fits the int that EVP_CipherUpdate takes. For example, 20 bytes gives 20 % 16 = 4, so the call
  // fails.
  if (out.size() != in.size() || in.size() % aes_block_size != 0 || !fits_int(in.size())) {
    return fail(out);
  }
  CipherCtxPtr ctx(EVP_CIPHER_CTX_new());
  int written = 0;
  int final_written = 0;
  // The chain stops at the first failing step. With padding off, Final neither adds nor strips
  // bytes, so `written` plus `final_written` must account for every input byte. Empty input skips
  // Update and still runs Final.
  const bool ok =
      ctx &&
      EVP_CipherInit_ex(ctx.get(), EVP_aes_128_cbc(), nullptr, key.data(), iv.data(),
                        encrypting ? 1 : 0) > 0 &&
      EVP_CIPHER_CTX_set_padding(ctx.get(), 0) > 0 &&
      (in.empty() || EVP_CipherUpdate(ctx.get(), out.data(), &written, in.data(),
                                      static_cast<int>(in.size())) > 0) &&
      EVP_CipherFinal_ex(ctx.get(), out.data() + written, &final_written) > 0 &&
      static_cast<std::size_t>(written) + static_cast<std::size_t>(final_written) == in.size();
  return ok ? true : fail(out);
}

// Indices 0..63 in RFC 4648 section 5 order, with '-' at 62 and '_' at 63. base64url_value is its
// inverse.
constexpr char base64url_alphabet[] =
    "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789-_";

// Gives -1 for every other character, '=' included, which is how base64url_decode refuses padding.
int base64url_value(char c) noexcept {
  if (c >= 'A' && c <= 'Z') return c - 'A';
  if (c >= 'a' && c <= 'z') return c - 'a' + 26;
  if (c >= '0' && c <= '9') return c - '0' + 52;
  if (c == '-') return 62;
  if (c == '_') return 63;
  return -1;
}

}  // namespace

std::span<const std::uint8_t> bytes_of(std::string_view text) noexcept {
  return {reinterpret_cast<const std::uint8_t*>(text.data()), text.size()};
}

// A single call hashes the whole input. A digest length other than 32 is treated like a failure
// and ends the process.
Bytes32 sha256(std::span<const std::uint8_t> data) {
  Bytes32 out{};
  unsigned int len = 0;
  // EVP_Digest with SHA-256 only fails on allocation failure; there is no
  // meaningful way on from there.
  if (EVP_Digest(data.data(), data.size(), out.data(), &len, EVP_sha256(), nullptr) <= 0 ||
      len != out.size()) {
    ERR_clear_error();
    std::terminate();
  }
  return out;
}

Bytes32 sha256(std::string_view data) { return sha256(bytes_of(data)); }

// Keeps the EVP_MD_CTX type out of crypto.hpp, so the header needs no OpenSSL include.
struct Sha256::State {
  detail::Handle<EVP_MD_CTX, EVP_MD_CTX_free> context;
};

// The context is created and initialised here, so update() and finish() can assume a ready SHA-256
// context.
Sha256::Sha256() : state_(std::make_unique<State>()) {
  state_->context.reset(EVP_MD_CTX_new());
  // As in sha256(): only allocation fails here.
  if (!state_->context || EVP_DigestInit_ex(state_->context.get(), EVP_sha256(), nullptr) <= 0) {
    ERR_clear_error();
    std::terminate();
  }
}

Sha256::~Sha256() = default;

void Sha256::update(std::span<const std::uint8_t> data) {
  if (EVP_DigestUpdate(state_->context.get(), data.data(), data.size()) <= 0) {
    ERR_clear_error();
    std::terminate();
  }
}

Bytes32 Sha256::finish() {
  Bytes32 out{};
  unsigned int len = 0;
  if (EVP_DigestFinal_ex(state_->context.get(), out.data(), &len) <= 0 || len != out.size()) {
    ERR_clear_error();
    std::terminate();
  }
  return out;
}

// The high nibble comes first, so the byte 0xA5 gives "a5".
std::string to_hex(std::span<const std::uint8_t> data) {
  static constexpr char digits[] = "0123456789abcdef";
  std::string out;
  out.reserve(data.size() * 2);
  for (std::uint8_t b : data) {
    out.push_back(digits[b >> 4]);
    out.push_back(digits[b & 0x0f]);
  }
  return out;
}

// CRYPTO_memcmp's running time depends on the length, not on where the bytes differ. The early
// return for empty spans keeps their possibly null data pointers away from it.
bool equal(std::span<const std::uint8_t> a, std::span<const std::uint8_t> b) noexcept {
  if (a.size() != b.size()) return false;
  if (a.empty()) return true;
  return CRYPTO_memcmp(a.data(), b.data(), a.size()) == 0;
}

// An empty handle, from private bytes that OpenSSL refused, turns into nullopt inside raw_public.
std::optional<Bytes32> x25519_public(std::span<const std::uint8_t, 32> private_key) {
  return raw_public(x25519_private_key(private_key));
}

std::optional<Bytes32> ed25519_public(std::span<const std::uint8_t, 32> seed) {
  // OpenSSL keeps the expanded secret inside the key object and wipes it
  // when the key is freed.
  return raw_public(
      PkeyPtr(EVP_PKEY_new_raw_private_key(EVP_PKEY_ED25519, nullptr, seed.data(), seed.size())));
}

bool x25519(std::span<const std::uint8_t, 32> private_key,
            std::span<const std::uint8_t, 32> peer_public, std::span<std::uint8_t, 32> shared) {
  PkeyPtr key = x25519_private_key(private_key);
  PkeyPtr peer(EVP_PKEY_new_raw_public_key(EVP_PKEY_X25519, nullptr, peer_public.data(),
                                           peer_public.size()));
  if (!key || !peer) return fail(shared);
  PkeyCtxPtr ctx(EVP_PKEY_CTX_new(key.get(), nullptr));
  std::size_t len = shared.size();
  // The peer is not "validated" by OpenSSL here: the all-zero check below is
  // the one check X25519 needs, and it is made on our own terms.
  if (!ctx || EVP_PKEY_derive_init(ctx.get()) <= 0 ||
      EVP_PKEY_derive_set_peer_ex(ctx.get(), peer.get(), 0) <= 0 ||
      EVP_PKEY_derive(ctx.get(), shared.data(), &len) <= 0 || len != shared.size()) {
    return fail(shared);
  }
  static constexpr Bytes32 zeros{};
  // The comparison with zeros is also constant-time, so it reveals nothing about the shared
  // secret's bytes.
  if (CRYPTO_memcmp(shared.data(), zeros.data(), zeros.size()) == 0) return fail(shared);
  return true;
}

bool hmac_sha256(std::span<const std::uint8_t> key, Pieces message,
                 std::span<std::uint8_t, 32> out) {
  // An initializer_list stores its elements contiguously, so it can be viewed as the span of
  // pieces that hmac_pieces walks.
  return hmac_sha256_pieces(key, std::span(message.begin(), message.size()), out);
}

bool hmac_sha1(std::span<const std::uint8_t> key, Pieces message, std::span<std::uint8_t, 20> out) {
  return hmac_pieces("SHA1", key, std::span(message.begin(), message.size()), out);
}

bool hkdf_extract(std::span<const std::uint8_t> salt, Pieces ikm, std::span<std::uint8_t, 32> prk) {
  // RFC 5869 section 2.2: an absent salt is HashLen zero bytes.
  static constexpr Bytes32 zero_salt{};
  return hmac_sha256(salt.empty() ? std::span<const std::uint8_t>(zero_salt) : salt, ikm, prk);
}

bool hkdf_expand(std::span<const std::uint8_t> prk, Pieces info, std::span<std::uint8_t> out) {
  // The limit of 255 * 32 = 8160 bytes follows from the one-byte counter. An empty prk is refused
  // outright.
  if (out.size() > 255 * 32 || prk.empty()) return fail(out);
  // T(0) is empty; T(i) = HMAC(prk, T(i-1) || info || i) (RFC 5869 section 2.3).
  std::vector<std::span<const std::uint8_t>> message;
  // The message is laid out as [previous block, info pieces..., counter]. The counter piece points
  // at `counter` itself, so incrementing it changes the last piece without rebuilding the list.
  message.reserve(info.size() + 2);
  Bytes32 block{};
  std::uint8_t counter = 0;
  // The first piece starts as a zero-length view of `block`, which is T(0). After the first round
  // it covers all of `block`.
  message.emplace_back(block.data(), 0);
  message.insert(message.end(), info.begin(), info.end());
  message.emplace_back(&counter, 1);
  std::size_t done = 0;
  while (done < out.size()) {
    ++counter;
    // `block` is both an input piece and the output here. This works because every piece is fed to
    // the MAC before EVP_MAC_final writes the new block over it.
    if (!hmac_sha256_pieces(prk, message, block)) return fail(out);
    message.front() = std::span<const std::uint8_t>(block);
    // The last block is cut short. For example, 40 output bytes take all 32 of T(1) and then 8 of
    // T(2), with the counter ending at 2.
    std::size_t take = std::min(block.size(), out.size() - done);
    std::copy_n(block.begin(), take, out.begin() + static_cast<std::ptrdiff_t>(done));
    done += take;
  }
  // `block` still holds the last T(i), which is key material, so it is wiped before returning.
  wipe(block.data(), block.size());
  return true;
}

bool chacha20poly1305_open(std::span<const std::uint8_t, aead_key_size> key,
                           std::span<const std::uint8_t, aead_nonce_size> nonce,
                           std::span<const std::uint8_t> aad,
                           std::span<const std::uint8_t> ciphertext,
                           std::span<const std::uint8_t, aead_tag_size> tag,
                           std::span<std::uint8_t> out) {
  // The lengths are refused before any OpenSSL call, because EVP_DecryptUpdate takes int sizes and
  // writes exactly as many bytes as it reads.
  if (out.size() != ciphertext.size() || !fits_int(aad.size()) || !fits_int(ciphertext.size())) {
    return fail(out);
  }
  CipherCtxPtr ctx(EVP_CIPHER_CTX_new());
  // The tag is copied into a mutable array because EVP_CIPHER_CTX_ctrl takes a non-const pointer.
  std::array<std::uint8_t, aead_tag_size> expected_tag{};
  std::copy(tag.begin(), tag.end(), expected_tag.begin());
  int len = 0;
  bool ok = ctx && EVP_DecryptInit_ex(ctx.get(), EVP_chacha20_poly1305(), nullptr, key.data(),
                                      nonce.data()) > 0;
  if (ok && !aad.empty()) {
    // A null output pointer makes this update authenticate the associated data without producing
    // any output.
    ok = EVP_DecryptUpdate(ctx.get(), nullptr, &len, aad.data(), static_cast<int>(aad.size())) > 0;
  }
  if (ok && !ciphertext.empty()) {
    ok = EVP_DecryptUpdate(ctx.get(), out.data(), &len, ciphertext.data(),
                           static_cast<int>(ciphertext.size())) > 0 &&
         static_cast<std::size_t>(len) == ciphertext.size();
  }
  ok = ok && EVP_CIPHER_CTX_ctrl(ctx.get(), EVP_CTRL_AEAD_SET_TAG, static_cast<int>(aead_tag_size),
                                 expected_tag.data()) > 0;
  // The tag is checked only here, after the plaintext was written: on
  // failure the output is wiped so no unauthenticated byte survives.
  ok = ok && EVP_DecryptFinal_ex(ctx.get(), out.data() + out.size(), &len) > 0 && len == 0;
  return ok ? true : fail(out);
}

bool aes128_cbc_encrypt(std::span<const std::uint8_t, aes128_key_size> key,
                        std::span<const std::uint8_t, aes_block_size> iv,
                        std::span<const std::uint8_t> plaintext,
                        std::span<std::uint8_t> ciphertext) {
  return aes128_cbc(true, key, iv, plaintext, ciphertext);
}

bool aes128_cbc_decrypt(std::span<const std::uint8_t, aes128_key_size> key,
                        std::span<const std::uint8_t, aes_block_size> iv,
                        std::span<const std::uint8_t> ciphertext,
                        std::span<std::uint8_t> plaintext) {
  return aes128_cbc(false, key, iv, ciphertext, plaintext);
}

std::string base64url_encode(std::span<const std::uint8_t> bytes) {
  std::string out;
  // The reserve is ceil(4n/3). For 32 bytes that is (128 + 2) / 3 = 43, the text form's length.
  out.reserve((bytes.size() * 4 + 2) / 3);
  std::size_t i = 0;
  for (; i + 3 <= bytes.size(); i += 3) {
    // Three bytes form a 24-bit value, which is read out as four 6-bit indices at shifts 18, 12, 6
    // and 0.
    std::uint32_t v =
        (std::uint32_t{bytes[i]} << 16) | (std::uint32_t{bytes[i + 1]} << 8) | bytes[i + 2];
    for (int shift = 18; shift >= 0; shift -= 6)
      out.push_back(base64url_alphabet[(v >> shift) & 63]);
  }
  // One leftover byte yields 2 characters and two yield 3, with no '='. For example, 32 bytes make
  // 10 full groups (40 characters) plus 3, giving 43.
  std::size_t rest = bytes.size() - i;
  if (rest == 1) {
    std::uint32_t v = std::uint32_t{bytes[i]} << 16;
    out.push_back(base64url_alphabet[(v >> 18) & 63]);
    out.push_back(base64url_alphabet[(v >> 12) & 63]);
  } else if (rest == 2) {
    std::uint32_t v = (std::uint32_t{bytes[i]} << 16) | (std::uint32_t{bytes[i + 1]} << 8);
    out.push_back(base64url_alphabet[(v >> 18) & 63]);
    out.push_back(base64url_alphabet[(v >> 12) & 63]);
    out.push_back(base64url_alphabet[(v >> 6) & 63]);
  }
  return out;
}

std::optional<std::vector<std::uint8_t>> base64url_decode(std::string_view text) {
  // One character carries only 6 bits, fewer than a byte, so no encoding has length 4k + 1.
  if (text.size() % 4 == 1) return std::nullopt;
  std::vector<std::uint8_t> out;
  out.reserve(text.size() * 3 / 4);
  std::uint32_t acc = 0;
  int bits = 0;
  // Each character adds 6 bits to `acc`. Once 8 or more are held, the top 8 become a byte and only
  // the remainder is kept, so `acc` stays under 14 bits. Bits still left at the end are dropped:
  // "AB" gives one byte and discards 4 bits.
  for (char c : text) {
    int v = base64url_value(c);
    if (v < 0) return std::nullopt;
    acc = (acc << 6) | static_cast<std::uint32_t>(v);
    bits += 6;
    if (bits >= 8) {
      bits -= 8;
      out.push_back(static_cast<std::uint8_t>(acc >> bits));
      acc &= (1u << bits) - 1;
    }
  }
  return out;
}

}  // namespace velmorin::crypto
