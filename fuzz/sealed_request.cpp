// WireRequest text: read_request must never crash or throw, and a request it
// accepts, written back, reads as the same request and is written the same
// way again (the writer's form is a fixed point). It reads JSON as a second,
// independent parser does (json_oracle.hpp).

#include "fuzz_check.hpp"
#include "json_oracle.hpp"
#include "velmorin/sealed_core/json.hpp"

namespace json = velmorin::sealed_core::json;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const auto text = velmorin::fuzz::text(data, size);
  const auto request = json::read_request(text);
  velmorin::fuzz::strict_json_oracle(text, request.has_value());
  if (!request) {
    FUZZ_CHECK(request.error() == velmorin::sealed_core::RequestFailure::parse_failure);
    return 0;
  }
  const std::string written = json::write(*request);
  const auto again = json::read_request(written);
  FUZZ_CHECK(again.has_value());
  FUZZ_CHECK(*again == *request);
  FUZZ_CHECK(json::write(*again) == written);
  return 0;
}
