// What scenes may hold on the graphics card, measured on the real GL side under Xvfb (llvmpipe
// keeps textures and render buffers in the process's own memory, so the resident size shows them):
// textures made from arrays of changing data, render targets of changing sizes and sizes that are
// float words stay within the bound, idle targets go before anything is refused, and a refusal
// warns once naming the scene and the bound.
#include "SceneGLFixture.h"

#include <malloc.h>
#include <unistd.h>

#include <fstream>

#include "graphics/gpuMemory.h"
#include "platform/Clock.h"

namespace {

// The process's resident memory in bytes, once the driver has finished the frames it queued (until
// then it holds the render buffers they draw into, deleted or not) and the allocator has given back
// what it keeps of freed blocks (its free lists are not memory the engine holds).
int64_t residentBytes() {
  glFinish();
  malloc_trim(0);
  std::ifstream statm("/proc/self/statm");
  int64_t size = 0, resident = 0;
  statm >> size >> resident;
  return resident * int64_t(sysconf(_SC_PAGESIZE));
}

// AddressSanitizer keeps freed blocks in quarantine, resident: there only what is never freed
// can be measured.
#if defined(__SANITIZE_ADDRESS__)
constexpr bool kFreedMemoryReturns = false;
#else
constexpr bool kFreedMemoryReturns = true;
#endif

constexpr int64_t kMB = int64_t(1) << 20;
// What the driver, the log and the allocator may add on their own while a test runs.
constexpr int64_t kSlack = 24 * kMB;

const char* kDecls = R"asm(
.static n
.static rt
.static tex
.static buf 262144
.native rtBegin "V texRenderBegin(I,I)"
.native rtEnd "I texRenderEnd()"
.native rtFinished "V texRenderFinished(I)"
.native texArray "I texFromArray(I,I,*I)"
.func "V init()"
    RETURN
.func "V kill()"
    RETURN
)asm";

class SceneGpuMemoryTest : public SceneGLFixture {
protected:
  void SetUp() override {
    SceneGLFixture::SetUp();
    gpuMemory().resetWarningsForTests();
  }
  void TearDown() override {
    vis.loadedScenes.clear();
    SceneGLFixture::TearDown();
    gpuMemory().setLimitForTests(0);
    gpuMemory().resetWarningsForTests();
  }
  CScene* scene(const std::string& body) {
    return addProgramScene("s", std::string(kDecls) + ".func \"V render()\"\n" + body + "\n    RETURN\n");
  }
  int refusals() const { return log.count("[s] Refused "); }
};

// 512 x 512 texels from program memory whose first word changes every frame: each call is a new
// texture of 1 MB on the card and 1 MB of copy in the cache. 64 frames held 128 MB; with a bound of
// 16 MB the ninth is refused (id 0), once warned, and the memory stays at the bound.
TEST_F(SceneGpuMemoryTest, TexturesFromChangingArraysStayWithinTheBound) {
  gpuMemory().setLimitForTests(16 * kMB);
  CScene* s = scene(R"asm(
    LITERAL buf
    LITERALINCREMENT 1
    LITERAL tex
    LITERAL 512
    LITERAL 512
    LITERAL buf
    NATIVE texArray
    ASSIGNPOP
)asm");
  const int64_t before = residentBytes();
  int made = 0;
  for (int frame = 0; frame < 64; ++frame) {
    ASSERT_TRUE(s->render()) << allLines();
    made += s->vm->memBase[2] != 0;  // the static "tex"
  }
  const int64_t grown = residentBytes() - before;
  EXPECT_LT(grown, 16 * kMB + kSlack) << grown / kMB << " MB";
  EXPECT_LE(gpuMemory().used(), 16 * kMB);
  EXPECT_EQ(made, 8);
  EXPECT_EQ(refusals(), 1) << allLines();
  EXPECT_TRUE(log.mentions("scenes may hold 16 MB in all")) << allLines();
  EXPECT_FALSE(log.count("VM Error")) << allLines();
  s->kill();
}

// A target of a new size every frame, given back each time: the pool kept every size for
// "gl.renderbuffer_life" (about 2 MB each with its depth buffer, 128 MB after 64 frames). Idle
// targets go first, so nothing is refused and, once the bound is reached, the memory stays flat.
TEST_F(SceneGpuMemoryTest, RenderTargetsOfChangingSizesGiveWayToEachOther) {
  gpuMemory().setLimitForTests(16 * kMB);
  CScene* s = scene(R"asm(
    LITERAL n
    LITERALINCREMENT 1
    LITERAL n
    DEREF
    LITERALINTADD 500
    LITERAL 500
    NATIVE rtBegin
    LITERAL rt
    NATIVE rtEnd
    ASSIGNPOP
    LITERAL rt
    DEREF
    NATIVE rtFinished
)asm");
  // The first frames fill the bound (and the driver makes what it makes once); from then on each
  // new size takes the place of an idle one and the memory stays flat.
  int made = 0;
  const auto frames = [&](int count) {
    for (int frame = 0; frame < count; ++frame) {
      ASSERT_TRUE(s->render()) << allLines();
      made += s->vm->memBase[1] != 0;  // the static "rt"
    }
  };
  frames(8);
  const int64_t before = residentBytes();
  frames(120);
  const int64_t grown = residentBytes() - before;
  // Keeping every size would add 240 MB. What the driver allocates on its own moves by up to
  // 50 MB between two readings when the machine is loaded (measured: 8 such processes at once), so
  // the test asks for less than half of it.
  if (kFreedMemoryReturns) {
    EXPECT_LT(grown, 120 * kMB) << grown / kMB << " MB";
  }
  EXPECT_LE(gpuMemory().used(), 16 * kMB);
  EXPECT_LE(pool->frameBuffers.size(), 8u);
  EXPECT_EQ(made, 128);
  EXPECT_EQ(refusals(), 0) << allLines();
  EXPECT_FALSE(log.count("VM Error")) << allLines();
  s->kill();
}

// Float words passed as sizes ("LITERALF 640.0" is 1142947840 as an integer) were clamped to the
// card's largest size in silence: two 16384 x 16384 targets with depth, gigabytes and seconds a
// frame. The clamp warns (at most once a second), the bound (the engine's own, 512 MB) refuses the
// target, nothing is begun and the scene's end gives 0.
TEST_F(SceneGpuMemoryTest, FloatWordsAsSizesAreClampedWithAWarningAndRefused) {
  FakeClock clock(1000);
  CScene* s = scene(R"asm(
    LITERALF 640.0
    LITERALF 480.0
    NATIVE rtBegin
    LITERAL rt
    NATIVE rtEnd
    ASSIGNPOP
)asm");
  const int64_t before = residentBytes();
  ASSERT_TRUE(s->render()) << allLines();
  ASSERT_TRUE(s->render()) << allLines();
  EXPECT_LT(residentBytes() - before, kSlack);
  EXPECT_EQ(s->vm->memBase[1], 0);
  EXPECT_TRUE(renderTextureStack.empty());
  GLint maxTexture = 0, maxRenderbuffer = 0;
  glGetIntegerv(GL_MAX_TEXTURE_SIZE, &maxTexture);
  glGetIntegerv(GL_MAX_RENDERBUFFER_SIZE_EXT, &maxRenderbuffer);
  const int side = std::min(maxTexture, maxRenderbuffer);
  const std::string clamp = "[s] texRenderBegin: size 1142947840 x 1139802112 clamped to " + std::to_string(side) +
                            " x " + std::to_string(side) + "\n";
  EXPECT_EQ(log.count("[s] texRenderBegin: size "), 1) << allLines();
  EXPECT_TRUE(log.contains(clamp)) << allLines();
  EXPECT_EQ(refusals(), 1) << allLines();
  EXPECT_TRUE(log.mentions("scenes may hold 512 MB in all")) << allLines();
  clock.advance(1001);
  ASSERT_TRUE(s->render()) << allLines();
  EXPECT_EQ(log.count("[s] texRenderBegin: size "), 2);  // a second later it warns again
  EXPECT_EQ(refusals(), 1);                           // the bound warns once per scene
  EXPECT_FALSE(log.count("VM Error")) << allLines();
  s->kill();
}

// A nested begin refused by the bound pushed nothing, so the end meant for it ended the program's
// outer target (answering its picture) and the outer end found nothing of its own. The refused
// begin's end answers 0 in silence and the outer end gets the outer picture.
TEST_F(SceneGpuMemoryTest, ARefusedNestedBeginsEndAnswersZeroAndLeavesTheOuterTarget) {
  gpuMemory().setLimitForTests(gpuMemory().used() + 1 * kMB);
  CScene* s = scene(R"asm(
    LITERAL 64
    LITERAL 64
    NATIVE rtBegin
    LITERAL 1024
    LITERAL 1024
    NATIVE rtBegin
    LITERAL rt
    NATIVE rtEnd
    ASSIGNPOP
    LITERAL tex
    NATIVE rtEnd
    ASSIGNPOP
)asm");
  ASSERT_TRUE(s->render()) << allLines();
  EXPECT_EQ(s->vm->memBase[1], 0);  // "rt": the refused target's end
  const int outer = s->vm->memBase[2];  // "tex"
  ASSERT_NE(outer, 0);
  const CTextureInfo* info = textureInfos.find(outer);
  ASSERT_NE(info, nullptr);
  EXPECT_EQ(info->width, 64);
  EXPECT_EQ(refusals(), 1) << allLines();
  EXPECT_FALSE(log.mentions("without a texRenderBegin")) << allLines();
  EXPECT_FALSE(log.mentions("begun and not ended")) << allLines();
  EXPECT_TRUE(renderTextureStack.empty());
  s->kill();
}

}  // namespace
