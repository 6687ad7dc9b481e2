// The real library, loaded with dlopen by the test player over the visualiser, in a fresh
// installation (its data folder under XDG_DATA_HOME): the one export, the embed window, keys and
// menu commands typed into the engine window, a script's exit(), the rectangle kept in
// "settings.js" across starts, and an unload that leaves no timer, thread or window behind.
// GoogleTest goes first: X11's macros would break its headers.
#include <gtest/gtest.h>

#include <dlfcn.h>
#include <fcntl.h>
#include <sys/file.h>
#include <unistd.h>

#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <sstream>

#include "WinampPlayer.h"
#include "lumpackWriter.h"
#include "support/PluginExitRun.h"
#include "platform/FolderClaim.h"
#include "platform/win/WinMessages.h"

namespace {

namespace fs = std::filesystem;

int threadCount() {
  int n = 0;
  for ([[maybe_unused]] const auto& entry : fs::directory_iterator("/proc/self/task")) ++n;
  return n;
}

std::string readText(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream text;
  text << in.rdbuf();
  return text.str();
}

void writeText(const fs::path& path, const std::string& text) {
  fs::create_directories(path.parent_path());
  std::ofstream(path, std::ios::binary) << text;
}

TEST(WinampLibrary, ThePlayerLoadsRunsAndUnloadsTheModule) {
  const char* display = std::getenv("DISPLAY");
  ASSERT_TRUE(display && *display) << "the module's tests need an X server: run them under xvfb-run";
  // A fresh installation: the data folder holds a start-up script and nothing else.
  const fs::path xdg = fs::absolute("library-xdg");
  fs::remove_all(xdg);
  const fs::path data = xdg / "Vireluma";
  const std::string script =
      "var frames = 0;\n"
      "function onInit() { settings.vis = {}; settings.vis.time_filter = 0; }\n"
      "function onFrame() { frames = frames + 1; }\n"
      "function onKeyPress(key) { if (key == \"q\") exit(); if (key == \"c\") print(\"frames=\" + frames + \"\\n\"); }\n";
  LumpackArchive archive;
  LumpackMember member;
  member.name = "data/script.js";
  member.data.assign(script.begin(), script.end());
  archive.members.push_back(member);
  const LumpackBytes image = lumpackBuild(archive);
  writeText(data / "content.lumarch", std::string(image.begin(), image.end()));
  ASSERT_EQ(setenv("XDG_DATA_HOME", xdg.c_str(), 1), 0);

  const int windowsBefore = PluginTestHost::topLevelWindowCount();
  {
    PluginTestHost host;
    WinampPlayer player(host);
    void* library = dlopen(VIS_VIRELUMA_PATH, RTLD_NOW | RTLD_LOCAL);
    ASSERT_NE(library, nullptr) << dlerror();
    auto getHeader = reinterpret_cast<winampHeader* (*)()>(dlsym(library, "winampVisGetHeader"));
    ASSERT_NE(getHeader, nullptr);
    for (const char* hidden : {"winampGetModule", "winampPluginForTests", "_ZN14CWindowsPlugin4initEPKc", "logPrint"})
      EXPECT_EQ(dlsym(library, hidden), nullptr) << hidden << " is not exported";

    winampHeader* header = getHeader();
    EXPECT_EQ(header->version, 0x101);
    EXPECT_STREQ(header->description, "Vireluma");
    EXPECT_EQ(header->getModule(1), nullptr);
    winampModule* module = header->getModule(0);
    ASSERT_NE(module, nullptr);
    EXPECT_EQ(module->latencyMs, 25);
    EXPECT_EQ(module->waveformChannels, 2);
    player.fill(*module);
    EXPECT_EQ(module->render(module), 0) << "before the start: no engine, no quit";

    ASSERT_EQ(module->init(module), 0);
    EXPECT_EQ(player.handed, (WinRect{64, 64, 704, 544})) << "a fresh installation";
    ASSERT_NE(player.embedWindow, HWND{});
    const HWND engine{static_cast<uint64_t>(player.lastParam(kWinampRequestVisWindow))};
    ASSERT_TRUE(winIsWindow(engine));
    EXPECT_EQ(PluginTestHost::xParent(engine), winHandleValue(player.embedWindow));
    EXPECT_EQ(PluginTestHost::timerCount(), 1);
    EXPECT_NE(readText(data / "log.txt").find("myWindowState.me 0x"), std::string::npos);
    // The running engine holds its data folder, as a Zx7 there would see.
    EXPECT_EQ(FolderHold(data.string()).claim(), FolderClaim::HeldByAnother);

    for (int i = 0; i < kWinampSamples; ++i) {
      module->waveformData[0][i] = static_cast<signed char>(i - 128);
      module->waveformData[1][i] = static_cast<signed char>(127 - i);
    }
    for (int frame = 0; frame < 3; ++frame) {
      host.clock.advance(17);
      ASSERT_EQ(module->render(module), 0);
    }
    EXPECT_EQ(module->latencyMs, 17) << "the raw frame time of a 17 ms frame";

    // Typed characters: "x" reaches the player, "f" toggles full screen, "s" stays with the engine.
    host.posted.clear();
    host.sent.clear();
    for (WPARAM c : {WPARAM('x'), WPARAM('s'), WPARAM('f')}) winPostMessage(engine, WM_CHAR, c, 1);
    host.pump();
    host.clock.advance(17);
    ASSERT_EQ(module->render(module), 0);
    std::vector<WPARAM> reposted;
    for (const HostMessage& m : host.posted)
      if (m.hwnd == player.main && m.message == WM_CHAR) reposted.push_back(m.wParam);
    EXPECT_EQ(reposted, (std::vector<WPARAM>{'x', 'f'}));
    EXPECT_EQ(player.lastParam(kWinampRequestFullscreen), 1);
    EXPECT_EQ(PluginTestHost::style(engine) & ~WS_VISIBLE, 0x86000000u);
    EXPECT_EQ(PluginTestHost::xParent(engine), PluginTestHost::xRoot());
    EXPECT_FALSE(winIsWindowVisible(player.embedWindow));

    // The player's menu command 40389 toggles back into the embed window.
    winPostMessage(engine, WM_COMMAND, 40389, 0);
    host.pump();
    host.clock.advance(17);
    ASSERT_EQ(module->render(module), 0);
    EXPECT_EQ(player.lastParam(kWinampRequestFullscreen), 0);
    EXPECT_EQ(PluginTestHost::style(engine), 0x56000000u);
    EXPECT_EQ(PluginTestHost::xParent(engine), winHandleValue(player.embedWindow));
    // Back inside, the engine window covers the embed window's client area again.
    WinRect embedClient;
    ASSERT_TRUE(winGetClientRect(player.embedWindow, &embedClient));
    winSync();
    EXPECT_EQ(PluginTestHost::xGeometry(engine), embedClient);

    // While a video plays, "f" only shows the message.
    player.videoPlaying = true;
    host.sent.clear();
    winPostMessage(engine, WM_CHAR, 'F', 1);
    host.pump();
    host.clock.advance(17);
    ASSERT_EQ(module->render(module), 0);
    EXPECT_EQ(player.lastParam(kWinampRequestFullscreen), -1);
    EXPECT_EQ(PluginTestHost::style(engine), 0x56000000u);
    EXPECT_NE(readText(data / "log.txt").find("Unable to enter fullscreen mode while playing video"), std::string::npos);

    // The player pauses: keep-alive frames come from its loop, the first at 0.2 s, then one per tick.
    auto framesCounted = [&] {
      winPostMessage(engine, WM_CHAR, 'c', 1);
      host.pump();
      host.clock.advance(17);
      EXPECT_EQ(module->render(module), 0);
      const std::string text = readText(data / "log.txt");
      const size_t at = text.rfind("frames=");
      return at == std::string::npos ? -1 : std::atoi(text.c_str() + at + 7);
    };
    const int framesBefore = framesCounted();
    host.runFor(500, 50);
    EXPECT_EQ(framesCounted(), framesBefore + 1 + 7);

    // A script's exit(): 1 for that frame, then -1.
    winPostMessage(engine, WM_CHAR, 'q', 1);
    host.pump();
    host.clock.advance(17);
    EXPECT_EQ(module->render(module), 1);
    EXPECT_EQ(module->render(module), -1);

    // The player moved the embed window; the stop keeps the rectangle for the next start.
    player.state->left = 10;
    player.state->top = 20;
    player.state->right = 330;
    player.state->bottom = 260;
    module->quit(module);
    EXPECT_EQ(player.lastParam(kWinampRequestVisWindow), 0);
    EXPECT_FALSE(winIsWindow(engine));
    EXPECT_FALSE(winIsWindow(player.embedWindow));
    EXPECT_EQ(PluginTestHost::timerCount(), 0);
    EXPECT_EQ(FolderHold(data.string()).claim(), FolderClaim::Claimed) << "released when the engine stopped";
    // The first engine has set up whatever the display keeps for the process (the GL driver's
    // threads); from here on the thread count must not change.
    const int threadsBefore = threadCount();
    const std::string saved = readText(data / "settings.js");
    EXPECT_NE(saved.find("\"winamp\""), std::string::npos) << saved;
    // The engine window's placement is the embed window's client area, not the full screen's.
    EXPECT_NE(saved.find("\"width\" : 640"), std::string::npos) << saved;
    EXPECT_NE(saved.find("\"height\" : 480"), std::string::npos) << saved;

    // Another program holding the data folder alone (a Zx7's clean-up, or one that keeps it so) does
    // not hold up the start on the player's thread; the engine takes its share at a later frame.
    const int alone = ::open(data.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    ASSERT_EQ(::flock(alone, LOCK_EX | LOCK_NB), 0);
    ASSERT_EQ(module->init(module), 0);
    EXPECT_EQ(player.handed, (WinRect{10, 20, 330, 260})) << "read back from settings.js";
    ::close(alone);
    host.clock.advance(17);
    EXPECT_EQ(module->render(module), 0) << "a new engine, no quit pending";
    EXPECT_EQ(FolderHold(data.string()).claim(), FolderClaim::HeldByAnother) << "its share, taken at the frame";
    module->quit(module);

    EXPECT_EQ(dlclose(library), 0);
    EXPECT_EQ(PluginTestHost::timerCount(), 0);
    host.runFor(500, 50);  // nothing of the module is left to fire on the player's loop
    EXPECT_EQ(threadCount(), threadsBefore);
  }
  EXPECT_EQ(PluginTestHost::topLevelWindowCount(), windowsBefore);
  unsetenv("XDG_DATA_HOME");
}

// A player that ends with the module running (no quit): from main, after its visualisation thread
// ended, after dlclose, after a thread ended and a new start on main, with the thread that runs the
// module still waiting, after dlclose on that thread or on main while that thread runs it, with
// exit called on that thread or on another, and with that thread ending as main returns (its stop
// racing the process's exit). Each ends with status 0 and nothing from the sanitizers; where the
// engine's thread ended, the engine stopped there and saved its settings.
TEST(WinampLibrary, APlayerThatEndsWithoutQuitEndsCleanly) {
  expectEveryEndingClean(PLUGIN_EXIT_HOST, VIS_VIRELUMA_PATH, "winamp", [](const fs::path& xdg) {
    EXPECT_NE(readText(xdg / "Vireluma" / "settings.js").find("\"winamp\""), std::string::npos);
  });
}

// A player that ends while its visualisation thread is inside a frame (main returns, or another
// thread calls exit), many rounds: the exit destroys nothing the frame uses, and the engine is
// left as it is.
TEST(WinampLibrary, APlayerThatEndsWhileItsThreadDrawsEndsCleanly) {
  expectEveryDrawingEndingClean(PLUGIN_EXIT_HOST, VIS_VIRELUMA_PATH, "winamp", 8);
}

// A player whose visualisation thread ends with the module running after 1, 2, 4 or 6 starts on
// it, while the stop that end makes waits for good in the player's answer to its request, and main
// returns meanwhile: the exit waits for that stop once, for a bounded time, however many starts
// came before. The four players run at once, each ended (and failed) at a deadline of 20 s.
TEST(WinampLibrary, AnExitDuringAThreadsStopWaitsOnceWhateverTheStartsBefore) {
  constexpr int kDeadlineSeconds = 20;
  const int starts[] = {1, 2, 4, 6};
  std::vector<std::future<PluginExitRun>> runs;
  for (int n : starts) {
    runs.push_back(std::async(std::launch::async, [n] {
      const std::string scenario = "held-stop-" + std::to_string(n);
      return runPluginExitHost(PLUGIN_EXIT_HOST, VIS_VIRELUMA_PATH, "winamp", scenario.c_str(),
                               fs::absolute("exit-xdg-" + scenario), kDeadlineSeconds);
    }));
  }
  for (size_t i = 0; i < runs.size(); ++i) {
    SCOPED_TRACE(std::to_string(starts[i]) + " starts");
    const PluginExitRun run = runs[i].get();
    EXPECT_TRUE(run.exited) << run.output;
    EXPECT_EQ(run.status, 0) << "ended within the deadline (124: not)\n" << run.output;
    EXPECT_EQ(run.output.find("Sanitizer"), std::string::npos) << run.output;
    EXPECT_EQ(run.output.find("runtime error"), std::string::npos) << run.output;
  }
}

}  // namespace
