/*
 * Implements `list`. It reads the vault's listing, turns each entry into six text cells, and
 * either aligns them as a table or renders the listing as indented JSON. The whole text is written
 * to standard output in one call, and only after rendering succeeded. format_utc, used for the
 * creation column, turns Unix seconds into a UTC date and time using unsigned arithmetic only.
 */
#include "cli/list.hpp"

#include <algorithm>
#include <array>
#include <vector>

#include "cli/terminal.hpp"
#include "listing_json.hpp"

namespace velmorin::cli {

namespace {

constexpr std::size_t columns = 6;
using Row = std::array<std::string, columns>;

// Width in Unicode scalar values: every byte that does not continue a UTF-8
// sequence starts one.
std::size_t width(std::string_view text) {
  std::size_t n = 0;
  // Counts bytes not of the form 10xxxxxx, e.g. "é" as C3 A9 counts 1; wide or combining
  // characters still count one each.
  for (char c : text) n += (static_cast<unsigned char>(c) & 0xC0U) != 0x80U ? 1 : 0;
  return n;
}

// Expects a value below 100, which month, day, hour and minute all are.
std::string two_digits(std::uint64_t value) {
  std::string out(2, '0');
  out[0] = static_cast<char>('0' + value / 10);
  out[1] = static_cast<char>('0' + value % 10);
  return out;
}

Row row_of(const app::Listed& entry) {
  // A missing entropy mode or creation time shows as "-".
  return {entry.label,
          std::to_string(entry.version),
          std::to_string(entry.bytes),
          std::string(app::status_word(entry.status)),
          entry.entropy_mode ? std::string(entry.entropy_mode->text()) : std::string("-"),
          entry.created_at ? format_utc(*entry.created_at) : std::string("-")};
}

}  // namespace

std::string format_utc(std::uint64_t unix_seconds) {
  const std::uint64_t days = unix_seconds / 86400;
  const std::uint64_t second_of_day = unix_seconds % 86400;
  // Days to a civil date (H. Hinnant's days-to-civil algorithm), in unsigned
  // arithmetic: counted from 0000-03-01 so leap days fall at the end of each
  // year, in 400-year eras of 146097 days.
  const std::uint64_t z = days + 719468;
  // Traced for 0 seconds: z 719468, era 4, day_of_era 135080, year_of_era 369, day_of_year 306,
  // month_from_march 10, giving month 1, day 1 and year 369 + 1600 + 1, the epoch's first day.
  const std::uint64_t era = z / 146097;
  const std::uint64_t day_of_era = z - era * 146097;
  const std::uint64_t year_of_era =
      (day_of_era - day_of_era / 1460 + day_of_era / 36524 - day_of_era / 146096) / 365;
  const std::uint64_t day_of_year =
      day_of_era - (365 * year_of_era + year_of_era / 4 - year_of_era / 100);
  const std::uint64_t month_from_march = (5 * day_of_year + 2) / 153;
  const std::uint64_t day = day_of_year - (153 * month_from_march + 2) / 5 + 1;
  // Counted from March, 0 to 9 are March to December, and 10 and 11 are January and February,
  // which belong to the next calendar year.
  const std::uint64_t month = month_from_march < 10 ? month_from_march + 3 : month_from_march - 9;
  const std::uint64_t year = year_of_era + era * 400 + (month <= 2 ? 1 : 0);

  std::string year_text = std::to_string(year);
  if (year_text.size() < 4) year_text.insert(0, 4 - year_text.size(), '0');
  return year_text + "-" + two_digits(month) + "-" + two_digits(day) + " " +
         two_digits(second_of_day / 3600) + ":" + two_digits(second_of_day % 3600 / 60);
}

std::string render_table(const app::Listing& listing) {
  if (listing.secrets.empty()) {
    return "No secrets yet. Labels must start with \"" + listing.label_prefix + "\".\n";
  }
  std::vector<Row> rows;
  rows.reserve(listing.secrets.size() + 1);
  // The header row is measured too, so each column is at least as wide as its title.
  rows.push_back({"LABEL", "VERSION", "BYTES", "STATUS", "ENTROPY", "CREATED (UTC)"});
  for (const auto& entry : listing.secrets) rows.push_back(row_of(entry));

  std::array<std::size_t, columns> widths{};
  for (const auto& row : rows) {
    for (std::size_t c = 0; c < columns; ++c) widths[c] = std::max(widths[c], width(row[c]));
  }
  std::string out;
  for (const auto& row : rows) {
    std::string line;
    for (std::size_t c = 0; c < columns; ++c) {
      if (c > 0) line += "  ";
      line += row[c];
      line.append(widths[c] - width(row[c]), ' ');
    }
    // Every cell was padded to its column width; trailing blanks are cut so no line ends in the
    // last column's padding.
    const auto end = line.find_last_not_of(" \t");
    line.erase(end == std::string::npos ? 0 : end + 1);
    out += line;
    out += '\n';
  }
  return out;
}

Result<std::string> render_json(const app::Listing& listing) {
  try {
    // dump throws on text that is not valid UTF-8, which becomes invalid_state.
    return listing_json(listing).dump(2) + "\n";
  } catch (const std::exception&) {
    return std::unexpected(Code::invalid_state);
  }
}

CommandResult list(const app::Vault& vault, const Options& options) {
  auto listing = vault.list();
  if (!listing) return std::unexpected(listing.error());
  // Rendered in full before anything is written, so a failed render writes nothing.
  std::string text;
  if (options.json) {
    auto json = render_json(*listing);
    if (!json) return std::unexpected(json.error());
    text = std::move(*json);
  } else {
    text = render_table(*listing);
  }
  if (!write_stdout(text)) return std::unexpected(output_failed());
  return {};
}

}  // namespace velmorin::cli
