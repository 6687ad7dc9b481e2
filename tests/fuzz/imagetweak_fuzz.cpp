// Fuzzes image-operation scripts: each input runs as a script on a 16 x 16 RGBA picture with a
// low work budget, then on an RGB one.
#include <cstdint>
#include <cstring>
#include <string>

#include "graphics/image/ImageTweak.h"
#include "script/ScriptValue.h"

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  imageSetLimits({1024, size_t(1) << 18});
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  ScriptWorkBudget::setLimit(1u << 14);
  const std::string script(reinterpret_cast<const char*>(data), size);
  for (bool alpha : {true, false}) {
    std::unique_ptr<CImage> image = imageCreate(16, 16, alpha);
    if (!image) __builtin_trap();
    for (size_t i = 0; i < image->byteSize(); ++i) image->data[i] = uint8_t(i * 7);
    imageTweak(*image, script);
    if (!imageSizeAllowed(image->width, image->height)) __builtin_trap();
  }
  return 0;
}
