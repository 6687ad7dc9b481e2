// The on-screen display's font atlas: 512 x 512 RGBA, 16 x 16 cells of 32 pixels, the glyph of
// byte c in column c & 15 and row c >> 4 (rows from the top). Bytes 160-255 are Latin-1; other
// control bytes show a box, tab / line feed / carriage return an empty cell.
//
// Each cell holds the glyph centred on its advance box. Pixels: R = G = B = glyph coverage,
// A = the coverage spread into a soft outline. The display darkens by A and then adds the tinted
// RGB, so text reads on any background.
//
// Widths: the display advances 1.5 * w cell units per glyph, drawing cells 1.2 units wide, so a
// glyph of advance a pixels gets w = 0.8 a / 32, rounded to whole pixels and capped at 23. A few
// glyphs have a width of their own ("W" and "@" 23 pixels, byte 198 24, the widest): they are
// drawn stretched across to the advance that width gives (w * 32 / 0.8 pixels).
#pragma once
#include <string>

#include "raster.h"

constexpr int FONT_CELL = 32;
constexpr int FONT_ATLAS = 512;
constexpr int FONT_PIXEL_SIZE = 24;
constexpr int FONT_BOX_WIDTH = 18;   // control bytes: the box glyph
constexpr int FONT_MAX_WIDTH = 24;   // 0.75 of a cell, byte 198 alone
constexpr int FONT_WIDE_WIDTH = 23;  // the widest of the others

struct FontAtlas {
  RgbaImage image{FONT_ATLAS, FONT_ATLAS};
  int widths[256] = {};  // pixels; the table holds widths[c] / 32
};

// Draws the atlas from a TrueType font; false with `error` set when the font cannot be read.
bool fontAtlasBuild(const std::string& fontPath, FontAtlas& atlas, std::string& error);
// The generated C++ header with the width table.
std::string fontAtlasWidthHeader(const FontAtlas& atlas, const std::string& fontName);
