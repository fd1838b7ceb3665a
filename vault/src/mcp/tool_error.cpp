/*
 * Turns a vault Code into a JSON-RPC error, using invalid params for the four codes describing a
 * malformed call and internal error otherwise.
 */
#include "mcp/tool_error.hpp"

#include <string>

namespace velmorin::mcp {

RpcError vault_error(Code code, std::string_view hint) {
  bool malformed_call = code == Code::invalid_size || code == Code::invalid_label ||
                        code == Code::invalid_operation_id || code == Code::label_prefix_mismatch;
  std::string message(code_word(code));
  message += ": ";
  message += hint;
  return {malformed_call ? invalid_params_code : internal_error_code, std::move(message)};
}

}  // namespace velmorin::mcp
