// The texture cache with the real texture table, decoder and loader thread: a PNG from an archive
// (plain and through an image script) is bound and drawn; a file that fails binds as the logo.
#include "RenderFixture.h"

#include <filesystem>

#include "foundation/fileSystem.h"
#include "graphics/OSD.h"
#include "graphics/TextureCache.h"
#include "lumpackWriter.h"
#include "support/ImageWriters.h"

namespace {

using CacheDrawTest = RenderTest;

// Adds three bytes per pixel, w * h times, then encodes; 8 x 4 gives 96 sample bytes.
std::string solidPng(int w, int h, uint8_t r, uint8_t g, uint8_t b) {
  PngFixture s;
  s.width = w;
  s.height = h;
  for (int i = 0; i < w * h; ++i) s.samples.insert(s.samples.end(), {r, g, b});
  return writePng(s);
}

TEST_F(CacheDrawTest, APngFromAnArchiveIsDrawnAndAFailedFileDrawsAsTheLogo) {
  const std::string base = std::filesystem::absolute("cache_archive").string() + "/";
  // Removes any folder left by an earlier run so the new archive is the only content under it.
  std::filesystem::remove_all(base);
  std::filesystem::create_directories(base);
  LumpackArchive archive;
  LumpackMember member;
  member.name = "tex/red.png";
  const std::string png = solidPng(8, 4, 255, 0, 0);
  member.data.assign(png.begin(), png.end());
  archive.members.push_back(member);
  ASSERT_TRUE(lumpackWrite(archive, base + "content.lumarch"));
  // The file system is reset and remounted on the folder so the cache reads the archive written
  // just above.
  vfileResetForTests();
  vfileInit(base);
  {
    CTextureCache cache(host);
    // Routes the host's ensure hook to this cache so texBind can have an id loaded before it
    // binds.
    host.onEnsure = [&](int id) { cache.ensureTextureLoaded(id); };
    const unsigned char yellow[4] = {255, 255, 0, 255};
    // A 1 x 1 yellow texture stands in as the logo, so a failed load shows up both by its colour
    // and by a width of 1.
    host.logoId = cache.createUserTexture(1, 1, 1, yellow, false, "__OSD__");
    const int red = cache.loadTexture("tex/red.png", "scene");
    const int blue = cache.loadTexture("tex/red.png;hue(1)", "scene");  // R' = G, G' = B, B' = R
    const int missing = cache.loadTexture("tex/missing.png", "scene");

    const struct {
      int id;
      Rgba colour;
      int bound;
    } rows[] = {{red, {255, 0, 0, 255}, red}, {blue, {0, 0, 255, 255}, blue}, {missing, {255, 255, 0, 255}, host.logoId}};
    for (const auto& row : rows) {
      texBind(0, row.id);
      EXPECT_EQ(texBoundId(), row.bound);
      drawTextured();
      EXPECT_TRUE(near(pixel(40, 30), row.colour)) << "texture " << row.id;
    }
    EXPECT_EQ(glGetInt(_GL_TEXTURE_WIDTH), 1);  // the logo is bound
    texBind(0, red);
    EXPECT_EQ(glGetInt(_GL_TEXTURE_WIDTH), 8);
    EXPECT_EQ(glGetInt(_GL_TEXTURE_HEIGHT), 4);
    texBind(0, 0);
    EXPECT_EQ(cache.getLoadingCount(), 0);
    // Everything is released, and the hook that captures the cache by reference is cleared, before
    // the cache leaves its scope.
    cache.releaseScene("scene");
    cache.releaseTexture(host.logoId, "__OSD__", false);
    host.onEnsure = nullptr;
  }
  vfileResetForTests();
  std::filesystem::remove_all(base);
}

TEST_F(CacheDrawTest, TheDisplayHoldsItsBuiltInTexturesInTheCache) {
  const std::string base = std::filesystem::absolute("cache_display").string() + "/";
  std::filesystem::create_directories(base);
  vfileResetForTests();
  vfileInit(base);  // no shaders here: the display draws through the fixed pipeline
  host.settings.values["gl.texture_life"] = 0;
  {
    CTextureCache cache(host);
    host.onEnsure = [&](int id) { cache.ensureTextureLoaded(id); };
    COSD osd(host);
    osd.init(cache);
    // The display's own logo becomes the host's fallback texture while the display lives.
    host.logoId = osd.logoTexture;
    const struct {
      int id;
      int side;
    } rows[] = {{osd.logoTexture, 256}, {osd.fontTexture, 512}};
    for (const auto& row : rows) {
      texBind(0, row.id);
      EXPECT_EQ(texBoundId(), row.id);
      EXPECT_EQ(glGetInt(_GL_TEXTURE_WIDTH), row.side);
      EXPECT_EQ(glGetInt(_GL_TEXTURE_HEIGHT), row.side);
    }
    texBind(0, 0);
    EXPECT_EQ(cache.getLoadingCount(), 0);
    osd.kill();
    EXPECT_FALSE(textureInfos.find(rows[0].id));  // the last holding gone: freed at once with life 0
    EXPECT_FALSE(textureInfos.find(rows[1].id));
    host.onEnsure = nullptr;
    // Both the hook and the logo id are cleared before the cache and display leave scope.
    host.logoId = 0;
  }
  vfileResetForTests();
}

}  // namespace
