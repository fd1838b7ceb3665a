#pragma once
// Test helper: turns the half-block drawing of a QR code back into modules,
// paints them dark on light as a PGM image and decodes it with zbarimg, an
// independent decoder. Used by the unit and terminal tests of totp-qr.

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace velmorin::test {

// Module rows (true = inked) from the drawing: each text row gives two
// module rows. Characters: ' ', U+2580 upper, U+2584 lower, U+2588 both.
// nullopt on any other character or ragged rows.
inline std::optional<std::vector<std::vector<bool>>> inked_modules(std::string_view drawing) {
  std::vector<std::vector<bool>> rows;
  std::size_t at = 0;
  while (at <= drawing.size()) {
    const std::size_t end = std::min(drawing.find('\n', at), drawing.size());
    const std::string_view line = drawing.substr(at, end - at);
    std::vector<bool> upper;
    std::vector<bool> lower;
    for (std::size_t i = 0; i < line.size();) {
      if (line[i] == ' ') {
        upper.push_back(false), lower.push_back(false), i += 1;
      } else if (line.substr(i, 3) == "\u2580") {
        upper.push_back(true), lower.push_back(false), i += 3;
      } else if (line.substr(i, 3) == "\u2584") {
        upper.push_back(false), lower.push_back(true), i += 3;
      } else if (line.substr(i, 3) == "\u2588") {
        upper.push_back(true), lower.push_back(true), i += 3;
      } else {
        return std::nullopt;
      }
    }
    if (!rows.empty() && upper.size() != rows.front().size()) return std::nullopt;
    rows.push_back(std::move(upper));
    rows.push_back(std::move(lower));
    at = end + 1;
  }
  return rows;
}

// Writes the modules dark on light, `scale` pixels per module, with an extra
// light border, and returns what zbarimg decodes (nullopt if nothing).
inline std::optional<std::string> decode_modules(const std::vector<std::vector<bool>>& dark,
                                                 const std::filesystem::path& dir,
                                                 std::size_t scale = 6) {
  const std::size_t border = 8 * scale;
  const std::size_t height = dark.size() * scale + 2 * border;
  const std::size_t width = dark.front().size() * scale + 2 * border;
  std::string pixels(width * height, static_cast<char>(255));
  for (std::size_t y = 0; y < dark.size(); ++y) {
    for (std::size_t x = 0; x < dark[y].size(); ++x) {
      if (!dark[y][x]) continue;
      for (std::size_t dy = 0; dy < scale; ++dy) {
        for (std::size_t dx = 0; dx < scale; ++dx) {
          pixels[(border + y * scale + dy) * width + border + x * scale + dx] = 0;
        }
      }
    }
  }
  const auto image = dir / "qr.pgm";
  {
    std::ofstream out(image, std::ios::binary);
    out << "P5\n" << width << " " << height << "\n255\n" << pixels;
  }
  const std::string command =
      "zbarimg --quiet --raw -Sdisable -Sqrcode.enable '" + image.string() + "' 2>/dev/null";
  FILE* pipe = ::popen(command.c_str(), "r");
  if (pipe == nullptr) return std::nullopt;
  std::string text;
  char buffer[4096];
  std::size_t n = 0;
  while ((n = std::fread(buffer, 1, sizeof buffer, pipe)) > 0) text.append(buffer, n);
  if (::pclose(pipe) != 0 || text.empty()) return std::nullopt;
  if (text.back() == '\n') text.pop_back();
  return text;
}

// The drawing's dark modules: inked ones in light-terminal mode, the others
// in the default (inverted) mode.
inline std::optional<std::string> decode_drawing(std::string_view drawing, bool light_terminal,
                                                 const std::filesystem::path& dir) {
  auto rows = inked_modules(drawing);
  if (!rows || rows->empty()) return std::nullopt;
  // The last text row's lower half is padding, not a module row.
  rows->pop_back();
  if (!light_terminal) {
    for (auto& row : *rows) row.flip();
  }
  return decode_modules(*rows, dir);
}

}  // namespace velmorin::test
