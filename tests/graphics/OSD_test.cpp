// The on-screen display without GL: style characters, ageing on a fake host, the line layout
// against the font's width table, and the vertex buffer growing for long lines.
#include <gtest/gtest.h>

#include <map>
#include <string>
#include <vector>

#include "FakeRenderHost.h"
#include "foundation/Log.h"
#include "foundation/builtinFont.h"
#include "graphics/OSD.h"
#include "graphics/renderUtils_GL.h"
#include "graphics/vertexBuffers.h"

namespace {

// Hands out ids from 40 and records every call.
class RecordingTextures : public IOSDTextures {
public:
  // Each call is recorded first, so the id is 40 plus the count including this call: the first
  // load gets 41 and the second 42, as the init test expects for the logo and the font.
  int loadTexture(const std::string& name, const std::string& user) override {
    calls.push_back("load " + name + " " + user);
    return 40 + int(calls.size());
  }
  // The record carries the id, the user and whether every holding or just one is dropped, so the
  // kill check can match the exact text.
  void releaseTexture(int id, const std::string& user, bool all) override {
    calls.push_back("release " + std::to_string(id) + " " + user + (all ? " all" : " one"));
  }
  std::vector<std::string> calls;
};

// The osd member is built with the fixture, before SetUp runs; SetUp and TearDown reset the log
// and the render utilities so no state crosses between tests.
class OSDTest : public ::testing::Test {
protected:
  void SetUp() override {
    // A render list with one entry lets ageMessages advance ages; the ageing table shows that a
    // size of 0 freezes them.
    host.renderListSize = 1;
    logResetForTests();
    renderUtilsResetForTests();
    renderUtilsInit(host);
  }
  void TearDown() override {
    renderUtilsResetForTests();
    logResetForTests();
  }
  FakeHost host;
  COSD osd{host};
};

// Marks are taken only from the front, in the fixed order ! ? : ^ & * #, each at most once, and
// the last one taken sets the colour. For "?!x", "?" is taken, and "!" comes earlier in that
// order, so it stays in the text and the colour is red.
TEST(OSDStyle, LeadingMarksInOrderSetTheColourAndGo) {
  struct Case {
    std::string in, text;
    float r, g, b;
  };
  const Case cases[] = {
      {"plain\n", "plain\n", 1, 1, 1},
      {"", "", 1, 1, 1},
      {"!warn", "warn", 1, 1, 0},
      {"?bad", "bad", 1, 0, 0},
      {":note", "note", 0, 0, 1},
      {"^sky", "sky", 0, 1, 1},
      {"&ok", "ok", 0, 1, 0},
      {"*ok", "ok", 0, 1, 0},
      {"#dim", "dim", 0.5f, 0.5f, 0.5f},
      {"!?x", "x", 1, 0, 0},        // in order: both go, the last decides
      {"?!x", "!x", 1, 0, 0},       // out of order: the "!" stays
      {"!:^&*#all", "all", 0.5f, 0.5f, 0.5f},
      {"#!x", "!x", 0.5f, 0.5f, 0.5f},
      {"??x", "?x", 1, 0, 0},       // each mark once
      {"a!b", "a!b", 1, 1, 1},      // only at the start
      {"!", "", 1, 1, 0},
  };
  for (const Case& c : cases) {
    COSDMessage m = osdMakeMessage(c.in);
    EXPECT_EQ(m.text, c.text) << c.in;
    EXPECT_EQ(m.red, c.r) << c.in;
    EXPECT_EQ(m.green, c.g) << c.in;
    EXPECT_EQ(m.blue, c.b) << c.in;
    EXPECT_EQ(m.age, 0.0f);
    // The plain copy must drop exactly the marks that osdMakeMessage drops.
    EXPECT_EQ(osdPlainText(c.in), c.text) << "standard error's copy loses the same marks: " << c.in;
  }
  // The plain copy is not cut to kOSDMaxTextBytes, even though the display's message text is.
  const std::string longText = "!:" + std::string(2 * kOSDMaxTextBytes, 'x');
  EXPECT_EQ(osdPlainText(longText), longText.substr(2)) << "uncut";
}

// Each channel becomes a byte by truncating value×255 after clamping, packed as alpha, blue,
// green, red from the high byte down. 0.5 gives 0x7F, 0.999 gives 254.7 and so 0xFE, 2 clamps to
// 0xFF and -1 to 0; opaque white is all ones, so -1 as an int.
TEST(OSDStyle, ColoursAreBytesTruncatedInRgbaOrder) {
  EXPECT_EQ(osdColour(1, 1, 1, 1), -1);
  EXPECT_EQ(unsigned(osdColour(1, 0, 0, 0.5f)), 0x7F0000FFu);
  EXPECT_EQ(unsigned(osdColour(0.5f, 0.5f, 0.5f, 1)), 0xFF7F7F7Fu);
  EXPECT_EQ(unsigned(osdColour(2, -1, 0, 0.999f)), 0xFE0000FFu);
}

TEST_F(OSDTest, TextsAreCutAndOnlyTheNewestMessagesKept) {
  // The 10 MiB text loses its mark and is cut to 1024 bytes; "!" makes it yellow, so green is 1.
  osd.addMessage("!" + std::string(10 << 20, 'a'));
  ASSERT_EQ(osd.messages.size(), 1u);
  EXPECT_EQ(osd.messages[0].text, std::string(1024, 'a'));
  EXPECT_EQ(osd.messages[0].green, 1.0f);

  // With the long message, 71 messages go in and the newest 64 stay. The seven dropped are the
  // long one and m0 to m5, so m6 is at the front.
  for (int i = 0; i < 70; ++i) osd.addMessage("m" + std::to_string(i));
  ASSERT_EQ(osd.messages.size(), 64u);
  EXPECT_EQ(osd.messages.front().text, "m6");
  EXPECT_EQ(osd.messages.back().text, "m69");
}

TEST_F(OSDTest, MessagesAgeOnlyWhileTheRenderListHasEntries) {
  struct Case {
    int renderListSize;
    float timePass;
    int frames;
    bool kept;
    float age, alpha;
  };
  // Each ageMessages adds timePass, and a message goes once its age reaches 10 (20 frames of 0.5).
  // Alpha stays 1 up to age 9, then falls in step with age: 9.5 gives 0.5 and 9.75 gives 0.25.
  const Case cases[] = {
      {1, 0.5f, 18, true, 9.0f, 1.0f},
      {1, 0.5f, 19, true, 9.5f, 0.5f},
      {1, 0.25f, 39, true, 9.75f, 0.25f},
      {1, 0.5f, 20, false, 0, 0},   // age 10: gone
      {1, 0.5f, 400, false, 0, 0},
      {0, 0.5f, 400, true, 0.0f, 1.0f},
      {1, 0.0f, 400, true, 0.0f, 1.0f},
  };
  for (const Case& c : cases) {
    // A fresh COSD for each case keeps messages from one case out of the next; only the host is
    // shared.
    COSD display(host);
    host.renderListSize = c.renderListSize;
    host.timePass = c.timePass;
    display.addMessage("hello");
    for (int i = 0; i < c.frames; ++i) display.ageMessages();
    ASSERT_EQ(display.messages.size(), c.kept ? 1u : 0u) << c.frames << " x " << c.timePass;
    if (!c.kept) continue;
    EXPECT_FLOAT_EQ(display.messages[0].age, c.age);
    EXPECT_FLOAT_EQ(osdMessageAlpha(display.messages[0].age), c.alpha);
  }

  // The oldest goes first; the others keep their order.
  host.renderListSize = 1;
  // Ageing by 4 after each add leaves ages 12, 8 and 4, so only "first" has passed 10.
  host.timePass = 4.0f;
  osd.addMessage("first");
  osd.ageMessages();
  osd.addMessage("second");
  osd.ageMessages();
  osd.addMessage("third");
  osd.ageMessages();  // 12, 8, 4
  ASSERT_EQ(osd.messages.size(), 2u);
  EXPECT_EQ(osd.messages[0].text, "second");
  EXPECT_EQ(osd.messages[1].text, "third");
}

// One quad's six vertices: (s, t, x, y, z) each.
struct Vertex {
  float s, t, x, y, z;
};
// Each vertex is five floats, so vertex i starts at float 5×i of the quad.
Vertex vertexAt(const float* quad, int i) {
  const float* v = quad + 5 * i;
  return {v[0], v[1], v[2], v[3], v[4]};
}

// Each glyph advances the pen by 1.5 times its width-table entry, and its cell stands at pen +
// 0.75 × width, spanning -0.1 to 1.1. Atlas coordinates come from a 16×16 grid: byte 65 is column
// 1, row 4, and 198 is column 6, row 12.
TEST(OSDLayout, CellsStandAtTheMiddleOfEachAdvance) {
  struct Glyph {
    unsigned char byte;
    int column, row;
  };
  // A letter, the line feed a log message ends with (no advance), the widest glyph and the last
  // byte (both above 127: never read as negative).
  const Glyph glyphs[] = {{65, 1, 4}, {10, 10, 0}, {198, 6, 12}, {255, 15, 15}};
  const unsigned char text[] = {65, 10, 198, 255};
  const float x = -12.5f, y = 7.0f;
  // Filling with -99 makes any float that the layout fails to write show up as a mismatch.
  std::vector<float> out(4 * kOSDQuadFloats, -99.0f);
  const float end = osdLayoutLine(text, 4, x, y, out.data());

  float pen = 0.0f;
  for (size_t i = 0; i < 4; ++i) {
    const Glyph& g = glyphs[i];
    const float w = fontGlyphWidths[g.byte];
    const float middle = pen + 0.75f * w;
    const float* quad = out.data() + i * kOSDQuadFloats;
    const float u0 = g.column / 16.0f, u1 = (g.column + 1) / 16.0f;
    const float vTop = g.row / 16.0f, vBottom = (g.row + 1) / 16.0f;
    // Lower left, lower right, upper right; lower left, upper right, upper left.
    const Vertex want[6] = {
        {u0, vBottom, x + middle - 0.1f, y - 0.1f, 0}, {u1, vBottom, x + middle + 1.1f, y - 0.1f, 0},
        {u1, vTop, x + middle + 1.1f, y + 1.1f, 0},    {u0, vBottom, x + middle - 0.1f, y - 0.1f, 0},
        {u1, vTop, x + middle + 1.1f, y + 1.1f, 0},    {u0, vTop, x + middle - 0.1f, y + 1.1f, 0},
    };
    for (int k = 0; k < 6; ++k) {
      Vertex got = vertexAt(quad, k);
      EXPECT_FLOAT_EQ(got.s, want[k].s) << "byte " << int(g.byte) << " vertex " << k;
      EXPECT_FLOAT_EQ(got.t, want[k].t) << "byte " << int(g.byte) << " vertex " << k;
      EXPECT_NEAR(got.x, want[k].x, 1e-5) << "byte " << int(g.byte) << " vertex " << k;
      EXPECT_NEAR(got.y, want[k].y, 1e-5) << "byte " << int(g.byte) << " vertex " << k;
      EXPECT_EQ(got.z, 0.0f);
    }
    pen += 1.5f * w;
  }
  EXPECT_FLOAT_EQ(end, pen);
  // The line feed adds nothing: the widest glyph's cell follows the letter's advance directly.
  EXPECT_FLOAT_EQ(fontGlyphWidths[10], 0.0f);
  EXPECT_NEAR(vertexAt(out.data() + 2 * kOSDQuadFloats, 0).x,
              x + 1.5f * fontGlyphWidths[65] + 0.75f * fontGlyphWidths[198] - 0.1f, 1e-5);
}

// The buffer starts at 1024 vertices, six per glyph, and only grows: 170 glyphs (1020) fit, 200
// grow it to 1200, and shorter lines later keep 1200. A 5000-byte line writes just 1024 glyphs,
// which is 6144 vertices.
TEST_F(OSDTest, TheBufferGrowsToTheLongestLineAndStays) {
  RecordingTextures textures;
  osd.init(textures);
  EXPECT_EQ(textures.calls, (std::vector<std::string>{"load tex/UI/logo.png __OSD__",
                                                      "load tex/UI/font.png __OSD__"}));
  EXPECT_EQ(osd.logoTexture, 41);
  EXPECT_EQ(osd.fontTexture, 42);
  ASSERT_GE(osd.vertexBuffer, 0);
  EXPECT_EQ(osd.vertexCapacity, 1024);
  EXPECT_EQ(vbFind(osd.vertexBuffer)->vertexCount, 1024);
  EXPECT_EQ(vbFind(osd.vertexBuffer)->format, T2V3);

  struct Step {
    size_t length;
    int written, capacity;
  };
  const Step steps[] = {{170, 1020, 1024}, {200, 1200, 1200}, {10, 60, 1200},
                        {0, 0, 1200},      {5000, 6144, 6144}, {200, 1200, 6144}};
  for (const Step& s : steps) {
    const std::string text(s.length, 'W');
    EXPECT_EQ(osd.writeLine(text, 0, 0), s.written) << s.length;
    EXPECT_EQ(osd.vertexCapacity, s.capacity) << s.length;
    CVertexBuffer* buffer = vbFind(osd.vertexBuffer);
    ASSERT_NE(buffer, nullptr);
    EXPECT_EQ(buffer->vertexCount, s.capacity);
    EXPECT_FALSE(buffer->locked);
  }
  // The last line's quads are in the buffer.
  std::vector<float> want(200 * kOSDQuadFloats);
  // The buffer must hold the last line's quads exactly as osdLayoutLine lays them out at the
  // origin.
  osdLayoutLine(reinterpret_cast<const unsigned char*>(std::string(200, 'W').data()), 200, 0, 0,
                want.data());
  const float* got = vbFind(osd.vertexBuffer)->getPtr();
  EXPECT_TRUE(std::equal(want.begin(), want.end(), got));

  // kill releases one holding each of the logo (41, the third call) and the font (42, the last
  // call) and frees the vertex buffer. After that, writeLine writes nothing and returns 0.
  osd.kill();
  EXPECT_EQ(textures.calls.back(), "release 42 __OSD__ one");
  EXPECT_EQ(textures.calls[2], "release 41 __OSD__ one");
  EXPECT_EQ(vbFind(0), nullptr);
  EXPECT_EQ(std::count_if(vertexBuffers.begin(), vertexBuffers.end(),
                          [](const auto& b) { return b != nullptr; }),
            0);
  EXPECT_EQ(osd.writeLine("after kill", 0, 0), 0);
}

}  // namespace
