// End to end: what Zx7 does with the files of its folder when they are not what it expects. Two
// programs saving screenshots into one folder at once, a dangling link at a screenshot name, a FIFO
// where settings.js, log.txt or an archive should be (the start must not block on it), a capture
// device that never opens (the stop signal's answer says what it waited for), a folder that cannot
// be written (each failure said once on standard error). Every wait is bounded: a program that
// hangs is killed and the test fails.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <sched.h>
#include <signal.h>
#include <sys/mount.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <functional>
#include <string>
#include <thread>
#include <vector>

#include "Zx7Content.h"
#include "Zx7Run.h"
#include "graphics/image/ImageIO.h"
#include "support/FileText.h"
#include "support/XInput.h"
#include <X11/Xatom.h>
#include <X11/keysym.h>

namespace {

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

std::string readText(const fs::path& path) { return testsupport::readFileText(path); }

size_t count(const std::string& text, const std::string& part) {
  size_t n = 0;
  for (size_t at = text.find(part); at != std::string::npos; at = text.find(part, at + 1)) ++n;
  return n;
}

const char* const kNoSound = "# no PCM at all\n";

// A scratch folder with the demo archive and a 320 x 240 window showing the pulse scene.
fs::path folder(const std::string& name) {
  const fs::path dir = fs::absolute(name);
  fs::remove_all(dir);
  fs::create_directories(dir);
  fs::copy_file(VIRELUMA_DEMO_ARCHIVE, dir / "demo.lumarch");
  std::ofstream(dir / "settings.js") << "var settings = { \"window\" : { \"width\" : 320, \"height\" : 240 },"
                                        " \"demo\" : { \"scene\" : \"pulse\" } };";
  return dir;
}

// Waits (bounded) until `file` holds `text`, or the run ends.
bool fileShows(Zx7Run& run, const fs::path& file, const std::string& text) {
  const auto deadline = Clock::now() + std::chrono::seconds(30);
  while (Clock::now() < deadline && !run.exitedNow()) {
    if (readText(file).find(text) != std::string::npos) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
  }
  return readText(file).find(text) != std::string::npos;
}

std::vector<fs::path> screenshots(const fs::path& dir) {
  std::vector<fs::path> found;
  for (const auto& entry : fs::directory_iterator(dir)) {
    const std::string name = entry.path().filename().string();
    if (name.rfind("screenshot", 0) == 0 && !entry.is_symlink()) found.push_back(entry.path());
  }
  return found;
}

// Two programs in one folder, "s" pressed in both within milliseconds ten times: twenty pictures,
// each under a name of its own, none written over another; a dangling link at the first name stays
// a link (the name is taken).
TEST(Zx7Folder, TwoProgramsNeverWriteOverEachOthersScreenshots) {
  const fs::path dir = folder("zx7_two_shots");
  fs::create_symlink("nowhere.png", dir / "screenshot0000.png");
  Zx7Run a(dir, kNoSound, Zx7Options().outputTo(dir.parent_path() / "zx7_two_shots.a.txt"));
  ASSERT_GT(a.pid, 0);
  Zx7Run b(dir, kNoSound, Zx7Options().outputTo(dir.parent_path() / "zx7_two_shots.b.txt"));
  ASSERT_GT(b.pid, 0);
  ASSERT_NE(a.dpy, nullptr);
  ASSERT_TRUE(a.findWindow()) << a.output();
  ASSERT_TRUE(b.findWindow()) << b.output();
  std::this_thread::sleep_for(std::chrono::milliseconds(1500));  // both past their loading screens
  for (int i = 0; i < 10; ++i) {
    a.sendKey(XK_s);
    b.sendKey(XK_s);
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  // Twenty pictures, or 20 s.
  const auto deadline = Clock::now() + std::chrono::seconds(20);
  while (Clock::now() < deadline && screenshots(dir).size() < 20)
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
  std::this_thread::sleep_for(std::chrono::milliseconds(500));
  a.close();
  b.close();
  EXPECT_EQ(a.waitExit(30), 0) << a.output();
  EXPECT_EQ(b.waitExit(30), 0) << b.output();

  const std::vector<fs::path> shots = screenshots(dir);
  EXPECT_EQ(shots.size(), 20u) << readText(dir / "log.txt");
  for (const fs::path& shot : shots) {
    const std::string png = readText(shot);
    EXPECT_NE(imageDecodePng(reinterpret_cast<const unsigned char*>(png.data()), png.size(), "shot"), nullptr)
        << shot;
  }
  EXPECT_TRUE(fs::is_symlink(fs::symlink_status(dir / "screenshot0000.png")));
  EXPECT_EQ(fs::read_symlink(dir / "screenshot0000.png"), "nowhere.png");
}

// A FIFO where settings.js, log.txt or an archive belongs: the start does not wait on it (the window
// opens), the file refused is named, and closing the window ends the program as usual.
TEST(Zx7Folder, AFifoInTheFolderDoesNotHoldTheStart) {
  struct Case {
    const char* name;
    const char* where;  // "log" or "err": where the refusal is named
  };
  for (const Case& c : {Case{"settings.js", "log"}, Case{"log.txt", "err"}, Case{"zz.lumarch", "log"}}) {
    SCOPED_TRACE(c.name);
    const fs::path dir = folder(std::string("zx7_fifo_") + c.name);
    fs::remove(dir / c.name);
    ASSERT_EQ(mkfifo((dir / c.name).c_str(), 0644), 0);
    Zx7Run run(dir, kNoSound,
               Zx7Options().outputTo(dir.parent_path() / (dir.filename().string() + ".out.txt")));
    ASSERT_GT(run.pid, 0);
    ASSERT_NE(run.dpy, nullptr);
    ASSERT_TRUE(run.findWindow(20)) << "the start waits on the FIFO " << c.name << "\n" << run.output();
    run.close();
    EXPECT_EQ(run.waitExit(30), 0) << run.output();
    const std::string said = std::string(c.where) == "log" ? readText(dir / "log.txt") : run.output();
    EXPECT_NE(said.find(std::string(c.name) + "' is not a regular file (a FIFO)"), std::string::npos) << said;
    if (std::string(c.name) == "log.txt") {
      EXPECT_EQ(count(said, "log.txt cannot be written"), 1u) << said;
      struct stat st{};
      EXPECT_EQ(lstat((dir / c.name).c_str(), &st), 0);
      EXPECT_TRUE(S_ISFIFO(st.st_mode));
    }
  }
}

// A run that could not start (here its output pipe: no descriptors left) has no process: it counts
// as ended, its exit is not awaited as another child's, and a signal reaches nobody (a kill of
// process -1 would reach every process of the user).
TEST(Zx7Folder, ARunThatNeverStartedTouchesNoOtherProcess) {
  const fs::path dir = fs::absolute("zx7_never_started");
  fs::create_directories(dir);
  const pid_t other = fork();  // a child of the test's own, ended but not yet awaited
  if (other == 0) _exit(0);
  ASSERT_GT(other, 0);
  rlimit limit{};
  ASSERT_EQ(getrlimit(RLIMIT_NOFILE, &limit), 0);
  const rlimit lowered{64, limit.rlim_max};
  ASSERT_EQ(setrlimit(RLIMIT_NOFILE, &lowered), 0);
  std::vector<int> held{open("/dev/null", O_RDONLY | O_CLOEXEC)};
  ASSERT_GE(held[0], 0);
  for (int fd; (fd = fcntl(held[0], F_DUPFD_CLOEXEC, 0)) >= 0;) held.push_back(fd);
  {
    Zx7Run run(dir, kNoSound, Zx7Options().outputThroughPipe());
    for (int fd : held) ::close(fd);
    setrlimit(RLIMIT_NOFILE, &limit);
    EXPECT_LE(run.pid, 0);
    std::this_thread::sleep_for(std::chrono::milliseconds(100));  // the other child has ended
    EXPECT_TRUE(run.exitedNow());
    EXPECT_EQ(run.waitExit(1), -1);
    EXPECT_FALSE(run.signal(0));
  }
  int status = -1;
  EXPECT_EQ(waitpid(other, &status, 0), other) << "awaited by the run";
}

// A capture device that never answers its open (ALSA's file plug-in reading a FIFO no one writes):
// the stop signal ends the program within its grace period, and the line says what it waited for.
TEST(Zx7Folder, TheStopMessageNamesWhatItWaitedFor) {
  const fs::path dir = folder("zx7_capture_fifo");
  ASSERT_EQ(mkfifo((dir / "capture.fifo").c_str(), 0644), 0);
  Zx7Run run(dir, "pcm.default {\n  type file\n  slave.pcm { type null }\n  file \"/dev/null\"\n  infile \"" +
                      (dir / "capture.fifo").string() + "\"\n  format \"raw\"\n}\n");
  ASSERT_GT(run.pid, 0);
  // The program is held in the open: its log says nothing after the start.
  std::this_thread::sleep_for(std::chrono::milliseconds(1500));
  ASSERT_FALSE(run.exitedNow()) << run.output();
  run.signal(SIGTERM);
  EXPECT_EQ(run.waitExit(30), 1) << run.output();
  const std::string err = run.output();
  EXPECT_NE(err.find("Zx7: no answer within 2 s of the stop signal"), std::string::npos) << err;
  EXPECT_NE(err.find("opening the sound card's capture device"), std::string::npos) << err;
  EXPECT_EQ(err.find("a frame or the shutdown"), std::string::npos) << err;
}

// The same device without a stop signal: the open is given up after its limit (5 s), the synthetic
// beat takes over and the window opens.
TEST(Zx7Folder, ACaptureDeviceThatNeverOpensGivesWayToTheBeat) {
  const fs::path dir = folder("zx7_capture_fifo_waits");
  ASSERT_EQ(mkfifo((dir / "capture.fifo").c_str(), 0644), 0);
  Zx7Run run(dir, "pcm.default {\n  type file\n  slave.pcm { type null }\n  file \"/dev/null\"\n  infile \"" +
                      (dir / "capture.fifo").string() + "\"\n  format \"raw\"\n}\n");
  ASSERT_GT(run.pid, 0);
  ASSERT_NE(run.dpy, nullptr);
  ASSERT_TRUE(run.findWindow(30)) << run.output();
  run.close();
  EXPECT_EQ(run.waitExit(30), 0) << run.output();
  const std::string log = readText(dir / "log.txt");
  EXPECT_NE(log.find("capture device \"default\" did not open within 5 s"), std::string::npos) << log;
  EXPECT_NE(log.find("SoundIn failed - replacing with Fake sound"), std::string::npos) << log;
}

// log.txt a folder: the program runs, and says once on standard error that log.txt cannot be written.
TEST(Zx7Folder, LogTxtAFolderIsSaidOnce) {
  const fs::path dir = folder("zx7_log_folder");
  fs::create_directory(dir / "log.txt");
  Zx7Run run(dir, kNoSound);
  ASSERT_GT(run.pid, 0);
  ASSERT_NE(run.dpy, nullptr);
  ASSERT_TRUE(run.findWindow()) << run.output();
  std::this_thread::sleep_for(std::chrono::milliseconds(500));
  run.close();
  EXPECT_EQ(run.waitExit(30), 0) << run.output();
  const std::string err = run.output();
  EXPECT_EQ(count(err, "log.txt cannot be written"), 1u) << err;
  EXPECT_NE(err.find("log.txt' is not a regular file (a folder)"), std::string::npos) << err;
  EXPECT_TRUE(fs::is_directory(dir / "log.txt"));
}

// Mounts a tmpfs of `size` over `dir` in a mount namespace of the child's own, with the files of
// `from` copied in, read-only when asked. False when this process may not mount.
bool mountScratch(const fs::path& dir, const fs::path& from, const char* size, bool readOnly) {
  if (unshare(CLONE_NEWNS) != 0) return false;
  if (mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0) return false;
  const std::string options = std::string("size=") + size;
  if (mount("tmpfs", dir.c_str(), "tmpfs", 0, options.c_str()) != 0) return false;
  std::error_code error;
  for (const auto& entry : fs::directory_iterator(from)) fs::copy(entry.path(), dir / entry.path().filename(), error);
  return !readOnly || mount(nullptr, dir.c_str(), nullptr, MS_REMOUNT | MS_RDONLY, nullptr) == 0;
}

bool canMount() {
  const pid_t child = fork();
  if (child == 0) _exit(unshare(CLONE_NEWNS) == 0 ? 0 : 1);
  if (child < 0) return false;  // waitpid(-1) would await any child
  int status = 0;
  waitpid(child, &status, 0);
  return WIFEXITED(status) && WEXITSTATUS(status) == 0;
}

// Fills what is left of the file system `dir` is on.
void fillFolder(const fs::path& dir) {
  const int fd = open((dir / "filler").c_str(), O_WRONLY | O_CREAT, 0644);
  static char block[65536];
  while (fd >= 0 && write(fd, block, sizeof block) > 0) {
  }
  while (fd >= 0 && write(fd, block, 1) > 0) {
  }
  if (fd >= 0) ::close(fd);
}

// A read-only folder and a full disk: "s" saves no picture, and that is said once on standard error
// with the cause, as is the log that cannot be written; the program still runs and ends when its
// window closes.
TEST(Zx7Folder, AFolderThatCannotBeWrittenSaysWhatCannotBeWritten) {
  if (!canMount()) GTEST_SKIP() << "this process may not mount a file system";
  struct Case {
    const char* name;
    const char* size;  // of the folder's own file system
    bool readOnly;     // else full
    int presses;
    const char* cause;
  };
  for (const Case& c : {Case{"zx7_readonly", "16m", true, 3, "Read-only file system"},
                        Case{"zx7_full", "4m", false, 1, "No space left on device"}}) {
    SCOPED_TRACE(c.name);
    const fs::path from = folder(std::string(c.name) + "_files");
    const fs::path dir = fs::absolute(c.name);
    fs::remove_all(dir);
    fs::create_directories(dir);
    Zx7Run run(dir, kNoSound, Zx7Options().outputTo(fs::absolute(std::string(c.name) + ".out.txt")).inTheChild([&] {
      if (!mountScratch(dir, from, c.size, c.readOnly)) return false;
      if (!c.readOnly) fillFolder(dir);
      return true;
    }));
    ASSERT_GT(run.pid, 0);
    ASSERT_NE(run.dpy, nullptr);
    ASSERT_TRUE(run.findWindow()) << run.output();
    std::this_thread::sleep_for(std::chrono::milliseconds(1500));
    for (int i = 0; i < c.presses; ++i) {
      run.sendKey(XK_s);
      std::this_thread::sleep_for(std::chrono::milliseconds(200));
    }
    const auto deadline = Clock::now() + std::chrono::seconds(10);
    while (Clock::now() < deadline && run.output().find("screenshot could not be written") == std::string::npos)
      std::this_thread::sleep_for(std::chrono::milliseconds(100));
    run.close();
    EXPECT_NE(run.waitExit(30), -1) << run.output();
    const std::string err = run.output();
    EXPECT_EQ(count(err, "log.txt cannot be written"), 1u) << err;
    EXPECT_EQ(count(err, "screenshot could not be written"), 1u) << err;
    EXPECT_GE(count(err, c.cause), 2u) << err;
  }
}

// The X server ending under the program: log.txt ends with a line that says so.
TEST(Zx7Folder, ALostXConnectionIsTheLastLineOfTheLog) {
  OwnXServer server;
  ASSERT_FALSE(server.name.empty()) << "Xvfb did not start";
  const fs::path dir = folder("zx7_x_lost");
  const std::string display = server.name;
  Zx7Run run(dir, kNoSound, Zx7Options().onDisplay(display.c_str()));
  ASSERT_GT(run.pid, 0);
  const auto deadline = Clock::now() + std::chrono::seconds(30);
  while (Clock::now() < deadline && !run.exitedNow() &&
         readText(dir / "log.txt").find("Inserting scene 'pulse'") == std::string::npos)
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
  ASSERT_FALSE(run.exitedNow()) << run.output();
  std::this_thread::sleep_for(std::chrono::milliseconds(300));
  server.end();
  EXPECT_EQ(run.waitExit(30), 1) << run.output();
  std::string log = readText(dir / "log.txt");
  while (!log.empty() && log.back() == '\n') log.pop_back();
  const std::string last = log.substr(log.rfind('\n') + 1);
  EXPECT_NE(last.find("!!! : X connection to " + display + " lost"), std::string::npos) << last;
}

}  // namespace

// The folder is renamed while the program runs and the user makes a new folder at its old path:
// the program goes on in the folder it started in (log lines, a thumbnail, a screenshot, the
// settings saved at its end), and the new folder stays empty.
TEST(Zx7Folder, ARenamedFolderIsFollowedAndANewOneAtItsPathIsNeverTouched) {
  const fs::path dir = folder("zx7_renamed"), moved = fs::absolute("zx7_renamed.moved");
  fs::remove_all(moved);
  writeArchive(dir / "zz.lumarch", "data/script.js",
               "function onInit() { }\n"
               "function onScenesLoaded() { print(\"lists loaded\"); }\n"
               "function onKeyPress(key) { if (key == \"t\") { print(\"after the move\"); "
               "createThumbnail(\"pulse\"); screenshot(); settings.moved = 1; exit(); } }\n");
  Zx7Run run(dir, kNoSound, Zx7Options().outputTo(dir.parent_path() / "zx7_renamed.out.txt"));
  ASSERT_GT(run.pid, 0);
  ASSERT_NE(run.dpy, nullptr);
  ASSERT_TRUE(run.findWindow()) << run.output();
  ASSERT_TRUE(fileShows(run, dir / "log.txt", "JS: lists loaded")) << readText(dir / "log.txt");
  fs::rename(dir, moved);
  fs::create_directories(dir);
  run.sendKey(XK_t);
  EXPECT_EQ(run.waitExit(30), 0) << run.output();

  std::vector<std::string> written;
  for (const auto& entry : fs::recursive_directory_iterator(dir)) written.push_back(entry.path().string());
  EXPECT_TRUE(written.empty()) << ::testing::PrintToString(written);
  EXPECT_NE(readText(moved / "log.txt").find("JS: after the move"), std::string::npos) << readText(moved / "log.txt");
  EXPECT_NE(readText(moved / "settings.js").find("\"moved\" : 1"), std::string::npos) << readText(moved / "settings.js");
  EXPECT_TRUE(fs::is_regular_file(moved / "thumbnails" / "pulse.png")) << readText(moved / "log.txt");
  EXPECT_TRUE(fs::is_regular_file(moved / "screenshot0000.png")) << readText(moved / "log.txt");
}

// A settings.js that belongs to another user and group (the program run as root in his folder)
// stays his after the save, with its mode: he can still read it.
TEST(Zx7Folder, AnotherUsersSettingsStayHisAfterTheSave) {
  if (geteuid() != 0) GTEST_SKIP() << "needs root to give files away";
  const fs::path dir = folder("zx7_users_settings");
  writeArchive(dir / "zz.lumarch", "data/script.js", "function onInit() { }\nfunction onFrame() { exit(); }\n");
  ASSERT_EQ(chown(dir.c_str(), 1234, 5678), 0);
  ASSERT_EQ(chown((dir / "settings.js").c_str(), 1234, 5678), 0);
  ASSERT_EQ(chmod((dir / "settings.js").c_str(), 0640), 0);
  Zx7Run run(dir, kNoSound, Zx7Options().outputTo(dir.parent_path() / "zx7_users_settings.out.txt"));
  ASSERT_GT(run.pid, 0);
  EXPECT_EQ(run.waitExit(30), 0) << run.output();
  struct stat st {};
  ASSERT_EQ(stat((dir / "settings.js").c_str(), &st), 0);
  EXPECT_EQ(st.st_uid, 1234u);
  EXPECT_EQ(st.st_gid, 5678u);
  EXPECT_EQ(st.st_mode & 07777, 0640u);
  EXPECT_NE(readText(dir / "settings.js").find("\"fullscreen\" : "), std::string::npos) << readText(dir / "settings.js");
  // What the program made new in his folder is his too.
  ASSERT_EQ(stat((dir / "log.txt").c_str(), &st), 0);
  EXPECT_EQ(st.st_uid, 1234u);
  EXPECT_EQ(st.st_gid, 5678u);
}

// Thumbnails the disk will not take (a file-size limit, as a full disk): the first failure of the
// run is said on standard error (and on screen), once, however many follow.
TEST(Zx7Folder, AThumbnailThatCannotBeWrittenIsSaidOnce) {
  const fs::path dir = folder("zx7_thumbnail_full");
  writeArchive(dir / "zz.lumarch", "data/script.js",
               "function onInit() { }\n"
               "function onScenesLoaded() { createThumbnail(\"pulse\"); createThumbnail(\"pulse\"); exit(); }\n");
  Zx7Run run(dir, kNoSound, Zx7Options().outputThroughPipe().inTheChild([] {
    rlimit limit{};
    getrlimit(RLIMIT_FSIZE, &limit);
    limit.rlim_cur = 4000;  // a 128 x 128 picture takes more
    return setrlimit(RLIMIT_FSIZE, &limit) == 0;
  }));
  ASSERT_GT(run.pid, 0);
  const std::string err = run.readOutput(60);
  EXPECT_EQ(run.waitExit(30), 0) << err;
  EXPECT_EQ(count(err, "Zx7: A thumbnail could not be written (" + (dir / "thumbnails" / "pulse.png").string() +
                           ": cannot write file: File too large)"),
            1u)
      << err;
  EXPECT_FALSE(fs::exists(dir / "thumbnails" / "pulse.png"));
}

namespace {

// The user who owns the folder root runs the program in.
constexpr uid_t kUser = 1234;
constexpr gid_t kGroup = 5678;

// A fresh folder `name` with the demo and an archive whose data/script.js is `script`, and a fresh
// folder of root's at `outside` beside it (when one is named).
fs::path usersFolder(const std::string& name, const std::string& script, const fs::path& outside = {}) {
  const fs::path dir = fs::absolute(name);
  fs::remove_all(dir);
  fs::create_directories(dir);
  if (!outside.empty()) {
    fs::remove_all(outside);
    fs::create_directories(outside);
  }
  fs::copy_file(VIRELUMA_DEMO_ARCHIVE, dir / "demo.lumarch");
  writeArchive(dir / "zz.lumarch", "data/script.js", script);
  return dir;
}

// Gives the folder, its two archives and `links` (the links themselves) to the user.
void giveToUser(const fs::path& dir, std::initializer_list<fs::path> links = {}) {
  for (const fs::path& p : {dir, dir / "demo.lumarch", dir / "zz.lumarch"}) ASSERT_EQ(lchown(p.c_str(), kUser, kGroup), 0);
  for (const fs::path& p : links) ASSERT_EQ(lchown(p.c_str(), kUser, kGroup), 0);
}

// Root running the program in a user's folder that holds only the content: everything it makes there
// (settings.js, log.txt, the thumbnails folder and its pictures, screenshots) is the user's, so his
// own later runs can read, replace and append to it.
TEST(Zx7Folder, WhatRootMakesInAUsersFolderIsTheUsers) {
  if (geteuid() != 0) GTEST_SKIP() << "needs root to give files away";
  const fs::path dir = usersFolder(
      "zx7_users_new_files",
      "function onInit() { }\nfunction onScenesLoaded() { createThumbnail(\"pulse\"); screenshot(); saveSettings(); exit(); }\n");
  giveToUser(dir);
  Zx7Run run(dir, kNoSound, Zx7Options().outputTo(dir.parent_path() / "zx7_users_new_files.out.txt"));
  ASSERT_GT(run.pid, 0);
  EXPECT_EQ(run.waitExit(30), 0) << run.output();
  std::vector<std::string> made, notHis;
  for (const auto& entry : fs::recursive_directory_iterator(dir)) {
    struct stat st {};
    ASSERT_EQ(lstat(entry.path().c_str(), &st), 0);
    made.push_back(entry.path().filename().string());
    if (st.st_uid != kUser || st.st_gid != kGroup)
      notHis.push_back(entry.path().string() + " " + std::to_string(st.st_uid) + ":" + std::to_string(st.st_gid));
  }
  EXPECT_TRUE(notHis.empty()) << ::testing::PrintToString(notHis);
  for (const char* name : {"settings.js", "log.txt", "thumbnails", "pulse.png", "screenshot0000.png"})
    EXPECT_NE(std::find(made.begin(), made.end(), name), made.end()) << name << " " << readText(dir / "log.txt");
}

// Root running the program in a user's folder where the user made settings.js and log.txt links to
// files that are not his (root's own files, one empty, one a settings file): neither is written, and
// each refusal is said. His links to his own files are followed as before.
TEST(Zx7Folder, RootNeverWritesThroughAUsersLinkToAFileThatIsNotHis) {
  if (geteuid() != 0) GTEST_SKIP() << "needs root to give files away";
  const struct Row {
    const char* name;
    const char* settingsText;  // what root's file at the link's end holds
    bool rootsTargets;         // the links lead to root's files (else to the user's own)
  } rows[] = {
      {"empty", "", true},
      {"settings", "var settings = { \"kept\" : 1 };", true},
      {"his own", "var settings = { \"kept\" : 1 };", false},
  };
  for (const Row& r : rows) {
    SCOPED_TRACE(r.name);
    const std::string name = std::string("zx7_users_links_") + (r.rootsTargets ? "" : "own_") +
                             (*r.settingsText ? "settings" : "empty");
    const fs::path outside = fs::absolute(name + ".targets");
    const fs::path dir =
        usersFolder(name, "function onInit() { }\nfunction onScenesLoaded() { settings.x = 1; exit(); }\n", outside);
    std::ofstream(outside / "conf.js") << r.settingsText;
    std::ofstream(outside / "profile") << "export KEPT=1\n";
    const uid_t owner = r.rootsTargets ? 0 : kUser;
    for (const fs::path& p : {outside / "conf.js", outside / "profile"}) ASSERT_EQ(chown(p.c_str(), owner, owner), 0);
    fs::create_symlink(outside / "conf.js", dir / "settings.js");
    fs::create_symlink(outside / "profile", dir / "log.txt");
    giveToUser(dir, {dir / "settings.js", dir / "log.txt"});
    Zx7Run run(dir, kNoSound, Zx7Options().outputThroughPipe());
    ASSERT_GT(run.pid, 0);
    const std::string err = run.readOutput(60);
    EXPECT_EQ(run.waitExit(30), 0) << err;
    if (r.rootsTargets) {
      EXPECT_EQ(readText(outside / "conf.js"), r.settingsText);
      EXPECT_EQ(readText(outside / "profile"), "export KEPT=1\n");
      EXPECT_NE(err.find("The settings could not be saved: " + (dir / "settings.js").string() +
                         " could not be read at start (it leads to " + (outside / "conf.js").string() +
                         ", which belongs to another user than the link)"),
                std::string::npos)
          << err;
      EXPECT_NE(err.find("log.txt cannot be written: '" + (dir / "log.txt").string() + "': it leads to " +
                         (outside / "profile").string() + ", which belongs to another user than the link"),
                std::string::npos)
          << err;
    } else {
      EXPECT_NE(readText(outside / "conf.js").find("\"x\" : 1"), std::string::npos) << err;
      EXPECT_GT(readText(outside / "profile").size(), std::string("export KEPT=1\n").size()) << err;
    }
  }
}

// The same with a "thumbnails" link the user made to a folder of root's: no picture is made there.
TEST(Zx7Folder, RootMakesNoThumbnailThroughAUsersLinkToAFolderThatIsNotHis) {
  if (geteuid() != 0) GTEST_SKIP() << "needs root to give files away";
  const fs::path outside = fs::absolute("zx7_roots_folder");
  const fs::path dir = usersFolder("zx7_users_thumbnails_link",
                                   "function onInit() { }\nfunction onScenesLoaded() { createThumbnail(\"pulse\"); exit(); }\n",
                                   outside);
  fs::create_symlink(outside, dir / "thumbnails");
  giveToUser(dir, {dir / "thumbnails"});
  Zx7Run run(dir, kNoSound, Zx7Options().outputTo(dir.parent_path() / "zx7_users_thumbnails_link.out.txt"));
  ASSERT_GT(run.pid, 0);
  EXPECT_EQ(run.waitExit(30), 0) << run.output();
  EXPECT_TRUE(fs::is_empty(outside)) << readText(dir / "log.txt");
  EXPECT_NE(readText(dir / "log.txt").find("createThumbnail: 'thumbnails/pulse.png' not made: " +
                                           (dir / "thumbnails").string() + ": it leads to " + outside.string() +
                                           ", which belongs to another user than the link"),
            std::string::npos)
      << readText(dir / "log.txt");
}

// The same with settings.js a link the user made to a file only root may read: it is not read (its
// text would reach the user's log.txt in the load's error), the defaults are used and it is not
// saved over.
TEST(Zx7Folder, RootReadsNoSettingsThroughAUsersLinkToAFileThatIsNotHis) {
  if (geteuid() != 0) GTEST_SKIP() << "needs root to give files away";
  const fs::path outside = fs::absolute("zx7_roots_secret");
  const fs::path dir =
      usersFolder("zx7_users_secret_link", "function onInit() { }\nfunction onFrame() { exit(); }\n", outside);
  const std::string secret = "root:$6$SECRETHASH:19000:0:99999:7:::\n";
  std::ofstream(outside / "shadow") << secret;
  ASSERT_EQ(chmod((outside / "shadow").c_str(), 0600), 0);
  fs::create_symlink(outside / "shadow", dir / "settings.js");
  giveToUser(dir, {dir / "settings.js"});
  Zx7Run run(dir, kNoSound, Zx7Options().outputTo(dir.parent_path() / "zx7_users_secret_link.out.txt"));
  ASSERT_GT(run.pid, 0);
  EXPECT_EQ(run.waitExit(30), 0) << run.output();
  const std::string log = readText(dir / "log.txt");
  EXPECT_EQ(log.find("SECRETHASH"), std::string::npos) << log;
  EXPECT_NE(log.find("it leads to " + (outside / "shadow").string() + ", which belongs to another user than the link"),
            std::string::npos)
      << log;
  EXPECT_EQ(readText(outside / "shadow"), secret);
  EXPECT_EQ(fs::directory_iterator(outside)->path().filename(), "shadow");
}

}  // namespace
