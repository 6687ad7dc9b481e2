// fontgen's committed output is what fontgen makes today: the width table the display compiles in,
// and the pixels of both built-in images. When this fails after a FreeType or font update, run
// fontgen again (see tools/fontgen/main.cpp) and commit its output.
#include <gtest/gtest.h>

#include <fstream>
#include <png.h>
#include <sstream>
#include <string>

#include "fontAtlas.h"
#include "foundation/builtinFont.h"
#include "logoArt.h"

namespace {

const char* kFont = "/usr/share/fonts/truetype/dejavu/DejaVuSans-Bold.ttf";

std::string readText(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

// Decodes a PNG file to RGBA; empty pixels on failure.
RgbaImage decodePng(const std::string& path) {
  png_image png{};
  png.version = PNG_IMAGE_VERSION;
  if (!png_image_begin_read_from_file(&png, path.c_str())) return RgbaImage(0, 0);
  png.format = PNG_FORMAT_RGBA;
  RgbaImage image(static_cast<int>(png.width), static_cast<int>(png.height));
  if (!png_image_finish_read(&png, nullptr, image.pixels.data(), 0, nullptr)) return RgbaImage(0, 0);
  return image;
}

TEST(Fontgen, CommittedWidthTableAndAtlasMatchTheGenerator) {
  FontAtlas atlas;
  std::string error;
  ASSERT_TRUE(fontAtlasBuild(kFont, atlas, error)) << error;
  for (int c = 0; c < 256; ++c) EXPECT_EQ(fontGlyphWidths[c], atlas.widths[c] / 32.0f) << "byte " << c;
  EXPECT_EQ(readText(VIRELUMA_SOURCE_DIR "/src/foundation/builtinFont.h"),
            fontAtlasWidthHeader(atlas, "DejaVuSans-Bold.ttf"));

  RgbaImage committed = decodePng(VIRELUMA_SOURCE_DIR "/src/foundation/builtin/font.png");
  ASSERT_EQ(committed.width, FONT_ATLAS);
  ASSERT_EQ(committed.height, FONT_ATLAS);
  EXPECT_TRUE(committed.pixels == atlas.image.pixels);

  // Layout: the glyph of byte c sits in column c & 15, row c >> 4; blank bytes leave empty cells.
  auto inked = [&](int c) {
    int ink = 0;
    for (int y = 0; y < FONT_CELL; ++y)
      for (int x = 0; x < FONT_CELL; ++x) ink += atlas.image.at((c & 15) * FONT_CELL + x, (c >> 4) * FONT_CELL + y)[0];
    return ink;
  };
  EXPECT_EQ(inked('\n'), 0);
  EXPECT_EQ(inked(' '), 0);
  EXPECT_GT(inked('W'), inked('.'));
  EXPECT_GT(inked(0xC6), 0);  // Latin-1 AE
}

TEST(Fontgen, CommittedLogoMatchesTheGenerator) {
  RgbaImage logo(LOGO_SIZE, LOGO_SIZE);
  std::string error;
  ASSERT_TRUE(logoDraw(kFont, logo, error)) << error;
  RgbaImage committed = decodePng(VIRELUMA_SOURCE_DIR "/src/foundation/builtin/logo.png");
  ASSERT_EQ(committed.width, LOGO_SIZE);
  EXPECT_TRUE(committed.pixels == logo.pixels);
  // Transparent corners, an opaque emblem in the middle.
  EXPECT_EQ(logo.at(0, 0)[3], 0);
  EXPECT_EQ(logo.at(128, 100)[3], 255);
}

}  // namespace
