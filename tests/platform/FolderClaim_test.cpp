// The claim of a folder by one process, and the temporary files a save that never ended leaves.
#include <gtest/gtest.h>

#include <fcntl.h>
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
#include "platform/ReplaceFile.h"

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

// A hold (a plug-in's engine) claims the folder while it lives: a program started meanwhile sees it
// and runs no clean-up; once the hold ends, the next program has the folder alone.
TEST(FolderClaim, AHoldLastsAsLongAsItsObject) {
  const fs::path dir = freshFolder("claim_hold");
  auto wrote = [](int channel) {
    if (write(channel, "a", 1) != 1) _exit(1);
  };
  {
    FolderHold hold(dir.string());
    ASSERT_EQ(hold.claim(), FolderClaim::Claimed);
    Claimant during(dir, wrote);
    ASSERT_GT(during.pid(), 0);
    EXPECT_EQ(during.next(), 'h');  // its clean-up never ran
    during.end();
    FolderHold moved = std::move(hold);
    EXPECT_EQ(hold.claim(), FolderClaim::Unknown);
    EXPECT_EQ(moved.claim(), FolderClaim::Claimed);
    Claimant stillDuring(dir, wrote);
    ASSERT_GT(stillDuring.pid(), 0);
    EXPECT_EQ(stillDuring.next(), 'h');
  }
  Claimant after(dir, wrote);
  ASSERT_GT(after.pid(), 0);
  EXPECT_EQ(after.next(), 'a');
  EXPECT_EQ(after.next(), 'c');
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

bool ourTargets(std::string_view target) {
  return target == "settings.js" || target.ends_with(".png") || target.ends_with(".lumarch");
}

// Only the temporaries of the files the program writes are removed: "<name>" + the engine's mark and
// six letters or digits, regular files; anything else of a like name stays, the user's own
// "<name>.tmp-" files among them.
TEST(FolderClaim, StaleTemporariesOfTheProgramsFilesAreRemoved) {
  const fs::path dir = freshFolder("claim_temporaries");
  for (const char* name : {"settings.js.tmp-vireluma-AbC123", "screenshot0003.png.tmp-vireluma-zz9Z0a",
                           "new.lumarch.tmp-vireluma-Q1w2E3", "settings.js", "settings.js.tmp-vireluma-short",
                           "settings.js.tmp-vireluma-toolong1", "notes.txt.tmp-vireluma-AbC123",
                           "settings.js.tmp-vireluma-Ab.123", "settings.js.damaged", "notes.lumarch.tmp-backup",
                           "screenshot_album.png.tmp-2024v1", "settings.js.tmp-AbC123"})
    std::ofstream(dir / name) << "x";
  fs::create_directory(dir / "screenshot0001.png.tmp-vireluma-Folder");
  fs::create_symlink("settings.js", dir / "settings.js.tmp-vireluma-Link01");
  // A second name of a file: not one of ours, whose temporaries have one name.
  fs::create_hard_link(dir / "settings.js", dir / "settings.js.tmp-vireluma-Hard01");
  const std::vector<std::string> removed = sysRemoveStaleTemporaries(dir.string(), "", ourTargets);
  EXPECT_EQ(removed, (std::vector<std::string>{"new.lumarch.tmp-vireluma-Q1w2E3",
                                               "screenshot0003.png.tmp-vireluma-zz9Z0a",
                                               "settings.js.tmp-vireluma-AbC123"}));
  EXPECT_EQ(namesIn(dir),
            (std::vector<std::string>{"notes.lumarch.tmp-backup", "notes.txt.tmp-vireluma-AbC123",
                                      "screenshot0001.png.tmp-vireluma-Folder", "screenshot_album.png.tmp-2024v1",
                                      "settings.js", "settings.js.damaged", "settings.js.tmp-AbC123",
                                      "settings.js.tmp-vireluma-Ab.123", "settings.js.tmp-vireluma-Hard01",
                                      "settings.js.tmp-vireluma-Link01", "settings.js.tmp-vireluma-short",
                                      "settings.js.tmp-vireluma-toolong1"}));
  EXPECT_TRUE(sysRemoveStaleTemporaries((dir / "missing").string(), "", [](std::string_view) { return true; }).empty());
}

// A subfolder that is a link leads elsewhere: nothing there is touched, ours or not; the real
// subfolder's stale temporaries go, the user's own stay.
TEST(FolderClaim, NoLinkIsFollowedToAnotherFolder) {
  const fs::path dir = freshFolder("claim_link");
  const fs::path elsewhere = freshFolder("claim_link_elsewhere");
  for (const char* name : {"family.png.tmp-Rome22", "family.png.tmp-vireluma-Rome22"})
    std::ofstream(elsewhere / name) << "x";
  fs::create_directory_symlink(elsewhere, dir / "thumbnails");
  EXPECT_TRUE(sysRemoveStaleTemporaries(dir.string(), "thumbnails", ourTargets).empty());
  EXPECT_EQ(namesIn(elsewhere), (std::vector<std::string>{"family.png.tmp-Rome22", "family.png.tmp-vireluma-Rome22"}));

  fs::remove(dir / "thumbnails");
  fs::create_directory(dir / "thumbnails");
  for (const char* name : {"holiday.png.tmp-Paris1", "pulse.png.tmp-vireluma-Zz0099"})
    std::ofstream(dir / "thumbnails" / name) << "x";
  EXPECT_EQ(sysRemoveStaleTemporaries(dir.string(), "thumbnails", ourTargets),
            std::vector<std::string>{"pulse.png.tmp-vireluma-Zz0099"});
  EXPECT_EQ(namesIn(dir / "thumbnails"), std::vector<std::string>{"holiday.png.tmp-Paris1"});
  EXPECT_TRUE(sysRemoveStaleTemporaries(dir.string(), "../claim_link_elsewhere", ourTargets).empty());
  EXPECT_EQ(namesIn(elsewhere).size(), 2u);
}

namespace {

std::string g_cleanupFolder;
int g_removedInChild = -1;

// Runs the clean-up in another process (as a second program would) and counts what it removed.
void cleanUpInAnotherProcess(const char*) {
  const pid_t pid = fork();
  if (pid == 0) {
    const size_t n = sysRemoveStaleTemporaries(g_cleanupFolder, "", ourTargets).size();
    _exit(static_cast<int>(n));
  }
  int status = 0;
  g_removedInChild = pid > 0 && waitpid(pid, &status, 0) == pid && WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

}  // namespace

// A save under way in this process: another process's clean-up leaves its temporary (locked by the
// writer) and removes only the stale one beside it; the save ends with the new content.
TEST(FolderClaim, ATemporaryALiveWriterHoldsStays) {
  const fs::path dir = freshFolder("claim_live");
  std::ofstream(dir / "settings.js.tmp-vireluma-Stale1") << "cut short";
  g_cleanupFolder = dir.string();
  sysSetTemporaryHookForTests(&cleanUpInAnotherProcess);
  std::string error;
  const bool saved = sysReplaceFile((dir / "settings.js").string(), "new", 3, &error);
  sysSetTemporaryHookForTests(nullptr);
  EXPECT_TRUE(saved) << error;
  EXPECT_EQ(g_removedInChild, 1);
  EXPECT_EQ(namesIn(dir), std::vector<std::string>{"settings.js"});
  std::ifstream in(dir / "settings.js");
  std::string text;
  std::getline(in, text);
  EXPECT_EQ(text, "new");
}

// A clean-up that runs over and over in another process while this one saves: every save ends
// whole, whenever the clean-up comes (between the temporary's creation and its lock included).
TEST(FolderClaim, SavesSurviveACleanUpRunningBesideThem) {
  const fs::path dir = freshFolder("claim_race");
  int stop[2];
  ASSERT_EQ(pipe(stop), 0);
  const pid_t pid = fork();
  if (pid == 0) {
    close(stop[1]);
    fcntl(stop[0], F_SETFL, O_NONBLOCK);
    char c;
    while (read(stop[0], &c, 1) < 0) sysRemoveStaleTemporaries(dir.string(), "", ourTargets);
    _exit(0);
  }
  ASSERT_GT(pid, 0);
  close(stop[0]);
  int failed = 0;
  std::string error;
  for (int i = 0; i < 400; ++i) {
    const std::string text = std::to_string(i);
    if (!sysReplaceFile((dir / "settings.js").string(), text.data(), text.size(), &error)) ++failed;
  }
  close(stop[1]);
  int status = 0;
  waitpid(pid, &status, 0);
  EXPECT_EQ(failed, 0) << error;
  EXPECT_EQ(namesIn(dir), std::vector<std::string>{"settings.js"});
}

// A hold that finds the folder held alone by another (its clean-up, or a program that keeps it so)
// does not wait when told not to (a plug-in's engine starting on the player's thread), and takes its
// share at a later try once it can: a program started after that sees the folder held. (Before, a
// hold gave up after 5 s of waiting and then held nothing for its whole life.)
TEST(FolderClaim, AHoldThatFindsTheFolderHeldAloneTakesItsShareLater) {
  const fs::path dir = freshFolder("claim_later");
  Claimant first(dir, [](int channel) {
    char go = 0;
    if (write(channel, "a", 1) != 1 || read(channel, &go, 1) != 1) _exit(1);  // alone until told
  });
  ASSERT_GT(first.pid(), 0);
  ASSERT_EQ(first.next(), 'a');
  FolderHold hold(dir.string(), nullptr, FolderHold::Wait::No);
  EXPECT_EQ(hold.claim(), FolderClaim::HeldByAnother);
  EXPECT_FALSE(hold.holds());
  hold.retry();
  EXPECT_FALSE(hold.holds());  // still held alone
  first.tell();
  EXPECT_EQ(first.next(), 'c');
  first.end();
  hold.retry();
  EXPECT_TRUE(hold.holds());
  Claimant later(dir);
  ASSERT_GT(later.pid(), 0);
  EXPECT_EQ(later.next(), 'h');
  later.end();
  hold.retry();  // held already: nothing changes
  EXPECT_TRUE(hold.holds());
  hold.release();
  EXPECT_FALSE(hold.holds());
  Claimant last(dir);
  ASSERT_GT(last.pid(), 0);
  EXPECT_EQ(last.next(), 'c');
}
