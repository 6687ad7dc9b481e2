/*
 * Implements the CImage type, the process-wide size caps and the in-place pixel operations
 * declared in Image.h. Every new pixel array goes through imageSizeAllowed and then imageAllocate,
 * so the caps are checked before any memory is taken. Operations that change the layout build a
 * complete new array first and only then hand it to CImage::replace, which frees the old one.
 * Because of that order, a refused size or a failed allocation returns before the image is
 * touched. Resizing works out each output column's source byte offset once and then copies rows
 * with a template specialised for 3 or 4 bytes per pixel.
 */
#include "graphics/image/Image.h"

#include <algorithm>
#include <cstring>
#include <new>

namespace {

// Each cap is its own atomic: imageGetLimits reads them and imageSetLimits writes them.
std::atomic<int> g_maxSide{IMAGE_DEFAULT_LIMITS.maxSide};
std::atomic<size_t> g_maxPixels{IMAGE_DEFAULT_LIMITS.maxPixels};

// Nearest-neighbour rows with a fixed pixel size; a row that samples the same source row as the
// one before is a copy of it.
template <size_t BPP>
void resampleRows(const CImage& image, unsigned char* out, int width, int height, const size_t* sourceX) {
  const size_t outRow = size_t(width) * BPP;
  int64_t previous = -1;
  for (int y = 0; y < height; ++y) {
    // Example of shrinking 3 rows to 5 (i.e. growing): y = 0..4 maps to source rows 0, 0, 1, 1, 2,
    // so output rows 1 and 3 are copies of the rows above them.
    const int64_t sy = int64_t(y) * image.height / height;
    unsigned char* dst = out + size_t(y) * outRow;
    if (sy == previous) {
      // Copies the output row just written. Since previous starts at -1, row 0 is never copied
      // this way.
      std::memcpy(dst, dst - outRow, outRow);
      continue;
    }
    previous = sy;
    const unsigned char* src = image.data + size_t(sy) * image.rowBytes();
    for (int x = 0; x < width; ++x) std::memcpy(dst + size_t(x) * BPP, src + sourceX[x], BPP);
  }
}

}  // namespace

CImage::CImage(int w, int h, bool alpha, unsigned char* bytes)
    : data(bytes), hasAlpha(alpha), width(w), height(h) {}

CImage::~CImage() { delete[] data; }

void CImage::replace(int newWidth, int newHeight, bool newHasAlpha, unsigned char* newBytes) {
  // Passing the array the image already holds keeps it instead of freeing it.
  if (newBytes != data) delete[] data;
  data = newBytes;
  width = newWidth;
  height = newHeight;
  hasAlpha = newHasAlpha;
}

ImageLimits imageGetLimits() { return {g_maxSide.load(), g_maxPixels.load()}; }

ImageLimits imageSetLimits(ImageLimits limits) {
  ImageLimits old = imageGetLimits();
  g_maxSide.store(limits.maxSide);
  g_maxPixels.store(limits.maxPixels);
  return old;
}

bool imageSizeAllowed(int64_t width, int64_t height) {
  const ImageLimits limits = imageGetLimits();
  if (width < 1 || height < 1 || width > limits.maxSide || height > limits.maxSide) return false;
  // Both sides are already within maxSide, so the 64-bit product cannot overflow. With the
  // defaults, 16384 x 16384 = 2^28 pixels is more than 2^26 and is refused.
  return uint64_t(width) * uint64_t(height) <= limits.maxPixels;
}

unsigned char* imageAllocate(int width, int height, bool hasAlpha) {
  if (!imageSizeAllowed(width, height)) return nullptr;
  // With nothrow, running out of memory returns null instead of throwing.
  return new (std::nothrow) unsigned char[size_t(width) * size_t(height) * (hasAlpha ? 4u : 3u)];
}

std::unique_ptr<CImage> imageCreate(int width, int height, bool hasAlpha) {
  unsigned char* bytes = imageAllocate(width, height, hasAlpha);
  if (!bytes) return nullptr;
  std::unique_ptr<CImage> image(new (std::nothrow) CImage(width, height, hasAlpha, bytes));
  // The CImage never took the array, so it is freed here.
  if (!image) delete[] bytes;
  return image;
}

void imageFlip(CImage& image) {
  const size_t row = image.rowBytes();
  // If the spare row cannot be allocated, swap_ranges swaps the rows in place with no extra
  // memory.
  std::unique_ptr<unsigned char[]> spare(new (std::nothrow) unsigned char[row]);
  // On an odd height the middle row stays where it is.
  for (int top = 0, bottom = image.height - 1; top < bottom; ++top, --bottom) {
    unsigned char* a = image.data + size_t(top) * row;
    unsigned char* b = image.data + size_t(bottom) * row;
    if (!spare) {
      std::swap_ranges(a, a + row, b);
      continue;
    }
    std::memcpy(spare.get(), a, row);
    std::memcpy(a, b, row);
    std::memcpy(b, spare.get(), row);
  }
}

bool imageResize(CImage& image, int width, int height) {
  if (!imageSizeAllowed(width, height)) return false;
  // Checked after the limits, so a same-size call still fails when the size is outside them.
  if (width == image.width && height == image.height) return true;
  const size_t bpp = size_t(image.bytesPerPixel());
  std::unique_ptr<size_t[]> sourceX(new (std::nothrow) size_t[size_t(width)]);
  unsigned char* out = imageAllocate(width, height, image.hasAlpha);
  if (!sourceX || !out) {
    delete[] out;
    return false;
  }
  // The product is taken in 64 bits. Example: 4 columns to 2 at 3 bytes per pixel gives x = 1 ->
  // source column 2 -> byte 6.
  for (int x = 0; x < width; ++x) sourceX[size_t(x)] = size_t(int64_t(x) * image.width / width) * bpp;
  if (bpp == 4)
    resampleRows<4>(image, out, width, height, sourceX.get());
  else
    resampleRows<3>(image, out, width, height, sourceX.get());
  image.replace(width, height, image.hasAlpha, out);
  return true;
}

bool imageResizeCanvas(CImage& image, int width, int height, int colour) {
  unsigned char* out = imageAllocate(width, height, image.hasAlpha);
  if (!out) return false;
  const size_t bpp = size_t(image.bytesPerPixel());
  const uint32_t c = uint32_t(colour);
  // The fill bytes are in memory order R, G, B, A. Only the first bpp of them are copied, so an
  // RGB canvas ignores the alpha byte.
  const unsigned char fill[4] = {uint8_t(c >> 16), uint8_t(c >> 8), uint8_t(c), uint8_t(c >> 24)};
  const size_t outRow = size_t(width) * bpp;
  for (size_t x = 0; x < size_t(width); ++x) std::memcpy(out + x * bpp, fill, bpp);
  // Every later row is copied from the filled row 0.
  for (int y = 1; y < height; ++y) std::memcpy(out + size_t(y) * outRow, out, outRow);

  // Offsets truncate toward zero, as C division does; the overlap of canvas and image is copied.
  const int offX = (width - image.width) / 2, offY = (height - image.height) / 2;
  // Example: a 10-wide image on a 5-wide canvas gives offX = -5 / 2 = -2, x0 = 0 and x1 = 5, so
  // source columns 2..6 are copied.
  const int x0 = std::max(0, offX), x1 = std::min(width, offX + image.width);
  const int y0 = std::max(0, offY), y1 = std::min(height, offY + image.height);
  for (int y = y0; y < y1 && x0 < x1; ++y)
    std::memcpy(out + size_t(y) * outRow + size_t(x0) * bpp,
                image.data + size_t(y - offY) * image.rowBytes() + size_t(x0 - offX) * bpp, size_t(x1 - x0) * bpp);
  image.replace(width, height, image.hasAlpha, out);
  return true;
}

bool imageAddAlpha(CImage& image) {
  if (image.hasAlpha) return true;
  const size_t pixels = size_t(image.width) * size_t(image.height);
  unsigned char* out = new (std::nothrow) unsigned char[pixels * 4];
  if (!out) return false;
  const unsigned char* src = image.data;
  for (size_t i = 0; i < pixels; ++i) {
    out[i * 4 + 0] = src[i * 3 + 0];
    out[i * 4 + 1] = src[i * 3 + 1];
    out[i * 4 + 2] = src[i * 3 + 2];
    out[i * 4 + 3] = 255;
  }
  image.replace(image.width, image.height, true, out);
  return true;
}

std::unique_ptr<CImage> imageCopyWithoutAlpha(const CImage& image) {
  const size_t pixels = size_t(image.width) * size_t(image.height);
  // The copy starts with null data so that its destructor is harmless if the pixel allocation
  // fails.
  std::unique_ptr<CImage> copy(new (std::nothrow) CImage(image.width, image.height, false, nullptr));
  unsigned char* out = copy ? new (std::nothrow) unsigned char[pixels * 3] : nullptr;
  if (!out) return nullptr;
  copy->data = out;
  if (image.hasAlpha) {
    for (size_t i = 0; i < pixels; ++i) {
      out[i * 3 + 0] = image.data[i * 4 + 0];
      out[i * 3 + 1] = image.data[i * 4 + 1];
      out[i * 3 + 2] = image.data[i * 4 + 2];
    }
  } else {
    std::memcpy(out, image.data, pixels * 3);
  }
  return copy;
}

bool imageRemoveAlpha(CImage& image) {
  if (!image.hasAlpha) return true;
  std::unique_ptr<CImage> copy = imageCopyWithoutAlpha(image);
  if (!copy) return false;
  // The caller's image adopts the copy's array; clearing copy->data stops the copy's destructor
  // from freeing it.
  image.replace(copy->width, copy->height, false, copy->data);
  copy->data = nullptr;
  return true;
}

void imageAlphaToColour(CImage& image) {
  const size_t pixels = size_t(image.width) * size_t(image.height);
  unsigned char* p = image.data;
  if (!image.hasAlpha) {
    // An image without alpha counts as fully opaque, so every byte becomes 255.
    std::memset(p, 255, pixels * 3);
    return;
  }
  for (size_t i = 0; i < pixels; ++i, p += 4) p[0] = p[1] = p[2] = p[3];
}
