// Fuzzes the picture decoders and the operations after them: each input is decoded as PNG and as
// JPEG, and whatever comes back goes through a chain of operations whose sizes and coefficients
// come from the input, then is encoded as PNG and decoded again.
#include <cstdint>
#include <cstring>

#include "graphics/image/ImageIO.h"

namespace {

// Reads the input's bytes from the end, cycling, as the chain's parameters.
struct Params {
  const uint8_t* data;
  size_t size;
  size_t at = 0;
  int next() { return size ? data[size - 1 - (at++ % size)] : 0; }
};

void operate(CImage& image, Params& p) {
  imageFlip(image);
  imageResize(image, 1 + p.next() % 64, 1 + p.next() % 64);
  imageResizeCanvas(image, p.next() % 80 - 4, p.next() % 80 - 4, int(uint32_t(p.next()) * 0x01010101u));
  if (p.next() & 1) imageAddAlpha(image); else imageRemoveAlpha(image);
  int m[20];
  for (int& v : m) v = (p.next() - 128) * (p.next() % 4 == 0 ? 0x1000000 : 4);
  imageColourMatrix(image, m);
  const int r = p.next();
  imageBlur(image, r % 2 ? r : -r, r & 2, r & 4, r & 8, r & 16);
  if (p.next() & 1) imageAlphaToColour(image);
  const std::string png = imageEncodePng(image);
  if (png.empty()) __builtin_trap();
  std::unique_ptr<CImage> back = imageDecodePng(reinterpret_cast<const unsigned char*>(png.data()), png.size(), "again");
  if (!back || back->width != image.width || back->height != image.height) __builtin_trap();
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  // Small caps keep each run short; the code paths are the same as at full size.
  imageSetLimits({2048, size_t(1) << 20});
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  Params p{data, size};
  for (auto decode : {imageDecodePng, imageDecodeJpeg}) {
    std::unique_ptr<CImage> image = decode(data, size, "fuzz", nullptr);
    if (image) operate(*image, p);
  }
  return 0;
}
