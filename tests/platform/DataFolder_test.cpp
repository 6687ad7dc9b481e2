// The data folder held by what it is: renamed while held, every file service still reaches the
// folder held; a new folder made at its old path is never touched.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <functional>
#include <string>
#include <vector>

#include "platform/DataFolder.h"
#include "platform/Files.h"
#include "platform/FolderClaim.h"
#include "platform/ReplaceFile.h"
#include "support/FileText.h"

namespace fs = std::filesystem;

namespace {

std::vector<std::string> namesIn(const fs::path& dir) {
  std::vector<std::string> names;
  for (const auto& entry : fs::directory_iterator(dir)) names.push_back(entry.path().filename().string());
  std::sort(names.begin(), names.end());
  return names;
}

bool isOurs(std::string_view target) { return target == "settings.js"; }

}  // namespace

// Each file service on "<old path>/name" after the held folder was renamed and a new folder made at
// the old path: the work is done in the renamed folder, the new one stays empty.
TEST(DataFolder, ARenamedFolderIsFollowedAndTheNewOneAtItsPathIsNeverTouched) {
  struct Case {
    const char* what;
    std::function<bool(const std::string& base)> run;        // base: the old path, with "/"
    std::function<bool(const fs::path& moved)> check;        // the renamed folder afterwards
  };
  const std::vector<Case> cases = {
      {"replace", [](const std::string& base) { return sysReplaceFile(base + "settings.js", "new", 3); },
       [](const fs::path& moved) { return testsupport::readFileText(moved / "settings.js") == "new"; }},
      {"new file",
       [](const std::string& base) { return sysWriteNewFile(base + "shot.png", "png", 3) == NewFileResult::Written; },
       [](const fs::path& moved) { return testsupport::readFileText(moved / "shot.png") == "png"; }},
      {"read",
       [](const std::string& base) {
         FILE* f = sysOpenForReading(base + "settings.js");
         char text[4] = {};
         const bool ok = f && std::fread(text, 1, 3, f) == 3 && std::string(text) == "old";
         if (f) std::fclose(f);
         return ok;
       },
       [](const fs::path&) { return true; }},
      {"append",
       [](const std::string& base) {
         FILE* f = sysOpenForAppending(base + "log.txt");
         const bool ok = f && std::fputs("line\n", f) >= 0;
         if (f) std::fclose(f);
         return ok;
       },
       [](const fs::path& moved) { return testsupport::readFileText(moved / "log.txt") == "line\n"; }},
      {"list",
       [](const std::string& base) {
         const std::vector<std::string> names = sysListDirectory(base);
         return std::find(names.begin(), names.end(), "settings.js") != names.end();
       },
       [](const fs::path&) { return true; }},
      {"status",
       [](const std::string& base) {
         FileStatus st;
         return sysFileStat(base + "settings.js", st) && st.size == 3 &&
                sysEntryKind(base + "settings.js") == EntryKind::RegularFile;
       },
       [](const fs::path&) { return true; }},
      {"remove", [](const std::string& base) { return sysRemoveRegularFile(base + "settings.js") == EntryKind::RegularFile; },
       [](const fs::path& moved) { return !fs::exists(moved / "settings.js"); }},
      {"rename aside",
       [](const std::string& base) {
         std::string chosen;
         return sysRenameToFreeName(base + "settings.js", base + "settings.js.damaged", chosen) &&
                chosen == base + "settings.js.damaged";
       },
       [](const fs::path& moved) { return fs::exists(moved / "settings.js.damaged"); }},
      {"make a folder", [](const std::string& base) { return sysMakeDirectory(base + "thumbnails"); },
       [](const fs::path& moved) { return fs::is_directory(moved / "thumbnails"); }},
      {"clean up",
       [](const std::string& base) {
         return sysRemoveStaleTemporaries(base, "", isOurs) ==
                std::vector<std::string>{"settings.js.tmp-vireluma-AbC123"};
       },
       [](const fs::path& moved) { return !fs::exists(moved / "settings.js.tmp-vireluma-AbC123"); }},
      {"claim",
       [](const std::string& base) {
         FolderHold hold(base);
         return hold.claim() == FolderClaim::Claimed;
       },
       [](const fs::path&) { return true; }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    const fs::path dir = fs::absolute("held_folder"), moved = fs::absolute("held_folder.moved");
    fs::remove_all(dir);
    fs::remove_all(moved);
    fs::create_directories(dir);
    std::ofstream(dir / "settings.js") << "old";
    std::ofstream(dir / "settings.js.tmp-vireluma-AbC123") << "cut short";
    const std::string base = dir.string() + "/";
    {
      const DataFolderHold hold(base);
      ASSERT_TRUE(hold.held());
      fs::rename(dir, moved);
      fs::create_directories(dir);
      EXPECT_TRUE(c.run(base));
      EXPECT_TRUE(c.check(moved)) << "renamed folder holds " << ::testing::PrintToString(namesIn(moved));
      EXPECT_EQ(namesIn(dir), std::vector<std::string>{}) << "the new folder at the old path was written";
    }
    // Once no hold is left, the path names what it names.
    EXPECT_TRUE(sysReplaceFile(base + "after.js", "x", 1));
    EXPECT_TRUE(fs::exists(dir / "after.js"));
  }
}

// Holds of one name share one descriptor; it stays open until the last of them ends.
TEST(DataFolder, HoldsOfOneNameShareTheFolderUntilTheLastEnds) {
  const fs::path dir = fs::absolute("held_shared"), moved = fs::absolute("held_shared.moved");
  fs::remove_all(dir);
  fs::remove_all(moved);
  fs::create_directories(dir);
  const std::string base = dir.string() + "/";
  auto first = std::make_unique<DataFolderHold>(base);
  const DataFolderHold second(dir.string());  // the same folder, named without the final "/"
  EXPECT_EQ(first->descriptor(), second.descriptor());
  fs::rename(dir, moved);
  fs::create_directories(dir);
  first.reset();
  EXPECT_TRUE(sysReplaceFile(base + "a.js", "a", 1));
  EXPECT_TRUE(fs::exists(moved / "a.js"));
  EXPECT_FALSE(fs::exists(dir / "a.js"));
  // A name that only begins like the folder's is another folder's.
  fs::create_directories(dir.string() + "2");
  EXPECT_TRUE(sysReplaceFile(dir.string() + "2/b.js", "b", 1));
  EXPECT_TRUE(fs::exists(dir.string() + "2/b.js"));
  // A missing folder is not held; its paths are used as they stand.
  EXPECT_FALSE(DataFolderHold(fs::absolute("held_nowhere").string()).held());
}
