// Writes the image fuzzer's corpus into the folder given as the only argument: small PNG files of
// every colour type and JPEG files of every kind, made by the test fixture writers.
#include <cstdio>
#include <fstream>
#include <string>

#include "support/ImageWriters.h"

namespace {

JpegFixture jpeg(int components, bool progressive, int restartRows) {
  JpegFixture s;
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
  write("grey1.png", writePng(randomPng(0, 1, 9, 3, 1, false)));
  write("grey16.png", writePng(randomPng(0, 16, 4, 4, 1, false)));
  write("greyalpha.png", writePng(randomPng(4, 8, 5, 3, 1, false)));
  write("rgb.png", writePng(randomPng(2, 8, 8, 8, 1, false)));
  write("rgba16.png", writePng(randomPng(6, 16, 3, 3, 1, false)));
  write("palette4.png", writePng(withTrns(randomPng(3, 4, 7, 5, 1, false), 2)));
  write("adam7.png", writePng(randomPng(2, 8, 11, 9, 1, true)));
  write("baseline.jpg", writeJpeg(jpeg(3, false, 0)));
  write("grey.jpg", writeJpeg(jpeg(1, false, 0)));
  write("cmyk.jpg", writeJpeg(jpeg(4, false, 0)));
  write("progressive.jpg", writeJpeg(jpeg(3, true, 0)));
  write("restart.jpg", writeJpeg(jpeg(3, false, 1)));
  return 0;
}
