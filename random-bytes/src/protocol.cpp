#include "velmorin/random_bytes/protocol.hpp"

#include <algorithm>
#include <limits>
#include <vector>

#include "velmorin/sealed_core/hpke.hpp"
#include "velmorin/random_bytes/input_limits.hpp"
#include "velmorin/random_bytes/name_chars.hpp"
#include "velmorin/random_bytes/os_random.hpp"
#include "velmorin/sealed_core/crypto.hpp"

namespace velmorin::protocol {

namespace {

using crypto::bytes_of;
using sealed_core::Request;

constexpr std::string_view context_label = "velmorin-vault-v1";
constexpr std::string_view extract_label = "velmorin-vault/extract/v1";
constexpr std::string_view key_label = "velmorin-vault/key/v1";
constexpr std::string_view sealed_info = "velmorin-sealed-v1";
constexpr unsigned max_n = input_limits::max_n;

// Labels and operation ids are checked before they get here; the check is
// repeated because the context is written without JSON escaping.
bool plain_word(std::string_view text) { return all_name_chars(text); }

// Wipes the Pending's secret key however open_and_mix leaves, keeping its
// size so that it reads as 32 zero bytes afterwards.
struct WipeOnExit {
  SecretBuffer& key;
  ~WipeOnExit() { wipe(key.data(), key.size()); }
};

}  // namespace

Result<std::string> operation_context(std::string_view label, std::uint64_t version,
                                      std::string_view operation_id) {
  if (!plain_word(label) || !plain_word(operation_id))
    return std::unexpected(Code::invalid_request);
  std::string out = "[\"";
  out += context_label;
  out += "\",\"";
  out += label;
  out += "\",";
  out += std::to_string(version);
  out += ",\"";
  out += operation_id;
  out += "\"]";
  return out;
}

Result<SecretBuffer> derive_with_local(std::span<const std::uint8_t, 32> local,
                                       std::span<const std::uint8_t> remote,
                                       std::span<const std::uint8_t> context, unsigned n,
                                       std::uint8_t flag) {
  const auto unavailable = std::unexpected(Code::entropy_unavailable);
  if (n == 0 || n > max_n) return unavailable;
  if (flag == 1 ? remote.size() != n : (flag != 0 || !remote.empty())) return unavailable;
  if (context.size() > std::numeric_limits<std::uint32_t>::max()) return unavailable;

  // SecretBuffer wipes its used length and its spare capacity on release.
  SecretBuffer ikm;
  ikm.append(local);
  ikm.append(remote);
  const Bytes32 salt = crypto::sha256(extract_label);
  SecretBuffer prk(32);
  if (!crypto::hkdf_extract(salt, {ikm.span()}, prk.span().first<32>())) return unavailable;

  // info = label || 0x00 || n || flag || u32be(len(context)) || context.
  const auto length = static_cast<std::uint32_t>(context.size());
  const std::array<std::uint8_t, 7> fields = {0x00,
                                              static_cast<std::uint8_t>(n),
                                              flag,
                                              static_cast<std::uint8_t>(length >> 24),
                                              static_cast<std::uint8_t>(length >> 16),
                                              static_cast<std::uint8_t>(length >> 8),
                                              static_cast<std::uint8_t>(length)};
  SecretBuffer out(n);
  if (!crypto::hkdf_expand(prk.span(), {bytes_of(key_label), fields, context}, out.span())) {
    return unavailable;
  }
  return out;
}

Result<SecretBuffer> derive(std::span<const std::uint8_t> remote,
                            std::span<const std::uint8_t> context, unsigned n, std::uint8_t flag) {
  if (n == 0 || n > max_n) return std::unexpected(Code::entropy_unavailable);
  SecretBuffer local(32);
  if (!os_random(local.span())) return std::unexpected(Code::entropy_unavailable);
  return derive_with_local(local.span().first<32>(), remote, context, n, flag);
}

Result<std::pair<Pending, WireRequest>> Pending::start(unsigned n) {
  SecretBuffer ikm(32);
  if (!os_random(ikm.span())) return std::unexpected(Code::entropy_unavailable);
  // RFC 9180 section 7.1.3: the one-time key pair comes from fresh OS bytes
  // through DeriveKeyPair, so the key is never anything but uniform.
  auto pair = hpke::derive_key_pair(ikm.span());
  ikm.clear();
  if (!pair) return std::unexpected(Code::entropy_unavailable);
  auto request = Request::create(n, pair->public_key);
  if (!request) return std::unexpected(Code::entropy_unavailable);  // pair wipes itself

  Pending pending;
  pending.secret_key_ = std::move(pair->secret_key);
  pending.pk_c_ = request->pk_c();
  pending.request_id_ = request->request_id();
  pending.n_ = request->n();
  WireRequest wire{1, request->n(), sealed_core::json::encode(request->pk_c()),
                   sealed_core::json::encode(request->request_id())};
  return std::pair<Pending, WireRequest>(std::move(pending), std::move(wire));
}

Result<SecretBuffer> Pending::open_and_mix(const WireEnvelope& envelope,
                                           const Bytes32& device_public_key,
                                           std::span<const std::uint8_t> context) {
  WipeOnExit wipe_key{secret_key_};
  // One answer for every failure: the caller must not learn which check
  // failed, and neither must the service.
  const auto failed = std::unexpected(Code::remote_authentication_failed);
  if (secret_key_.size() != 32) return failed;
  const auto secret_key = std::span<const std::uint8_t>(secret_key_.span()).first<32>();

  auto decoded = sealed_core::json::decode_envelope(envelope);
  if (!decoded) return failed;

  // The Pending itself must hold together before it is compared with anything.
  auto own = Request::create(n_, pk_c_);
  if (!own || !crypto::equal(own->pk_c(), pk_c_) ||
      !crypto::equal(own->request_id(), request_id_)) {
    return failed;
  }
  const Request& echoed = decoded->request;
  // Bitwise '&' so that every comparison runs before deciding.
  if (!((echoed.n() == n_) & crypto::equal(echoed.request_id(), request_id_) &
        crypto::equal(echoed.pk_c(), pk_c_))) {
    return failed;
  }
  if (!crypto::equal(sealed_core::key_id(device_public_key), decoded->device_pk_id)) return failed;
  auto public_key = crypto::x25519_public(secret_key);
  if (!public_key || !crypto::equal(*public_key, pk_c_)) return failed;

  std::array<std::uint8_t, 64> device{};
  std::copy(decoded->device_pk_id.begin(), decoded->device_pk_id.end(), device.begin());
  std::copy(decoded->fw_digest.begin(), decoded->fw_digest.end(), device.begin() + 32);
  auto aad = own->aad(device);
  if (!aad) return failed;

  const std::span<const std::uint8_t> ct = decoded->ct;
  SecretBuffer opened(n_);
  if (!hpke::open(hpke::Mode::auth, secret_key, device_public_key, decoded->enc,
                  bytes_of(sealed_info), *aad, ct.first(n_), ct.subspan(n_).first<16>(),
                  opened.span())) {
    return failed;
  }

  // The mixed secret is bound to this very exchange: the context seen by
  // derive ends in the request id.
  std::vector<std::uint8_t> bound(context.begin(), context.end());
  bound.insert(bound.end(), request_id_.begin(), request_id_.end());
  auto mixed = derive(opened.span(), bound, n_, 1);
  opened.clear();
  if (!mixed) return failed;
  return mixed;
}

Result<Bytes32> select_pin(const WireEnvelope& envelope,
                           const std::optional<config::Remote>& remote) {
  if (!remote) return std::unexpected(Code::remote_not_configured);
  // Matching is on the strings, before the envelope is decoded: a
  // non-canonical spelling of the right value does not match.
  for (const config::Pin& pin : remote->pins) {
    auto key = sealed_core::json::decode(pin.public_key);
    if (!key) return std::unexpected(Code::invalid_pin);
    if (sealed_core::json::encode(sealed_core::key_id(*key)) != envelope.device_pk_id) continue;
    const auto& digests = pin.firmware_digests;
    if (std::find(digests.begin(), digests.end(), envelope.fw_digest) == digests.end()) {
      return std::unexpected(Code::unapproved_firmware_metadata);
    }
    return *key;
  }
  return std::unexpected(Code::untrusted_device);
}

}  // namespace velmorin::protocol
