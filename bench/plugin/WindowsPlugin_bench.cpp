// renderToDC (frame into a render target, read-back into the bitmap, copy into the host's memory
// device context) against the frame alone into the same target, at 640x480 and 1920x1080. The
// read-back and the copy are also measured alone, so their share of a frame can be read off.
// The engine is the tests' small engine (one full-window gradient quad per frame), or with
// "--engine=vis" the visualiser itself over an empty base folder (clear, logo, display).
#include <benchmark/benchmark.h>

#include <GL/glew.h>

#include <cstdio>
#include <memory>
#include <string>
#include <vector>

#include "graphics/FramebufferObjects.h"
#include "graphics/GLWinProc.h"
#include "platform/win/WinGDI.h"
#include "platform/win/WinWindow.h"
#include "plugin/BaseDir.h"
#include "plugin/DibReadback.h"
#include "plugin/WindowsPlugin.h"
#include "support/PluginTestEngine.h"
#include "support/PluginTestHost.h"

namespace {

CWindowsPlugin* g_layer = nullptr;
bool g_visualiser = false;

CWindowsPlugin& layer() {
  if (!g_layer) {
    glwinSetDeliverable(GLWIN_WMP);
    pluginSetEngineFactory(g_visualiser ? nullptr : &testPluginEngineFactory);
    setDefaultBaseDirForTests(".");
    g_layer = new CWindowsPlugin;
    if (!g_layer->init(nullptr)) std::fprintf(stderr, "the engine did not start\n");
  }
  return *g_layer;
}

void renderToDC(benchmark::State& state) {
  const int w = int(state.range(0)), h = int(state.range(1));
  CWindowsPlugin& l = layer();
  HostSurface surface(w, h);
  for (auto _ : state) l.renderToDC(surface.dc, 0, 0, w, h);
  state.SetItemsProcessed(state.iterations());
}

// The same frame into the same target, finished (glFinish) but neither read nor copied.
void frameAlone(benchmark::State& state) {
  const int w = int(state.range(0)), h = int(state.range(1));
  CWindowsPlugin& l = layer();
  l.window->width = w;
  l.window->height = h;
  for (auto _ : state) {
    l.window->makeCurrent();
    CRenderBufferObject* target = l.vis->getFrameBuffers()->getRenderBuffer(w, h, false, false);
    target->bind();
    l.vis->doFrame();
    glFinish();
    target->unbind();
    target->setUnused();
  }
  state.SetItemsProcessed(state.iterations());
}

// The frame and the read-back into the kept bitmap's bytes, without the copy: renderToDC's steps
// 3 to 6.
void frameAndReadBack(benchmark::State& state) {
  const int w = int(state.range(0)), h = int(state.range(1));
  CWindowsPlugin& l = layer();
  l.window->width = w;
  l.window->height = h;
  std::vector<uint8_t> bits(size_t(dibStride(w) * h));
  for (auto _ : state) {
    l.window->makeCurrent();
    CRenderBufferObject* target = l.vis->getFrameBuffers()->getRenderBuffer(w, h, false, false);
    target->bind();
    l.vis->doFrame();
    dibReadPixels(w, h, bits.data());
    target->unbind();
    target->setUnused();
    benchmark::DoNotOptimize(bits.data());
  }
}

void readBackAlone(benchmark::State& state) {
  const int w = int(state.range(0)), h = int(state.range(1));
  CWindowsPlugin& l = layer();
  l.window->makeCurrent();
  CRenderBufferObject* target = l.vis->getFrameBuffers()->getRenderBuffer(w, h, false, false);
  target->bind();
  std::vector<uint8_t> bits(size_t(dibStride(w) * h));
  for (auto _ : state) {
    dibReadPixels(w, h, bits.data());
    benchmark::DoNotOptimize(bits.data());
  }
  target->unbind();
  target->setUnused();
}

// Two pixel-buffer objects taking turns: each frame starts the read of its picture into one and
// maps the other, which holds the previous frame's (a frame of latency).
void readBackPboPair(benchmark::State& state) {
  const int w = int(state.range(0)), h = int(state.range(1));
  CWindowsPlugin& l = layer();
  l.window->makeCurrent();
  CRenderBufferObject* target = l.vis->getFrameBuffers()->getRenderBuffer(w, h, false, false);
  target->bind();
  const size_t bytes = size_t(dibStride(w) * h);
  std::vector<uint8_t> bits(bytes);
  GLuint pbo[2];
  glGenBuffers(2, pbo);
  for (GLuint b : pbo) {
    glBindBuffer(GL_PIXEL_PACK_BUFFER, b);
    glBufferData(GL_PIXEL_PACK_BUFFER, GLsizeiptr(bytes), nullptr, GL_STREAM_READ);
  }
  int turn = 0;
  for (auto _ : state) {
    glBindBuffer(GL_PIXEL_PACK_BUFFER, pbo[turn]);
    glPixelStorei(GL_PACK_ALIGNMENT, 4);
    glReadPixels(0, 0, w, h, GL_BGR_EXT, GL_UNSIGNED_BYTE, nullptr);
    glBindBuffer(GL_PIXEL_PACK_BUFFER, pbo[turn ^ 1]);
    if (void* p = glMapBuffer(GL_PIXEL_PACK_BUFFER, GL_READ_ONLY)) {
      std::copy_n(static_cast<uint8_t*>(p), bytes, bits.data());
      glUnmapBuffer(GL_PIXEL_PACK_BUFFER);
    }
    turn ^= 1;
    benchmark::DoNotOptimize(bits.data());
  }
  glBindBuffer(GL_PIXEL_PACK_BUFFER, 0);
  glDeleteBuffers(2, pbo);
  target->unbind();
  target->setUnused();
}

void copyAlone(benchmark::State& state) {
  const int w = int(state.range(0)), h = int(state.range(1));
  HostSurface source(w, h), target(w, h);
  for (auto _ : state) winBitBlt(target.dc, 0, 0, w, h, source.dc, 0, 0, SRCCOPY);
}

void sizes(benchmark::internal::Benchmark* b) { b->Args({640, 480})->Args({1920, 1080})->Unit(benchmark::kMillisecond); }

BENCHMARK(frameAlone)->Apply(sizes);
BENCHMARK(frameAndReadBack)->Apply(sizes);
BENCHMARK(renderToDC)->Apply(sizes);
BENCHMARK(readBackAlone)->Apply(sizes);
BENCHMARK(readBackPboPair)->Apply(sizes);
BENCHMARK(copyAlone)->Apply(sizes);

}  // namespace

int main(int argc, char** argv) {
  for (int i = 1; i < argc; ++i)
    if (std::string(argv[i]) == "--engine=vis") g_visualiser = true;
  benchmark::Initialize(&argc, argv);
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  if (g_layer) g_layer->kill();
  delete g_layer;
  return 0;
}
