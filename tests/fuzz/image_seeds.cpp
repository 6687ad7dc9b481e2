// Writes the image fuzzer's corpus into the folder given as the only argument: small PNG files of
// every colour type and JPEG files of every kind, made by the test fixture writers.
#include <cstdio>
#include <fstream>
#include <string>

#include "support/ImageWriters.h"

namespace {

PngSpec png(int colourType, int depth, int width, int height, bool interlaced) {
  PngSpec s;
  s.width = width;
  s.height = height;
  s.colourType = colourType;
  s.bitDepth = depth;
  s.interlaced = interlaced;
  const int channels = colourType == 2 ? 3 : colourType == 6 ? 4 : colourType == 4 ? 2 : 1;
  const int entries = colourType == 3 ? 1 << depth : 0;
  for (int i = 0; i < entries * 3; ++i) s.palette.push_back(uint8_t(i * 37));
  if (entries) s.trns = {0, 128};
  const uint32_t range = entries ? uint32_t(entries) : 1u << depth;
  for (int i = 0; i < width * height * channels; ++i) s.samples.push_back(uint16_t((i * 2654435761u >> 7) % range));
  return s;
}

JpegSpec jpeg(int components, bool progressive, int restartRows) {
  JpegSpec s;
  s.width = 24;
  s.height = 16;
  s.components = components;
  s.pixels = gradientNoise(s.width, s.height, components, 1);
  s.progressive = progressive;
  s.restartRows = restartRows;
  return s;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 2) {
    std::fprintf(stderr, "usage: image_seeds <folder>\n");
    return 2;
  }
  const std::string dir = std::string(argv[1]) + "/";
  auto write = [&](const std::string& name, const std::string& bytes) {
    std::ofstream(dir + name, std::ios::binary) << bytes;
  };
  write("grey1.png", writePng(png(0, 1, 9, 3, false)));
  write("grey16.png", writePng(png(0, 16, 4, 4, false)));
  write("greyalpha.png", writePng(png(4, 8, 5, 3, false)));
  write("rgb.png", writePng(png(2, 8, 8, 8, false)));
  write("rgba16.png", writePng(png(6, 16, 3, 3, false)));
  write("palette4.png", writePng(png(3, 4, 7, 5, false)));
  write("adam7.png", writePng(png(2, 8, 11, 9, true)));
  write("baseline.jpg", writeJpeg(jpeg(3, false, 0)));
  write("grey.jpg", writeJpeg(jpeg(1, false, 0)));
  write("cmyk.jpg", writeJpeg(jpeg(4, false, 0)));
  write("progressive.jpg", writeJpeg(jpeg(3, true, 0)));
  write("restart.jpg", writeJpeg(jpeg(3, false, 1)));
  return 0;
}
