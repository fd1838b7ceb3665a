// The fast record reader must read the journal's own output exactly, and must
// never accept a text that the general strict reader would read differently.

#include "journal/canonical_record.hpp"

#include <gtest/gtest.h>

#include <limits>
#include <vector>

#include "velmorin/sealed_core/strict_json.hpp"

namespace velmorin::journal {
namespace {

std::vector<Record> samples() {
  Record fresh;
  fresh.input = Input{"agent_totp", 20, "op-1"};
  fresh.version = 3;
  fresh.created_at = 1700000000;

  Record failed = fresh;
  failed.error = Code::storage_failed;
  failed.created_at.reset();
  failed.input.n = 0;

  Record done = fresh;
  done.input.n = 255;
  done.version = std::numeric_limits<std::uint64_t>::max();
  done.receipt = Saved{"/s/agent_totp#3.key",
                       "agent_totp",
                       3,
                       20,
                       config::Backend::private_file,
                       EntropyMode::local_only,
                       std::nullopt,
                       std::nullopt,
                       std::string("raw")};

  Record every = done;
  every.receipt->fallback_reason = Code::remote_timeout;
  every.receipt->store_name = "store";
  every.deleted = true;

  Record sparse = done;
  sparse.receipt->format.reset();
  sparse.receipt->store_name = "";
  sparse.error = Word<Code>::read("");

  // Words a newer vault may write: kept as read, and read back the same.
  Record newer = every;
  newer.receipt->backend = Word<config::Backend>::read("other_store");
  newer.receipt->entropy_mode = Word<EntropyMode>::read("remote_only");
  newer.receipt->fallback_reason = Word<Code>::read("remote_busy");
  newer.error = Word<Code>::read("new_code");
  return {fresh, failed, done, every, sparse, newer};
}

TEST(CanonicalRecord, ReadsWhatTheJournalWrites) {
  for (const Record& r : samples()) {
    std::string text = serialize(r).value();
    SCOPED_TRACE(text);
    EXPECT_EQ(read_canonical(text), r);
  }
}

// Words become values in both readers, and are written back as they came.
TEST(CanonicalRecord, BothReadersReadWordsAsValues) {
  const std::string compact =
      R"({"input":{"label":"a","n":1,"operation_id":"o"},"version":1,"receipt":{"reference":"r",)"
      R"("label":"a","version":1,"bytes":1,"backend":"linux_secret_service","entropy_mode":"mixed",)"
      R"("fallback_reason":"remote_unavailable"},"error":"remote_timeout","created_at":null})";
  std::string spaced = compact;  // only the general reader takes this one
  spaced.insert(1, " ");
  ASSERT_TRUE(read_canonical(compact).has_value());
  ASSERT_FALSE(read_canonical(spaced).has_value());
  for (const std::string& text : {compact, spaced}) {
    SCOPED_TRACE(text);
    auto r = parse(text);
    ASSERT_TRUE(r.has_value());
    ASSERT_TRUE(r->receipt.has_value());
    EXPECT_EQ(r->receipt->backend, config::Backend::linux_secret_service);
    EXPECT_EQ(r->receipt->entropy_mode, EntropyMode::mixed);
    EXPECT_EQ(r->receipt->fallback_reason, Code::remote_unavailable);
    EXPECT_EQ(r->error, Code::remote_timeout);
    EXPECT_EQ(serialize(*r).value(), compact);
  }
}

TEST(CanonicalRecord, LeavesOtherFormsToTheGeneralReader) {
  const std::string in = R"({"input":{"label":"a","n":1,"operation_id":"o"})";
  const std::string tail = R"(,"version":1,"receipt":null,"error":null,"created_at":null})";
  const std::string others[] = {
      R"({"input":{"label":"a\"b","n":1,"operation_id":"o"})" + tail,  // escape
      R"({"input":{"label":")"
      "\xc3\xa9"
      R"(","n":1,"operation_id":"o"})" +
          tail,                 // UTF-8
      in + R"(,"version":1})",  // members left out
      in + R"(,"version":1,"receipt":null,"error":null,"created_at":null,"deleted":false})",
      in + R"(, "version":1,"receipt":null,"error":null,"created_at":null})",
      in + tail + "\n",
      in + R"(,"version":01,"receipt":null,"error":null,"created_at":null})",
      in + R"(,"version":1.0,"receipt":null,"error":null,"created_at":null})",
      in + R"(,"version":18446744073709551616,"receipt":null,"error":null,"created_at":null})",
      R"({"input":{"label":"a","n":256,"operation_id":"o"})" + tail,
  };
  for (const auto& text : others) {
    SCOPED_TRACE(text);
    EXPECT_FALSE(read_canonical(text).has_value());
  }
  // Still read, by the general reader.
  EXPECT_EQ(parse(others[0])->input.label, "a\"b");
  EXPECT_EQ(parse(others[3])->version, 1u);
  EXPECT_FALSE(parse(others[8]).has_value());

  // A record in the journal's own form with a raw NUL after it or inside a
  // string is neither the fast reader's form nor a record at all.
  const std::string nul(1, '\0');
  const std::string with_nul[] = {
      in + tail + nul,
      in + tail + nul + "garbage",
      nul + in + tail,
      R"({"input":{"label":"a)" + nul + R"(","n":1,"operation_id":"o"})" + tail,
  };
  for (const auto& text : with_nul) {
    SCOPED_TRACE(text);
    EXPECT_FALSE(read_canonical(text).has_value());
    ASSERT_FALSE(parse(text).has_value());
    EXPECT_EQ(parse(text).error(), Code::invalid_state);
  }
}

// Every single-byte deletion, replacement and insertion of the samples: what
// the fast reader accepts must be the same JSON value, and so the same record,
// as the strict reader sees.
TEST(CanonicalRecord, AgreesWithTheStrictReaderOnMutations) {
  const std::string bytes = " \"0123456789-.e},:{[nulltrx\\\x01\x7f\xc3" + std::string(1, '\0');
  std::size_t accepted = 0;
  auto check = [&accepted](const std::string& text) {
    auto fast = read_canonical(text);
    if (!fast) return;
    ++accepted;
    auto doc = strict_json::parse(text);
    ASSERT_TRUE(doc.has_value()) << text;
    EXPECT_EQ(*doc, *strict_json::parse(serialize(*fast).value())) << text;
    EXPECT_EQ(parse(text), *fast) << text;
  };
  for (const Record& r : samples()) {
    const std::string text = serialize(r).value();
    for (std::size_t i = 0; i <= text.size(); ++i) {
      if (i < text.size()) check(std::string(text).erase(i, 1));
      for (char b : bytes) {
        if (i < text.size()) {
          std::string replaced = text;
          replaced[i] = b;
          check(replaced);
        }
        check(std::string(text).insert(i, 1, b));
      }
    }
  }
  // Digits changed inside numbers and letters inside strings are accepted.
  EXPECT_GT(accepted, 100u);
}

}  // namespace
}  // namespace velmorin::journal
