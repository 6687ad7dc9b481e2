// renderScenes on a real GL context (run under xvfb-run: llvmpipe) for a chain of 10 scenes (each
// asks for its one child) and a fan of 100 (one scene asks for its 100 inputs in turn), the
// programs drawing nothing, against the same number of "V render()" calls made directly with
// vmExecuteFunction in the same run. The difference per scene is what the tree, the jobs and the
// GL state around each render call add.
#include <benchmark/benchmark.h>

#include <filesystem>
#include <fstream>
#include <memory>
#include <string>
#include <vector>

#include "benchGL.h"
#include "core/Scene.h"
#include "core/SceneGraphicsGL.h"
#include "core/SceneNatives.h"
#include "core/VisMain.h"
#include "foundation/fileSystem.h"
#include "graphics/FramebufferObjects.h"
#include "graphics/renderUtils_GL.h"
#include "tools/vmasm/VMAsm.h"
#include "vm/VM.h"
#include "vm/VMManager.h"

namespace {

BenchHost g_host;
CFrameBufferObjects* g_pool = nullptr;
std::unique_ptr<CSceneGraphicsGL> g_gfx;
std::unique_ptr<CVisMain> g_vis;
std::filesystem::path g_dir;

const char* kFrame = ".native toScreen \"V visRenderChildToScreen(I,F)\"\n"
                     ".func \"V init()\"\n    RETURN\n.func \"V kill()\"\n    RETURN\n.func \"V render()\"\n";

// "V render()" asks for children 0 to `children` - 1 on the screen, in turn.
std::string asking(int children) {
  std::string t = kFrame;
  for (int c = 0; c < children; ++c) t += "    LITERAL " + std::to_string(c) + "\n    LITERALF 0.0\n    NATIVE toScreen\n";
  return t + "    RETURN\n";
}

void writeProgram(const std::string& name, const std::string& text) {
  std::string error;
  const std::vector<int32_t> words = vmasm::assemble(text, &error);
  std::ofstream(g_dir / "scenes" / name, std::ios::binary)
      .write(reinterpret_cast<const char*>(words.data()), std::streamsize(words.size() * 4));
}

// Loads scenes from one list and lists them in order (the last is the top: device mode).
void makeTree(const std::vector<std::pair<std::string, std::string>>& scenes) {
  g_vis->unloadAll();
  std::string xml = "<SceneList>";
  for (const auto& [id, data] : scenes) xml += "<Scene id=\"" + id + "\">" + data + "</Scene>";
  g_vis->loadScenesFromJS(xml + "</SceneList>");
  for (const auto& [id, data] : scenes) g_vis->insertRenderScene(id, -1);
}

void makeChain() {
  std::vector<std::pair<std::string, std::string>> scenes = {{"c0", "<Filename>leaf.bin</Filename>"}};
  for (int i = 1; i < 10; ++i)
    scenes.push_back({"c" + std::to_string(i), "<Filename>one.bin</Filename><Data><Type>overlay</Type></Data>"});
  makeTree(scenes);
}

void makeFan() {
  std::vector<std::pair<std::string, std::string>> scenes;
  for (int i = 0; i < 100; ++i) scenes.push_back({"l" + std::to_string(i), "<Filename>leaf.bin</Filename>"});
  scenes.push_back({"fan", "<Filename>hundred.bin</Filename><Data><Inputs>100</Inputs></Data>"});
  makeTree(scenes);
}

void tree(benchmark::State& state, void (*make)(), int scenes) {
  make();
  for (auto _ : state) g_vis->renderScenes();
  state.counters["s_per_scene"] =
      benchmark::Counter(double(scenes), benchmark::Counter::kIsIterationInvariantRate | benchmark::Counter::kInvert);
}

// The same number of render calls, straight into each listed scene's program (its own "V render()"
// asks nothing here: the leaves' programs).
void direct(benchmark::State& state, void (*make)(), int scenes) {
  make();
  std::vector<VMState*> programs;
  for (const auto& s : g_vis->loadedScenes)
    if (s->codePath == "scenes/leaf.bin") programs.push_back(s->vm);
  while (int(programs.size()) < scenes) programs.push_back(programs.front());
  for (auto _ : state)
    for (VMState* vm : programs) vmExecuteFunction(vm, "V render()", SCENE_DEFAULT_TIME_LIMIT);
  state.counters["s_per_scene"] =
      benchmark::Counter(double(scenes), benchmark::Counter::kIsIterationInvariantRate | benchmark::Counter::kInvert);
}

void chainTree(benchmark::State& state) { tree(state, makeChain, 10); }
void chainDirect(benchmark::State& state) { direct(state, makeChain, 10); }
void fanTree(benchmark::State& state) { tree(state, makeFan, 101); }
void fanDirect(benchmark::State& state) { direct(state, makeFan, 101); }

BENCHMARK(chainTree)->Unit(benchmark::kMicrosecond)->MeasureProcessCPUTime();
BENCHMARK(chainDirect)->Unit(benchmark::kMicrosecond)->MeasureProcessCPUTime();
BENCHMARK(fanTree)->Unit(benchmark::kMicrosecond)->MeasureProcessCPUTime();
BENCHMARK(fanDirect)->Unit(benchmark::kMicrosecond)->MeasureProcessCPUTime();

bool setUp() {
  g_dir = std::filesystem::temp_directory_path() / "vireluma_render_tree_bench";
  std::filesystem::remove_all(g_dir);
  std::filesystem::create_directories(g_dir / "scenes");
  writeProgram("leaf.bin", asking(0));
  writeProgram("one.bin", asking(1));
  writeProgram("hundred.bin", asking(100));
  vfileInit(g_dir.string() + "/");
  vfileGetFileSystem()->addDirectory("scenes/");
  vmsInit();
  vmnRegisterNatives();
  g_pool = new CFrameBufferObjects(g_host);
  g_host.pool = g_pool;
  renderUtilsInit(g_host);
  g_gfx = std::make_unique<CSceneGraphicsGL>();
  g_vis = std::make_unique<CVisMain>();
  g_vis->graphics = g_gfx.get();
  g_vis->windowWidth = 160;
  g_vis->windowHeight = 120;
  g_vis->flags = VISFLAG_DEVICE_MODE;
  makeFan();
  return g_vis->loadedScenes.size() == 101 && g_vis->renderListSize() == 101;
}

void tearDown() {
  g_vis->unloadAll();
  g_vis.reset();
  g_gfx.reset();
  renderUtilsKill();
  renderUtilsResetForTests();
  delete g_pool;
  vmsKill();
  vfileShutdown();
}

}  // namespace

int main(int argc, char** argv) {
  benchmark::Initialize(&argc, argv);
  if (!benchOpenWindow() || !setUp()) return 1;
  benchmark::RunSpecifiedBenchmarks();
  tearDown();
  benchCloseWindow();
  return 0;
}
