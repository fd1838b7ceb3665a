#include "velmorin/sealed_core/request.hpp"

#include <algorithm>
#include <string_view>

#include "velmorin/sealed_core/crypto.hpp"
#include "velmorin/sealed_core/secret_buffer.hpp"

namespace velmorin::sealed_core {

namespace {

constexpr std::string_view request_label = "velmorin-sealed-request-v1";
constexpr unsigned max_n = 64;

// X25519 with a fixed scalar (clamped, hence a multiple of the cofactor) maps
// every low-order point to the all-zero output, so this one multiplication
// rejects them all. The scalar is arbitrary; it only has to be fixed so that
// both sides of the wire agree.
bool is_low_order(const Bytes32& point) {
  Bytes32 scalar;
  scalar.fill(0x2A);
  Bytes32 out{};
  bool ok = crypto::x25519(scalar, point, out);
  wipe(out.data(), out.size());
  return !ok;
}

Bytes32 compute_request_id(std::uint8_t n, const Bytes32& pk_c) {
  // 26 label bytes, 0x00, n, pk_c: 60 bytes in all.
  std::array<std::uint8_t, request_label.size() + 2 + 32> input{};
  std::copy(request_label.begin(), request_label.end(), input.begin());
  input[request_label.size()] = 0x00;
  input[request_label.size() + 1] = n;
  std::copy(pk_c.begin(), pk_c.end(), input.begin() + request_label.size() + 2);
  return crypto::sha256(input);
}

}  // namespace

std::expected<Request, RequestFailure> Request::create(unsigned n, const Bytes32& pk_c) {
  if (n == 0 || n > max_n) return std::unexpected(RequestFailure::invalid_request);
  if (is_low_order(pk_c)) return std::unexpected(RequestFailure::invalid_request);
  Request request;
  request.n_ = static_cast<std::uint8_t>(n);
  request.pk_c_ = pk_c;
  request.request_id_ = compute_request_id(request.n_, pk_c);
  return request;
}

std::expected<Aad, RequestFailure> Request::aad(std::span<const std::uint8_t, 64> device) const {
  // A Request can only come from create(), but the check is repeated here so
  // that associated data is never built for a request that does not hold.
  auto fresh = create(n_, pk_c_);
  if (!fresh || !crypto::equal(fresh->pk_c_, pk_c_) ||
      !crypto::equal(fresh->request_id_, request_id_)) {
    return std::unexpected(RequestFailure::invalid_request);
  }
  Aad out{};
  auto it = out.begin();
  *it++ = 0x01;
  *it++ = n_;
  it = std::copy(pk_c_.begin(), pk_c_.end(), it);
  it = std::copy(request_id_.begin(), request_id_.end(), it);
  std::copy(device.begin(), device.end(), it);
  return out;
}

Bytes32 key_id(const Bytes32& public_key) { return crypto::sha256(public_key); }

}  // namespace velmorin::sealed_core
