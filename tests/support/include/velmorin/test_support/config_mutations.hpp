#pragma once
// Random damage to a configuration text, one edit at a time, of the kinds an
// owner makes by hand: a character deleted or typed, a key given twice or
// misspelt, a string value replaced by another type, by text that is not a
// name or by a word from elsewhere in the file. The replacement values hold
// `mutation_marker`, text that may never be shown back.

#include <cstddef>
#include <random>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace velmorin::test {

// Part of a replacement value that is not a name; no report may echo it.
inline constexpr std::string_view mutation_marker = "Zq8";

namespace mutation_detail {

inline std::size_t pick(std::mt19937& random, std::size_t count) {
  return std::uniform_int_distribution<std::size_t>(0, count - 1)(random);
}

// Where each key starts (its opening quote): a string directly followed by
// ':' in a text written without escapes.
inline std::vector<std::size_t> key_starts(const std::string& text) {
  std::vector<std::size_t> out;
  for (std::size_t at = text.find('"'); at != std::string::npos;) {
    const std::size_t end = text.find('"', at + 1);
    if (end == std::string::npos) break;
    if (end + 1 < text.size() && text[end + 1] == ':') out.push_back(at);
    at = text.find('"', end + 1);
  }
  return out;
}

// Where each string value starts and ends (both quotes).
inline std::vector<std::pair<std::size_t, std::size_t>> string_values(const std::string& text) {
  std::vector<std::pair<std::size_t, std::size_t>> out;
  for (std::size_t at = text.find('"'); at != std::string::npos;) {
    const std::size_t end = text.find('"', at + 1);
    if (end == std::string::npos) break;
    if (end + 1 >= text.size() || text[end + 1] != ':') out.emplace_back(at, end);
    at = text.find('"', end + 1);
  }
  return out;
}

}  // namespace mutation_detail

// `text` (a configuration written without escapes) with one random edit.
inline std::string mutate_config(std::string text, std::mt19937& random) {
  using mutation_detail::pick;
  static const std::string typed = std::string(",{}[]:\"0-\\ x\t\n\x01\xff") + '\0';
  static const std::vector<std::string> values = {"1",
                                                  "null",
                                                  "[]",
                                                  "{}",
                                                  "true",
                                                  "\"\"",
                                                  "\"a b\"",
                                                  "\"tok+Zq8/\"",
                                                  "\"Zq8\\u0000\"",
                                                  "\"relative/Zq8\"",
                                                  "\"Name_With-Chars\"",
                                                  "\"" + std::string(40, 'n') + "\"",
                                                  "\"local_only\"",
                                                  "\"remote_preferred\"",
                                                  "\"private_file\"",
                                                  "\"macos_keychain\"",
                                                  "\"/\"",
                                                  "[\"Zq8 \"]"};
  static const std::vector<std::string> names = {
      "moed", "State_dir", "key with Zq8", "", "directory", "pins", "remote", "backend"};
  const auto keys = mutation_detail::key_starts(text);
  const auto strings = mutation_detail::string_values(text);
  switch (pick(random, 6)) {
    case 0:  // a character deleted
      if (!text.empty()) text.erase(pick(random, text.size()), 1);
      return text;
    case 1:  // a character typed
      text.insert(pick(random, text.size() + 1), 1, typed[pick(random, typed.size())]);
      return text;
    case 2: {  // a key given twice in its object
      if (keys.empty()) return text;
      const std::size_t at = keys[pick(random, keys.size())];
      const std::size_t end = text.find('"', at + 1);
      text.insert(at, text.substr(at, end - at + 1) + ":0,");
      return text;
    }
    case 3: {  // a key misspelt or replaced by another
      if (keys.empty()) return text;
      const std::size_t at = keys[pick(random, keys.size())];
      const std::size_t end = text.find('"', at + 1);
      text.replace(at + 1, end - at - 1, names[pick(random, names.size())]);
      return text;
    }
    case 4: {  // a string value replaced
      if (strings.empty()) return text;
      const auto [at, end] = strings[pick(random, strings.size())];
      text.replace(at, end - at + 1, values[pick(random, values.size())]);
      return text;
    }
    default: {  // a character of a string value changed
      if (strings.empty()) return text;
      const auto [at, end] = strings[pick(random, strings.size())];
      if (end == at + 1) return text;
      text[at + 1 + pick(random, end - at - 1)] = typed[pick(random, typed.size())];
      return text;
    }
  }
}

}  // namespace velmorin::test
