// The claim of a folder by one process, and the temporary files a save that never ended leaves.
#include <gtest/gtest.h>

#include <sys/socket.h>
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

// A program of its own (a child process) that claims `folder`, says what it got, and keeps its claim
// until end(). `alone` runs in the child while it holds the folder alone, with the channel to the test.
class Claimant {
 public:
  explicit Claimant(const fs::path& folder, void (*alone)(int channel) = nullptr) {
    int pair[2];
    if (socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, pair) != 0) return;
    pid_ = fork();
    if (pid_ == 0) {
      close(pair[0]);
      const int channel = pair[1];
      const FolderClaim claim = sysClaimFolder(folder.string(), [&] { if (alone) alone(channel); });
      const char answer = claim == FolderClaim::Claimed ? 'c' : claim == FolderClaim::HeldByAnother ? 'h' : 'u';
      char go = 0;
      if (write(channel, &answer, 1) == 1 && read(channel, &go, 1) == 1) _exit(0);  // holds it until told
      _exit(1);
    }
    close(pair[1]);
    if (pid_ > 0) channel_ = pair[0];
    else close(pair[0]);
  }
  ~Claimant() { end(); }

  pid_t pid() const { return pid_; }
  // The child's next byte: 'c', 'h' or 'u' for its claim, or what `alone` wrote; 0 when it has none.
  char next() {
    char c = 0;
    return read(channel_, &c, 1) == 1 ? c : 0;
  }
  // One byte to the child: `alone` or the child's end reads it.
  void tell() { ASSERT_EQ(send(channel_, "g", 1, MSG_NOSIGNAL), 1); }
  void end() {
    if (pid_ <= 0) return;
    send(channel_, "g", 1, MSG_NOSIGNAL);  // other children hold copies of the channel: a byte, not its end
    close(channel_);
    int status = 0;
    waitpid(pid_, &status, 0);
    pid_ = -1;
  }

 private:
  pid_t pid_ = -1;
  int channel_ = -1;
};

}  // namespace

// A folder is held while any program that claimed it runs: a program that starts after the first has
// ended still sees the second, and only a program that finds none there gets it.
TEST(FolderClaim, HeldWhileAnyClaimantRuns) {
  const fs::path dir = freshFolder("claim_folder");
  Claimant first(dir);
  ASSERT_GT(first.pid(), 0);
  EXPECT_EQ(first.next(), 'c');
  Claimant second(dir);
  ASSERT_GT(second.pid(), 0);
  EXPECT_EQ(second.next(), 'h');
  first.end();
  Claimant third(dir);  // the second still runs
  ASSERT_GT(third.pid(), 0);
  EXPECT_EQ(third.next(), 'h');
  Claimant fourth((dir / "").string());  // the same folder
  ASSERT_GT(fourth.pid(), 0);
  EXPECT_EQ(fourth.next(), 'h');
  second.end();
  third.end();
  fourth.end();
  Claimant last(dir);  // all have ended
  ASSERT_GT(last.pid(), 0);
  EXPECT_EQ(last.next(), 'c');
  last.end();
  EXPECT_EQ(sysClaimFolder((dir / "missing").string()), FolderClaim::Unknown);
}

// The clean-up runs only in the program that finds the folder free, and a program starting during
// it waits for it to end and then sees the folder held.
TEST(FolderClaim, CleanUpRunsAloneInTheFirstClaimant) {
  const fs::path dir = freshFolder("claim_cleanup");
  Claimant first(dir, [](int channel) {
    char go = 0;
    if (write(channel, "a", 1) != 1 || read(channel, &go, 1) != 1) _exit(1);  // cleans until told
  });
  ASSERT_GT(first.pid(), 0);
  ASSERT_EQ(first.next(), 'a');  // cleaning now
  Claimant second(dir, [](int channel) {
    if (write(channel, "a", 1) != 1) _exit(1);
  });
  ASSERT_GT(second.pid(), 0);
  first.tell();  // the clean-up ends
  EXPECT_EQ(first.next(), 'c');
  EXPECT_EQ(second.next(), 'h');  // its clean-up never ran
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
