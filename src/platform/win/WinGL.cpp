/*
 * Backs the Windows-style OpenGL calls with GLX. A device context is its window's handle value,
 * and a pixel format is a 1-based position in the display's full GLX framebuffer-config list.
 * winx::chooseConfig picks a config and its visual; winChoosePixelFormat reports that config's
 * number, and winSetPixelFormat accepts only the number the window already has. winCreateContext
 * builds a GLX context from the window's config and stores it under a new id in a process-wide
 * table, which winMakeCurrent and winDeleteContext look up under the layer's recursive lock, while
 * thread-local t_current records each thread's current id. winGetSwapIntervalProc picks one
 * swap-control extension, stores its entry point in a global and returns the wrapper that calls
 * it.
 */
#include "platform/win/WinGL.h"

#include <GL/glx.h>
#include <GL/glxext.h>

#include <cstring>
#include <unordered_map>

#include "platform/NoDestructor.h"
#include "platform/win/WinMessages.h"
#include "platform/win/WinWindow.h"
#include "platform/win/WinX11.h"

using winx::display;

namespace {

using Guard = std::lock_guard<std::recursive_mutex>;

// The GLX context a table entry owns; winDeleteContext destroys it before erasing the entry.
struct Context {
  GLXContext glx;
};

struct GLState {
  std::unordered_map<uint64_t, Context> contexts;
  // Ids start at 1 and only grow, so 0 is never handed out and stays the value for "no context".
  uint64_t nextContext = 1;
};

// Never destroyed (see WinWindow.cpp).
GLState& gl() {
  static NoDestructor<GLState> s;
  return *s;
}

// The id winMakeCurrent made current on this thread; winDeleteContext compares against it to
// release a context that is current here before destroying it.
thread_local HGLRC t_current{};

// Whole-word search in a space-separated extension list.
bool hasExtension(const char* list, const char* name) {
  if (!list) return false;
  size_t len = std::strlen(name);
  // strstr can find the name inside a longer one, so both ends are checked and the search resumes
  // past the hit. Example: looking for "GLX_EXT_swap_control" in "GLX_EXT_swap_control_tear
  // GLX_EXT_swap_control" rejects the first hit (the next character is '_') and accepts the
  // second.
  for (const char* p = list; (p = std::strstr(p, name)) != nullptr; p += len) {
    bool startOk = p == list || p[-1] == ' ';
    bool endOk = p[len] == ' ' || p[len] == '\0';
    if (startOk && endOk) return true;
  }
  return false;
}

int configId(Display* dpy, GLXFBConfig cfg) {
  int id = 0;
  glXGetFBConfigAttrib(dpy, cfg, GLX_FBCONFIG_ID, &id);
  return id;
}

GLXFBConfig configAt(Display* dpy, int index) {
  int count = 0;
  GLXFBConfig* all = glXGetFBConfigs(dpy, DefaultScreen(dpy), &count);
  // Numbers are 1-based, so number 1 is all[0]; an out-of-range number or a failed query gives
  // null. Only the config handle is kept once the array is freed.
  GLXFBConfig cfg = (all && index >= 1 && index <= count) ? all[index - 1] : nullptr;
  if (all) XFree(all);
  return cfg;
}

// The window behind a device context (they share one value).
HWND windowOf(HDC hdc) { return HWND{static_cast<uint64_t>(hdc)}; }

using SwapEXT = void (*)(Display*, GLXDrawable, int);
using SwapMESA = int (*)(unsigned);
using SwapSGI = int (*)(int);
// Set by winGetSwapIntervalProc just before it returns the wrapper that calls them.
SwapEXT g_swapEXT = nullptr;
SwapMESA g_swapMESA = nullptr;
SwapSGI g_swapSGI = nullptr;

bool swapWithEXT(int interval) {
  Guard g(winx::lock());
  Display* dpy = glXGetCurrentDisplay();
  GLXDrawable drawable = glXGetCurrentDrawable();
  // Works on whatever is current on the calling thread; with no current context there is no
  // drawable to set.
  if (!dpy || !drawable) return false;
  // The trap turns an X error raised by the call into a false result.
  winx::ErrorTrap trap(dpy);
  g_swapEXT(dpy, drawable, interval);
  return trap.check() == 0;
}

bool swapWithMESA(int interval) {
  Guard g(winx::lock());
  // No adaptive mode here: a negative interval means "every retrace".
  return g_swapMESA(static_cast<unsigned>(interval < 0 ? -interval : interval)) == 0;
}

bool swapWithSGI(int interval) {
  Guard g(winx::lock());
  if (interval == 0) return false;  // this extension cannot turn synchronisation off
  return g_swapSGI(interval < 0 ? -interval : interval) == 0;
}

}  // namespace

namespace winx {

FBConfigChoice chooseConfig(Display* dpy, const PixelRequest& request) {
  // Up to 16 colour bits asks for 5 bits per channel, more asks for 8; GLX treats these sizes as
  // minimums.
  int channel = request.colourBits <= 16 ? 5 : 8;
  const int attribs[] = {GLX_X_RENDERABLE, True,
                         GLX_DRAWABLE_TYPE, GLX_WINDOW_BIT,
                         GLX_RENDER_TYPE, GLX_RGBA_BIT,
                         GLX_DOUBLEBUFFER, request.doubleBuffer ? True : False,
                         GLX_RED_SIZE, channel,
                         GLX_GREEN_SIZE, channel,
                         GLX_BLUE_SIZE, channel,
                         GLX_DEPTH_SIZE, request.depthBits,
                         None};
  FBConfigChoice choice;
  int n = 0;
  GLXFBConfig* found = glXChooseFBConfig(dpy, DefaultScreen(dpy), attribs, &n);
  if (!found) return choice;
  // The best config with a visual, preferring the screen's own depth (a window of another depth
  // would not show inside a host window of the screen's depth); its position in the full list
  // names it.
  for (int pass = 0; pass < 2 * n && !choice.visual; ++pass) {
    // Passes 0 to n-1 accept only visuals of the screen's default depth, passes n to 2n-1 accept
    // any depth. For example, with n = 3, pass 4 looks at found[1] again without the depth test.
    // The loop stops at the first config that has both a visual and a number.
    int i = pass % n;
    XVisualInfo* vi = glXGetVisualFromFBConfig(dpy, found[i]);
    if (!vi) continue;
    if (pass < n && vi->depth != DefaultDepth(dpy, DefaultScreen(dpy))) {
      XFree(vi);
      continue;
    }
    // glXChooseFBConfig returns its own sorted subset, so the number is found by matching
    // GLX_FBCONFIG_ID in the full list that configAt indexes.
    int want = configId(dpy, found[i]);
    int count = 0;
    GLXFBConfig* all = glXGetFBConfigs(dpy, DefaultScreen(dpy), &count);
    for (int k = 0; all && k < count; ++k) {
      if (configId(dpy, all[k]) == want) {
        choice.index = k + 1;
        break;
      }
    }
    if (all) XFree(all);
    // The caller owns choice.visual and must XFree it; a config missing from the full list is
    // skipped.
    if (choice.index)
      choice.visual = vi;
    else
      XFree(vi);
  }
  XFree(found);
  return choice;
}

}  // namespace winx

HDC winGetDC(HWND hwnd) {
  if (!winIsWindow(hwnd)) {
    winSetLastError(ERROR_INVALID_WINDOW_HANDLE);
    return HDC{};
  }
  return HDC{winHandleValue(hwnd)};
}

// Nothing is held per DC, so releasing only checks that the DC belongs to the window.
bool winReleaseDC(HWND hwnd, HDC hdc) { return hdc != HDC{} && windowOf(hdc) == hwnd; }

int winChoosePixelFormat(HDC hdc, const WinPixelFormat& format) {
  Guard g(winx::lock());
  Display* dpy = display();
  if (!dpy || !winIsWindow(windowOf(hdc))) return 0;
  winx::PixelRequest request{(format.flags & PFD_DOUBLEBUFFER) != 0, format.colourBits,
                             format.depthBits};
  winx::FBConfigChoice choice = winx::chooseConfig(dpy, request);
  // Only the number is wanted here, so the visual is freed.
  if (choice.visual) XFree(choice.visual);
  return choice.index;
}

bool winSetPixelFormat(HDC hdc, int format) {
  int actual = winx::windowPixelFormat(windowOf(hdc));
  // The window's config is fixed when the window is made, so only that number is accepted; 0 fails
  // as well.
  if (format == 0 || actual != format) {
    winSetLastError(ERROR_INVALID_PIXEL_FORMAT);
    return false;
  }
  return true;
}

HGLRC winCreateContext(HDC hdc) {
  Guard g(winx::lock());
  Display* dpy = display();
  int index = winx::windowPixelFormat(windowOf(hdc));
  GLXFBConfig cfg = dpy && index ? configAt(dpy, index) : nullptr;
  if (!cfg) {
    winSetLastError(ERROR_INVALID_PIXEL_FORMAT);
    return HGLRC{};
  }
  GLXContext ctx = nullptr;
  const char* exts = glXQueryExtensionsString(dpy, DefaultScreen(dpy));
  {
    winx::ErrorTrap trap(dpy);
    // A compatibility profile is requested explicitly when the extension is listed; otherwise, or
    // on failure, the plain creation call below is used.
    if (hasExtension(exts, "GLX_ARB_create_context_profile")) {
      auto create = reinterpret_cast<PFNGLXCREATECONTEXTATTRIBSARBPROC>(
          glXGetProcAddressARB(reinterpret_cast<const GLubyte*>("glXCreateContextAttribsARB")));
      const int attribs[] = {GLX_CONTEXT_PROFILE_MASK_ARB,
                             GLX_CONTEXT_COMPATIBILITY_PROFILE_BIT_ARB, None};
      if (create) ctx = create(dpy, cfg, nullptr, True, attribs);
      // An X error during creation discards the context, so the fallback below is tried.
      if (trap.check() != 0) ctx = nullptr;
    }
  }
  if (!ctx) {
    winx::ErrorTrap trap(dpy);
    ctx = glXCreateNewContext(dpy, cfg, GLX_RGBA_TYPE, nullptr, True);
    if (trap.check() != 0) ctx = nullptr;
  }
  if (!ctx) return HGLRC{};
  uint64_t id = gl().nextContext++;
  gl().contexts[id] = Context{ctx};
  return HGLRC{id};
}

bool winDeleteContext(HGLRC context) {
  Guard g(winx::lock());
  auto it = gl().contexts.find(static_cast<uint64_t>(context));
  Display* dpy = display();
  if (it == gl().contexts.end() || !dpy) return false;
  // A context current on the calling thread is released first; t_current of other threads is not
  // examined.
  if (t_current == context) {
    glXMakeCurrent(dpy, None, nullptr);
    t_current = HGLRC{};
  }
  glXDestroyContext(dpy, it->second.glx);
  gl().contexts.erase(it);
  return true;
}

bool winMakeCurrent(HDC hdc, HGLRC context) {
  Guard g(winx::lock());
  Display* dpy = display();
  if (!dpy) return false;
  // A null context releases the current one, whatever hdc is.
  if (context == HGLRC{}) {
    bool ok = glXMakeCurrent(dpy, None, nullptr);
    if (ok) t_current = HGLRC{};
    return ok;
  }
  auto it = gl().contexts.find(static_cast<uint64_t>(context));
  if (it == gl().contexts.end() || !winIsWindow(windowOf(hdc))) return false;
  winx::ErrorTrap trap(dpy);
  // The DC value is passed directly as the GLX drawable.
  bool ok = glXMakeCurrent(dpy, static_cast<GLXDrawable>(static_cast<uint64_t>(hdc)),
                           it->second.glx);
  if (trap.check() != 0) ok = false;
  if (ok) t_current = context;
  return ok;
}

HGLRC winGetCurrentContext() { return t_current; }

bool winSwapBuffers(HDC hdc) {
  Guard g(winx::lock());
  Display* dpy = display();
  if (!dpy || !winIsWindow(windowOf(hdc))) return false;
  // As in winMakeCurrent, the DC value is passed directly as the drawable.
  glXSwapBuffers(dpy, static_cast<GLXDrawable>(static_cast<uint64_t>(hdc)));
  return true;
}

const char* winGetGLXExtensions() {
  Guard g(winx::lock());
  Display* dpy = display();
  return dpy ? glXQueryExtensionsString(dpy, DefaultScreen(dpy)) : nullptr;
}

WinSwapIntervalProc winGetSwapIntervalProc() {
  // Extensions are tried in the order EXT, MESA, SGI; a listed extension whose entry point cannot
  // be found falls through to the next.
  const char* exts = winGetGLXExtensions();
  auto lookup = [](const char* name) {
    return glXGetProcAddressARB(reinterpret_cast<const GLubyte*>(name));
  };
  if (hasExtension(exts, "GLX_EXT_swap_control")) {
    g_swapEXT = reinterpret_cast<SwapEXT>(lookup("glXSwapIntervalEXT"));
    if (g_swapEXT) return &swapWithEXT;
  }
  if (hasExtension(exts, "GLX_MESA_swap_control")) {
    g_swapMESA = reinterpret_cast<SwapMESA>(lookup("glXSwapIntervalMESA"));
    if (g_swapMESA) return &swapWithMESA;
  }
  if (hasExtension(exts, "GLX_SGI_swap_control")) {
    g_swapSGI = reinterpret_cast<SwapSGI>(lookup("glXSwapIntervalSGI"));
    if (g_swapSGI) return &swapWithSGI;
  }
  return nullptr;
}
