// The OpenGL start-up checks over a driver seam: extension strings, loader failures, missing
// entry points, the float-texture gates and the swap interval.
#include <GL/gl.h>
#include <gtest/gtest.h>

#include <map>

#include "LogCapture.h"
#include "graphics/glib.h"

namespace {

// Lists every extension the start-up checks look for, including the float-texture one, so a driver
// reporting it passes every check.
const char* const kFullExtensions =
    "GL_ARB_multitexture GL_ARB_shader_objects GL_ARB_vertex_shader GL_ARB_fragment_shader "
    "GL_EXT_framebuffer_object GL_ARB_texture_float";

// Scripted driver whose public fields each test edits before calling into glib. Each capability
// query just returns its field, and setSwapInterval records every value it is given, so tests can
// check what was set.
class FakeDriver : public GLDriver {
public:
  // Only the four names the checks query get a string; any other name yields null.
  const char* getString(unsigned name) override {
    switch (name) {
      case GL_VENDOR: return "Acme";
      case GL_RENDERER: return "Rasteriser";
      case GL_VERSION: return "2.1";
      case GL_EXTENSIONS: return extensions;
      default: return nullptr;
    }
  }
  // On failure it writes the message that glib puts after "GLEW Failed : " on the display.
  bool startLoader(std::string* error) override {
    if (!loaderOk) *error = "Missing GL version";
    return loaderOk;
  }
  bool hasMultitextureEntryPoints() override { return multitextureEntries; }
  bool hasShaderEntryPoints() override { return shaderEntries; }
  bool hasFramebufferEntryPoints() override { return framebufferEntries; }
  const char* windowSystemExtensions() override { return glx; }
  bool hasSwapInterval() override { return swapInterval; }
  void setSwapInterval(int interval) override { intervals.push_back(interval); }

  const char* extensions = kFullExtensions;
  bool loaderOk = true;
  bool multitextureEntries = true, shaderEntries = true, framebufferEntries = true;
  const char* glx = "GLX_ARB_create_context GLX_EXT_swap_control";
  bool swapInterval = true;
  std::vector<int> intervals;
};

class FakeSettings : public GLSettings {
public:
  // Storing the default on a miss is what lets a test read back every key glib asked about, with
  // the default each call passed.
  int getInt(const std::string& key, int defaultValue) override {
    auto it = values.find(key);
    if (it == values.end()) it = values.emplace(key, defaultValue).first;  // stores the default
    return it->second;
  }
  void setInt(const std::string& key, int value) override { values[key] = value; }
  std::map<std::string, int> values;
};

// Three lines that follow the specific messages on every failing start-up in these tests; the
// leading marker character is part of the expected text.
const std::vector<std::string> kClosing = {
    "!UNABLE TO LOAD SCENES (SEE ABOVE)\n",
    "^Usually this is because you need to update your PC's graphics drivers.\n",
    std::string("^Please see ") + kGlibDriverHelpUrl + " for more information\n"};
const std::string kNoMulti = "?Vireluma needs OpenGL's Multitexturing extension to work\n";
const std::string kNoGlsl = "?Vireluma needs OpenGL's GLSL support to work\n";
const std::string kNoFbo = "?Vireluma needs OpenGL's Framebuffer support to work\n";

// head is taken by value, so the caller's list stays as it was and the copy gets tail appended.
std::vector<std::string> with(std::vector<std::string> head, const std::vector<std::string>& tail) {
  head.insert(head.end(), tail.begin(), tail.end());
  return head;
}

class GlibTest : public ::testing::Test {
protected:
  // glib keeps results from earlier checks between calls, so it is reset on both sides to keep
  // each test from seeing another test's state.
  void SetUp() override { glibResetForTests(); }
  void TearDown() override { glibResetForTests(); }
  LogCapture log;
  FakeDriver driver;
  FakeSettings settings;
};

TEST_F(GlibTest, CapableDriverPassesAndLogsWhatItIs) {
  EXPECT_TRUE(glibInit(driver));
  EXPECT_TRUE(glibHasMultitexture());
  EXPECT_TRUE(glibHasShaders());
  EXPECT_TRUE(glibHasFramebuffers());
  EXPECT_TRUE(log.display.empty());
  const std::vector<std::string> lines = log.lines();
  // Guards the slice below, which would read past the end if fewer than six lines were logged.
  ASSERT_GE(lines.size(), 6u);
  EXPECT_EQ(std::vector<std::string>(lines.begin(), lines.begin() + 6),
            (std::vector<std::string>{"GL_VENDOR = Acme\n", "GL_RENDERER = Rasteriser\n",
                                      "GL_VERSION = 2.1\n",
                                      std::string("GL_EXTENSIONS = ") + kFullExtensions + "\n",
                                      "Loading OpenGL Extensions...\n",
                                      "Floating-point texture capable\n"}));
}

TEST_F(GlibTest, MissingExtensionsAreReportedOnTheDisplay) {
  struct Case {
    const char* extensions;
    std::vector<std::string> display;
  };
  // A null string and an empty one fail all three checks alike. Dropping only the fragment shader
  // name gives the same single GLSL line as dropping all three shader names.
  const Case cases[] = {
      {nullptr, with({kNoMulti, kNoGlsl, kNoFbo}, kClosing)},
      {"", with({kNoMulti, kNoGlsl, kNoFbo}, kClosing)},
      {"GL_ARB_shader_objects GL_ARB_vertex_shader GL_ARB_fragment_shader "
       "GL_EXT_framebuffer_object",
       with({kNoMulti}, kClosing)},
      {"GL_ARB_multitexture GL_ARB_shader_objects GL_ARB_vertex_shader GL_EXT_framebuffer_object",
       with({kNoGlsl}, kClosing)},
      {"GL_ARB_multitexture GL_EXT_framebuffer_object", with({kNoGlsl}, kClosing)},
      {"GL_ARB_multitexture GL_ARB_shader_objects GL_ARB_vertex_shader GL_ARB_fragment_shader",
       with({kNoFbo}, kClosing)},
  };
  for (const Case& c : cases) {
    // A null extensions pointer still needs a printable label for the trace.
    SCOPED_TRACE(c.extensions ? c.extensions : "(no string)");
    // Only the display is cleared each round; the log lines build up so the check after the loop
    // can see them.
    log.display.clear();
    driver.extensions = c.extensions;
    EXPECT_FALSE(glibInit(driver));
    EXPECT_EQ(log.display, c.display);
    // A failed start-up disables float textures whatever the settings hold.
    EXPECT_FALSE(glibFloatTexturesAllowed(settings));
  }
  // Both the null and the empty string are logged with nothing after the equals sign.
  EXPECT_TRUE(log.contains("GL_EXTENSIONS = \n"));
}

TEST_F(GlibTest, LoaderFailureFailsButLetsTheChecksRun) {
  driver.loaderOk = false;
  EXPECT_FALSE(glibInit(driver));
  // The loader's message comes first, followed by the same closing lines as a missing extension.
  EXPECT_EQ(log.display, with({"GLEW Failed : Missing GL version\n"}, kClosing));
  // Without a loader no entry point exists: nothing may count as usable.
  EXPECT_FALSE(glibHasMultitexture());
  EXPECT_FALSE(glibHasShaders());
  EXPECT_FALSE(glibHasFramebuffers());
}

TEST_F(GlibTest, ListedExtensionWithoutEntryPointsCountsAsMissing) {
  // The shader names stay in the extension string; only the entry points are absent, and that
  // alone fails the GLSL check.
  driver.shaderEntries = false;
  EXPECT_FALSE(glibInit(driver));
  EXPECT_EQ(log.display, with({kNoGlsl}, kClosing));
  EXPECT_FALSE(glibHasShaders());
  EXPECT_TRUE(glibHasMultitexture());

  log.display.clear();
  driver.shaderEntries = true;
  driver.multitextureEntries = false;
  driver.framebufferEntries = false;
  EXPECT_FALSE(glibInit(driver));
  EXPECT_EQ(log.display, with({kNoMulti, kNoFbo}, kClosing));
  EXPECT_FALSE(glibHasMultitexture());
  EXPECT_FALSE(glibHasFramebuffers());
}

TEST_F(GlibTest, FloatTexturesFollowTheDriverAndTheSettings) {
  // False even though the setting's default would allow it, since no check has run yet.
  EXPECT_FALSE(glibFloatTexturesAllowed(settings));  // before the checks ran
  glibInit(driver);
  EXPECT_TRUE(glibFloatTexturesAllowed(settings));
  EXPECT_FALSE(glibFloatRenderTexturesAllowed(settings));
  // With the defaults, plain float textures are on and render textures off, so the two calls
  // return different formats.
  EXPECT_EQ(glibTextureFloatFormat(settings), 0x8814u);
  EXPECT_EQ(glibRenderTextureFloatFormat(settings), 0x1908u);
  // Every question stores the key's default.
  EXPECT_EQ(settings.values, (std::map<std::string, int>{{"gl.float_texture", 1},
                                                          {"gl.float_render_texture", 0}}));
  settings.values["gl.float_texture"] = 0;
  // Any non-zero value counts as on: 5 enables render textures, so each call now returns the
  // format the other returned before.
  settings.values["gl.float_render_texture"] = 5;
  EXPECT_EQ(glibTextureFloatFormat(settings), 0x1908u);
  EXPECT_EQ(glibRenderTextureFloatFormat(settings), 0x8814u);

  driver.extensions = "GL_ARB_multitexture GL_ARB_shader_objects GL_ARB_vertex_shader "
                      "GL_ARB_fragment_shader GL_EXT_framebuffer_object";
  // Clears earlier lines so the capability message can only come from this second start-up.
  log.clearLines();
  // Without the float-texture extension the start-up still succeeds, but render textures stay off.
  EXPECT_TRUE(glibInit(driver));
  EXPECT_FALSE(glibFloatRenderTexturesAllowed(settings));
  EXPECT_FALSE(log.contains("Floating-point texture capable\n"));
}

TEST_F(GlibTest, SwapIntervalVariants) {
  struct Case {
    const char* what;
    const char* gl;
    const char* glx;
    bool entryPoint;
    int asked;
    std::vector<int> set;
    std::vector<std::string> lines;
  };
  const std::string tear =
      "Enabling OpenGL swap_control_tear extension to allow soft FPS limiting\n";
  // The tear extension turns a request of 1 into -1 but leaves 0 as it is. It is found in the
  // window-system string or the GL string, whatever its prefix. A missing entry point sets nothing
  // and only logs.
  const Case cases[] = {
      {"plain", kFullExtensions, "GLX_EXT_swap_control", true, 1, {1},
       {"Setting OpenGL Swap Interval to 1\n"}},
      {"off", kFullExtensions, "GLX_EXT_swap_control", true, 0, {0},
       {"Setting OpenGL Swap Interval to 0\n"}},
      {"tear in GLX", kFullExtensions, "GLX_EXT_swap_control GLX_EXT_swap_control_tear", true, 1,
       {-1}, {tear, "Setting OpenGL Swap Interval to -1\n"}},
      {"tear, off", kFullExtensions, "GLX_EXT_swap_control_tear", true, 0, {0},
       {tear, "Setting OpenGL Swap Interval to 0\n"}},
      {"tear in the GL string", "GL_ARB_multitexture WGL_EXT_swap_control_tear", nullptr, true, 1,
       {-1}, {tear, "Setting OpenGL Swap Interval to -1\n"}},
      {"no strings", nullptr, nullptr, true, 1, {1}, {"Setting OpenGL Swap Interval to 1\n"}},
      {"no entry point", kFullExtensions, "", false, 1, {}, {"wglSwapIntervalEXT NOT FOUND\n"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    // Both the log and the recorded intervals are reset so each case sees only its own call.
    log.clearLines();
    driver.intervals.clear();
    driver.extensions = c.gl;
    driver.glx = c.glx;
    driver.swapInterval = c.entryPoint;
    glibSetSwapInterval(c.asked, driver);
    EXPECT_EQ(driver.intervals, c.set);
    EXPECT_EQ(log.lines(), c.lines);
  }
}

}  // namespace
