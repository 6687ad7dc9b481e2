/*
 * Wraps FreeType for one face at one pixel size, copies rendered glyph bitmaps into Coverage maps,
 * spreads coverage into outlines and writes RGBA PNGs through libpng's simplified API. Both render
 * and advance load into the face's single glyph slot, so a slot returned by render holds only
 * until the next call on the same face; blitGlyph must use it first.
 */
#include "raster.h"

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <png.h>

FontFace::FontFace(const std::string& path, int pixelSize) {
  // A failed init leaves face null too, so ok() is false and the destructor frees nothing.
  if (FT_Init_FreeType(&library) != 0) {
    library = nullptr;
    return;
  }
  if (FT_New_Face(library, path.c_str(), 0, &face) != 0) {
    face = nullptr;
    return;
  }
  FT_Set_Pixel_Sizes(face, 0, static_cast<FT_UInt>(pixelSize));
}

FontFace::~FontFace() {
  if (face) FT_Done_Face(face);
  if (library) FT_Done_FreeType(library);
}

FT_GlyphSlot FontFace::render(uint32_t codePoint, double xScale) {
  FT_UInt index = FT_Get_Char_Index(face, codePoint);
  if (index == 0) return nullptr;
  // Scales x by xScale in 16.16 fixed point (1.5 becomes 98304). The transform is cleared after
  // the load, so later loads are unstretched.
  FT_Matrix stretch = {static_cast<FT_Fixed>(std::lround(xScale * 65536.0)), 0, 0, 0x10000};
  FT_Set_Transform(face, &stretch, nullptr);
  const bool loaded = FT_Load_Glyph(face, index, FT_LOAD_DEFAULT) == 0;
  FT_Set_Transform(face, nullptr, nullptr);
  if (!loaded || FT_Render_Glyph(face->glyph, FT_RENDER_MODE_NORMAL) != 0) return nullptr;
  return face->glyph;
}

double FontFace::advance(uint32_t codePoint) {
  FT_UInt index = FT_Get_Char_Index(face, codePoint);
  if (index == 0 || FT_Load_Glyph(face, index, FT_LOAD_NO_HINTING) != 0) return 0;
  // linearHoriAdvance is in 16.16 pixels; a missing glyph gives 0.
  return face->glyph->linearHoriAdvance / 65536.0;
}

void blitGlyph(Coverage& cov, FT_GlyphSlot glyph, int x, int y) {
  const FT_Bitmap& bm = glyph->bitmap;
  for (unsigned row = 0; row < bm.rows; ++row)
    for (unsigned col = 0; col < bm.width; ++col)
      cov.maxAt(x + glyph->bitmap_left + static_cast<int>(col), y - glyph->bitmap_top + static_cast<int>(row),
                bm.buffer[row * bm.pitch + col]);
}

Coverage dilate(const Coverage& cov, double radius, double strength) {
  Coverage out(cov.width, cov.height);
  int r = static_cast<int>(std::ceil(radius));
  for (int y = 0; y < cov.height; ++y) {
    for (int x = 0; x < cov.width; ++x) {
      double best = 0;
      for (int dy = -r; dy <= r; ++dy) {
        for (int dx = -r; dx <= r; ++dx) {
          double d = std::sqrt(static_cast<double>(dx * dx + dy * dy));
          // With radius 2: full weight up to d = 1.5, half at d = 2, and none for the corners (d
          // about 2.83).
          double fall = std::clamp(radius + 0.5 - d, 0.0, 1.0);  // anti-aliased brush edge
          best = std::max(best, cov.get(x + dx, y + dy) * fall);
        }
      }
      // With strength 0.8, the darkest outline value is 204.
      out.values[static_cast<size_t>(y) * cov.width + x] = static_cast<uint8_t>(std::lround(best * strength));
    }
  }
  return out;
}

bool writePng(const std::string& path, const RgbaImage& image) {
  png_image png{};
  png.version = PNG_IMAGE_VERSION;
  png.width = static_cast<png_uint_32>(image.width);
  png.height = static_cast<png_uint_32>(image.height);
  png.format = PNG_FORMAT_RGBA;
  // A row stride of 0 lets libpng derive it from the width.
  if (!png_image_write_to_file(&png, path.c_str(), 0, image.pixels.data(), 0, nullptr)) {
    std::fprintf(stderr, "fontgen: cannot write '%s': %s\n", path.c_str(), png.message);
    return false;
  }
  return true;
}
