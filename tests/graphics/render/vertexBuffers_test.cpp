// Vertex buffers in scene-program memory and on the heap, drawn under a shader (or the fixed
// pipeline without GLSL), proven by pixels; the refusals as one table.
#include "SceneDrawFixture.h"

#include <sys/mman.h>
#include <unistd.h>

#include <cstdint>

#include "graphics/glib.h"
#include "vm/VM.h"

namespace {

using VertexBufferTest = SceneDrawTest;

// Each channel is scaled to 0..255 and rounded half up, e.g. 0.5 gives 127.5 + 0.5 = 128, so the
// result is comparable with `pixel()`; alpha is always 255.
Rgba bytesOf(const float* c) {
  return {int(c[0] * 255 + 0.5f), int(c[1] * 255 + 0.5f), int(c[2] * 255 + 0.5f), 255};
}

// The cases below pair "which" 0 with kTex0, 1 with the colour, 2 with kNormal, 3 with kTex1 and 4
// with kTex2.
void showAttribute(float which) { shaderUniform("which", 1, &which); }

TEST_F(VertexBufferTest, AProgramsQuadDrawsAndStillDrawsAfterItsMemoryMoved) {
  VMState* s = loadProgram();
  int id = vbCreate(s, T2C4N3V3, 4);
  ASSERT_GE(id, 0);
  float* p = vbLock(id);
  ASSERT_NE(p, nullptr);
  // The floats are the program's own words.
  EXPECT_GT(reinterpret_cast<int32_t*>(p), s->memBase);
  // T2C4N3V3 takes 2 + 4 + 3 + 3 = 12 floats per vertex, so 4 vertices end 48 floats past `p`.
  // That end must not pass the last word of program memory.
  EXPECT_LE(reinterpret_cast<int32_t*>(p + 48), s->memBase + s->memSize);
  // The quad spans -1..0 on both axes, the lower-left quarter. It covers pixel (20, 20) and leaves
  // the opposite corner black.
  std::vector<float> floats = quad(T2C4N3V3, -1, -1, 0, 0);
  std::copy(floats.begin(), floats.end(), p);
  vbUnLock(id);

  shaderBind(showShader);
  showAttribute(1);
  glibClear(0, 0, 0, 1, 1);
  ASSERT_TRUE(vbRender(id, _GL_QUADS, 0, 4));
  const Rgba colour = bytesOf(kColour);
  EXPECT_TRUE(near(pixel(20, 20), colour));
  EXPECT_TRUE(near(pixel(kWinWidth - 20, kWinHeight - 20), Rgba{0, 0, 0, 255}));

  // Grow the program's memory while the next pages are taken, so it must move.
  const long page = sysconf(_SC_PAGESIZE);
  // This is the byte address 64 words past the end of program memory. It is then rounded up to a
  // page boundary, e.g. with 4096-byte pages 0x5010 becomes 0x6000.
  uintptr_t end = reinterpret_cast<uintptr_t>(s->memBase) +
                  (uintptr_t(s->memSize) + 64) * sizeof(int32_t);
  end = (end + uintptr_t(page) - 1) & ~uintptr_t(page - 1);
  // MAP_FIXED_NOREPLACE fails instead of replacing a mapping that is already there. So the page is
  // taken only if it was free, and growing in place cannot reach it.
  void* blocker = mmap(reinterpret_cast<void*>(end), size_t(page), PROT_NONE,
                       MAP_PRIVATE | MAP_ANONYMOUS | MAP_FIXED_NOREPLACE, -1, 0);
  const int32_t* oldBase = s->memBase;
  const int32_t big = vmalloc(s, 2 * s->memSize);
  // The blocker is released straight after the allocation, whether or not it was mapped, so
  // nothing outside the test keeps it.
  if (blocker != MAP_FAILED) munmap(blocker, size_t(page));
  ASSERT_NE(big, 0);
  // Memory has moved, so the render below draws right only if the buffer is found again through
  // the program's current base rather than the address locked at creation.
  ASSERT_NE(s->memBase, oldBase);

  glibClear(0, 0, 0, 1, 1);
  ASSERT_TRUE(vbRender(id, _GL_QUADS, 0, 4));
  savePicture("program_quad_moved.png");
  EXPECT_TRUE(near(pixel(20, 20), colour));
  EXPECT_EQ(log.count("OpenGL Error"), 0);
  vfree(s, big);
  EXPECT_TRUE(vbDestroy(id));
  EXPECT_EQ(s->errorFlag, 0);
}

// Each format's quad is drawn once for each attribute that format carries. The colour is checked
// against the pixels of the top-right quarter.
TEST_F(VertexBufferTest, EachFormatsAttributesLieAtTheirOffsets) {
  struct Case {
    int format;
    std::vector<std::pair<float, const float*>> shown;  // "which", expected colour
  };
  const Case cases[] = {
      {V3, {}},
      {T2V3, {{0, kTex0}}},
      {N3V3, {{2, kNormal}}},
      {T2N3V3, {{0, kTex0}, {2, kNormal}}},
      {T2C4N3V3, {{0, kTex0}, {1, kColour}, {2, kNormal}}},
      {T3T3T3N3V3, {{0, kTex0}, {2, kNormal}, {3, kTex1}, {4, kTex2}}},
  };
  VMState* s = loadProgram();
  shaderBind(showShader);
  for (const Case& c : cases) {
    SCOPED_TRACE(c.format);
    int id = vbCreate(s, c.format, 4);
    ASSERT_GE(id, 0);
    // Stored stride and the format's own stride must agree, or every attribute offset after the
    // first vertex would be wrong.
    EXPECT_EQ(vbFind(id)->floatsPerVertex, vbFloatsPerVertex(c.format));
    fill(id, quad(c.format, 0, 0, 1, 1));  // the top-right quarter
    auto shown = c.shown;
    shown.push_back({1, nullptr});  // the current colour where no colour array exists
    for (auto [which, want] : shown) {
      // T2C4N3V3 has its own colour array, already listed with kColour, so the current-colour
      // check does not apply to it.
      if (!want && c.format == T2C4N3V3) continue;
      SCOPED_TRACE(which);
      glColor4f(1, 1, 0, 1);
      showAttribute(which);
      glibClear(0, 0, 0, 1, 1);
      ASSERT_TRUE(vbRender(id, _GL_QUADS, 0, 4));
      const float yellow[3] = {1, 1, 0};
      // Texture coordinates of two components read 0 in their third.
      float expect[3];
      // With no array for the attribute, the expectation is the yellow set by glColor4f.
      std::copy(want ? want : yellow, (want ? want : yellow) + 3, expect);
      // kTex0 reads 0 in its third component in every format but T3T3T3N3V3, the only one whose
      // first coordinates have three floats.
      if (want == kTex0 && c.format != T3T3T3N3V3) expect[2] = 0;
      EXPECT_TRUE(near(pixel(kWinWidth - 20, kWinHeight - 20), bytesOf(expect), 2));
      EXPECT_TRUE(near(pixel(20, 20), Rgba{0, 0, 0, 255}));
    }
    EXPECT_TRUE(vbDestroy(id));
  }
}

// Counts the vertex, normal and colour arrays plus the texture-coordinate arrays of units 0 to 2
// that are enabled. glIsEnabled gives 1 or 0, so the total runs from 0 to 6. The client unit is
// set back to 0 afterwards so the count leaves no state behind.
GLint enabledClientArrays() {
  GLint n = 0;
  for (GLenum a : {GL_VERTEX_ARRAY, GL_NORMAL_ARRAY, GL_COLOR_ARRAY}) n += glIsEnabled(a);
  for (int unit = 0; unit < 3; ++unit) {
    glClientActiveTextureARB(GL_TEXTURE0 + GLenum(unit));
    n += glIsEnabled(GL_TEXTURE_COORD_ARRAY);
  }
  glClientActiveTextureARB(GL_TEXTURE0);
  return n;
}

TEST_F(VertexBufferTest, Refusals) {
  VMState* s = loadProgram();
  shaderBind(showShader);
  int quadId = vbCreate(s, T3T3T3N3V3, 4);
  fill(quadId, quad(T3T3T3N3V3, -1, -1, 1, 1));
  // A null program puts the floats on the heap; the "double lock" case compares against them.
  int lockedId = vbCreate(nullptr, V3, 3);
  vbLock(lockedId);
  struct Case {
    const char* what;
    std::function<bool()> call;
    bool result;
    const char* message;  // exact text, or null for none
    int level;
  };
  // The cases run in order. The locked buffer is drawn and destroyed while locked, then unlocked,
  // then unlocked again. The shader is unbound only in the last case. The cap message is
  // 2147483647 × 15 floats per T3T3T3N3V3 vertex = 32212254705. Bounds print as first..first+count
  // without 32-bit wrap, e.g. 2147483647 + 2147483647 = 4294967294, and 2 + -1 = 1.
  const Case cases[] = {
      {"bad format", [&] { return vbCreate(s, 6, 4) >= 0; }, false,
       "vbCreate: unknown vertex format 6\n", 2},
      {"negative format", [&] { return vbCreate(s, -1, 4) >= 0; }, false,
       "vbCreate: unknown vertex format -1\n", 2},
      {"negative count", [&] { return vbCreate(s, V3, -4) >= 0; }, false,
       "vbCreate: invalid vertex count -4\n", 2},
      {"beyond the storage cap", [&] { return vbCreate(s, T3T3T3N3V3, 0x7FFFFFFF) >= 0; }, false,
       "vbCreate: 32212254705 floats are more than a program may hold\n", 2},
      {"whole buffer", [&] { return vbRender(quadId, _GL_QUADS, 0, 4); }, true, nullptr, 0},
      {"one vertex too many", [&] { return vbRender(quadId, _GL_QUADS, 0, 5); }, false,
       "Rendering outside bounds of vertex buffer rendering 0..5, buffer is 0..4\n", 5},
      {"negative first", [&] { return vbRender(quadId, _GL_QUADS, -1, 2); }, false,
       "Rendering outside bounds of vertex buffer rendering -1..1, buffer is 0..4\n", 5},
      {"negative count", [&] { return vbRender(quadId, _GL_QUADS, 2, -1); }, false,
       "Rendering outside bounds of vertex buffer rendering 2..1, buffer is 0..4\n", 5},
      {"first + count past 32 bits", [&] { return vbRender(quadId, _GL_QUADS, 0x7FFFFFFF, 0x7FFFFFFF); },
       false, "Rendering outside bounds of vertex buffer rendering 2147483647..4294967294, buffer is 0..4\n", 5},
      {"bad primitive", [&] { return vbRender(quadId, 5, 0, 4); }, false,
       "Unknown Rendering format : 5\n", 5},
      {"bad id", [&] { return vbRender(99, _GL_QUADS, 0, 1); }, false, "Unknown Vertex Buffer 99\n", 2},
      {"negative id", [&] { return vbDestroy(-1); }, false, "Unknown Vertex Buffer -1\n", 2},
      {"lock bad id", [&] { return vbLock(7) != nullptr; }, false, "Unknown Vertex Buffer 7\n", 5},
      {"locked drawn", [&] { return vbRender(lockedId, _GL_POINTS, 0, 1); }, false,
       "Attempting to render locked Vertex Buffer\n", 5},
      {"locked destroyed", [&] { return vbDestroy(lockedId); }, false,
       "Attempting to destroy Vertex Buffer that was locked\n", 5},
      {"double lock", [&] { return vbLock(lockedId) == vbFind(lockedId)->heapFloats.get(); }, true,
       "Attempting to lock Vertex Buffer that was already locked\n", 2},
      {"unlock", [&] { vbUnLock(lockedId); return true; }, true, nullptr, 0},
      {"double unlock", [&] { vbUnLock(lockedId); return !vbFind(lockedId)->locked; }, true,
       "Attempting to unlock Vertex Buffer that wasn't locked\n", 2},
      {"no shader bound", [&] { shaderBind(0); return vbRender(quadId, _GL_QUADS, 0, 4); }, false,
       "vbRender with no shader bound!\n", 2},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    // Clearing the log per case makes each message belong only to its own call.
    log.clear();
    EXPECT_EQ(c.call(), c.result);
    if (c.message) {
      EXPECT_EQ(log.lines(), std::vector<std::string>{c.message});
      EXPECT_EQ(log.levelOf(c.message), c.level);
    } else {
      EXPECT_TRUE(log.lines().empty());
    }
    // Every call, refused or not, must leave no client array enabled.
    EXPECT_EQ(enabledClientArrays(), 0);
  }
  EXPECT_EQ(s->errorFlag, 0);

  // Ids: the lowest free slot is reused.
  int a = vbCreate(nullptr, V3, 1), b = vbCreate(nullptr, V3, 1), c = vbCreate(nullptr, V3, 1);
  // quadId and lockedId are still alive and the refused creates took no id, so the next three are
  // expected to be 2, 3 and 4.
  EXPECT_EQ((std::vector<int>{a, b, c}), (std::vector<int>{2, 3, 4}));
  EXPECT_TRUE(vbDestroy(b));
  EXPECT_EQ(vbCreate(nullptr, V3, 1), b);
}

TEST_F(VertexBufferTest, BuffersOfAGoneProgramAreRefusedAndFreedWithoutIt) {
  VMState* s = loadProgram();
  int id = vbCreate(s, V3, 3);
  ASSERT_GE(id, 0);
  shaderBind(showShader);
  // The buffer outlives its program. Lock, unlock and render must then not reach the freed memory.
  vmDestroy(s);
  EXPECT_FALSE(vbProgramAlive(s));
  log.clear();
  EXPECT_EQ(vbLock(id), nullptr);
  vbUnLock(id);
  EXPECT_FALSE(vbRender(id, _GL_TRIANGLES, 0, 3));
  EXPECT_TRUE(vbDestroy(id));  // no vfree through the dead handle (ASan would see it)
  // Across the three calls above, this line is expected exactly twice.
  EXPECT_EQ(log.count("CVertexBuffer::getPtr: the block lies outside its program's memory"), 2);

  // A failed vmalloc gives -1.
  VMState* full = loadProgram();
  // A set error flag is expected to make vmalloc fail. vbCreate then reports 3 vertices × 3 floats
  // = 9 floats.
  full->errorFlag = 1;
  log.clear();
  EXPECT_EQ(vbCreate(full, V3, 3), -1);
  EXPECT_TRUE(log.contains("vbCreate: no memory for 9 floats\n"));
}

TEST_F(VertexBufferTest, BufferObjectsDrawWhatTheLastUnlockUploaded) {
  // The setting is read when a buffer is created, so it is set before the program and buffer
  // exist.
  host.settings.values["gl.use_vbo"] = 1;
  VMState* s = loadProgram();
  int id = vbCreate(s, T2C4N3V3, 4);
  CVertexBuffer* vb = vbFind(id);
  ASSERT_NE(vb->vboName, 0u);
  shaderBind(showShader);
  showAttribute(1);
  // Drawn before any unlock: the buffer object has its full size, nothing is read past it.
  glibClear(0, 0, 0, 1, 1);
  // This draw reads a buffer object that has had no upload yet.
  EXPECT_TRUE(vbRender(id, _GL_QUADS, 0, 4));
  fill(id, quad(T2C4N3V3, -1, -1, 1, 1));
  // Written after the unlock: not drawn until the next unlock.
  float* p = vbLock(id);
  vbUnLock(id);
  // Float 2 of each 12-float vertex is the first colour component, after the two texture
  // coordinates. The pointer is still used after the unlock.
  for (int v = 0; v < 4; ++v) p[v * 12 + 2] = 1.0f;  // red 1, in program memory only
  glibClear(0, 0, 0, 1, 1);
  EXPECT_TRUE(vbRender(id, _GL_QUADS, 0, 4));
  // The upload happened at the unlock before the write, so the old colour is still drawn.
  EXPECT_TRUE(near(pixel(50, 50), bytesOf(kColour)));
  log.clear();
  vbUnLock(id);  // unlocking an unlocked buffer warns and still uploads
  EXPECT_TRUE(log.contains("Attempting to unlock Vertex Buffer that wasn't locked\n"));
  glibClear(0, 0, 0, 1, 1);
  EXPECT_TRUE(vbRender(id, _GL_QUADS, 0, 4));
  // After this upload red is 255, while green and blue keep kColour's values.
  EXPECT_TRUE(near(pixel(50, 50), Rgba{255, int(kColour[1] * 255 + 0.5f), int(kColour[2] * 255 + 0.5f), 255}));
  GLint bound = -1;
  glGetIntegerv(GL_ARRAY_BUFFER_BINDING, &bound);
  // The render must leave no array buffer bound for later client-array draws.
  EXPECT_EQ(bound, 0);
}

TEST_F(VertexBufferTest, WithoutBufferObjectsTheSettingIsTurnedOff) {
  host.settings.values["gl.use_vbo"] = 1;
  // Buffer objects are reported missing while the setting asks for them. The first create is
  // expected to fall back and turn the setting off.
  vbSetBufferObjectsAvailableForTests(false);
  int first = vbCreate(nullptr, T2C4N3V3, 4);
  EXPECT_EQ(vbFind(first)->vboName, 0u);
  EXPECT_EQ(host.settings.values["gl.use_vbo"], 0);
  EXPECT_EQ(log.levelOf("VBOs enabled but not supported by the system\n"), 2);
  log.clear();
  int second = vbCreate(nullptr, V3, 1);
  // The setting now reads 0, so the second create neither warns nor tries buffer objects.
  EXPECT_TRUE(log.lines().empty());  // later buffers read 0
  fill(first, quad(T2C4N3V3, -1, -1, 1, 1));
  shaderBind(showShader);
  showAttribute(1);
  EXPECT_TRUE(vbRender(first, _GL_QUADS, 0, 4));
  EXPECT_TRUE(near(pixel(50, 50), bytesOf(kColour)));
  EXPECT_TRUE(vbDestroy(second));
}

TEST_F(VertexBufferTest, WithoutGLSLTheFixedPipelineDraws) {
  // The extension string names no shader extension, so glib is expected to report no shaders even
  // though the entry points claim to exist.
  class NoGlslDriver : public GLDriver {
  public:
    const char* getString(unsigned name) override {
      return name == GL_EXTENSIONS ? "GL_ARB_multitexture GL_EXT_framebuffer_object" : "Test";
    }
    bool startLoader(std::string*) override { return true; }
    bool hasMultitextureEntryPoints() override { return true; }
    bool hasShaderEntryPoints() override { return true; }
    bool hasFramebufferEntryPoints() override { return true; }
    const char* windowSystemExtensions() override { return ""; }
    bool hasSwapInterval() override { return false; }
    void setSwapInterval(int) override {}
  } driver;
  shaderBind(0);
  EXPECT_FALSE(glibInit(driver));
  ASSERT_FALSE(glibHasShaders());
  log.clear();
  // Without GLSL, loading gives program 0 with one level-1 line. Setting a uniform must leave the
  // current program at 0.
  EXPECT_EQ(shaderLoad("shaders/show.vert", "shaders/show.frag"), 0);
  EXPECT_EQ(log.lines().size(), 1u);
  EXPECT_EQ(log.levelOf(log.lines()[0]), 1);
  shaderUniform("which", 1, std::array<float, 1>{1}.data());
  GLint current = -1;
  glGetIntegerv(GL_CURRENT_PROGRAM, &current);
  EXPECT_EQ(current, 0);

  int id = vbCreate(nullptr, T2C4N3V3, 4);
  fill(id, quad(T2C4N3V3, -1, -1, 0, 1));  // the left half, in the colour of its colour array
  glibClear(0, 0, 0, 1, 1);
  EXPECT_TRUE(vbRender(id, _GL_QUADS, 0, 4));
  // The fixed pipeline takes the colour from the colour array, so the left half shows kColour and
  // x = 140 stays black.
  EXPECT_TRUE(near(pixel(20, 60), bytesOf(kColour)));
  EXPECT_TRUE(near(pixel(140, 60), Rgba{0, 0, 0, 255}));
  // glib is set up again without the test driver, so later tests see a normal context; this must
  // succeed.
  ASSERT_TRUE(glibInit());
}

}  // namespace
