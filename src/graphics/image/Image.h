// The engine's one in-memory picture: rows top to bottom, no padding, RGB or RGBA bytes.
// GL-free, so the loader thread, the tools and the fuzz targets can use it without a context.
#pragma once
#include <cstddef>
#include <cstdint>

class CImage {
public:
  // Takes ownership of `bytes` (allocated with new[]), width * height * (3 or 4) of them.
  CImage(int width, int height, bool hasAlpha, unsigned char* bytes);
  ~CImage();
  CImage(const CImage&) = delete;
  CImage& operator=(const CImage&) = delete;

  int bytesPerPixel() const { return hasAlpha ? 4 : 3; }
  size_t rowBytes() const { return size_t(width) * size_t(bytesPerPixel()); }
  size_t byteSize() const { return rowBytes() * size_t(height); }

  // Swaps in a new pixel array with its layout and frees the old one, so an image always owns
  // exactly one array.
  void replace(int newWidth, int newHeight, bool newHasAlpha, unsigned char* newBytes);

  unsigned char* data;
  bool hasAlpha;
  int width;
  int height;
};

// Nearest-neighbour resampling in place: new (x, y) is old (x * oldWidth / width,
// y * oldHeight / height). Sides below 1 leave the image as it is and answer false.
bool imageResize(CImage& image, int width, int height);
