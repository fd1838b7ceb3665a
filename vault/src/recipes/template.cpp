/*
 * Parses recipe templates into literal and reference pieces, checks secret and parameter names,
 * and renders a parsed template into a SecretBuffer. parse_template scans from one "{{" to the
 * next and validates each NAME:encoding with is_secret_name and encoding_of. render later looks
 * each reference's name up in a SecretValues map and appends the bytes that encode produces for
 * that reference's encoding.
 */
#include "recipes/template.hpp"

#include <algorithm>

#include "cli/encoding.hpp"

namespace velmorin::recipes {

namespace {

bool all_of(std::string_view text, bool (*allowed)(char)) {
  return std::all_of(text.begin(), text.end(), allowed);
}

// These tests apply to every character; the callers check the first character separately, so "A_1"
// is a secret name and "_A" is not.
bool upper_or_digit(char c) { return (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '_'; }
bool lower_or_digit(char c) { return (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '_'; }

}  // namespace

bool is_secret_name(std::string_view name) noexcept {
  // Names are limited to 64 characters; a 65-character name is refused.
  return !name.empty() && name.size() <= 64 && name.front() >= 'A' && name.front() <= 'Z' &&
         all_of(name, upper_or_digit);
}

bool is_param_name(std::string_view name) noexcept {
  return !name.empty() && name.size() <= 64 && name.front() >= 'a' && name.front() <= 'z' &&
         all_of(name, lower_or_digit);
}

std::optional<Encoding> encoding_of(std::string_view word) noexcept {
  for (Encoding encoding :
       {Encoding::raw, Encoding::hex, Encoding::base64, Encoding::base64url, Encoding::base32}) {
    if (encoding_word(encoding) == word) return encoding;
  }
  return std::nullopt;
}

std::expected<Template, std::string> parse_template(std::string_view text) {
  Template out;
  std::string literal;
  std::size_t at = 0;
  while (at < text.size()) {
    const std::size_t open = text.find("{{", at);
    if (open == std::string_view::npos) {
      literal.append(text.substr(at));
      break;
    }
    literal.append(text.substr(at, open - at));
    // The search for "}}" starts after the opening pair. Inside is split at the first colon, so
    // "{{A:hex:x}}" gives the word "hex:x", which encoding_of refuses.
    const std::size_t close = text.find("}}", open + 2);
    const std::string_view inside = close == std::string_view::npos
                                        ? std::string_view()
                                        : text.substr(open + 2, close - open - 2);
    const std::size_t colon = inside.find(':');
    // An unclosed "{{" and a reference without a colon, such as "{{A}}", give the same error.
    if (close == std::string_view::npos || colon == std::string_view::npos) {
      return std::unexpected(
          "holds \"{{\" that does not start a {{NAME:encoding}} reference (a template cannot "
          "hold a literal \"{{\")");
    }
    const std::string_view name = inside.substr(0, colon);
    const std::string_view word = inside.substr(colon + 1);
    if (!is_secret_name(name)) {
      return std::unexpected(
          "holds a reference whose name is not a secret name (an upper-case letter, then "
          "upper-case letters, digits and _)");
    }
    const auto encoding = encoding_of(word);
    if (!encoding) {
      return std::unexpected("holds a reference to " + std::string(name) +
                             " whose encoding is not raw, hex, base64, base64url or base32");
    }
    // Text is gathered across loop turns and flushed only before a reference or at the end, so no
    // piece is an empty string. clear() is needed because a moved-from string's contents are
    // unspecified.
    if (!literal.empty()) out.pieces.emplace_back(std::move(literal));
    literal.clear();
    out.pieces.emplace_back(Reference{std::string(name), *encoding});
    // Scanning resumes past the "}}", so a "}}" outside any reference stays literal text.
    at = close + 2;
  }
  if (!literal.empty()) out.pieces.emplace_back(std::move(literal));
  return out;
}

SecretBuffer encode(std::span<const std::uint8_t> bytes, Encoding encoding) {
  switch (encoding) {
    case Encoding::raw: return SecretBuffer::copy_of(bytes);
    case Encoding::hex: return cli::hex(bytes);
    case Encoding::base64: return cli::base64(bytes);
    case Encoding::base64url: {
      SecretBuffer text = cli::base64(bytes);
      std::size_t size = text.size();
      while (size > 0 && text.at(size - 1) == '=') --size;
      text.resize(size);
      for (std::uint8_t& c : text.span()) {
        if (c == '+') c = '-';
        if (c == '/') c = '_';
      }
      return text;
    }
    case Encoding::base32: return cli::base32(bytes);
  }
  return {};
}

SecretBuffer render(const Template& tmpl, const SecretValues& values) {
  SecretBuffer out;
  for (const Piece& piece : tmpl.pieces) {
    if (const auto* text = std::get_if<std::string>(&piece)) {
      out.append(*text);
      continue;
    }
    const auto& reference = std::get<Reference>(piece);
    const auto value = values.find(reference.secret);
    // A name missing from values adds nothing to the output rather than failing the render.
    if (value == values.end()) continue;
    const SecretBuffer encoded = encode(value->second.span(), reference.encoding);
    out.append(encoded.span());
  }
  return out;
}

}  // namespace velmorin::recipes
