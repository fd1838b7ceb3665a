/*
 * Tests recipes::open_program, which takes a program path and returns either an open descriptor
 * with the resolved path, the file's SHA-256 and whether it is a script, or a ProgramFault. In the
 * fault case it also writes the blamed path component through an optional out-parameter. Each case
 * in the first test builds its files in a fresh RecipeScratch directory, so permissions set by one
 * case never reach the next. The other tests check three things: the hash matches sha256sum over a
 * file larger than one read, a leading "#!" alone marks a script, and the hash and descriptor stay
 * with the file that was opened even after its path is replaced.
 */
#include "recipes/program.hpp"

#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <functional>
#include <string>

#include <gtest/gtest.h>

#include "recipe_scratch.hpp"
#include "velmorin/sealed_core/crypto.hpp"
#include "velmorin/test_support/process.hpp"
#include "velmorin/test_support/temp_dir.hpp"

namespace velmorin::test {
namespace {

namespace fs = std::filesystem;
using recipes::ProgramFault;

// Its first byte is not '#', so open_program must class this text as a binary; the hash tests only
// need some fixed content.
constexpr std::string_view binary_text = "\x7f" "ELF not really, but any bytes hash";
// Starts with "#!", the mark that TellsScriptsFromBinaries expects to be read as a script.
constexpr std::string_view script_text = "#!/bin/sh\nexit 0\n";

// Each case builds its program in a fresh private directory and says which
// path the recipe names, and what open_program must answer.
struct Case {
  std::string name;
  // Builds the case's files inside the given scratch directory and returns the path handed to
  // open_program, which need not be absolute or even exist.
  std::function<std::string(const RecipeScratch&)> setup;
  std::optional<ProgramFault> fault;  // nullopt: opens
  std::string where = "";             // the component named, relative to the scratch dir
  // Cases that chown files need root; the loop skips them for other users instead of failing.
  bool needs_root = false;
};

// Writes the file with an explicit mode, by default 0755: executable and not writable by group or
// others, the shape that opens without a fault.
std::string make_program(const RecipeScratch& dir, const std::string& name,
                         std::string_view text = binary_text, unsigned mode = 0755) {
  write_file(dir / name, text, mode);
  return (dir / name).string();
}

// Throws so that a setup failure ends the test instead of letting a case run against the wrong
// permissions.
void chmod_or_fail(const fs::path& path, unsigned mode) {
  if (::chmod(path.c_str(), mode) != 0) throw std::runtime_error("chmod " + path.string());
}

TEST(ProgramOpen, ChecksEveryComponentAndTheFile) {
  const Case cases[] = {
      {"plain executable", [](auto& d) { return make_program(d, "tool"); }, std::nullopt},
      {"relative path", [](auto& d) { (void)make_program(d, "tool"); return std::string("tool"); },
       ProgramFault::not_absolute},
      {"empty path", [](auto&) { return std::string(); }, ProgramFault::not_absolute},
      {"missing file", [](auto& d) { return (d / "absent").string(); }, ProgramFault::not_found},
      {"missing directory", [](auto& d) { return (d / "absent" / "tool").string(); },
       ProgramFault::not_found},
      {"directory",
       [](auto& d) {
         fs::create_directory(d / "sub");
         return (d / "sub").string();
       },
       ProgramFault::not_regular, "sub"},
      {"fifo (not opened, so nothing blocks)",
       [](auto& d) {
         // The FIFO is only created, never opened here, because opening it for reading would block
         // until a writer appears; open_program must refuse it as not_regular.
         if (::mkfifo((d / "pipe").c_str(), 0755) != 0) throw std::runtime_error("mkfifo");
         return (d / "pipe").string();
       },
       ProgramFault::not_regular, "pipe"},
      {"not executable", [](auto& d) { return make_program(d, "tool", binary_text, 0644); },
       ProgramFault::not_executable, "tool"},
      {"file writable by group", [](auto& d) { return make_program(d, "tool", binary_text, 0775); },
       ProgramFault::writable, "tool"},
      {"file writable by others", [](auto& d) { return make_program(d, "tool", binary_text, 0757); },
       ProgramFault::writable, "tool"},
      {"directory writable by group",
       [](auto& d) {
         fs::create_directory(d / "bin");
         // An explicit chmod is needed because create_directory applies the umask, which could
         // clear the group write bit this case depends on.
         chmod_or_fail(d / "bin", 0775);
         return make_program(d, "bin/tool");
       },
       ProgramFault::writable, "bin"},
      {"sticky directory writable by all, as /tmp",
       [](auto& d) {
         fs::create_directory(d / "tmp");
         // 01777 is writable by everyone with the sticky bit set; the expected fault shows the
         // sticky bit does not make the directory acceptable.
         chmod_or_fail(d / "tmp", 01777);
         return make_program(d, "tmp/tool");
       },
       ProgramFault::writable, "tmp"},
      {"file owned by another user",
       [](auto& d) {
         auto path = make_program(d, "tool");
         // Giving the file to another owner requires root, hence needs_root on this case.
         if (::chown(path.c_str(), 65534, 65534) != 0) throw std::runtime_error("chown");
         return path;
       },
       ProgramFault::unsafe_owner, "tool", true},
      {"directory owned by another user",
       [](auto& d) {
         fs::create_directory(d / "bin");
         if (::chown((d / "bin").c_str(), 65534, 65534) != 0) throw std::runtime_error("chown");
         return make_program(d, "bin/tool");
       },
       ProgramFault::unsafe_owner, "bin", true},
      {"link to an executable (followed)",
       [](auto& d) {
         (void)make_program(d, "real");
         // The relative target "real" resolves against the link's own directory, so the link
         // points at its sibling file.
         fs::create_symlink("real", d / "link");
         return (d / "link").string();
       },
       std::nullopt},
      {"link to a file in a group-writable directory (the target's path counts)",
       [](auto& d) {
         fs::create_directory(d / "open");
         chmod_or_fail(d / "open", 0775);
         (void)make_program(d, "open/real");
         // The fault names "open", the target's directory, rather than the scratch directory
         // holding the link, so the component walk follows the link before checking.
         fs::create_symlink("open/real", d / "link");
         return (d / "link").string();
       },
       ProgramFault::writable, "open"},
      {"dangling link", [](auto& d) {
         fs::create_symlink("absent", d / "link");
         return (d / "link").string();
       },
       ProgramFault::not_found},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    if (c.needs_root && ::geteuid() != 0) continue;
    // A new scratch directory per case, removed by its destructor at the end of each iteration.
    RecipeScratch dir;
    const std::string path = c.setup(dir);
    std::string where;
    // where receives the component open_program blamed; it is compared only for cases that name
    // one.
    auto program = recipes::open_program(path, &where);
    if (!c.fault) {
      ASSERT_TRUE(program.has_value()) << recipes::describe(program.error()) << " at " << where;
      EXPECT_TRUE(program->fd.valid());
      // For the link case canonical() follows the symlink, so resolved_path must be the target's
      // path, not the link's.
      EXPECT_EQ(program->resolved_path, fs::canonical(path).string());
      continue;
    }
    ASSERT_FALSE(program.has_value());
    EXPECT_EQ(program.error(), *c.fault) << recipes::describe(program.error());
    if (!c.where.empty()) {
      EXPECT_EQ(where, (dir / c.where).string());
    }
  }
}

TEST(ProgramOpen, HashIsThatOfTheFileAsSha256sumReadsIt) {
  RecipeScratch dir;
  // Larger than one read, so the hash covers every chunk.
  std::string text(200000, '\0');
  // Deterministic bytes that vary with position: i = 300 gives 2100 + 1 = 2101, which wraps to 53
  // in an 8-bit char. At 200000 bytes the file spans several reads.
  for (std::size_t i = 0; i < text.size(); ++i) text[i] = static_cast<char>(i * 7 + i / 251);
  const auto path = make_program(dir, "tool", text);
  auto program = recipes::open_program(path);
  ASSERT_TRUE(program.has_value());
  // sha256sum prints 64 hex digits, then the file name, so only the first 64 characters are
  // compared.
  const ProcessResult r = run_process({"sha256sum", path});
  ASSERT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(crypto::to_hex(program->sha256), r.out.substr(0, 64));
}

TEST(ProgramOpen, TellsScriptsFromBinaries) {
  const struct {
    std::string_view text;
    bool script;
  } cases[] = {{script_text, true}, {"#!", true}, {binary_text, false}, {"#", false},
               {"", false}, {" #!/bin/sh\n", false}};
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.text));
    RecipeScratch dir;
    // Each text becomes the whole file. The cases show that only the first two bytes being exactly
    // "#!" count: a lone "#", an empty file and a leading space all read as binary.
    auto program = recipes::open_program(make_program(dir, "tool", c.text));
    ASSERT_TRUE(program.has_value());
    EXPECT_EQ(program->script, c.script);
  }
}

TEST(ProgramOpen, HashesTheFileItOpenedNotOneSwappedInLater) {
  // The descriptor is what runs: replacing the path afterwards changes
  // neither the descriptor's contents nor the recorded hash.
  RecipeScratch dir;
  const auto path = make_program(dir, "tool", "first");
  auto program = recipes::open_program(path);
  ASSERT_TRUE(program.has_value());
  write_file(dir / "tool.new", "second", 0755);
  // rename swaps the directory entry in one step, while the descriptor opened earlier still refers
  // to the old file.
  fs::rename(dir / "tool.new", path);
  EXPECT_EQ(program->sha256, crypto::sha256(std::string_view("first")));
  char buffer[16] = {};
  // Reading through the descriptor from offset 0 returns the five bytes of "first"; the zeroed
  // buffer terminates the string for the comparison below.
  ASSERT_EQ(::pread(program->fd.get(), buffer, sizeof buffer, 0), 5);
  EXPECT_EQ(std::string(buffer), "first");
}

}  // namespace
}  // namespace velmorin::test
