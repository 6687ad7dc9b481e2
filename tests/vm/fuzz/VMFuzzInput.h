// Runs one arbitrary program through the whole interface: create, call, resume, trace, destroy.
// Shared by the random-program test and the libFuzzer target. Every run is bounded: the tick
// source moves a fake clock on at each reading, so every time limit runs out after one reading.
#pragma once
#include <cstddef>
#include <cstdint>

// Sets up the manager with a few natives (once per process).
void vmFuzzInit();
void vmFuzzRunOne(const int32_t* words, size_t count);
