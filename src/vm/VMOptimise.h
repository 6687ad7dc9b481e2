// The peephole optimiser: rewrites the 122 fixed runs of VMFused.h into fused instructions, in place,
// once per loaded program (CVMExec::optimise). Only opcode words change.
#pragma once
#include <cstdint>

// Rewrites `codeWords` words of code in place (see VMOptimise.cpp for the matching rule).
void vmOptimiseCode(int32_t* code, int32_t codeWords);

// Process-wide switch for tests and benchmarks that compare optimised and unoptimised runs; on by
// default. It only decides whether programs created afterwards are optimised.
void vmSetOptimiserEnabled(bool enabled);
bool vmOptimiserEnabled();
