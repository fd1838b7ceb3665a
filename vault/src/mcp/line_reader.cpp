/*
 * Splits the bounded input into lines in two layers. gather refills the fixed buffer from the
 * input and copies bytes up to and including the next line feed into a new string; begin_ and end_
 * mark the unread part of the buffer between calls. next_line removes the line ends, skips blank
 * lines and drops a leading byte-order mark. finished_ records end of input or a read error, so
 * later calls return nothing without reading again.
 */
#include "mcp/line_reader.hpp"

#include <cstring>

namespace velmorin::mcp {

std::optional<std::string> LineReader::gather() {
  std::string line;
  while (true) {
    if (begin_ == end_) {
      if (finished_) break;
      auto got = input_.read(buffer_);
      if (!got) {
        // A failed read hands on nothing, and neither does the partial line
        // before it: the connection ends here.
        finished_ = true;
        return std::nullopt;
      }
      if (*got == 0) {
        finished_ = true;
        break;
      }
      begin_ = 0;
      end_ = *got;
    }
    const std::uint8_t* start = buffer_.data() + begin_;
    // A line can span several refills. Without a line feed the whole rest of the buffer is
    // appended and the loop reads again, so a line split two bytes and one byte across reads comes
    // back whole.
    const void* lf = std::memchr(start, '\n', end_ - begin_);
    std::size_t take =
        lf == nullptr ? end_ - begin_
                      : static_cast<std::size_t>(static_cast<const std::uint8_t*>(lf) - start) + 1;
    line.append(reinterpret_cast<const char*>(start), take);
    begin_ += take;
    if (lf != nullptr) return line;
  }
  // At end of input, the bytes after the last line feed come back as an unterminated line.
  if (line.empty()) return std::nullopt;
  return line;
}

std::optional<std::string> LineReader::next_line() {
  while (true) {
    std::optional<std::string> line = gather();
    if (!line) return std::nullopt;
    if (!line->empty() && line->back() == '\n') line->pop_back();
    if (!line->empty() && line->back() == '\r') line->pop_back();
    // A bare line feed or carriage return plus line feed ends up empty here and is skipped.
    if (line->empty()) continue;
    if (line->starts_with("\xEF\xBB\xBF")) line->erase(0, 3);
    return line;
  }
}

}  // namespace velmorin::mcp
