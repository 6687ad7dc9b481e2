/*
 * Shared setup for the render tests: a global test environment owns the one window and the result
 * of the first glibInit, which every test reuses. RenderTest::SetUp makes the window current, puts
 * GL back to known defaults, drains old errors and builds a fresh pool and render utilities;
 * TearDown frees the pool and fails on any GL error or "OpenGL Error" log line. RenderLog becomes
 * the log's owner and answers which lines were logged and at what level. The remaining helpers
 * draw quads, read back pixels and save the viewport as a picture.
 */
#include "RenderFixture.h"

#include <cstdlib>

#include "graphics/GLWin_win.h"
#include "graphics/glib.h"
#include "graphics/image/Image.h"
#include "graphics/image/ImageIO.h"
#include "platform/win/WinSystem.h"
#include "platform/win/WinWindow.h"

namespace {

// The binary's one window, opened by the first test and closed after the last.
class WindowEnvironment : public ::testing::Environment {
public:
  void TearDown() override {
    // The window is killed before being freed, then the window module is reset.
    if (window) window->kill();
    window.reset();
    glwinResetForTests();
  }
  std::unique_ptr<CGLWin_win> window;
  // The first glibInit's result, so later tests fail at once instead of initialising again.
  bool checksPassed = false;
};

// gtest takes ownership of the registered environment; this pointer is used only to reach it.
WindowEnvironment* g_env =
    static_cast<WindowEnvironment*>(::testing::AddGlobalTestEnvironment(new WindowEnvironment));

}  // namespace

RenderLog::RenderLog() {
  logResetForTests();
  sinkLines.attach();
  logSetOwner(this);
}

RenderLog::~RenderLog() {
  logResetForTests();
  sinkLines.detach();
}

bool RenderLog::contains(const std::string& text) const {
  for (const std::string& line : lines())
    if (line == text) return true;
  return false;
}

bool RenderLog::mentions(const std::string& text) const {
  for (const std::string& line : lines())
    if (line.find(text) != std::string::npos) return true;
  return false;
}

int RenderLog::count(const std::string& prefix) const {
  int n = 0;
  for (const std::string& line : lines())
    if (line.compare(0, prefix.size(), prefix) == 0) ++n;
  return n;
}

int RenderLog::levelOf(const std::string& text) const {
  if (!contains(text)) return -1;
  // Texts sent to the display are level 4; tagged entries match their tag plus the text: warn 2,
  // ERR 3, !!! 5; any other logged line counts as level 1.
  for (const std::string& d : display)
    if (d == text) return 4;
  static const std::pair<const char*, int> kTags[] = {{"warn:", 2}, {"ERR :", 3}, {"!!! :", 5}};
  for (const std::string& entry : tagged)
    for (auto [tag, level] : kTags)
      if (entry == tag + text) return level;
  return 1;
}

void RenderTest::SetUp() {
  const char* display = std::getenv("DISPLAY");
  ASSERT_TRUE(display && *display) << "the render tests need an X server: run them under xvfb-run";
  // The window and the glib checks are made once, by the first test to run.
  if (!g_env->window) {
    ASSERT_NE(winGetDesktopWindow(), HWND{}) << "cannot open DISPLAY " << display;
    g_env->window = std::make_unique<CGLWin_win>();
    CGLWin_win& win = *g_env->window;
    win.x = 20;
    win.y = 20;
    win.width = kWinWidth;
    win.height = kWinHeight;
    win.showCursor = true;
    ASSERT_TRUE(win.create());
    g_env->checksPassed = glibInit();
  }
  ASSERT_TRUE(g_env->checksPassed) << "the driver lacks an extension the engine needs";
  g_env->window->makeCurrent();
  renderUtilsResetForTests();
  resetGLState();
  // glGetError returns one flag per call, so it is called until none is left, or errors from
  // earlier tests would fail this test's teardown.
  while (glGetError() != GL_NO_ERROR) {
  }
  pool = std::make_unique<CFrameBufferObjects>(host);
  // The pool is given to the host before renderUtilsInit, which receives the host.
  host.pool = pool.get();
  renderUtilsInit(host);
  log.clear();
}

void RenderTest::TearDown() {
  // If SetUp failed before the window existed, there is no context to check.
  if (!g_env->window) return;
  // The pool is freed first, so that GL errors from its deletions are caught by the checks below.
  pool.reset();
  renderUtilsResetForTests();
  resetGLState();
  EXPECT_EQ(glGetError(), GLenum(GL_NO_ERROR));
  std::vector<std::string> errors;
  for (const std::string& line : log.lines())
    if (line.rfind("OpenGL Error", 0) == 0) errors.push_back(line);
  EXPECT_EQ(errors, std::vector<std::string>{});
}

void RenderTest::resetGLState() {
  glBindFramebufferEXT(GL_FRAMEBUFFER_EXT, 0);
  glViewport(0, 0, kWinWidth, kWinHeight);
  // glUseProgram is a function pointer that can be null on a driver without GLSL.
  if (glUseProgram) glUseProgram(0);
  glActiveTextureARB(GL_TEXTURE0);
  for (GLenum cap : {GL_DEPTH_TEST, GL_BLEND, GL_CULL_FACE, GL_TEXTURE_2D, GL_TEXTURE_3D,
                     GL_SCISSOR_TEST})
    glDisable(cap);
  glDepthFunc(GL_LESS);
  glDepthMask(GL_TRUE);
  for (GLenum mode : {GL_PROJECTION, GL_TEXTURE, GL_MODELVIEW}) {
    glMatrixMode(mode);
    glLoadIdentity();
  }
  glColor4f(1, 1, 1, 1);
  glClearColor(0, 0, 0, 1);
  glPixelStorei(GL_PACK_ALIGNMENT, 4);
}

void RenderTest::fillRect(float x0, float y0, float x1, float y1, float r, float g, float b,
                          float z) {
  glColor4f(r, g, b, 1.0f);
  glBegin(GL_QUADS);
  glVertex3f(x0, y0, z);
  glVertex3f(x1, y0, z);
  glVertex3f(x1, y1, z);
  glVertex3f(x0, y1, z);
  glEnd();
  // Colour goes back to white so later textured draws aren't tinted.
  glColor4f(1, 1, 1, 1);
}

void RenderTest::drawTextured(float r3) {
  glColor4f(1, 1, 1, 1);
  glBegin(GL_QUADS);
  glTexCoord3f(0, 0, r3);
  glVertex2f(-1, -1);
  glTexCoord3f(1, 0, r3);
  glVertex2f(1, -1);
  glTexCoord3f(1, 1, r3);
  glVertex2f(1, 1);
  glTexCoord3f(0, 1, r3);
  glVertex2f(-1, 1);
  glEnd();
}

Rgba RenderTest::pixel(int x, int y) {
  unsigned char p[4] = {0, 0, 0, 0};
  glReadPixels(x, y, 1, 1, GL_RGBA, GL_UNSIGNED_BYTE, p);
  return {p[0], p[1], p[2], p[3]};
}

std::array<float, 4> RenderTest::pixelFloat(int x, int y) {
  std::array<float, 4> p{};
  glReadPixels(x, y, 1, 1, GL_RGBA, GL_FLOAT, p.data());
  return p;
}

std::vector<unsigned char> RenderTest::windowPicture() {
  std::vector<unsigned char> bytes(size_t(kWinWidth) * kWinHeight * 3);
  // RGB rows need not be multiples of 4 bytes, so packing is set to 1 for the read and back to 4
  // afterwards.
  glPixelStorei(GL_PACK_ALIGNMENT, 1);
  glReadPixels(0, 0, kWinWidth, kWinHeight, GL_RGB, GL_UNSIGNED_BYTE, bytes.data());
  glPixelStorei(GL_PACK_ALIGNMENT, 4);
  return bytes;
}

void RenderTest::savePicture(const std::string& name) {
  GLint v[4] = {0, 0, 0, 0};
  glGetIntegerv(GL_VIEWPORT, v);
  const size_t row = size_t(v[2]) * 3;
  std::vector<unsigned char> bottomUp(row * size_t(v[3]));
  glPixelStorei(GL_PACK_ALIGNMENT, 1);
  glReadPixels(v[0], v[1], v[2], v[3], GL_RGB, GL_UNSIGNED_BYTE, bottomUp.data());
  glPixelStorei(GL_PACK_ALIGNMENT, 4);
  auto* bytes = new unsigned char[bottomUp.size()];
  // GL returns rows bottom first; they are copied top first into the image.
  for (int y = 0; y < v[3]; ++y)
    std::copy_n(&bottomUp[row * size_t(v[3] - 1 - y)], row, bytes + row * size_t(y));
  CImage image(v[2], v[3], false, bytes);
  EXPECT_TRUE(imageSave(image, name));
}

::testing::AssertionResult near(const Rgba& got, const Rgba& want, int tolerance) {
  // Only red, green and blue are compared; alpha is ignored.
  for (int i = 0; i < 3; ++i)
    if (std::abs(got[size_t(i)] - want[size_t(i)]) > tolerance)
      return ::testing::AssertionFailure()
             << "got (" << got[0] << ", " << got[1] << ", " << got[2] << "), want (" << want[0]
             << ", " << want[1] << ", " << want[2] << ")";
  return ::testing::AssertionSuccess();
}
