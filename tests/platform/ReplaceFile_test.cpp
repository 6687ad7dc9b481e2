// Whole-file replacement: complete new content or the old file untouched, never a temporary left.
#include <gtest/gtest.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <csignal>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <climits>
#include <grp.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <set>

#include "platform/Files.h"
#include "platform/FolderClaim.h"
#include "platform/ReplaceFile.h"

namespace {

std::string readFile(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

void writeFile(const std::string& path, const std::string& text) {
  std::ofstream(path, std::ios::binary) << text;
}

class ReplaceFileTest : public ::testing::Test {
protected:
  void SetUp() override {
    dir = "replace_" + std::string(::testing::UnitTest::GetInstance()->current_test_info()->name());
    sysMakeDirectory(dir);
    for (const std::string& name : sysListDirectory(dir))
      if (name != "." && name != "..") std::remove((dir + "/" + name).c_str());
  }
  std::vector<std::string> entries() {
    std::vector<std::string> out;
    for (const std::string& name : sysListDirectory(dir))
      if (name != "." && name != "..") out.push_back(name);
    return out;
  }
  std::string dir;
};

TEST_F(ReplaceFileTest, CreatesAndReplaces) {
  std::string path = dir + "/a.bin";
  std::string data("x\0y\r\n", 5);
  ASSERT_TRUE(sysReplaceFile(path, data.data(), data.size()));
  EXPECT_EQ(readFile(path), data);
  ASSERT_TRUE(sysReplaceFile(path, "new", 3));
  EXPECT_EQ(readFile(path), "new");
  ASSERT_TRUE(sysReplaceFile(path, "", 0));
  EXPECT_EQ(readFile(path), "");
  EXPECT_EQ(entries(), std::vector<std::string>{"a.bin"});
}

TEST_F(ReplaceFileTest, MissingFolderFailsWithCause) {
  std::string error;
  EXPECT_FALSE(sysReplaceFile(dir + "/no/such/a.bin", "x", 1, &error));
  EXPECT_NE(error.find("No such file"), std::string::npos) << error;
  EXPECT_FALSE(sysReplaceFile("", "x", 1));
}

TEST_F(ReplaceFileTest, TargetThatIsAFolderStaysAndNoTemporaryRemains) {
  std::string path = dir + "/sub";
  ASSERT_TRUE(sysMakeDirectory(path));
  EXPECT_FALSE(sysReplaceFile(path, "x", 1));
  FileStatus st;
  ASSERT_TRUE(sysFileStat(path, st));
  EXPECT_TRUE(st.isDirectory);
  EXPECT_EQ(entries(), std::vector<std::string>{"sub"});
}

// A full disk seen through the file-size limit: the write fails part-way; the old file must
// stay as it was.
TEST_F(ReplaceFileTest, FailedWriteKeepsTheOldFile) {
  std::string path = dir + "/a.lumarch";
  writeFile(path, "old content");
  std::string big(100000, 'z');
  struct sigaction ignore {}, saved {};
  ignore.sa_handler = SIG_IGN;
  sigaction(SIGXFSZ, &ignore, &saved);
  rlimit limit{}, savedLimit{};
  getrlimit(RLIMIT_FSIZE, &savedLimit);
  limit.rlim_cur = 4096;
  limit.rlim_max = savedLimit.rlim_max;
  ASSERT_EQ(setrlimit(RLIMIT_FSIZE, &limit), 0);
  bool ok = sysReplaceFile(path, big.data(), big.size());
  setrlimit(RLIMIT_FSIZE, &savedLimit);
  sigaction(SIGXFSZ, &saved, nullptr);
  EXPECT_FALSE(ok);
  EXPECT_EQ(readFile(path), "old content");
  EXPECT_EQ(entries(), std::vector<std::string>{"a.lumarch"});
}

// Links are followed to the name they end at, relative ones from their own folder; a name that is
// no link, or names nothing, is its own end; a loop has none.
TEST_F(ReplaceFileTest, ResolvesLinksToTheFileTheyLeadTo) {
  std::filesystem::remove_all(dir + "/in");
  ASSERT_TRUE(sysMakeDirectory(dir + "/in"));
  const std::string abs = std::filesystem::absolute(dir).string();
  struct Row {
    const char* link;  // in dir
    std::string to;
  };
  const Row links[] = {{"rel", "in/file"}, {"chain", "rel"},         {"inner", "in/up"},
                       {"in/up", "../in/file"}, {"abs", abs + "/in/file"}, {"nothing", "in/missing"},
                       {"loopA", "loopB"},      {"loopB", "loopA"}};
  for (const Row& l : links) ASSERT_EQ(::symlink(l.to.c_str(), (dir + "/" + l.link).c_str()), 0) << l.link;
  writeFile(dir + "/in/file", "x");
  const std::pair<std::string, std::string> rows[] = {
      {"rel", dir + "/in/file"},         {"chain", dir + "/in/file"},   {"inner", dir + "/in/../in/file"},
      {"abs", abs + "/in/file"},         {"nothing", dir + "/in/missing"}, {"in/file", dir + "/in/file"},
      {"absent", dir + "/absent"},
  };
  for (const auto& [name, expected] : rows) {
    std::string target;
    EXPECT_TRUE(sysResolveLinks(dir + "/" + name, target)) << name;
    EXPECT_EQ(target, expected) << name;
  }
  std::string target = "unchanged", error;
  EXPECT_FALSE(sysResolveLinks(dir + "/loopA", target, &error));
  EXPECT_EQ(target, "unchanged");
  EXPECT_NE(error.find("Too many levels of symbolic links"), std::string::npos) << error;
  std::filesystem::remove_all(dir + "/in");
}

}  // namespace

namespace {

// A new file takes only a free name, on each way of claiming it: anything at the name (a file, a
// folder, a dangling link, a FIFO) is Taken and stays as it was; a missing folder fails with the
// cause; no temporary is left behind.
TEST_F(ReplaceFileTest, ANewFileNeverTakesANameThatIsHeld) {
  for (int fallback : {0, 1, 2}) {
    SCOPED_TRACE(fallback);
    SetUp();
    sysSetNewFileFallbackForTests(fallback);
    writeFile(dir + "/file", "old");
    sysMakeDirectory(dir + "/folder");
    ASSERT_EQ(::symlink("nowhere", (dir + "/dangling").c_str()), 0);
    ASSERT_EQ(::mkfifo((dir + "/fifo").c_str(), 0644), 0);
    alarm(10);  // a FIFO opened by mistake would wait for a writer
    for (const char* name : {"file", "folder", "dangling", "fifo"})
      EXPECT_EQ(sysWriteNewFile(dir + "/" + name, "new", 3), NewFileResult::Taken) << name;
    alarm(0);
    EXPECT_EQ(readFile(dir + "/file"), "old");
    EXPECT_EQ(sysEntryKind(dir + "/dangling"), EntryKind::Other);
    EXPECT_EQ(std::filesystem::read_symlink(dir + "/dangling"), "nowhere");
    EXPECT_EQ(sysWriteNewFile(dir + "/free", "new", 3), NewFileResult::Written);
    EXPECT_EQ(readFile(dir + "/free"), "new");
    std::string error;
    EXPECT_EQ(sysWriteNewFile(dir + "/missing/x", "new", 3, &error), NewFileResult::Failed);
    EXPECT_NE(error.find("No such file or directory"), std::string::npos) << error;
    EXPECT_EQ(entries(), (std::vector<std::string>{"dangling", "fifo", "file", "folder", "free"}));
    std::remove((dir + "/folder").c_str());
  }
  sysSetNewFileFallbackForTests(0);
}

// Processes racing for the same names, each taking the first free one of a numbered series: every
// one of their files lands under a name of its own, none written over.
TEST_F(ReplaceFileTest, RacingProcessesEachGetANameOfTheirOwn) {
  constexpr int kProcesses = 4, kFiles = 25;
  std::vector<pid_t> children;
  for (int p = 0; p < kProcesses; ++p) {
    const pid_t child = fork();
    if (child == 0) {
      alarm(20);
      int next = 0;
      for (int i = 0; i < kFiles; ++i) {
        const std::string text = std::to_string(p) + ":" + std::to_string(i);
        for (;; ++next) {
          const NewFileResult r = sysWriteNewFile(dir + "/shot" + std::to_string(next), text.data(), text.size());
          if (r == NewFileResult::Written) break;
          if (r == NewFileResult::Failed) _exit(2);
        }
      }
      _exit(0);
    }
    ASSERT_GT(child, 0);  // waitpid(-1) would await any child
    children.push_back(child);
  }
  for (pid_t child : children) {
    int status = 0;
    waitpid(child, &status, 0);
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
  }
  std::set<std::string> texts;
  for (const std::string& name : entries()) texts.insert(readFile(dir + "/" + name));
  EXPECT_EQ(entries().size(), size_t(kProcesses * kFiles));
  EXPECT_EQ(texts.size(), size_t(kProcesses * kFiles));  // every file written survives
}

}  // namespace

// File systems that lack what a temporary is best made with: without locks the temporary is written
// unlocked; without unnamed files (O_TMPFILE) it is made by name and locked after; without either,
// both. Saves still replace, new files are still made, and no temporary is left behind.
TEST_F(ReplaceFileTest, WritesWhereFilesCannotBeLockedOrMadeUnnamed) {
  const struct {
    const char* what;
    int lockError;
    bool named;
  } cases[] = {{"no locks", ENOLCK, false}, {"no unnamed files", 0, true}, {"neither", ENOLCK, true}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    for (const std::string& name : entries()) std::remove((dir + "/" + name).c_str());
    sysSetLockFailureForTests(c.lockError);
    sysSetNamedTemporariesForTests(c.named);
    std::string error;
    const bool replaced = sysReplaceFile(dir + "/a.bin", "new", 3, &error);
    const NewFileResult created = sysWriteNewFile(dir + "/b.bin", "b", 1, &error);
    sysSetLockFailureForTests(0);
    sysSetNamedTemporariesForTests(false);
    EXPECT_TRUE(replaced) << error;
    EXPECT_EQ(created, NewFileResult::Written) << error;
    EXPECT_EQ(readFile(dir + "/a.bin"), "new");
    EXPECT_EQ(readFile(dir + "/b.bin"), "b");
    std::vector<std::string> names = entries();
    std::sort(names.begin(), names.end());
    EXPECT_EQ(names, (std::vector<std::string>{"a.bin", "b.bin"}));
  }
}

namespace {

unsigned permissionsOf(const std::string& path) {
  struct stat st {};
  return ::stat(path.c_str(), &st) == 0 ? st.st_mode & 07777 : 0xFFFF;
}

}  // namespace

// A file the engine writes gets the permissions a new file gets under the user's umask (a user who
// keeps files private keeps these private too), and a file it replaces keeps the permissions it had
// (a settings.js made private stays private after a save).
TEST_F(ReplaceFileTest, WrittenFilesKeepTheUsersPermissions) {
  const mode_t before = ::umask(077);
  ASSERT_TRUE(sysReplaceFile(dir + "/private.js", "a", 1));
  const NewFileResult created = sysWriteNewFile(dir + "/shot.png", "b", 1);
  sysSetNewFileFallbackForTests(1);
  const NewFileResult linked = sysWriteNewFile(dir + "/linked.png", "c", 1);
  sysSetNewFileFallbackForTests(0);
  ::umask(022);
  writeFile(dir + "/kept.js", "old");
  ASSERT_EQ(::chmod((dir + "/kept.js").c_str(), 0600), 0);
  writeFile(dir + "/shared.js", "old");
  ASSERT_EQ(::chmod((dir + "/shared.js").c_str(), 0664), 0);
  const bool kept = sysReplaceFile(dir + "/kept.js", "new", 3);
  const bool shared = sysReplaceFile(dir + "/shared.js", "new", 3);
  const bool fresh = sysReplaceFile(dir + "/fresh.js", "new", 3);
  ::umask(before);
  EXPECT_EQ(created, NewFileResult::Written);
  EXPECT_EQ(linked, NewFileResult::Written);
  EXPECT_TRUE(kept && shared && fresh);
  EXPECT_EQ(permissionsOf(dir + "/private.js"), 0600u);
  EXPECT_EQ(permissionsOf(dir + "/shot.png"), 0600u);
  EXPECT_EQ(permissionsOf(dir + "/linked.png"), 0600u);
  EXPECT_EQ(permissionsOf(dir + "/kept.js"), 0600u);
  EXPECT_EQ(permissionsOf(dir + "/shared.js"), 0664u);
  EXPECT_EQ(permissionsOf(dir + "/fresh.js"), 0644u);
  EXPECT_EQ(readFile(dir + "/kept.js"), "new");
}

// A save that cannot open the second descriptor its lock needs (the process at its limit of open
// files) fails saying why and leaves no temporary behind.
TEST_F(ReplaceFileTest, ASaveWithoutDescriptorsToSpareLeavesNothingBehind) {
  rlimit before {};
  ASSERT_EQ(::getrlimit(RLIMIT_NOFILE, &before), 0);
  const int lowestFree = ::dup(0);
  ASSERT_GE(lowestFree, 0);
  ::close(lowestFree);
  rlimit tight = before;
  tight.rlim_cur = static_cast<rlim_t>(lowestFree) + 1;  // one more descriptor, not two
  ASSERT_EQ(::setrlimit(RLIMIT_NOFILE, &tight), 0);
  std::string replaceError, newError;
  const bool replaced = sysReplaceFile(dir + "/a.bin", "x", 1, &replaceError);
  const NewFileResult created = sysWriteNewFile(dir + "/b.bin", "y", 1, &newError);
  ::setrlimit(RLIMIT_NOFILE, &before);
  EXPECT_FALSE(replaced);
  EXPECT_EQ(created, NewFileResult::Failed);
  EXPECT_NE(replaceError.find(std::strerror(EMFILE)), std::string::npos) << replaceError;
  EXPECT_NE(newError.find(std::strerror(EMFILE)), std::string::npos) << newError;
  EXPECT_EQ(entries(), std::vector<std::string>{});
}

namespace {

struct Owner {
  uid_t uid;
  gid_t gid;
  mode_t mode;
};

Owner ownerOf(const std::string& path) {
  struct stat st {};
  if (::lstat(path.c_str(), &st) != 0) return {uid_t(-1), gid_t(-1), 0};
  return {st.st_uid, st.st_gid, st.st_mode & 07777};
}

}  // namespace

// A file replaced keeps its owner and group as it keeps its mode (root saving a user's settings.js
// leaves it the user's, readable by him); a new file or folder root makes in a user's folder is the
// user's (he can replace and append to it later).
TEST_F(ReplaceFileTest, AReplacedFileKeepsItsOwnerAndGroup) {
  if (::geteuid() != 0) GTEST_SKIP() << "needs root to give files away";
  struct Case {
    uid_t uid;
    gid_t gid;
    mode_t mode;
  };
  for (const Case& c : {Case{1234, 5678, 0600}, Case{1234, 0, 0640}, Case{0, 5678, 0664}, Case{4321, 4321, 0400}}) {
    SCOPED_TRACE(std::to_string(c.uid) + ":" + std::to_string(c.gid));
    const std::string path = dir + "/settings.js";
    writeFile(path, "old");
    ASSERT_EQ(::chown(path.c_str(), c.uid, c.gid), 0);
    ASSERT_EQ(::chmod(path.c_str(), c.mode), 0);
    std::string error;
    ASSERT_TRUE(sysReplaceFile(path, "new", 3, &error)) << error;
    const Owner after = ownerOf(path);
    EXPECT_EQ(after.uid, c.uid);
    EXPECT_EQ(after.gid, c.gid);
    EXPECT_EQ(after.mode, c.mode);
    EXPECT_EQ(readFile(path), "new");
  }
  // A folder of the user's: what root makes new in it is the user's.
  const std::string users = dir + "/users";
  std::filesystem::remove_all(users);
  ASSERT_TRUE(sysMakeDirectory(users));
  ASSERT_EQ(::chown(users.c_str(), 1234, 5678), 0);
  ASSERT_TRUE(sysReplaceFile(users + "/settings.js", "a", 1));
  ASSERT_EQ(sysWriteNewFile(users + "/shot.png", "b", 1), NewFileResult::Written);
  FILE* log = sysOpenForAppending(users + "/log.txt");
  ASSERT_NE(log, nullptr);
  std::fclose(log);
  ASSERT_TRUE(sysMakeDirectory(users + "/thumbnails"));
  for (const char* name : {"/settings.js", "/shot.png", "/log.txt", "/thumbnails"}) {
    EXPECT_EQ(ownerOf(users + name).uid, 1234u) << name;
    EXPECT_EQ(ownerOf(users + name).gid, 5678u) << name;
  }
  EXPECT_EQ(ownerOf(dir + "/settings.js").uid, 4321u);
}

// One who may not give files away does not replace another user's file: the save is refused with
// the cause and the file is left as it was (owner, mode, text), no temporary behind.
TEST_F(ReplaceFileTest, AnotherUsersFileIsNotReplacedByOneWhoCannotKeepItsOwner) {
  if (::geteuid() != 0) GTEST_SKIP() << "needs root to play two users";
  ASSERT_EQ(::chmod(dir.c_str(), 0777), 0);
  const std::string path = dir + "/settings.js";
  writeFile(path, "old");
  ASSERT_EQ(::chown(path.c_str(), 4321, 4321), 0);
  ASSERT_EQ(::chmod(path.c_str(), 0666), 0);
  const pid_t child = ::fork();
  if (child == 0) {
    if (::setgroups(0, nullptr) != 0 || ::setresgid(1234, 1234, 1234) != 0 || ::setresuid(1234, 1234, 1234) != 0)
      _exit(2);
    std::string error;
    if (sysReplaceFile(path, "new", 3, &error)) _exit(3);
    _exit(error == std::string("cannot keep the file's owner and group: ") + std::strerror(EPERM) ? 0 : 4);
  }
  int status = 0;
  ASSERT_EQ(::waitpid(child, &status, 0), child);
  ASSERT_TRUE(WIFEXITED(status));
  EXPECT_EQ(WEXITSTATUS(status), 0);
  EXPECT_EQ(readFile(path), "old");
  EXPECT_EQ(ownerOf(path).uid, 4321u);
  EXPECT_EQ(ownerOf(path).mode, 0666u);
  EXPECT_EQ(entries(), std::vector<std::string>{"settings.js"});
}

namespace {
std::string g_seenTemporary;
void noteTemporary(const char* temporary) { g_seenTemporary = temporary; }
bool isArchive(std::string_view target) { return target.size() >= 8 && target.substr(target.size() - 8) == ".lumarch"; }
}  // namespace

// Any name the file system takes can be saved: a temporary of a name of 236 to 255 bytes has its
// base shortened to fit (head, "~", tail). A temporary of that form that a save left behind is
// cleaned up as any other; the user's own files of such names stay.
TEST_F(ReplaceFileTest, NamesUpToTheLongestAreSavedAndTheirTemporariesCleanedUp) {
  for (size_t length : {size_t(235), size_t(236), size_t(250), size_t(255)}) {
    SCOPED_TRACE(length);
    const std::string name = std::string(length - 8, 'n') + ".lumarch";
    const std::string path = dir + "/" + name;
    sysSetTemporaryHookForTests(&noteTemporary);
    std::string error;
    const bool replaced = sysReplaceFile(path, "a", 1, &error);
    sysSetTemporaryHookForTests(nullptr);
    ASSERT_TRUE(replaced) << error;
    EXPECT_EQ(readFile(path), "a");
    EXPECT_EQ(sysWriteNewFile(dir + "/" + std::string(length - 4, 'p') + ".png", "b", 1, &error),
              NewFileResult::Written)
        << error;
    const std::string temporary = g_seenTemporary.substr(g_seenTemporary.rfind('/') + 1);
    EXPECT_LE(temporary.size(), size_t(NAME_MAX));
    EXPECT_EQ(temporary.compare(0, 10, name, 0, 10), 0) << temporary;
    // As a save cut short leaves it, beside a user's file that only looks alike.
    writeFile(g_seenTemporary, "cut short");
    const std::string usersOwn = temporary.substr(0, temporary.size() - 1) + ".";
    writeFile(dir + "/" + usersOwn, "mine");
    EXPECT_EQ(sysRemoveStaleTemporaries(dir, "", isArchive), std::vector<std::string>{temporary});
    EXPECT_TRUE(std::filesystem::exists(path));
    EXPECT_TRUE(std::filesystem::exists(dir + "/" + usersOwn));
    for (const std::string& entry : entries()) std::remove((dir + "/" + entry).c_str());
  }
}

namespace {
struct FlushSeen {
  bool folder;
  std::string target;  // the target's text at the moment of the flush
};
std::vector<FlushSeen> g_flushes;
std::string g_flushTarget;
int recordFlush(int fd) {
  struct stat st {};
  ::fstat(fd, &st);
  g_flushes.push_back({S_ISDIR(st.st_mode), readFile(g_flushTarget)});
  return 0;
}
}  // namespace

// Every save puts its data on the disk before its rename (the target still holds the old text
// then) and its folder after it (the target holds the new one): settings and archives through the
// replace, screenshots through the new-file way and its fall-backs.
TEST_F(ReplaceFileTest, EverySaveFlushesItsDataBeforeTheRenameAndTheFolderAfter) {
  struct Case {
    const char* what;
    int fallback;  // sysSetNewFileFallbackForTests; -1 for the replace
  };
  for (const Case& c : {Case{"replace", -1}, Case{"new file", 0}, Case{"new file by link", 1},
                        Case{"new file in place", 2}}) {
    SCOPED_TRACE(c.what);
    g_flushTarget = dir + "/target.bin";
    std::remove(g_flushTarget.c_str());
    if (c.fallback < 0) writeFile(g_flushTarget, "old");
    g_flushes.clear();
    sysSetFlushForTests(&recordFlush);
    bool saved;
    if (c.fallback < 0) {
      saved = sysReplaceFile(g_flushTarget, "new", 3);
    } else {
      sysSetNewFileFallbackForTests(c.fallback);
      saved = sysWriteNewFile(g_flushTarget, "new", 3) == NewFileResult::Written;
      sysSetNewFileFallbackForTests(0);
    }
    sysSetFlushForTests(nullptr);
    ASSERT_TRUE(saved);
    ASSERT_EQ(g_flushes.size(), 2u);
    EXPECT_FALSE(g_flushes[0].folder);
    // Written in place, the data is at its name as it is flushed: nothing was renamed.
    EXPECT_EQ(g_flushes[0].target, c.fallback == 2 ? "new" : c.fallback < 0 ? "old" : "");
    EXPECT_TRUE(g_flushes[1].folder);
    EXPECT_EQ(g_flushes[1].target, "new");
  }
}
