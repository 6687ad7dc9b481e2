// End to end: the real Zx7 in a scratch folder with the demo archive and a settings.js, under the
// test's X server. Once without a capture device (the synthetic 140 bpm beat takes over) and once
// capturing zeros (silence): the window's picture is grabbed with XGetImage (bounded waits, never
// blank); with the beat it moves, in silence it stands nearly still; key "s" writes
// screenshot0000.png; closing the window or SIGTERM ends the program with status 0, and log.txt and
// settings.js say what they should; SIGTERM while a frame does not end (a buffer swap that never
// returns) ends it with status 1, settings.js untouched, and SIGTERM while scene programs or the
// content's scripts hold a frame or the shutdown still saves. The grabs are saved as PNG beside the
// test.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <regex>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "Zx7Content.h"
#include "Zx7Run.h"
#include "graphics/image/ImageIO.h"
#include "platform/FolderClaim.h"
#include "tools/vmasm/VMAsm.h"
#include "support/PictureCompare.h"
#include "support/FileText.h"
#include "support/XInput.h"
#include <X11/Xatom.h>
#include <X11/Xutil.h>

namespace {

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;
using Picture = testsupport::Picture;  // RGB, top row first

std::string readText(const std::filesystem::path& path) { return testsupport::readFileText(path); }

size_t count(const std::string& text, const std::string& part) {
  size_t n = 0;
  for (size_t at = text.find(part); at != std::string::npos; at = text.find(part, at + 1)) ++n;
  return n;
}

double difference(const Picture& a, const Picture& b) { return testsupport::pictureDifference(a, b); }
double brightness(const Picture& p) { return testsupport::pictureBrightness(p); }

class Zx7Test : public ::testing::Test {
protected:
  // A scratch folder with the demo archive and the settings: a 320 x 240 window showing `scene`.
  fs::path folder(const std::string& name, const std::string& scene) {
    const fs::path dir = fs::absolute(name);
    fs::remove_all(dir);
    fs::create_directories(dir);
    fs::copy_file(VIRELUMA_DEMO_ARCHIVE, dir / "demo.lumarch");
    std::ofstream(dir / "settings.js") << "var settings = { \"window\" : { \"width\" : 320, \"height\" : 240 },"
                                          " \"demo\" : { \"scene\" : \"" + scene + "\" } };";
    return dir;
  }

  // The pictures of one run over two seconds, once its first picture is there and the loading
  // screen has faded out (one second).
  std::vector<Picture> watch(Zx7Run& run, const std::string& name) {
    EXPECT_GT(brightness(run.firstPicture()), 4.0) << readText(run.dir / "log.txt");
    std::this_thread::sleep_for(std::chrono::milliseconds(1500));
    std::vector<Picture> pictures{run.grab()};
    for (int i = 1; i <= 2; ++i) {
      std::this_thread::sleep_for(std::chrono::seconds(1));
      pictures.push_back(run.grab());
    }
    for (size_t i = 0; i < pictures.size(); ++i) run.save(pictures[i], name + "_" + std::to_string(i) + ".png");
    return pictures;
  }

  // Closing the window (or SIGTERM, which ends the loop the same way) ends the program with 0; the
  // log and the settings tell the rest.
  void closeAndCheck(Zx7Run& run, const std::vector<std::string>& allowedWarnings, bool bySignal = false) {
    if (bySignal)
      run.signal(SIGTERM);
    else
      run.close();
    EXPECT_EQ(run.waitExit(30), 0) << readText(run.dir / "stdout.txt");
    const std::string log = readText(run.dir / "log.txt");
    for (const char* bad : {"ERR ", "!!! ", "JS Error"}) EXPECT_EQ(log.find(bad), std::string::npos) << log;
    std::istringstream lines(log);
    for (std::string line; std::getline(lines, line);) {
      if (line.find("warn") == std::string::npos && line.find("WRN") == std::string::npos) continue;
      bool allowed = false;
      for (const std::string& w : allowedWarnings) allowed = allowed || line.find(w) != std::string::npos;
      EXPECT_TRUE(allowed) << line;
    }
    const std::string settings = readText(run.dir / "settings.js");
    EXPECT_NE(settings.find("\"width\" : 320"), std::string::npos) << settings;
    EXPECT_NE(settings.find("\"height\" : 240"), std::string::npos) << settings;
    EXPECT_NE(settings.find("\"frames\" : "), std::string::npos) << settings;
  }
};

TEST_F(Zx7Test, WithoutACaptureDeviceTheBeatMovesThePicture) {
  const fs::path dir = folder("zx7_beat", "pulse");
  Zx7Run run(dir, "# no PCM at all\n");
  ASSERT_GT(run.pid, 0);
  ASSERT_NE(run.dpy, nullptr);
  ASSERT_TRUE(run.findWindow()) << readText(dir / "stdout.txt") << readText(dir / "log.txt");
  const std::vector<Picture> beat = watch(run, "zx7_beat");
  EXPECT_GT(difference(beat[0], beat[1]), 1.0);
  EXPECT_GT(difference(beat[1], beat[2]), 1.0);

  closeAndCheck(run, {"SoundIn failed - replacing with Fake sound", "Failed to open waveform input device",
                      "Couldn't stop wave device input"});
  EXPECT_NE(readText(dir / "log.txt").find("SoundIn failed - replacing with Fake sound"), std::string::npos);
}

// In silence the picture stands still, so the screenshot that key "s" writes must be that picture,
// upright.
TEST_F(Zx7Test, CapturingSilenceThePictureStandsStillAndKeySWritesItUpright) {
  const fs::path dir = folder("zx7_silence", "spectrum");
  Zx7Run run(dir,
             "pcm.default {\n  type file\n  slave.pcm { type null }\n  file \"/dev/null\"\n  infile \"/dev/zero\"\n"
             "  format \"raw\"\n}\n");
  ASSERT_GT(run.pid, 0);
  ASSERT_NE(run.dpy, nullptr);
  ASSERT_TRUE(run.findWindow()) << readText(dir / "stdout.txt") << readText(dir / "log.txt");
  const std::vector<Picture> silent = watch(run, "zx7_silence");
  EXPECT_LT(difference(silent[0], silent[1]), 0.5);
  EXPECT_LT(difference(silent[1], silent[2]), 0.5);
  run.sendKey(XK_s);
  const fs::path shotPath = dir / "screenshot0000.png";
  const auto deadline = Clock::now() + std::chrono::seconds(10);
  while (!fs::exists(shotPath) && Clock::now() < deadline) std::this_thread::sleep_for(std::chrono::milliseconds(50));
  std::this_thread::sleep_for(std::chrono::milliseconds(200));  // written whole by then
  const std::string png = readText(shotPath);
  std::unique_ptr<CImage> shot =
      imageDecodePng(reinterpret_cast<const unsigned char*>(png.data()), png.size(), "screenshot0000.png");
  ASSERT_NE(shot, nullptr);
  ASSERT_EQ(shot->width, run.width);
  ASSERT_EQ(shot->height, run.height);
  const Picture upright(shot->data, shot->data + shot->byteSize());
  Picture flipped;
  for (int y = shot->height - 1; y >= 0; --y)
    flipped.insert(flipped.end(), shot->data + shot->rowBytes() * size_t(y), shot->data + shot->rowBytes() * size_t(y + 1));
  const Picture now = run.grab();
  EXPECT_LT(difference(upright, now), 1.0);
  EXPECT_GT(difference(flipped, now), 4.0);
  closeAndCheck(run, {}, true);
  EXPECT_EQ(readText(dir / "log.txt").find("SoundIn failed"), std::string::npos);
}

// Without an X server the program cannot open its window: it says why (which DISPLAY it tried, or
// that none is set) and how to run it anyway, on stderr and in log.txt, and ends with an error.
TEST_F(Zx7Test, WithoutAnXDisplayItSaysSoAndHowToRunIt) {
  struct Case {
    const char* name;
    const char* display;
    const char* says;
  };
  const Case cases[] = {
      {"display that does not exist", ":987", "DISPLAY=\":987\""},
      {"no display set", "", "DISPLAY is not set"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const fs::path dir = folder(std::string("zx7_nodisplay") + (*c.display ? "_named" : "_unset"), "pulse");
    Zx7Run run(dir, "# no PCM at all\n", Zx7Options().onDisplay(c.display));
    ASSERT_GT(run.pid, 0);
    ASSERT_NE(run.waitExit(30), -1);
    EXPECT_NE(run.waitExit(1), 0);
    const std::string err = readText(dir / "stdout.txt");
    const std::string log = readText(dir / "log.txt");
    for (const std::string& text : {err, log}) {
      EXPECT_NE(text.find("No X display could be opened"), std::string::npos) << text;
      EXPECT_NE(text.find(c.says), std::string::npos) << text;
    }
    EXPECT_NE(err.find("scripts/run"), std::string::npos) << err;
    EXPECT_EQ(err.find("\n\n"), std::string::npos) << "a blank line in:\n" << err;
  }
}

// The X server ending under the program (the session closes, Ctrl+C reaches xvfb-run's server
// too): it ends with status 1 and says why on stderr, instead of crashing on its way out.
TEST_F(Zx7Test, WhenItsXServerEndsItStopsWithStatusOneAndSaysWhy) {
  OwnXServer server;
  ASSERT_FALSE(server.name.empty()) << "Xvfb did not start";
  const fs::path dir = folder("zx7_server_ends", "pulse");
  Zx7Run run(dir, "# no PCM at all\n", Zx7Options().onDisplay(server.name.c_str()));
  ASSERT_GT(run.pid, 0);
  const auto deadline = Clock::now() + std::chrono::seconds(30);
  while (Clock::now() < deadline && !run.exitedNow() &&
         readText(dir / "log.txt").find("Inserting scene 'pulse'") == std::string::npos)
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
  ASSERT_FALSE(run.exitedNow()) << readText(dir / "stdout.txt");
  std::this_thread::sleep_for(std::chrono::milliseconds(300));  // a few frames of the scene
  server.end();
  EXPECT_EQ(run.waitExit(30), 1) << readText(dir / "stdout.txt");
  const std::string err = readText(dir / "stdout.txt");
  EXPECT_NE(err.find("X connection to " + server.name + " lost"), std::string::npos) << err;
}

// An archive whose start-up script points the update client at its own server and key and saves:
// settings.js keeps the user's host and key, through the script's save and the one at shutdown.
TEST_F(Zx7Test, AContentScriptCannotChangeTheUpdateHostOrKey) {
  const fs::path dir = folder("zx7_updater_keys", "pulse");
  const std::string userKey(64, 'a');
  std::ofstream(dir / "settings.js") << "var settings = { \"window\" : { \"width\" : 320, \"height\" : 240 },"
                                        " \"updater\" : { \"host\" : \"updates.example\", \"public_key\" : \"" +
                                            userKey + "\" } };";
  writeArchive(dir / "zz.lumarch", "data/script.js",
               "function onInit() { settings.updater={}; settings.updater.host=\"evil.example\"; "
               "settings.updater.public_key=\"" + std::string(64, 'c') + "\"; saveSettings(); }\n"
               "function onFrame() { exit(); }\n");
  Zx7Run run(dir, "# no PCM at all\n");
  ASSERT_GT(run.pid, 0);
  EXPECT_EQ(run.waitExit(30), 0) << readText(dir / "stdout.txt");
  const std::string settings = readText(dir / "settings.js");
  EXPECT_NE(settings.find("\"host\" : \"updates.example\""), std::string::npos) << settings;
  EXPECT_NE(settings.find("\"public_key\" : \"" + userKey + "\""), std::string::npos) << settings;
  EXPECT_EQ(settings.find("evil"), std::string::npos) << settings;
  const std::string log = readText(dir / "log.txt");
  for (const char* key : {"updater.host", "updater.public_key"})
    EXPECT_NE(log.find(std::string("CSettings - a script's change to ") + key + " is dropped"), std::string::npos)
        << log;
}

// SIGTERM while a frame does not end (here a buffer swap that stops returning, as a driver's may:
// nothing the content runs can hold a frame past a stop any more): the program still ends, with
// status 1 and a line on stderr, without saving the settings. (A frame that ends answers as closing
// the window does.)
TEST_F(Zx7Test, SigtermWhileAFrameDoesNotEndStillEndsItWithoutSaving) {
  const fs::path dir = folder("zx7_frame_hangs", "pulse");
  const std::string settingsBefore = readText(dir / "settings.js");

  Zx7Run run(dir, "# no PCM at all\n", Zx7Options().inTheChild([] {
    // The sanitizers' runtime would refuse a library loaded before it.
    const char* asan = std::getenv("ASAN_OPTIONS");
    setenv("ASAN_OPTIONS", (std::string(asan ? asan : "") + ":verify_asan_link_order=0").c_str(), 1);
    return setenv("LD_PRELOAD", ZX7_GL_STALL, 1) == 0;
  }));
  ASSERT_GT(run.pid, 0);
  ASSERT_TRUE(run.findWindow()) << readText(dir / "stdout.txt");
  std::ofstream(dir / "gl-stall") << "";
  // The next swap does not return; a second is ample to be inside it.
  std::this_thread::sleep_for(std::chrono::seconds(1));
  ASSERT_FALSE(run.exitedNow()) << readText(dir / "stdout.txt");
  run.signal(SIGTERM);
  EXPECT_EQ(run.waitExit(30), 1) << readText(dir / "stdout.txt");
  const std::string err = readText(dir / "stdout.txt");
  EXPECT_NE(err.find("Zx7: no answer within 2 s of the stop signal"), std::string::npos) << err;
  EXPECT_EQ(readText(dir / "settings.js"), settingsBefore);
}

// SIGTERM while one hook's inserts hold the frame (forty scenes whose "V init()" never ends, from
// onScenesLoaded): the scene programs stop at once, the frame ends, and the program ends as closing
// the window does: status 0, the settings saved, one line naming the scenes put off.
TEST_F(Zx7Test, SigtermWhileScenesHoldTheFrameStillSavesTheSettings) {
  const fs::path dir = folder("zx7_scenes_hold", "pulse");
  std::string error;
  const std::vector<int32_t> words = vmasm::assemble(
      ".func \"V init()\"\nloop:\n    J loop\n.func \"V render()\"\n    RETURN\n.func \"V kill()\"\n    RETURN\n", &error);
  ASSERT_FALSE(words.empty()) << error;
  std::string list = "<SceneList>";
  for (int i = 0; i < 40; ++i) list += "<Scene id=\"L" + std::to_string(i) + "\"><Filename>hang.bin</Filename></Scene>";
  list += "</SceneList>";
  Zx7Members members;
  auto add = [&](const std::string& name, const std::string& text) { members.emplace_back(name, text); };
  add("scenes/hang.xml", list);
  add("scenes/hang.bin", std::string(reinterpret_cast<const char*>(words.data()), words.size() * 4));
  add("data/script.js", "function onInit() { }\nfunction onFrame() { }\n"
                        "function onScenesLoaded() { for (var i = 0; i < 40; i++) renderSceneInsert('L' + i, -1); }\n");
  writeArchive(dir / "zz.lumarch", members);

  Zx7Run run(dir, "# no PCM at all\n");
  ASSERT_GT(run.pid, 0);
  const auto deadline = Clock::now() + std::chrono::seconds(30);
  while (Clock::now() < deadline && !run.exitedNow() &&
         readText(dir / "log.txt").find("Inserting scene 'L0'") == std::string::npos)
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  ASSERT_FALSE(run.exitedNow()) << readText(dir / "stdout.txt");
  run.signal(SIGTERM);
  EXPECT_EQ(run.waitExit(30), 0) << readText(dir / "stdout.txt") << readText(dir / "log.txt");
  const std::string log = readText(dir / "log.txt");
  // L0 was stopped inside its "V init()", not timed out; the others were refused.
  EXPECT_NE(log.find("Stopping: scene programs cut short: L0 (V init()), L1 (V init()), "), std::string::npos) << log;
  EXPECT_EQ(log.find("VM timed out"), std::string::npos) << log;
  // The shutdown's save writes the window's placement.
  const std::string settings = readText(dir / "settings.js");
  EXPECT_NE(settings.find("\"fullscreen\" : "), std::string::npos) << settings;
}

// Content whose script takes the time: ten listed scenes whose "Inputs" key, which the render tree
// reads every frame, computes for some 0.4 s; five whose "V kill()" runs some 0.6 s of script
// (jsExec) at the shutdown. The frame's keys share its 2 s, the kills and their scripts the
// shutdown's, and a stop request cuts them all: SIGTERM ends the program as closing the window does,
// status 0 and the settings saved within its 2 s (before: frames of 4 s or a shutdown of 3 s held the
// stop, and it ended with status 1, unsaved). The line about a frame's time names the key that
// took it (before: the "UI" scene's render it starved, and the frame hook).
TEST_F(Zx7Test, SigtermSavesWhateverTheContentsScriptsTake) {
  const struct {
    const char* name;
    const char* data;        // each scene's Data
    const char* killScript;  // what each scene's "V kill()" runs with jsExec ("": nothing)
    int scenes;
    const char* waitFor;     // in log.txt before the signal
    const char* saidBefore;  // a pattern log.txt holds at the end
  } cases[] = {
      {"heavy Data keys", "<Data><Inputs type=\"js\">heavy(1, 250)</Inputs></Data>", "", 10,
       "was used up; put off or given up: ", "The longest call of that frame: H[0-9] \\(Data key 'Inputs', [0-9]+ ms\\)"},
      {"heavy kill scripts", "", "heavy(0, 400)", 5, "Inserting scene 'H4'",
       "Stopping: scene programs cut short: H0 \\(jsExec\\), H0 \\(V kill\\(\\)\\)"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const fs::path dir = folder(std::string("zx7_heavy_") + (c.killScript[0] ? "kills" : "keys"), "pulse");
    std::string program = ".native js \"V jsExec(*I)\"\n.func \"V init()\"\n    RETURN\n.func \"V render()\"\n    RETURN\n"
                          ".func \"V kill()\"\n";
    if (c.killScript[0]) program = ".string k \"" + std::string(c.killScript) + "\"\n" + program + "    LITERAL k\n    NATIVE js\n";
    std::string error;
    const std::vector<int32_t> words = vmasm::assemble(program + "    RETURN\n", &error);
    ASSERT_FALSE(words.empty()) << error;
    std::string list = "<SceneList>";
    for (int i = 0; i < c.scenes; ++i) {
      std::string data = c.data;
      if (i == 0 && data.find("heavy(1") != std::string::npos) data.replace(data.find("heavy(1"), 7, "heavy(0");
      list += "<Scene id=\"H" + std::to_string(i) + "\"><Filename>heavy.bin</Filename>" + data + "</Scene>";
    }
    list += "</SceneList>";
    Zx7Members members;
    auto add = [&](const std::string& name, const std::string& text) { members.emplace_back(name, text); };
    add("scenes/heavy.xml", list);
    add("scenes/heavy.bin", std::string(reinterpret_cast<const char*>(words.data()), words.size() * 4));
    // heavy(v, n): n * 900 calls (some 1.6 us each, two units of a run's work), then v.
    add("data/script.js", "function f(a, b, c, d, e, g, h, i) { return a; }\nfunction heavy(v, n) { var k = 0;"
                          " for (var a = 0; a < n; a++) { for (var b = 0; b < 900; b++) { k = f(k, b, a, 1, 2, 3, 4, 5); } }"
                          " return v; }\nfunction onInit() { }\nfunction onFrame() { }\n"
                          "function onScenesLoaded() { for (var i = 0; i < " + std::to_string(c.scenes) +
                          "; i++) renderSceneInsert('H' + i, -1); }\n");
    writeArchive(dir / "zz.lumarch", members);

    Zx7Run run(dir, "# no PCM at all\n");
    ASSERT_GT(run.pid, 0);
    const auto deadline = Clock::now() + std::chrono::seconds(60);
    while (Clock::now() < deadline && !run.exitedNow() && readText(dir / "log.txt").find(c.waitFor) == std::string::npos)
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
    ASSERT_FALSE(run.exitedNow()) << readText(dir / "stdout.txt");
    ASSERT_NE(readText(dir / "log.txt").find(c.waitFor), std::string::npos) << readText(dir / "log.txt");
    run.signal(SIGTERM);
    EXPECT_EQ(run.waitExit(30), 0) << readText(dir / "stdout.txt") << readText(dir / "log.txt");
    EXPECT_EQ(readText(dir / "stdout.txt").find("no answer within 2 s"), std::string::npos) << readText(dir / "stdout.txt");
    const std::string log = readText(dir / "log.txt");
    EXPECT_TRUE(std::regex_search(log, std::regex(c.saidBefore))) << log;
    EXPECT_EQ(log.find("JS Error"), std::string::npos) << log;
    // The shutdown's save writes the window's placement.
    const std::string settings = readText(dir / "settings.js");
    EXPECT_NE(settings.find("\"fullscreen\" : "), std::string::npos) << settings;
  }
}

// The signals a desktop sends to end a program (the terminal closing, Ctrl+C) end it as closing the
// window does: status 0, the settings saved. Under nohup the terminal closing does not end it.
TEST_F(Zx7Test, TheTerminalClosingOrCtrlCEndsItWithTheSettingsSaved) {
  struct Case {
    const char* name;
    int signal;
    void (*inChild)();
    bool ends;
  };
  const Case cases[] = {
      {"SIGHUP", SIGHUP, nullptr, true},
      {"SIGINT", SIGINT, nullptr, true},
      {"SIGHUP under nohup", SIGHUP, [] { signal(SIGHUP, SIG_IGN); }, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const fs::path dir = folder("zx7_signal", "pulse");
    Zx7Run run(dir, "# no PCM at all\n", Zx7Options().inTheChild([&] {
      if (c.inChild) c.inChild();
      return true;
    }));
    ASSERT_GT(run.pid, 0);
    const auto deadline = Clock::now() + std::chrono::seconds(30);
    while (Clock::now() < deadline && !run.exitedNow() &&
           readText(dir / "log.txt").find("Inserting scene 'pulse'") == std::string::npos)
      std::this_thread::sleep_for(std::chrono::milliseconds(100));
    ASSERT_FALSE(run.exitedNow()) << readText(dir / "stdout.txt");
    run.signal(c.signal);
    if (!c.ends) {
      EXPECT_EQ(run.waitExit(1), -1);
      run.signal(SIGTERM);
    }
    EXPECT_EQ(run.waitExit(30), 0) << readText(dir / "stdout.txt");
    // The shutdown's save writes the window's placement.
    const std::string settings = readText(dir / "settings.js");
    EXPECT_NE(settings.find("\"fullscreen\" : "), std::string::npos) << settings;
  }
}

// A file-size limit the settings do not fit in (as a full disk): the program ends as usual and says
// on stderr that the settings could not be saved, and why; the old settings.js stays.
TEST_F(Zx7Test, SettingsThatCannotBeWrittenAreSaidOnStandardError) {
  const fs::path dir = folder("zx7_file_limit", "pulse");
  writeArchive(dir / "zz.lumarch", "data/script.js", "function onInit() { }\nfunction onFrame() { exit(); }\n");
  const std::string before = readText(dir / "settings.js");
  Zx7Run run(dir, "# no PCM at all\n", Zx7Options().outputThroughPipe().inTheChild([] {
    rlimit limit{};
    getrlimit(RLIMIT_FSIZE, &limit);
    limit.rlim_cur = 200;  // the settings as saved take more
    return setrlimit(RLIMIT_FSIZE, &limit) == 0;
  }));
  ASSERT_GT(run.pid, 0);
  const std::string err = run.readOutput(30);
  EXPECT_EQ(run.waitExit(30), 0) << err;
  EXPECT_NE(err.find("Zx7: The settings could not be saved: " + (dir / "settings.js").string() +
                     ": cannot write file: File too large"),
            std::string::npos)
      << err;
  EXPECT_EQ(readText(dir / "settings.js"), before);
}

// Waits (bounded) until log.txt of `dir` holds `text`, or the run ends.
bool logShows(Zx7Run& run, const std::string& text) {
  const auto deadline = Clock::now() + std::chrono::seconds(30);
  while (Clock::now() < deadline && !run.exitedNow()) {
    if (readText(run.dir / "log.txt").find(text) != std::string::npos) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
  }
  return readText(run.dir / "log.txt").find(text) != std::string::npos;
}

// Two programs in one folder: the first removes what a save cut short left behind; the second says
// that another holds the folder, names itself on each of its lines, and leaves the temporaries (the
// first may be writing them) alone.
TEST_F(Zx7Test, ASecondProgramInTheFolderSaysSoAndTellsItsLinesApart) {
  const fs::path dir = folder("zx7_two", "pulse");
  fs::create_directories(dir / "thumbnails");
  const std::vector<fs::path> stale = {
      dir / "settings.js.tmp-vireluma-AbC123", dir / "screenshot0002.png.tmp-vireluma-x1y2z3",
      dir / "new.lumarch.tmp-vireluma-Q1w2E3", dir / "thumbnails/pulse.png.tmp-vireluma-Zz0099"};
  for (const fs::path& path : stale) std::ofstream(path) << "cut short";
  // The user's own files, named like temporaries but not in the engine's form: all stay.
  const std::vector<fs::path> kept = {dir / "notes.txt.tmp-vireluma-AbC123", dir / "notes.lumarch.tmp-backup",
                                      dir / "screenshot_album.png.tmp-2024v1", dir / "thumbnails/holiday.png.tmp-Paris1"};
  for (const fs::path& path : kept) std::ofstream(path) << "not ours";

  Zx7Run first(dir, "# no PCM at all\n");
  ASSERT_GT(first.pid, 0);
  ASSERT_TRUE(logShows(first, "Inserting scene 'pulse'")) << readText(dir / "stdout.txt") << readText(dir / "log.txt");
  for (const fs::path& path : stale) EXPECT_FALSE(fs::exists(path)) << path;
  for (const fs::path& path : kept) EXPECT_TRUE(fs::exists(path)) << path;
  EXPECT_TRUE(readText(dir / "log.txt").find("[pid ") == std::string::npos);

  const fs::path live = dir / "settings.js.tmp-vireluma-Live01";  // as if the first were saving now
  std::ofstream(live) << "being written";
  const fs::path secondDir = dir / "second";
  fs::create_directories(secondDir);
  // The same folder, its own output.
  Zx7Run second(dir, "# no PCM at all\n", Zx7Options().outputTo(secondDir / "stdout.txt"));
  ASSERT_GT(second.pid, 0);
  const std::string tag = "[pid " + std::to_string(second.pid) + "] ";
  second.dir = dir;
  EXPECT_TRUE(logShows(second, tag + "Another program holds the folder " + dir.string() + "/"))
      << readText(dir / "log.txt");
  EXPECT_TRUE(logShows(second, tag + "Inserting scene 'pulse'")) << readText(dir / "log.txt");
  EXPECT_TRUE(fs::exists(live));
  EXPECT_NE(readText(secondDir / "stdout.txt").find("Another program holds the folder"), std::string::npos)
      << readText(secondDir / "stdout.txt");

  second.signal(SIGTERM);
  EXPECT_EQ(second.waitExit(30), 0);
  first.signal(SIGTERM);
  EXPECT_EQ(first.waitExit(30), 0);
  // Every line of the second names it; the first's name nobody.
  std::istringstream lines(readText(dir / "log.txt"));
  int tagged = 0;
  for (std::string line; std::getline(lines, line);) {
    if (line.find("[pid ") == std::string::npos) continue;
    EXPECT_NE(line.find(tag), std::string::npos) << line;
    ++tagged;
  }
  EXPECT_GT(tagged, 5);
}

// A plug-in's engine running in the folder (its hold on its data folder, taken here as the engine
// adapter takes it): Zx7 says that another program holds the folder and leaves the temporaries,
// which the engine may be writing.
TEST_F(Zx7Test, AZx7BesideAPluginsEngineLeavesItsTemporaries) {
  const fs::path dir = folder("zx7_beside_plugin", "pulse");
  const fs::path live = dir / "settings.js.tmp-vireluma-Live02";
  std::ofstream(live) << "being written";
  FolderHold engine(dir.string());
  ASSERT_EQ(engine.claim(), FolderClaim::Claimed);
  Zx7Run run(dir, "# no PCM at all\n");
  ASSERT_GT(run.pid, 0);
  const std::string tag = "[pid " + std::to_string(run.pid) + "] ";
  EXPECT_TRUE(logShows(run, tag + "Another program holds the folder " + dir.string() + "/")) << readText(dir / "log.txt");
  EXPECT_TRUE(logShows(run, tag + "Inserting scene 'pulse'")) << readText(dir / "log.txt");
  EXPECT_TRUE(fs::exists(live));
  run.signal(SIGTERM);
  EXPECT_EQ(run.waitExit(30), 0);
}

// Folder names that reach exactly `length` characters from `start`, each at most 200 long.
std::vector<std::string> namesUpTo(size_t start, size_t length, char letter) {
  std::vector<std::string> names;
  for (size_t at = start; at < length;) {
    const size_t left = length - at - 1;  // after the "/"
    const size_t size = left <= 200 ? left : std::min<size_t>(200, left - 20);
    names.emplace_back(size, letter);
    at += 1 + size;
  }
  return names;
}

// A folder whose path runs past 1024 characters, and the folder those first 1024 name: Zx7 in the
// deep one takes it whole as its base folder. The other must see nothing of the run.
TEST_F(Zx7Test, AFolderPastOneThousandCharactersIsTheBaseFolderWhole) {
  const fs::path top = fs::absolute("zx7_deep");
  fs::remove_all(top);
  fs::path cut = top;
  for (const std::string& name : namesUpTo(top.string().size(), 1024, 'c')) cut /= name;
  fs::path dir = cut;
  for (const std::string& name : namesUpTo(1024, 1600, 'd')) dir /= name;
  ASSERT_EQ(cut.string().size(), 1024u);
  ASSERT_EQ(dir.string().size(), 1600u);
  fs::create_directories(dir);
  fs::copy_file(VIRELUMA_DEMO_ARCHIVE, dir / "demo.lumarch");
  std::ofstream(dir / "settings.js") << "var settings = { \"window\" : { \"width\" : 320, \"height\" : 240 },"
                                        " \"demo\" : { \"scene\" : \"pulse\" } };";
  {
    Zx7Run run(dir, "# no PCM at all\n");
    ASSERT_GT(run.pid, 0);
    ASSERT_NE(run.dpy, nullptr);
    ASSERT_TRUE(run.findWindow()) << readText(dir / "stdout.txt") << readText(cut / "log.txt");
    EXPECT_GT(brightness(run.firstPicture()), 4.0) << readText(dir / "log.txt");
    EXPECT_EQ(run.width, 320);  // the settings of the deep folder
    closeAndCheck(run, {"SoundIn failed - replacing with Fake sound", "Failed to open waveform input device",
                        "Couldn't stop wave device input"});
  }
  EXPECT_NE(readText(dir / "log.txt").find("CSettings - loading " + (dir / "settings.js").string()),
            std::string::npos);
  std::vector<std::string> inCut;
  for (const auto& entry : fs::directory_iterator(cut)) inCut.push_back(entry.path().filename().string());
  EXPECT_EQ(inCut, std::vector<std::string>{std::string(200, 'd')});
  fs::remove_all(top);
}

// Runs Zx7 in top/names... (each name created if missing and entered in turn, so that a path too
// long for one call can be reached) without an X display, its standard error in top/stderr.txt;
// its exit status, or -1 when it had not ended after 20 s (it is killed then).
int runEntering(const fs::path& top, const std::vector<std::string>& names) {
  const pid_t pid = fork();
  if (pid == 0) {
    if (chdir(top.c_str()) != 0) _exit(127);
    const int out = open((top / "stderr.txt").c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    if (out >= 0) dup2(out, 2);
    unsetenv("DISPLAY");
    for (const std::string& name : names)
      if ((mkdir(name.c_str(), 0755) != 0 && errno != EEXIST) || chdir(name.c_str()) != 0) _exit(127);
    execl(ZX7_PATH, "Zx7", static_cast<char*>(nullptr));
    _exit(127);
  }
  if (pid < 0) return -1;
  int status = 0;
  pid_t ended = 0;
  for (auto deadline = Clock::now() + std::chrono::seconds(20); ended == 0 && Clock::now() < deadline;) {
    ended = waitpid(pid, &status, WNOHANG);
    if (ended == 0) std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
  if (ended == 0) {
    kill(pid, SIGKILL);
    waitpid(pid, &status, 0);
    return -1;
  }
  return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
}

// A folder too long for the system to open files in by their full names: Zx7 says so on its
// standard error and ends without touching any folder.
TEST_F(Zx7Test, AFolderTooLongToOpenFilesInIsRefused) {
  const fs::path top = fs::absolute("zx7_too_deep");
  fs::remove_all(top);
  fs::path cut = top;
  std::vector<std::string> names = namesUpTo(top.string().size(), 1024, 'c');
  for (const std::string& name : names) cut /= name;
  for (const std::string& name : namesUpTo(1024, 5000, 'd')) names.push_back(name);
  fs::create_directories(cut);
  std::ofstream(cut / "settings.js") << "var settings = { };";
  EXPECT_EQ(runEntering(top, names), 1) << "Zx7 started in a folder it cannot use";
  EXPECT_NE(readText(top / "stderr.txt").find("Zx7: the current folder's path is too long"), std::string::npos)
      << readText(top / "stderr.txt");
  EXPECT_FALSE(fs::exists(cut / "log.txt"));
  EXPECT_EQ(readText(cut / "settings.js"), "var settings = { };");
  // Removed from the inside out: the deepest names are too long for one call.
  const pid_t remover = fork();
  if (remover == 0) {
    execlp("rm", "rm", "-rf", top.c_str(), static_cast<char*>(nullptr));
    _exit(127);
  }
  ASSERT_GT(remover, 0);  // waitpid(-1) would await any child
  waitpid(remover, nullptr, 0);
}

// A folder whose name holds a "\": the log would take it for a folder separator and write log.txt
// into another folder (a/b for a\b). Zx7 says so on its standard error and ends without writing
// anywhere.
TEST_F(Zx7Test, AFolderWhoseNameHoldsABackslashIsRefused) {
  const fs::path top = fs::absolute("zx7_backslash");
  fs::remove_all(top);
  fs::create_directories(top / "a" / "b");
  EXPECT_EQ(runEntering(top, {"a\\b"}), 1);
  EXPECT_NE(readText(top / "stderr.txt").find("Zx7: the current folder's path holds a \"\\\""), std::string::npos)
      << readText(top / "stderr.txt");
  EXPECT_FALSE(fs::exists(top / "a" / "b" / "log.txt"));
  EXPECT_FALSE(fs::exists(top / "a\\b" / "log.txt"));
  EXPECT_FALSE(fs::exists(top / "a\\b" / "settings.js"));
  fs::remove_all(top);
}

// A capture device that delivers and then stops (ALSA's file plug-in reading a FIFO whose writer
// stays open and silent, so the read waits inside the plug-in for good): the stall is said once in
// log.txt, and the program still ends, with status 0 and its settings saved, on the script's exit(),
// on closing the window and on SIGTERM; no line says the settings were not saved.
TEST_F(Zx7Test, AStalledCaptureDeviceHoldsNoEnd) {
  enum class End { ScriptExit, CloseWindow, Signal };
  const struct {
    const char* what;
    End end;
  } cases[] = {{"the script's exit()", End::ScriptExit}, {"closing the window", End::CloseWindow}, {"SIGTERM", End::Signal}};
  const std::string stall = "Wave input delivered nothing for 3 s; the sound falls to silence until it delivers again";
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    const fs::path dir = folder("zx7_stalled_capture", "pulse");
    if (c.end == End::ScriptExit)
      writeArchive(dir / "zz.lumarch", "data/script.js",
                   "var t = 0;\nfunction onInit() { }\nfunction onFrame() { t = t + timePass; if (t > 5) exit(); }\n");
    const fs::path fifo = dir / "capture.fifo";
    ASSERT_EQ(mkfifo(fifo.c_str(), 0644), 0);
    const int writer = ::open(fifo.c_str(), O_RDWR | O_NONBLOCK | O_CLOEXEC);  // open and silent for good
    ASSERT_GE(writer, 0);
    const std::vector<char> eightBlocks(8 * 1024, 0);
    ASSERT_EQ(::write(writer, eightBlocks.data(), eightBlocks.size()), static_cast<ssize_t>(eightBlocks.size()));
    Zx7Run run(dir, "pcm.default {\n  type file\n  slave.pcm { type null }\n  file \"/dev/null\"\n  infile \"" +
                        fifo.string() + "\"\n  format \"raw\"\n}\n");
    ASSERT_GT(run.pid, 0);
    if (c.end != End::ScriptExit) {
      EXPECT_TRUE(logShows(run, stall)) << readText(dir / "log.txt");
      if (c.end == End::CloseWindow) {
        ASSERT_TRUE(run.findWindow()) << readText(dir / "stdout.txt");
        run.close();
      } else {
        run.signal(SIGTERM);
      }
    }
    EXPECT_EQ(run.waitExit(30), 0) << readText(dir / "stdout.txt");
    ::close(writer);
    const std::string err = readText(dir / "stdout.txt");
    EXPECT_EQ(err.find("without saving"), std::string::npos) << err;
    const std::string log = readText(dir / "log.txt");
    size_t said = 0;
    for (size_t at = log.find(stall); at != std::string::npos; at = log.find(stall, at + 1)) ++said;
    EXPECT_EQ(said, 1u) << log;
    EXPECT_NE(log.find("Closed Wave Input"), std::string::npos) << log;
    // The shutdown's save writes the window's placement.
    const std::string settings = readText(dir / "settings.js");
    EXPECT_NE(settings.find("\"fullscreen\" : "), std::string::npos) << settings;
  }
}

// The user's settings.js, whatever stands at its name and whatever the content's scripts do: Zx7 runs
// until the step's moment (its scene shows, or its script ends it), the test then acts as the user
// would (an edit) and ends it with SIGTERM. What is no regular file at the name, a link to what does
// not read as settings, a read-only file and a file edited meanwhile are left as they are, the save
// refused on standard error; a byte-order mark is no damage; loadSettings() deep in a script's calls
// or late in its work loads the file and damages nothing.
TEST_F(Zx7Test, TheUsersSettingsFileIsLeftAsTheUserMadeIt) {
  const std::string settings = "var settings = { \"window\" : { \"width\" : 320, \"height\" : 240 },"
                               " \"demo\" : { \"scene\" : \"pulse\" } };";
  const std::string edited = "var settings = { \"window\" : { \"width\" : 400, \"height\" : 300 } };";
  const std::string passwd = "root:x:0:0:root:/root:/bin/bash\ndaemon:x:1:1:daemon:/usr/sbin:/bin/sh\n";
  // Frame by frame deeper calls until even the call fails; then the end.
  const std::string deepScript =
      "var k = 0;\nfunction f(n) { if (n > 0) { f(n - 1); return; } loadSettings(); }\n"
      "function onInit() { }\nfunction onFrame() { k = k + 1; if (k > 100) { exit(); return; } f(k); }\n";
  // Frame by frame, a search for the most work a frame can do before its loadSettings() of settings
  // of some size (60 lists of 1000 numbers): each frame that ends moves `low` up, each that fails
  // (over its budget) moves `high` down, to well within what the file's run takes.
  const std::string lateScript =
      "var low = 0; var high = 1000000; var trying = -1; var frames = 0;\n"
      "function work(r) { var x = 0; var i = 0; var j = 0;\n"
      "  for (i = 0; i < r / 8000; i = i + 1) { for (j = 0; j < 8000; j = j + 1) { x = x + 1; } }\n"
      "  for (j = 0; j < r % 8000; j = j + 1) { x = x + 1; } }\n"
      "function onInit() { }\n"
      "function onFrame() { frames = frames + 1;\n"
      "  if (trying >= 0) { high = trying; trying = -1; }\n"
      "  if (high - low < 1000 || frames > 30) { exit(); return; }\n"
      "  var mid = (low + high) / 2; trying = mid; work(mid); loadSettings(); trying = -1; low = mid; }\n";
  struct Row {
    const char* name;
    std::function<void(const fs::path&)> prepare;  // the folder as the user left it
    std::string script;                            // data/script.js of an archive ("" for the demo's)
    std::function<void(const fs::path&)> during;   // the user's act while it runs
    std::function<void(const fs::path&, const std::string& log, const std::string& err)> check;
  };
  auto notSaved = [](const std::string& err, const std::string& why) {
    EXPECT_EQ(count(err, "Zx7: The settings could not be saved: "), 1u) << err;
    EXPECT_NE(err.find(why), std::string::npos) << err;
  };
  auto noDamage = [](const fs::path& dir, const std::string& log) {
    EXPECT_EQ(log.find("is damaged"), std::string::npos) << log;
    for (const auto& entry : fs::directory_iterator(dir))
      EXPECT_EQ(entry.path().filename().string().find(".damaged"), std::string::npos) << entry.path();
  };
  const Row rows[] = {
      {"edited while it runs", nullptr, "", [&](const fs::path& dir) { std::ofstream(dir / "settings.js") << edited; },
       [&](const fs::path& dir, const std::string&, const std::string& err) {
         EXPECT_EQ(readText(dir / "settings.js"), edited);
         notSaved(err, "settings.js was changed since the program read it; the changed file is left as it is");
       }},
      {"a folder",
       [](const fs::path& dir) {
         fs::remove(dir / "settings.js");
         fs::create_directories(dir / "settings.js" / "inner");
       },
       "", nullptr,
       [&](const fs::path& dir, const std::string& log, const std::string& err) {
         EXPECT_TRUE(fs::is_directory(dir / "settings.js" / "inner"));
         noDamage(dir, log);
         notSaved(err, "not a regular file (a folder)) and is left as it is");
       }},
      {"a link to a folder",
       [](const fs::path& dir) {
         fs::remove(dir / "settings.js");
         fs::create_directories(dir / "mine");
         fs::create_symlink("mine", dir / "settings.js");
       },
       "", nullptr,
       [&](const fs::path& dir, const std::string& log, const std::string& err) {
         ASSERT_TRUE(fs::is_symlink(dir / "settings.js"));
         EXPECT_EQ(fs::read_symlink(dir / "settings.js").string(), "mine");
         EXPECT_TRUE(fs::is_empty(dir / "mine"));
         noDamage(dir, log);
         notSaved(err, "not a regular file (a folder)) and is left as it is");
       }},
      {"a FIFO",
       [](const fs::path& dir) {
         fs::remove(dir / "settings.js");
         ASSERT_EQ(::mkfifo((dir / "settings.js").c_str(), 0600), 0);
       },
       "", nullptr,
       [&](const fs::path& dir, const std::string& log, const std::string& err) {
         EXPECT_EQ(fs::status(dir / "settings.js").type(), fs::file_type::fifo);
         noDamage(dir, log);
         notSaved(err, "not a regular file (a FIFO)) and is left as it is");
       }},
      {"a byte-order mark", [&](const fs::path& dir) { std::ofstream(dir / "settings.js") << "\xEF\xBB\xBF" + settings; },
       "", nullptr,
       [&](const fs::path& dir, const std::string& log, const std::string& err) {
         noDamage(dir, log);
         EXPECT_EQ(log.find("JS Error"), std::string::npos) << log;
         EXPECT_NE(readText(dir / "settings.js").find("\"width\" : 320"), std::string::npos);
         EXPECT_EQ(err.find("could not be saved"), std::string::npos) << err;
       }},
      {"read-only", [](const fs::path& dir) { fs::permissions(dir / "settings.js", fs::perms::owner_read |
                                                                                    fs::perms::group_read |
                                                                                    fs::perms::others_read); },
       "", nullptr,
       [&](const fs::path& dir, const std::string&, const std::string& err) {
         EXPECT_EQ(readText(dir / "settings.js"), settings);
         EXPECT_EQ(fs::status(dir / "settings.js").permissions(),
                   fs::perms::owner_read | fs::perms::group_read | fs::perms::others_read);
         notSaved(err, "settings.js is read-only");
       }},
      {"a link to a copy of the password file",
       [&](const fs::path& dir) {
         fs::remove(dir / "settings.js");
         fs::create_directories(dir / "etc");
         std::ofstream(dir / "etc" / "passwd") << passwd;
         fs::create_symlink("etc/passwd", dir / "settings.js");
       },
       "", nullptr,
       [&](const fs::path& dir, const std::string&, const std::string& err) {
         EXPECT_EQ(readText(dir / "etc" / "passwd"), passwd);
         EXPECT_FALSE(fs::exists(dir / "etc" / "passwd.damaged"));
         ASSERT_TRUE(fs::is_symlink(dir / "settings.js"));
         notSaved(err, "which does not read as settings; both are left as they are");
       }},
      {"loadSettings() deep in calls", nullptr, deepScript, nullptr,
       [&](const fs::path& dir, const std::string& log, const std::string&) {
         EXPECT_NE(log.find("Loading settings.js"), std::string::npos) << log;
         noDamage(dir, log);
         EXPECT_NE(readText(dir / "settings.js").find("\"scene\" : \"pulse\""), std::string::npos);
       }},
      {"loadSettings() late in a costly hook",
       [&](const fs::path& dir) {
         std::string lists;
         for (int l = 0; l < 60; ++l) {
           lists += l ? ", [" : "[";
           for (int i = 0; i < 1000; ++i) lists += (i ? ", " : "") + std::to_string(i);
           lists += "]";
         }
         std::ofstream(dir / "settings.js") << settings.substr(0, settings.size() - 2) + ", \"lists\" : [" + lists +
                                                   "] };";
       },
       lateScript, nullptr,
       [&](const fs::path& dir, const std::string& log, const std::string&) {
         EXPECT_NE(log.find("Loading settings.js"), std::string::npos) << log;
         noDamage(dir, log);
         EXPECT_NE(readText(dir / "settings.js").find("\"scene\" : \"pulse\""), std::string::npos);
       }},
  };
  for (const Row& r : rows) {
    SCOPED_TRACE(r.name);
    const fs::path dir = folder("zx7_users_settings", "pulse");
    if (r.prepare) r.prepare(dir);
    if (!r.script.empty()) writeArchive(dir / "zz.lumarch", "data/script.js", r.script);
    const fs::path err = fs::absolute("zx7_users_settings.err");
    Zx7Run run(dir, "# no PCM at all\n", Zx7Options().outputTo(err));
    ASSERT_GT(run.pid, 0);
    if (r.script.empty()) {
      ASSERT_TRUE(logShows(run, "Inserting scene '")) << readText(err) << readText(dir / "log.txt");
      if (r.during) r.during(dir);
      run.signal(SIGTERM);
    }
    EXPECT_EQ(run.waitExit(600), 0) << readText(err);  // a sanitizer build's frames of a whole budget are slow
    r.check(dir, readText(dir / "log.txt"), readText(err));
  }
}

}  // namespace
