// Reading a picture into a 24-bit device-independent bitmap: blue-green-red, rows padded to 4
// bytes, bottom row first, which is the order OpenGL reads rows in.
#pragma once
#include <cstdint>

// Bytes in one row of a 24-bit bitmap `width` pixels wide.
inline int64_t dibStride(int width) { return (int64_t{width} * 3 + 3) / 4 * 4; }

// Reads width x height pixels from (0, 0) of the current read target into `bits`, which holds
// dibStride(width) * height bytes. The pack alignment is 4 during the read and restored after.
void dibReadPixels(int width, int height, void* bits);
