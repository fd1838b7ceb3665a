#pragma once
// The program's closed sets of words (error codes, entropy modes, store
// backends, ...) are enumerations inside the program and text only where a
// file, a message or a screen needs it. Each set's enumeration specialises
// Words with every value and the value's word, next to its declaration; the
// readers and the stored form below are written once for all of them.

#include <cstddef>
#include <iterator>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <variant>

namespace velmorin {

// Specialised next to each enumeration E:
//   static constexpr auto& values;                 every value of E
//   static constexpr std::string_view word(E);     its word
template <class E>
struct Words;

// Whether Words<E>::values lists every value of E, in declaration order:
// each value at its own index, and no word for the value after the last. With
// `word` a switch over E without a default (so -Wswitch names a value
// missing from it) that returns an empty word for anything else, a value
// added to E but not to the list fails this check at compile time. Holds
// for enumerations with the default values 0, 1, 2, ...
template <class E>
consteval bool lists_every_value() {
  const auto& values = Words<E>::values;
  for (std::size_t i = 0; i < std::size(values); ++i) {
    if (values[i] != static_cast<E>(i) || Words<E>::word(values[i]).empty()) return false;
  }
  return Words<E>::word(static_cast<E>(std::size(values))).empty();
}

// The value whose word is `text`. Not knowing a word is an answer, not a
// failure: each caller decides what an unknown word means for it.
template <class E>
[[nodiscard]] constexpr std::optional<E> from_word(std::string_view text) noexcept {
  for (E value : Words<E>::values) {
    if (Words<E>::word(value) == text) return value;
  }
  return std::nullopt;
}

// A word as a journal record holds it. The program compares and decides on
// the enumeration only. Records are files that outlive the program that
// wrote them, though, and a newer vault may record a word this one does not
// know: such a word is kept exactly as read, so the record still reads,
// lists, echoes and rewrites unchanged, and it equals no value of E.
template <class E>
class Word {
 public:
  constexpr Word() noexcept = default;
  // Implicit: a value of the set is a word of the set.
  constexpr Word(E value) noexcept : value_(value) {}  // NOLINT(google-explicit-constructor)

  // The value `text` names; a text naming none is kept as it is.
  [[nodiscard]] static Word read(std::string_view text) {
    if (auto value = from_word<E>(text)) return Word(*value);
    Word unknown;
    unknown.value_.template emplace<std::string>(text);
    return unknown;
  }

  // The value, or nullopt for a word this program does not know.
  [[nodiscard]] constexpr std::optional<E> known() const noexcept {
    if (const E* value = std::get_if<E>(&value_)) return *value;
    return std::nullopt;
  }

  // The word as it is written.
  [[nodiscard]] constexpr std::string_view text() const noexcept {
    if (const E* value = std::get_if<E>(&value_)) return Words<E>::word(*value);
    return *std::get_if<std::string>(&value_);
  }

  bool operator==(const Word&) const = default;
  constexpr bool operator==(E value) const noexcept {
    const E* known = std::get_if<E>(&value_);
    return known != nullptr && *known == value;
  }

 private:
  std::variant<E, std::string> value_;
};

}  // namespace velmorin
