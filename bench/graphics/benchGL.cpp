#include "benchGL.h"

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>

#include "foundation/Log.h"
#include "graphics/GLWin_win.h"
#include "graphics/glib.h"

namespace {

std::unique_ptr<CGLWin_win> g_window;
long g_created = 0;

void countCreating(const char* text) {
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
