// fontgen's committed output is what fontgen makes today: the width table the display compiles in,
// and the pixels of both built-in images. When this fails after a FreeType or font update, run
// fontgen again (see tools/fontgen/main.cpp) and commit its output.
#include <gtest/gtest.h>

#include <algorithm>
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

// The rows of the width table the display's layout relies on: blank and box glyphs, the space,
// the digits, the widest letters and the widest glyph of all.
TEST(Fontgen, PinnedWidthRows) {
  FontAtlas atlas;
  std::string error;
  ASSERT_TRUE(fontAtlasBuild(kFont, atlas, error)) << error;
  struct Row {
    int first, last;  // bytes, inclusive
    float width;
  };
  const Row rows[] = {
      {9, 10, 0.0f},      {13, 13, 0.0f},      {0, 8, 0.5625f},       {11, 12, 0.5625f},
      {14, 31, 0.5625f},  {128, 159, 0.5625f}, {' ', ' ', 0.21875f},  {'0', '9', 0.40625f},
      {'W', 'W', 0.71875f}, {'@', '@', 0.71875f}, {198, 198, 0.75f},
  };
  for (const Row& row : rows)
    for (int c = row.first; c <= row.last; ++c) {
      EXPECT_EQ(fontGlyphWidths[c], row.width) << "byte " << c;
      EXPECT_EQ(atlas.widths[c] / 32.0f, row.width) << "byte " << c;
    }
  // Whole pixels from 0 to 0.75, the largest only at byte 198.
  for (int c = 0; c < 256; ++c) {
    EXPECT_EQ(fontGlyphWidths[c] * 32.0f, float(int(fontGlyphWidths[c] * 32.0f))) << "byte " << c;
    EXPECT_GE(fontGlyphWidths[c], 0.0f) << "byte " << c;
    if (c != 198) {
      EXPECT_LT(fontGlyphWidths[c], 0.75f) << "byte " << c;
    }
  }

  // The widest glyphs are drawn as wide: their ink spans at least their width and at most the
  // advance the layout gives them (1.25 x the width), inside the cell.
  for (int c : {int('W'), int('@'), 198}) {
    int left = FONT_CELL, right = -1;
    for (int y = 0; y < FONT_CELL; ++y)
      for (int x = 0; x < FONT_CELL; ++x)
        if (atlas.image.at((c & 15) * FONT_CELL + x, (c >> 4) * FONT_CELL + y)[0] > 0) {
          left = std::min(left, x);
          right = std::max(right, x);
        }
    const int ink = right - left + 1;
    EXPECT_GE(ink, atlas.widths[c]) << "byte " << c;
    EXPECT_LE(ink, atlas.widths[c] * 5 / 4 + 1) << "byte " << c;
    EXPECT_GE(left, 1) << "byte " << c;
    EXPECT_LE(right, FONT_CELL - 2) << "byte " << c;
  }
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
