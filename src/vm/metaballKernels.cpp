// Ball rows (see metaballKernels.h).
//
// The division per cell is what bounds a ball's cost. Where the processor has AVX2 and FMA, the
// quotient q = strength / d2 is first estimated without a division: a hardware reciprocal
// (relative error below 1.5 * 2^-12 by the instruction's definition), one Newton step (error then
// below 2^-22), one product. Together with the 2^-24 rounding of the true single-precision quotient
// and the rounding of the bounds below, the estimate lies within |q| * 2^-21 of that quotient.
// The bounds lo = q - |q| * 2^-18 and hi = q + |q| * 2^-18 therefore enclose it with a margin of 8,
// and truncation is monotonic: when lo and hi truncate to the same integer, so does the true
// quotient. Only when an integer lies between them (the quotient is within about 2^-18 of an
// integer, which happens for a few cells near a ball's centre or for exact quotients) are those
// eight cells divided for real. Either way the sums are bit for bit the division's.
#include "vm/metaballKernels.h"

#include <vector>

#if defined(__x86_64__) || defined(__i386__)
// GCC 12's AVX-512 intrinsics start from deliberately undefined registers, which its own
// uninitialised-use analysis reports once inlined.
#pragma GCC diagnostic ignored "-Wmaybe-uninitialized"
#include <immintrin.h>
#define METABALL_HAVE_X86 1
#endif

namespace metaball_detail {
namespace {

inline int32_t wrapAdd(int32_t a, int32_t b) { return int32_t(uint32_t(a) + uint32_t(b)); }

inline float ballD2(const float* dx2, int32_t i, float dy2, float dz2) {
  const float d2 = (dx2[i] + dy2) + dz2;
  return d2 < 1.0f ? 1.0f : d2;
}

// Sign bits one at a time, in eight independent lanes so the loop does not wait on one word.
void packSignBitsPlain(const int32_t* cells, int64_t n, uint64_t* out) {
  int64_t i = 0;
  for (; n - i >= 64; i += 64) {
    uint64_t lanes[8] = {};
    for (int k = 0; k < 8; ++k)
      for (int j = 0; j < 8; ++j) lanes[j] |= uint64_t(uint32_t(cells[i + 8 * k + j]) >> 31) << (8 * k);
    uint64_t w = 0;
    for (int j = 0; j < 8; ++j) w |= lanes[j] << j;  // lanes[j] bit 8k is the sign of cell 8k + j
    out[i / 64] = w;
  }
  if (i < n) {
    uint64_t w = 0;
    for (int64_t j = 0; j < n - i; ++j) w |= uint64_t(uint32_t(cells[i + j]) >> 31) << j;
    out[i / 64] = w;
  }
}

#ifdef METABALL_HAVE_X86
__attribute__((target("avx2,fma"))) void addBallRowAvx2(int32_t* row, const float* dx2, int32_t n, float dy2,
                                                         float dz2, float strength) {
  const __m256 vdy2 = _mm256_set1_ps(dy2);
  const __m256 vdz2 = _mm256_set1_ps(dz2);
  const __m256 one = _mm256_set1_ps(1.0f);
  const __m256 s = _mm256_set1_ps(strength);
  // |q| * 2^-18 as q * c: c carries the strength's sign, so the product is never negative.
  const __m256 c = _mm256_set1_ps(strength < 0.0f ? -0x1p-18f : 0x1p-18f);
  const __m256i lanes = _mm256_setr_epi32(0, 1, 2, 3, 4, 5, 6, 7);
  for (int32_t i = 0; i < n; i += 8) {
    // The last group may be partial: its missing lanes are neither read nor written.
    const __m256i mask = _mm256_cmpgt_epi32(_mm256_set1_epi32(n - i), lanes);
    const __m256 x2 = _mm256_maskload_ps(dx2 + i, mask);
    // Additions in the scalar loop's order; max keeps d2 >= 1 exactly as the comparison does.
    const __m256 d2 = _mm256_max_ps(_mm256_add_ps(_mm256_add_ps(x2, vdy2), vdz2), one);
    __m256 r = _mm256_rcp_ps(d2);
    r = _mm256_fmadd_ps(r, _mm256_fnmadd_ps(d2, r, one), r);
    const __m256 q = _mm256_mul_ps(s, r);
    const __m256i lo = _mm256_cvttps_epi32(_mm256_fnmadd_ps(q, c, q));
    const __m256i hi = _mm256_cvttps_epi32(_mm256_fmadd_ps(q, c, q));
    __m256i add = lo;
    if (_mm256_movemask_epi8(_mm256_cmpeq_epi32(lo, hi)) != -1) add = _mm256_cvttps_epi32(_mm256_div_ps(s, d2));
    const __m256i cells = _mm256_maskload_epi32(row + i, mask);
    _mm256_maskstore_epi32(row + i, mask, _mm256_add_epi32(cells, add));
  }
}

// The same estimate and check sixteen cells at a time; the reciprocal's relative error is below
// 2^-14 here, so the bounds hold with more margin still.
struct Avx512BallRow {
  __m512 dy2, dz2, one, s, c;
};

__attribute__((target("avx512f"), always_inline)) inline void addBallGroupAvx512(const Avx512BallRow& k, int32_t* row,
                                                                                const float* dx2, __mmask16 mask) {
  const __m512 x2 = _mm512_maskz_loadu_ps(mask, dx2);
  const __m512 d2 = _mm512_max_ps(_mm512_add_ps(_mm512_add_ps(x2, k.dy2), k.dz2), k.one);
  __m512 r = _mm512_rcp14_ps(d2);
  r = _mm512_fmadd_ps(r, _mm512_fnmadd_ps(d2, r, k.one), r);
  const __m512 q = _mm512_mul_ps(k.s, r);
  const __m512i lo = _mm512_cvttps_epi32(_mm512_fnmadd_ps(q, k.c, q));
  const __m512i hi = _mm512_cvttps_epi32(_mm512_fmadd_ps(q, k.c, q));
  __m512i add = lo;
  if (_mm512_cmpneq_epi32_mask(lo, hi) != 0) add = _mm512_cvttps_epi32(_mm512_div_ps(k.s, d2));
  const __m512i cells = _mm512_maskz_loadu_epi32(mask, row);
  _mm512_mask_storeu_epi32(row, mask, _mm512_add_epi32(cells, add));
}

__attribute__((target("avx512f"))) void addBallRowAvx512(int32_t* row, const float* dx2, int32_t n, float dy2,
                                                          float dz2, float strength) {
  const Avx512BallRow k{_mm512_set1_ps(dy2), _mm512_set1_ps(dz2), _mm512_set1_ps(1.0f), _mm512_set1_ps(strength),
                        _mm512_set1_ps(strength < 0.0f ? -0x1p-18f : 0x1p-18f)};
  int32_t i = 0;
  for (; n - i >= 16; i += 16) addBallGroupAvx512(k, row + i, dx2 + i, 0xFFFF);
  if (i < n) addBallGroupAvx512(k, row + i, dx2 + i, __mmask16((1u << (n - i)) - 1));
}


// Eight sign bits per movemask.
__attribute__((target("avx2"))) void packSignBitsAvx2(const int32_t* cells, int64_t n, uint64_t* out) {
  int64_t i = 0;
  for (; n - i >= 64; i += 64) {
    uint64_t w = 0;
    for (int j = 0; j < 8; ++j) {
      const __m256 v = _mm256_castsi256_ps(_mm256_loadu_si256(reinterpret_cast<const __m256i*>(cells + i + 8 * j)));
      w |= uint64_t(uint32_t(_mm256_movemask_ps(v))) << (8 * j);
    }
    out[i / 64] = w;
  }
  if (i < n) packSignBitsPlain(cells + i, n - i, out + i / 64);
}
#endif

}  // namespace

std::vector<BallRowKernel> ballRowKernels() {
  std::vector<BallRowKernel> kernels;
#ifdef METABALL_HAVE_X86
  __builtin_cpu_init();
  if (__builtin_cpu_supports("avx512f")) kernels.push_back({"avx512", addBallRowAvx512});
  if (__builtin_cpu_supports("avx2") && __builtin_cpu_supports("fma")) kernels.push_back({"avx2", addBallRowAvx2});
#endif
  kernels.push_back({"divide", addBallRowDivide});
  return kernels;
}

void addBallRowDivide(int32_t* row, const float* dx2, int32_t n, float dy2, float dz2, float strength) {
  for (int32_t i = 0; i < n; ++i) row[i] = wrapAdd(row[i], int32_t(strength / ballD2(dx2, i, dy2, dz2)));
}

void addBallRow(int32_t* row, const float* dx2, int32_t n, float dy2, float dz2, float strength) {
  static const BallRowFn fn = ballRowKernels().front().fn;
  fn(row, dx2, n, dy2, dz2, strength);
}

}  // namespace metaball_detail

namespace metaball_detail {

std::vector<PackSignsKernel> packSignsKernels() {
  std::vector<PackSignsKernel> kernels;
#ifdef METABALL_HAVE_X86
  __builtin_cpu_init();
  if (__builtin_cpu_supports("avx2")) kernels.push_back({"avx2", packSignBitsAvx2});
#endif
  kernels.push_back({"plain", packSignBitsPlain});
  return kernels;
}

void packSignBits(const int32_t* cells, int64_t n, uint64_t* out) {
  static const PackSignsFn fn = packSignsKernels().front().fn;
  fn(cells, n, out);
}

}  // namespace metaball_detail
