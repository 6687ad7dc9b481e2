// End to end: what content can make the script interpreter hold in the real Zx7, under the test's X
// server. A hook that makes the engine's scene statistics (`settings.scenes`) hold themselves and
// hangs garbage on them frame after frame must run on without reaching the script memory limit; a
// scene with a very long id whose js Data key makes many small functions must not make the process
// grow past what the script memory limit allows. Each run ends itself (the script calls exit()) and
// every wait is bounded.
#include <gtest/gtest.h>

#include <signal.h>
#include <sys/resource.h>
#include <sys/wait.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <thread>

#include "Zx7Content.h"
#include "Zx7Run.h"
#include "support/FileText.h"

namespace {

namespace fs = std::filesystem;

std::string readText(const fs::path& path) { return testsupport::readFileText(path); }

const char* const kNoSound = "# no PCM at all\n";

// A scratch folder with the demo archive, a 320 x 240 window, and an archive of its own holding
// `members` (name, text), which replace the demo's files of the same names.
fs::path folder(const std::string& name, const std::vector<std::pair<std::string, std::string>>& members) {
  const fs::path dir = fs::absolute(name);
  fs::remove_all(dir);
  fs::create_directories(dir);
  fs::copy_file(VIRELUMA_DEMO_ARCHIVE, dir / "demo.lumarch");
  std::ofstream(dir / "settings.js") << "var settings = { \"window\" : { \"width\" : 320, \"height\" : 240 } };";
  writeArchive(dir / "zz.lumarch", members);
  return dir;
}

// The lines of `log` that hold `part`.
std::string linesWith(const std::string& log, const std::string& part) {
  std::istringstream lines(log);
  std::string found;
  for (std::string line; std::getline(lines, line);)
    if (line.find(part) != std::string::npos) found += line + "\n";
  return found;
}

// The engine's scene statistics kept on the frame's time value (both made by the engine outside any
// run), made to hold themselves and given some 5 MB of garbage each frame, then dropped. Values the
// engine made outside a run belonged to no account, so the cycles were never freed: the script
// memory limit was reached within a second (some fifty frames) and every later run failed. With them in the account the hook
// runs its 150 frames and ends the program.
TEST(Zx7MemoryTest, CyclesThroughTheEnginesSceneStatisticsAreFreed) {
  const std::string script =
      "var frames = 0;\n"
      "var big = \"x\"; for (var i = 0; i < 12; i++) big = big + big;\n"  // 4096 characters
      "function onInit() { }\n"
      "function onScenesLoaded() { renderSceneInsert(\"pulse\", -1); }\n"
      "function onFrame() {\n"
      // The statistics the engine kept on the frame's time value last frame, the time made to hold
      // the whole tree, and garbage hung on it.
      "  var t = settings.scenes;\n"
      "  settings.scenes = timePass;\n"
      "  if (t == undefined || t.pulse == undefined) return;\n"
      "  frames++;\n"
      "  t.pulse.time = t;\n"
      "  for (var i = 0; i < 1000; i++) t.pulse[\"k\" + i] = {n: i, text: big + i};\n"
      "  if (frames == 150) { print(\"hook ran \" + frames + \" frames\"); exit(); }\n"
      "}\n";
  const fs::path dir = folder("zx7_scene_times_cycle", {{"data/script.js", script}});
  Zx7Run run(dir, kNoSound);
  ASSERT_GT(run.pid, 0);
  EXPECT_EQ(run.waitExit(60), 0) << readText(dir / "stdout.txt");
  const std::string log = readText(dir / "log.txt");
  EXPECT_EQ(linesWith(log, "memory limit"), "");
  EXPECT_NE(log.find("JS: hook ran 150 frames"), std::string::npos) << log;
}

// The largest the process has been, in kB (VmHWM of /proc/<pid>/status); 0 when unknown.
long peakKB(pid_t pid) {
  std::istringstream lines(readText("/proc/" + std::to_string(pid) + "/status"));
  for (std::string line; std::getline(lines, line);)
    if (line.rfind("VmHWM:", 0) == 0) return std::atol(line.c_str() + 6);
  return 0;
}

// A scene whose id is 16000 characters long, with a js Data key that makes 8000 small functions
// and keeps them, read twelve times: each function kept its own copy of the text's name (which
// holds the id), some 128 MB a read that no account counted, so the process peaked at 1.6 GB. The
// name is shared and counted once: the process stays far below what the script memory limit allows.
TEST(Zx7MemoryTest, ALongNamedSceneMakingFunctionsStaysInsideTheLimit) {
  const std::string id(16000, 's');
  std::string make = "kept[kept.length] = [";
  for (int i = 0; i < 8000; i++) make += (i ? ", function () { return " : "function () { return ") + std::to_string(i) + "; }";
  make += "]";
  const std::string list = "<SceneList><Scene id=\"" + id + "\"><Filename>pulse.bin</Filename><Data>"
                           "<Make type=\"js\">" + make + "</Make></Data></Scene></SceneList>";
  const std::string script =
      "var kept = [];\n"
      "function onInit() { }\n"
      "function onScenesLoaded() {\n"
      "  var n = getScenes();\n"
      "  for (var i = 0; i < n; i++) if (getSceneInfo(i, \"id\").length == 16000)\n"
      "    for (var r = 0; r < 12; r++) getSceneInfo(i, \"Make\");\n"
      "  print(\"made \" + kept.length + \" lists\");\n"
      "}\n";
  const fs::path dir = folder("zx7_long_named_functions", {{"data/script.js", script}, {"scenes/long.xml", list}});
  Zx7Run run(dir, kNoSound);
  ASSERT_GT(run.pid, 0);
  const auto deadline = Zx7Run::Clock::now() + std::chrono::seconds(60);
  while (Zx7Run::Clock::now() < deadline && !run.exitedNow() &&
         readText(dir / "log.txt").find("JS: made ") == std::string::npos)
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
  const long peak = peakKB(run.pid);
  ASSERT_FALSE(run.exitedNow()) << readText(dir / "stdout.txt");
  run.signal(SIGTERM);
  EXPECT_EQ(run.waitExit(30), 0) << readText(dir / "stdout.txt");
  const std::string log = readText(dir / "log.txt");
  EXPECT_NE(log.find("JS: made 12 lists"), std::string::npos) << linesWith(log, "JS");
  EXPECT_GT(peak, 0);
  EXPECT_LT(peak, 600 * 1024) << "kB at the process's peak";
}

}  // namespace
