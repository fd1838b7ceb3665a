#include "velmorin/sealed_core/hpke.hpp"

#include <string_view>
#include <vector>

#include "velmorin/sealed_core/crypto.hpp"

namespace velmorin::hpke {

namespace {

using crypto::bytes_of;
using Span = std::span<const std::uint8_t>;

constexpr std::string_view version_label = "HPKE-v1";
// suite_id of the KEM (section 4.1) and of the whole HPKE suite (section 5.1).
constexpr std::array<std::uint8_t, 5> kem_suite_id = {'K', 'E', 'M', 0x00, 0x20};
constexpr std::array<std::uint8_t, 10> hpke_suite_id = {'H',  'P',  'K',  'E',  0x00,
                                                        0x20, 0x00, 0x01, 0x00, 0x03};
constexpr std::size_t secret_size = 32;  // Nsecret, Nsk, Npk, Nh and Nk alike
constexpr std::size_t nonce_size = 12;   // Nn

// LabeledExtract(salt, label, ikm) = Extract(salt, "HPKE-v1" || suite_id ||
// label || ikm) (section 4).
bool labeled_extract(Span suite_id, Span salt, std::string_view label, Span ikm,
                     std::span<std::uint8_t, 32> prk) {
  return crypto::hkdf_extract(salt, {bytes_of(version_label), suite_id, bytes_of(label), ikm}, prk);
}

// LabeledExpand(prk, label, info, L) = Expand(prk, I2OSP(L, 2) || "HPKE-v1"
// || suite_id || label || info, L) (section 4).
bool labeled_expand(Span suite_id, Span prk, std::string_view label, Span info,
                    std::span<std::uint8_t> out) {
  const std::array<std::uint8_t, 2> length = {static_cast<std::uint8_t>(out.size() >> 8),
                                              static_cast<std::uint8_t>(out.size() & 0xff)};
  return crypto::hkdf_expand(
      prk, {length, bytes_of(version_label), suite_id, bytes_of(label), info}, out);
}

// DH(sk, pk) for X25519, appended to `dh`; an all-zero result fails
// (section 7.1.4).
bool append_dh(SecretBuffer& dh, std::span<const std::uint8_t, 32> secret,
               std::span<const std::uint8_t, 32> peer) {
  Bytes32 out{};
  bool ok = crypto::x25519(secret, peer, out);
  if (ok) dh.append(out);
  wipe(out.data(), out.size());
  return ok;
}

std::optional<SecretBuffer> decap_with(std::span<const std::uint8_t, 32> enc,
                                       std::span<const std::uint8_t, 32> recipient_secret,
                                       const std::span<const std::uint8_t, 32>* sender_public) {
  auto recipient_public = crypto::x25519_public(recipient_secret);
  if (!recipient_public) return std::nullopt;
  SecretBuffer dh;
  if (!append_dh(dh, recipient_secret, enc)) return std::nullopt;
  std::vector<std::uint8_t> kem_context(enc.begin(), enc.end());
  kem_context.insert(kem_context.end(), recipient_public->begin(), recipient_public->end());
  if (sender_public != nullptr) {
    if (!append_dh(dh, recipient_secret, *sender_public)) return std::nullopt;
    kem_context.insert(kem_context.end(), sender_public->begin(), sender_public->end());
  }
  return extract_and_expand(dh.span(), kem_context);
}

}  // namespace

std::optional<KeyPair> derive_key_pair(std::span<const std::uint8_t> ikm) {
  SecretBuffer dkp_prk(secret_size);
  KeyPair pair{SecretBuffer(secret_size), {}};
  // For X25519 any 32 bytes are a valid secret key, so there is no rejection
  // loop as for the NIST curves.
  if (!labeled_extract(kem_suite_id, {}, "dkp_prk", ikm, dkp_prk.span().first<32>()) ||
      !labeled_expand(kem_suite_id, dkp_prk.span(), "sk", {}, pair.secret_key.span())) {
    return std::nullopt;
  }
  auto public_key = crypto::x25519_public(pair.secret_key.span().first<32>());
  if (!public_key) return std::nullopt;
  pair.public_key = *public_key;
  return pair;
}

std::optional<SecretBuffer> decap(std::span<const std::uint8_t, 32> enc,
                                  std::span<const std::uint8_t, 32> recipient_secret) {
  return decap_with(enc, recipient_secret, nullptr);
}

std::optional<SecretBuffer> auth_decap(std::span<const std::uint8_t, 32> enc,
                                       std::span<const std::uint8_t, 32> recipient_secret,
                                       std::span<const std::uint8_t, 32> sender_public) {
  return decap_with(enc, recipient_secret, &sender_public);
}

std::optional<SecretBuffer> extract_and_expand(std::span<const std::uint8_t> dh,
                                               std::span<const std::uint8_t> kem_context) {
  SecretBuffer eae_prk(secret_size);
  SecretBuffer shared(secret_size);
  if (!labeled_extract(kem_suite_id, {}, "eae_prk", dh, eae_prk.span().first<32>()) ||
      !labeled_expand(kem_suite_id, eae_prk.span(), "shared_secret", kem_context, shared.span())) {
    return std::nullopt;
  }
  return shared;
}

std::optional<Context> key_schedule(Mode mode, std::span<const std::uint8_t> shared_secret,
                                    std::span<const std::uint8_t> info) {
  // Section 5.1 with psk = psk_id = "": key_schedule_context = mode ||
  // LabeledExtract("", "psk_id_hash", "") || LabeledExtract("", "info_hash",
  // info); secret = LabeledExtract(shared_secret, "secret", "").
  std::array<std::uint8_t, 1 + 2 * secret_size> context{};
  context[0] = static_cast<std::uint8_t>(mode);
  auto psk_id_hash = std::span(context).subspan<1, secret_size>();
  auto info_hash = std::span(context).subspan<1 + secret_size, secret_size>();
  SecretBuffer secret(secret_size);
  Context out{SecretBuffer(secret_size), SecretBuffer(nonce_size)};
  if (!labeled_extract(hpke_suite_id, {}, "psk_id_hash", {}, psk_id_hash) ||
      !labeled_extract(hpke_suite_id, {}, "info_hash", info, info_hash) ||
      !labeled_extract(hpke_suite_id, shared_secret, "secret", {}, secret.span().first<32>()) ||
      !labeled_expand(hpke_suite_id, secret.span(), "key", context, out.key.span()) ||
      !labeled_expand(hpke_suite_id, secret.span(), "base_nonce", context, out.base_nonce.span())) {
    return std::nullopt;
  }
  return out;
}

bool open(Mode mode, std::span<const std::uint8_t, 32> recipient_secret,
          std::span<const std::uint8_t, 32> sender_public, std::span<const std::uint8_t, 32> enc,
          std::span<const std::uint8_t> info, std::span<const std::uint8_t> aad,
          std::span<const std::uint8_t> ciphertext, std::span<const std::uint8_t, 16> tag,
          std::span<std::uint8_t> out) {
  auto shared = mode == Mode::auth ? auth_decap(enc, recipient_secret, sender_public)
                                   : decap(enc, recipient_secret);
  auto context = shared ? key_schedule(mode, shared->span(), info) : std::nullopt;
  // The first message of a context has sequence number 0, so its nonce is
  // the base nonce itself (section 5.2).
  if (!context || !crypto::chacha20poly1305_open(context->key.span().first<32>(),
                                                 context->base_nonce.span().first<12>(), aad,
                                                 ciphertext, tag, out)) {
    wipe(out.data(), out.size());
    return false;
  }
  return true;
}

}  // namespace velmorin::hpke
