// RGBA images and FreeType text for the generated built-in images.
#pragma once
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include <ft2build.h>
#include FT_FREETYPE_H

// 8-bit RGBA, rows top to bottom.
struct RgbaImage {
  int width = 0;
  int height = 0;
  std::vector<uint8_t> pixels;

  RgbaImage(int w, int h) : width(w), height(h), pixels(static_cast<size_t>(w) * h * 4, 0) {}
  uint8_t* at(int x, int y) { return &pixels[(static_cast<size_t>(y) * width + x) * 4]; }
  const uint8_t* at(int x, int y) const { return &pixels[(static_cast<size_t>(y) * width + x) * 4]; }
};

// An 8-bit coverage map.
struct Coverage {
  int width = 0;
  int height = 0;
  std::vector<uint8_t> values;

  Coverage(int w, int h) : width(w), height(h), values(static_cast<size_t>(w) * h, 0) {}
  uint8_t get(int x, int y) const {
    return x < 0 || y < 0 || x >= width || y >= height ? 0 : values[static_cast<size_t>(y) * width + x];
  }
  void maxAt(int x, int y, uint8_t v) {
    if (x < 0 || y < 0 || x >= width || y >= height) return;
    uint8_t& d = values[static_cast<size_t>(y) * width + x];
    if (v > d) d = v;
  }
};

// One FreeType face at a pixel size; closes itself.
class FontFace {
public:
  FontFace(const std::string& path, int pixelSize);
  ~FontFace();
  FontFace(const FontFace&) = delete;
  FontFace& operator=(const FontFace&) = delete;
  bool ok() const { return face != nullptr; }
  FT_Face get() const { return face; }
  // Renders a code point (grayscale), stretched across by `xScale`; null when the face has no
  // glyph for it.
  FT_GlyphSlot render(uint32_t codePoint, double xScale = 1.0);
  // Advance in pixels (unhinted, fractional).
  double advance(uint32_t codePoint);
  double ascender() const { return face->size->metrics.ascender / 64.0; }
  double descender() const { return -face->size->metrics.descender / 64.0; }

private:
  FT_Library library = nullptr;
  FT_Face face = nullptr;
};

// Draws the rendered glyph's bitmap into `cov` with its origin (pen, baseline) at (x, y).
void blitGlyph(Coverage& cov, FT_GlyphSlot glyph, int x, int y);
// Spreads coverage by `radius` pixels (a round brush), scaled by `strength`.
Coverage dilate(const Coverage& cov, double radius, double strength);

// Writes an RGBA PNG; false with a message on stderr on failure.
bool writePng(const std::string& path, const RgbaImage& image);
