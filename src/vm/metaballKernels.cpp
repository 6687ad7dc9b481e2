// Ball boxes, inside bits and their processor-specific forms (see metaballKernels.h).
//
// The division per cell is what bounds a ball's cost. Where the processor has AVX2 and FMA, the
// quotient q = strength / d2 can be estimated without a division: a hardware reciprocal
// (relative error below 1.5 * 2^-12 by the instruction's definition), one Newton step (error then
// below 2^-22), one product. Together with the 2^-24 rounding of the true single-precision quotient
// and the rounding of the bounds below, the estimate lies within |q| * 2^-21 of that quotient.
// The bounds lo = q - |q| * 2^-18 and hi = q + |q| * 2^-18 therefore enclose it with a margin of 8,
// and truncation is monotonic: when lo and hi truncate to the same integer, so does the true
// quotient. Only when an integer lies between them (the quotient is within about 2^-18 of an
// integer, which happens for a few cells near a ball's centre or for exact quotients) are those
// cells divided for real. Either way the sums are bit for bit the division's.
#include "vm/metaballKernels.h"

#include <vector>

#if defined(__x86_64__) || defined(__i386__)
// GCC 12's AVX-512 intrinsics start from deliberately undefined registers, which its own
// uninitialised-use analysis reports once inlined (clang has no such warning).
#if !defined(__clang__)
#pragma GCC diagnostic ignored "-Wmaybe-uninitialized"
#endif
#include <immintrin.h>
#define METABALL_HAVE_X86 1
#endif

namespace metaball_detail {
namespace {

inline int32_t wrapAdd(int32_t a, int32_t b) { return int32_t(uint32_t(a) + uint32_t(b)); }

// Where a row's dy2 + dz2 alone already make at least 1, no cell of the row needs the clamp: the
// rounded sums only grow with dx2 >= 0.
inline bool ballRowNeedsNoClamp(const BallBox& b, int32_t y, int32_t z) { return b.dy2[y] + b.dz2[z] >= 1.0f; }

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
struct Avx2BallRow {
  __m256 one, s, c;
  __m256i lanes;
};

template <bool clamp>
__attribute__((target("avx2,fma"), always_inline)) inline void addBallRowAvx2(const Avx2BallRow& k, int32_t* row,
                                                                             const float* dx2, int32_t n, float dy2,
                                                                             float dz2) {
  const __m256 vdy2 = _mm256_set1_ps(dy2);
  const __m256 vdz2 = _mm256_set1_ps(dz2);
  for (int32_t i = 0; i < n; i += 8) {
    // The last group may be partial: its missing lanes are neither read nor written.
    const __m256i mask = _mm256_cmpgt_epi32(_mm256_set1_epi32(n - i), k.lanes);
    const __m256 x2 = _mm256_maskload_ps(dx2 + i, mask);
    // Additions in the scalar loop's order; max keeps d2 >= 1 exactly as the comparison does.
    __m256 d2 = _mm256_add_ps(_mm256_add_ps(x2, vdy2), vdz2);
    if (clamp) d2 = _mm256_max_ps(d2, k.one);
    __m256 r = _mm256_rcp_ps(d2);
    r = _mm256_fmadd_ps(r, _mm256_fnmadd_ps(d2, r, k.one), r);
    const __m256 q = _mm256_mul_ps(k.s, r);
    const __m256i lo = _mm256_cvttps_epi32(_mm256_fnmadd_ps(q, k.c, q));
    const __m256i hi = _mm256_cvttps_epi32(_mm256_fmadd_ps(q, k.c, q));
    __m256i add = lo;
    if (_mm256_movemask_epi8(_mm256_cmpeq_epi32(lo, hi)) != -1) add = _mm256_cvttps_epi32(_mm256_div_ps(k.s, d2));
    const __m256i cells = _mm256_maskload_epi32(row + i, mask);
    _mm256_maskstore_epi32(row + i, mask, _mm256_add_epi32(cells, add));
  }
}

__attribute__((target("avx2,fma"))) void addBallBoxAvx2(const BallBox& b) {
  // |q| * 2^-18 as q * c: c carries the strength's sign, so the product is never negative.
  const Avx2BallRow k{_mm256_set1_ps(1.0f), _mm256_set1_ps(b.strength),
                      _mm256_set1_ps(b.strength < 0.0f ? -0x1p-18f : 0x1p-18f),
                      _mm256_setr_epi32(0, 1, 2, 3, 4, 5, 6, 7)};
  for (int32_t z = 0; z < b.nz; ++z)
    for (int32_t y = 0; y < b.ny; ++y) {
      int32_t* row = b.cells + z * b.strideZ + y * b.strideY;
      if (ballRowNeedsNoClamp(b, y, z))
        addBallRowAvx2<false>(k, row, b.dx2, b.nx, b.dy2[y], b.dz2[z]);
      else
        addBallRowAvx2<true>(k, row, b.dx2, b.nx, b.dy2[y], b.dz2[z]);
    }
}

// Sixteen cells at a time. The divider and the multiply-add units work side by side here: of every
// four groups of a row, three are divided for real and one takes the estimate and check above
// (the reciprocal's relative error is below 2^-14 here, so its bounds hold with more margin
// still). Both give the division's bits; the mix is faster than either alone.
struct Avx512BallRow {
  __m512 one, s, c;
};

template <bool clamp>
__attribute__((target("avx512f"), always_inline)) inline void addBallGroupAvx512(const Avx512BallRow& k, int32_t* row,
                                                                                const float* dx2, __m512 dy2,
                                                                                __m512 dz2, __mmask16 mask,
                                                                                bool estimate) {
  const __m512 x2 = _mm512_maskz_loadu_ps(mask, dx2);
  __m512 d2 = _mm512_add_ps(_mm512_add_ps(x2, dy2), dz2);
  if (clamp) d2 = _mm512_max_ps(d2, k.one);
  __m512i add;
  if (estimate) {
    __m512 r = _mm512_rcp14_ps(d2);
    r = _mm512_fmadd_ps(r, _mm512_fnmadd_ps(d2, r, k.one), r);
    const __m512 q = _mm512_mul_ps(k.s, r);
    const __m512i lo = _mm512_cvttps_epi32(_mm512_fnmadd_ps(q, k.c, q));
    const __m512i hi = _mm512_cvttps_epi32(_mm512_fmadd_ps(q, k.c, q));
    add = lo;
    if (_mm512_cmpneq_epi32_mask(lo, hi) != 0) add = _mm512_cvttps_epi32(_mm512_div_ps(k.s, d2));
  } else {
    add = _mm512_cvttps_epi32(_mm512_div_ps(k.s, d2));
  }
  const __m512i cells = _mm512_maskz_loadu_epi32(mask, row);
  _mm512_mask_storeu_epi32(row, mask, _mm512_add_epi32(cells, add));
}

template <bool clamp>
__attribute__((target("avx512f"), always_inline)) inline void addBallRowAvx512(const Avx512BallRow& k, int32_t* row,
                                                                              const float* dx2, int32_t n, float dy2,
                                                                              float dz2) {
  const __m512 vdy2 = _mm512_set1_ps(dy2);
  const __m512 vdz2 = _mm512_set1_ps(dz2);
  int32_t i = 0;
  for (uint32_t group = 0; i < n; i += 16, ++group) {
    const __mmask16 mask = n - i >= 16 ? __mmask16(0xFFFF) : __mmask16((1u << (n - i)) - 1);
    addBallGroupAvx512<clamp>(k, row + i, dx2 + i, vdy2, vdz2, mask, (group & 3) == 3);
  }
}

__attribute__((target("avx512f"))) void addBallBoxAvx512(const BallBox& b) {
  const Avx512BallRow k{_mm512_set1_ps(1.0f), _mm512_set1_ps(b.strength),
                        _mm512_set1_ps(b.strength < 0.0f ? -0x1p-18f : 0x1p-18f)};
  for (int32_t z = 0; z < b.nz; ++z)
    for (int32_t y = 0; y < b.ny; ++y) {
      int32_t* row = b.cells + z * b.strideZ + y * b.strideY;
      if (ballRowNeedsNoClamp(b, y, z))
        addBallRowAvx512<false>(k, row, b.dx2, b.nx, b.dy2[y], b.dz2[z]);
      else
        addBallRowAvx512<true>(k, row, b.dx2, b.nx, b.dy2[y], b.dz2[z]);
    }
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

std::vector<BallBoxKernel> ballBoxKernels() {
  std::vector<BallBoxKernel> kernels;
#ifdef METABALL_HAVE_X86
  __builtin_cpu_init();
  if (__builtin_cpu_supports("avx512f")) kernels.push_back({"avx512", addBallBoxAvx512});
  if (__builtin_cpu_supports("avx2") && __builtin_cpu_supports("fma")) kernels.push_back({"avx2", addBallBoxAvx2});
#endif
  kernels.push_back({"divide", addBallBoxDivide});
  return kernels;
}

void addBallBoxDivide(const BallBox& b) {
  for (int32_t z = 0; z < b.nz; ++z)
    for (int32_t y = 0; y < b.ny; ++y) {
      int32_t* row = b.cells + z * b.strideZ + y * b.strideY;
      for (int32_t x = 0; x < b.nx; ++x) {
        float d2 = (b.dx2[x] + b.dy2[y]) + b.dz2[z];
        if (d2 < 1.0f) d2 = 1.0f;
        row[x] = wrapAdd(row[x], int32_t(b.strength / d2));
      }
    }
}

void addBallBox(const BallBox& box) {
  static const BallBoxFn fn = ballBoxKernels().front().fn;
  fn(box);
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
