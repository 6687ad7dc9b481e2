// OpenGL start-up checks: what the driver is, the extension loader (GLEW), the extensions the
// engine needs, the capabilities that steer the graphics layer (multitexturing, float textures,
// GLSL) and the swap interval. Frame thread only, with the window's context current.
#pragma once
#include <string>

// The settings the checks read. The visualiser's settings object implements it; every read
// stores the default when the key is missing.
class GLSettings {
public:
  virtual ~GLSettings() = default;
  virtual int getInt(const std::string& key, int defaultValue) = 0;
  // Stores a value (the checks turn "gl.use_vbo" off when the driver has no buffer objects).
  virtual void setInt(const std::string& key, int value) = 0;
};

// The driver as the checks see it; the real one talks to OpenGL, GLEW and GLX.
class GLDriver {
public:
  virtual ~GLDriver() = default;
  // glGetString for GL_VENDOR, GL_RENDERER, GL_VERSION or GL_EXTENSIONS; may be null.
  virtual const char* getString(unsigned name) = 0;
  // Starts the extension loader; on failure `error` gets its text.
  virtual bool startLoader(std::string* error) = 0;
  // Whether the loader found every entry point a capability needs (an extension string can
  // promise more than the driver delivers).
  virtual bool hasMultitextureEntryPoints() = 0;
  virtual bool hasShaderEntryPoints() = 0;
  virtual bool hasFramebufferEntryPoints() = 0;
  // The window system's own extension string (GLX); may be null.
  virtual const char* windowSystemExtensions() = 0;
  virtual bool hasSwapInterval() = 0;
  virtual void setSwapInterval(int interval) = 0;
};
GLDriver& glibSystemDriver();

// True when every required extension is there and the loader started. Logs the driver, the
// missing extensions (level 4) and the closing advice when something is missing.
bool glibInit(GLDriver& driver = glibSystemDriver());
void glibSetSwapInterval(int interval, GLDriver& driver = glibSystemDriver());

bool glibHasMultitexture();
// GLSL is usable: the extensions are listed and their entry points exist. Shader code refuses to
// run without it.
bool glibHasShaders();
// Frame-buffer objects are usable: the extension is listed and its entry points exist. The pool
// hands out no render target without them.
bool glibHasFramebuffers();
bool glibFloatTexturesAllowed(GLSettings& settings);
bool glibFloatRenderTexturesAllowed(GLSettings& settings);
// GL_RGBA32F_ARB when allowed, else GL_RGBA.
unsigned glibTextureFloatFormat(GLSettings& settings);
unsigned glibRenderTextureFloatFormat(GLSettings& settings);

// The page the failure advice points to.
inline constexpr const char* kGlibDriverHelpUrl = "https://vireluma.org/help/graphics-drivers";

// Test-only: the flags back to their state before glibInit.
void glibResetForTests();
