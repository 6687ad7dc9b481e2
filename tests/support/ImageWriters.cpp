/*
 * Builds PNG and JPEG files in memory from fixture descriptions, with helpers that make random
 * fixtures and split a PNG into its chunks. writePng packs each row of samples to the bit depth,
 * then pngWriteRun drives libpng into a std::string; writeJpeg has jpegWriteRun feed scanlines to
 * libjpeg's memory destination. Both libraries report errors by longjmp, so each setjmp sits in a
 * frame with no destructors. The outer function then frees the library state and throws
 * std::runtime_error on failure.
 */
#include "support/ImageWriters.h"

#include <algorithm>
#include <csetjmp>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <random>
#include <stdexcept>

#include <jpeglib.h>
#include <png.h>

namespace {

// libpng's error callback must not return; the jump lands at pngWriteRun's setjmp. pngQuiet drops
// warnings.
void pngFail(png_structp png, png_const_charp) { png_longjmp(png, 1); }
void pngQuiet(png_structp, png_const_charp) {}

// Write callback that appends each block libpng produces to the std::string set as the io pointer.
void pngAppend(png_structp png, png_bytep data, png_size_t n) {
  static_cast<std::string*>(png_get_io_ptr(png))->append(reinterpret_cast<const char*>(data), n);
}
void pngNoFlush(png_structp) {}

// Packs one row of samples at the bit depth: below 8 bits most significant first, 16 bits big-endian.
std::vector<uint8_t> packRow(const PngFixture& s, int y) {
  const int channels = pngChannels(s.colourType);
  const size_t count = size_t(s.width) * size_t(channels);
  const uint16_t* in = s.samples.data() + size_t(y) * count;
  // Row size rounds up to whole bytes: 7 samples at depth 2 take 14 bits, so 2 bytes.
  std::vector<uint8_t> row((count * size_t(s.bitDepth) + 7) / 8, 0);
  for (size_t i = 0; i < count; ++i) {
    if (s.bitDepth == 16) {
      row[2 * i] = uint8_t(in[i] >> 8);
      row[2 * i + 1] = uint8_t(in[i]);
    } else if (s.bitDepth == 8) {
      row[i] = uint8_t(in[i]);
    } else {
      // Example at depth 2: sample 5 starts at bit 10 and goes into byte 1, shifted left by 8 - 2
      // - 2 = 4. Samples are expected to fit in bitDepth bits.
      const size_t bit = i * size_t(s.bitDepth);
      row[bit / 8] |= uint8_t(in[i] << (8 - s.bitDepth - bit % 8));
    }
  }
  return row;
}

}  // namespace

namespace {

// Holds only pointers, so the frame that calls setjmp owns nothing a longjmp would skip.
struct PngWrite {
  const PngFixture* fixture;
  png_structp png;
  png_infop info;
  std::string* out;
  std::vector<png_color>* palette;
  std::vector<png_bytep>* rows;
};

// The frame libpng's errors longjmp to: nothing in it has a destructor.
bool pngWriteRun(PngWrite* w) {
  if (setjmp(png_jmpbuf(w->png))) return false;
  const PngFixture& s = *w->fixture;
  // Output goes to the string through pngAppend; the flush callback does nothing.
  png_set_write_fn(w->png, w->out, pngAppend, pngNoFlush);
  png_set_compression_level(w->png, s.compression);
  png_set_IHDR(w->png, w->info, png_uint_32(s.width), png_uint_32(s.height), s.bitDepth, s.colourType,
               s.interlaced ? PNG_INTERLACE_ADAM7 : PNG_INTERLACE_NONE, PNG_COMPRESSION_TYPE_DEFAULT,
               PNG_FILTER_TYPE_DEFAULT);
  // The PLTE and tRNS chunks are written only when the fixture has data for them.
  if (!w->palette->empty()) png_set_PLTE(w->png, w->info, w->palette->data(), int(w->palette->size()));
  if (!s.trns.empty()) png_set_tRNS(w->png, w->info, s.trns.data(), int(s.trns.size()), nullptr);
  png_text text{};
  // Static non-const arrays, because png_text takes char pointers and they must outlive
  // png_write_info.
  static char key[] = "Comment", value[] = "Vireluma test picture";
  text.compression = PNG_TEXT_COMPRESSION_NONE;
  text.key = key;
  text.text = value;
  png_set_text(w->png, w->info, &text, 1);
  png_write_info(w->png, w->info);
  png_write_image(w->png, w->rows->data());
  png_write_end(w->png, nullptr);
  return true;
}

}  // namespace

std::string writePng(const PngFixture& s) {
  std::vector<std::vector<uint8_t>> packed;
  std::vector<png_bytep> rows;
  for (int y = 0; y < s.height; ++y) packed.push_back(packRow(s, y));
  for (auto& r : packed) rows.push_back(r.data());
  std::vector<png_color> palette;
  // Palette bytes are taken as RGB triples; one or two leftover bytes are ignored.
  for (size_t i = 0; i + 2 < s.palette.size(); i += 3) palette.push_back({s.palette[i], s.palette[i + 1], s.palette[i + 2]});
  std::string out;
  out.reserve(1 << 16);
  // info is created after the write struct, so both are freed by the single destroy call below,
  // whether or not info was created.
  PngWrite w{&s, png_create_write_struct(PNG_LIBPNG_VER_STRING, nullptr, pngFail, pngQuiet), nullptr, &out, &palette, &rows};
  if (!w.png) throw std::runtime_error("png_create_write_struct failed");
  w.info = png_create_info_struct(w.png);
  const bool ok = w.info && pngWriteRun(&w);
  png_destroy_write_struct(&w.png, &w.info);
  // Throws only after the libpng state has been freed.
  if (!ok) throw std::runtime_error("the PNG writer failed");
  return out;
}

namespace {

struct JpegWriteError {
  jpeg_error_mgr mgr;
  jmp_buf jump;
};

// err points at mgr, the first member of JpegWriteError, so the cast reaches the jmp_buf stored
// next to it.
void jpegFail(j_common_ptr cinfo) { std::longjmp(reinterpret_cast<JpegWriteError*>(cinfo->err)->jump, 1); }

struct JpegWrite {
  const JpegFixture* fixture;
  jpeg_compress_struct cinfo;
  JpegWriteError err;
  unsigned char* buffer;
  unsigned long size;
};

bool jpegWriteRun(JpegWrite* w) {
  if (setjmp(w->err.jump)) return false;
  const JpegFixture& s = *w->fixture;
  jpeg_compress_struct& cinfo = w->cinfo;
  jpeg_create_compress(&cinfo);
  // jpeg_mem_dest allocates the output buffer and sets size as compression proceeds; writeJpeg
  // frees the buffer.
  jpeg_mem_dest(&cinfo, &w->buffer, &w->size);
  cinfo.image_width = JDIMENSION(s.width);
  cinfo.image_height = JDIMENSION(s.height);
  cinfo.input_components = s.components;
  // The colour space must be set before jpeg_set_defaults, which bases its choices on it: 1
  // component is grey, 4 is CMYK and anything else RGB.
  cinfo.in_color_space = s.components == 1 ? JCS_GRAYSCALE : s.components == 4 ? JCS_CMYK : JCS_RGB;
  jpeg_set_defaults(&cinfo);
  if (s.components == 4) {
    // The Adobe flag is set after jpeg_set_colorspace, which sets that flag itself.
    jpeg_set_colorspace(&cinfo, s.ycck ? JCS_YCCK : JCS_CMYK);
    cinfo.write_Adobe_marker = s.adobeMarker;
  }
  // TRUE forces baseline-compatible quantisation tables.
  jpeg_set_quality(&cinfo, s.quality, TRUE);
  if (s.progressive) jpeg_simple_progression(&cinfo);
  // A value of 0 leaves restart markers off.
  cinfo.restart_in_rows = s.restartRows;
  jpeg_start_compress(&cinfo, TRUE);
  const size_t row = size_t(s.width) * size_t(s.components);
  while (cinfo.next_scanline < cinfo.image_height) {
    // Each row is width × components bytes; libjpeg's row type is non-const, hence the cast.
    JSAMPROW p = const_cast<JSAMPROW>(s.pixels.data() + cinfo.next_scanline * row);
    jpeg_write_scanlines(&cinfo, &p, 1);
  }
  jpeg_finish_compress(&cinfo);
  return true;
}

}  // namespace

std::string writeJpeg(const JpegFixture& s) {
  // Value-initialised, so buffer is null and size 0 if compression fails before jpeg_mem_dest.
  JpegWrite w{};
  w.fixture = &s;
  w.cinfo.err = jpeg_std_error(&w.err.mgr);
  w.err.mgr.error_exit = jpegFail;
  const bool ok = jpegWriteRun(&w);
  jpeg_destroy_compress(&w.cinfo);
  // Copies the encoded bytes out before libjpeg's buffer is freed.
  std::string out = ok ? std::string(reinterpret_cast<const char*>(w.buffer), w.size) : std::string();
  std::free(w.buffer);
  if (!ok) throw std::runtime_error("the JPEG writer failed");
  return out;
}

// Samples per pixel for a PNG colour type; any type not listed, RGB with alpha included, counts as
// 4.
int pngChannels(int colourType) {
  switch (colourType) {
    case PNG_COLOR_TYPE_GRAY:
    case PNG_COLOR_TYPE_PALETTE: return 1;
    case PNG_COLOR_TYPE_GRAY_ALPHA: return 2;
    case PNG_COLOR_TYPE_RGB: return 3;
    default: return 4;
  }
}

PngFixture randomPng(int colourType, int depth, int width, int height, uint32_t seed, bool interlaced) {
  PngFixture s;
  s.width = width;
  s.height = height;
  s.colourType = colourType;
  s.bitDepth = depth;
  s.interlaced = interlaced;
  std::mt19937 rng(seed);
  // Palette fixtures get 2^depth random colours: depth 4 gives 16 entries (48 bytes) and samples
  // 0..15. Other types draw samples in 0..2^depth − 1.
  const int entries = colourType == PNG_COLOR_TYPE_PALETTE ? 1 << depth : 0;
  for (int i = 0; i < entries * 3; ++i) s.palette.push_back(uint8_t(rng()));
  const uint32_t range = entries ? uint32_t(entries) : 1u << depth;
  for (size_t i = 0; i < size_t(width) * size_t(height) * size_t(pngChannels(colourType)); ++i)
    s.samples.push_back(uint16_t(rng() % range));
  return s;
}

PngFixture withTrns(PngFixture s, uint32_t seed) {
  std::mt19937 rng(seed);
  // For a palette of n entries, adds n − 1 alpha values (at least one), so the last entry gets
  // none and stays opaque.
  for (size_t i = 0; i < std::max<size_t>(1, s.palette.size() / 3 - 1); ++i) s.trns.push_back(uint8_t(rng()));
  return s;
}

std::vector<uint8_t> gradientNoise(int width, int height, int channels, uint32_t seed) {
  std::mt19937 rng(seed);
  std::vector<uint8_t> out(size_t(width) * size_t(height) * size_t(channels));
  size_t i = 0;
  for (int y = 0; y < height; ++y)
    for (int x = 0; x < width; ++x)
      for (int c = 0; c < channels; ++c) {
        // Channel c % 3 picks the ramp: 0 follows x, 1 follows y and 2 follows x + y. max(1, …)
        // avoids dividing by zero for one-pixel sizes; with width 5, x = 4 gives 255.
        const int base = c % 3 == 0 ? x * 255 / std::max(1, width - 1)
                         : c % 3 == 1 ? y * 255 / std::max(1, height - 1)
                                      : (x + y) * 255 / std::max(1, width + height - 2);
        // Adds noise in −16..16, then clamps to 0..255.
        const int v = base + int(rng() % 33) - 16;
        out[i++] = uint8_t(v < 0 ? 0 : v > 255 ? 255 : v);
      }
  return out;
}

std::vector<PngChunk> pngChunks(const std::string& png) {
  std::vector<PngChunk> chunks;
  auto be32 = [&](size_t at) {
    return uint32_t(uint8_t(png[at])) << 24 | uint32_t(uint8_t(png[at + 1])) << 16 | uint32_t(uint8_t(png[at + 2])) << 8 |
           uint32_t(uint8_t(png[at + 3]));
  };
  // Skips the 8-byte signature. Each chunk is length, type, data and CRC, so 12 + length bytes,
  // and the walk stops when fewer than 8 bytes remain for a length and type.
  for (size_t at = 8; at + 8 <= png.size();) {
    const uint32_t length = be32(at);
    // Records the chunk's offset, its four-byte type and its declared data length.
    chunks.push_back({at, png.substr(at + 4, 4), length});
    at += 12 + size_t(length);
  }
  return chunks;
}
