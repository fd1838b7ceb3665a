#include "cli/totp_qr.hpp"

#include <qrencode.h>

#include <algorithm>
#include <initializer_list>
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

// The terminal cells something takes.
struct Space {
  std::size_t columns = 0;
  std::size_t rows = 0;
};

// The characters a line shows, each UTF-8 sequence counted once.
std::size_t shown_width(std::string_view line) {
  std::size_t width = 0;
  for (const char c : line) {
    if ((static_cast<unsigned char>(c) & 0xC0U) != 0x80U) ++width;
  }
  return width;
}

// What the drawing of a `side` x `side` symbol and the lines under it take
// in a window `columns` wide: a column per module and a row per text row of
// the drawing; each line as many rows as it wraps to at the width it will be
// shown in (the window's, or the drawing's once the window is widened to
// it); and the row the cursor ends on, where the shell's prompt appears, so
// the top of the code does not scroll away.
Space space_for(std::size_t side, std::initializer_list<std::string_view> lines,
                std::size_t columns) {
  const std::size_t total = side + 2 * quiet_zone;
  Space space{total, (total + 1) / 2 + 1};
  const std::size_t width = std::max(columns, total);
  for (const std::string_view line : lines) {
    space.rows += std::max<std::size_t>(1, (shown_width(line) + width - 1) / width);
  }
  return space;
}

std::string cells(const Space& space) {
  return std::to_string(space.columns) + " columns and " + std::to_string(space.rows) + " rows";
}

}  // namespace

std::expected<Matrix, CommandFault> encode_qr(std::string_view text) {
  const auto library = load_qr_library();
  if (!library) return std::unexpected(CommandFault::qr_encoding_failed);
  SecretBuffer c_string = SecretBuffer::copy_of(text);
  c_string.push_back(0);
  // Version 0 asks for the smallest version that holds the text; the encoder
  // splits it into numeric, alphanumeric and 8-bit segments itself.
  QRcode* code = library->encode(reinterpret_cast<const char*>(c_string.data()), 0, QR_ECLEVEL_M,
                                 QR_MODE_8, 1);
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

  const std::string named = account + " (" + issuer + "), version " + seed->version + ".";
  const std::string caption = named + " Scan with your authenticator app.";
  const std::string_view hint = options.light_terminal
                                    ? "If the code does not scan, retry without --light-terminal."
                                    : "If the code does not scan, retry with --light-terminal.";
  SecretBuffer key_line;
  key_line.append("Manual entry key: ");
  key_line.append(group_key(key.view()).view());

  // A code wider than the window wraps into a pattern no camera reads, and
  // one taller than it scrolls its top away. Then nothing is drawn: the
  // owner learns what size it takes and gets the key to type instead. When
  // the size cannot be read the code is drawn, as it may well fit.
  if (const auto window = window_size()) {
    const Space needed = space_for(matrix->side, {caption, hint, key_line.view()}, window->columns);
    if (needed.columns > window->columns || needed.rows > window->rows) {
      SecretBuffer shown;
      shown.append(named);
      shown.push_back('\n');
      shown.append(key_line.view());
      shown.push_back('\n');
      if (!write_stdout(shown.view())) return std::unexpected(output_failed());
      return std::unexpected(CommandFailure{
          CommandFault::qr_does_not_fit,
          cells(needed) + "; this window has " + cells({window->columns, window->rows})});
    }
  }

  SecretBuffer out = render_qr(*matrix, options.light_terminal);
  out.push_back('\n');
  out.append(caption);
  out.push_back('\n');
  out.append(hint);
  out.push_back('\n');
  out.append(key_line.view());
  out.push_back('\n');
  if (!write_stdout(out.view())) return std::unexpected(output_failed());
  return {};
}

}  // namespace velmorin::cli
