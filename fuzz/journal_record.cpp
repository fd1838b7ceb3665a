// Journal record bytes, read back from the state directory on every scan:
// parse must never crash or throw; a parsed record serializes to a text that
// parses to the same record and serializes to the same text again; and the
// fast reader for the journal's own form agrees with the general reader on
// everything it accepts, including everything the writer produces from
// plain printable-ASCII records. Neither reader takes a text a second,
// independent JSON parser refuses, or reads other values from it
// (json_oracle.hpp).

#include "journal/canonical_record.hpp"
#include "fuzz_check.hpp"
#include "json_oracle.hpp"
#include "velmorin/random_bytes/journal.hpp"

namespace journal = velmorin::journal;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const auto text = velmorin::fuzz::text(data, size);

  const auto fast = journal::read_canonical(text);
  const auto record = journal::parse(text);
  velmorin::fuzz::strict_json_oracle(text, fast.has_value() || record.has_value());
  if (fast) {
    FUZZ_CHECK(record.has_value());
    FUZZ_CHECK(*fast == *record);
  }
  if (!record) {
    FUZZ_CHECK(record.error() == velmorin::Code::invalid_state);
    return 0;
  }

  const auto written = journal::serialize(*record);
  FUZZ_CHECK(written.has_value());
  FUZZ_CHECK(written->find('\n') == std::string::npos);
  const auto again = journal::parse(*written);
  FUZZ_CHECK(again.has_value());
  FUZZ_CHECK(*again == *record);
  FUZZ_CHECK(journal::serialize(*again) == *written);

  // The writer's own output, when it needs no escapes, is exactly the form
  // the fast reader takes.
  bool plain = true;
  for (unsigned char c : *written) plain = plain && c >= 0x20 && c < 0x7f && c != '\\';
  if (plain) {
    const auto fast_again = journal::read_canonical(*written);
    FUZZ_CHECK(fast_again.has_value());
    FUZZ_CHECK(*fast_again == *record);
  }
  return 0;
}
