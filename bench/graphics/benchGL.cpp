/*
 * Holds the one engine window, the frame-buffer pool and the bound target as file-level state
 * shared by the graphics benchmarks. benchMain opens the window, then runs setUp, which is
 * expected to call benchBindTarget, then the benchmarks and tearDown, and closes the window last.
 * A log callback counts lines beginning "Creating".
 */
#include "benchGL.h"

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>

#include <benchmark/benchmark.h>

#include "foundation/Log.h"
#include "graphics/FramebufferObjects.h"
#include "graphics/GLWin_win.h"
#include "graphics/glib.h"
#include "graphics/renderUtils_GL.h"
#include "graphics/shaders.h"

namespace {

std::unique_ptr<CGLWin_win> g_window;
long g_created = 0;
std::unique_ptr<CFrameBufferObjects> g_pool;
CRenderBufferObject* g_target = nullptr;

void countCreating(const char* text) {
  // Only the eight-character prefix is compared, so any line that starts with "Creating" counts.
  if (std::strncmp(text, "Creating", 8) == 0) ++g_created;
}

}  // namespace

bool benchOpenWindow() {
  const char* display = std::getenv("DISPLAY");
  if (!display || !*display) {
    std::fprintf(stderr, "no DISPLAY: run under xvfb-run\n");
    return false;
  }
  logSetCallback(&countCreating);
  g_window = std::make_unique<CGLWin_win>();
  g_window->width = 160;
  g_window->height = 120;
  // glibInit runs only once the window exists; either failure returns false.
  if (!g_window->create() || !glibInit()) {
    std::fprintf(stderr, "no GL window with the engine's extensions\n");
    return false;
  }
  return true;
}

void benchCloseWindow() {
  if (g_window) g_window->kill();
  g_window.reset();
}

long benchCreatedCount() { return g_created; }

bool benchBindTarget(BenchHost& host, int width, int height) {
  g_pool = std::make_unique<CFrameBufferObjects>(host);
  // The pool is set on the host before renderUtilsInit receives that host.
  host.pool = g_pool.get();
  renderUtilsInit(host);
  g_target = g_pool->getRenderBuffer(width, height, true, false);
  if (!g_target) return false;
  g_target->bind();
  return true;
}

void benchReleaseTarget() {
  if (g_target) {
    // The target is unbound before it is marked unused, and the pool is reset last.
    g_target->unbind();
    g_target->setUnused();
    g_target = nullptr;
  }
  shaderBind(0);
  renderUtilsKill();
  renderUtilsResetForTests();
  g_pool.reset();
}

int benchMain(int argc, char** argv, bool (*setUp)(), void (*tearDown)()) {
  benchmark::Initialize(&argc, argv);
  // setUp runs only after the window has opened.
  if (!benchOpenWindow() || !setUp()) return 1;
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  tearDown();
  benchCloseWindow();
  return 0;
}
