// The claim of a folder by one process, and the temporary files a save that never ended leaves.
#include <gtest/gtest.h>

#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "platform/FolderClaim.h"

namespace fs = std::filesystem;

namespace {

fs::path freshFolder(const std::string& name) {
  const fs::path dir = fs::absolute(name);
  fs::remove_all(dir);
  fs::create_directories(dir);
  return dir;
}

std::vector<std::string> namesIn(const fs::path& dir) {
  std::vector<std::string> names;
  for (const auto& entry : fs::directory_iterator(dir)) names.push_back(entry.path().filename().string());
  std::sort(names.begin(), names.end());
  return names;
}

}  // namespace

// One process holds a folder at a time; another sees it held until the first ends.
TEST(FolderClaim, AnotherProcessSeesTheFolderHeld) {
  const fs::path dir = freshFolder("claim_folder");
  int toParent[2], toChild[2];
  ASSERT_EQ(pipe(toParent), 0);
  ASSERT_EQ(pipe(toChild), 0);
  const pid_t pid = fork();
  if (pid == 0) {
    FolderClaim claim = sysClaimFolder(dir.string());
    const char answer = claim == FolderClaim::Claimed ? 'c' : 'x';
    ssize_t n = write(toParent[1], &answer, 1);
    char go = 0;
    n = read(toChild[0], &go, 1);  // hold it until the parent has looked
    (void)n;
    _exit(0);
  }
  char answer = 0;
  ASSERT_EQ(read(toParent[0], &answer, 1), 1);
  EXPECT_EQ(answer, 'c');
  EXPECT_EQ(sysClaimFolder(dir.string()), FolderClaim::HeldByAnother);
  EXPECT_EQ(sysClaimFolder((dir / "").string()), FolderClaim::HeldByAnother);  // the same folder
  ASSERT_EQ(write(toChild[1], "g", 1), 1);
  int status = 0;
  waitpid(pid, &status, 0);
  EXPECT_EQ(sysClaimFolder(dir.string()), FolderClaim::Claimed);  // the holder has ended
  EXPECT_EQ(sysClaimFolder((dir / "missing").string()), FolderClaim::Unknown);
  for (int fd : {toParent[0], toParent[1], toChild[0], toChild[1]}) close(fd);
}

// Only the temporaries of the files the program writes are removed: "<name>.tmp-" and six letters
// or digits, regular files; anything else of a like name stays.
TEST(FolderClaim, StaleTemporariesOfTheProgramsFilesAreRemoved) {
  const fs::path dir = freshFolder("claim_temporaries");
  for (const char* name : {"settings.js.tmp-AbC123", "screenshot0003.png.tmp-zz9Z0a", "new.lumarch.tmp-Q1w2E3",
                           "settings.js", "settings.js.tmp-short", "settings.js.tmp-toolong1", "notes.txt.tmp-AbC123",
                           "settings.js.tmp-Ab.123", "settings.js.damaged"})
    std::ofstream(dir / name) << "x";
  fs::create_directory(dir / "screenshot0001.png.tmp-Folder");
  fs::create_symlink("settings.js", dir / "settings.js.tmp-Link01");
  const std::vector<std::string> removed = sysRemoveStaleTemporaries(dir.string(), [](std::string_view target) {
    return target == "settings.js" || target.ends_with(".png") || target.ends_with(".lumarch");
  });
  EXPECT_EQ(removed, (std::vector<std::string>{"new.lumarch.tmp-Q1w2E3", "screenshot0003.png.tmp-zz9Z0a",
                                               "settings.js.tmp-AbC123"}));
  EXPECT_EQ(namesIn(dir), (std::vector<std::string>{"notes.txt.tmp-AbC123", "screenshot0001.png.tmp-Folder",
                                                    "settings.js", "settings.js.damaged", "settings.js.tmp-Ab.123",
                                                    "settings.js.tmp-Link01", "settings.js.tmp-short",
                                                    "settings.js.tmp-toolong1"}));
  EXPECT_TRUE(sysRemoveStaleTemporaries((dir / "missing").string(), [](std::string_view) { return true; }).empty());
}
