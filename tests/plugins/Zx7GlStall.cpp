// A driver whose buffer swap stops returning, for the end-to-end tests: preloaded into Zx7, it
// passes glXSwapBuffers on until a file named "gl-stall" exists in the current folder, and from then
// on never returns from it (signal handlers still run). Nothing the engine runs can cut such a call
// short; only the stop signal's grace period ends the program then.
#include <GL/glx.h>
#include <dlfcn.h>
#include <unistd.h>

extern "C" __attribute__((visibility("default"))) void glXSwapBuffers(Display* display, GLXDrawable drawable) {
  using Swap = void (*)(Display*, GLXDrawable);
  static const Swap next = reinterpret_cast<Swap>(dlsym(RTLD_NEXT, "glXSwapBuffers"));
  if (access("gl-stall", F_OK) == 0)
    for (;;) pause();
  if (next) next(display, drawable);
}
