// Test and benchmark pictures made with libpng's and libjpeg's own writers (Debian ships no PNG
// conformance images): any PNG colour type, depth, palette, transparency and interlacing, and
// baseline, progressive, grey, CMYK/YCCK and restart-marker JPEG files. Shared by the image tests,
// the image benchmarks and the fuzz seeds.
#pragma once
#include <cstdint>
#include <string>
#include <vector>

struct PngFixture {
  int width = 1;
  int height = 1;
  int colourType = 2;  // PNG_COLOR_TYPE_*: 0 grey, 2 RGB, 3 palette, 4 grey+alpha, 6 RGBA
  int bitDepth = 8;
  bool interlaced = false;
  // width * height * channels samples, each within the bit depth (indices for palettes).
  std::vector<uint16_t> samples;
  std::vector<uint8_t> palette;  // R, G, B per entry
  std::vector<uint8_t> trns;     // palette alphas (palette images only)
  int compression = 6;
};

// The PNG file for the fixture.
std::string writePng(const PngFixture& fixture);
// Samples per pixel of a PNG colour type (1 for palette indices).
int pngChannels(int colourType);
// A fixture with random samples (and a random full palette for palette images), the same per seed.
PngFixture randomPng(int colourType, int depth, int width, int height, uint32_t seed, bool interlaced = false);
// The fixture with random palette alphas, one entry shorter than the palette (the last stays opaque).
PngFixture withTrns(PngFixture fixture, uint32_t seed);

struct JpegFixture {
  int width = 1;
  int height = 1;
  int components = 3;  // 1 grey, 3 RGB, 4 CMYK
  std::vector<uint8_t> pixels;  // width * height * components
  int quality = 90;
  bool progressive = false;
  int restartRows = 0;         // restart marker every this many MCU rows (0: none)
  bool adobeMarker = true;     // CMYK only: write the Adobe marker (inverted values)
  bool ycck = false;           // CMYK only: store as YCCK
};

std::string writeJpeg(const JpegFixture& fixture);

// Gradients plus noise, `channels` bytes per pixel, the same for the same seed.
std::vector<uint8_t> gradientNoise(int width, int height, int channels, uint32_t seed);

// The chunks of a PNG file: offset of each chunk's length field, its type and data length.
struct PngChunk {
  size_t offset;
  std::string type;
  uint32_t length;
};
std::vector<PngChunk> pngChunks(const std::string& png);
