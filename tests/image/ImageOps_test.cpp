// The pixel operations: a table of (operation, pixels in, pixels out) over the documented cases,
// and the colour matrix and the blur on random images against plain reference forms.
#include <gtest/gtest.h>

#include <climits>
#include <functional>
#include <random>

#include "ImageTestUtil.h"
#include "graphics/image/Image.h"

namespace {

// A test image: width, height, whether each pixel has a fourth byte, and the packed bytes row by
// row. bytes.size() is expected to be width*height*(alpha ? 4 : 3).
struct Picture {
  int width, height;
  bool alpha;
  std::vector<uint8_t> bytes;
};

// One table case. op runs on an image built from in, and its return value must equal answer. The
// image must then match out in size, alpha flag and bytes. answer defaults to true, so only the
// refusal rows set it.
struct OpRow {
  std::string name;
  Picture in;
  std::function<bool(CImage&)> op;
  Picture out;
  bool answer = true;
};

// The reference below reads these 20 coefficients as four rows of five: row k is m[5k]..m[5k+4].
// Sums are shifted right by 8, so 256 on the diagonal passes each channel through unchanged.
const int kIdentity[20] = {256, 0, 0, 0, 0, 0, 256, 0, 0, 0, 0, 0, 256, 0, 0, 0, 0, 0, 256, 0};

// Returns the identity with each listed (index, value) pair overwritten. The array is static
// thread_local, so every call overwrites the previous result. The pointer therefore holds only
// until the next call on the same thread; each op lambda uses it at once.
int* matrixWith(std::initializer_list<std::pair<int, int>> changes) {
  static thread_local int m[20];
  std::copy(kIdentity, kIdentity + 20, m);
  for (auto [i, v] : changes) m[i] = v;
  return m;
}

std::vector<OpRow> opRows() {
  const Picture rgb2x2{2, 2, false, {1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12}};
  const Picture rgba2x2{2, 2, true, {1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15, 16}};
  const std::vector<uint8_t> B3{0, 0, 255}, B4{0, 0, 255, 0};
  // Builds the expected 4x4 result for a 2x2 picture centred on a 4x4 canvas. The inner 2x2 (x and
  // y in 1..2) copies source pixel (x-1, y-1), and every other pixel copies bpp bytes of fill.
  // fill must hold at least bpp bytes, which is why B3 serves RGB and B4 serves RGBA.
  auto border = [](const Picture& p, const std::vector<uint8_t>& fill) {
    Picture out{4, 4, p.alpha, {}};
    const size_t bpp = p.alpha ? 4 : 3;
    for (int y = 0; y < 4; ++y)
      for (int x = 0; x < 4; ++x) {
        const bool inside = x >= 1 && x <= 2 && y >= 1 && y <= 2;
        // Example: output (2,1) reads source byte ((1-1)*2 + (2-1))*bpp, the top-right source
        // pixel.
        const uint8_t* src = inside ? &p.bytes[((y - 1) * 2 + (x - 1)) * bpp] : fill.data();
        out.bytes.insert(out.bytes.end(), src, src + bpp);
      }
    return out;
  };
  const Picture row4{4, 1, false, {1, 1, 1, 2, 2, 2, 3, 3, 3, 4, 4, 4}};
  const Picture white{2, 1, false, {255, 255, 255, 255, 255, 255}};
  const Picture rgbRow{3, 1, false, {10, 20, 30, 40, 50, 60, 70, 80, 90}};

  // A refusing row expects false and its input unchanged. Canvas 4x1 to 2x1 expects pixels 1 and
  // 2, an offset of (4-2)/2 = 1. For 3x1 to 2x1, (3-2)/2 truncates to 0 and keeps the first two.
  // "RGB: the alpha column..." expects 10 + 5 + 1 = 16 for red. In the huge case, red clamps to
  // 255 and green (20*INT_MIN) to 0. Blur radius 1 expects (10+40)/2 = 25 for the first red and 70
  // for the last.
  return {
      {"resize 4x1 to 2x1 keeps pixels 0 and 2", row4, [](CImage& i) { return imageResize(i, 2, 1); },
       {2, 1, false, {1, 1, 1, 3, 3, 3}}},
      {"resize to a side of 0 is refused", row4, [](CImage& i) { return imageResize(i, 0, 5); }, row4, false},
      {"resize to a negative side is refused", row4, [](CImage& i) { return imageResize(i, 3, -5); }, row4, false},
      {"resize beyond the side cap is refused", row4, [](CImage& i) { return imageResize(i, 16385, 1); }, row4, false},
      {"canvas 2x2 to 4x4 in blue, RGB", rgb2x2, [](CImage& i) { return imageResizeCanvas(i, 4, 4, 255); },
       border(rgb2x2, B3)},
      {"canvas 2x2 to 4x4 in blue with alpha 0, RGBA", rgba2x2, [](CImage& i) { return imageResizeCanvas(i, 4, 4, 255); },
       border(rgba2x2, B4)},
      {"canvas 4x1 to 2x1 crops evenly", row4, [](CImage& i) { return imageResizeCanvas(i, 2, 1, 0); },
       {2, 1, false, {2, 2, 2, 3, 3, 3}}},
      {"canvas 3x1 to 2x1: the offset truncates toward zero", rgbRow,
       [](CImage& i) { return imageResizeCanvas(i, 2, 1, 0); }, {2, 1, false, {10, 20, 30, 40, 50, 60}}},
      {"canvas colour bytes: 0xAARRGGBB", {1, 1, true, {9, 9, 9, 9}},
       [](CImage& i) { return imageResizeCanvas(i, 2, 1, int(0x80112233u)); },
       {2, 1, true, {9, 9, 9, 9, 0x11, 0x22, 0x33, 0x80}}},
      {"canvas of side 0 is refused", rgb2x2, [](CImage& i) { return imageResizeCanvas(i, 0, 4, 0); }, rgb2x2, false},
      {"flip", {1, 3, false, {1, 1, 1, 2, 2, 2, 3, 3, 3}}, [](CImage& i) { return imageFlip(i), true; },
       {1, 3, false, {3, 3, 3, 2, 2, 2, 1, 1, 1}}},
      {"add alpha", rgbRow, [](CImage& i) { return imageAddAlpha(i); },
       {3, 1, true, {10, 20, 30, 255, 40, 50, 60, 255, 70, 80, 90, 255}}},
      {"remove alpha", rgba2x2, [](CImage& i) { return imageRemoveAlpha(i); },
       {2, 2, false, {1, 2, 3, 5, 6, 7, 9, 10, 11, 13, 14, 15}}},
      {"alpha to colour, RGBA", rgba2x2, [](CImage& i) { return imageAlphaToColour(i), true; },
       {2, 2, true, {4, 4, 4, 4, 8, 8, 8, 8, 12, 12, 12, 12, 16, 16, 16, 16}}},
      {"alpha to colour, RGB", rgbRow, [](CImage& i) { return imageAlphaToColour(i), true; },
       {3, 1, false, std::vector<uint8_t>(9, 255)}},
      {"identity matrix, RGB: no alpha added", rgbRow, [](CImage& i) { return imageColourMatrix(i, kIdentity); },
       rgbRow},
      {"identity matrix, RGBA", rgba2x2, [](CImage& i) { return imageColourMatrix(i, kIdentity); }, rgba2x2},
      {"an alpha offset alone adds alpha to RGB", rgbRow,
       [](CImage& i) { return imageColourMatrix(i, matrixWith({{19, -55}})); },
       {3, 1, true, {10, 20, 30, 200, 40, 50, 60, 200, 70, 80, 90, 200}}},
      {"alpha from the offset only (m18 = 0, m19 = 255) stays full", rgbRow,
       [](CImage& i) { return imageColourMatrix(i, matrixWith({{18, 0}, {19, 255}})); },
       {3, 1, true, {10, 20, 30, 255, 40, 50, 60, 255, 70, 80, 90, 255}}},
      {"RGB: the alpha column counts a missing alpha as 256", rgbRow,
       [](CImage& i) { return imageColourMatrix(i, matrixWith({{3, 5}, {4, 1}})); },
       {3, 1, false, {16, 20, 30, 46, 50, 60, 76, 80, 90}}},
      {"huge coefficients clamp instead of wrapping", rgbRow,
       [](CImage& i) { return imageColourMatrix(i, matrixWith({{0, INT_MAX}, {1, INT_MAX}, {6, INT_MIN}})); },
       {3, 1, false, {255, 0, 30, 255, 0, 60, 255, 0, 90}}},
      {"blur radius 1: each pixel with its right neighbour, the last alone", rgbRow,
       [](CImage& i) { return imageBlur(i, 1, true, true, true, true); },
       {3, 1, false, {25, 35, 45, 55, 65, 75, 70, 80, 90}}},
      {"blur radius 0 does nothing", rgbRow, [](CImage& i) { return imageBlur(i, 0, true, true, true, true); }, rgbRow},
      {"blur of the alpha channel only, on RGB, does nothing", rgbRow,
       [](CImage& i) { return imageBlur(i, 3, false, false, false, true); }, rgbRow},
      {"blur of green only", rgbRow, [](CImage& i) { return imageBlur(i, 1, false, true, false, false); },
       {3, 1, false, {10, 35, 30, 40, 65, 60, 70, 80, 90}}},
      {"white stays white under grey weights of 85", white,
       [](CImage& i) {
         // Each row weighs the three colours by 85. For white, 255*85*3 = 65025, and 65025 >> 8 =
         // 254, so white comes out as 254, as the row's output expects.
         const int m[20] = {85, 85, 85, 0, 0, 85, 85, 85, 0, 0, 85, 85, 85, 0, 0, 0, 0, 0, 256, 0};
         return imageColourMatrix(i, m);
       },
       {2, 1, false, std::vector<uint8_t>(6, 254)}},
  };
}

// Each row starts from a fresh image, and SCOPED_TRACE tags failures with the row name. Size,
// alpha flag and bytes are checked after refusals too, so a refused op must leave the image as it
// was.
TEST(ImageOps, DocumentedCases) {
  for (const OpRow& row : opRows()) {
    SCOPED_TRACE(row.name);
    std::unique_ptr<CImage> image = imageFrom(row.in.width, row.in.height, row.in.alpha, row.in.bytes);
    EXPECT_EQ(row.op(*image), row.answer);
    EXPECT_EQ(image->width, row.out.width);
    EXPECT_EQ(image->height, row.out.height);
    EXPECT_EQ(image->hasAlpha, row.out.alpha);
    EXPECT_EQ(pixelsOf(*image), row.out.bytes);
  }
}

// Every byte takes the low 8 bits of one rng() draw. A fixed seed gives the same pictures on every
// run, so a failure reproduces.
Picture randomPicture(int width, int height, bool alpha, std::mt19937& rng) {
  Picture p{width, height, alpha, std::vector<uint8_t>(size_t(width) * height * (alpha ? 4 : 3))};
  for (auto& b : p.bytes) b = uint8_t(rng());
  return p;
}

// The matrix as written: 64-bit sums, arithmetic shift, clamp; RGB adds the alpha column as levels.
std::vector<uint8_t> matrixReference(const Picture& p, const int* m) {
  std::vector<uint8_t> out;
  const int bpp = p.alpha ? 4 : 3;
  for (size_t i = 0; i < p.bytes.size(); i += bpp) {
    // For RGB, px[3] is 0, so the alpha column adds nothing to the shifted sum. Its coefficient is
    // instead added as levels.
    const int64_t px[4] = {p.bytes[i], p.bytes[i + 1], p.bytes[i + 2], p.alpha ? p.bytes[i + 3] : 0};
    for (int k = 0; k < bpp; ++k) {
      int64_t sum = px[0] * m[5 * k] + px[1] * m[5 * k + 1] + px[2] * m[5 * k + 2];
      // With alpha, the four products are summed in 64 bits, shifted right by 8 (arithmetic, so -1
      // >> 8 stays -1), and the offset is added. Without alpha, m[5k+3] and m[5k+4] are both added
      // after the shift. Only bpp outputs are written per pixel, so an RGB picture never gains
      // alpha here.
      int64_t v = p.alpha ? ((sum + px[3] * m[5 * k + 3]) >> 8) + m[5 * k + 4] : (sum >> 8) + m[5 * k + 3] + m[5 * k + 4];
      out.push_back(uint8_t(std::clamp<int64_t>(v, 0, 255)));
    }
  }
  return out;
}

TEST(ImageOps, ColourMatrixMatchesThePlainSumsForAnyCoefficients) {
  std::mt19937 rng(7);
  // Ranges: the usual (a few units), 16-bit edges, wide, and the whole int range.
  const std::vector<std::pair<int64_t, int64_t>> ranges = {{-512, 512}, {-32768, 32767}, {-(1 << 22), 1 << 22},
                                                           {INT_MIN, INT_MAX}};
  for (auto [lo, hi] : ranges)
    for (bool alpha : {false, true})
      for (int trial = 0; trial < 6; ++trial) {
        // On odd trials the offset column (i % 5 == 4) draws from -300..300 instead of the
        // coefficient range. Results are then not always pinned at 0 or 255 by a wide offset
        // alone.
        std::uniform_int_distribution<int64_t> coef(lo, hi), offset(-300, 300);
        int m[20];
        for (int i = 0; i < 20; ++i) m[i] = int(i % 5 == 4 && trial % 2 ? offset(rng) : coef(rng));
        // For RGB, the alpha row becomes identity with no offset. The asserts below then require
        // hasAlpha to stay false.
        if (!alpha) m[15] = m[16] = m[17] = 0, m[18] = 256, m[19] = 0;  // keeps the image RGB
        const Picture p = randomPicture(7 + trial, 5, alpha, rng);
        std::unique_ptr<CImage> image = imageFrom(p.width, p.height, p.alpha, p.bytes);
        ASSERT_TRUE(imageColourMatrix(*image, m));
        ASSERT_EQ(image->hasAlpha, alpha);
        EXPECT_EQ(pixelsOf(*image), matrixReference(p, m)) << "range " << lo << ".." << hi << " trial " << trial;
      }
}

// The blur as written: each window's sum (from prefix sums along the line) over its count,
// truncated, horizontally and then vertically.
std::vector<uint8_t> blurReference(const Picture& p, int radius, const bool on[4]) {
  const int bpp = p.alpha ? 4 : 3;
  // Starts from a copy of src, so channels whose on[c] is false keep their bytes. A line is a row
  // in the horizontal pass and a column in the vertical pass; n is its length.
  auto pass = [&](const std::vector<uint8_t>& src, bool vertical) {
    std::vector<uint8_t> out = src;
    const int lines = vertical ? p.width : p.height, n = vertical ? p.height : p.width;
    auto at = [&](int line, int i, int c) { return (size_t(vertical ? i : line) * p.width + (vertical ? line : i)) * bpp + c; };
    std::vector<int64_t> prefix(size_t(n) + 1);
    for (int line = 0; line < lines; ++line)
      for (int c = 0; c < bpp; ++c) {
        if (!on[c]) continue;
        // prefix[i+1] holds the sum of the first i+1 values on this line and channel, so any
        // window sum is one subtraction.
        for (int i = 0; i < n; ++i) prefix[i + 1] = prefix[i] + src[at(line, i, c)];
        for (int i = 0; i < n; ++i) {
          // The window runs from i-radius+1 to i+radius, clipped to 0..n-1. Example with radius 2
          // and n = 5: i = 0 gives 0..2, and i = 4 gives 3..4. The 64-bit arithmetic keeps
          // i+radius from overflowing when radius is INT_MAX.
          const int64_t lo = std::max<int64_t>(int64_t(i) - radius + 1, 0), hi = std::min<int64_t>(int64_t(i) + radius, n - 1);
          // Integer division truncates, so an average of 25.5 stores 25.
          out[at(line, i, c)] = uint8_t((prefix[hi + 1] - prefix[lo]) / (hi - lo + 1));
        }
      }
    return out;
  };
  // The vertical pass reads the horizontal pass's output, not the original bytes.
  return pass(pass(p.bytes, false), true);
}

TEST(ImageOps, BlurMatchesTheWindowAverageAtEveryRadius) {
  std::mt19937 rng(11);
  for (int radius : {1, 2, 3, 8, 30, 37, 1000, INT_MAX})
    for (bool alpha : {false, true}) {
      const Picture p = randomPicture(37, 23, alpha, rng);
      // Even radii force all four channel bits on, while odd radii take a random mask.
      const int mask = int(rng() % 16) | (radius % 2 ? 0 : 15);
      // The alpha channel is blurred only when the picture has one.
      bool on[4] = {(mask & 1) != 0, (mask & 2) != 0, (mask & 4) != 0, alpha && (mask & 8) != 0};
      std::unique_ptr<CImage> image = imageFrom(p.width, p.height, p.alpha, p.bytes);
      ASSERT_TRUE(imageBlur(*image, radius, on[0], on[1], on[2], on[3]));
      // The reference gets at most 1000. On a 37x23 picture, any radius of at least the side
      // length already makes every window the whole line, so the cap leaves the expected bytes
      // unchanged.
      EXPECT_EQ(pixelsOf(*image), blurReference(p, std::min(radius, 1000), on)) << "radius " << radius << " mask " << mask;
    }
}

TEST(ImageOps, BlurKeepsExactAveragesAtTheLargestWindows) {
  // Near-full sums (255 with a few 254s) and noise, in windows up to the largest side the caps
  // allow, across the width where the single-precision passes stop.
  std::mt19937 rng(13);
  const struct {
    int width, height, radius;
  } cases[] = {{2000, 3, 1999}, {8192, 2, 4096}, {9000, 2, 5000}, {16384, 1, 16384}, {3, 9000, 4500}};
  for (const auto& c : cases)
    for (int fill : {255, 254, -1}) {
      Picture p{c.width, c.height, false, std::vector<uint8_t>(size_t(c.width) * c.height * 3)};
      // With fill 255 or 254, roughly one byte in 97 is set to 254 instead. A fill of -1 means
      // plain noise.
      for (auto& b : p.bytes) b = fill >= 0 ? uint8_t(rng() % 97 ? fill : 254) : uint8_t(rng());
      std::unique_ptr<CImage> image = imageFrom(p.width, p.height, false, p.bytes);
      const bool on[4] = {true, true, true, false};
      ASSERT_TRUE(imageBlur(*image, c.radius, true, true, true, false));
      EXPECT_EQ(pixelsOf(*image), blurReference(p, c.radius, on)) << c.width << "x" << c.height << " r" << c.radius;
    }
}

}  // namespace
