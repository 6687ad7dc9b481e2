// One use of a render target: the pool (get -> bind -> unbind -> give back, eight sizes pooled)
// against a naive peer that creates and deletes the frame buffer, the texture and the depth
// buffer on every use. At 256^2 and 1024^2, with no drawing and with one clear. Every iteration
// ends with glFinish so deferred driver work is counted. "created" counts GL objects the pool
// made inside the timed loop (0 in the steady state).
//
// A scene's frame that asks for a target of a new size every frame (128 high, one pixel wider
// each frame), given back after the frame: without a graphics-memory bound (the pool kept every
// size) against the bound at 16 MB (idle targets deleted to make room). 512 frames each.
#include <benchmark/benchmark.h>

#include <GL/glew.h>

#include <memory>

#include "benchGL.h"
#include "graphics/FramebufferObjects.h"
#include "graphics/gpuMemory.h"
#include "graphics/renderUtils_GL.h"

namespace {

constexpr int kPooledSides[8] = {64, 128, 192, 256, 384, 512, 768, 1024};

void poolUse(benchmark::State& state) {
  const int side = int(state.range(0));
  const bool clear = state.range(1) != 0;
  BenchHost host;
  CFrameBufferObjects pool(host);
  host.pool = &pool;
  for (int s : kPooledSides) {  // warm: every size has a frame buffer and a free target
    CRenderBufferObject* t = pool.getRenderBuffer(s, s, true, false);
    t->bind();
    t->unbind();
    t->setUnused();
  }
  glFinish();
  long createdBefore = benchCreatedCount();
  for (auto _ : state) {
    CRenderBufferObject* t = pool.getRenderBuffer(side, side, true, false);
    t->bind();
    if (clear) glClear(GL_COLOR_BUFFER_BIT | GL_DEPTH_BUFFER_BIT);
    benchmark::DoNotOptimize(t->unbind());
    t->setUnused();
    glFinish();
  }
  state.counters["created"] = double(benchCreatedCount() - createdBefore);
  state.counters["frameBuffers"] = double(pool.frameBuffers.size());
}

void naiveUse(benchmark::State& state) {
  const GLsizei side = GLsizei(state.range(0));
  const bool clear = state.range(1) != 0;
  GLint viewport[4];
  for (auto _ : state) {
    GLuint fbo = 0, texture = 0, depth = 0;
    glGetIntegerv(GL_VIEWPORT, viewport);
    glGenFramebuffersEXT(1, &fbo);
    glGenRenderbuffersEXT(1, &depth);
    glBindRenderbufferEXT(GL_RENDERBUFFER_EXT, depth);
    glRenderbufferStorageEXT(GL_RENDERBUFFER_EXT, GL_DEPTH_COMPONENT, side, side);
    glBindRenderbufferEXT(GL_RENDERBUFFER_EXT, 0);
    glGenTextures(1, &texture);
    glBindTexture(GL_TEXTURE_2D, texture);
    glTexImage2D(GL_TEXTURE_2D, 0, GL_RGBA8, side, side, 0, GL_RGBA, GL_UNSIGNED_BYTE, nullptr);
    glTexParameteri(GL_TEXTURE_2D, GL_TEXTURE_MAG_FILTER, GL_LINEAR);
    glTexParameteri(GL_TEXTURE_2D, GL_TEXTURE_MIN_FILTER, GL_LINEAR);
    glBindTexture(GL_TEXTURE_2D, 0);
    glBindFramebufferEXT(GL_FRAMEBUFFER_EXT, fbo);
    glFramebufferRenderbufferEXT(GL_FRAMEBUFFER_EXT, GL_DEPTH_ATTACHMENT_EXT, GL_RENDERBUFFER_EXT,
                                 depth);
    glFramebufferTexture2DEXT(GL_FRAMEBUFFER_EXT, GL_COLOR_ATTACHMENT0_EXT, GL_TEXTURE_2D, texture,
                              0);
    benchmark::DoNotOptimize(glCheckFramebufferStatusEXT(GL_FRAMEBUFFER_EXT));
    glViewport(0, 0, side, side);
    if (clear) glClear(GL_COLOR_BUFFER_BIT | GL_DEPTH_BUFFER_BIT);
    glBindFramebufferEXT(GL_FRAMEBUFFER_EXT, 0);
    glViewport(viewport[0], viewport[1], viewport[2], viewport[3]);
    glDeleteFramebuffersEXT(1, &fbo);
    glDeleteTextures(1, &texture);
    glDeleteRenderbuffersEXT(1, &depth);
    glFinish();
  }
}

void newSizeEachFrame(benchmark::State& state) {
  const bool bounded = state.range(0) != 0;
  BenchHost host;
  CFrameBufferObjects pool(host);
  host.pool = &pool;
  gpuMemory().setLimitForTests(bounded ? int64_t(16) << 20 : int64_t(1) << 50);
  int width = 128;
  for (auto _ : state) {
    GpuMemoryScope scope("bench");
    CRenderBufferObject* t = pool.getRenderBuffer(++width, 128, true, false);
    t->bind();
    glClear(GL_COLOR_BUFFER_BIT | GL_DEPTH_BUFFER_BIT);
    benchmark::DoNotOptimize(t->unbind());
    t->setUnused();
    glFinish();
  }
  state.counters["frameBuffers"] = double(pool.frameBuffers.size());
  state.counters["heldMB"] = double(gpuMemory().used()) / double(1 << 20);
  pool.frameBuffers.clear();
  gpuMemory().setLimitForTests(0);
}

void sizes(benchmark::internal::Benchmark* b) {
  b->ArgNames({"side", "clear"});
  for (int clear : {0, 1})
    for (int side : {256, 1024}) b->Args({side, clear});
  b->Unit(benchmark::kMicrosecond);
}

BENCHMARK(poolUse)->Apply(sizes);
BENCHMARK(naiveUse)->Apply(sizes);
BENCHMARK(newSizeEachFrame)->ArgName("bounded")->Arg(0)->Arg(1)->Iterations(512)->Unit(benchmark::kMicrosecond);

}  // namespace

int main(int argc, char** argv) {
  benchmark::Initialize(&argc, argv);
  if (!benchOpenWindow()) return 1;
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  renderUtilsResetForTests();
  benchCloseWindow();
  return 0;
}
