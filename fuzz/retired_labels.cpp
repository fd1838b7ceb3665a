// Retired-labels file bytes, read back from the state directory by every new
// version and every prune: parse must never crash or throw and fails only
// with invalid_state; what it accepts holds distinct labels in byte order,
// serializes to a text that parses to the same value and serializes to the
// same text again; each label is numbered above its own entry; and the fast
// reader for the journal's own form agrees with the general reader on
// everything it accepts; neither takes a text a second, independent JSON
// parser refuses (json_oracle.hpp).

#include "journal/canonical_retired.hpp"
#include "fuzz_check.hpp"
#include "json_oracle.hpp"
#include "velmorin/random_bytes/retired_labels.hpp"

namespace journal = velmorin::journal;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const auto text = velmorin::fuzz::text(data, size);
  const auto fast = journal::read_canonical_retired(text);
  const auto retired = journal::parse_retired(text);
  velmorin::fuzz::strict_json_oracle(text, fast.has_value() || retired.has_value());
  if (fast) {
    FUZZ_CHECK(retired.has_value());
    FUZZ_CHECK(*fast == *retired);
    FUZZ_CHECK(journal::serialize(*fast) == std::string(text));
  }
  if (!retired) {
    FUZZ_CHECK(retired.error() == velmorin::Code::invalid_state);
    return 0;
  }
  FUZZ_CHECK(retired->labels.size() <= journal::max_retired_labels);
  for (std::size_t i = 1; i < retired->labels.size(); ++i) {
    FUZZ_CHECK(retired->labels[i - 1].label < retired->labels[i].label);
  }
  for (const auto& e : retired->labels) {
    FUZZ_CHECK(retired->numbered_above(e.label, false) == e.version);
    FUZZ_CHECK(retired->numbered_above(e.label, true) == e.version);
  }

  const auto written = journal::serialize(*retired);
  FUZZ_CHECK(written.has_value());
  const auto again = journal::parse_retired(*written);
  FUZZ_CHECK(again.has_value());
  FUZZ_CHECK(*again == *retired);
  FUZZ_CHECK(journal::serialize(*again) == *written);
  return 0;
}
