#pragma once
// Plays the sealed-randomness service in tests with the vault's own HPKE
// code: a device key pair and an envelope sealed for an echoed request, with
// every field open to bending for negative cases.

#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

#include "velmorin/sealed_core/crypto.hpp"
#include "velmorin/sealed_core/hpke.hpp"
#include "velmorin/sealed_core/json.hpp"
#include "velmorin/sealed_core/testing/envelope_writer.hpp"
#include "velmorin/sealed_core/testing/hpke_sender.hpp"

namespace velmorin::test {

using sealed_core::Bytes32;
using sealed_core::json::WireEnvelope;
using sealed_core::json::WireRequest;

// A sealing device with a fixed key pair, named by the text form of its key id.
struct Device {
  SecretBuffer secret;
  Bytes32 public_key{};
  std::string key_text;
  std::string id_text;
  explicit Device(std::uint8_t seed) {
    auto pair = hpke::derive_key_pair(std::vector<std::uint8_t>(8, seed));
    secret = std::move(pair->secret_key);
    public_key = pair->public_key;
    key_text = sealed_core::json::encode(public_key);
    id_text = sealed_core::json::encode(sealed_core::key_id(public_key));
  }
  std::span<const std::uint8_t, 32> secret32() const { return secret.span().first<32>(); }
};

// The service side, played with the same HPKE code: what a device seals for
// an echoed request. Every field can be bent for a negative case.
struct Seal {
  WireRequest echo;
  Bytes32 recipient{};                // the key sealed to
  const Device* device = nullptr;     // the sealing key
  std::string device_pk_id;           // as written in the envelope
  Bytes32 fw_digest{};                // as sealed over
  std::optional<Bytes32> fw_written;  // as written, when it differs
  hpke::Mode mode = hpke::Mode::auth;
  std::string info = "velmorin-sealed-v1";
  std::vector<std::uint8_t> plaintext;

  WireEnvelope make() const {
    // Only a self-consistent echo with a well-formed device id can be sealed
    // for; a negative case bends the envelope after sealing instead.
    auto pk_c = sealed_core::json::decode(echo.pk_c);
    auto id = sealed_core::json::decode(device_pk_id);
    auto request = pk_c ? sealed_core::Request::create(echo.n, *pk_c)
                        : std::unexpected(sealed_core::RequestFailure::invalid_encoding);
    if (!id || !request || device == nullptr) {
      ADD_FAILURE() << "cannot seal for this echo";
      return {};
    }
    std::array<std::uint8_t, 64> ids{};
    std::copy(id->begin(), id->end(), ids.begin());
    std::copy(fw_digest.begin(), fw_digest.end(), ids.begin() + 32);
    auto aad = request->aad(ids);
    if (!aad) {
      ADD_FAILURE() << "no associated data";
      return {};
    }
    Bytes32 enc{};
    std::vector<std::uint8_t> ct(plaintext.size());
    std::array<std::uint8_t, 16> tag{};
    std::vector<std::uint8_t> ikm_e(32, 0x99);
    EXPECT_TRUE(hpke::seal(mode, ikm_e, recipient, device->secret32(), crypto::bytes_of(info), *aad,
                           plaintext, enc, ct, tag));
    ct.insert(ct.end(), tag.begin(), tag.end());
    return WireEnvelope{echo, device_pk_id,
                        sealed_core::json::encode(fw_written.value_or(fw_digest)),
                        sealed_core::json::encode(enc), crypto::base64url_encode(ct)};
  }
};

}  // namespace velmorin::test
