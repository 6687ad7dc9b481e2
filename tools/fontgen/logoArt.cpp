/*
 * Paints the logo back to front into a floating-point, straight-alpha canvas, then rounds it into
 * `logo`. Each layer is composited over the ones before it, so the order of steps is the stacking
 * order: glow, gradient disc, night face, bars, then the name's dark outline and its text.
 * Canvas::fill turns an inside test into anti-aliased coverage. The name is drawn through
 * FontFace, blitGlyph and dilate into Coverage maps, which are composited pixel by pixel.
 */
#include "logoArt.h"

#include <algorithm>
#include <array>
#include <cmath>
#include <functional>

namespace {

struct Colour {
  double r, g, b;
};

constexpr Colour kViolet{0.49, 0.20, 0.86};
constexpr Colour kCyan{0.10, 0.82, 0.93};
constexpr Colour kNight{0.05, 0.04, 0.14};
constexpr Colour kWhite{1, 1, 1};

Colour mix(Colour a, Colour b, double t) {
  t = std::clamp(t, 0.0, 1.0);
  return {a.r + (b.r - a.r) * t, a.g + (b.g - a.g) * t, a.b + (b.b - a.b) * t};
}

// Straight-alpha canvas in floating point; "over" compositing.
struct Canvas {
  int size;
  std::vector<double> px;  // r, g, b, a
  explicit Canvas(int s) : size(s), px(static_cast<size_t>(s) * s * 4, 0.0) {}

  // The colour is kept unpremultiplied: the new colour is weighted by a and the old by its alpha
  // times 1 - a, then both are divided by the result alpha. Over an empty pixel with a = 0.5, the
  // stored colour is exactly c. Returning at a <= 0 also keeps outA, which is at least a, above
  // zero.
  void over(int x, int y, Colour c, double a) {
    if (a <= 0) return;
    double* p = &px[(static_cast<size_t>(y) * size + x) * 4];
    double outA = a + p[3] * (1 - a);
    p[0] = (c.r * a + p[0] * p[3] * (1 - a)) / outA;
    p[1] = (c.g * a + p[1] * p[3] * (1 - a)) / outA;
    p[2] = (c.b * a + p[2] * p[3] * (1 - a)) / outA;
    p[3] = outA;
  }

  // Fills a shape given by an inside test, anti-aliased with 4 x 4 samples per pixel.
  void fill(const std::function<bool(double, double)>& inside, const std::function<Colour(double, double)>& colour,
            double alpha = 1.0) {
    for (int y = 0; y < size; ++y) {
      for (int x = 0; x < size; ++x) {
        int hits = 0;
        for (int sy = 0; sy < 4; ++sy)
          for (int sx = 0; sx < 4; ++sx) hits += inside(x + (sx + 0.5) / 4, y + (sy + 0.5) / 4);
        // The colour is taken at the pixel centre whichever samples hit; 6 hits of 16 give alpha *
        // 0.375.
        if (hits) over(x, y, colour(x + 0.5, y + 0.5), alpha * hits / 16.0);
      }
    }
  }
};

// A vertical bar with round ends, centred on (cx, cy).
bool inBar(double x, double y, double cx, double cy, double halfWidth, double halfHeight) {
  double dx = std::fabs(x - cx), dy = std::fabs(y - cy);
  if (dx > halfWidth) return false;
  // This is the flat part of the bar; beyond it the ends are circles of radius halfWidth centred
  // at cy ± straight. For halfWidth 4 and halfHeight 11, straight is 7, and a point at dy 9, dx 2
  // gives ey 2 and 4 + 4 <= 16, so it is inside.
  double straight = std::max(0.0, halfHeight - halfWidth);
  if (dy <= straight) return true;
  double ey = dy - straight;
  return dx * dx + ey * ey <= halfWidth * halfWidth;
}

}  // namespace

bool logoDraw(const std::string& fontPath, RgbaImage& logo, std::string& error) {
  const double cx = 128, cy = 100, outer = 90, ringInner = 78;
  Canvas canvas(LOGO_SIZE);
  // A diagonal gradient: t is 0.5 at the centre and reaches 1 at (cx + 90, cy); mix clamps it at
  // the far corners.
  auto gradient = [&](double x, double y) { return mix(kViolet, kCyan, ((x - cx) + (y - cy)) / (2 * outer) + 0.5); };
  auto dist = [&](double x, double y) { return std::hypot(x - cx, y - cy); };

  // Soft glow behind the emblem.
  for (int y = 0; y < LOGO_SIZE; ++y)
    for (int x = 0; x < LOGO_SIZE; ++x) {
      double d = dist(x + 0.5, y + 0.5) - outer;
      // A 10-pixel halo just outside the ring, fading quadratically: d = 5 gives 0.35 * 0.25 =
      // 0.0875.
      if (d > 0 && d < 10) canvas.over(x, y, gradient(x + 0.5, y + 0.5), 0.35 * (1 - d / 10) * (1 - d / 10));
    }
  // The ring, and the night-blue face inside it.
  canvas.fill([&](double x, double y) { return dist(x, y) <= outer; }, gradient);
  // Painted over the disc, this leaves only the band between radius 78 and 90 as the gradient
  // ring.
  canvas.fill([&](double x, double y) { return dist(x, y) <= ringInner; }, [&](double, double) { return kNight; });

  // A mirrored spectrum: eleven bars, tallest in the middle, white at their centres fading into
  // the gradient towards their ends.
  constexpr std::array<double, 11> heights{0.22, 0.38, 0.55, 0.72, 0.86, 1.0, 0.86, 0.72, 0.55, 0.38, 0.22};
  const double pitch = 12, halfWidth = 4, maxHalf = 50;
  for (size_t i = 0; i < heights.size(); ++i) {
    // Bars sit 12 pixels apart from 68 to 188, and the tallest spans cy ± 50. A bar's colour is
    // fully the gradient once |y - cy| reaches 50 / 1.4, about 36 pixels.
    double bx = cx + (static_cast<double>(i) - 5) * pitch;
    double half = maxHalf * heights[i];
    canvas.fill([&](double x, double y) { return inBar(x, y, bx, cy, halfWidth, half); },
                [&](double x, double y) { return mix(kWhite, gradient(x, y), std::fabs(y - cy) / maxHalf * 1.4); });
  }

  // The name, fitted to 224 pixels, white on a dark outline.
  FontFace face(fontPath, 40);
  if (!face.ok()) {
    error = "cannot read font '" + fontPath + "'";
    return false;
  }
  const char* name = "Vireluma";
  double width = 0;
  for (const char* p = name; *p; ++p) width += face.advance(static_cast<unsigned char>(*p));
  // The 40-pixel face only measures the name. A wider name scales the size down (a width of 280
  // gives 32), and a narrower one is never enlarged. The width is measured again at the fitted
  // size so that the pen can centre the text.
  int pixelSize = static_cast<int>(40 * std::min(1.0, 224 / width));
  FontFace fitted(fontPath, pixelSize);
  width = 0;
  for (const char* p = name; *p; ++p) width += fitted.advance(static_cast<unsigned char>(*p));
  Coverage text(LOGO_SIZE, LOGO_SIZE);
  double pen = (LOGO_SIZE - width) / 2;
  const int baseline = 236;
  for (const char* p = name; *p; ++p) {
    uint32_t c = static_cast<unsigned char>(*p);
    double advance = fitted.advance(c);
    // A code point without a glyph draws nothing but still moves the pen by its measured advance.
    if (FT_GlyphSlot slot = fitted.render(c)) blitGlyph(text, slot, static_cast<int>(std::lround(pen)), baseline);
    pen += advance;
  }
  Coverage outline = dilate(text, 2.0, 0.8);
  for (int y = 0; y < LOGO_SIZE; ++y)
    for (int x = 0; x < LOGO_SIZE; ++x) {
      canvas.over(x, y, kNight, outline.get(x, y) / 255.0);
      // The outline goes first and the text over it. The text shades from white 30 pixels above
      // the baseline towards cyan below it.
      canvas.over(x, y, mix(kWhite, kCyan, (y - (baseline - 30)) / 60.0), text.get(x, y) / 255.0);
    }

  for (int y = 0; y < LOGO_SIZE; ++y)
    for (int x = 0; x < LOGO_SIZE; ++x) {
      const double* p = &canvas.px[(static_cast<size_t>(y) * LOGO_SIZE + x) * 4];
      uint8_t* out = logo.at(x, y);
      for (int k = 0; k < 4; ++k) out[k] = static_cast<uint8_t>(std::lround(std::clamp(p[k], 0.0, 1.0) * 255));
      // Fully transparent pixels get zero colour.
      if (out[3] == 0) out[0] = out[1] = out[2] = 0;
    }
  return true;
}
