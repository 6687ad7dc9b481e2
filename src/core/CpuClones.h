// Hot loops built twice, for AVX2 and for the base instruction set, one of them picked by the
// processor when the library is loaded (an ifunc resolver). Under ThreadSanitizer that pick runs
// before the sanitizer's runtime is ready and the program dies at load, so those builds
// (VIRELUMA_NO_CPU_CLONES, set by the CMake option VIRELUMA_TSAN) keep the base version alone.
#pragma once

#ifdef VIRELUMA_NO_CPU_CLONES
#define VIRELUMA_AVX2_CLONES
#else
#define VIRELUMA_AVX2_CLONES __attribute__((target_clones("avx2", "default")))
#endif
