// The engine's one in-memory picture: rows top to bottom, no padding, RGB or RGBA bytes, and the
// in-place pixel operations built on it. GL-free, so the loader thread, the tools and the fuzz
// targets can use it without a context.
//
// Pictures come from outside content, so every size is checked against the caps below before a
// pixel buffer exists, sizes are computed in size_t, and a failed allocation is a refused
// operation (the image stays as it was), never an exception.
#pragma once
#include <atomic>
#include <cstddef>
#include <cstdint>
#include <memory>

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

// The largest picture the engine makes: sides of at most `maxSide` pixels and at most `maxPixels`
// pixels in all. Process-wide; tests lower them.
struct ImageLimits {
  int maxSide;
  size_t maxPixels;
};
constexpr ImageLimits IMAGE_DEFAULT_LIMITS{16384, size_t(1) << 26};
ImageLimits imageGetLimits();
// Returns the previous limits.
ImageLimits imageSetLimits(ImageLimits limits);
// Both sides at least 1 and within the limits.
bool imageSizeAllowed(int64_t width, int64_t height);

// A pixel array for such a picture, or null when the size is not allowed or memory runs out.
unsigned char* imageAllocate(int width, int height, bool hasAlpha);
// A picture with unset pixels, or null as for imageAllocate.
std::unique_ptr<CImage> imageCreate(int width, int height, bool hasAlpha);

// A stop request shared with a loader (the texture cache's): decoders test it between rows,
// image scripts at their next image function.
using ImageCancel = std::atomic<bool>;
inline bool imageCancelled(const ImageCancel* cancel) {
  return cancel && cancel->load(std::memory_order_relaxed);
}

// Reverses the order of the rows.
void imageFlip(CImage& image);
// Nearest-neighbour resampling in place: new (x, y) is old (x * oldWidth / width,
// y * oldHeight / height). Sizes outside the limits leave the image as it is and answer false.
bool imageResize(CImage& image, int width, int height);
// A new canvas filled with `colour` (0xAARRGGBB, the alpha byte only for images with alpha) with
// the old image centred on it at ((width - oldWidth) / 2, (height - oldHeight) / 2); a smaller
// canvas crops evenly. Sizes outside the limits leave the image as it is and answer false.
bool imageResizeCanvas(CImage& image, int width, int height, int colour);
// RGB becomes RGBA with alpha 255 (false only when memory runs out).
bool imageAddAlpha(CImage& image);
// RGBA becomes RGB (false only when memory runs out).
bool imageRemoveAlpha(CImage& image);
// R, G and B become the alpha (255 without alpha); alpha unchanged.
void imageAlphaToColour(CImage& image);
// A new RGB image with the R, G, B of every pixel; null when memory runs out.
std::unique_ptr<CImage> imageCopyWithoutAlpha(const CImage& image);

// A 4 x 5 colour matrix in units of 1/256: row k (R', G', B', A') is (from R, from G, from B,
// from A, offset in levels). Sums are taken in 64 bits and clamped to 0..255. An image without
// alpha gets alpha 255 first when the alpha row can give something other than full alpha.
bool imageColourMatrix(CImage& image, const int m[20]);
// Separable box blur over x - radius + 1 .. x + radius (and the same rows), clipped to the image,
// integer averages; only the switched-on channels change (alpha only for images with alpha).
// A radius below 1 does nothing; radii above the larger side act as that side. False only when
// memory runs out.
bool imageBlur(CImage& image, int radius, bool blurR, bool blurG, bool blurB, bool blurA);
