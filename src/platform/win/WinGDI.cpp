/*
 * Emulates a small part of GDI on X11. Memory contexts and 24-bit bitmaps are entries in one
 * process-wide table, all numbered from a single counter; any other context handle is taken as an
 * X window id. Selecting links a bitmap and a context both ways, through the context's entry and
 * the bitmap's selectedIn. Deleting a context undoes that link, and deleting a selected bitmap is
 * refused. winBitBlt reads the bitmap selected into the source context. It either copies bytes
 * into the bitmap of a target memory context, or converts pixels to a window's TrueColor visual
 * and sends them with XPutImage. All table access takes winx::lock().
 */
#include "platform/win/WinGDI.h"

#include <algorithm>
#include <bit>
#include <cstdlib>
#include <unordered_map>
#include <vector>

#include "platform/NoDestructor.h"
#include "platform/win/WinMessages.h"
#include "platform/win/WinX11.h"

namespace {

using Guard = std::lock_guard<std::recursive_mutex>;

// The cap is compared against stride times height, padding included.
constexpr int64_t kMaxBitmapBytes = 64ll << 20;

struct Bitmap {
  int width = 0, height = 0;
  int64_t stride = 0;
  std::vector<uint8_t> pixels;
  uint64_t selectedIn = 0;  // memory context that holds it, 0 for none
};

struct GdiState {
  std::unordered_map<uint64_t, Bitmap> bitmaps;
  std::unordered_map<uint64_t, uint64_t> memoryDCs;  // context -> selected bitmap (0: none)
  uint64_t next = 0x300000000ull;                     // above any X id and any window handle
};

// Never destroyed (see WinWindow.cpp).
GdiState& gdi() {
  static NoDestructor<GdiState> s;
  return *s;
}

// An 8-bit channel placed into a TrueColor visual's channel mask.
unsigned long pack(unsigned value, unsigned long mask) {
  // Scales the 8-bit value to the mask's width, then shifts it to the mask's lowest bit. For mask
  // 0xF800 (5 bits, shift 11), 200 >> 3 = 25, and 25 << 11 = 0xC800.
  if (!mask) return 0;
  int shift = std::countr_zero(mask);
  int bits = std::popcount(mask);
  unsigned long v = bits >= 8 ? static_cast<unsigned long>(value) << (bits - 8)
                              : static_cast<unsigned long>(value) >> (8 - bits);
  return (v << shift) & mask;
}

}  // namespace

HDC winCreateCompatibleDC(HDC) {
  Guard g(winx::lock());
  uint64_t id = gdi().next++;
  gdi().memoryDCs[id] = 0;
  return HDC{id};
}

bool winDeleteDC(HDC memoryDC) {
  Guard g(winx::lock());
  auto it = gdi().memoryDCs.find(static_cast<uint64_t>(memoryDC));
  if (it == gdi().memoryDCs.end()) return false;
  // The bitmap loses its selection, so winDeleteObject can then free it. The bitmap itself is
  // kept.
  if (auto b = gdi().bitmaps.find(it->second); b != gdi().bitmaps.end()) b->second.selectedIn = 0;
  gdi().memoryDCs.erase(it);
  return true;
}

HBITMAP winCreateDIBSection(HDC, int width, int height, int bitsPerPixel, void** bits) {
  if (bits) *bits = nullptr;
  // Three bytes per pixel, rounded up to a multiple of 4: width 5 gives 15, which rounds to 16. It
  // is computed in 64 bits so a large width cannot overflow int.
  int64_t stride = (static_cast<int64_t>(width) * 3 + 3) / 4 * 4;
  if (bitsPerPixel != 24 || width <= 0 || height <= 0 ||
      stride * static_cast<int64_t>(height) > kMaxBitmapBytes) {
    winSetLastError(ERROR_INVALID_PARAMETER);
    return HBITMAP{};
  }
  Guard g(winx::lock());
  uint64_t id = gdi().next++;
  Bitmap& b = gdi().bitmaps[id];
  b.width = width;
  b.height = height;
  b.stride = stride;
  b.pixels.assign(static_cast<size_t>(stride * height), 0);
  // Elements of std::unordered_map keep their addresses when it rehashes, so this pointer holds
  // until the bitmap is erased.
  if (bits) *bits = b.pixels.data();
  return HBITMAP{id};
}

HBITMAP winSelectObject(HDC memoryDC, HBITMAP bitmap) {
  Guard g(winx::lock());
  auto dc = gdi().memoryDCs.find(static_cast<uint64_t>(memoryDC));
  auto b = gdi().bitmaps.find(static_cast<uint64_t>(bitmap));
  // A null bitmap is accepted and just deselects; an unknown bitmap is rejected.
  if (dc == gdi().memoryDCs.end() || (bitmap != HBITMAP{} && b == gdi().bitmaps.end())) {
    winSetLastError(ERROR_INVALID_PARAMETER);
    return HBITMAP{};
  }
  uint64_t previous = dc->second;
  // The previous bitmap becomes deletable, and its id (0 if none) is returned.
  if (auto p = gdi().bitmaps.find(previous); p != gdi().bitmaps.end()) p->second.selectedIn = 0;
  dc->second = static_cast<uint64_t>(bitmap);
  if (b != gdi().bitmaps.end()) b->second.selectedIn = dc->first;
  return HBITMAP{previous};
}

bool winDeleteObject(HBITMAP bitmap) {
  Guard g(winx::lock());
  auto b = gdi().bitmaps.find(static_cast<uint64_t>(bitmap));
  if (b == gdi().bitmaps.end() || b->second.selectedIn != 0) return false;
  gdi().bitmaps.erase(b);
  return true;
}

bool winBitBlt(HDC target, int x, int y, int width, int height, HDC source, int srcX, int srcY,
               DWORD rop) {
  Guard g(winx::lock());
  Display* dpy = winx::display();
  auto dc = gdi().memoryDCs.find(static_cast<uint64_t>(source));
  if (rop != SRCCOPY || dc == gdi().memoryDCs.end()) return false;
  auto it = gdi().bitmaps.find(dc->second);
  if (it == gdi().bitmaps.end()) return false;
  const Bitmap& bm = it->second;
  // A negative source origin or an empty size draws nothing. The result is true unless a size is
  // negative: width 0 gives true, width -1 gives false.
  if (srcX < 0 || srcY < 0 || width <= 0 || height <= 0) return width >= 0 && height >= 0;
  // Clipped to the source: for a bitmap 100 wide, srcX 90 and width 20 give w 10.
  int w = static_cast<int>(std::min<int64_t>(width, int64_t{bm.width} - srcX));
  int h = static_cast<int>(std::min<int64_t>(height, int64_t{bm.height} - srcY));
  if (w <= 0 || h <= 0) return true;

  // A memory context as the target: bitmap to bitmap, clipped to the target's bitmap.
  if (auto mem = gdi().memoryDCs.find(static_cast<uint64_t>(target)); mem != gdi().memoryDCs.end()) {
    auto t = gdi().bitmaps.find(mem->second);
    if (t == gdi().bitmaps.end()) return false;
    Bitmap& out = t->second;
    for (int row = 0; row < h; ++row) {
      int64_t ty = int64_t{y} + row;
      if (ty < 0 || ty >= out.height) continue;
      int64_t x0 = std::max<int64_t>(x, 0), x1 = std::min<int64_t>(int64_t{x} + w, out.width);
      // The column span is the same for every row, so an empty span ends the loop.
      if (x0 >= x1) break;
      // Rows are stored bottom-up: with height 10, srcY 0 and row 0 read memory row 9.
      int64_t srcRow = int64_t{bm.height} - 1 - (srcY + row);
      int64_t dstRow = int64_t{out.height} - 1 - ty;
      // Columns clipped off the left are skipped in the source too: x -4 skips the first 4 source
      // pixels.
      const uint8_t* from = bm.pixels.data() + srcRow * bm.stride + (int64_t{srcX} + x0 - x) * 3;
      std::copy_n(from, (x1 - x0) * 3, out.pixels.data() + dstRow * out.stride + x0 * 3);
    }
    return true;
  }

  // The display is needed only here, so bitmap-to-bitmap copies work without one.
  if (!dpy) return false;
  Window window = static_cast<Window>(static_cast<uint64_t>(target));
  winx::ErrorTrap trap(dpy);
  XWindowAttributes attr;
  if (!XGetWindowAttributes(dpy, window, &attr) || trap.check() || attr.visual->c_class != TrueColor)
    return false;
  // Only the part inside the window goes to the server: the protocol carries 16-bit coordinates,
  // so a copy far outside the window would wrap round into it.
  const int64_t x0 = std::max<int64_t>(x, 0), y0 = std::max<int64_t>(y, 0);
  const int64_t x1 = std::min<int64_t>(int64_t{x} + w, attr.width);
  const int64_t y1 = std::min<int64_t>(int64_t{y} + h, attr.height);
  if (x0 >= x1 || y0 >= y1) return true;  // nothing of it falls inside the window
  // For example, x -10 and srcX 0 give x0 0 and fromX 10.
  const int64_t fromX = int64_t{srcX} + (x0 - x), fromY = int64_t{srcY} + (y0 - y);
  w = static_cast<int>(x1 - x0);
  h = static_cast<int>(y1 - y0);
  XImage* image = XCreateImage(dpy, attr.visual, static_cast<unsigned>(attr.depth), ZPixmap, 0,
                               nullptr, static_cast<unsigned>(w), static_cast<unsigned>(h), 32, 0);
  if (!image) return false;
  // Allocated with malloc because XDestroyImage releases the data along with the image.
  image->data = static_cast<char*>(std::malloc(static_cast<size_t>(image->bytes_per_line) * h));
  if (!image->data) {
    XDestroyImage(image);
    return false;
  }
  for (int row = 0; row < h; ++row) {
    // Bottom-up: the bitmap's top row is its last in memory.
    int64_t memRow = int64_t{bm.height} - 1 - (fromY + row);
    const uint8_t* p = bm.pixels.data() + memRow * bm.stride + fromX * 3;
    for (int col = 0; col < w; ++col, p += 3) {
      // Pixels are stored blue, green, red, so p[2] is the red channel.
      unsigned long pixel = pack(p[2], attr.visual->red_mask) |
                            pack(p[1], attr.visual->green_mask) |
                            pack(p[0], attr.visual->blue_mask);
      XPutPixel(image, col, row, pixel);
    }
  }
  GC gc = XCreateGC(dpy, window, 0, nullptr);
  XPutImage(dpy, window, gc, image, 0, 0, static_cast<int>(x0), static_cast<int>(y0), static_cast<unsigned>(w),
            static_cast<unsigned>(h));
  XFreeGC(dpy, gc);
  XDestroyImage(image);
  // Any X error raised after the trap was set, including from XPutImage, makes this false.
  return trap.check() == 0;
}
