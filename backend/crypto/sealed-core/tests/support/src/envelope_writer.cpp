/*
 * Serializes a WireEnvelope as compact JSON: the request object written by the request overload of
 * write, then the four string members in fixed order, each name and value escaped by
 * append_string.
 */
#include "velmorin/sealed_core/testing/envelope_writer.hpp"

#include <string_view>
#include <utility>

namespace velmorin::sealed_core::json {

std::string write(const WireEnvelope& envelope) {
  std::string out;
  out.reserve(400);
  out += "{\"request\":";
  out += write(envelope.request);
  for (auto [name, value] :
       {std::pair<std::string_view, std::string_view>{"device_pk_id", envelope.device_pk_id},
        {"fw_digest", envelope.fw_digest},
        {"enc", envelope.enc},
        {"ct", envelope.ct}}) {
    out.push_back(',');
    append_string(out, name);
    out.push_back(':');
    append_string(out, value);
  }
  out.push_back('}');
  return out;
}

}  // namespace velmorin::sealed_core::json
