// The engine's random generator: the 15-bit linear congruential generator of the 32-bit Windows C
// library (x = x * 214013 + 2531011, result (x >> 16) & 0x7FFF). Every "rand" in the engine (maths,
// script built-ins, scene natives, scene choice, synthetic sound) uses it; glibc's rand has a
// different range and would break formulas written for 0..32767. One process-wide state,
// thread-safe; the initial seed is 1 as in the C library.
#pragma once
#include <cstdint>

constexpr int ENGINE_RAND_MAX = 0x7FFF;
// engineRand() times this lies in [0, 1]: the float nearest 1/32767, as the engine's formulas use it.
constexpr float ENGINE_RAND_UNIT = 1.0f / ENGINE_RAND_MAX;

int engineRand();
void engineSrand(uint32_t seed);
