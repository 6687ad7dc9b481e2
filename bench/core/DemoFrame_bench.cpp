// The frame thread's CPU time per doFrame with the demo archive, 1280 x 720, under xvfb-run:
// each demo scene, a cross-fade, and the logo frame (nothing in the render list) as the peer.
// llvmpipe rasterises on threads of its own, so CLOCK_THREAD_CPUTIME_ID counts the engine's work
// (events, analysis, scripts, scene programs, GL calls) and not the pixels; the buffer swap is left
// out. Counters: median and p95 in ms, and the median as a share of a 60 Hz frame.
//   xvfb-run -a -s "-screen 0 1920x1080x24" build/bench/core/demoFrame_bench
#include <benchmark/benchmark.h>

#include <time.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <memory>
#include <string>
#include <vector>

#include "core/Script.h"
#include "core/SoundInFake.h"
#include "core/VisMain.h"
#include "foundation/Log.h"
#include "foundation/fileSystem.h"
#include "graphics/GLWin_win.h"

namespace {

namespace fs = std::filesystem;

double threadMs() {
  timespec t{};
  clock_gettime(CLOCK_THREAD_CPUTIME_ID, &t);
  return double(t.tv_sec) * 1e3 + double(t.tv_nsec) * 1e-6;
}

// The engine's window, with the CPU time of its buffer swaps counted apart.
class TimedWindow : public CGLWin_win {
public:
  void swapBuffers() override {
    const double start = threadMs();
    CGLWin_win::swapBuffers();
    swapMs += threadMs() - start;
  }
  double swapMs = 0;
};

// `scene` "" with `demo`: whatever the demo shows first; without `demo` the folder has no archive and
// every frame draws the logo. `script` runs once the lists are loaded.
void frames(benchmark::State& state, bool demo, const std::string& scene, const std::string& script) {
  const fs::path dir = fs::absolute("demo_frame_bench");
  fs::remove_all(dir);
  fs::create_directories(dir);
  if (demo) fs::copy_file(VIRELUMA_DEMO_ARCHIVE, dir / "demo.lumarch");
  std::ofstream(dir / "settings.js") << "var settings = { \"LOG\" : 0, \"window\" : { \"width\" : 1280, \"height\" : 720 },"
                                        " \"demo\" : { \"scene\" : \"" << scene << "\", \"cycle\" : 0 } };";
  TimedWindow window;
  SndIn_Fake sound(140.0f);
  {
    CVisMain vis(dir.string() + "/", &window, &sound, 0);
    vis.queueXMLFiles(vfileList("scenes/"));
    for (int i = 0; i < 30; ++i) vis.doFrame();  // lists, initialisations, textures, warm-up
    if (!script.empty()) vis.scriptObject->execute(script);
    std::vector<double> samples;
    for (auto _ : state) {
      window.swapMs = 0;
      const double start = threadMs();
      vis.doFrame();
      samples.push_back(threadMs() - start - window.swapMs);
    }
    std::sort(samples.begin(), samples.end());
    const double median = samples[samples.size() / 2];
    state.counters["median_ms"] = median;
    state.counters["p95_ms"] = samples[std::min(samples.size() - 1, samples.size() * 95 / 100)];
    state.counters["share_60Hz_%"] = median / (1000.0 / 60.0) * 100.0;
    state.counters["render_list"] = vis.renderListSize();
  }
  fs::remove_all(dir);
}

void BM_LogoFrame(benchmark::State& state) { frames(state, false, "", ""); }
void BM_Scene(benchmark::State& state, const char* scene) { frames(state, true, scene, ""); }
void BM_CrossFade(benchmark::State& state) {
  frames(state, true, "pulse", "renderSceneInsert(\"blobs\", -1); renderSceneInsert(\"fade\", -1);");
}

BENCHMARK(BM_LogoFrame)->Iterations(120);
BENCHMARK_CAPTURE(BM_Scene, spectrum, "spectrum")->Iterations(120);
BENCHMARK_CAPTURE(BM_Scene, pulse, "pulse")->Iterations(120);
BENCHMARK_CAPTURE(BM_Scene, blobs, "blobs")->Iterations(120);
BENCHMARK_CAPTURE(BM_Scene, tiles, "tiles")->Iterations(120);
BENCHMARK(BM_CrossFade)->Iterations(60);  // within the fade's two seconds

}  // namespace

BENCHMARK_MAIN();
