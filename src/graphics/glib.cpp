/*
 * Probes the OpenGL driver at start-up through a GLDriver interface, whose default forwards to
 * GLEW, GL and the window system. It records in process-wide atomic flags which capabilities are
 * usable. glibInit logs the driver strings, starts the extension loader, checks each capability's
 * extension name and entry points, and writes a message for each one that is missing. The query
 * functions then read the flags, combined with the settings for float formats.
 */
#include "graphics/glib.h"

#include <GL/glew.h>

#include <atomic>
#include <cstring>

#include "foundation/Log.h"
#include "platform/NoDestructor.h"
#include "platform/win/WinGL.h"

namespace {

// Written by glibInit and glibResetForTests and read by the query functions; each stays false
// until glibInit finds its capability.
std::atomic<bool> g_multitexture{false};
std::atomic<bool> g_floatTextures{false};
std::atomic<bool> g_shaders{false};
std::atomic<bool> g_framebuffers{false};

constexpr unsigned kRgba = 0x1908;          // GL_RGBA
constexpr unsigned kRgba32fArb = 0x8814;    // GL_RGBA32F_ARB

class SystemDriver : public GLDriver {
public:
  const char* getString(unsigned name) override {
    return reinterpret_cast<const char*>(glGetString(name));
  }
  // On failure, the loader's own message, or a generic text when it gives none, goes into error
  // for glibInit's report.
  bool startLoader(std::string* error) override {
    GLenum result = glewInit();
    if (result == GLEW_OK) return true;
    const GLubyte* text = glewGetErrorString(result);
    *error = text ? reinterpret_cast<const char*>(text) : "unknown error";
    return false;
  }
  bool hasMultitextureEntryPoints() override {
    // The entry points are function pointers the loader filled in; a null one means the capability
    // is unusable even when its extension is listed.
    return glActiveTextureARB && glClientActiveTextureARB;
  }
  bool hasShaderEntryPoints() override {
    return glCreateShader && glShaderSource && glCompileShader && glGetShaderiv &&
           glGetShaderInfoLog && glDeleteShader && glCreateProgram && glAttachShader &&
           glLinkProgram && glGetProgramiv && glGetProgramInfoLog && glUseProgram &&
           glDeleteProgram && glGetUniformLocation && glUniform1i && glUniform1f &&
           glUniform2f && glUniform3f && glUniform4f;
  }
  bool hasFramebufferEntryPoints() override {
    return glGenFramebuffersEXT && glBindFramebufferEXT && glDeleteFramebuffersEXT &&
           glFramebufferTexture2DEXT && glFramebufferRenderbufferEXT &&
           glCheckFramebufferStatusEXT && glGenRenderbuffersEXT && glBindRenderbufferEXT &&
           glDeleteRenderbuffersEXT && glRenderbufferStorageEXT;
  }
  const char* windowSystemExtensions() override { return winGetGLXExtensions(); }
  // A null lookup means the window system offers no swap-interval function, and setSwapInterval
  // then does nothing.
  bool hasSwapInterval() override { return winGetSwapIntervalProc() != nullptr; }
  void setSwapInterval(int interval) override {
    if (WinSwapIntervalProc proc = winGetSwapIntervalProc()) proc(interval);
  }
};

bool contains(const char* text, const char* what) {
  // A null string counts as not containing the name.
  return text && std::strstr(text, what) != nullptr;
}

}  // namespace

GLDriver& glibSystemDriver() {
  static NoDestructor<SystemDriver> driver;  // never destroyed
  return *driver;
}

bool glibInit(GLDriver& driver) {
  // Null strings become empty, so neither the logging nor the searches below ever see null.
  auto text = [&driver](unsigned name) {
    const char* s = driver.getString(name);
    return s ? s : "";
  };
  logPrint(LOG_INFO, "GL_VENDOR = %s\n", text(GL_VENDOR));
  logPrint(LOG_INFO, "GL_RENDERER = %s\n", text(GL_RENDERER));
  logPrint(LOG_INFO, "GL_VERSION = %s\n", text(GL_VERSION));
  logPrint(LOG_INFO, "GL_EXTENSIONS = %s\n", text(GL_EXTENSIONS));

  bool ok = true;
  logPrint(LOG_INFO, "Loading OpenGL Extensions...\n");
  std::string error;
  bool loader = driver.startLoader(&error);
  if (!loader) {
    logPrint(LOG_OSD, "GLEW Failed : %s\n", error.c_str());
    ok = false;
  }

  // A capability is usable when the string lists it and the loader found its entry points. A
  // listed capability without them is reported like a missing one; after a failed loader only
  // the loader's failure is reported, but nothing counts as usable.
  const char* extensions = text(GL_EXTENSIONS);
  // For example, an extension that is listed while the loader runs but has a null entry point logs
  // its message and yields false. One that is listed after a failed loader logs nothing and still
  // yields false.
  auto check = [&](bool listed, bool entryPoints, const char* message) {
    if (!listed || (loader && !entryPoints)) {
      logPrint(LOG_OSD, "%s", message);
      ok = false;
    }
    return listed && loader && entryPoints;
  };
  g_multitexture = check(contains(extensions, "GL_ARB_multitexture"),
                         loader && driver.hasMultitextureEntryPoints(),
                         "?Vireluma needs OpenGL's Multitexturing extension to work\n");
  g_shaders = check(contains(extensions, "GL_ARB_vertex_shader") &&
                        contains(extensions, "GL_ARB_fragment_shader") &&
                        contains(extensions, "GL_ARB_shader_objects"),
                    loader && driver.hasShaderEntryPoints(),
                    "?Vireluma needs OpenGL's GLSL support to work\n");
  g_framebuffers = check(contains(extensions, "GL_EXT_framebuffer_object"),
        loader && driver.hasFramebufferEntryPoints(),
        "?Vireluma needs OpenGL's Framebuffer support to work\n");

  // Float textures need only the extension name and never count as a failed initialisation.
  bool floatTextures = contains(extensions, "GL_ARB_texture_float");
  g_floatTextures = floatTextures;
  if (floatTextures) logPrint(LOG_INFO, "Floating-point texture capable\n");

  if (!ok) {
    // One summary follows all the capability messages, pointing to the driver help page.
    logPrint(LOG_OSD, "!UNABLE TO LOAD SCENES (SEE ABOVE)\n");
    logPrint(LOG_OSD, "^Usually this is because you need to update your PC's graphics drivers.\n");
    logPrint(LOG_OSD, "^Please see %s for more information\n", kGlibDriverHelpUrl);
  }
  return ok;
}

void glibSetSwapInterval(int interval, GLDriver& driver) {
  if (contains(driver.getString(GL_EXTENSIONS), "_swap_control_tear") ||
      contains(driver.windowSystemExtensions(), "_swap_control_tear")) {
    logPrint(LOG_INFO, "Enabling OpenGL swap_control_tear extension to allow soft FPS limiting\n");
    // When either string advertises tear control, the sign is flipped, so a requested 1 becomes
    // -1.
    interval = -interval;
  }
  if (driver.hasSwapInterval()) {
    logPrint(LOG_INFO, "Setting OpenGL Swap Interval to %d\n", interval);
    driver.setSwapInterval(interval);
  } else {
    logPrint(LOG_WARN, "wglSwapIntervalEXT NOT FOUND\n");
  }
}

bool glibHasMultitexture() { return g_multitexture; }
bool glibHasShaders() { return g_shaders; }
bool glibHasFramebuffers() { return g_framebuffers; }

bool glibFloatTexturesAllowed(GLSettings& settings) {
  // On by default; the setting can only narrow what the driver offers.
  return settings.getInt("gl.float_texture", 1) != 0 && g_floatTextures;
}

bool glibFloatRenderTexturesAllowed(GLSettings& settings) {
  // Off by default, and it also needs the float extension.
  return settings.getInt("gl.float_render_texture", 0) != 0 && g_floatTextures;
}

unsigned glibTextureFloatFormat(GLSettings& settings) {
  // Returns the float format when it is allowed, else plain RGBA, so callers need no separate
  // capability check.
  return glibFloatTexturesAllowed(settings) ? kRgba32fArb : kRgba;
}

unsigned glibRenderTextureFloatFormat(GLSettings& settings) {
  return glibFloatRenderTexturesAllowed(settings) ? kRgba32fArb : kRgba;
}

void glibResetForTests() {
  g_multitexture = false;
  g_floatTextures = false;
  g_shaders = false;
  g_framebuffers = false;
}
