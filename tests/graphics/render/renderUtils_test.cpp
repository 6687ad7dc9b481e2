// The render utilities: the texture-id table, binding with the load wait and the logo fallback,
// uploads (power-of-two, 16-bit dither, float fallback, 3-D), GL state by id, the kept matrices,
// sumViewport and the error check, proven on the GL context.
#include "RenderFixture.h"

#include <climits>
#include <cmath>
#include <cstring>
#include <limits>

#include "graphics/glib.h"
#include "graphics/image/Image.h"

namespace {

using TextureTest = RenderTest;
using StateTest = RenderTest;

// RGBA byte colours that near() compares with read-back pixels. kWhite is what a draw shows when
// texturing is off.
constexpr Rgba kRed{255, 0, 0, 255}, kGreen{0, 255, 0, 255}, kYellow{255, 255, 0, 255},
    kWhite{255, 255, 255, 255};

// The bytes are copied into a fresh new[] array before CImage gets the pointer, because the vector
// is destroyed on return. Callers pass w*h*4 bytes when alpha is true and w*h*3 when it is false.
std::unique_ptr<CImage> makeImage(int w, int h, bool alpha, std::vector<unsigned char> bytes) {
  auto* data = new unsigned char[bytes.size()];
  std::memcpy(data, bytes.data(), bytes.size());
  return std::make_unique<CImage>(w, h, alpha, data);
}

// Every pixel gets all four channels of c, so the image is always RGBA. For example, 4 x 2 gives
// 32 bytes.
std::unique_ptr<CImage> solidImage(int w, int h, Rgba c) {
  std::vector<unsigned char> bytes;
  for (int i = 0; i < w * h; ++i)
    for (int k = 0; k < 4; ++k) bytes.push_back(static_cast<unsigned char>(c[size_t(k)]));
  return makeImage(w, h, true, bytes);
}

// value starts at -1 so a query that writes nothing reads back as -1. Binding 0 afterwards leaves
// no texture bound for the next check.
GLint textureLevelParameter(unsigned name, GLenum what, GLenum target = GL_TEXTURE_2D) {
  GLint value = -1;
  glBindTexture(target, name);
  glGetTexLevelParameteriv(target, 0, what, &value);
  glBindTexture(target, 0);
  return value;
}

// Ids come from the lowest free slot starting at 1, and 0 means no texture. So the three adds give
// 1, 2 and 3, and lookups of 0, -1 and 1 on an empty table give nullptr.
TEST_F(TextureTest, IdTable) {
  EXPECT_EQ(textureInfos.find(0), nullptr);
  EXPECT_EQ(textureInfos.find(-1), nullptr);
  EXPECT_EQ(textureInfos.find(1), nullptr);
  int a = textureInfos.add(GL_TEXTURE_2D, 77, 4, 2, false);
  int b = textureInfos.addEmpty();
  int c = textureInfos.add(GL_TEXTURE_3D, 78, 1, 1, true);
  EXPECT_EQ((std::vector<int>{a, b, c}), (std::vector<int>{1, 2, 3}));
  EXPECT_EQ(textureInfos.find(b)->cacheId, b);
  EXPECT_EQ(textureInfos.getTarget(c), unsigned(GL_TEXTURE_3D));
  EXPECT_EQ(textureInfos.getGLid(a), 77u);
  EXPECT_EQ(textureInfos.getGLid(b), 0u);
  textureInfos.remove(a);
  EXPECT_EQ(textureInfos.addEmpty(), 1);  // lowest free id again
  textureInfos.remove(b);
  // Successful adds, lookups and removes write nothing to the log.
  EXPECT_TRUE(log.lines().empty());

  struct Miss {
    std::function<void()> call;
    const char* text;
  };
  // Each miss must log exactly one line, at level 2. The table keeps giving 0 as the answer for an
  // unknown id.
  const Miss misses[] = {
      {[&] { textureInfos.remove(b); }, "CTextureInfos::remove - texture not used\n"},
      {[&] { EXPECT_EQ(textureInfos.getTarget(b), 0u); },
       "CTextureInfos::getTarget Texture ID 2 not found\n"},
      {[&] { EXPECT_EQ(textureInfos.getGLid(9), 0u); },
       "CTextureInfos::getGLid Texture ID 9 not found\n"},
  };
  for (const Miss& m : misses) {
    log.clear();
    m.call();
    EXPECT_EQ(log.lines(), std::vector<std::string>{m.text});
    EXPECT_EQ(log.levelOf(m.text), 2);
  }
  log.clear();
  // Ids 0 and 500 are outside the used entries. Removing them, or asking for id 0, is silent,
  // unlike the misses above.
  textureInfos.remove(0);
  textureInfos.remove(500);
  EXPECT_EQ(textureInfos.getGLid(0), 0u);
  EXPECT_TRUE(log.lines().empty());
  // The size is 4: the highest id handed out, 3, plus one, even though id 2 is now free.
  EXPECT_EQ(textureInfos.size(), 4u);  // never shrinks
}

TEST_F(TextureTest, AFailedTextureDrawsAsTheLogo) {
  auto logoImage = solidImage(4, 2, kYellow);
  host.logoId = textureInfos.addEmpty();
  texUploadImage(host.logoId, *logoImage);
  int failed = textureInfos.addEmpty();  // its load failed: no GL texture
  // The entry has no GL texture, so the bind waits on it, then waits on the logo and binds the
  // logo's id instead. The wait order is checked next.
  texBind(0, failed);
  EXPECT_EQ(texBoundId(), host.logoId);
  EXPECT_EQ(host.waited, (std::vector<int>{failed, host.logoId}));
  EXPECT_TRUE(glIsEnabled(GL_TEXTURE_2D));
  drawTextured();
  EXPECT_TRUE(near(pixel(50, 50), kYellow));
  // _GL_TEXTURE_WIDTH and _GL_TEXTURE_HEIGHT report the bound logo's 4 x 2 size, not anything of
  // the failed entry.
  EXPECT_EQ(glGetInt(_GL_TEXTURE_WIDTH), 4);
  EXPECT_EQ(glGetInt(_GL_TEXTURE_HEIGHT), 2);

  // A logo without a GL texture: texturing off, the plain colour draws.
  host.logoId = textureInfos.addEmpty();
  // Here both the failed entry and the new logo lack a GL texture, so neither target stays
  // enabled. The draw shows the untextured white.
  texBind(0, failed);
  EXPECT_FALSE(glIsEnabled(GL_TEXTURE_2D));
  EXPECT_FALSE(glIsEnabled(GL_TEXTURE_3D));
  drawTextured();
  EXPECT_TRUE(near(pixel(50, 50), kWhite));

  // Id 0 turns texturing off and wrap has no texture to act on.
  texBind(0, host.logoId + 40);
  // An id with no table entry is still recorded as the bound id.
  EXPECT_EQ(texBoundId(), host.logoId + 40);
  texBind(0, 0);
  EXPECT_EQ(texBoundId(), 0);
  log.clear();
  // With id 0 bound there is no texture, so wrap only logs at level 2 and the width query gives 0.
  glSetInt(_GL_TEXTURE_WRAP, _GL_REPEAT);
  EXPECT_EQ(log.levelOf("glSetInt(_GL_TEXTURE_WRAP) - No active texture!\n"), 2);
  EXPECT_EQ(glGetInt(_GL_TEXTURE_WIDTH), 0);
}

TEST_F(TextureTest, TheWaitUploadsAFileTextureBeforeItIsBound) {
  auto image = solidImage(2, 2, kGreen);
  int id = textureInfos.addEmpty();
  // The host calls onEnsure during the wait inside texBind. The GL-id check makes the upload
  // happen once, so the bind then finds a real texture.
  host.onEnsure = [&](int cacheId) {
    if (cacheId == id && textureInfos.getGLid(id) == 0) texUploadImage(id, *image);
  };
  // Nothing is bound yet, so the width is 0 until texBind runs the wait and the upload.
  EXPECT_EQ(glGetInt(_GL_TEXTURE_WIDTH), 0);
  texBind(0, id);
  EXPECT_EQ(texBoundId(), id);
  drawTextured();
  EXPECT_TRUE(near(pixel(10, 10), kGreen));
}

TEST_F(TextureTest, RenderableIdsNeverWait) {
  // An 8 x 4 render buffer cleared to red. unbind hands back its GL texture name, which becomes a
  // table entry.
  CRenderBufferObject* target = pool->getRenderBuffer(8, 4, true, false);
  target->bind();
  glibClear(1, 0, 0, 1, 1);
  unsigned name = target->unbind();
  // The last argument marks the entry renderable. texBind then skips the wait entirely, so
  // host.waited stays empty while the red content draws.
  int id = textureInfos.add(GL_TEXTURE_2D, name, 8, 4, true);
  texBind(0, id);
  EXPECT_EQ(glGetInt(_GL_TEXTURE_WIDTH), 8);
  EXPECT_EQ(glGetInt(_GL_TEXTURE_HEIGHT), 4);
  EXPECT_TRUE(host.waited.empty());
  drawTextured();
  EXPECT_TRUE(near(pixel(70, 70), kRed));
  target->setUnused();
}

TEST_F(TextureTest, PowerOfTwoUploadsRecordTheRoundedSize) {
  struct Case {
    int flags;
    int w, h;
    int wantW, wantH;
  };
  // With the flag, each side is rounded down to a power of two: 300 x 200 gives 256 x 128, and 640
  // x 480 gives 512 x 256. 64 stays 64, and without the flag 300 x 200 is kept.
  const Case cases[] = {
      {VISFLAG_POW2_TEXTURES, 300, 200, 256, 128},
      {VISFLAG_POW2_TEXTURES, 640, 480, 512, 256},
      {VISFLAG_POW2_TEXTURES, 64, 64, 64, 64},
      {0, 300, 200, 300, 200},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::to_string(c.w) + "x" + std::to_string(c.h));
    host.flags = c.flags;
    auto image = makeImage(c.w, c.h, false, std::vector<unsigned char>(size_t(c.w * c.h * 3), 200));
    int id = textureInfos.addEmpty();
    texUploadImage(id, *image);
    const CTextureInfo* info = textureInfos.find(id);
    EXPECT_EQ(info->width, c.wantW);
    EXPECT_EQ(info->height, c.wantH);
    // The upload resizes the CImage itself, not only the GL copy, so the image width matches the
    // rounded size.
    EXPECT_EQ(image->width, c.wantW);
    EXPECT_EQ(textureLevelParameter(info->glName, GL_TEXTURE_WIDTH), c.wantW);
    EXPECT_EQ(textureLevelParameter(info->glName, GL_TEXTURE_HEIGHT), c.wantH);
    // Deleting frees id 1, so every case reuses it.
    texDelete(id);
  }
  // Ids without an entry are ignored.
  auto image = solidImage(1, 1, kRed);
  texUploadImage(0, *image);
  texUploadImage(99, *image);
  // The size is still 2, slot 0 plus the reused id 1: uploads to ids 0 and 99 added nothing.
  EXPECT_EQ(textureInfos.size(), 2u);
}

TEST(TextureDither, HashStartsFreshAndRunsAcrossRows) {
  struct Case {
    const char* what;
    bool alpha;
    std::vector<unsigned char> bytes;  // three pixels
    std::vector<uint16_t> want;
  };
  // Offsets: first pixel 15 (RGBA) or 7/3/7 (RGB); with a next red of 0 the hash gives 1 for the
  // second pixel and 2 for the third.
  const Case cases[] = {
      {"RGBA", true, {1, 0, 0, 255, 0, 15, 14, 0, 0, 14, 13, 0}, {0x100F, 0x0100, 0x0100}},
      {"RGBA below the step", true, {0, 0, 0, 0, 0, 14, 0, 0, 0, 13, 0, 0}, {0x0000, 0x0000, 0x0000}},
      {"RGB", false, {1, 1, 1, 0, 6, 2, 0, 2, 6}, {0x0821, 0x0020, 0x0021}},
      {"RGB below the step", false, {0, 0, 0, 0, 2, 6, 0, 1, 5}, {0x0000, 0x0000, 0x0000}},
      // A next red of 6 gives offsets 7, 3, 7 again.
      {"RGB at the top", false, {255, 255, 255, 6, 0, 0, 0, 0, 0}, {0xFFFF, 0x0800, 0x0000}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    // The same pixels as one row and as one column: the hash does not restart per row.
    for (auto [w, h] : {std::pair{3, 1}, std::pair{1, 3}}) {
      auto image = makeImage(w, h, c.alpha, c.bytes);
      // Worked example: RGB {1,1,1} plus offsets 7/3/7 gives 8,4,8, which become 1,1,1 in 5-6-5
      // and pack to 0x0821. For RGBA, 1+15 and 255+15 give the nibbles 1 and F, hence 0x100F.
      // 255+7 is clamped, so the top case stays 0xFFFF.
      EXPECT_EQ(texDither16(*image), c.want);
    }
  }
}

TEST_F(TextureTest, SixteenBitUploadsShowTheDitheredPixel) {
  host.flags = VISFLAG_16BIT_TEXTURES;
  auto image = makeImage(1, 1, false, {1, 1, 1});  // dithered up to one step of each channel
  int id = textureInfos.addEmpty();
  texUploadImage(id, *image);
  // A green size of 6 shows the 16-bit upload used the 5-6-5 layout for an RGB image.
  EXPECT_EQ(textureLevelParameter(textureInfos.getGLid(id), GL_TEXTURE_GREEN_SIZE), 6);
  texBind(0, id);
  drawTextured();
  // One step of a 5-bit channel reads back as about 8, and one step of the 6-bit green as about 4.
  // Tolerance 1 covers rounding.
  EXPECT_TRUE(near(pixel(30, 30), Rgba{8, 4, 8, 255}, 1));
}

TEST_F(TextureTest, FloatTexturesFallBackToBytes) {
  const float nan = std::numeric_limits<float>::quiet_NaN();
  struct Case {
    const char* what;
    int floatAllowed;
    std::vector<float> floats;  // two pixels
    GLint alphaBits;
    std::vector<unsigned char> want;  // RGBA bytes read back
  };
  // Bytes are the floats scaled by 255 and rounded: 0.5 gives 128, 0.25 gives 64. 2.0 gives 255
  // and -1 gives 0. Alpha is dropped only when every alpha is 1, so 0.999 keeps 8 alpha bits. NaN
  // and 1e30 both read back as 0.
  const Case cases[] = {
      {"opaque becomes RGB", 0, {0.5f, 1.0f, 0.0f, 1.0f, 0.25f, 2.0f, -1.0f, 1.0f}, 0,
       {128, 255, 0, 255, 64, 255, 0, 255}},
      {"one alpha below 1 keeps RGBA", 0, {0.5f, 0.0f, 0.0f, 0.999f, 0.0f, 0.0f, 0.0f, 1.0f}, 8,
       {128, 0, 0, 255, 0, 0, 0, 255}},
      {"NaN and huge values", 0, {nan, 1e30f, 0.999f, 0.0f, 0, 0, 0, 0}, 8,
       {0, 0, 255, 0, 0, 0, 0, 0}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    // The setting is read at each create, so every case picks the byte path with 0.
    host.settings.values["gl.float_texture"] = c.floatAllowed;
    int id = texCreateFloatRGBA(2, 1, c.floats.data());
    unsigned name = textureInfos.getGLid(id);
    EXPECT_EQ(textureLevelParameter(name, GL_TEXTURE_ALPHA_SIZE), c.alphaBits);
    std::vector<unsigned char> got(8);
    glBindTexture(GL_TEXTURE_2D, name);
    glGetTexImage(GL_TEXTURE_2D, 0, GL_RGBA, GL_UNSIGNED_BYTE, got.data());
    glBindTexture(GL_TEXTURE_2D, 0);
    EXPECT_EQ(got, c.want);
    texDelete(id);
  }
  // With float textures the values stay as they are.
  host.settings.values["gl.float_texture"] = 1;
  // 2.5 lies above the byte range and survives only because the float path skips any conversion to
  // bytes.
  const float big[8] = {2.5f, 0, 0, 1, 0, 0, 0, 1};
  int id = texCreateFloatRGBA(2, 1, big);
  float got[8] = {};
  glBindTexture(GL_TEXTURE_2D, textureInfos.getGLid(id));
  glGetTexImage(GL_TEXTURE_2D, 0, GL_RGBA, GL_FLOAT, got);
  glBindTexture(GL_TEXTURE_2D, 0);
  EXPECT_FLOAT_EQ(got[0], 2.5f);
  texDelete(id);
}

TEST_F(TextureTest, ThreeDimensionalTexturesAreSampledByADraw) {
  const float texels[8] = {1, 0, 0, 1, 0, 1, 0, 1};  // 1 x 1 x 2: red below green
  // A 1 x 1 x 2 volume is registered with the 3-D target. Binding it enables only GL_TEXTURE_3D.
  int id = texCreateFloatRGBA3D(1, 1, 2, texels);
  EXPECT_EQ(textureInfos.getTarget(id), unsigned(GL_TEXTURE_3D));
  texBind(0, id);
  EXPECT_TRUE(glIsEnabled(GL_TEXTURE_3D));
  EXPECT_FALSE(glIsEnabled(GL_TEXTURE_2D));
  // The window's centre samples the texel's centre: no blend with the clamped border.
  drawTextured(0.25f);
  EXPECT_TRUE(near(pixel(kWinWidth / 2, kWinHeight / 2), kRed, 4));
  drawTextured(0.75f);
  EXPECT_TRUE(near(pixel(kWinWidth / 2, kWinHeight / 2), kGreen, 4));
  // Wrap acts on all three axes of a 3-D texture.
  glSetInt(_GL_TEXTURE_WRAP, _GL_REPEAT);
  GLint wrapR = 0;
  glBindTexture(GL_TEXTURE_3D, textureInfos.getGLid(id));
  glGetTexParameteriv(GL_TEXTURE_3D, GL_TEXTURE_WRAP_R, &wrapR);
  glBindTexture(GL_TEXTURE_3D, 0);
  EXPECT_EQ(wrapR, GL_REPEAT);
  // Unbinding leaves texturing off for later tests.
  texBind(0, 0);
}

TEST_F(TextureTest, BindingAnUnknownUnitWarnsAndBindsNothing) {
  GLint units = 0;
  // Valid units are 0 to units-1, so units itself is the first one refused below.
  glGetIntegerv(GL_MAX_TEXTURE_UNITS, &units);
  int id = texCreateRGBA(1, 1, std::array<unsigned char, 4>{0, 255, 0, 255}.data());
  // Binding on unit 1 enables texturing there but switches back to unit 0 afterwards, as the
  // checks show.
  texBind(1, id);
  GLint active = 0;
  glGetIntegerv(GL_ACTIVE_TEXTURE, &active);
  EXPECT_EQ(active, GL_TEXTURE0);  // unit 0 selected again afterwards
  glActiveTextureARB(GL_TEXTURE1);
  EXPECT_TRUE(glIsEnabled(GL_TEXTURE_2D));
  glDisable(GL_TEXTURE_2D);
  glActiveTextureARB(GL_TEXTURE0);
  texBind(0, 0);
  GLint boundBefore = -1;
  // The unit-0 binding after texBind(0, 0) is the baseline that every refused bind must leave
  // unchanged.
  glGetIntegerv(GL_TEXTURE_BINDING_2D, &boundBefore);
  // Units the card does not have: the warning, and nothing changes, with a texture or without.
  for (int unit : {units, -1, 41, 99, 192, INT_MAX, INT_MIN}) {
    for (int texture : {id, 0}) {
      log.clear();
      texBind(unit, texture);
      EXPECT_EQ(log.levelOf("Trying to bind texture unit " + std::to_string(unit) + ", only " +
                            std::to_string(units) + " units available on card\n"),
                2)
          << unit;
      glGetIntegerv(GL_ACTIVE_TEXTURE, &active);
      EXPECT_EQ(active, GL_TEXTURE0) << unit;
      EXPECT_FALSE(glIsEnabled(GL_TEXTURE_2D)) << unit;
      GLint bound = -1;
      glGetIntegerv(GL_TEXTURE_BINDING_2D, &bound);
      EXPECT_EQ(bound, boundBefore) << unit;
      EXPECT_EQ(texBoundId(), 0) << unit;
      // Refused binds make no GL call that raises an error.
      EXPECT_EQ(log.count("OpenGL Error"), 0) << unit;
    }
  }
  // Binding nothing to a unit the card has switches its texturing off and leaves unit 0 active.
  texBind(1, id);
  texBind(1, 0);
  glGetIntegerv(GL_ACTIVE_TEXTURE, &active);
  EXPECT_EQ(active, GL_TEXTURE0);
  glActiveTextureARB(GL_TEXTURE1);
  EXPECT_FALSE(glIsEnabled(GL_TEXTURE_2D));
  glActiveTextureARB(GL_TEXTURE0);
  log.clear();
}

TEST_F(StateTest, SetIntChangesGLStateAndReportsUnknownValues) {
  int tex = texCreateRGBA(1, 1, std::array<unsigned char, 4>{1, 2, 3, 4}.data());
  texBind(0, tex);
  // Each helper returns a reader, so a case can say which GL state to check after its set.
  auto enabled = [](GLenum cap) { return [cap] { return int(glIsEnabled(cap)); }; };
  auto integer = [](GLenum what) {
    return [what] {
      GLint v = 0;
      glGetIntegerv(what, &v);
      return int(v);
    };
  };
  // This leaves the texture bound; the binding is undone after the loop.
  auto wrapS = [&] {
    GLint v = 0;
    glBindTexture(GL_TEXTURE_2D, textureInfos.getGLid(tex));
    glGetTexParameteriv(GL_TEXTURE_2D, GL_TEXTURE_WRAP_S, &v);
    return int(v);
  };
  struct Case {
    int id, value;
    std::function<int()> read;
    int want;
    const char* message;  // level 2, or null for none
  };
  // Any nonzero value turns depth test and depth mask on. Cull value 1 is back and 2 is front, 0
  // disables, and the unknown 3 logs and leaves culling off. Setting one blend factor keeps the
  // other, and an unknown factor logs and gives GL_ZERO.
  const Case cases[] = {
      {_GL_DEPTH_TEST, 5, enabled(GL_DEPTH_TEST), 1, nullptr},
      {_GL_DEPTH_TEST, 0, enabled(GL_DEPTH_TEST), 0, nullptr},
      {_GL_DEPTH_MASK, 0, integer(GL_DEPTH_WRITEMASK), 0, nullptr},
      {_GL_DEPTH_MASK, 7, integer(GL_DEPTH_WRITEMASK), 1, nullptr},
      {_GL_CULL_FACE, 1, integer(GL_CULL_FACE_MODE), GL_BACK, nullptr},
      {_GL_CULL_FACE, 2, integer(GL_CULL_FACE_MODE), GL_FRONT, nullptr},
      {_GL_CULL_FACE, 2, enabled(GL_CULL_FACE), 1, nullptr},
      {_GL_CULL_FACE, 0, enabled(GL_CULL_FACE), 0, nullptr},
      {_GL_CULL_FACE, 1, enabled(GL_CULL_FACE), 1, nullptr},
      {_GL_CULL_FACE, 3, enabled(GL_CULL_FACE), 0, "Unknown flag 3 for GL_CULL_FACE in glSetInt\n"},
      {_GL_BLEND_SRC, _GL_ONE, integer(GL_BLEND_SRC), GL_ONE, nullptr},
      {_GL_BLEND_SRC, _GL_ONE, integer(GL_BLEND_DST), GL_ONE_MINUS_SRC_ALPHA, nullptr},
      {_GL_BLEND_DST, _GL_DST_COLOR, integer(GL_BLEND_DST), GL_DST_COLOR, nullptr},
      {_GL_BLEND_DST, _GL_DST_COLOR, integer(GL_BLEND_SRC), GL_ONE, nullptr},
      {_GL_BLEND_DST, _GL_ONE_MINUS_DST_COLOR, enabled(GL_BLEND), 1, nullptr},
      {_GL_BLEND_SRC, 99, integer(GL_BLEND_SRC), GL_ZERO, "Unknown id in glibGetBlendType(99)\n"},
      {_GL_TEXTURE_WRAP, _GL_CLAMP, wrapS, GL_CLAMP, nullptr},
      {_GL_TEXTURE_WRAP, _GL_REPEAT, wrapS, GL_REPEAT, nullptr},
      {_GL_TEXTURE_WRAP, 7, wrapS, GL_REPEAT, "Unknown id in glibWrapBlendType(7)\n"},
      {300, 4, [] { return glGetInt(_GL_COLOR); }, -1, "Unknown id in glSetInt(300, 4)\n"},
  };
  // The cases run in order and read state left by earlier ones. For example, the second
  // _GL_BLEND_DST row checks that source GL_ONE, set two rows up, survived.
  for (const Case& c : cases) {
    SCOPED_TRACE(std::to_string(c.id) + ", " + std::to_string(c.value));
    log.clear();
    glSetInt(c.id, c.value);
    EXPECT_EQ(c.read(), c.want);
    if (c.message) {
      EXPECT_EQ(log.lines(), std::vector<std::string>{c.message});
      EXPECT_EQ(log.levelOf(c.message), 2);
    } else {
      EXPECT_TRUE(log.lines().empty());
    }
  }
  glBindTexture(GL_TEXTURE_2D, 0);
  texBind(0, 0);
}

TEST_F(StateTest, ColourIsOneIntOfBytesInMemoryOrder) {
  // -1 is all four bytes 255, the fixture's start colour.
  EXPECT_EQ(glGetInt(_GL_COLOR), -1);
  glSetInt(_GL_COLOR, int(0x80402010u));  // R 0x10, G 0x20, B 0x40, A 0x80
  EXPECT_EQ(glGetInt(_GL_COLOR), int(0x80402010u));
  float c[4] = {};
  glGetFloatv(GL_CURRENT_COLOR, c);
  EXPECT_NEAR(c[0], 0x10 / 255.0f, 1e-6);
  EXPECT_NEAR(c[1], 0x20 / 255.0f, 1e-6);
  EXPECT_NEAR(c[2], 0x40 / 255.0f, 1e-6);
  EXPECT_NEAR(c[3], 0x80 / 255.0f, 1e-6);
}

TEST_F(StateTest, GetIntAnswersSizesAndReportsUnknownIds) {
  host.renderWidth = 800;
  host.renderHeight = 300;
  glViewport(3, 4, 50, 40);
  struct Case {
    int id;
    int want;
    const char* message;
  };
  // Screen sizes come from the host's render size and viewport sizes from glViewport. Texture
  // width is 0 with nothing bound, and 213 answers 0 silently. 206 is _GL_TEXTURE_WRAP, which can
  // be set but not read, so it logs.
  const Case cases[] = {
      {_GL_SCREEN_WIDTH, 800, nullptr},     {_GL_SCREEN_HEIGHT, 300, nullptr},
      {_GL_VIEWPORT_WIDTH, 50, nullptr},    {_GL_VIEWPORT_HEIGHT, 40, nullptr},
      {_GL_TEXTURE_WIDTH, 0, nullptr},      {213, 0, nullptr},
      {_GL_TEXTURE_WRAP, 0, "Unknown id in glGetInt(206)\n"},
      {-4, 0, "Unknown id in glGetInt(-4)\n"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.id);
    log.clear();
    EXPECT_EQ(glGetInt(c.id), c.want);
    if (c.message) {
      EXPECT_EQ(log.lines(), std::vector<std::string>{c.message});
      EXPECT_EQ(log.levelOf(c.message), 2);
    } else {
      EXPECT_TRUE(log.lines().empty());
    }
  }
}

TEST_F(StateTest, MatricesAreKeptAndLoaded) {
  const GLenum queries[3] = {GL_MODELVIEW_MATRIX, GL_PROJECTION_MATRIX, GL_TEXTURE_MATRIX};
  // Projection mode is chosen first so the loop can prove that loading any matrix restores the
  // caller's mode.
  glMatrixMode(GL_PROJECTION);
  for (int which = 0; which < 3; ++which) {
    SCOPED_TRACE(which);
    float m[16], kept[16], loaded[16];
    // Distinct values per matrix: which 1 gives 50, 50.5, 51 and so on, so a mix-up between slots
    // would show.
    for (int i = 0; i < 16; ++i) m[i] = float(which * 100 + i) * 0.5f;
    EXPECT_TRUE(getMatrix(which, kept));
    EXPECT_EQ(kept[0], 1.0f);  // identity after init
    EXPECT_EQ(kept[1], 0.0f);
    EXPECT_TRUE(setMatrix(which, m));
    EXPECT_TRUE(getMatrix(which, kept));
    glGetFloatv(queries[which], loaded);
    EXPECT_EQ(std::vector<float>(kept, kept + 16), std::vector<float>(m, m + 16));
    EXPECT_EQ(std::vector<float>(loaded, loaded + 16), std::vector<float>(m, m + 16));
    GLint mode = 0;
    glGetIntegerv(GL_MATRIX_MODE, &mode);
    EXPECT_EQ(mode, GL_PROJECTION);  // the caller's mode is kept
  }
  // Indexes 0 to 2 are valid. Each bad one makes both calls return false and log one line each,
  // two lines in all.
  for (int bad : {-1, 3}) {
    log.clear();
    float m[16] = {};
    EXPECT_FALSE(getMatrix(bad, m));
    EXPECT_FALSE(setMatrix(bad, m));
    EXPECT_EQ(log.lines().size(), 2u);
    EXPECT_EQ(log.levelOf(log.lines()[0]), 2);
  }
}

// Four quadrants in a 64 x 64 target: bottom-left red, bottom-right green, top-left blue,
// top-right white.
class SumViewportTest : public RenderTest {
protected:
  // fillRect takes corners in -1..1 and then RGB, so each call paints one 32 x 32 quadrant.
  void SetUp() override {
    RenderTest::SetUp();
    target = pool->getRenderBuffer(64, 64, false, false);
    target->bind();
    fillRect(-1, -1, 0, 0, 1, 0, 0);
    fillRect(0, -1, 1, 0, 0, 1, 0);
    fillRect(-1, 0, 0, 1, 0, 0, 1);
    fillRect(0, 0, 1, 1, 1, 1, 1);
  }
  // The target is unbound before it is released, and both happen before the base fixture tears
  // down.
  void TearDown() override {
    target->unbind();
    target->setUnused();
    RenderTest::TearDown();
  }
  // The buffer holds count floats plus one -7 guard. written is what sumViewport returns, and the
  // guard must stay -7.
  std::vector<float> sum(int columns, int rows, int64_t count, int64_t* written) {
    std::vector<float> out(size_t(count) + 1, -7.0f);  // one guard value after the allowed count
    *written = sumViewport(out.data(), count, columns, rows);
    return out;
  }
  CRenderBufferObject* target = nullptr;
};

TEST_F(SumViewportTest, GridsOfAverages) {
  struct Case {
    const char* what;
    std::array<int, 4> viewport;
    int columns, rows;
    int64_t count;
    std::vector<float> want;  // ends with the guard value
  };
  // Cells run bottom row first, left to right, three floats each. 1x1 averages the four quadrants:
  // (2,2,2)/4 = 0.5. A count of 4 stops after red's RGB and green's first float. Zero columns or
  // negative rows write nothing.
  const Case cases[] = {
      {"2x2 gives the quadrants", {0, 0, 64, 64}, 2, 2, 12,
       {1, 0, 0, 0, 1, 0, 0, 0, 1, 1, 1, 1, -7}},
      {"1x1 gives the average", {0, 0, 64, 64}, 1, 1, 3, {0.5f, 0.5f, 0.5f, -7}},
      {"a short buffer is filled and no more", {0, 0, 64, 64}, 2, 2, 4, {1, 0, 0, 0, -7}},
      {"empty viewport gives zeros", {0, 0, 0, 64}, 2, 1, 6, {0, 0, 0, 0, 0, 0, -7}},
      // 2 x 1 pixels (bottom-left red, bottom-right green) in 4 x 1 cells: cells 0 and 2 hold none.
      {"grid finer than the viewport", {31, 0, 2, 1}, 4, 1, 12,
       {0, 0, 0, 1, 0, 0, 0, 0, 0, 0, 1, 0, -7}},
      {"no columns", {0, 0, 64, 64}, 0, 2, 6, {-7, -7, -7, -7, -7, -7, -7}},
      {"negative rows", {0, 0, 64, 64}, 2, -1, 6, {-7, -7, -7, -7, -7, -7, -7}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    glViewport(c.viewport[0], c.viewport[1], c.viewport[2], c.viewport[3]);
    int64_t written = 0;
    std::vector<float> got = sum(c.columns, c.rows, c.count, &written);
    // written counts every non-guard value, zeros included, so the empty viewport reports 6.
    EXPECT_EQ(written, std::count_if(c.want.begin(), c.want.end(), [](float v) { return v != -7; }));
    ASSERT_EQ(got.size(), c.want.size());
    for (size_t i = 0; i < got.size(); ++i) EXPECT_NEAR(got[i], c.want[i], 1e-6) << i;
  }
  // A huge grid is bounded by the count, not by columns x rows.
  glViewport(0, 0, 64, 64);
  int64_t written = 0;
  // 2^30 x 2^30 cells would overflow a 32-bit product. Only the count of 9 limits what is written.
  sum(1 << 30, 1 << 30, 9, &written);
  EXPECT_EQ(written, 9);
}

TEST_F(StateTest, ClearAndTheErrorCheck) {
  glibClear(0, 1, 0, 1, 1);
  EXPECT_TRUE(near(pixel(5, 5), kGreen));
  glibClear(1, 0, 0, 1, 0);  // neither bit: nothing cleared
  EXPECT_TRUE(near(pixel(5, 5), kGreen));
  // With no GL error pending the check returns true and logs nothing.
  EXPECT_TRUE(glibCheckError("here.cpp", 1));
  glEnable(0x1234);
  // The invalid glEnable leaves an error. The check returns false and logs it with the path cut to
  // its file name.
  EXPECT_FALSE(glibCheckError("src/graphics/here.cpp", 42));
  EXPECT_EQ(log.lines(), std::vector<std::string>{"OpenGL Error invalid enumerant at here.cpp:42\n"});
  EXPECT_EQ(log.levelOf(log.lines()[0]), 2);
  // The previous check consumed the error, so the next one passes.
  EXPECT_TRUE(glibCheckError("here.cpp", 43));
  log.clear();
}

TEST_F(TextureTest, KillReportsTheTexturesLeft) {
  textureInfos.add(GL_TEXTURE_2D, 0, 64, 32, true);
  int cached = textureInfos.addEmpty();
  int freed = textureInfos.addEmpty();
  textureInfos.remove(freed);
  // Kill logs renderable entries by size and cache entries by id. The removed entry is not listed,
  // and the host is cleared.
  renderUtilsKill();
  EXPECT_EQ(log.lines(), (std::vector<std::string>{"Renderable Texture 64 x 32\n",
                                                 "cache texture " + std::to_string(cached) + "\n"}));
  EXPECT_EQ(renderUtilsHost(), nullptr);
  EXPECT_EQ(textureInfos.size(), 4u);  // the table outlives the kill
}

}  // namespace
