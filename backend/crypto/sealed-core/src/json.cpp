#include "velmorin/sealed_core/json.hpp"

#include <new>
#include <optional>

#include "velmorin/sealed_core/crypto.hpp"
#include "velmorin/sealed_core/strict_json.hpp"

namespace velmorin::sealed_core::json {

namespace {

void append_member(std::string& out, std::string_view name, std::string_view value) {
  append_string(out, name);
  out.push_back(':');
  append_string(out, value);
}

void append_request(std::string& out, const WireRequest& request) {
  out += "{\"version\":";
  out += std::to_string(request.version);
  out += ",\"n\":";
  out += std::to_string(request.n);
  out.push_back(',');
  append_member(out, "pk_c", request.pk_c);
  out.push_back(',');
  append_member(out, "request_id", request.request_id);
  out.push_back('}');
}

// Every reading failure of a message is a parse_failure.
std::unexpected<RequestFailure> unreadable() {
  return std::unexpected(RequestFailure::parse_failure);
}

std::expected<std::string, RequestFailure> read_string(strict_json::Object& object,
                                                       std::string_view name) {
  const strict_json::Json* value = object.get(name);
  if (value == nullptr) return unreadable();
  auto text = strict_json::as_string(*value);
  if (!text) return unreadable();
  return std::move(*text);
}

std::expected<std::uint8_t, RequestFailure> read_u8(strict_json::Object& object,
                                                    std::string_view name) {
  const strict_json::Json* value = object.get(name);
  if (value == nullptr) return unreadable();
  auto number = strict_json::as_u8(*value);
  if (!number) return unreadable();
  return *number;
}

std::expected<WireRequest, RequestFailure> request_from(const strict_json::Json& value) {
  strict_json::Object object(value);
  if (!object.valid()) return unreadable();
  auto version = read_u8(object, "version");
  if (!version) return unreadable();
  auto n = read_u8(object, "n");
  if (!n) return unreadable();
  auto pk_c = read_string(object, "pk_c");
  if (!pk_c) return unreadable();
  auto request_id = read_string(object, "request_id");
  if (!request_id || !object.only_known()) return unreadable();
  return WireRequest{*version, *n, std::move(*pk_c), std::move(*request_id)};
}

std::expected<WireEnvelope, RequestFailure> envelope_from(const strict_json::Json& value) {
  strict_json::Object object(value);
  if (!object.valid()) return unreadable();
  const strict_json::Json* request_value = object.get("request");
  if (request_value == nullptr || !request_value->is_object()) return unreadable();
  auto request = request_from(*request_value);
  if (!request) return unreadable();
  WireEnvelope envelope;
  envelope.request = std::move(*request);
  using Member = std::pair<std::string_view, std::string*>;
  for (auto [name, member] :
       {Member{"device_pk_id", &envelope.device_pk_id}, Member{"fw_digest", &envelope.fw_digest},
        Member{"enc", &envelope.enc}, Member{"ct", &envelope.ct}}) {
    auto text = read_string(object, name);
    if (!text) return unreadable();
    *member = std::move(*text);
  }
  if (!object.only_known()) return unreadable();
  return envelope;
}

// Unpadded base64 length of `bytes` bytes: four characters per three bytes,
// plus two or three for a trailing one or two.
std::size_t encoded_size(std::size_t bytes) {
  static constexpr std::size_t tail[] = {0, 2, 3};
  return 4 * (bytes / 3) + tail[bytes % 3];
}

}  // namespace

std::expected<Bytes32, RequestFailure> decode(std::string_view text) {
  if (text.size() != text_form_size) return std::unexpected(RequestFailure::invalid_encoding);
  auto bytes = crypto::base64url_decode(text);
  if (!bytes) return std::unexpected(RequestFailure::invalid_encoding);
  // Encoding again rejects the spellings whose unused low bits are set: each
  // value has exactly one valid text form.
  if (crypto::base64url_encode(*bytes) != text)
    return std::unexpected(RequestFailure::invalid_encoding);
  Bytes32 out{};
  if (bytes->size() != out.size()) return std::unexpected(RequestFailure::invalid_encoding);
  std::copy(bytes->begin(), bytes->end(), out.begin());
  return out;
}

std::string encode(std::span<const std::uint8_t, 32> bytes) {
  return crypto::base64url_encode(bytes);
}

void append_string(std::string& out, std::string_view value) {
  static constexpr char hex[] = "0123456789abcdef";
  out.push_back('"');
  for (char c : value) {
    auto u = static_cast<unsigned char>(c);
    if (c == '"' || c == '\\') {
      out.push_back('\\');
      out.push_back(c);
    } else if (u < 0x20) {
      out += "\\u00";
      out.push_back(hex[u >> 4]);
      out.push_back(hex[u & 0x0f]);
    } else {
      out.push_back(c);
    }
  }
  out.push_back('"');
}

std::string write(const WireRequest& request) {
  std::string out;
  out.reserve(160);
  append_request(out, request);
  return out;
}

std::expected<WireRequest, RequestFailure> read_request(std::string_view text) {
  try {
    auto document = strict_json::parse(text);
    if (!document) return std::unexpected(RequestFailure::parse_failure);
    return request_from(*document);
  } catch (...) {  // allocation failure inside the JSON library
    return std::unexpected(RequestFailure::parse_failure);
  }
}

std::expected<WireEnvelope, RequestFailure> read_envelope(std::string_view text) {
  try {
    auto document = strict_json::parse(text);
    if (!document) return std::unexpected(RequestFailure::parse_failure);
    return envelope_from(*document);
  } catch (...) {  // allocation failure inside the JSON library
    return std::unexpected(RequestFailure::parse_failure);
  }
}

std::expected<DecodedEnvelope, RequestFailure> decode_envelope(const WireEnvelope& envelope) {
  const auto invalid = std::unexpected(RequestFailure::invalid_envelope);
  const WireRequest& echoed = envelope.request;
  // The order is fixed: the echoed request must hold on its own before any
  // other field is looked at.
  if (echoed.version != 1) return invalid;
  auto pk_c = decode(echoed.pk_c);
  if (!pk_c) return invalid;
  auto request = Request::create(echoed.n, *pk_c);
  if (!request) return invalid;
  auto request_id = decode(echoed.request_id);
  if (!request_id || !crypto::equal(*request_id, request->request_id())) return invalid;

  const std::size_t ct_size = std::size_t{request->n()} + crypto::aead_tag_size;
  if (envelope.ct.size() != encoded_size(ct_size)) return invalid;
  auto ct = crypto::base64url_decode(envelope.ct);
  if (!ct || ct->size() != ct_size || crypto::base64url_encode(*ct) != envelope.ct) return invalid;

  auto device_pk_id = decode(envelope.device_pk_id);
  if (!device_pk_id) return invalid;
  auto fw_digest = decode(envelope.fw_digest);
  if (!fw_digest) return invalid;
  auto enc = decode(envelope.enc);
  if (!enc) return invalid;
  return DecodedEnvelope{*request, *device_pk_id, *fw_digest, *enc, std::move(*ct)};
}

}  // namespace velmorin::sealed_core::json
