// The owner's argument grammar. The input is split at NUL bytes into
// arguments. parse must never crash; options it accepts, written back as
// arguments in a fixed order, parse to the same options; and a version
// number read by parse_version prints back to a text it reads the same.

#include <string>
#include <vector>

#include "cli/options.hpp"
#include "fuzz_check.hpp"

namespace cli = velmorin::cli;

namespace {

// Each NUL ends one argument, and the loop runs while start is at most the size, so empty input
// gives one empty argument and a trailing NUL gives a final empty one. Example: "a\0\0b" gives
// "a", "", "b": the first NUL at 1 ends "a", the second at 2 ends "", then find fails and end
// becomes 4.
std::vector<std::string> split(std::string_view text) {
  std::vector<std::string> args;
  std::size_t start = 0;
  while (start <= text.size()) {
    const std::size_t end = std::min(text.find('\0', start), text.size());
    args.emplace_back(text.substr(start, end - start));
    start = end + 1;
  }
  return args;
}

// Writes each option that is set in one fixed order: the label as a bare first argument, then each
// value option as its flag followed by its value. Numbers are written with std::to_string.
std::vector<std::string> write(const cli::Options& options) {
  std::vector<std::string> args;
  if (options.label) args.push_back(*options.label);
  if (options.config) args.insert(args.end(), {"--config", *options.config});
  if (options.issuer) args.insert(args.end(), {"--issuer", *options.issuer});
  if (options.account) args.insert(args.end(), {"--account", *options.account});
  if (options.from) args.insert(args.end(), {"--from", *options.from});
  if (options.type) args.insert(args.end(), {"--type", *options.type});
  if (options.format) args.insert(args.end(), {"--format", *options.format});
  if (options.version) args.insert(args.end(), {"--version", std::to_string(*options.version)});
  if (options.bytes) args.insert(args.end(), {"--bytes", *options.bytes});
  if (options.uses) args.insert(args.end(), {"--uses", std::to_string(*options.uses)});
  if (options.days) args.insert(args.end(), {"--days", std::to_string(*options.days)});
  // Each of the six encodings has its own flag with no value.
  if (options.encoding) {
    switch (*options.encoding) {
      case cli::Encoding::hex: args.emplace_back("--hex"); break;
      case cli::Encoding::base64: args.emplace_back("--base64"); break;
      case cli::Encoding::base32: args.emplace_back("--base32"); break;
      case cli::Encoding::openssh: args.emplace_back("--openssh"); break;
      case cli::Encoding::wireguard: args.emplace_back("--wireguard"); break;
      case cli::Encoding::age: args.emplace_back("--age"); break;
    }
  }
  // Flags without a value are written only when true.
  if (options.json) args.emplace_back("--json");
  if (options.light_terminal) args.emplace_back("--light-terminal");
  if (options.online) args.emplace_back("--online");
  return args;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const auto text = velmorin::fuzz::text(data, size);
  // Checked on the whole input before it is split: a version that parses must print to a text that
  // parses to the same version.
  if (const auto version = cli::parse_version(text)) {
    FUZZ_CHECK(cli::parse_version(std::to_string(*version)) == version);
  }
  const auto args = split(text);
  const auto options = cli::parse(args);
  // A refusal must still come with non-empty failure text.
  if (!options) {
    FUZZ_CHECK(!cli::failure_text(options.error()).empty());
    return 0;
  }
  // The written form must parse again and give options equal to the first parse.
  const auto again = cli::parse(write(*options));
  FUZZ_CHECK(again.has_value());
  FUZZ_CHECK(*again == *options);
  return 0;
}
