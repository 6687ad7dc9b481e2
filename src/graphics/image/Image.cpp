#include "graphics/image/Image.h"

#include <cstring>

CImage::CImage(int w, int h, bool alpha, unsigned char* bytes)
    : data(bytes), hasAlpha(alpha), width(w), height(h) {}

CImage::~CImage() { delete[] data; }

void CImage::replace(int newWidth, int newHeight, bool newHasAlpha, unsigned char* newBytes) {
  if (newBytes != data) delete[] data;
  data = newBytes;
  width = newWidth;
  height = newHeight;
  hasAlpha = newHasAlpha;
}

bool imageResize(CImage& image, int width, int height) {
  if (width < 1 || height < 1) return false;
  if (width == image.width && height == image.height) return true;
  const size_t bpp = size_t(image.bytesPerPixel());
  unsigned char* out = new unsigned char[size_t(width) * size_t(height) * bpp];
  const int64_t oldW = image.width, oldH = image.height;
  for (int y = 0; y < height; ++y) {
    const size_t sy = size_t(int64_t(y) * oldH / height);
    const unsigned char* srcRow = image.data + sy * size_t(oldW) * bpp;
    unsigned char* dst = out + size_t(y) * size_t(width) * bpp;
    for (int x = 0; x < width; ++x) {
      const size_t sx = size_t(int64_t(x) * oldW / width);
      std::memcpy(dst + size_t(x) * bpp, srcRow + sx * bpp, bpp);
    }
  }
  image.replace(width, height, image.hasAlpha, out);
  return true;
}
