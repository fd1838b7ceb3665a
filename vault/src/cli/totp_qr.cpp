#include "cli/totp_qr.hpp"

#include <qrencode.h>

#include <optional>
#include <string>

#include "cli/encoding.hpp"
#include "cli/terminal.hpp"
#include "cli/totp_seed.hpp"
#include "velmorin/random_bytes/shared_library.hpp"

namespace velmorin::cli {

namespace {

constexpr std::size_t quiet_zone = 4;
constexpr std::string_view default_issuer = "Velmorin Vault";

// libqrencode is loaded only by this command, so the server and the other
// commands never map it.
struct QrLibrary {
  QRcode* (*encode)(const char*, int, QRecLevel, QRencodeMode, int) = nullptr;
  void (*release)(QRcode*) = nullptr;
};

std::optional<QrLibrary> load_qr_library() {
  const auto library = posix::SharedLibrary::open("libqrencode.so.4");
  QrLibrary qr;
  if (!library || !library->bind(qr.encode, "QRcode_encodeString") ||
      !library->bind(qr.release, "QRcode_free")) {
    return std::nullopt;
  }
  return qr;
}

bool dark_at(const Matrix& matrix, std::size_t x, std::size_t y) {
  if (x < quiet_zone || y < quiet_zone) return false;
  x -= quiet_zone;
  y -= quiet_zone;
  if (x >= matrix.side || y >= matrix.side) return false;
  return matrix.modules.at(y * matrix.side + x) != 0;
}

}  // namespace

std::expected<Matrix, CommandFault> encode_qr(std::string_view text) {
  const auto library = load_qr_library();
  if (!library) return std::unexpected(CommandFault::qr_encoding_failed);
  SecretBuffer c_string = SecretBuffer::copy_of(text);
  c_string.push_back(0);
  // Version 0 asks for the smallest version that holds the text; the encoder
  // splits it into numeric, alphanumeric and 8-bit segments itself.
  QRcode* code = library->encode(reinterpret_cast<const char*>(c_string.data()), 0,
                                  QR_ECLEVEL_M, QR_MODE_8, 1);
  if (code == nullptr) return std::unexpected(CommandFault::qr_encoding_failed);
  const auto side = static_cast<std::size_t>(code->width);
  Matrix matrix{side, SecretBuffer(side * side)};
  for (std::size_t i = 0; i < side * side; ++i) matrix.modules.at(i) = code->data[i] & 1U;
  wipe(code->data, side * side);
  library->release(code);
  return matrix;
}

SecretBuffer render_qr(const Matrix& matrix, bool light_terminal) {
  const std::size_t total = matrix.side + 2 * quiet_zone;
  const auto inked = [&](std::size_t x, std::size_t y) {
    if (y >= total) return false;  // below the last row of an odd count
    return dark_at(matrix, x, y) == light_terminal;
  };
  SecretBuffer out;
  for (std::size_t y = 0; y < total; y += 2) {
    if (y > 0) out.push_back('\n');
    for (std::size_t x = 0; x < total; ++x) {
      const bool upper = inked(x, y);
      const bool lower = inked(x, y + 1);
      if (upper && lower) {
        out.append("\u2588");
      } else if (upper) {
        out.append("\u2580");
      } else if (lower) {
        out.append("\u2584");
      } else {
        out.push_back(' ');
      }
    }
  }
  return out;
}

SecretBuffer otpauth_uri(std::string_view issuer, std::string_view account,
                         std::string_view base32_seed) {
  const std::string issuer_part = percent(issuer);
  SecretBuffer uri;
  uri.append("otpauth://totp/");
  uri.append(issuer_part);
  uri.append(":");
  uri.append(percent(account));
  uri.append("?secret=");
  uri.append(base32_seed);
  uri.append("&issuer=");
  uri.append(issuer_part);
  uri.append("&algorithm=SHA1&digits=6&period=30");
  return uri;
}

SecretBuffer group_key(std::string_view key) {
  SecretBuffer out;
  for (std::size_t i = 0; i < key.size(); i += 4) {
    if (i > 0) out.push_back(' ');
    out.append(key.substr(i, 4));
  }
  return out;
}

CommandResult totp_qr(const app::Vault& vault, const Options& options) {
  const auto seed = reveal_totp_seed(vault, options, CommandFault::totp_qr_needs_terminal);
  if (!seed) return std::unexpected(seed.error());

  const std::string issuer = options.issuer.value_or(std::string(default_issuer));
  const std::string account = options.account.value_or(seed->label());
  const SecretBuffer key = base32(seed->bytes().span());
  const SecretBuffer uri = otpauth_uri(issuer, account, key.view());
  const auto matrix = encode_qr(uri.view());
  if (!matrix) return std::unexpected(CommandFailure{matrix.error()});

  SecretBuffer out = render_qr(*matrix, options.light_terminal);
  out.append("\n" + account + " (" + issuer + "), version " + seed->version +
             ". Scan with your authenticator app.\n");
  out.append(options.light_terminal ? "If the code does not scan, retry without --light-terminal.\n"
                                    : "If the code does not scan, retry with --light-terminal.\n");
  out.append("Manual entry key: ");
  out.append(group_key(key.view()).view());
  out.push_back('\n');
  if (!write_stdout(out.view())) return std::unexpected(output_failed());
  return {};
}

}  // namespace velmorin::cli
