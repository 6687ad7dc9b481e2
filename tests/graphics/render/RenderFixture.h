// The render tests' one fixture: a small mapped engine window with the start-up checks run,
// shared by every test of the binary, a fake visualiser, a fresh pool and render-utility tables
// per test, the log captured with levels, and GL drawing and read-back helpers. Every test ends
// with no pending GL error and no "OpenGL Error" line.
// GoogleTest goes first: X11's macros would break its headers.
#include <gtest/gtest.h>

#include <GL/glew.h>

#include <array>
#include <functional>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "../FakeRenderHost.h"
#include "../LogSinkLines.h"
#include "foundation/Log.h"
#include "graphics/FramebufferObjects.h"
#include "graphics/RenderHost.h"
#include "graphics/renderUtils_GL.h"

// Every text the log writes, and the level of each: warnings (2, 3, 5) arrive through the
// owner's settings outlet as "tag:text", level 4 through the display outlet.
class RenderLog : public ILogOwner {
public:
  RenderLog();
  ~RenderLog() override;
  void logToDisplay(const std::string& text) override { display.push_back(text); }
  bool logHasSettings() const override { return true; }
  void logToSettings(const std::string& entry) override { tagged.push_back(entry); }

  // Whether a whole line equals `text`; `mentions`: whether any line holds it.
  bool contains(const std::string& text) const;
  bool mentions(const std::string& text) const;
  // How many texts start with `prefix`.
  int count(const std::string& prefix) const;
  // The level of the first line equal to `text`: 1 for an untagged one, -1 when absent.
  int levelOf(const std::string& text) const;
  void clear() {
    sinkLines.clear();
    tagged.clear();
    display.clear();
  }
  // What the sink collected so far (from any thread, the texture loader's too).
  std::vector<std::string> lines() const { return sinkLines.lines(); }
  // Copies for the outlets: handed over on the thread that made the log only.
  std::vector<std::string> tagged, display;

private:
  LogSinkLines sinkLines;
};

using Rgba = std::array<int, 4>;

class RenderTest : public ::testing::Test {
protected:
  static constexpr int kWinWidth = 160, kWinHeight = 120;

  void SetUp() override;
  void TearDown() override;

  // Window's frame buffer, full viewport, default state.
  static void resetGLState();
  // A rectangle in normalised device coordinates, at depth z, in a flat colour (0..1).
  static void fillRect(float x0, float y0, float x1, float y1, float r, float g, float b,
                       float z = 0.0f);
  // The whole viewport with the bound texture, texture coordinates 0..1 (and r for 3-D).
  static void drawTextured(float r3 = 0.0f);
  // One pixel of the bound read buffer, bytes.
  static Rgba pixel(int x, int y);
  static std::array<float, 4> pixelFloat(int x, int y);
  // The whole window, RGB bytes, bottom row first.
  static std::vector<unsigned char> windowPicture();
  // Writes the current viewport's picture as a PNG in the test's folder, to look at.
  static void savePicture(const std::string& name);

  RenderLog log;
  FakeHost host;
  std::unique_ptr<CFrameBufferObjects> pool;
};

// RGB bytes within `tolerance` of the expected (alpha is not compared: the window may have none).
::testing::AssertionResult near(const Rgba& got, const Rgba& want, int tolerance = 1);
