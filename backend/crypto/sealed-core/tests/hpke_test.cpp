#include "velmorin/sealed_core/hpke.hpp"

#include <gtest/gtest.h>

#include <fstream>
#include <nlohmann/json.hpp>

#include "hex.hpp"
#include "velmorin/sealed_core/crypto.hpp"
#include "velmorin/sealed_core/testing/hpke_sender.hpp"

namespace velmorin::hpke {
namespace {

using test::from_hex;
using Bytes = std::vector<std::uint8_t>;

// RFC 9180 appendix A.2 (DHKEM(X25519, HKDF-SHA256), HKDF-SHA256,
// ChaCha20-Poly1305): one auth-mode and one base-mode vector with their first
// encryptions.
struct Vector {
  Mode mode;
  Bytes info, ikm_e, ikm_r, ikm_s, pk_em, sk_em, pk_rm, sk_rm, pk_sm, sk_sm, enc, shared_secret,
      key, base_nonce;
  struct Encryption {
    unsigned seq;
    Bytes pt, aad, nonce, ct;
  };
  std::vector<Encryption> encryptions;
};

std::vector<Vector> load_vectors() {
  std::ifstream in(
      VELMORIN_SOURCE_DIR
      "/backend/crypto/sealed-core/tests/vectors/hpke-x25519-sha256-chacha20poly1305.json");
  EXPECT_TRUE(in) << "vector file missing";
  auto doc = nlohmann::json::parse(in);
  auto hex = [](const nlohmann::json& v, const char* name) {
    return v.contains(name) ? from_hex(v.at(name).get<std::string>()) : Bytes{};
  };
  std::vector<Vector> out;
  for (const auto& v : doc.at("vectors")) {
    EXPECT_EQ(v.at("kem_id"), 32);
    EXPECT_EQ(v.at("kdf_id"), 1);
    EXPECT_EQ(v.at("aead_id"), 3);
    Vector t{static_cast<Mode>(v.at("mode").get<int>()),
             hex(v, "info"),
             hex(v, "ikmE"),
             hex(v, "ikmR"),
             hex(v, "ikmS"),
             hex(v, "pkEm"),
             hex(v, "skEm"),
             hex(v, "pkRm"),
             hex(v, "skRm"),
             hex(v, "pkSm"),
             hex(v, "skSm"),
             hex(v, "enc"),
             hex(v, "shared_secret"),
             hex(v, "key"),
             hex(v, "base_nonce"),
             {}};
    for (const auto& e : v.at("encryptions")) {
      t.encryptions.push_back({e.at("seq").get<unsigned>(), hex(e, "pt"), hex(e, "aad"),
                               hex(e, "nonce"), hex(e, "ct")});
    }
    out.push_back(std::move(t));
  }
  return out;
}

std::span<const std::uint8_t, 32> s32(const Bytes& b) {
  EXPECT_EQ(b.size(), 32u);
  return std::span<const std::uint8_t, 32>(b.data(), 32);
}

Bytes bytes(std::span<const std::uint8_t> s) { return {s.begin(), s.end()}; }

class HpkeVectors : public ::testing::Test {
 protected:
  static void SetUpTestSuite() { vectors_ = new std::vector<Vector>(load_vectors()); }
  static void TearDownTestSuite() { delete vectors_; }
  static const Vector& vector(Mode mode) {
    for (const auto& v : *vectors_) {
      if (v.mode == mode) return v;
    }
    throw std::runtime_error("no vector for mode");
  }
  static std::vector<Vector>* vectors_;
};
std::vector<Vector>* HpkeVectors::vectors_ = nullptr;

TEST_F(HpkeVectors, BothModesPresent) {
  ASSERT_EQ(vectors_->size(), 2u);
  EXPECT_EQ(vector(Mode::auth).encryptions.size(), 3u);
  EXPECT_EQ(vector(Mode::base).encryptions.size(), 3u);
}

TEST_F(HpkeVectors, DeriveKeyPair) {
  for (const auto& v : *vectors_) {
    struct {
      const Bytes &ikm, &sk, &pk;
    } pairs[] = {
        {v.ikm_r, v.sk_rm, v.pk_rm}, {v.ikm_e, v.sk_em, v.pk_em}, {v.ikm_s, v.sk_sm, v.pk_sm}};
    for (const auto& p : pairs) {
      if (p.ikm.empty()) continue;  // base mode has no sender key
      auto pair = derive_key_pair(p.ikm);
      ASSERT_TRUE(pair);
      EXPECT_EQ(bytes(pair->secret_key.span()), p.sk);
      EXPECT_EQ(bytes(pair->public_key), p.pk);
    }
  }
}

TEST_F(HpkeVectors, DecapAndKeySchedule) {
  for (const auto& v : *vectors_) {
    auto shared = v.mode == Mode::auth ? auth_decap(s32(v.enc), s32(v.sk_rm), s32(v.pk_sm))
                                       : decap(s32(v.enc), s32(v.sk_rm));
    ASSERT_TRUE(shared);
    EXPECT_EQ(bytes(shared->span()), v.shared_secret);
    auto context = key_schedule(v.mode, shared->span(), v.info);
    ASSERT_TRUE(context);
    EXPECT_EQ(bytes(context->key.span()), v.key);
    EXPECT_EQ(bytes(context->base_nonce.span()), v.base_nonce);
  }
}

TEST_F(HpkeVectors, OpensPublishedCiphertexts) {
  for (const auto& v : *vectors_) {
    for (const auto& e : v.encryptions) {
      const std::size_t n = e.ct.size() - 16;
      Bytes out(n);
      std::span<const std::uint8_t> ct(e.ct);
      if (e.seq == 0) {
        // The single-shot path, from the key pair alone.
        ASSERT_TRUE(open(v.mode, s32(v.sk_rm), v.mode == Mode::auth ? s32(v.pk_sm) : s32(v.pk_rm),
                         s32(v.enc), v.info, e.aad, ct.first(n), ct.subspan(n).first<16>(), out));
      } else {
        // Later messages: nonce = base_nonce XOR I2OSP(seq, 12) (section 5.2).
        Bytes nonce = v.base_nonce;
        nonce[11] ^= static_cast<std::uint8_t>(e.seq);
        ASSERT_EQ(nonce, e.nonce);
        ASSERT_TRUE(crypto::chacha20poly1305_open(
            s32(v.key), std::span<const std::uint8_t, 12>(nonce.data(), 12), e.aad, ct.first(n),
            ct.subspan(n).first<16>(), out));
      }
      EXPECT_EQ(out, e.pt) << "seq " << e.seq;
    }
  }
}

TEST_F(HpkeVectors, SealReproducesPublishedCiphertext) {
  for (const auto& v : *vectors_) {
    const auto& e = v.encryptions.front();
    ASSERT_EQ(e.seq, 0u);
    Bytes32 enc{};
    Bytes ct(e.pt.size());
    std::array<std::uint8_t, 16> tag{};
    const Bytes& sender = v.mode == Mode::auth ? v.sk_sm : v.sk_rm;
    ASSERT_TRUE(
        seal(v.mode, v.ikm_e, s32(v.pk_rm), s32(sender), v.info, e.aad, e.pt, enc, ct, tag));
    EXPECT_EQ(bytes(enc), v.enc);
    ct.insert(ct.end(), tag.begin(), tag.end());
    EXPECT_EQ(ct, e.ct);
  }
}

TEST_F(HpkeVectors, WrongModeOrInputFailsAndLeavesNothing) {
  const Vector& auth = vector(Mode::auth);
  const Vector& base = vector(Mode::base);
  struct Case {
    const char* name;
    Mode mode;
    const Vector& v;
    Bytes sender_public, info, aad, ct;
  } cases[] = {
      {"base vector opened in auth mode", Mode::auth, base, auth.pk_sm, base.info,
       base.encryptions[0].aad, base.encryptions[0].ct},
      {"auth vector opened in base mode", Mode::base, auth, auth.pk_sm, auth.info,
       auth.encryptions[0].aad, auth.encryptions[0].ct},
      {"auth with another sender key", Mode::auth, auth, auth.pk_em, auth.info,
       auth.encryptions[0].aad, auth.encryptions[0].ct},
      {"other info", Mode::auth, auth, auth.pk_sm, from_hex("00"), auth.encryptions[0].aad,
       auth.encryptions[0].ct},
      {"other aad", Mode::auth, auth, auth.pk_sm, auth.info, auth.encryptions[1].aad,
       auth.encryptions[0].ct},
  };
  for (const auto& c : cases) {
    const std::size_t n = c.ct.size() - 16;
    Bytes out(n, 0xee);
    std::span<const std::uint8_t> ct(c.ct);
    EXPECT_FALSE(open(c.mode, s32(c.v.sk_rm), s32(c.sender_public), s32(c.v.enc), c.info, c.aad,
                      ct.first(n), ct.subspan(n).first<16>(), out))
        << c.name;
    EXPECT_EQ(out, Bytes(n, 0)) << c.name;
  }
  for (std::size_t bit = 0; bit < auth.encryptions[0].ct.size() * 8; bit += 37) {
    Bytes ct = auth.encryptions[0].ct;
    ct[bit / 8] ^= static_cast<std::uint8_t>(1u << (bit % 8));
    const std::size_t n = ct.size() - 16;
    Bytes out(n, 0xee);
    std::span<const std::uint8_t> c(ct);
    EXPECT_FALSE(open(Mode::auth, s32(auth.sk_rm), s32(auth.pk_sm), s32(auth.enc), auth.info,
                      auth.encryptions[0].aad, c.first(n), c.subspan(n).first<16>(), out))
        << "bit " << bit;
    EXPECT_EQ(out, Bytes(n, 0)) << "bit " << bit;
  }
}

TEST(HpkeDecap, LowOrderEncapsulatedKeyFails) {
  auto recipient = derive_key_pair(from_hex("01"));
  ASSERT_TRUE(recipient);
  Bytes32 zero{};
  EXPECT_FALSE(decap(zero, recipient->secret_key.span().first<32>()));
  EXPECT_FALSE(auth_decap(recipient->public_key, recipient->secret_key.span().first<32>(), zero));
}

}  // namespace
}  // namespace velmorin::hpke
