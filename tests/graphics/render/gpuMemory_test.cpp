// The graphics-memory ledger on the real GL side: what the pool's targets and depth buffers and
// the buffer objects count, idle targets going first (longest idle first) before a scene's request
// is refused, the engine's own requests never refused, and buffers past the bound drawing from
// client memory.
#include "SceneDrawFixture.h"

#include "graphics/gpuMemory.h"
#include "graphics/shaders.h"

namespace {

constexpr int64_t kKB = 1024;

class GpuMemoryTest : public SceneDrawTest {
protected:
  void SetUp() override {
    SceneDrawTest::SetUp();
    start = gpuMemory().used();
    gpuMemory().resetWarningsForTests();
  }
  void TearDown() override {
    gpuMemory().setLimitForTests(0);
    gpuMemory().resetWarningsForTests();
    SceneDrawTest::TearDown();
  }
  bool hasFrameBuffer(int w, int h) const {
    for (const auto& fb : pool->frameBuffers)
      if (fb->width == w && fb->height == h) return true;
    return false;
  }
  int64_t start = 0;
};

// Targets A (256 x 256) and B (256 x 128), each with its frame buffer's depth, then C (128 x 128)
// asked for under a bound that holds only two of them with room to spare.
struct PoolCase {
  const char* name;
  bool aInUse, bInUse;
  int64_t aAge, bAge;
  const char* scene;  // the scene asking for C; empty: the engine
  bool cMade, aKept, bKept;
};

TEST_F(GpuMemoryTest, IdleTargetsGoFirstAndOnlyScenesAreRefused) {
  const PoolCase cases[] = {
      {"idle targets: the longest idle goes", false, false, 500, 100, "s", true, false, true},
      {"idle targets: age decides, not order", false, false, 100, 500, "s", true, true, false},
      {"one idle target goes for the scene", true, false, 0, 100, "s", true, true, false},
      {"targets in use stay, the scene is refused", true, true, 0, 0, "s", false, true, true},
      {"the engine's own request is made past the bound", true, true, 0, 0, "", true, true, true},
  };
  // A: 256 KB + 256 KB depth, B: 128 KB + 128 KB, C: 64 KB + 64 KB.
  for (const PoolCase& c : cases) {
    SCOPED_TRACE(c.name);
    pool = std::make_unique<CFrameBufferObjects>(host);
    host.pool = pool.get();
    gpuMemory().resetWarningsForTests();
    log.clear();
    gpuMemory().setLimitForTests(start + 800 * kKB);
    CRenderBufferObject* a = pool->getRenderBuffer(256, 256, true, false);
    CRenderBufferObject* b = pool->getRenderBuffer(256, 128, true, false);
    ASSERT_TRUE(a && b);
    EXPECT_EQ(gpuMemory().used() - start, 768 * kKB);
    a->inUse = c.aInUse;
    b->inUse = c.bInUse;
    a->age = c.aAge;
    b->age = c.bAge;
    CRenderBufferObject* made;
    {
      GpuMemoryScope scope(c.scene);
      made = pool->getRenderBuffer(128, 128, true, false);
    }
    EXPECT_EQ(made != nullptr, c.cMade);
    EXPECT_EQ(hasFrameBuffer(256, 256), c.aKept);
    EXPECT_EQ(hasFrameBuffer(256, 128), c.bKept);
    EXPECT_EQ(log.count("[s] Refused 128 KB of graphics memory"), c.cMade ? 0 : 1);
    if (*c.scene) {
      EXPECT_LE(gpuMemory().used() - start, 800 * kKB);
    }
    pool.reset();
    host.pool = nullptr;
    EXPECT_EQ(gpuMemory().used(), start);  // every target and depth buffer released
  }
}

// A free target of the size and kind is handed out again at no cost, even past the bound; a
// second level of same-size nesting adds its own depth buffer.
TEST_F(GpuMemoryTest, ReuseIsFreeAndNestedDepthIsCounted) {
  CRenderBufferObject* a = pool->getRenderBuffer(64, 64, true, false);
  a->bind();
  EXPECT_EQ(gpuMemory().used() - start, 32 * kKB);
  gpuMemory().setLimitForTests(start + 32 * kKB);
  {
    GpuMemoryScope scope("s");
    EXPECT_EQ(pool->getRenderBuffer(64, 64, true, false), nullptr);  // 16 KB colour + 16 KB depth
  }
  gpuMemory().setLimitForTests(0);
  CRenderBufferObject* b = pool->getRenderBuffer(64, 64, true, false);
  b->bind();
  EXPECT_EQ(gpuMemory().used() - start, 64 * kKB);
  b->unbind();
  a->unbind();
  b->setUnused();
  gpuMemory().setLimitForTests(start + 64 * kKB);
  {
    GpuMemoryScope scope("s");
    EXPECT_EQ(pool->getRenderBuffer(64, 64, true, false), b);
  }
  a->setUnused();
}

// A request larger than the whole bound (a float word as a size, every frame) can never fit:
// it is refused at once, and the idle targets stay instead of being freed for nothing.
TEST_F(GpuMemoryTest, ARequestLargerThanTheBoundIsRefusedWithoutFreeingIdleTargets) {
  for (int i = 0; i < 4; ++i) {
    CRenderBufferObject* t = pool->getRenderBuffer(64 + i, 64, true, false);
    t->bind();
    t->unbind();
    t->setUnused();
  }
  const int64_t held = gpuMemory().used();
  gpuMemory().setLimitForTests(held + 1024 * kKB);
  log.clear();
  {
    GpuMemoryScope scope("s");
    EXPECT_EQ(pool->getRenderBuffer(1024, 1024, true, false), nullptr);  // 4 MB with its depth
  }
  EXPECT_EQ(pool->frameBuffers.size(), 4u);
  EXPECT_EQ(gpuMemory().used(), held);
  EXPECT_EQ(log.count("Removing idle"), 0);
  EXPECT_EQ(log.count("[s] Refused 8192 KB of graphics memory: scenes may hold"), 1);
}

// A free target whose frame buffer is bound already needs a nested depth buffer when bound: that
// buffer is asked for like a new one, and past the bound the free target is refused.
TEST_F(GpuMemoryTest, AFreeTargetNeedingANestedDepthBufferIsAdmittedFirst) {
  CRenderBufferObject* a = pool->getRenderBuffer(64, 64, true, false);
  a->bind();
  a->unbind();
  CRenderBufferObject* b = pool->getRenderBuffer(64, 64, true, false);  // a is in use: a second target
  ASSERT_NE(a, b);
  b->bind();
  b->unbind();
  b->setUnused();
  EXPECT_EQ(gpuMemory().used() - start, 48 * kKB);  // two 16 KB colours, one 16 KB depth
  gpuMemory().setLimitForTests(start + 48 * kKB);
  a->bind();  // the first level: the frame buffer's own depth
  {
    GpuMemoryScope scope("s");
    EXPECT_EQ(pool->getRenderBuffer(64, 64, true, false), nullptr);  // b, bound inside a, needs 16 KB
    EXPECT_EQ(log.count("[s] Refused 16 KB of graphics memory"), 1);
    EXPECT_LE(gpuMemory().used() - start, 48 * kKB);
  }
  gpuMemory().setLimitForTests(start + 64 * kKB);
  {
    GpuMemoryScope scope("s");
    CRenderBufferObject* c = pool->getRenderBuffer(64, 64, true, false);
    EXPECT_EQ(c, b);
    ASSERT_NE(c, nullptr);
    c->bind();
    EXPECT_EQ(gpuMemory().used() - start, 64 * kKB);
    c->unbind();
    c->setUnused();
  }
  a->unbind();
  a->setUnused();
}

// A begin refused by the bound takes an empty place on the render-to-texture stack: its end
// answers 0 without a warning and leaves the enclosing target bound; unwinding passes over it.
TEST_F(GpuMemoryTest, ARefusedBeginIsEndedByItsOwnEnd) {
  ASSERT_TRUE(texRenderBegin(64, 64, false));
  gpuMemory().setLimitForTests(gpuMemory().used());
  {
    GpuMemoryScope scope("s");
    EXPECT_FALSE(texRenderBegin(128, 128, false));
    EXPECT_EQ(renderTextureStack.size(), 2u);
    log.clear();
    EXPECT_EQ(texRenderEnd(), 0);
    EXPECT_FALSE(log.mentions("texRenderEnd"));
    GLint viewport[4] = {};
    glGetIntegerv(GL_VIEWPORT, viewport);
    EXPECT_EQ(viewport[2], 64);  // the outer target is still the one drawn into
    EXPECT_FALSE(texRenderBegin(128, 128, false));
    texRenderUnwind(1);
    ASSERT_EQ(renderTextureStack.size(), 1u);
    EXPECT_FALSE(texRenderBegin(128, 128, false));
  }
  gpuMemory().setLimitForTests(0);
  texRenderUnwind(1);
  const int outer = texRenderEnd();
  const CTextureInfo* info = textureInfos.find(outer);
  ASSERT_NE(info, nullptr);
  EXPECT_EQ(info->width, 64);
  EXPECT_TRUE(renderTextureStack.empty());
  texRenderFinished(outer);
}

// With "gl.use_vbo" a buffer's floats get a buffer object of their size; past the bound the buffer
// is made without one and draws from client memory.
TEST_F(GpuMemoryTest, BufferObjectsPastTheBoundDrawFromClientMemory) {
  host.settings.values["gl.use_vbo"] = 1;
  VMState* s = loadProgram();
  const int first = vbCreate(s, T2C4N3V3, 4);  // 4 x 12 floats
  ASSERT_NE(vbFind(first)->vboName, 0u);
  EXPECT_EQ(gpuMemory().used() - start, 4 * 12 * 4);
  gpuMemory().setLimitForTests(start + 4 * 12 * 4);
  int second;
  {
    GpuMemoryScope scope("s");
    second = vbCreate(s, T2C4N3V3, 4);
  }
  ASSERT_GE(second, 0);
  EXPECT_EQ(vbFind(second)->vboName, 0u);
  EXPECT_EQ(host.settings.values["gl.use_vbo"], 1);  // the setting stays for later buffers
  EXPECT_EQ(log.count("[s] Refused 1 KB of graphics memory"), 1);
  fill(second, quad(T2C4N3V3, -1, -1, 1, 1));
  shaderBind(showShader);
  const float which = 1;
  shaderUniform("which", 1, &which);
  glibClear(0, 0, 0, 1, 1);
  EXPECT_TRUE(vbRender(second, _GL_QUADS, 0, 4));
  EXPECT_TRUE(near(pixel(50, 50), Rgba{int(kColour[0] * 255 + 0.5f), int(kColour[1] * 255 + 0.5f),
                                       int(kColour[2] * 255 + 0.5f), 255}));
  EXPECT_TRUE(vbDestroy(first));
  EXPECT_TRUE(vbDestroy(second));
  EXPECT_EQ(gpuMemory().used(), start);
}

}  // namespace

namespace {

// A new shader program counts SHADER_PROGRAM_GPU_BYTES, asked before anything compiles: past the
// bound the load answers 0 without compiling; loading a cached pair again costs nothing; a program
// nobody holds goes first.
TEST_F(GpuMemoryTest, ShaderProgramsPastTheBoundAreNotCompiled) {
  writeShader("a.frag", "void main() { gl_FragColor = vec4(1.0, 0.0, 0.0, 1.0); }\n");
  writeShader("b.frag", "void main() { gl_FragColor = vec4(0.0, 1.0, 0.0, 1.0); }\n");
  const int64_t base = gpuMemory().used();  // the fixture's own shader
  gpuMemory().setLimitForTests(base + SHADER_PROGRAM_GPU_BYTES);
  GpuMemoryScope scope("s");
  const int a = shaderLoad("shaders/show.vert", "shaders/a.frag");
  ASSERT_NE(a, 0);
  EXPECT_EQ(gpuMemory().used() - base, SHADER_PROGRAM_GPU_BYTES);
  log.clear();
  EXPECT_EQ(shaderLoad("shaders/show.vert", "shaders/b.frag"), 0);
  EXPECT_FALSE(log.mentions("shaders/b.frag")) << "compiled although refused";
  EXPECT_EQ(log.count("[s] Refused 256 KB of graphics memory"), 1);
  EXPECT_EQ(shaderLoad("shaders/show.vert", "shaders/a.frag"), a);  // cached: no cost
  shaderDestroy(a);
  shaderDestroy(a);  // nobody holds it now; "gl.shader_life" would keep it a minute
  const int b = shaderLoad("shaders/show.vert", "shaders/b.frag");
  EXPECT_NE(b, 0);
  EXPECT_EQ(shaderPrograms.count(unsigned(a)), 0u);
  EXPECT_EQ(gpuMemory().used() - base, SHADER_PROGRAM_GPU_BYTES);
  shaderDestroy(b);
}

}  // namespace
