// The render-target pool: nesting, viewports, depth and float storage proven by pixels; the pool's
// bookkeeping (clamping, sharing, matching, ageing, reuse) as tables.
#include "RenderFixture.h"

#include "graphics/glib.h"

namespace {

using PoolTest = RenderTest;

// Reference colours for near(), which compares only red, green and blue within a tolerance, so the
// alpha of 255 is never checked.
constexpr Rgba kRed{255, 0, 0, 255}, kGreen{0, 255, 0, 255}, kBlue{0, 0, 255, 255},
    kBlack{0, 0, 0, 255};

std::array<int, 4> viewport() {
  std::array<int, 4> v{};
  glGetIntegerv(GL_VIEWPORT, v.data());
  return v;
}

// Starts at -1 so that a query that writes nothing can't be mistaken for 0, the window's own frame
// buffer.
GLint boundFramebuffer() {
  GLint fb = -1;
  glGetIntegerv(GL_FRAMEBUFFER_BINDING_EXT, &fb);
  return fb;
}

TEST_F(PoolTest, NestedTargetsDrawAtTheirSizesAndUnbindingRestoresTheEnclosingOne) {
  // An offset, non-default window viewport, so that unbinding the outermost target must restore
  // exactly this one rather than a full-window one.
  glViewport(10, 5, 100, 80);
  glibClear(0, 0, 0, 1, 1);
  CRenderBufferObject* a = pool->getRenderBuffer(64, 64, true, false);
  CRenderBufferObject* b = pool->getRenderBuffer(32, 32, true, false);
  ASSERT_TRUE(a && b);
  a->bind();
  EXPECT_EQ(viewport(), (std::array<int, 4>{0, 0, 64, 64}));
  glibClear(1, 0, 0, 1, 1);
  b->bind();
  EXPECT_EQ(viewport(), (std::array<int, 4>{0, 0, 32, 32}));
  glibClear(0, 1, 0, 1, 1);
  // unbind() returns the texture name of the picture just drawn, which the second half draws into
  // the window.
  unsigned bName = b->unbind();
  // Back in A at A's size: the left half of A's viewport is A's left half.
  EXPECT_EQ(viewport(), (std::array<int, 4>{0, 0, 64, 64}));
  // Blue over x -1..0 covers A's left half (pixels 0..31); pixel 40 keeps A's red clear, so B's
  // green never reached A.
  fillRect(-1, -1, 0, 1, 0, 0, 1);
  EXPECT_TRUE(near(pixel(20, 40), kBlue));
  EXPECT_TRUE(near(pixel(40, 40), kRed));
  unsigned aName = a->unbind();
  EXPECT_EQ(boundFramebuffer(), 0);
  EXPECT_EQ(viewport(), (std::array<int, 4>{10, 5, 100, 80}));
  EXPECT_TRUE(pool->boundBuffers.empty());
  // Unbinding leaves a target in use; only setUnused() gives it back to the pool, which is why
  // both are released at the end.
  EXPECT_TRUE(a->isInUse() && b->isInUse());

  // Both pictures are textures the window can draw.
  glViewport(0, 0, kWinWidth, kWinHeight);
  glEnable(GL_TEXTURE_2D);
  glBindTexture(GL_TEXTURE_2D, aName);
  drawTextured();
  EXPECT_TRUE(near(pixel(20, 60), kBlue));
  EXPECT_TRUE(near(pixel(140, 60), kRed));
  glBindTexture(GL_TEXTURE_2D, bName);
  drawTextured();
  EXPECT_TRUE(near(pixel(80, 60), kGreen));
  glBindTexture(GL_TEXTURE_2D, 0);
  a->setUnused();
  b->setUnused();
}

TEST_F(PoolTest, SameSizeNestingKeepsTheParentsDepth) {
  CRenderBufferObject* parent = pool->getRenderBuffer(64, 64, true, false);
  parent->bind();
  CRenderBufferObject* child = pool->getRenderBuffer(64, 64, true, false);
  // The parent is in use once bound, so an equal request must yield a second target.
  ASSERT_NE(child, parent);
  glEnable(GL_DEPTH_TEST);
  glibClear(0, 0, 0, 1, 3);
  fillRect(-1, -1, 1, 1, 1, 0, 0, 0.0f);  // red, depth 0.5
  child->bind();
  glibClear(0, 0, 0, 1, 3);  // wipes the child's depth only
  fillRect(-1, -1, 1, 1, 0, 0, 1, 0.5f);
  EXPECT_TRUE(near(pixel(5, 5), kBlue));
  child->unbind();
  // Farther than the parent's red: hidden when the parent's depth survived.
  fillRect(-1, -1, 1, 1, 0, 1, 0, 0.5f);
  EXPECT_TRUE(near(pixel(30, 30), kRed));
  fillRect(-1, -1, 1, 1, 0, 1, 0, -0.5f);
  EXPECT_TRUE(near(pixel(30, 30), kGreen));
  parent->unbind();
  glDisable(GL_DEPTH_TEST);
  // Both 64x64 targets share one frame buffer, and the child's separate depth storage is the
  // single nested depth buffer that let the parent's depth survive.
  EXPECT_EQ(pool->frameBuffers.size(), 1u);
  EXPECT_EQ(pool->frameBuffers[0]->nestedDepthBuffers.size(), 1u);
  parent->setUnused();
  child->setUnused();
}

TEST_F(PoolTest, FloatTargetsKeepValuesAboveOneOnlyWhenAllowed) {
  struct Case {
    int allowed;
    float want;
  };
  // Allowed: 2.0 is stored and read back as 2.0; not allowed: the target is fixed-point and clamps
  // it to 1.0, while 0.25 stays within one 8-bit step either way.
  for (Case c : {Case{1, 2.0f}, Case{0, 1.0f}}) {
    SCOPED_TRACE(c.allowed);
    host.settings.values["gl.float_render_texture"] = c.allowed;
    CRenderBufferObject* target = pool->getRenderBuffer(16, 16, true, true);
    EXPECT_EQ(target->isFloat, c.allowed != 0);
    target->bind();
    glibClear(2.0f, 0.25f, 0, 1, 1);
    EXPECT_FLOAT_EQ(pixelFloat(3, 3)[0], c.want);
    EXPECT_NEAR(pixelFloat(3, 3)[1], 0.25f, 1.0f / 255);
    target->unbind();
    target->setUnused();
  }
}

TEST_F(PoolTest, RenderbufferTargetsAreReadWhileBound) {
  // A third argument of false asks for a renderbuffer instead of a texture.
  CRenderBufferObject* target = pool->getRenderBuffer(128, 128, false, false);
  target->bind();
  glibClear(0, 0, 1, 1, 1);
  EXPECT_TRUE(near(pixel(127, 127), kBlue));
  EXPECT_EQ(target->unbind(), target->renderBuffer);
  EXPECT_EQ(target->texture, 0u);
  // The lookup searches texture names only, so a renderbuffer's name finds nothing.
  EXPECT_EQ(pool->findRenderBuffer(target->renderBuffer), nullptr);  // textures only
  target->setUnused();
  EXPECT_TRUE(log.contains("Creating new 128x128 Render Buffer Object\n"));
}

TEST_F(PoolTest, SidesAreClampedAndSizesShareFrameBuffers) {
  GLint maxTexture = 0, maxRenderbuffer = 0;
  glGetIntegerv(GL_MAX_TEXTURE_SIZE, &maxTexture);
  glGetIntegerv(GL_MAX_RENDERBUFFER_SIZE_EXT, &maxRenderbuffer);
  // Sides are clamped to the smaller of the two limits, since a target is either a texture or a
  // renderbuffer.
  const int limit = std::min(maxTexture, maxRenderbuffer);
  struct Case {
    int width, height;
    int wantWidth, wantHeight;
  };
  const Case cases[] = {
      {0, 0, 1, 1},           {-5, 7, 1, 7},          {1, 7, 1, 7},
      {limit + 1, 2, limit, 2}, {1 << 30, 2, limit, 2}, {2, 2, 2, 2},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::to_string(c.width) + "x" + std::to_string(c.height));
    // Zero and negative sides become 1; sides over the limit, even 1 << 30, become the limit;
    // frame buffers are shared by clamped size.
    CFrameBufferObject* fb = pool->getFrameBuffer(c.width, c.height);
    EXPECT_EQ(fb->width, c.wantWidth);
    EXPECT_EQ(fb->height, c.wantHeight);
  }
  // (0,0)->1x1, (-5,7) and (1,7) share, the two wide ones share, 2x2.
  EXPECT_EQ(pool->frameBuffers.size(), 4u);
  EXPECT_EQ(log.count("Creating "), 4);
  // A minimised window's 0 x 0 target is complete and draws.
  CRenderBufferObject* tiny = pool->getRenderBuffer(0, 0, true, false);
  tiny->bind();
  glibClear(0, 1, 0, 1, 1);
  EXPECT_TRUE(near(pixel(0, 0), kGreen));
  tiny->unbind();
  tiny->setUnused();
  // No completeness text starting with GL_FRAMEBUFFER was logged for the 1x1 target.
  EXPECT_EQ(log.count("GL_FRAMEBUFFER"), 0);
}

TEST_F(PoolTest, TargetsAreMatchedByKindAndFloatAndReusedWhenFree) {
  host.settings.values["gl.float_render_texture"] = 1;
  // This flag chooses the storage format, while the float setting still decides isFloat and so the
  // matching.
  host.flags = VISFLAG_16BIT_RENDER_BUFFERS;
  CRenderBufferObject* f = pool->getRenderBuffer(8, 8, true, true);
  EXPECT_TRUE(f->isFloat);
  EXPECT_EQ(log.levelOf("Creating new 8x8 Render Buffer Texture (RGBA_F)\n"), 1);
  GLint redBits = 0;
  glBindTexture(GL_TEXTURE_2D, f->texture);
  glGetTexLevelParameteriv(GL_TEXTURE_2D, 0, GL_TEXTURE_RED_SIZE, &redBits);
  glBindTexture(GL_TEXTURE_2D, 0);
  EXPECT_EQ(redBits, 5);  // stored as 5-6-5, still matched as float
  // Never bound: still free, so the same request gets it again.
  EXPECT_EQ(pool->getRenderBuffer(8, 8, true, true), f);
  // These differ from f only in kind or in float; both are part of the match, so each needs its
  // own target.
  CRenderBufferObject* plain = pool->getRenderBuffer(8, 8, true, false);
  CRenderBufferObject* rb = pool->getRenderBuffer(8, 8, false, true);
  EXPECT_NE(plain, f);
  EXPECT_NE(rb, f);
  f->bind();
  f->unbind();
  // Binding, not getting, marks a target in use, and unbinding doesn't clear the mark.
  CRenderBufferObject* second = pool->getRenderBuffer(8, 8, true, true);
  EXPECT_NE(second, f);  // f is in use until given back
  f->setUnused();
  EXPECT_EQ(pool->getRenderBuffer(8, 8, true, true), f);
  EXPECT_EQ(pool->findRenderBuffer(second->texture), second);
  EXPECT_EQ(pool->findRenderBuffer(0), nullptr);
  EXPECT_EQ(pool->findRenderBuffer(second->texture + 1000), nullptr);

  // Float requests share the plain targets when float render targets are not allowed.
  host.settings.values["gl.float_render_texture"] = 0;
  // plain was fetched but never bound, so it is still free.
  EXPECT_EQ(pool->getRenderBuffer(8, 8, true, true), plain);

  log.clear();
  f->setUnused();
  // f came back at the call above without a bind, so it isn't in use, and releasing it again is
  // logged as a warning.
  EXPECT_EQ(log.levelOf("CRenderBufferObject::setUnused() - not in use anyway!\n"), 2);
}

TEST_F(PoolTest, IdleTargetsAgeOutAfterTheLife) {
  struct Case {
    const char* what;
    int life;                 // "gl.renderbuffer_life", seconds
    std::vector<int> frames;  // ms per update
    bool inUse;
    bool removed;
  };
  // Removal needs an idle age strictly above the life: 2000 ms at a life of 2 s stays, 2001 ms
  // goes. The last case's life is 3,000,000,000 ms, beyond a signed 32-bit int, and the
  // 2,000,000,000 ms frame must not remove it.
  const Case cases[] = {
      {"exactly the life", 2, {1000, 1000}, false, false},
      {"the life and 1 ms", 2, {1000, 1000, 1}, false, true},
      {"life 0, a frame", 0, {1}, false, true},
      {"life 0, no time", 0, {0, 0}, false, false},
      {"negative life counts as 0", -3, {1}, false, true},
      {"in use never ages", 0, {5000, 5000}, true, false},
      {"a life that overflows 32 bits", 3000000, {2000000000}, false, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    // A fresh pool per case, so targets and ages from earlier cases can't leak in.
    pool = std::make_unique<CFrameBufferObjects>(host);
    host.settings.values["gl.renderbuffer_life"] = c.life;
    CRenderBufferObject* target = pool->getRenderBuffer(16, 8, true, false);
    target->bind();
    target->unbind();
    if (!c.inUse) target->setUnused();
    log.clear();
    for (int ms : c.frames) pool->update(ms);
    EXPECT_EQ(pool->frameBuffers.empty(), c.removed);
    if (c.removed) {
      // Exactly two lines: the target's removal, then the removal of the frame buffer it left
      // empty.
      EXPECT_EQ(log.lines().size(), 2u);
      EXPECT_EQ(log.count("Removing 16x8 Render Buffer because it is "), 1);
      EXPECT_EQ(log.levelOf("Removing empty 16x8 Frame Buffer\n"), 1);
    } else {
      EXPECT_TRUE(log.lines().empty());
      if (c.inUse) {
        EXPECT_EQ(target->getAge(), 0);
      }
    }
    if (!c.removed && c.inUse) target->setUnused();
  }
}

TEST_F(PoolTest, AgeingTextsAndAFrameBufferKeptByItsOtherTarget) {
  host.settings.values["gl.renderbuffer_life"] = 1;
  CRenderBufferObject* kept = pool->getRenderBuffer(4, 4, true, false);
  // Same size, so this renderbuffer target shares kept's frame buffer.
  CRenderBufferObject* old = pool->getRenderBuffer(4, 4, false, false);
  kept->bind();
  old->bind();
  old->unbind();
  kept->unbind();
  old->setUnused();
  pool->update(1500);
  // 1500 ms are logged as whole seconds, hence 1s.
  EXPECT_EQ(log.levelOf("Removing 4x4 Render Buffer because it is 1s (> 1s) old\n"), 1);
  // The shared frame buffer stays, because kept is still in it.
  ASSERT_EQ(pool->frameBuffers.size(), 1u);
  EXPECT_EQ(pool->frameBuffers[0]->renderBuffers.size(), 1u);
  kept->setUnused();
  pool->update(2500);
  // kept didn't age while in use, so its age is this frame's 2500 ms, logged as 2s.
  EXPECT_TRUE(log.contains("Removing 4x4 Render Buffer because it is 2s (> 1s) old\n"));
  EXPECT_TRUE(pool->frameBuffers.empty());
}

TEST_F(PoolTest, SteadyFramesCreateNothing) {
  auto frame = [&] {
    // The second 64 is requested while the first is still bound, so it needs its own target.
    for (int side : {64, 32, 64}) {
      CRenderBufferObject* t = pool->getRenderBuffer(side, side, true, false);
      t->bind();
      glibClear(0, 0, 0, 1, 3);
    }
    // Unwind in reverse order, as nesting requires.
    while (!pool->boundBuffers.empty()) {
      CRenderBufferObject* t = pool->boundBuffers.back();
      t->unbind();
      t->setUnused();
    }
    pool->update(16);
  };
  frame();
  // 64x64 and 32x32 frame buffers plus three targets make five creations.
  EXPECT_EQ(log.count("Creating "), 5);  // two frame buffers, three targets
  log.clear();
  for (int i = 0; i < 100; ++i) frame();
  // From the second frame on, each request finds a freed target, and the 16 ms updates age nothing
  // out.
  EXPECT_EQ(log.count("Creating "), 0);
  EXPECT_TRUE(log.lines().empty());
}

TEST_F(PoolTest, CompletenessStatusTexts) {
  struct Case {
    unsigned status;
    const char* text;
  };
  // A status without a name is logged with its value in decimal.
  const Case cases[] = {
      {0x8CD6, "GL_FRAMEBUFFER_INCOMPLETE_ATTACHMENT!\n"},
      {0x8CD7, "GL_FRAMEBUFFER_INCOMPLETE_MISSING_ATTACHMENT!\n"},
      {0x8CD9, "GL_FRAMEBUFFER_INCOMPLETE_DIMENSIONS!\n"},
      {0x8CDA, "GL_FRAMEBUFFER_INCOMPLETE_FORMATS!\n"},
      {0x8CDB, "GL_FRAMEBUFFER_INCOMPLETE_DRAW_BUFFER!\n"},
      {0x8CDC, "GL_FRAMEBUFFER_INCOMPLETE_READ_BUFFER!\n"},
      {0x8CDD, "GL_FRAMEBUFFER_UNSUPPORTED!\n"},
      {0x8CDF, "GL_MAX_COLOR_ATTACHMENTS!\n"},
      {0x8CD8, "GL_FRAMEBUFFER Unknown status 36056!\n"},
  };
  for (const Case& c : cases) {
    log.clear();
    CFrameBufferObjects::logStatus(c.status);
    EXPECT_EQ(log.lines(), std::vector<std::string>{c.text});
    EXPECT_EQ(log.levelOf(c.text), 2);
  }
  log.clear();
  // This status logs nothing at all.
  CFrameBufferObjects::logStatus(0x8CD5);
  EXPECT_TRUE(log.lines().empty());
}

TEST_F(PoolTest, WithoutFrameBufferObjectsNoTargetIsMade) {
  // The reset glib reports no frame buffer objects.
  glibResetForTests();
  EXPECT_EQ(pool->getRenderBuffer(32, 32, true, false), nullptr);
  EXPECT_EQ(pool->getRenderBuffer(32, 32, true, false), nullptr);
  // The second refusal doesn't log again: the warning is given once per pool.
  EXPECT_EQ(log.lines().size(), 1u);  // once per pool
  EXPECT_EQ(log.levelOf(log.lines()[0]), 2);
  EXPECT_TRUE(pool->frameBuffers.empty());
  // Restores the extensions for the tests that follow.
  ASSERT_TRUE(glibInit());
}

TEST_F(PoolTest, ShuttingDownWithBoundTargetsWarnsAndRestoresNothing) {
  CRenderBufferObject* t = pool->getRenderBuffer(16, 16, true, false);
  t->bind();
  glBindFramebufferEXT(GL_FRAMEBUFFER_EXT, 0);  // the pool's frame buffer dies below
  // The pool is destroyed with t still on its bound list.
  pool.reset();
  EXPECT_EQ(log.levelOf("CFrameBufferObjects: Bound Render Buffers list not empty\n"), 2);
}

}  // namespace
