#include "usage.hpp"

#include <string>
#include <vector>

#include "cli/commands.hpp"

namespace velmorin {

namespace {

// The closing note breaks its lines before a word that would pass this
// column: the width its text has always had.
constexpr std::size_t note_width = 86;

void add_entry(std::string& text, std::string_view synopsis, std::string_view what) {
  text.append("  velmorin-vault ").append(synopsis).push_back('\n');
  text.append("      ").append(what).push_back('\n');
}

// "a, b and c work only in an interactive terminal. ..." for the commands
// that need one, in table order.
std::string closing_note() {
  std::vector<std::string_view> names;
  for (const auto& command : cli::commands()) {
    if (command.needs_terminal) names.push_back(command.word);
  }
  std::string note;
  for (std::size_t i = 0; i < names.size(); ++i) {
    if (i > 0) note += i + 1 == names.size() ? " and " : ", ";
    note += names[i];
  }
  note +=
      " work only in an interactive terminal. Without --config, the installer's location is "
      "used.";
  return note;
}

// Words separated by single spaces, as many to a line as fit in `width`.
std::string wrapped(std::string_view text, std::size_t width) {
  std::string out;
  std::size_t line = 0;
  while (!text.empty()) {
    const auto space = text.find(' ');
    const std::string_view word = text.substr(0, space);
    text.remove_prefix(space == std::string_view::npos ? text.size() : space + 1);
    if (line > 0 && line + 1 + word.size() > width) {
      out += '\n';
      line = 0;
    } else if (line > 0) {
      out += ' ';
      ++line;
    }
    out += word;
    line += word.size();
  }
  return out;
}

std::string build() {
  std::string text = "Usage:\n";
  add_entry(text, "--config <config.json>", "Run the MCP server (your MCP client starts this).");
  for (const auto& command : cli::commands()) add_entry(text, command.usage[0], command.usage[1]);
  text += '\n';
  text += wrapped(closing_note(), note_width);
  return text;
}

}  // namespace

std::string_view usage_text() noexcept {
  static const std::string text = build();
  return text;
}

}  // namespace velmorin
