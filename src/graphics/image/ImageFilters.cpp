// The colour matrix and the box blur. Both keep the results of plain integer arithmetic exactly
// (arithmetic shift, truncating division) but compute them without overflow and fast: the matrix in
// 64 bits, or with SSE2 multiply-adds when every coefficient fits 16 bits; the blur with running
// sums and exact divisions by multiplication.
#include <algorithm>
#include <cstring>
#include <memory>
#include <new>

#include "graphics/image/Image.h"

#ifdef __SSE2__
#include <emmintrin.h>
#endif

namespace {

inline unsigned char clampByte(int64_t v) { return static_cast<unsigned char>(v < 0 ? 0 : v > 255 ? 255 : v); }

// The plain form: sums in 64 bits, so no coefficient can overflow them.
template <bool ALPHA>
void matrixPlain(CImage& image, const int64_t* m) {
  const size_t pixels = size_t(image.width) * size_t(image.height);
  unsigned char* p = image.data;
  const size_t bpp = ALPHA ? 4 : 3;
  for (size_t i = 0; i < pixels; ++i, p += bpp) {
    const int64_t r = p[0], g = p[1], b = p[2], a = ALPHA ? p[3] : 0;
    unsigned char out[4];
    for (int k = 0; k < (ALPHA ? 4 : 3); ++k) {
      const int64_t* row = m + 5 * k;
      const int64_t sum = r * row[0] + g * row[1] + b * row[2] + (ALPHA ? a * row[3] : 0);
      // A missing alpha counts as full: its coefficient is added as levels.
      out[k] = clampByte((sum >> 8) + (ALPHA ? row[4] : row[3] + row[4]));
    }
    std::memcpy(p, out, bpp);
  }
}

#ifdef __SSE2__
// Every coefficient in 16 bits: per pixel, (R, G) and (B, A) are each broadcast to four lanes and
// multiplied-and-added with the coefficient pairs of R', G', B', A'. The sums fit 32 bits, and the
// two saturating packs clamp exactly to 0..255. Offsets are first clamped to +-2^24, which cannot
// change a clamped result (the shifted sums stay within +-2^23).
struct MatrixLanes {
  __m128i rg, ba, offset;
};

inline __m128i matrixPixel(const MatrixLanes& k, __m128i px16) {
  const __m128i rg = _mm_shuffle_epi32(px16, _MM_SHUFFLE(0, 0, 0, 0));
  const __m128i ba = _mm_shuffle_epi32(px16, _MM_SHUFFLE(1, 1, 1, 1));
  __m128i sum = _mm_add_epi32(_mm_madd_epi16(rg, k.rg), _mm_madd_epi16(ba, k.ba));
  return _mm_add_epi32(_mm_srai_epi32(sum, 8), k.offset);
}

// Four RGBA pixels from 16 bytes at p to 16 bytes at p.
inline void matrixFour(const MatrixLanes& k, const unsigned char* src, unsigned char* dst) {
  const __m128i zero = _mm_setzero_si128();
  const __m128i px = _mm_loadu_si128(reinterpret_cast<const __m128i*>(src));
  const __m128i lo = _mm_unpacklo_epi8(px, zero), hi = _mm_unpackhi_epi8(px, zero);
  const __m128i p0 = matrixPixel(k, lo), p1 = matrixPixel(k, _mm_srli_si128(lo, 8));
  const __m128i p2 = matrixPixel(k, hi), p3 = matrixPixel(k, _mm_srli_si128(hi, 8));
  const __m128i out = _mm_packus_epi16(_mm_packs_epi32(p0, p1), _mm_packs_epi32(p2, p3));
  _mm_storeu_si128(reinterpret_cast<__m128i*>(dst), out);
}

void matrixSse2(CImage& image, const int64_t* m) {
  const bool alpha = image.hasAlpha;
  auto coef = [&](int k, int c) -> short { return short((alpha || c != 3) ? m[5 * k + c] : 0); };
  auto offset = [&](int k) -> int {
    int64_t o = m[5 * k + 4] + (alpha ? 0 : m[5 * k + 3]);
    return int(std::clamp<int64_t>(o, -(int64_t(1) << 24), int64_t(1) << 24));
  };
  MatrixLanes k;
  k.rg = _mm_setr_epi16(coef(0, 0), coef(0, 1), coef(1, 0), coef(1, 1), coef(2, 0), coef(2, 1), coef(3, 0), coef(3, 1));
  k.ba = _mm_setr_epi16(coef(0, 2), coef(0, 3), coef(1, 2), coef(1, 3), coef(2, 2), coef(2, 3), coef(3, 2), coef(3, 3));
  k.offset = _mm_setr_epi32(offset(0), offset(1), offset(2), alpha ? offset(3) : 255);

  const size_t pixels = size_t(image.width) * size_t(image.height);
  unsigned char* p = image.data;
  size_t i = 0;
  if (alpha) {
    for (; i + 4 <= pixels; i += 4) matrixFour(k, p + i * 4, p + i * 4);
  } else {
    // Four RGB pixels spread to RGBx, computed, and packed back.
    alignas(16) unsigned char in[16] = {}, out[16];
    for (; i + 4 <= pixels; i += 4) {
      const unsigned char* s = p + i * 3;
      for (int j = 0; j < 4; ++j) std::memcpy(in + 4 * j, s + 3 * j, 3);
      matrixFour(k, in, out);
      unsigned char* d = p + i * 3;
      for (int j = 0; j < 4; ++j) std::memcpy(d + 3 * j, out + 4 * j, 3);
    }
  }
  // The last pixels one at a time through the same lanes.
  const size_t bpp = alpha ? 4 : 3;
  for (; i < pixels; ++i) {
    alignas(16) unsigned char in[16] = {}, out[16];
    std::memcpy(in, p + i * bpp, bpp);
    matrixFour(k, in, out);
    std::memcpy(p + i * bpp, out, bpp);
  }
}
#endif

// Box-blur divisions: sum / count, exactly, as (sum + 0.5) * (1 / count) truncated. Sums stay below
// 2^22 and counts at most 2^14, so the rounding of the double product is far smaller than the
// distance of (sum + 0.5) / count from the next integer (at least 0.5 / count).
inline int divideCount(uint32_t sum, double inverse) { return int((double(sum) + 0.5) * inverse); }

// Pixels of a line of n inside the window of position i: i - radius + 1 .. i + radius.
inline int windowCount(int i, int radius, int n) {
  return std::min(i + radius, n - 1) - std::max(i - radius + 1, 0) + 1;
}

// Horizontal pass of one row into `out`, running sums per channel.
template <int BPP>
void blurRow(const unsigned char* src, unsigned char* out, int width, int radius, const double* inverse) {
  uint32_t sum[BPP] = {};
  for (int x = 0; x < std::min(radius, width); ++x)
    for (int c = 0; c < BPP; ++c) sum[c] += src[x * BPP + c];
  for (int x = 0; x < width; ++x) {
    if (x - radius >= 0)
      for (int c = 0; c < BPP; ++c) sum[c] -= src[(x - radius) * BPP + c];
    if (x + radius < width)
      for (int c = 0; c < BPP; ++c) sum[c] += src[(x + radius) * BPP + c];
    const double inv = inverse[windowCount(x, radius, width)];
    for (int c = 0; c < BPP; ++c) out[x * BPP + c] = static_cast<unsigned char>(divideCount(sum[c], inv));
  }
}

// One row of the vertical pass: the running sums lose row `gone` and gain row `added` (either may
// be null), and their averages are written to `out`.
void blurColumnRow(uint32_t* sum, const unsigned char* gone, const unsigned char* added, unsigned char* out, size_t n,
                   double inv) {
  for (size_t i = 0; i < n; ++i) {
    if (gone) sum[i] -= gone[i];
    if (added) sum[i] += added[i];
    out[i] = static_cast<unsigned char>(divideCount(sum[i], inv));
  }
}

// Windows of up to this many pixels may use the single-precision passes below.
constexpr int kFloatBlurMaxCount = 1 << 13;

#ifdef __SSE2__
// The same passes four lanes at a time in single precision: (sum + 0.5) is exact in a float, and
// for counts up to 2^13 the rounding of the product (below 2^-15 for quotients under 256) stays
// under half the distance to the next integer, so the truncated quotient is still exact.

inline __m128i divideLanes(__m128i sum, __m128 inv) {
  return _mm_cvttps_epi32(_mm_mul_ps(_mm_add_ps(_mm_cvtepi32_ps(sum), _mm_set1_ps(0.5f)), inv));
}

template <int BPP>
inline __m128i loadPixel(const unsigned char* p) {
  uint32_t v = 0;
  std::memcpy(&v, p, BPP);
  const __m128i zero = _mm_setzero_si128();
  return _mm_unpacklo_epi16(_mm_unpacklo_epi8(_mm_cvtsi32_si128(int(v)), zero), zero);
}

template <int BPP>
void blurRowSse2(const unsigned char* src, unsigned char* out, int width, int radius, const float* inverse) {
  __m128i sum = _mm_setzero_si128();
  for (int x = 0; x < std::min(radius, width); ++x) sum = _mm_add_epi32(sum, loadPixel<BPP>(src + x * BPP));
  const __m128 interior = _mm_set1_ps(inverse[std::min(2 * radius, width)]);
  for (int x = 0; x < width; ++x) {
    if (x - radius >= 0) sum = _mm_sub_epi32(sum, loadPixel<BPP>(src + (x - radius) * BPP));
    if (x + radius < width) sum = _mm_add_epi32(sum, loadPixel<BPP>(src + (x + radius) * BPP));
    const bool edge = x - radius + 1 < 0 || x + radius > width - 1;
    const __m128i q = divideLanes(sum, edge ? _mm_set1_ps(inverse[windowCount(x, radius, width)]) : interior);
    const __m128i packed = _mm_packus_epi16(_mm_packs_epi32(q, q), q);
    const uint32_t v = uint32_t(_mm_cvtsi128_si32(packed));
    std::memcpy(out + x * BPP, &v, BPP);
  }
}

void blurColumnRowSse2(int32_t* sum, const unsigned char* gone, const unsigned char* added, unsigned char* out,
                       size_t n, float invf) {
  const __m128 inv = _mm_set1_ps(invf);
  const __m128i zero = _mm_setzero_si128();
  size_t i = 0;
  for (; i + 16 <= n; i += 16) {
    __m128i s[4];
    for (int k = 0; k < 4; ++k) s[k] = _mm_loadu_si128(reinterpret_cast<const __m128i*>(sum + i + 4 * k));
    auto apply = [&](const unsigned char* row, bool add) {
      const __m128i b = _mm_loadu_si128(reinterpret_cast<const __m128i*>(row + i));
      const __m128i lo = _mm_unpacklo_epi8(b, zero), hi = _mm_unpackhi_epi8(b, zero);
      const __m128i w[4] = {_mm_unpacklo_epi16(lo, zero), _mm_unpackhi_epi16(lo, zero), _mm_unpacklo_epi16(hi, zero),
                            _mm_unpackhi_epi16(hi, zero)};
      for (int k = 0; k < 4; ++k) s[k] = add ? _mm_add_epi32(s[k], w[k]) : _mm_sub_epi32(s[k], w[k]);
    };
    if (gone) apply(gone, false);
    if (added) apply(added, true);
    for (int k = 0; k < 4; ++k) _mm_storeu_si128(reinterpret_cast<__m128i*>(sum + i + 4 * k), s[k]);
    const __m128i q01 = _mm_packs_epi32(divideLanes(s[0], inv), divideLanes(s[1], inv));
    const __m128i q23 = _mm_packs_epi32(divideLanes(s[2], inv), divideLanes(s[3], inv));
    _mm_storeu_si128(reinterpret_cast<__m128i*>(out + i), _mm_packus_epi16(q01, q23));
  }
  for (; i < n; ++i) {
    if (gone) sum[i] -= gone[i];
    if (added) sum[i] += added[i];
    out[i] = static_cast<unsigned char>(int((float(sum[i]) + 0.5f) * invf));
  }
}
#endif

// Vertical pass: one running sum per byte of a row, so rows are read in order.
void blurColumns(const unsigned char* src, unsigned char* out, int height, size_t row, int radius, const double* inverse,
                 const float* inverseF, uint32_t* sum, bool useFloat) {
  std::fill(sum, sum + row, 0u);
  for (int y = 0; y < std::min(radius, height); ++y)
    for (size_t i = 0; i < row; ++i) sum[i] += src[size_t(y) * row + i];
  for (int y = 0; y < height; ++y) {
    const unsigned char* gone = y - radius >= 0 ? src + size_t(y - radius) * row : nullptr;
    const unsigned char* added = y + radius < height ? src + size_t(y + radius) * row : nullptr;
    const int count = windowCount(y, radius, height);
#ifdef __SSE2__
    if (useFloat) {
      blurColumnRowSse2(reinterpret_cast<int32_t*>(sum), gone, added, out + size_t(y) * row, row, inverseF[count]);
      continue;
    }
#endif
    (void)useFloat, (void)inverseF;
    blurColumnRow(sum, gone, added, out + size_t(y) * row, row, inverse[count]);
  }
}

}  // namespace

bool imageColourMatrix(CImage& image, const int m[20]) {
  int64_t w[20];
  for (int i = 0; i < 20; ++i) w[i] = m[i];
  if (!image.hasAlpha) {
    // The alpha row gives something other than the alpha itself: full alpha becomes something
    // else, through the coefficients or through the offset alone.
    const bool mixes = w[15] != 0 || w[16] != 0 || w[17] != 0;
    const bool both = w[18] != 256 && w[19] != 256;
    const bool changesFull = clampByte(((255 * w[18]) >> 8) + w[19]) != 255;
    if ((mixes || both || changesFull) && !imageAddAlpha(image)) return false;
  }
#ifdef __SSE2__
  bool fits = true;
  for (int k = 0; k < 4; ++k)
    for (int c = 0; c < 4; ++c) fits = fits && w[5 * k + c] >= -32768 && w[5 * k + c] <= 32767;
  if (fits) {
    matrixSse2(image, w);
    return true;
  }
#endif
  if (image.hasAlpha)
    matrixPlain<true>(image, w);
  else
    matrixPlain<false>(image, w);
  return true;
}

bool imageBlur(CImage& image, int radius, bool blurR, bool blurG, bool blurB, bool blurA) {
  if (radius < 1) return true;
  const int bpp = image.bytesPerPixel();
  const bool on[4] = {blurR, blurG, blurB, blurA && image.hasAlpha};
  if (!on[0] && !on[1] && !on[2] && !on[3]) return true;
  // A window as wide as the image covers it from every position; wider changes nothing.
  const int side = std::max(image.width, image.height);
  radius = std::min(radius, side);
  const size_t row = image.rowBytes(), bytes = image.byteSize();

  std::unique_ptr<unsigned char[]> temp(new (std::nothrow) unsigned char[bytes]);
  std::unique_ptr<uint32_t[]> sums(new (std::nothrow) uint32_t[row]);
  std::unique_ptr<double[]> inverse(new (std::nothrow) double[size_t(side) + 1]);
  std::unique_ptr<float[]> inverseF(new (std::nothrow) float[size_t(side) + 1]);
  if (!temp || !sums || !inverse || !inverseF) return false;
  inverse[0] = inverseF[0] = 0;
  for (int c = 1; c <= side; ++c) inverse[c] = 1.0 / c, inverseF[c] = 1.0f / float(c);

  const bool useFloat = std::min(2 * int64_t(radius), int64_t(side)) <= kFloatBlurMaxCount;
  for (int y = 0; y < image.height; ++y) {
    const unsigned char* src = image.data + size_t(y) * row;
    unsigned char* out = temp.get() + size_t(y) * row;
#ifdef __SSE2__
    if (useFloat) {
      if (bpp == 4)
        blurRowSse2<4>(src, out, image.width, radius, inverseF.get());
      else
        blurRowSse2<3>(src, out, image.width, radius, inverseF.get());
      continue;
    }
#endif
    if (bpp == 4)
      blurRow<4>(src, out, image.width, radius, inverse.get());
    else
      blurRow<3>(src, out, image.width, radius, inverse.get());
  }
  // Channels that are switched off keep their values: put them back after each pass.
  auto restore = [&](const unsigned char* from, unsigned char* to) {
    for (int c = 0; c < bpp; ++c) {
      if (on[c]) continue;
      for (size_t i = size_t(c); i < bytes; i += size_t(bpp)) to[i] = from[i];
    }
  };
  const bool partial = !(on[0] && on[1] && on[2] && (bpp == 3 || on[3]));
  if (partial) restore(image.data, temp.get());
  blurColumns(temp.get(), image.data, image.height, row, radius, inverse.get(), inverseF.get(), sums.get(), useFloat);
  if (partial) restore(temp.get(), image.data);
  return true;
}
