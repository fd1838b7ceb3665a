#pragma once
// One recipe of the owner's recipes file: a fixed program with a fixed argv
// shape, the parameters an agent may fill in (whole argv elements only), the
// secrets it uses and the templates that deliver them (standard input,
// sealed memory files, and only when acknowledged the environment).

#include <cstddef>
#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <variant>
#include <vector>

#include "recipes/output_policy.hpp"
#include "velmorin/sealed_core/bytes.hpp"

namespace velmorin::recipes {

// How a secret's bytes are written into a template.
enum class Encoding { raw, hex, base64, base64url, base32 };

[[nodiscard]] constexpr std::string_view encoding_word(Encoding encoding) noexcept {
  switch (encoding) {
    case Encoding::raw: return "raw";
    case Encoding::hex: return "hex";
    case Encoding::base64: return "base64";
    case Encoding::base64url: return "base64url";
    case Encoding::base32: return "base32";
  }
  return {};
}

// A `{{NAME:encoding}}` reference inside a template.
struct Reference {
  std::string secret;
  Encoding encoding = Encoding::raw;
  bool operator==(const Reference&) const = default;
};

// A template: literal text and references, in order.
using Piece = std::variant<std::string, Reference>;
struct Template {
  std::vector<Piece> pieces;
  [[nodiscard]] bool references_secrets() const;
  bool operator==(const Template&) const = default;
};

// One argv element: literal text, a parameter's whole value, or the path of
// a sealed memory file holding the rendered `fds` template of that key.
struct ParamArg {
  std::string name;
  bool operator==(const ParamArg&) const = default;
};
struct FdArg {
  std::string key;
  bool operator==(const FdArg&) const = default;
};
using Arg = std::variant<std::string, ParamArg, FdArg>;

// A parameter's allowed values: a fixed list, or an anchored POSIX extended
// regular expression with a length limit.
struct EnumParam {
  std::vector<std::string> values;
  bool operator==(const EnumParam&) const = default;
};
struct RegexParam {
  std::string pattern;  // starts with ^ and ends with $
  std::size_t max_length = 0;
  bool operator==(const RegexParam&) const = default;
};
using Param = std::variant<EnumParam, RegexParam>;

// A named secret input: the label and the version (nullopt: the newest saved).
struct SecretInput {
  std::string label;
  std::optional<std::uint64_t> version;
  bool operator==(const SecretInput&) const = default;
};

// What of the program's output the agent may read: nothing (status), the
// lines each stream's anchored patterns allow (allowlist), or every line
// (masked); under both of the latter, after masking.
struct OutputRule {
  OutputMode mode = OutputMode::status;
  std::vector<std::string> stdout_patterns;  // allowlist only
  std::vector<std::string> stderr_patterns;  // allowlist only
  bool operator==(const OutputRule&) const = default;
};

struct Recipe {
  std::string id;
  std::string description;
  std::string program;
  std::optional<std::string> program_sha256;  // 64 lower-case hex digits
  std::vector<Arg> args;
  std::map<std::string, Param> params;
  std::map<std::string, SecretInput> secrets;
  std::optional<Template> stdin_template;  // nullopt: an empty standard input
  std::map<std::string, Template> fds;
  std::map<std::string, Template> env;
  bool env_exposure_acknowledged = false;
  std::string cwd;
  unsigned timeout_s = 0;
  OutputRule output;

  // The recipe's JSON re-serialised with sorted keys and no spaces, and its
  // SHA-256: what an approval is bound to.
  std::string canonical;
  sealed_core::Bytes32 canonical_sha256{};

  bool operator==(const Recipe&) const = default;
};

// Lower-case hexadecimal of a digest.
[[nodiscard]] std::string hex_digest(const sealed_core::Bytes32& digest);

}  // namespace velmorin::recipes
