// The on-screen display by pixels on a 1600 x 900 target, with the shipped shaders and the built-in
// font and logo: the logo's size, the progress bar, glyphs inside their cells, colours, the fade,
// log messages from other threads, the fixed pipeline without shaders and empty viewports.
#include "SceneDrawFixture.h"

#include <algorithm>
#include <fstream>
#include <sstream>
#include <thread>

#include "graphics/OSD.h"

namespace {

// The shorter side, 900, sets the display's scale: 450 pixels per unit.
constexpr int kWidth = 1600, kHeight = 900;

// A colour target with depth, bound with its full viewport while it lives.
class Target {
public:
  // Colour (RGBA8) and depth renderbuffers on a fresh frame buffer, which is left bound with a
  // full viewport.
  Target(int w, int h) : width(w), height(h) {
    glGenFramebuffersEXT(1, &fbo);
    glBindFramebufferEXT(GL_FRAMEBUFFER_EXT, fbo);
    glGenRenderbuffersEXT(2, buffers);
    glBindRenderbufferEXT(GL_RENDERBUFFER_EXT, buffers[0]);
    glRenderbufferStorageEXT(GL_RENDERBUFFER_EXT, GL_RGBA8, w, h);
    glFramebufferRenderbufferEXT(GL_FRAMEBUFFER_EXT, GL_COLOR_ATTACHMENT0_EXT, GL_RENDERBUFFER_EXT,
                                 buffers[0]);
    glBindRenderbufferEXT(GL_RENDERBUFFER_EXT, buffers[1]);
    glRenderbufferStorageEXT(GL_RENDERBUFFER_EXT, GL_DEPTH_COMPONENT, w, h);
    glFramebufferRenderbufferEXT(GL_FRAMEBUFFER_EXT, GL_DEPTH_ATTACHMENT_EXT, GL_RENDERBUFFER_EXT,
                                 buffers[1]);
    glBindRenderbufferEXT(GL_RENDERBUFFER_EXT, 0);
    EXPECT_EQ(glCheckFramebufferStatusEXT(GL_FRAMEBUFFER_EXT), GLenum(GL_FRAMEBUFFER_COMPLETE_EXT));
    glViewport(0, 0, w, h);
  }
  // Rebinds the window, not whatever was bound before, so a nested Target leaves the window bound
  // when it goes.
  ~Target() {
    glBindFramebufferEXT(GL_FRAMEBUFFER_EXT, 0);
    glDeleteRenderbuffersEXT(2, buffers);
    glDeleteFramebuffersEXT(1, &fbo);
  }
  // RGBA bytes, bottom row first.
  std::vector<unsigned char> read() const {
    // Four bytes per pixel, with sizes widened to size_t before multiplying.
    std::vector<unsigned char> bytes(size_t(width) * size_t(height) * 4);
    glReadPixels(0, 0, width, height, GL_RGBA, GL_UNSIGNED_BYTE, bytes.data());
    return bytes;
  }
  const int width, height;

private:
  GLuint fbo = 0, buffers[2] = {0, 0};
};

struct Box {
  // The extreme start values let the first pixel found set all four edges; a box that found
  // nothing has a negative width.
  int x0 = 1 << 30, y0 = 1 << 30, x1 = -1, y1 = -1;  // inclusive-exclusive: [x0, x1) x [y0, y1)
  int width() const { return x1 - x0; }
  int height() const { return y1 - y0; }
};

// The built-in textures, or for the logo an opaque white square whose edges show the quad.
class TestTextures : public IOSDTextures {
public:
  // 4x4 RGBA, 64 bytes, all 255, then every fourth byte (alpha) set to logoAlpha.
  int loadTexture(const std::string& name, const std::string& user) override {
    if (solidLogo && name == "tex/UI/logo.png") {
      std::vector<unsigned char> white(4 * 4 * 4, 255);
      for (size_t i = 3; i < white.size(); i += 4) white[i] = logoAlpha;
      solidId = texCreateRGBA(4, 4, white.data());
      return solidId;
    }
    return direct.loadTexture(name, user);
  }
  // Only the solid logo's id is deleted here; every other id goes back to the built-in textures.
  void releaseTexture(int id, const std::string& user, bool all) override {
    if (id == solidId)
      texDelete(id);
    else
      direct.releaseTexture(id, user, all);
  }
  bool solidLogo = false;
  unsigned char logoAlpha = 255;  // of the solid logo
  int solidId = -1;
  COSDDirectTextures direct;
};

// Forwards the log's level-4 texts to the display, as the visualiser does.
class DisplayOwner : public ILogOwner {
public:
  explicit DisplayOwner(COSD& d) : display(d) {}
  // The only route from the log to the display's message list.
  void logToDisplay(const std::string& text) override { display.addMessage(text); }
  bool logHasSettings() const override { return false; }
  void logToSettings(const std::string&) override {}
  COSD& display;
};

std::string readFile(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream s;
  s << in.rdbuf();
  return s.str();
}

class OSDRenderTest : public SceneDrawTest {
protected:
  void SetUp() override {
    SceneDrawTest::SetUp();
    // Without the base fixture's window there is nothing to draw into.
    if (HasFatalFailure()) return;
    target = std::make_unique<Target>(kWidth, kHeight);
    glibClear(0, 0, 0, 1, 3);
  }
  void TearDown() override {
    // The display is killed while its context and target still exist, before the base teardown
    // checks for GL errors.
    osd.kill();
    target.reset();
    SceneDrawTest::TearDown();
  }
  // The shipped display shaders into "shaders/", then init.
  void start(bool withShaders = true) {
    // Shader files copied from VIRELUMA_DEMO_SHADERS; without them init falls back to the fixed
    // pipeline, so only then must the shaders exist.
    if (withShaders)
      for (const char* name : {"vSimple.glsl", "fSimple.glsl", "fTexColor.glsl"})
        writeShader(name, readFile(std::string(VIRELUMA_DEMO_SHADERS) + "/" + name));
    osd.init(textures);
    host.logoId = osd.logoTexture;
    ASSERT_NE(osd.logoTexture, 0);
    ASSERT_NE(osd.fontTexture, 0);
    if (withShaders) {
      ASSERT_NE(osd.textShader, 0);
      ASSERT_NE(osd.flatShader, 0);
    }
  }
  // Pixels of `bytes` (RGBA) at (x, y) from the bottom.
  static const unsigned char* at(const std::vector<unsigned char>& bytes, int x, int y) {
    // Assumes a buffer kWidth pixels wide, so the logo test with other sizes indexes its bytes
    // itself.
    return &bytes[(size_t(y) * kWidth + size_t(x)) * 4];
  }
  // The box around every pixel whose red is above `threshold`.
  static Box boxOf(const std::vector<unsigned char>& bytes, int threshold) {
    Box b;
    for (int y = 0; y < kHeight; ++y)
      for (int x = 0; x < kWidth; ++x)
        if (at(bytes, x, y)[0] > threshold) {
          b.x0 = std::min(b.x0, x);
          b.y0 = std::min(b.y0, y);
          b.x1 = std::max(b.x1, x + 1);
          b.y1 = std::max(b.y1, y + 1);
        }
    return b;
  }
  // Sum of the red bytes.
  static long redSum(const std::vector<unsigned char>& bytes) {
    // The red bytes sum every fourth byte starting at 0.
    long sum = 0;
    for (size_t i = 0; i < bytes.size(); i += 4) sum += bytes[i];
    return sum;
  }

  std::unique_ptr<Target> target;
  TestTextures textures;
  COSD osd{host};
};

TEST_F(OSDRenderTest, TheLogoIsA270PixelSquareOnEitherOrientation) {
  textures.solidLogo = true;
  start();
  struct Case {
    int width, height;
    bool loadingScreen;
    Box want;
  };
  // The shorter side spans -1..1; the loading screen's logo runs from y -0.1 to 0.5, the logo
  // alone from -0.3 to 0.3.
  const Case cases[] = {
      {1600, 900, false, {665, 315, 935, 585}},
      {1600, 900, true, {665, 405, 935, 675}},
      {900, 1600, false, {315, 665, 585, 935}},
      {900, 1600, true, {315, 755, 585, 1025}},
  };
  for (const Case& c : cases) {
    Target t(c.width, c.height);
    glibClear(0, 0, 0, 1, 3);
    if (c.loadingScreen)
      osd.drawLoadingScreen(0.0f);  // no bar: the only white is the logo
    else
      osd.drawLogo();
    std::vector<unsigned char> bytes(size_t(c.width) * size_t(c.height) * 4);
    // Read locally, since at() assumes the 1600-wide layout.
    glReadPixels(0, 0, c.width, c.height, GL_RGBA, GL_UNSIGNED_BYTE, bytes.data());
    Box b;
    for (int y = 0; y < c.height; ++y)
      for (int x = 0; x < c.width; ++x)
        if (bytes[(size_t(y) * size_t(c.width) + size_t(x)) * 4] > 200) {
          b.x0 = std::min(b.x0, x);
          b.y0 = std::min(b.y0, y);
          b.x1 = std::max(b.x1, x + 1);
          b.y1 = std::max(b.y1, y + 1);
        }
    const std::string label = std::to_string(c.width) + "x" + std::to_string(c.height) +
                              (c.loadingScreen ? " loading screen" : " logo");
    EXPECT_EQ(b.width(), 270) << label;
    EXPECT_EQ(b.height(), 270) << label;
    EXPECT_EQ(b.x0, c.want.x0) << label;
    EXPECT_EQ(b.y0, c.want.y0) << label;
    if (c.width == 1600 && c.loadingScreen) savePicture("osd_solid_loading.png");
  }
  glBindFramebufferEXT(GL_FRAMEBUFFER_EXT, 0);
}

TEST_F(OSDRenderTest, TheLogoFadesWithTheLoadingAlphaOnceInBothPipelines) {
  // White over black: the red byte is the logo's coverage, its texture's alpha times loadingAlpha.
  struct Case {
    unsigned char textureAlpha;
    float loadingAlpha;
    int red;
  };
  // Expected red is textureAlpha times loadingAlpha: 255·0.5 = 127.5 gives 128, 128·0.5 = 64. If
  // the loading alpha were applied twice, the 0.5 case would give 64 instead of 128.
  const Case cases[] = {{255, 1.0f, 255}, {255, 0.5f, 128}, {128, 1.0f, 128}, {128, 0.5f, 64}, {255, 0.0f, 0}};
  for (bool shaders : {false, true}) {
    if (shaders) start();  // before that, no shader files: the fixed pipeline
    for (const Case& c : cases) {
      for (bool loadingScreen : {false, true}) {
        // A fresh display per case, so each init sees whether the shader files exist yet.
        COSD display(host);
        TestTextures own;
        own.solidLogo = true;
        own.logoAlpha = c.textureAlpha;
        display.init(own);
        ASSERT_EQ(display.fixedPipeline(), !shaders);
        display.loadingAlpha = c.loadingAlpha;
        glibClear(0, 0, 0, 1, 3);
        if (loadingScreen)
          display.drawLoadingScreen(0.0f);
        else
          display.drawLogo();
        // The logo's middle: (800, 450) alone, (800, 540) on the loading screen.
        const std::vector<unsigned char> bytes = target->read();
        const unsigned char* p = at(bytes, 800, loadingScreen ? 540 : 450);
        const std::string label = std::string(shaders ? "shaders" : "fixed pipeline") +
                                  (loadingScreen ? ", loading screen" : ", logo") + ", texture alpha " +
                                  std::to_string(c.textureAlpha) + ", loadingAlpha " +
                                  std::to_string(c.loadingAlpha);
        EXPECT_NEAR(p[0], c.red, 2) << label;
        // Equal channels: the white logo is dimmed, never tinted.
        EXPECT_EQ(p[0], p[1]) << label;
        EXPECT_EQ(p[0], p[2]) << label;
        display.kill();
      }
    }
  }
}

TEST_F(OSDRenderTest, TheBarFillsItsFrameToTheProgress) {
  start();
  // Row 315 crosses the bar (y 297..333) and the frame (292.5..337.5); x = 800 + 450 u.
  struct Case {
    float progress;
    int whiteFrom, whiteTo;
  };
  // The bar runs from x 800 - 225 = 575 to 1025 (u -0.5..0.5); progress 0.5 ends the white at 800,
  // and 0 draws none.
  const Case cases[] = {{0.0f, 575, 575}, {0.5f, 575, 800}, {1.0f, 575, 1025}};
  for (const Case& c : cases) {
    glibClear(0, 0, 0, 1, 3);
    osd.drawLoadingScreen(c.progress);
    if (c.progress == 0.5f) savePicture("osd_loading_half.png");
    std::vector<unsigned char> bytes = target->read();
    int white = 0, firstWhite = -1;
    for (int x = 0; x < kWidth; ++x) {
      const unsigned char* p = at(bytes, x, 315);
      // Only near-white pixels count, so the dim frame around the bar isn't counted as bar.
      if (p[0] > 250 && p[1] > 250 && p[2] > 250) {
        ++white;
        if (firstWhite < 0) firstWhite = x;
      }
    }
    EXPECT_EQ(white, c.whiteTo - c.whiteFrom) << c.progress;
    if (white) {
      EXPECT_EQ(firstWhite, c.whiteFrom) << c.progress;
    }
    // The frame: 25, 25, 255 at a fifth over black, from 571 to 1029, beyond the bar.
    EXPECT_TRUE(near(Rgba{at(bytes, 572, 315)[0], at(bytes, 572, 315)[1], at(bytes, 572, 315)[2]},
                     Rgba{5, 5, 51, 255}, 2));
    EXPECT_TRUE(near(Rgba{at(bytes, 1028, 315)[0], at(bytes, 1028, 315)[1], at(bytes, 1028, 315)[2]},
                     Rgba{5, 5, 51, 255}, 2));
    // x 569 and 1031 lie just outside the frame and must stay pure black.
    EXPECT_TRUE(near(Rgba{at(bytes, 569, 315)[0], at(bytes, 569, 315)[1], at(bytes, 569, 315)[2]},
                     Rgba{0, 0, 0, 255}, 0));
    EXPECT_TRUE(near(Rgba{at(bytes, 1031, 315)[0], at(bytes, 1031, 315)[1], at(bytes, 1031, 315)[2]},
                     Rgba{0, 0, 0, 255}, 0));
  }
}

TEST_F(OSDRenderTest, GlyphsStayInsideTheirLinesCells) {
  const std::vector<std::string> texts = {"Hello, world: 0123456789", "?x",
                                          "W@ \xC6\xFF tab\there\n", "#grey line"};
  start();  // the shaders
  // The same check with and without vertex buffer objects.
  for (int useVbo : {0, 1}) {
    host.settings.values["gl.use_vbo"] = useVbo;
    COSD display(host);
    TestTextures own;
    display.init(own);
    ASSERT_NE(display.textShader, 0);
    // A loadingAlpha of 0 keeps the logo out of the picture, so every change comes from text.
    display.loadingAlpha = 0.0f;
    for (const std::string& t : texts) display.addMessage(t);
    // A mid-grey background, so that both darker and brighter pixels can show.
    glibClear(0.25f, 0.25f, 0.25f, 1, 3);
    std::vector<unsigned char> before = target->read();
    display.render();
    if (useVbo) savePicture("osd_messages.png");
    std::vector<unsigned char> after = target->read();
    display.kill();

    // The cells in pixels: text units are 1/30 of the half height; x from the left edge.
    const float sx = 1.0f / (30.0f * kWidth / kHeight), sy = 1.0f / 30.0f;
    std::vector<std::vector<Box>> cells(texts.size());
    for (size_t line = 0; line < texts.size(); ++line) {
      // The stored text, not the input, because addMessage can change it; a leading marker such as
      // "!" is dropped.
      const std::string text = display.messages[line].text;
      std::vector<float> quads(text.size() * kOSDQuadFloats);
      osdLayoutLine(reinterpret_cast<const unsigned char*>(text.data()), text.size(),
                    0.5f - 1.0f / sx, 1.0f / sy - 1.5f - float(line), quads.data());
      for (size_t q = 0; q < text.size(); ++q) {
        const float* v = &quads[q * kOSDQuadFloats];
        // From NDC to pixels: (ndc + 1) / 2 × size.
        auto px = [&](float u) { return (u * sx + 1.0f) / 2.0f * kWidth; };
        auto py = [&](float u) { return (u * sy + 1.0f) / 2.0f * kHeight; };
        // Corners 0 (lower left) and 2 (upper right), widened by a pixel for rounding.
        cells[line].push_back(Box{int(px(v[2])) - 1, int(py(v[3])) - 1, int(px(v[12])) + 2,
                                  int(py(v[13])) + 2});
      }
    }
    std::vector<int> darker(texts.size()), brighter(texts.size());
    int outside = 0;
    for (int y = 0; y < kHeight; ++y) {
      for (int x = 0; x < kWidth; ++x) {
        const unsigned char* p = at(after, x, y);
        const unsigned char* q = at(before, x, y);
        bool rose = false, fell = false;
        for (int c = 0; c < 3; ++c) {
          // A change counts only when it exceeds 3 in some channel, which ignores rounding noise.
          rose = rose || p[c] > q[c] + 3;
          fell = fell || p[c] + 3 < q[c];
        }
        if (!rose && !fell) continue;
        int found = -1;
        for (size_t line = 0; line < cells.size() && found < 0; ++line)
          for (const Box& b : cells[line])
            if (x >= b.x0 && x < b.x1 && y >= b.y0 && y < b.y1) found = int(line);
        if (found < 0) {
          ++outside;
          continue;
        }
        (rose ? brighter : darker)[size_t(found)]++;
      }
    }
    EXPECT_EQ(outside, 0) << "gl.use_vbo " << useVbo;
    for (size_t line = 0; line < texts.size(); ++line) {
      // More than 20 pixels each way on every line: the text is drawn both darker and brighter
      // than the grey.
      EXPECT_GT(darker[line], 20) << texts[line] << ", gl.use_vbo " << useVbo;
      EXPECT_GT(brighter[line], 20) << texts[line] << ", gl.use_vbo " << useVbo;
    }
  }
}

TEST_F(OSDRenderTest, RedTextIsRedOnlyAndFadesToHalfAtNineAndAHalfSeconds) {
  start();
  osd.loadingAlpha = 0.0f;
  host.renderListSize = 1;
  osd.addMessage("?x");
  osd.render();
  std::vector<unsigned char> red = target->read();
  int lit = 0, strong = 0, green = 0;
  for (size_t i = 0; i < red.size(); i += 4) {
    if (red[i] > 0) ++lit;
    if (red[i] > 200) ++strong;
    // Any green or blue above 1 would mean the "?" line isn't pure red.
    if (red[i + 1] > 1 || red[i + 2] > 1) ++green;
  }
  EXPECT_GT(strong, 20);
  EXPECT_GT(lit, strong);
  EXPECT_EQ(green, 0);

  // The same glyph in white, at age 0 and 9.5: half as bright.
  osd.messages.clear();
  osd.addMessage("x");
  glibClear(0, 0, 0, 1, 3);
  osd.render();
  std::vector<unsigned char> fresh = target->read();
  // The same glyph in white has the same red channel as the red one.
  EXPECT_EQ(redSum(fresh), redSum(red));
  // Each render advances messages by this time, so the message is now 9.5 s old.
  host.timePass = 9.5f;
  glibClear(0, 0, 0, 1, 3);
  osd.render();
  savePicture("osd_faded.png");
  std::vector<unsigned char> faded = target->read();
  ASSERT_EQ(osd.messages.size(), 1u);
  EXPECT_FLOAT_EQ(osd.messages[0].age, 9.5f);
  const double ratio = double(redSum(faded)) / double(redSum(fresh));
  EXPECT_NEAR(ratio, 0.5, 0.01);
  unsigned char peak = 0;
  for (size_t i = 0; i < faded.size(); i += 4) peak = std::max(peak, faded[i]);
  EXPECT_NEAR(peak, 127, 2);

  // Half a second more: gone, nothing drawn.
  host.timePass = 0.5f;
  glibClear(0, 0, 0, 1, 3);
  osd.render();
  EXPECT_TRUE(osd.messages.empty());
  EXPECT_EQ(redSum(target->read()), 0);
}

TEST_F(OSDRenderTest, AMessageLoggedOnAnotherThreadShowsAfterTheDrain) {
  start();
  osd.loadingAlpha = 0.0f;
  DisplayOwner owner(osd);
  logSetOwner(&owner);
  // The message is logged on another thread and is only queued; nothing reaches the display yet.
  std::thread([] { logPrint(LOG_OSD, "!from the loader\n"); }).join();
  osd.render();
  EXPECT_TRUE(osd.messages.empty());
  EXPECT_EQ(redSum(target->read()), 0);

  // The drain delivers the queued text on this thread, through the owner, to addMessage.
  logDrainPending();
  ASSERT_EQ(osd.messages.size(), 1u);
  EXPECT_EQ(osd.messages[0].text, "from the loader\n");
  osd.render();
  std::vector<unsigned char> bytes = target->read();
  EXPECT_GT(redSum(bytes), 1000);
  // Yellow: no blue.
  for (size_t i = 0; i < bytes.size(); i += 4) ASSERT_LE(bytes[i + 2], 1);
  // The fixture's log is put back as owner, or later log lines would still go to this test's
  // display.
  logSetOwner(&log);
}

TEST_F(OSDRenderTest, WithoutItsShadersTheDisplayDrawsThroughTheFixedPipeline) {
  const std::vector<std::string> texts = {"Hello, world", "?red", "#grey"};
  auto draw = [&](COSD& display) {
    display.loadingAlpha = 0.5f;  // half faded: the logo's alpha counts too
    for (const std::string& t : texts) display.addMessage(t);
    glibClear(0.2f, 0.3f, 0.4f, 1, 3);
    display.render();
    display.drawLogo();
    return target->read();
  };
  // No shader files yet: one warning at init, then drawing without them and without refusals.
  COSD fixed(host);
  TestTextures own;
  fixed.init(own);
  EXPECT_TRUE(fixed.fixedPipeline());
  // One warning, at warning level 2; the second draw below adds none.
  EXPECT_EQ(log.count("COSD: missing shaders"), 1);
  EXPECT_EQ(log.levelOf(log.lines().back()), 2);
  std::vector<unsigned char> without = draw(fixed);
  savePicture("osd_fixed_pipeline.png");
  draw(fixed);
  fixed.kill();
  EXPECT_EQ(log.count("COSD: missing shaders"), 1);
  // The fixed pipeline logs no vbRender refusals.
  EXPECT_EQ(log.count("vbRender"), 0);

  start();
  EXPECT_FALSE(osd.fixedPipeline());
  std::vector<unsigned char> withShaders = draw(osd);
  glibClear(0.2f, 0.3f, 0.4f, 1, 3);
  // The background alone, to prove below that the fixed-pipeline picture drew something.
  const std::vector<unsigned char> before = target->read();

  osd.kill();

  // A driver without GLSL: the same picture, and no warning (nothing is missing).
  glUseProgram(0);  // as such a driver would have it
  glibResetForTests();
  log.clear();
  COSD noGlsl(host);
  TestTextures third;
  noGlsl.init(third);
  EXPECT_TRUE(noGlsl.fixedPipeline());
  EXPECT_EQ(log.count("COSD: missing shaders"), 0);
  std::vector<unsigned char> withoutGlsl = draw(noGlsl);
  noGlsl.kill();
  ASSERT_TRUE(glibInit());

  auto worst = [&](const std::vector<unsigned char>& a) {
    int w = 0;
    for (size_t i = 0; i < a.size(); i += 4)
      for (size_t c = 0; c < 3; ++c) w = std::max(w, std::abs(int(a[i + c]) - withShaders[i + c]));
    return w;
  };
  // Both fixed-pipeline pictures stay within 3 per channel of the shader picture.
  EXPECT_LE(worst(without), 3);
  EXPECT_LE(worst(withoutGlsl), 3);
  EXPECT_GT(redSum(without), redSum(before));
}

TEST_F(OSDRenderTest, AViewportWithAZeroSideGetsNothing) {
  start();
  osd.addMessage("hello");
  host.renderListSize = 1;
  host.timePass = 0.25f;
  // Zero width, zero height and both.
  for (auto [w, h] : {std::pair{0, kHeight}, std::pair{kWidth, 0}, std::pair{0, 0}}) {
    glViewport(0, 0, w, h);
    log.clear();
    osd.render();
    osd.drawLogo();
    osd.drawLoadingScreen(0.5f);
    // Nothing is drawn or logged while a side is zero.
    EXPECT_EQ(log.lines(), std::vector<std::string>{}) << w << "x" << h;
  }
  glViewport(0, 0, kWidth, kHeight);
  EXPECT_EQ(redSum(target->read()), 0);
  // Time went on for the messages all the same.
  ASSERT_EQ(osd.messages.size(), 1u);
  // Three render calls of 0.25 s each.
  EXPECT_FLOAT_EQ(osd.messages[0].age, 0.75f);
  EXPECT_FLOAT_EQ(osd.loadingAlpha, 0.25f);
}

}  // namespace
