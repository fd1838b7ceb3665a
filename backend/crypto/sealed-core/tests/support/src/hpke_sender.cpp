/*
 * The sending half of HPKE for tests. encap_with derives the ephemeral key pair from ikm_e, runs
 * one X25519 exchange (base) or two (auth) into dh, builds kem_context from the public keys, and
 * turns both into the shared secret with extract_and_expand. encap and auth_encap pick the mode by
 * withholding or passing the sender secret. seal runs the matching encap, then key_schedule and
 * one ChaCha20-Poly1305 seal, and writes enc only on success.
 */
#include "velmorin/sealed_core/testing/hpke_sender.hpp"

#include <vector>

#include "velmorin/sealed_core/crypto.hpp"
#include "velmorin/sealed_core/testing/aead_seal.hpp"

namespace velmorin::hpke {

namespace {

std::optional<Encapsulation> encap_with(std::span<const std::uint8_t> ikm_e,
                                        std::span<const std::uint8_t, 32> recipient_public,
                                        const std::span<const std::uint8_t, 32>* sender_secret) {
  auto ephemeral = derive_key_pair(ikm_e);
  if (!ephemeral) return std::nullopt;
  // dh = DH(skE, pkR), followed in auth mode by DH(skS, pkR); an all-zero
  // output fails (RFC 9180 section 7.1.4), as crypto::x25519 checks.
  SecretBuffer dh(sender_secret != nullptr ? 64 : 32);
  // kem_context starts as the ephemeral public key then pkR, 64 bytes; auth mode appends the
  // sender's public key for 96.
  std::vector<std::uint8_t> kem_context(ephemeral->public_key.begin(), ephemeral->public_key.end());
  kem_context.insert(kem_context.end(), recipient_public.begin(), recipient_public.end());
  if (!crypto::x25519(ephemeral->secret_key.span().first<32>(), recipient_public,
                      dh.span().first<32>())) {
    return std::nullopt;
  }
  if (sender_secret != nullptr) {
    // The sender's public key is needed only for kem_context; failing to compute it aborts just
    // like a failed exchange.
    auto sender_public = crypto::x25519_public(*sender_secret);
    if (!sender_public ||
        !crypto::x25519(*sender_secret, recipient_public, dh.span().subspan<32, 32>())) {
      return std::nullopt;
    }
    kem_context.insert(kem_context.end(), sender_public->begin(), sender_public->end());
  }
  // Both dh halves and the whole kem_context feed the shared secret, so every key involved binds
  // it.
  auto shared = extract_and_expand(dh.span(), kem_context);
  if (!shared) return std::nullopt;
  // enc is the ephemeral public key, the value the recipient needs to open.
  return Encapsulation{std::move(*shared), ephemeral->public_key};
}

}  // namespace

std::optional<Encapsulation> encap(std::span<const std::uint8_t> ikm_e,
                                   std::span<const std::uint8_t, 32> recipient_public) {
  return encap_with(ikm_e, recipient_public, nullptr);
}

std::optional<Encapsulation> auth_encap(std::span<const std::uint8_t> ikm_e,
                                        std::span<const std::uint8_t, 32> recipient_public,
                                        std::span<const std::uint8_t, 32> sender_secret) {
  return encap_with(ikm_e, recipient_public, &sender_secret);
}

bool seal(Mode mode, std::span<const std::uint8_t> ikm_e,
          std::span<const std::uint8_t, 32> recipient_public,
          std::span<const std::uint8_t, 32> sender_secret, std::span<const std::uint8_t> info,
          std::span<const std::uint8_t> aad, std::span<const std::uint8_t> plaintext, Bytes32& enc,
          std::span<std::uint8_t> ciphertext, std::span<std::uint8_t, 16> tag) {
  // In base mode sender_secret is ignored.
  auto encapsulation = mode == Mode::auth ? auth_encap(ikm_e, recipient_public, sender_secret)
                                          : encap(ikm_e, recipient_public);
  auto context =
      encapsulation ? key_schedule(mode, encapsulation->shared_secret.span(), info) : std::nullopt;
  // The first message of a context has sequence number 0, so its nonce is
  // the base nonce itself (RFC 9180 section 5.2).
  if (!context || !crypto::chacha20poly1305_seal(context->key.span().first<32>(),
                                                 context->base_nonce.span().first<12>(), aad,
                                                 plaintext, ciphertext, tag)) {
    return false;
  }
  // enc is left untouched on any failure and written only after the seal succeeded.
  enc = encapsulation->enc;
  return true;
}

}  // namespace velmorin::hpke
