// Memory device contexts as copy targets, without an X server: a player drawing off screen hands
// the plug-in such a context, and the plug-in's bitmap is copied into it.
#include <gtest/gtest.h>

#include <array>
#include <cstdint>

#include "platform/win/WinGDI.h"

namespace {

// A memory context with a width x height bitmap whose bytes all hold `fill`.
struct Surface {
  Surface(int w, int h, uint8_t fill) : width(w), height(h) {
    dc = winCreateCompatibleDC(HDC{});
    void* p = nullptr;
    bitmap = winCreateDIBSection(dc, w, h, 24, &p);
    bits = static_cast<uint8_t*>(p);
    std::fill(bits, bits + stride() * h, fill);
    winSelectObject(dc, bitmap);
  }
  ~Surface() {
    winSelectObject(dc, HBITMAP{});
    winDeleteObject(bitmap);
    winDeleteDC(dc);
  }
  int64_t stride() const { return (int64_t{width} * 3 + 3) / 4 * 4; }
  // Blue, green, red of (x, y), top-left origin.
  uint8_t* at(int x, int y) { return bits + (height - 1 - y) * stride() + x * 3; }
  int width, height;
  HDC dc{};
  HBITMAP bitmap{};
  uint8_t* bits = nullptr;
};

TEST(WinGDI, ACopyIntoAMemoryContextKeepsRowsAndIsClippedToBothBitmaps) {
  Surface source(5, 3, 0), target(7, 4, 0xAA);
  for (int y = 0; y < 3; ++y)
    for (int x = 0; x < 5; ++x) {
      source.at(x, y)[0] = uint8_t(x);
      source.at(x, y)[1] = uint8_t(y);
      source.at(x, y)[2] = 200;
    }
  // Placed at (3, 2): the right two columns and the bottom row fall outside the target.
  ASSERT_TRUE(winBitBlt(target.dc, 3, 2, 5, 3, source.dc, 0, 0, SRCCOPY));
  for (int y = 0; y < 4; ++y)
    for (int x = 0; x < 7; ++x) {
      SCOPED_TRACE(std::to_string(x) + "," + std::to_string(y));
      const uint8_t* p = target.at(x, y);
      if (x >= 3 && y >= 2) {
        EXPECT_EQ(p[0], x - 3);
        EXPECT_EQ(p[1], y - 2);
        EXPECT_EQ(p[2], 200);
      } else {
        EXPECT_EQ(p[0], 0xAA);
        EXPECT_EQ(p[2], 0xAA);
      }
    }
  // Row padding of the 7-pixel target (21 bytes of 24) is left alone.
  EXPECT_EQ(target.bits[21], 0xAA);
  // Negative positions clip on the left and top; from an offset in the source.
  Surface second(4, 4, 0x11);
  ASSERT_TRUE(winBitBlt(second.dc, -2, -1, 5, 3, source.dc, 1, 0, SRCCOPY));
  EXPECT_EQ(second.at(0, 0)[0], 3);  // source (3, 1)
  EXPECT_EQ(second.at(0, 0)[1], 1);
  EXPECT_EQ(second.at(1, 1)[0], 4);  // source (4, 2)
  EXPECT_EQ(second.at(2, 0)[0], 0x11);  // past the source's right edge
  EXPECT_EQ(second.at(0, 2)[0], 0x11);
  // A memory context without a bitmap is no target.
  HDC empty = winCreateCompatibleDC(HDC{});
  EXPECT_FALSE(winBitBlt(empty, 0, 0, 5, 3, source.dc, 0, 0, SRCCOPY));
  EXPECT_TRUE(winDeleteDC(empty));
}

}  // namespace
