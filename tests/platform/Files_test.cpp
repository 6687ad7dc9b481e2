// File status, sorted directory listings, folder creation and the user data folder.
#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <fcntl.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>
#include <vector>

#include "platform/Files.h"

namespace {

void touch(const std::string& path) { std::ofstream(path, std::ios::binary) << "x"; }

TEST(Files, NamesOrderAsNtfsListsThem) {
  struct Case {
    const char* a;
    const char* b;
  };
  // a sorts strictly before b.
  const Case cases[] = {
      {"a", "B"},         {"B", "c"},      {"a", "a.b"},   {"A", "a"},      {"Zed", "_x"},
      {"z", "["},         {"Y", "^"},      {".", ".."},    {"..", "0"},     {"a1", "A2"},
      {"base", "BASE2"},  {"\x7f", "\xe9"},
  };
  for (const Case& c : cases) {
    EXPECT_TRUE(sysNameLess(c.a, c.b)) << c.a << " < " << c.b;
    EXPECT_FALSE(sysNameLess(c.b, c.a)) << c.b << " < " << c.a;
  }
  EXPECT_FALSE(sysNameLess("same", "same"));
}

TEST(Files, ListingIsSortedAndIncludesDotsAndFolders) {
  ASSERT_TRUE(sysMakeDirectory("tree"));
  ASSERT_TRUE(sysMakeDirectory("tree/folder"));
  for (const char* name : {"b2", "B1", "a", "_under", "Zed", "a.b", "A"}) touch(std::string("tree/") + name);
  const std::vector<std::string> expected = {".",  "..", "A",      "a",     "a.b",
                                             "B1", "b2", "folder", "Zed",   "_under"};
  EXPECT_EQ(sysListDirectory("tree"), expected);
  EXPECT_EQ(sysListDirectory("tree/"), expected);
  EXPECT_TRUE(sysListDirectory("no-such-folder").empty());
}

TEST(Files, StatIs64Bit) {
  FileStatus st;
  EXPECT_FALSE(sysFileStat("no-such-file", st));
  EXPECT_FALSE(st.exists);

  touch("big.bin");
  ASSERT_EQ(::truncate("big.bin", 5LL << 30), 0);  // sparse: no disk space used
  ASSERT_TRUE(sysFileStat("big.bin", st));
  EXPECT_TRUE(st.exists);
  EXPECT_FALSE(st.isDirectory);
  EXPECT_EQ(st.size, 5ull << 30);
  EXPECT_GT(st.modifiedSeconds, 1600000000);
  std::remove("big.bin");

  ASSERT_TRUE(sysMakeDirectory("statdir"));
  ASSERT_TRUE(sysFileStat("statdir", st));
  EXPECT_TRUE(st.isDirectory);
}

TEST(Files, MakeDirectory) {
  ::rmdir("made");
  EXPECT_TRUE(sysMakeDirectory("made"));
  EXPECT_TRUE(sysMakeDirectory("made"));  // already there
  touch("plainfile");
  EXPECT_FALSE(sysMakeDirectory("plainfile"));
  EXPECT_FALSE(sysMakeDirectory("missing-parent/child"));
}

// Sets an environment variable for one scope and restores it.
class ScopedEnv {
public:
  ScopedEnv(const char* name, const char* value) : name_(name) {
    if (const char* old = std::getenv(name)) old_ = old, had_ = true;
    if (value)
      ::setenv(name, value, 1);
    else
      ::unsetenv(name);
  }
  ~ScopedEnv() {
    if (had_)
      ::setenv(name_, old_.c_str(), 1);
    else
      ::unsetenv(name_);
  }

private:
  const char* name_;
  std::string old_;
  bool had_ = false;
};

// Only a regular file is removed; a link (and what it leads to), a folder or a FIFO at the name stays.
TEST(Files, RemovingARegularFileNeverTouchesAnythingElse) {
  namespace fs = std::filesystem;
  const fs::path dir = fs::absolute("remove_regular");
  fs::remove_all(dir);
  fs::create_directories(dir / "folder");
  touch((dir / "file").string());
  touch((dir / "target").string());
  fs::create_symlink(dir / "target", dir / "link");
  fs::create_symlink(dir / "folder", dir / "folderlink");
  ASSERT_EQ(mkfifo((dir / "fifo").c_str(), 0600), 0);
  const std::pair<const char*, EntryKind> cases[] = {{"file", EntryKind::RegularFile}, {"link", EntryKind::Other},
                                                     {"folderlink", EntryKind::Other}, {"folder", EntryKind::Other},
                                                     {"fifo", EntryKind::Other},       {"missing", EntryKind::Missing},
                                                     {"folderlink/x", EntryKind::Missing}};
  for (const auto& [name, kind] : cases) EXPECT_EQ(sysRemoveRegularFile((dir / name).string()), kind) << name;
  EXPECT_FALSE(fs::exists(fs::symlink_status(dir / "file")));
  for (const char* kept : {"link", "folderlink", "folder", "fifo", "target"})
    EXPECT_TRUE(fs::exists(fs::symlink_status(dir / kept))) << kept;
  fs::remove_all(dir);
}

TEST(Files, UserDataFolder) {
  {
    ScopedEnv xdg("XDG_DATA_HOME", "/data/xdg");
    EXPECT_EQ(sysUserDataFolder(), "/data/xdg/Vireluma/");
  }
  {
    ScopedEnv xdg("XDG_DATA_HOME", "");
    ScopedEnv home("HOME", "/home/someone/");
    EXPECT_EQ(sysUserDataFolder(), "/home/someone/.local/share/Vireluma/");
  }
}

}  // namespace

namespace fs = std::filesystem;

// Names are looked at without following links: a link is never taken for the file it leads to.
TEST(Files, EntryKindDoesNotFollowLinks) {
  const fs::path dir = fs::absolute("files_kind");
  fs::remove_all(dir);
  fs::create_directories(dir / "folder");
  std::ofstream(dir / "file") << "x";
  fs::create_symlink(dir / "file", dir / "link");
  fs::create_symlink(dir / "none", dir / "dangling");
  const std::pair<const char*, EntryKind> cases[] = {
      {"file", EntryKind::RegularFile}, {"folder", EntryKind::Other},     {"link", EntryKind::Other},
      {"dangling", EntryKind::Other},   {"none", EntryKind::Missing},     {"file/below", EntryKind::Missing},
  };
  for (const auto& [name, kind] : cases) EXPECT_EQ(sysEntryKind((dir / name).string()), kind) << name;
  fs::remove_all(dir);
}

namespace {

// Whether sysOpenForReading or sysOpenForAppending of a terminal made it the controlling terminal
// of a session leader without one (a child of its own, in a new session): 'y', 'n', or '?' when
// the test could not be set up.
char opensAsControllingTerminal(FILE* (*open)(const std::string&, std::string*)) {
  const int master = posix_openpt(O_RDWR | O_NOCTTY | O_CLOEXEC);
  if (master < 0 || grantpt(master) != 0 || unlockpt(master) != 0) return '?';
  const std::string terminal = ptsname(master);
  const pid_t pid = fork();
  if (pid == 0) {
    if (setsid() < 0) _exit(2);
    std::string why;
    FILE* f = open(terminal, &why);  // refused as no regular file, but opened to look at it
    if (f) _exit(3);
    const int tty = ::open("/dev/tty", O_RDONLY | O_NOCTTY);  // succeeds only with a controlling terminal
    _exit(tty >= 0 ? 1 : 0);
  }
  if (pid < 0) {  // waitpid(-1) would await any child
    close(master);
    return '?';
  }
  int status = -1;
  waitpid(pid, &status, 0);
  close(master);
  if (!WIFEXITED(status)) return '?';
  return WEXITSTATUS(status) == 0 ? 'n' : WEXITSTATUS(status) == 1 ? 'y' : '?';
}

}  // namespace

// Opening a terminal's name to look at it never makes it the program's controlling terminal (which
// would give it the terminal's signals).
TEST(Files, OpeningATerminalDoesNotMakeItControlling) {
  EXPECT_EQ(opensAsControllingTerminal(sysOpenForReading), 'n');
  EXPECT_EQ(opensAsControllingTerminal(sysOpenForAppending), 'n');
}
