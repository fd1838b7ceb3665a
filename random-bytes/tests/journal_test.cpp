// The journal against real state directories: directory and lock checks, the
// lock across processes, the record file format, scans, caps and versions.

#include "velmorin/random_bytes/journal.hpp"

#include <gtest/gtest.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <csignal>
#include <functional>
#include <limits>
#include <map>

#include "velmorin/random_bytes/input_limits.hpp"
#include "velmorin/test_support/directory_shapes.hpp"
#include "velmorin/test_support/temp_dir.hpp"

namespace velmorin::journal {
namespace {

namespace fs = std::filesystem;
using namespace velmorin::test;  // the file helpers: TestDir, write_file, read_file, ...

Record begun(std::string label, std::uint64_t version, std::string id) {
  Record r;
  r.input = Input{std::move(label), 16, std::move(id)};
  r.version = version;
  r.created_at = 1700000000;
  return r;
}

Saved saved_for(const Record& r) {
  return Saved{"/s/" + r.input.label + "#" + std::to_string(r.version) + ".key",
               r.input.label,
               r.version,
               r.input.n,
               config::Backend::private_file,
               EntropyMode::local_only,
               std::nullopt,
               std::nullopt,
               std::string("raw")};
}

// A record file made directly, without locking or flushing: fast fixtures.
void put(const fs::path& dir, const Record& r, std::string name = "") {
  if (name.empty()) name = Journal::path(dir, r.input.operation_id).filename().string();
  write_file(dir / name, serialize(r).value());
}

Record deleted(std::string label, std::uint64_t version, std::string id) {
  Record r = begun(std::move(label), version, std::move(id));
  r.receipt = saved_for(r);
  r.deleted = true;
  return r;
}

Record failed(std::string label, std::uint64_t version, std::string id, Code code) {
  Record r = begun(std::move(label), version, std::move(id));
  r.error = code;
  return r;
}

void put_retired(const fs::path& dir, const RetiredLabels& retired) {
  write_file(dir / retired_file_name, serialize(retired).value());
}

// Every file of a directory with its bytes, for "nothing changed" checks.
std::map<std::string, std::string> contents_of(const fs::path& dir) {
  std::map<std::string, std::string> files;
  for (const auto& name : names_in(dir)) {
    files[name] = fs::is_regular_file(fs::symlink_status(dir / name)) ? read_file(dir / name) : "";
  }
  return files;
}

// --- opening: directory and lock file ---------------------------------------

TEST(JournalOpen, DirectoryChecks) {
  for (const auto& shape : directory_shapes()) {
    SCOPED_TRACE(shape.name);
    TestDir t;
    fs::path dir = shape.make(t);
    auto j = Journal::open(dir);
    if (shape.kind == DirectoryKind::private_to_us) {
      ASSERT_TRUE(j.has_value()) << code_word(j.error());
      EXPECT_EQ(j->dir(), dir);
      continue;
    }
    ASSERT_FALSE(j.has_value());
    EXPECT_EQ(j.error(), shape.kind == DirectoryKind::missing ? Code::state_directory_unavailable
                                                              : Code::unsafe_state_directory);
    EXPECT_FALSE(fs::exists(t / shaped_directory / ".lock"));
  }
}

TEST(JournalOpen, CreatesMissingLockFileOwnerOnly) {
  TestDir t;
  ASSERT_TRUE(Journal::open(t.path()).has_value());
  EXPECT_TRUE(fs::is_regular_file(t / ".lock"));
  EXPECT_EQ(mode_of(t / ".lock"), 0600u);
  EXPECT_EQ(fs::file_size(t / ".lock"), 0u);
  // A second open reuses the file and still never writes to it.
  ASSERT_TRUE(Journal::open(t.path()).has_value());
  EXPECT_EQ(fs::file_size(t / ".lock"), 0u);
}

TEST(JournalOpen, LockPathMustBeARegularFile) {
  const std::pair<const char*, std::function<void(const TestDir&)>> cases[] = {
      {"symlink to a file",
       [](const TestDir& t) {
         write_file(t / "elsewhere", "");
         fs::create_symlink(t / "elsewhere", t / ".lock");
       }},
      {"dangling symlink",
       [](const TestDir& t) { fs::create_symlink(t / "nowhere", t / ".lock"); }},
      {"directory", [](const TestDir& t) { fs::create_directory(t / ".lock"); }},
  };
  for (const auto& [name, make] : cases) {
    SCOPED_TRACE(name);
    TestDir t;
    make(t);
    auto j = Journal::open(t.path());
    ASSERT_FALSE(j.has_value());
    EXPECT_EQ(j.error(), Code::unsafe_state_directory);
    EXPECT_FALSE(fs::exists(t / "nowhere"));
  }
}

// --- the lock ------------------------------------------------------------------

TEST(JournalLock, ExcludesWithinOneProcess) {
  TestDir t;
  auto first = Journal::open(t.path());
  ASSERT_TRUE(first.has_value());
  auto second = Journal::open(t.path());
  ASSERT_FALSE(second.has_value());
  EXPECT_EQ(second.error(), Code::vault_busy);

  // Moving the journal moves the lock with it.
  std::optional<Journal> moved(std::move(*first));
  EXPECT_EQ(Journal::open(t.path()).error(), Code::vault_busy);
  moved.reset();
  EXPECT_TRUE(Journal::open(t.path()).has_value());
}

// Runs `child` in a forked process and returns its exit status.
int in_child(const std::function<int()>& child) {
  pid_t pid = ::fork();
  if (pid == 0) ::_exit(child());
  int status = 0;
  ::waitpid(pid, &status, 0);
  return WIFEXITED(status) ? WEXITSTATUS(status) : 255;
}

TEST(JournalLock, ExcludesAcrossProcesses) {
  TestDir t;
  {
    auto held = Journal::open(t.path());
    ASSERT_TRUE(held.has_value());
    int code = in_child([&] {
      auto j = Journal::open(t.path());
      return j ? 0 : static_cast<int>(j.error()) + 1;
    });
    EXPECT_EQ(code, static_cast<int>(Code::vault_busy) + 1);
  }

  // The other way round: a child holds the lock until told to let go.
  int ready[2], release[2];
  ASSERT_EQ(::pipe(ready), 0);
  ASSERT_EQ(::pipe(release), 0);
  pid_t pid = ::fork();
  if (pid == 0) {
    auto j = Journal::open(t.path());
    char byte = j ? 'y' : 'n';
    if (::write(ready[1], &byte, 1) != 1) ::_exit(2);
    if (::read(release[0], &byte, 1) != 1) ::_exit(3);
    ::_exit(0);
  }
  char byte = 0;
  ASSERT_EQ(::read(ready[0], &byte, 1), 1);
  ASSERT_EQ(byte, 'y');
  auto busy = Journal::open(t.path());
  ASSERT_FALSE(busy.has_value());
  EXPECT_EQ(busy.error(), Code::vault_busy);
  ASSERT_EQ(::write(release[1], "x", 1), 1);
  int status = 0;
  ::waitpid(pid, &status, 0);
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
  EXPECT_TRUE(Journal::open(t.path()).has_value());
  for (int fd : {ready[0], ready[1], release[0], release[1]}) ::close(fd);
}

// --- record file format ------------------------------------------------------

TEST(RecordFormat, PathIsTheDigestOfTheOperationId) {
  EXPECT_EQ(
      Journal::path("/state", "abc"),
      fs::path("/state/op-ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad.json"));
}

TEST(RecordFormat, ExactBytes) {
  Record fresh = begun("agent_totp", 3, "op-1");
  fresh.input.n = 20;
  EXPECT_EQ(serialize(fresh).value(),
            R"({"input":{"label":"agent_totp","n":20,"operation_id":"op-1"},"version":3,)"
            R"("receipt":null,"error":null,"created_at":1700000000})");

  Record failed = fresh;
  failed.error = Code::storage_failed;
  failed.created_at.reset();
  EXPECT_EQ(serialize(failed).value(),
            R"({"input":{"label":"agent_totp","n":20,"operation_id":"op-1"},"version":3,)"
            R"("receipt":null,"error":"storage_failed","created_at":null})");

  Record done = fresh;
  // A word this vault does not know is written back exactly as it was read.
  done.receipt = Saved{"/s/agent_totp#3.key",
                       "agent_totp",
                       3,
                       20,
                       config::Backend::private_file,
                       Word<EntropyMode>::read("remote_preferred"),
                       std::nullopt,
                       std::nullopt,
                       std::string("raw")};
  done.deleted = true;
  EXPECT_EQ(
      serialize(done).value(),
      R"({"input":{"label":"agent_totp","n":20,"operation_id":"op-1"},"version":3,)"
      R"("receipt":{"reference":"/s/agent_totp#3.key","label":"agent_totp","version":3,)"
      R"("bytes":20,"backend":"private_file","entropy_mode":"remote_preferred","format":"raw"},)"
      R"("error":null,"created_at":1700000000,"deleted":true})");

  done.receipt->fallback_reason = Code::remote_timeout;
  done.receipt->store_name = "n";
  done.receipt->format.reset();
  EXPECT_NE(serialize(done)->find(R"("fallback_reason":"remote_timeout","store_name":"n"},)"),
            std::string::npos);
}

TEST(RecordFormat, EscapesAndRoundTrips) {
  Record r = begun("a\"b\\c\n\x01\xc3\xa9", std::numeric_limits<std::uint64_t>::max(), "id\t");
  r.input.n = 255;
  auto text = serialize(r);
  ASSERT_TRUE(text.has_value());
  EXPECT_NE(text->find(R"("label":"a\"b\\c\n\u0001)"
                       "\xc3\xa9\""),
            std::string::npos);
  EXPECT_EQ(parse(*text), r);

  r.receipt = saved_for(r);
  r.receipt->fallback_reason = Code::remote_unavailable;
  r.error = Word<Code>::read("x");
  r.deleted = true;
  EXPECT_EQ(parse(serialize(r).value()), r);

  // Text that is not UTF-8 cannot be written as JSON.
  r.input.label = "\xff";
  EXPECT_EQ(serialize(r).error(), Code::invalid_state);
}

struct ParseCase {
  const char* name;
  std::string text;
  bool valid;
};

TEST(RecordFormat, StrictAtTheTopLenientInTheReceipt) {
  const std::string in = R"("input":{"label":"a","n":1,"operation_id":"o"})";
  const std::string rc =
      R"("reference":"r","label":"a","version":1,"bytes":1,"backend":"b","entropy_mode":"m")";
  const ParseCase cases[] = {
      {"minimal", "{" + in + R"(,"version":1})", true},
      {"all null", "{" + in + R"(,"version":1,"receipt":null,"error":null,"created_at":null})",
       true},
      {"deleted false", "{" + in + R"(,"version":1,"deleted":false})", true},
      {"whitespace", " \n{ " + in + " ,\t\"version\" : 1 }\r\n ", true},
      {"receipt without optionals", "{" + in + R"(,"version":1,"receipt":{)" + rc + "}}", true},
      {"receipt optionals null",
       "{" + in + R"(,"version":1,"receipt":{)" + rc +
           R"(,"fallback_reason":null,"store_name":null,"format":null}})",
       true},
      {"receipt extra key", "{" + in + R"(,"version":1,"receipt":{)" + rc + R"(,"new":[1,{}]}})",
       true},
      {"extra top-level key", "{" + in + R"(,"version":1,"extra":0})", false},
      {"deleted null", "{" + in + R"(,"version":1,"deleted":null})", false},
      {"deleted string", "{" + in + R"(,"version":1,"deleted":"true"})", false},
      {"repeated top-level key", "{" + in + R"(,"version":1,"version":1})", false},
      {"repeated input key",
       R"({"input":{"label":"a","label":"a","n":1,"operation_id":"o"},"version":1})", false},
      {"repeated receipt key", "{" + in + R"(,"version":1,"receipt":{)" + rc + R"(,"label":"a"}})",
       false},
      {"no input", R"({"version":1})", false},
      {"no version", "{" + in + "}", false},
      {"input extra key", R"({"input":{"label":"a","n":1,"operation_id":"o","x":1},"version":1})",
       false},
      {"input without n", R"({"input":{"label":"a","operation_id":"o"},"version":1})", false},
      {"n 256", R"({"input":{"label":"a","n":256,"operation_id":"o"},"version":1})", false},
      {"n negative", R"({"input":{"label":"a","n":-1,"operation_id":"o"},"version":1})", false},
      {"n float", R"({"input":{"label":"a","n":1.0,"operation_id":"o"},"version":1})", false},
      {"n string", R"({"input":{"label":"a","n":"1","operation_id":"o"},"version":1})", false},
      {"label number", R"({"input":{"label":1,"n":1,"operation_id":"o"},"version":1})", false},
      {"version negative", "{" + in + R"(,"version":-1})", false},
      {"version too large", "{" + in + R"(,"version":18446744073709551616})", false},
      {"receipt missing reference",
       "{" + in +
           R"(,"version":1,"receipt":{"label":"a","version":1,"bytes":1,"backend":"b","entropy_mode":"m"}})",
       false},
      {"receipt format number", "{" + in + R"(,"version":1,"receipt":{)" + rc + R"(,"format":1}})",
       false},
      {"receipt array", "{" + in + R"(,"version":1,"receipt":[]})", false},
      {"error number", "{" + in + R"(,"version":1,"error":5})", false},
      {"created_at negative", "{" + in + R"(,"version":1,"created_at":-1})", false},
      {"created_at string", "{" + in + R"(,"version":1,"created_at":"1"})", false},
      {"trailing bytes", "{" + in + R"(,"version":1}x)", false},
      {"two objects", "{" + in + R"(,"version":1}{})", false},
      {"array", "[]", false},
      {"empty", "", false},
      {"invalid UTF-8",
       R"({"input":{"label":")"
       "\xff"
       R"(","n":1,"operation_id":"o"},"version":1})",
       false},
      {"NUL after the record", "{" + in + R"(,"version":1})" + std::string(1, '\0') + "garbage",
       false},
      {"NUL at the end", "{" + in + R"(,"version":1})" + std::string(1, '\0'), false},
      {"NUL before the record", std::string(1, '\0') + "{" + in + R"(,"version":1})", false},
      {"raw NUL in a string",
       R"({"input":{"label":"a","n":1,"operation_id":"o)" + std::string(1, '\0') +
           R"("},"version":1})",
       false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto r = parse(c.text);
    if (c.valid) {
      ASSERT_TRUE(r.has_value());
      EXPECT_EQ(r->input, (Input{"a", 1, "o"}));
      EXPECT_FALSE(r->deleted);
      EXPECT_FALSE(r->error.has_value());
    } else {
      ASSERT_FALSE(r.has_value());
      EXPECT_EQ(r.error(), Code::invalid_state);
    }
  }
  auto lenient = parse("{" + in + R"(,"version":1,"receipt":{)" + rc + R"(,"new":true}})");
  ASSERT_TRUE(lenient.has_value());
  EXPECT_EQ(lenient->receipt,
            (Saved{"r", "a", 1, 1, Word<config::Backend>::read("b"), Word<EntropyMode>::read("m"),
                   std::nullopt, std::nullopt, std::nullopt}));
}

// --- reading single files ------------------------------------------------------

TEST(JournalRead, SizeLimitIsInclusive) {
  TestDir t;
  std::string text = serialize(begun("a", 1, "o")).value();
  std::string exact = text + std::string(max_record_size - text.size(), ' ');
  write_file(t / "op-exact.json", exact);
  write_file(t / "op-over.json", exact + " ");
  EXPECT_TRUE(Journal::read(t / "op-exact.json").has_value());
  EXPECT_EQ(Journal::read(t / "op-over.json").error(), Code::invalid_state);
}

TEST(JournalRead, OnlyRegularFilesAreRead) {
  TestDir t;
  put(t.path(), begun("a", 1, "o"), "real.json");
  fs::create_symlink(t / "real.json", t / "op-link.json");
  fs::create_directory(t / "op-dir.json");
  ASSERT_EQ(::mkfifo((t / "op-fifo.json").c_str(), 0600), 0);
  int sock = ::socket(AF_UNIX, SOCK_STREAM, 0);
  ASSERT_GE(sock, 0);
  sockaddr_un address{};
  address.sun_family = AF_UNIX;
  const std::string sock_path = (t / "op-sock.json").string();
  ASSERT_LT(sock_path.size(), sizeof(address.sun_path));
  sock_path.copy(address.sun_path, sock_path.size());
  ASSERT_EQ(::bind(sock, reinterpret_cast<const sockaddr*>(&address), sizeof(address)), 0);
  ::close(sock);
  EXPECT_TRUE(Journal::read(t / "real.json").has_value());
  // A FIFO must be rejected without blocking on a writer that never comes.
  for (const char* name : {"op-link.json", "op-dir.json", "op-fifo.json", "op-sock.json"}) {
    SCOPED_TRACE(name);
    EXPECT_EQ(Journal::read(t / name).error(), Code::invalid_state);
  }
  EXPECT_EQ(Journal::read(t / "op-missing.json").error(), Code::state_unavailable);
}

// --- scans ---------------------------------------------------------------------

TEST(JournalRecords, IgnoresOtherNamesAndSorts) {
  TestDir t;
  auto j = Journal::open(t.path());
  ASSERT_TRUE(j.has_value());
  for (const char* name : {".tmp-x", "notes.txt", "op-1.jsn", "op-.jso"}) write_file(t / name, "{");
  put(t.path(), begun("a_b", 1, "1"));
  put(t.path(), begun("a", 2, "2"));
  put(t.path(), begun("a", 1, "3"));
  put(t.path(), begun("\xc3\xa9", 1, "4"));  // bytes above 0x7f sort last
  put(t.path(), begun("z", 1, "5"), "op-not-a-digest.json");
  put(t.path(), begun("A", 7, "6"));
  auto all = j->records();
  ASSERT_TRUE(all.has_value()) << code_word(all.error());
  std::vector<std::pair<std::string, std::uint64_t>> order;
  for (const auto& r : *all) order.emplace_back(r.input.label, r.version);
  EXPECT_EQ(order, (std::vector<std::pair<std::string, std::uint64_t>>{
                       {"A", 7}, {"a", 1}, {"a", 2}, {"a_b", 1}, {"z", 1}, {"\xc3\xa9", 1}}));
}

// Many records in directory (hash) order, several per label: the scan's
// order must be the byte order of labels, then versions, whatever the
// directory gave.
TEST(JournalRecords, SortsAManyRecordJournal) {
  TestDir t;
  std::vector<std::pair<std::string, std::uint64_t>> expected;
  const char* labels[] = {"b", "a", "a_b", "A", "\xc3\xa9", "ab"};
  for (std::uint64_t version = 1; version <= 40; ++version) {
    for (const char* label : labels) {
      const std::string id = std::string(label) + "-" + std::to_string(version);
      put(t.path(), begun(label, version, id));
      expected.emplace_back(label, version);
    }
  }
  std::sort(expected.begin(), expected.end());
  auto j = Journal::open(t.path());
  ASSERT_TRUE(j.has_value());
  auto all = j->records();
  ASSERT_TRUE(all.has_value()) << code_word(all.error());
  std::vector<std::pair<std::string, std::uint64_t>> order;
  for (const auto& r : *all) order.emplace_back(r.input.label, r.version);
  EXPECT_EQ(order, expected);
}

TEST(JournalRecords, AnyBadRecordNameFailsTheScan) {
  const std::pair<const char*, std::function<void(const TestDir&)>> cases[] = {
      {"directory", [](const TestDir& t) { fs::create_directory(t / "op-x.json"); }},
      {"symlink", [](const TestDir& t) { fs::create_symlink(t / "notes.txt", t / "op-x.json"); }},
      {"malformed", [](const TestDir& t) { write_file(t / "op-x.json", "{}"); }},
      {"oversized", [](const TestDir& t) { write_file(t / "op-x.json", std::string(9000, ' ')); }},
      {"one byte over the cap",
       [](const TestDir& t) {
         std::string text = serialize(begun("b", 1, "q")).value();
         write_file(t / "op-x.json", text + std::string(max_record_size + 1 - text.size(), ' '));
       }},
      {"empty", [](const TestDir& t) { write_file(t / "op-x.json", ""); }},
      {"fifo", [](const TestDir& t) { ASSERT_EQ(::mkfifo((t / "op-x.json").c_str(), 0600), 0); }},
  };
  for (const auto& [name, make] : cases) {
    SCOPED_TRACE(name);
    TestDir t;
    write_file(t / "notes.txt", "x");
    put(t.path(), begun("a", 1, "o"));
    make(t);
    auto j = Journal::open(t.path());
    ASSERT_TRUE(j.has_value());
    EXPECT_EQ(j->records().error(), Code::invalid_state);
    EXPECT_EQ(j->begin(Input{"b", 1, "p"}).error(), Code::invalid_state);
  }
}

TEST(JournalRecords, CapacityCaps) {
  TestDir t;
  auto j = Journal::open(t.path());
  ASSERT_TRUE(j.has_value());
  for (std::size_t i = 0; i < max_records - 1; ++i) {
    put(t.path(), begun("l", i + 1, "id-" + std::to_string(i)),
        "op-" + std::to_string(i) + ".json");
  }
  auto last = j->begin(Input{"l", 1, "last"});
  ASSERT_TRUE(last.has_value()) << code_word(last.error());
  EXPECT_EQ(last->version, max_records);

  EXPECT_EQ(j->begin(Input{"m", 1, "one-too-many"}).error(), Code::state_capacity_reached);
  EXPECT_FALSE(fs::exists(Journal::path(t.path(), "one-too-many")));
  auto all = j->records();
  ASSERT_TRUE(all.has_value());
  EXPECT_EQ(all->size(), max_records);

  put(t.path(), begun("l", 0, "extra"), "op-extra.json");
  EXPECT_EQ(j->records().error(), Code::state_capacity_reached);
}

// --- writing, versions and lookups ---------------------------------------------

TEST(JournalWrite, ReplacesAtomicallyOwnerOnly) {
  TestDir t;
  auto j = Journal::open(t.path());
  ASSERT_TRUE(j.has_value());
  Record r = begun("a", 1, "o");
  ASSERT_TRUE(j->write(r).has_value());
  const fs::path file = Journal::path(t.path(), "o");
  EXPECT_EQ(read_file(file), serialize(r).value());
  EXPECT_EQ(mode_of(file), 0600u);

  r.receipt = saved_for(r);
  ASSERT_TRUE(j->write(r).has_value());
  EXPECT_EQ(Journal::read(file), r);
  std::vector<std::string> names = names_in(t.path());
  std::sort(names.begin(), names.end());
  EXPECT_EQ(names, (std::vector<std::string>{".lock", file.filename().string()}));
}

TEST(JournalWrite, CrashBeforeRenameLeavesTheOldRecord) {
  TestDir t;
  auto j = Journal::open(t.path());
  ASSERT_TRUE(j.has_value());
  Record old = begun("a", 1, "o");
  ASSERT_TRUE(j->write(old).has_value());
  // What a crash between writing the temporary file and renaming it leaves.
  write_file(t / ".tmp-0123456789abcdef0123456789abcdef", R"({"input":{"lab)");
  auto all = j->records();
  ASSERT_TRUE(all.has_value());
  EXPECT_EQ(*all, std::vector<Record>{old});
  EXPECT_EQ(j->existing(old.input).error(), Code::operation_interrupted_or_failed);
}

TEST(JournalWrite, FailedWriteKeepsThePreviousRecord) {
  TestDir t;
  Record old = begun("a", 1, "o");
  {
    auto j = Journal::open(t.path());
    ASSERT_TRUE(j.has_value());
    ASSERT_TRUE(j->write(old).has_value());
  }
  // A file-size limit of zero makes every write fail with EFBIG.
  int code = in_child([&] {
    ::signal(SIGXFSZ, SIG_IGN);
    rlimit none{0, 0};
    if (::setrlimit(RLIMIT_FSIZE, &none) != 0) return 100;
    auto j = Journal::open(t.path());
    if (!j) return 101;
    Record changed = old;
    changed.error = Code::storage_failed;
    auto w = j->write(changed);
    return w ? 0 : static_cast<int>(w.error()) + 1;
  });
  EXPECT_EQ(code, static_cast<int>(Code::state_unavailable) + 1);
  EXPECT_EQ(Journal::read(Journal::path(t.path(), "o")), old);
  // The temporary file existed when the write failed; it goes with the
  // failure, or every later check would report a stray file.
  std::vector<std::string> names = names_in(t.path());
  std::sort(names.begin(), names.end());
  EXPECT_EQ(names, (std::vector<std::string>{".lock", Journal::file_name("o")}));
}

// A receipt whose reference escapes to more than the cap allows (a private
// directory with control characters, or a long one) must never replace a
// readable record: the scan would refuse it from then on.
TEST(JournalWrite, RefusesARecordOverTheCapBeforeTouchingAnything) {
  auto replacements = [](std::size_t count) {
    std::string out;
    for (std::size_t i = 0; i < count; ++i) out += "\xef\xbf\xbd";
    return out;
  };
  struct Case {
    const char* name;
    std::string reference;
    std::optional<Code> expected;  // nullopt: written and read back
  };
  Record shape = begun("a", 1, "o");
  shape.receipt = saved_for(shape);
  shape.receipt->reference.clear();
  const std::size_t base = serialize(shape).value().size();
  const std::size_t room = max_record_size - base;  // reference bytes that still fit
  const Case cases[] = {
      {"plain, exactly at the cap", std::string(room, 'k'), std::nullopt},
      {"plain, one byte over", std::string(room + 1, 'k'), Code::invalid_state},
      // Each control character is written as six bytes (\u0001).
      {"control characters at the cap", std::string(room / 6, '\x01') + std::string(room % 6, 'k'),
       std::nullopt},
      {"control characters over", std::string(room / 6 + 1, '\x01'), Code::invalid_state},
      // A byte that is not UTF-8 reaches the reference as U+FFFD, three bytes.
      {"U+FFFD run over", replacements(room / 3 + 1), Code::invalid_state},
      {"not UTF-8", std::string("/k\xff/a#1.key"), Code::invalid_state},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    TestDir t;
    auto j = Journal::open(t.path());
    ASSERT_TRUE(j.has_value());
    const Record old = begun("a", 1, "o");
    ASSERT_TRUE(j->write(old).has_value());

    Record big = shape;
    big.receipt->reference = c.reference;
    auto written = j->write(big);
    const fs::path file = Journal::path(t.path(), "o");
    if (!c.expected) {
      ASSERT_TRUE(written.has_value());
      EXPECT_EQ(read_file(file).size(), max_record_size);
      EXPECT_EQ(j->records(), std::vector<Record>{big});
      continue;
    }
    ASSERT_FALSE(written.has_value());
    EXPECT_EQ(written.error(), c.expected);
    // The previous record is untouched, no temporary file was left, and
    // scans go on working.
    EXPECT_EQ(Journal::read(file), old);
    std::vector<std::string> names = names_in(t.path());
    std::sort(names.begin(), names.end());
    EXPECT_EQ(names, (std::vector<std::string>{".lock", file.filename().string()}));
    EXPECT_EQ(j->records(), std::vector<Record>{old});
  }
}

TEST(JournalWrite, LargestRecordBoundsEveryRecord) {
  // The bound counts every member at its longest; any record the generate
  // operation can write with that reference is no larger.
  const std::string label(input_limits::max_label_size, 'a');
  const std::string reference = "/srv/keys/" + label + "#1.key";
  Record r;
  r.input = Input{label, 64, std::string(input_limits::max_operation_id_size, 'o')};
  r.version = std::numeric_limits<std::uint64_t>::max();
  r.receipt = Saved{reference,
                    r.input.label,
                    r.version,
                    64,
                    config::Backend::windows_credential_manager,
                    EntropyMode::local_only,
                    Code::remote_transport_failed,
                    std::nullopt,
                    std::string("raw")};
  r.created_at = std::numeric_limits<std::uint64_t>::max();
  r.deleted = true;
  const std::size_t bound = largest_record_size(reference);
  EXPECT_LE(serialize(r).value().size(), bound);
  EXPECT_LT(bound, max_record_size);
  // Six bytes per control character, three per byte that is not UTF-8.
  EXPECT_EQ(largest_record_size(reference + "\x01"), bound + 6);
  EXPECT_EQ(largest_record_size(reference + "\xef\xbf\xbd"), bound + 3);
}

// The directory is opened once and checked on its descriptor: a state
// directory renamed away and replaced by a link to another directory after
// the journal opened it does not move the journal's files there.
TEST(JournalRace, SwappedDirectoryDoesNotRedirectTheJournal) {
  TestDir t;
  const SwappedDirectory swapped(t);
  const auto& [dir, moved, elsewhere] = swapped;
  put(dir, begun("a", 1, "first"));

  auto j = Journal::open(dir);
  ASSERT_TRUE(j.has_value());
  swapped.swap();

  // A record elsewhere would be read by a journal that follows the path.
  put(elsewhere, begun("planted", 9, "planted"));
  auto begun_record = j->begin(Input{"a", 16, "second"});
  ASSERT_TRUE(begun_record.has_value());
  EXPECT_EQ(begun_record->version, 2u);
  EXPECT_TRUE(fs::exists(Journal::path(moved, "second")));
  EXPECT_EQ(names_in(elsewhere).size(), 1u);  // only the planted record

  auto all = j->records();
  ASSERT_TRUE(all.has_value());
  ASSERT_EQ(all->size(), 2u);
  EXPECT_EQ((*all)[0].input.operation_id, "first");
  EXPECT_EQ((*all)[1].input.operation_id, "second");
  auto planted = j->existing(Input{"planted", 16, "planted"});
  ASSERT_TRUE(planted.has_value());
  EXPECT_FALSE(planted->has_value());
  EXPECT_EQ(j->read_record("first")->input.operation_id, "first");

  // The link itself is refused when a journal is opened through it.
  EXPECT_EQ(Journal::open(dir).error(), Code::unsafe_state_directory);
}

// Pruning too reads, removes and flushes only in the directory the journal
// opened: the other directory holds the very same record files (a copy of
// the state directory, say), and a prune that followed the path would
// remove them there.
TEST(JournalRace, SwappedDirectoryDoesNotRedirectPruning) {
  TestDir t;
  const SwappedDirectory swapped(t);
  const auto& [dir, moved, elsewhere] = swapped;
  const std::vector<Record> offered = {deleted("a", 1, "a1"), deleted("b", 1, "b1")};
  for (const fs::path& d : {dir, elsewhere}) {
    for (const Record& r : offered) put(d, r);
    put(d, begun("b", 2, "b2"));
  }
  const auto before = contents_of(elsewhere);

  auto j = Journal::open(dir);
  ASSERT_TRUE(j.has_value());
  swapped.swap();
  auto pruned = j->prune(offered);
  ASSERT_TRUE(pruned.has_value()) << code_word(pruned.error());
  EXPECT_EQ(*pruned, (Pruned{2, 1}));

  EXPECT_EQ(contents_of(elsewhere), before);
  std::vector<std::string> left = names_in(moved);
  std::sort(left.begin(), left.end());
  EXPECT_EQ(left, (std::vector<std::string>{".lock", Journal::path(moved, "b2").filename().string(),
                                            std::string(retired_file_name)}));
  EXPECT_EQ(Journal::read_retired(moved), (RetiredLabels{{{"a", 1}}, 0}));
}

TEST(JournalBegin, VersionsNeverRepeat) {
  TestDir t;
  auto j = Journal::open(t.path());
  ASSERT_TRUE(j.has_value());
  auto first = j->begin(Input{"a", 16, "1"});
  ASSERT_TRUE(first.has_value());
  EXPECT_EQ(first->version, 1u);
  EXPECT_FALSE(first->receipt.has_value());
  ASSERT_TRUE(first->created_at.has_value());
  EXPECT_GT(*first->created_at, 1700000000u);
  EXPECT_EQ(Journal::read(Journal::path(t.path(), "1")), *first);

  Record failed = *first;
  failed.error = Code::storage_failed;
  ASSERT_TRUE(j->write(failed).has_value());
  auto second = j->begin(Input{"a", 16, "2"});
  ASSERT_TRUE(second.has_value());
  EXPECT_EQ(second->version, 2u);

  Record deleted = *second;
  deleted.receipt = saved_for(deleted);
  deleted.deleted = true;
  ASSERT_TRUE(j->write(deleted).has_value());
  EXPECT_EQ(j->begin(Input{"a", 16, "3"})->version, 3u);
  EXPECT_EQ(j->begin(Input{"a_", 16, "4"})->version, 1u);
}

// A label prune emptied goes on above its retired entry; a label with
// neither records nor an entry starts above the floor, a label with records
// above its records alone.
TEST(JournalBegin, NumbersAboveRetiredLabels) {
  TestDir t;
  put_retired(t.path(), RetiredLabels{{{"emptied", 3},
                                       {"has_both", 9},
                                       {"spent", std::numeric_limits<std::uint64_t>::max()}},
                                      5});
  put(t.path(), begun("has_both", 10, "hb10"));
  put(t.path(), begun("has_records", 1, "hr1"));
  auto j = Journal::open(t.path());
  ASSERT_TRUE(j.has_value());
  const std::pair<const char*, std::uint64_t> cases[] = {
      {"emptied", 4}, {"emptied", 5}, {"fresh", 6}, {"has_records", 2}, {"has_both", 11},
  };
  for (const auto& [label, version] : cases) {
    SCOPED_TRACE(label);
    auto r = j->begin(Input{label, 16, std::string(label) + std::to_string(version)});
    ASSERT_TRUE(r.has_value()) << code_word(r.error());
    EXPECT_EQ(r->version, version);
  }
  EXPECT_EQ(j->begin(Input{"spent", 16, "spent"}).error(), Code::state_capacity_reached);
}

// The file is read with a record's care; whatever is wrong with it stops
// new versions (the numbering cannot be trusted) and pruning, never the
// listing.
TEST(JournalRetired, BadFileStopsNumbering) {
  const std::pair<const char*, std::function<void(const TestDir&)>> cases[] = {
      {"malformed",
       [](const TestDir& t) { write_file(t / retired_file_name, R"({"labels":{}})"); }},
      {"empty", [](const TestDir& t) { write_file(t / retired_file_name, ""); }},
      {"oversized",
       [](const TestDir& t) {
         write_file(t / retired_file_name,
                    R"({"labels":{},"floor":0})" + std::string(max_retired_size, ' '));
       }},
      {"directory", [](const TestDir& t) { fs::create_directory(t / retired_file_name); }},
      {"symlink",
       [](const TestDir& t) {
         write_file(t / "real.json", serialize(RetiredLabels{}).value());
         fs::create_symlink(t / "real.json", t / retired_file_name);
       }},
      {"fifo",
       [](const TestDir& t) { ASSERT_EQ(::mkfifo((t / retired_file_name).c_str(), 0600), 0); }},
  };
  for (const auto& [name, make] : cases) {
    SCOPED_TRACE(name);
    TestDir t;
    const Record one = deleted("a", 1, "a1");
    put(t.path(), one);
    put(t.path(), deleted("a", 2, "a2"));
    make(t);
    const auto before = contents_of(t.path());
    EXPECT_EQ(Journal::read_retired(t.path()).error(), Code::invalid_state);
    auto j = Journal::open(t.path());
    ASSERT_TRUE(j.has_value());
    EXPECT_EQ(j->begin(Input{"a", 16, "next"}).error(), Code::invalid_state);
    EXPECT_EQ(j->prune(std::vector<Record>{one}).error(), Code::invalid_state);
    EXPECT_EQ(j->records()->size(), 2u);
    auto after = contents_of(t.path());
    after.erase(".lock");
    EXPECT_EQ(after, before);
  }
  TestDir none;
  EXPECT_EQ(Journal::read_retired(none.path()), RetiredLabels{});
}

TEST(JournalBegin, ExhaustedLabel) {
  TestDir t;
  put(t.path(), begun("a", std::numeric_limits<std::uint64_t>::max(), "max"));
  auto j = Journal::open(t.path());
  ASSERT_TRUE(j.has_value());
  EXPECT_EQ(j->begin(Input{"a", 1, "next"}).error(), Code::state_capacity_reached);
  EXPECT_EQ(j->begin(Input{"b", 1, "next"})->version, 1u);
}

TEST(JournalExisting, Outcomes) {
  TestDir t;
  auto j = Journal::open(t.path());
  ASSERT_TRUE(j.has_value());
  Record saved = begun("a", 1, "saved");
  saved.receipt = saved_for(saved);
  Record failed = begun("a", 2, "failed");
  failed.error = Code::storage_failed;
  Record deleted = begun("a", 3, "deleted");
  deleted.receipt = saved_for(deleted);
  deleted.deleted = true;
  for (const Record& r : {saved, failed, deleted, begun("a", 4, "begun")}) put(t.path(), r);
  // A record stored under another operation's file name.
  put(t.path(), begun("a", 5, "other"), Journal::path(t.path(), "moved").filename().string());

  auto found = j->existing(Input{"a", 16, "saved"});
  ASSERT_TRUE(found.has_value());
  EXPECT_EQ(*found, saved.receipt);
  auto none = j->existing(Input{"a", 16, "new"});
  ASSERT_TRUE(none.has_value());
  EXPECT_FALSE(none->has_value());
  const std::pair<Input, Code> cases[] = {
      {{"b", 16, "saved"}, Code::operation_conflict},
      {{"a", 17, "saved"}, Code::operation_conflict},
      {{"b", 16, "deleted"}, Code::operation_conflict},
      {{"a", 16, "moved"}, Code::operation_conflict},
      {{"a", 16, "deleted"}, Code::secret_deleted},
      {{"a", 16, "failed"}, Code::operation_interrupted_or_failed},
      {{"a", 16, "begun"}, Code::operation_interrupted_or_failed},
  };
  for (const auto& [input, code] : cases) {
    SCOPED_TRACE(input.operation_id);
    auto r = j->existing(input);
    ASSERT_FALSE(r.has_value());
    EXPECT_EQ(r.error(), code);
  }
  write_file(Journal::path(t.path(), "broken"), "{");
  EXPECT_EQ(j->existing(Input{"a", 16, "broken"}).error(), Code::invalid_state);
}

// --- pruning -------------------------------------------------------------------

TEST(JournalPrune, RemovesWhatWasShownIfUnchanged) {
  TestDir t;
  Record a1 = begun("a", 1, "a1");
  a1.receipt = saved_for(a1);
  const Record c1 = deleted("c", 1, "c1");
  Record c1_as_shown = c1;
  c1_as_shown.created_at = 1;
  const Record d1 = deleted("d", 1, "d1");
  for (const Record& r : {a1, deleted("a", 2, "a2"), failed("a", 3, "a3", Code::remote_timeout),
                          deleted("b", 1, "b1"), failed("b", 2, "b2", Code::remote_unavailable), c1,
                          deleted("e", 1, "e1"), deleted("e", 2, "e2")}) {
    put(t.path(), r);
  }
  put(t.path(), d1, Journal::path(t.path(), "elsewhere").filename().string());
  // "e" has records above its old entry, which the prune therefore drops.
  put_retired(t.path(), RetiredLabels{{{"e", 1}, {"gone", 4}}, 0});
  const std::vector<Record> offered = {
      deleted("a", 2, "a2"),                       // below the label's newest: goes
      failed("a", 3, "a3", Code::remote_timeout),  // the newest, "a" keeps a saved record
      deleted("b", 1, "b1"),
      failed("b", 2, "b2", Code::remote_unavailable),  // all of "b"
      c1_as_shown,                                     // changed since it was shown
      d1,                                              // not under its own name
      deleted("e", 2, "e2"),                           // the newest, "e" 1 was not offered
  };
  auto j = Journal::open(t.path());
  ASSERT_TRUE(j.has_value());
  auto pruned = j->prune(offered);
  ASSERT_TRUE(pruned.has_value()) << code_word(pruned.error());
  EXPECT_EQ(*pruned, (Pruned{3, 6}));
  for (const char* id : {"a2", "b1", "b2"})
    EXPECT_FALSE(fs::exists(Journal::path(t.path(), id))) << id;
  for (const char* id : {"a1", "a3", "c1", "e1", "e2", "elsewhere"}) {
    EXPECT_TRUE(fs::exists(Journal::path(t.path(), id))) << id;
  }
  EXPECT_EQ(read_file(t / retired_file_name), R"({"labels":{"b":2,"gone":4},"floor":0})");
  EXPECT_EQ(mode_of(t / retired_file_name), 0600u);

  // Nothing more goes on a second run, and nothing is written.
  EXPECT_EQ(j->prune(offered), (Pruned{0, 6}));
  // Versions go on where the removed records left them.
  EXPECT_EQ(j->begin(Input{"b", 16, "b3"})->version, 3u);
  EXPECT_EQ(j->begin(Input{"gone", 16, "gone5"})->version, 5u);
  EXPECT_EQ(j->begin(Input{"a", 16, "a4"})->version, 4u);
  EXPECT_EQ(j->begin(Input{"new", 16, "new1"})->version, 1u);
  // A retried operation_id of a removed record is a new operation.
  EXPECT_FALSE(j->existing(Input{"b", 16, "b1"})->has_value());
}

// A record file that cannot be read may be any label's newest: no label is
// emptied then, while records below a readable newest still go. The
// unreadable file is counted and left alone.
TEST(JournalPrune, UnreadableRecordKeepsEveryNewest) {
  TestDir t;
  const std::vector<Record> offered = {deleted("a", 1, "a1"), deleted("a", 2, "a2"),
                                       deleted("b", 1, "b1")};
  for (const Record& r : offered) put(t.path(), r);
  write_file(t / "op-broken.json", "{");
  auto j = Journal::open(t.path());
  ASSERT_TRUE(j.has_value());
  EXPECT_EQ(j->prune(offered), (Pruned{1, 3}));
  EXPECT_FALSE(fs::exists(Journal::path(t.path(), "a1")));
  EXPECT_TRUE(fs::exists(Journal::path(t.path(), "a2")));
  EXPECT_TRUE(fs::exists(t / "op-broken.json"));
  EXPECT_FALSE(fs::exists(t / retired_file_name));
}

// The retired labels are on disk before any record goes: when writing them
// fails, nothing was removed.
TEST(JournalPrune, FailedRetiredWriteRemovesNothing) {
  TestDir t;
  const std::vector<Record> offered = {deleted("a", 1, "a1"), deleted("a", 2, "a2")};
  for (const Record& r : offered) put(t.path(), r);
  put_retired(t.path(), RetiredLabels{{{"old", 2}}, 0});
  const auto before = contents_of(t.path());
  // A file-size limit of zero makes every write fail with EFBIG.
  int code = in_child([&] {
    ::signal(SIGXFSZ, SIG_IGN);
    rlimit none{0, 0};
    if (::setrlimit(RLIMIT_FSIZE, &none) != 0) return 100;
    auto j = Journal::open(t.path());
    if (!j) return 101;
    auto pruned = j->prune(offered);
    return pruned ? 0 : static_cast<int>(pruned.error()) + 1;
  });
  EXPECT_EQ(code, static_cast<int>(Code::state_unavailable) + 1);
  // Not even the temporary file of the retired labels is left.
  auto after = contents_of(t.path());
  after.erase(".lock");
  EXPECT_EQ(after, before);
}

// What a crash after the retired labels were written, before the removals
// reached the disk, leaves: the records and an entry that counts them too.
// Numbering stays above them, and a later prune finishes the job.
TEST(JournalPrune, CrashBeforeTheRemovalsIsHarmless) {
  TestDir t;
  const std::vector<Record> offered = {deleted("b", 1, "b1"),
                                       failed("b", 2, "b2", Code::entropy_unavailable)};
  for (const Record& r : offered) put(t.path(), r);
  const auto records = contents_of(t.path());
  auto j = Journal::open(t.path());
  ASSERT_TRUE(j.has_value());
  ASSERT_EQ(j->prune(offered), (Pruned{2, 0}));
  const std::string retired = read_file(t / retired_file_name);
  EXPECT_EQ(retired, R"({"labels":{"b":2},"floor":0})");
  for (const auto& [name, text] : records) write_file(t / name, text);

  EXPECT_EQ(j->prune(offered), (Pruned{2, 0}));
  EXPECT_EQ(read_file(t / retired_file_name), retired);
  for (const auto& [name, text] : records) write_file(t / name, text);
  EXPECT_EQ(j->begin(Input{"b", 16, "b3"})->version, 3u);
  // Now "b" 3 carries the number: the entry goes with the records below it.
  EXPECT_EQ(j->prune(offered), (Pruned{2, 1}));
  EXPECT_EQ(read_file(t / retired_file_name), R"({"labels":{},"floor":0})");
  EXPECT_EQ(j->begin(Input{"b", 16, "b4"})->version, 4u);
}

// An agent's one-shot labels, each deleted by the owner, fill the journal.
// Pruning frees it (even past the cap, where scans refuse), their numbers
// live on, and labels beyond what the file holds fold into its floor.
TEST(JournalPrune, OneShotLabelsFreeTheFullJournal) {
  TestDir t;
  std::vector<Record> offered;
  for (std::size_t i = 0; i < max_records; ++i) {
    offered.push_back(deleted("agent_" + std::to_string(i), 1, "op" + std::to_string(i)));
    put(t.path(), offered.back());
  }
  Record kept = begun("kept", 1, "kept");
  kept.receipt = saved_for(kept);
  put(t.path(), kept);
  auto j = Journal::open(t.path());
  ASSERT_TRUE(j.has_value());
  EXPECT_EQ(j->records().error(), Code::state_capacity_reached);
  EXPECT_EQ(j->begin(Input{"new", 16, "new"}).error(), Code::state_capacity_reached);

  EXPECT_EQ(j->prune(offered), (Pruned{max_records, 1}));
  auto retired = Journal::read_retired(t.path());
  ASSERT_TRUE(retired.has_value());
  EXPECT_EQ(retired->labels.size(), max_records);
  EXPECT_EQ(retired->floor, 0u);
  EXPECT_EQ(j->begin(Input{"new", 16, "new"})->version, 1u);
  EXPECT_EQ(j->begin(Input{"agent_0", 16, "again0"})->version, 2u);

  // "agent_0" has a record again, so its entry goes; two more emptied labels
  // take the file past its cap, and every entry folds into the floor.
  const std::vector<Record> late = {deleted("late_a", 1, "late_a"), deleted("late_b", 3, "late_b")};
  for (const Record& r : late) put(t.path(), r);
  EXPECT_EQ(j->prune(late), (Pruned{2, 3}));
  EXPECT_EQ(Journal::read_retired(t.path()), (RetiredLabels{{}, 3}));
  EXPECT_EQ(j->begin(Input{"agent_5", 16, "again5"})->version, 4u);
  EXPECT_EQ(j->begin(Input{"fresh", 16, "fresh"})->version, 4u);
  EXPECT_EQ(j->begin(Input{"agent_0", 16, "again0b"})->version, 3u);
  EXPECT_EQ(j->begin(Input{"new", 16, "new2"})->version, 2u);
}

}  // namespace
}  // namespace velmorin::journal
