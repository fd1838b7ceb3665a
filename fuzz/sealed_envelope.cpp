// WireEnvelope text from the service, the one input that arrives over the
// network: read_envelope and decode_envelope must never crash or throw, a
// read envelope round-trips through the writer, and every 32-byte value that
// decode_envelope accepts is in canonical text form. The envelope's JSON is
// read as a second, independent parser reads it (json_oracle.hpp).

#include "fuzz_check.hpp"
#include "json_oracle.hpp"
#include "velmorin/sealed_core/json.hpp"
#include "velmorin/sealed_core/testing/envelope_writer.hpp"

namespace json = velmorin::sealed_core::json;

namespace {

void check_text_form(const std::string& text, const velmorin::sealed_core::Bytes32& bytes) {
  FUZZ_CHECK(json::encode(bytes) == text);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const auto text = velmorin::fuzz::text(data, size);

  // The text form alone: canonical decoding means decode then encode is the
  // identity on whatever decodes.
  if (const auto value = json::decode(text)) FUZZ_CHECK(json::encode(*value) == text);

  const auto envelope = json::read_envelope(text);
  velmorin::fuzz::strict_json_oracle(text, envelope.has_value());
  if (!envelope) return 0;
  const std::string written = json::write(*envelope);
  const auto again = json::read_envelope(written);
  FUZZ_CHECK(again.has_value());
  FUZZ_CHECK(*again == *envelope);

  const auto decoded = json::decode_envelope(*envelope);
  if (!decoded) {
    FUZZ_CHECK(decoded.error() == velmorin::sealed_core::RequestFailure::invalid_envelope);
    return 0;
  }
  check_text_form(envelope->request.pk_c, decoded->request.pk_c());
  check_text_form(envelope->request.request_id, decoded->request.request_id());
  check_text_form(envelope->device_pk_id, decoded->device_pk_id);
  check_text_form(envelope->fw_digest, decoded->fw_digest);
  check_text_form(envelope->enc, decoded->enc);
  FUZZ_CHECK(decoded->request.n() == envelope->request.n);
  FUZZ_CHECK(decoded->ct.size() == std::size_t{envelope->request.n} + 16);
  return 0;
}
