// The private-file store against real directories: exclusive creation,
// directory checks, links, sizes, removal, and the backends Linux lacks.

#include "velmorin/random_bytes/storage.hpp"

#include <gtest/gtest.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <csignal>
#include <functional>
#include <vector>

#include "one_call_store.hpp"
#include "velmorin/test_support/directory_shapes.hpp"
#include "velmorin/test_support/temp_dir.hpp"

namespace velmorin::storage {
namespace {

namespace fs = std::filesystem;
using namespace velmorin::test;  // the file helpers: TestDir, write_file, read_file, ...
using velmorin::test::one_call::read;
using velmorin::test::one_call::remove;
using velmorin::test::one_call::save;

std::vector<std::uint8_t> bytes_of(std::size_t n, std::uint8_t first = 1) {
  std::vector<std::uint8_t> v(n);
  for (std::size_t i = 0; i < n; ++i) v[i] = static_cast<std::uint8_t>(first + i);
  return v;
}

std::string as_text(const std::vector<std::uint8_t>& v) { return std::string(v.begin(), v.end()); }

config::Store files_in(const fs::path& dir) { return config::PrivateFile{dir}; }

TEST(Storage, EntryName) {
  EXPECT_EQ(entry_name("agent_totp", 3), "agent_totp#3");
  EXPECT_EQ(entry_name("a", 18446744073709551615u), "a#18446744073709551615");
}

// The names the store's listing takes for the vault's: a label, one '#' and
// decimal digits; the rest of a shared directory is none of its business.
TEST(Storage, EntryNamesListed) {
  for (std::string_view name : {"agent_totp#3", "a#0", "A-b_9#18446744073709551615"}) {
    EXPECT_TRUE(is_entry_name(name)) << name;
  }
  for (std::string_view name : {"", "#1", "a#", "a", "a#1x", "a#-1", "a#b#2", "a b#1", "a.key#1",
                                "a#1.key", "\xc3\xa9#1"}) {
    EXPECT_FALSE(is_entry_name(name)) << name;
  }

  // A listing of a directory other things share: only the vault's names,
  // sorted, whatever their files hold; nothing is opened.
  TestDir t;
  for (const char* file :
       {"b#2.key", "a#10.key", "notes.txt", "a#1.key", "a#x.key", "#3.key", "c#1.key.tmp"}) {
    write_file(t / file, "x", 0600);
  }
  write_file(t / "unreadable#1.key", "x", 0000);
  fs::create_directory(t / "dir#4.key");
  EXPECT_EQ(stored_entries(files_in(t.path())),
            (std::vector<std::string>{"a#1", "a#10", "b#2", "dir#4", "unreadable#1"}));
  EXPECT_EQ(stored_entries(config::MacosKeychain{}).error(), StoreError::not_available);
  ASSERT_EQ(::chmod(t.path().c_str(), 0750), 0);
  EXPECT_EQ(stored_entries(files_in(t.path())).error(), StoreError::unsafe_directory);
}

// What the store promises is tested for every store at once
// (store_contract_test.cpp); these are the private-file store's own rules.

TEST(PrivateFile, FileHoldsTheSecretForTheOwnerOnly) {
  TestDir t;
  const auto secret = bytes_of(64, 0);
  ASSERT_TRUE(save(files_in(t.path()), "agent_totp#3", secret).has_value());
  EXPECT_EQ(names_in(t.path()), std::vector<std::string>{"agent_totp#3.key"});
  EXPECT_EQ(read_file(t / "agent_totp#3.key"), as_text(secret));
  EXPECT_EQ(mode_of(t / "agent_totp#3.key"), 0600u);
}

TEST(PrivateFile, RelativeDirectoryIsOutOfBounds) {
  for (const char* relative : {"", "state", "./state"}) {
    SCOPED_TRACE(relative);
    EXPECT_EQ(save(files_in(relative), "a#1", bytes_of(4)).error(), StoreError::out_of_bounds);
  }
}

TEST(PrivateFile, UnsafeDirectories) {
  for (const auto& shape : directory_shapes()) {
    if (shape.kind == DirectoryKind::private_to_us) continue;
    SCOPED_TRACE(shape.name);
    TestDir t;
    const fs::path dir = shape.make(t);
    const auto store = files_in(dir);
    EXPECT_EQ(save(store, "a#1", bytes_of(4)).error(), StoreError::unsafe_directory);
    EXPECT_EQ(read(store, "a#1").error(), StoreError::failed);
    EXPECT_EQ(remove(store, "a#1").error(), StoreError::failed);
    if (fs::is_directory(t / shaped_directory)) {
      EXPECT_TRUE(names_in(t / shaped_directory).empty());
    }
  }
}

TEST(PrivateFile, LinkAtTheEntryPath) {
  TestDir t, elsewhere;
  const auto store = files_in(t.path());
  write_file(elsewhere / "target", "secret-elsewhere");
  fs::create_symlink(elsewhere / "target", t / "a#1.key");
  fs::create_symlink(elsewhere / "nothing", t / "a#2.key");
  for (const char* entry : {"a#1", "a#2"}) {
    SCOPED_TRACE(entry);
    EXPECT_EQ(read(store, entry).error(), StoreError::failed);
    EXPECT_EQ(save(store, entry, bytes_of(4)).error(), StoreError::failed);
  }
  EXPECT_EQ(read_file(elsewhere / "target"), "secret-elsewhere");
  EXPECT_FALSE(fs::exists(elsewhere / "nothing"));
}

TEST(PrivateFile, ChangedFilesFailToRead) {
  TestDir t;
  const auto store = files_in(t.path());
  const std::pair<const char*, std::size_t> cases[] = {{"truncated", 0}, {"grown", 65}};
  for (const auto& [name, size] : cases) {
    SCOPED_TRACE(name);
    ASSERT_TRUE(save(store, "a#1", bytes_of(32)).has_value());
    write_file(t / "a#1.key", std::string(size, 'x'));
    EXPECT_EQ(read(store, "a#1").error(), StoreError::failed);
    ASSERT_TRUE(fs::remove(t / "a#1.key"));
  }
  fs::create_directory(t / "d#1.key");
  EXPECT_EQ(read(store, "d#1").error(), StoreError::failed);
}

// A caller that allows an imported value's size saves and reads up to 255
// bytes; nothing allows more, and the bound of what the vault makes stays
// the default.
TEST(PrivateFile, ImportedValuesUpTo255Bytes) {
  TestDir t;
  const auto store = files_in(t.path());
  const auto longest = bytes_of(255, 0);
  ASSERT_TRUE(save(store, "a#1", longest, input_limits::max_imported_n).has_value());
  EXPECT_EQ(read(store, "a#1").error(), StoreError::failed);
  auto back = read(store, "a#1", input_limits::max_imported_n);
  ASSERT_TRUE(back.has_value());
  EXPECT_TRUE(back->equals(longest));

  EXPECT_EQ(save(store, "a#2", bytes_of(256), input_limits::max_imported_n).error(),
            StoreError::out_of_bounds);
  EXPECT_EQ(save(store, "a#2", bytes_of(256), 1000).error(), StoreError::out_of_bounds);
  EXPECT_EQ(save(store, "a#2", bytes_of(65)).error(), StoreError::out_of_bounds);
  write_file(t / "a#3.key", std::string(256, 'x'));
  EXPECT_EQ(read(store, "a#3", input_limits::max_imported_n).error(), StoreError::failed);
  EXPECT_EQ(read(store, "a#3", 1000).error(), StoreError::failed);
  EXPECT_FALSE(fs::exists(t / "a#2.key"));
}

TEST(PrivateFile, FailedWriteLeavesNothing) {
  TestDir t;
  pid_t pid = ::fork();
  if (pid == 0) {
    // A file-size limit of zero makes the write fail with EFBIG after the
    // file was created.
    ::signal(SIGXFSZ, SIG_IGN);
    rlimit none{0, 0};
    if (::setrlimit(RLIMIT_FSIZE, &none) != 0) ::_exit(100);
    auto r = save(files_in(t.path()), "a#1", bytes_of(16));
    ::_exit(!r && r.error() == StoreError::failed ? 0 : 1);
  }
  int status = 0;
  ::waitpid(pid, &status, 0);
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
  EXPECT_TRUE(names_in(t.path()).empty());
}

TEST(PrivateFile, ReferenceOfANonUtf8Directory) {
  TestDir t;
  // An invalid byte and a cut-off three-byte sequence each become one U+FFFD.
  const fs::path dir = t /
                       "k\xff\xe2\x82"
                       "x\xc3\xa9";
  fs::create_directory(dir);
  ::chmod(dir.c_str(), 0700);
  auto receipt = save(files_in(dir), "a#1", bytes_of(4));
  ASSERT_TRUE(receipt.has_value());
  EXPECT_EQ(receipt->reference, t.path().string() + "/k\xef\xbf\xbd\xef\xbf\xbdx\xc3\xa9/a#1.key");
}

// The directory is opened once and every file operation is relative to it:
// a directory renamed away and replaced by a link to another directory after
// it was opened does not send a secret there.
TEST(PrivateFile, SwappedDirectoryDoesNotRedirectFiles) {
  TestDir t;
  const SwappedDirectory swapped(t);
  const auto& [dir, moved, elsewhere] = swapped;
  write_file(dir / "old#1.key", "old-secret", 0600);

  auto opened = PrivateDirectory::open(dir);
  ASSERT_TRUE(opened.has_value());
  swapped.swap();
  write_file(elsewhere / "planted#1.key", "planted");

  const auto secret = bytes_of(32);
  auto receipt = opened->save("a#1", secret);
  ASSERT_TRUE(receipt.has_value());
  EXPECT_EQ(receipt->reference, dir.string() + "/a#1.key");  // the configured path, as text
  EXPECT_EQ(read_file(moved / "a#1.key"), as_text(secret));
  EXPECT_EQ(names_in(elsewhere), std::vector<std::string>{"planted#1.key"});

  auto back = opened->read("old#1");
  ASSERT_TRUE(back.has_value());
  EXPECT_EQ(std::string(reinterpret_cast<const char*>(back->data()), back->size()), "old-secret");
  EXPECT_EQ(opened->read("planted#1").error(), StoreError::missing);
  EXPECT_EQ(opened->remove("planted#1"), Removed::already_gone);
  EXPECT_EQ(opened->remove("a#1"), Removed::deleted);
  EXPECT_TRUE(fs::exists(elsewhere / "planted#1.key"));
  EXPECT_FALSE(fs::exists(moved / "a#1.key"));

  // Opening through the link is refused, and so is every store operation.
  EXPECT_EQ(PrivateDirectory::open(dir).error(), StoreError::unsafe_directory);
  EXPECT_EQ(save(files_in(dir), "b#1", secret).error(), StoreError::unsafe_directory);
  EXPECT_EQ(read(files_in(dir), "planted#1").error(), StoreError::failed);
  EXPECT_EQ(names_in(elsewhere), std::vector<std::string>{"planted#1.key"});
}

// A secret file must be the owner's own: one of another user (put there by
// anyone able to write the directory before it was made private) is not read,
// whatever it holds.
TEST(PrivateFile, SecretFileOfAnotherUserIsNotRead) {
  if (::geteuid() != 0) GTEST_SKIP() << "changing a file's owner needs root";
  TestDir t;
  const auto store = files_in(t.path());
  ASSERT_TRUE(save(store, "a#1", bytes_of(16)).has_value());
  ASSERT_TRUE(read(store, "a#1").has_value());
  ASSERT_EQ(::chown((t / "a#1.key").c_str(), 65534, 65534), 0);
  EXPECT_EQ(read(store, "a#1").error(), StoreError::failed);
}

// Two spellings of one directory are one directory; a parent, a child, a
// sibling with a common prefix or a link's other name are not.
TEST(PrivateFile, ReferenceInDirectory) {
  struct Case {
    const char* reference;
    const char* directory;
    bool inside;
  } cases[] = {
      {"/home/me/keys/a#1.key", "/home/me/keys", true},
      {"/home/me/keys/a#1.key", "/home/me/keys/", true},
      {"/home/me/keys/a#1.key", "/home/me//keys", true},
      {"/home/me/keys/a#1.key", "/home/me/./keys/.", true},
      {"/home/me/keys/a#1.key", "/home/me/old/../keys", true},
      {"/home/me//keys/./a#1.key", "/home/me/keys", true},
      {"/a#1.key", "/", true},
      {"/home/me/keys/a#1.key", "/home/me", false},
      {"/home/me/keys/a#1.key", "/home/me/keys/sub", false},
      {"/home/me/keys/a#1.key", "/home/me/key", false},
      {"/home/me/keys2/a#1.key", "/home/me/keys", false},
      {"/home/me/Keys/a#1.key", "/home/me/keys", false},
      {"/home/me/keys/sub/a#1.key", "/home/me/keys", false},
      {"vault:velmorin-vault/a#1", "/home/me/keys", false},
      {"", "/home/me/keys", false},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(in_directory(c.reference, c.directory), c.inside)
        << c.reference << " in " << c.directory;
  }
  // A relative directory is taken from the working directory.
  EXPECT_TRUE(in_directory((fs::current_path() / "keys" / "a#1.key").string(), "keys/"));
  // A directory that is not UTF-8 is compared in the form its references take.
  const fs::path odd =
      "/k\xff\xe2\x82"
      "x";
  EXPECT_TRUE(in_directory(private_reference(odd, "a#1"), odd));
}

TEST(PrivateFile, InspectTellsWhatIsAtAnEntry) {
  TestDir t;
  write_file(t / "ok#1.key", "s", 0600);
  write_file(t / "read-only#1.key", "s", 0400);
  write_file(t / "group#1.key", "s", 0640);
  write_file(t / "other#1.key", "s", 0604);
  write_file(t / "elsewhere", "s", 0600);
  fs::create_symlink(t / "elsewhere", t / "link#1.key");
  fs::create_directory(t / "dir#1.key");
  auto opened = PrivateDirectory::open(t.path());
  ASSERT_TRUE(opened.has_value());
  const std::pair<const char*, FileState> cases[] = {
      {"ok#1", FileState::secret},         {"read-only#1", FileState::secret},
      {"group#1", FileState::not_private}, {"other#1", FileState::not_private},
      {"link#1", FileState::not_a_file},   {"dir#1", FileState::not_a_file},
      {"none#1", FileState::missing},      {"bad/name", FileState::unreadable},
  };
  for (const auto& [entry, state] : cases) EXPECT_EQ(opened->inspect(entry), state) << entry;
  if (::geteuid() == 0) {
    ASSERT_EQ(::chown((t / "ok#1.key").c_str(), 65534, 65534), 0);
    EXPECT_EQ(opened->inspect("ok#1"), FileState::not_owned);
  }
}

TEST(Storage, BackendsMissingOnLinux) {
  for (config::Store store : {config::Store(config::WindowsCredentialManager{}),
                              config::Store(config::MacosKeychain{})}) {
    EXPECT_EQ(save(store, "a#1", bytes_of(4)).error(), StoreError::not_available);
    EXPECT_EQ(read(store, "a#1").error(), StoreError::not_available);
    EXPECT_EQ(remove(store, "a#1").error(), StoreError::not_available);
  }
}

}  // namespace
}  // namespace velmorin::storage
