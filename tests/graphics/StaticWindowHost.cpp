// A host that keeps the engine window in an object of static storage duration, opens it (with the
// keep-alive timer armed), draws one frame and returns from main without closing it: the window's
// destructor then runs among the process's exit handlers, and must find the window system as it
// was. Exit status 0 when the window opened; the caller checks the sanitizers' output.
#include <GL/gl.h>

#include <cstdio>

#include "graphics/GLWin_win.h"

namespace {

CGLWin_win g_window;

void tick(void*) {}

}  // namespace

int main() {
  g_window.width = 64;
  g_window.height = 48;
  g_window.setTimer(&tick, nullptr);
  if (!g_window.create()) {
    std::fprintf(stderr, "host: the window did not open\n");
    return 2;
  }
  g_window.makeCurrent();
  glClearColor(0.2f, 0.4f, 0.6f, 1.0f);
  glClear(GL_COLOR_BUFFER_BIT);
  g_window.swapBuffers();
  std::printf("host done\n");
  return 0;
}
