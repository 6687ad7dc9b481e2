// The readers over one fixture table: PNG files of every colour type and depth made with libpng's
// writer, compared pixel for pixel with what the PNG format says they hold; JPEG files made with
// libjpeg's writer, compared with libjpeg's own decode of the same bytes; broken files refused
// with one level-2 line (or, for JPEG library errors, none).
#include <gtest/gtest.h>

#include <csetjmp>
#include <random>

#include <jpeglib.h>
#include <png.h>
#include <zlib.h>

#include "ImageTestUtil.h"
#include "graphics/image/ImageIO.h"
#include "support/ImageWriters.h"
#include "support/LogCapture.h"

namespace {

// What the PNG format says the file holds, as 8-bit RGB or RGBA.
struct Expected {
  // It is true when each pixel has four bytes, RGBA, and false when it has three, RGB.
  bool alpha;
  std::vector<uint8_t> pixels;
};

// Builds the expected 8-bit pixels from the fixture's samples, not from any decoder. At 16 bits
// the high byte is kept. Lower depths scale by 255 / (2^depth - 1), e.g. 2-bit 2 gives 2 × 255 / 3
// = 170.
Expected pngReference(const PngFixture& s) {
  const int channels = pngChannels(s.colourType);
  auto to8 = [&](uint16_t v) -> uint8_t {
    if (s.bitDepth == 16) return uint8_t(v >> 8);
    return uint8_t(v * 255 / ((1 << s.bitDepth) - 1));
  };
  Expected e;
  // A palette image has alpha only when it carries tRNS entries.
  e.alpha = s.colourType == PNG_COLOR_TYPE_GRAY_ALPHA || s.colourType == PNG_COLOR_TYPE_RGBA ||
            (s.colourType == PNG_COLOR_TYPE_PALETTE && !s.trns.empty());
  for (size_t p = 0; p < size_t(s.width) * s.height; ++p) {
    const uint16_t* in = s.samples.data() + p * channels;
    uint8_t px[4] = {0, 0, 0, 255};
    switch (s.colourType) {
      case PNG_COLOR_TYPE_GRAY: px[0] = px[1] = px[2] = to8(in[0]); break;
      case PNG_COLOR_TYPE_GRAY_ALPHA:
        px[0] = px[1] = px[2] = to8(in[0]);
        px[3] = to8(in[1]);
        break;
      case PNG_COLOR_TYPE_PALETTE:
        for (int c = 0; c < 3; ++c) px[c] = s.palette[in[0] * 3 + c];
        // Indices at or past the tRNS length stay opaque at 255.
        if (in[0] < s.trns.size()) px[3] = s.trns[in[0]];
        break;
      default:
        for (int c = 0; c < channels; ++c) px[c] = to8(in[c]);
    }
    // RGB and grey images push three bytes per pixel, so the preset 255 alpha is dropped for them.
    e.pixels.insert(e.pixels.end(), px, px + (e.alpha ? 4 : 3));
  }
  return e;
}

struct PngRow {
  std::string name;
  PngFixture fixture;
};

std::vector<PngRow> pngRows() {
  std::vector<PngRow> rows;
  // Row 0 is a hand-written two-pixel image. The test of extension rules reads it as
  // `pngRows()[0]`.
  PngFixture grey2x1;
  grey2x1.width = 2;
  grey2x1.colourType = PNG_COLOR_TYPE_GRAY;
  grey2x1.samples = {10, 200};
  rows.push_back({"grey 2x1", grey2x1});
  // The seed grows by one per random row, so no two rows share samples.
  uint32_t seed = 1;
  // Widths 1, 7 and 9 at sub-byte depths give rows that do not fill whole bytes, e.g. 9 one-bit
  // pixels take 2 bytes with 7 padding bits.
  for (int depth : {1, 2, 4})
    for (int width : {1, 7, 9})
      rows.push_back({"grey " + std::to_string(depth) + "-bit width " + std::to_string(width),
                      randomPng(PNG_COLOR_TYPE_GRAY, depth, width, 3, seed++)});
  for (int depth : {8, 16}) {
    const std::string bits = " " + std::to_string(depth) + "-bit";
    rows.push_back({"grey" + bits, randomPng(PNG_COLOR_TYPE_GRAY, depth, 5, 4, seed++)});
    rows.push_back({"grey+alpha" + bits, randomPng(PNG_COLOR_TYPE_GRAY_ALPHA, depth, 5, 4, seed++)});
    rows.push_back({"RGB" + bits, randomPng(PNG_COLOR_TYPE_RGB, depth, 5, 4, seed++)});
    rows.push_back({"RGBA" + bits, randomPng(PNG_COLOR_TYPE_RGBA, depth, 5, 4, seed++)});
  }
  for (int depth : {1, 2, 4, 8}) {
    PngFixture s = randomPng(PNG_COLOR_TYPE_PALETTE, depth, 11, 3, seed++);
    rows.push_back({"palette " + std::to_string(depth) + "-bit", s});
    rows.push_back({"palette " + std::to_string(depth) + "-bit tRNS", withTrns(s, seed++)});
  }
  // Adam7 rows use sizes that are not multiples of 8. At 3×2 some of the seven passes hold no
  // pixels.
  rows.push_back({"Adam7 RGB", randomPng(PNG_COLOR_TYPE_RGB, 8, 13, 11, seed++, true)});
  rows.push_back({"Adam7 palette 4-bit tRNS", withTrns(randomPng(PNG_COLOR_TYPE_PALETTE, 4, 10, 9, seed++, true), seed)});
  rows.push_back({"Adam7 grey 1-bit", randomPng(PNG_COLOR_TYPE_GRAY, 1, 9, 7, seed++, true)});
  rows.push_back({"Adam7 RGBA 16-bit", randomPng(PNG_COLOR_TYPE_RGBA, 16, 3, 2, seed++, true)});
  return rows;
}

// Every row goes through imageLoad on a file of that name. Size, alpha and every pixel must match
// the reference, and the whole table must raise no warning.
TEST(ImageLoadPng, EveryColourTypeAndDepthDecodesToWhatTheFileHolds) {
  ImageLog log;
  ImageFolder folder("png_table");
  for (const PngRow& row : pngRows()) {
    SCOPED_TRACE(row.name);
    folder.add("t.png", writePng(row.fixture));
    std::unique_ptr<CImage> image = imageLoad("t.png");
    ASSERT_TRUE(image);
    const Expected e = pngReference(row.fixture);
    EXPECT_EQ(image->width, row.fixture.width);
    EXPECT_EQ(image->height, row.fixture.height);
    EXPECT_EQ(image->hasAlpha, e.alpha);
    EXPECT_EQ(pixelsOf(*image), e.pixels);
  }
  EXPECT_TRUE(log.warnings().empty());
}

TEST(ImageLoadPng, TheGreyExampleAndTheExtensionRules) {
  ImageLog log;
  ImageFolder folder("png_names");
  const std::string png = writePng(pngRows()[0].fixture);
  // The same bytes are saved under an upper-case PNG name and a gif name. imageLoad is expected to
  // pick its reader by extension regardless of case and to refuse the gif name without any log
  // entry.
  folder.add("upper.PNG", png);
  folder.add("named.gif", png);
  std::unique_ptr<CImage> image = imageLoad("upper.PNG");
  ASSERT_TRUE(image);
  EXPECT_FALSE(image->hasAlpha);
  EXPECT_EQ(pixelsOf(*image), (std::vector<uint8_t>{10, 10, 10, 200, 200, 200}));
  EXPECT_FALSE(imageLoad("named.gif"));
  EXPECT_TRUE(log.entries.empty());
}

// Takes the string by value and flips the bits of one byte by XOR, so the caller's copy is
// unchanged.
std::string withByte(std::string bytes, size_t at, char xorWith) {
  bytes[at] = char(bytes[at] ^ xorWith);
  return bytes;
}

TEST(ImageLoadPng, BrokenFilesAreRefusedWithOneLine) {
  const PngFixture fixture = randomPng(PNG_COLOR_TYPE_RGB, 8, 16, 16, 99);
  const std::string good = writePng(fixture);
  const std::vector<PngChunk> chunks = pngChunks(good);
  // Chunk offsets point at the length field. The first IDAT's data starts 8 bytes later, after
  // length and type.
  size_t firstIdat = 0;
  for (const PngChunk& c : chunks)
    if (c.type == "IDAT" && !firstIdat) firstIdat = c.offset;
  ASSERT_GT(firstIdat, 0u);
  const std::string initError = "[read_png_file] Error during init_io\n";
  const std::string readError = "[read_png_file] Error during read_image\n";

  struct Broken {
    std::string name;
    std::string bytes;
    std::string message;  // "" for none
  };
  // Inputs shorter than the eight-byte signature are refused with no line. The IHDR case flips its
  // CRC's first byte, which lies after the 8-byte head and the data. The IDAT case flips a data
  // byte so the stored CRC no longer matches.
  std::vector<Broken> table = {
      {"bad signature", withByte(good, 1, 0x20), "[read_png_file] File t.png is not recognized as a PNG file\n"},
      {"seven bytes", good.substr(0, 7), ""},
      {"empty", "", ""},
      {"inside IDAT", good.substr(0, firstIdat + 8 + 10), readError},
      {"bad CRC in IHDR", withByte(good, chunks[0].offset + 8 + chunks[0].length, 1), initError},
      {"bad CRC in IDAT", withByte(good, firstIdat + 8 + 2, 0x10), readError},
  };
  // Cut at every chunk: inside its length field, and just after its type.
  for (const PngChunk& c : chunks)
    for (size_t cut : {c.offset + 2, c.offset + 8}) {
      // A cut at or past the end would keep the whole file, which is no cut at all.
      if (cut >= good.size()) continue;
      // Cuts before the first IDAT's data give the init error, and later ones the read error. A
      // cut just after IDAT's type, at firstIdat + 8, already counts as a read error.
      table.push_back({"cut in " + c.type + " at " + std::to_string(cut), good.substr(0, cut),
                       cut < firstIdat + 8 ? initError : readError});
    }

  ImageFolder folder("png_broken");
  for (const Broken& b : table) {
    SCOPED_TRACE(b.name);
    // A fresh log per case keeps each case to its own single line.
    ImageLog log;
    folder.add("t.png", b.bytes);
    EXPECT_FALSE(imageLoad("t.png"));
    EXPECT_EQ(log.warnings(), b.message.empty() ? std::vector<std::string>{} : std::vector<std::string>{b.message});
  }
}

TEST(ImageLoadPng, AnAncillaryChunkWithABadChecksumIsSkipped) {
  ImageLog log;
  const PngFixture fixture = randomPng(PNG_COLOR_TYPE_RGB, 8, 4, 4, 5);
  const std::string good = writePng(fixture);
  for (const PngChunk& c : pngChunks(good))
    if (c.type == "tEXt") {
      ImageFolder folder("png_text");
      // The byte flipped lies in the tEXt data, so only that ancillary chunk's CRC fails. The
      // pixels must still match the reference.
      folder.add("t.png", withByte(good, c.offset + 8 + 1, 0x01));
      std::unique_ptr<CImage> image = imageLoad("t.png");
      ASSERT_TRUE(image);
      EXPECT_EQ(pixelsOf(*image), pngReference(fixture).pixels);
      return;
    }
  FAIL() << "the writer made no tEXt chunk";
}

TEST(ImageLoadPng, SizesBeyondTheCapsAreRefusedBeforeAnyPixelBuffer) {
  ImageFolder folder("png_caps");
  {
    ImageLog log;
    // One-bit grey keeps these wide files small. 16385 is one past the 16384 side cap and 16384 is
    // exactly at it.
    folder.add("wide.png", writePng(randomPng(PNG_COLOR_TYPE_GRAY, 1, 16385, 1, 3)));
    folder.add("widest.png", writePng(randomPng(PNG_COLOR_TYPE_GRAY, 1, 16384, 1, 3)));
    EXPECT_FALSE(imageLoad("wide.png"));
    EXPECT_EQ(log.warnings(), std::vector<std::string>{"[read_png_file] File wide.png is too large (16385 x 1)\n"});
    std::unique_ptr<CImage> widest = imageLoad("widest.png");  // the default side cap is 16384
    ASSERT_TRUE(widest);
    EXPECT_EQ(widest->width, 16384);
  }
  {
    ImageLog log;
    // Under these limits 40×40 = 1600 pixels is refused while 40×25 = 1000 loads. Both have the
    // same width, so the difference is the pixel count alone.
    LimitsScope lowered({64, 1000});
    folder.add("big.png", writePng(randomPng(PNG_COLOR_TYPE_RGB, 8, 40, 40, 4)));
    folder.add("small.png", writePng(randomPng(PNG_COLOR_TYPE_RGB, 8, 40, 25, 4)));
    EXPECT_FALSE(imageLoad("big.png"));
    EXPECT_TRUE(imageLoad("small.png"));
    EXPECT_EQ(log.warnings(), std::vector<std::string>{"[read_png_file] File big.png is too large (40 x 40)\n"});
  }
}

// A signature and an IHDR chunk (RGB, 8 bits) with its checksum, and nothing after it.
std::string pngHeaderOnly(uint32_t width, uint32_t height) {
  // Width and height are written big-endian, followed by bit depth 8, colour type 2 and three zero
  // method bytes.
  std::string ihdr = "IHDR";
  for (uint32_t v : {width, height})
    for (int shift = 24; shift >= 0; shift -= 8) ihdr += char(v >> shift);
  ihdr += std::string("\x08\x02\x00\x00\x00", 5);
  // The CRC covers the chunk type and data but not the length, as PNG requires.
  const uint32_t crc = uint32_t(crc32(0, reinterpret_cast<const Bytef*>(ihdr.data()), uInt(ihdr.size())));
  // After the signature comes the IHDR length 13: two 4-byte sizes and five single bytes.
  std::string out("\x89PNG\r\n\x1a\n\x00\x00\x00\x0d", 12);
  out += ihdr;
  for (int shift = 24; shift >= 0; shift -= 8) out += char(crc >> shift);
  return out;
}

TEST(ImageLoadPng, AHeaderBeyondTheSideCapIsRefusedAsTooLarge) {
  struct Case {
    uint32_t width, height;
    std::string message;
  };
  // The first three are refused on their header alone. The last two pass the size check and fail
  // later for other reasons.
  const Case cases[] = {
      {16385, 1, "[read_png_file] File head.png is too large (16385 x 1)\n"},
      {1, 16385, "[read_png_file] File head.png is too large (1 x 16385)\n"},
      {0x7fffffff, 0x7fffffff, "[read_png_file] File head.png is too large (2147483647 x 2147483647)\n"},
      {16384, 1, "[read_png_file] Error during init_io\n"},  // within the caps: the missing data is the fault
      {0, 1, "[read_png_file] Error during init_io\n"},      // an invalid header, not a large one
  };
  for (const Case& c : cases) {
    ImageLog log;
    const std::string bytes = pngHeaderOnly(c.width, c.height);
    EXPECT_FALSE(imageDecodePng(reinterpret_cast<const unsigned char*>(bytes.data()), bytes.size(), "head.png"));
    EXPECT_EQ(log.warnings(), std::vector<std::string>{c.message}) << c.width << " x " << c.height;
  }
}

// libjpeg's own decode: RGB for colour and grey files, CMYK turned into RGB by the Adobe rule.
struct RefError {
  jpeg_error_mgr mgr;
  jmp_buf jump;
};
// This replaces libjpeg's default error exit with a jump back into refDecodeRun, which then
// returns false.
void refErrorExit(j_common_ptr c) { std::longjmp(reinterpret_cast<RefError*>(c->err)->jump, 1); }
// It drops libjpeg's warnings and traces, so a recoverable fault decodes silently.
void refQuiet(j_common_ptr, int) {}

struct RefDecode {
  jpeg_decompress_struct cinfo;
  RefError err;
  const std::string* bytes;
  std::vector<uint8_t>* out;
  int width, height;
};

bool refDecodeRun(RefDecode* r) {
  // A longjmp from refErrorExit lands here with 1. The whole decode then counts as refused.
  if (setjmp(r->err.jump)) return false;
  jpeg_create_decompress(&r->cinfo);
  jpeg_decompress_struct* c = &r->cinfo;
  jpeg_mem_src(c, reinterpret_cast<const unsigned char*>(r->bytes->data()), r->bytes->size());
  jpeg_read_header(c, TRUE);
  const bool cmyk = c->jpeg_color_space == JCS_CMYK || c->jpeg_color_space == JCS_YCCK;
  // Grey and YCbCr files are asked for as RGB. CMYK and YCCK stay CMYK, and the loop below
  // converts them itself.
  c->out_color_space = cmyk ? JCS_CMYK : JCS_RGB;
  jpeg_start_decompress(c);
  r->width = int(c->output_width);
  r->height = int(c->output_height);
  std::vector<uint8_t> row(size_t(c->output_width) * c->output_components);
  while (c->output_scanline < c->output_height) {
    JSAMPROW p = row.data();
    jpeg_read_scanlines(c, &p, 1);
    for (size_t x = 0; x < c->output_width; ++x) {
      if (!cmyk) {
        r->out->insert(r->out->end(), &row[x * 3], &row[x * 3] + 3);
        continue;
      }
      const unsigned k = row[x * 4 + 3];
      for (int ch = 0; ch < 3; ++ch) {
        const unsigned v = row[x * 4 + ch];
        // With the Adobe marker, stored values are inverted, so v × k / 255 applies, e.g. 200 with
        // k 255 gives 200. Without it, (255 - v)(255 - k) / 255 applies, e.g. 200 with k 0 gives
        // 55.
        r->out->push_back(uint8_t(c->saw_Adobe_marker ? v * k / 255 : (255 - v) * (255 - k) / 255));
      }
    }
  }
  jpeg_finish_decompress(c);
  return true;
}

// Null when libjpeg refuses the bytes.
std::unique_ptr<Expected> jpegReference(const std::string& bytes, int* width, int* height) {
  std::vector<uint8_t> out;
  // Zero-initialising keeps the struct in a known state before the error manager is attached. The
  // manager must be attached before jpeg_create_decompress can report anything.
  RefDecode r{};
  r.out = &out;
  r.bytes = &bytes;
  r.cinfo.err = jpeg_std_error(&r.err.mgr);
  r.err.mgr.error_exit = refErrorExit;
  r.err.mgr.emit_message = refQuiet;
  // Empty input is refused here without calling libjpeg.
  const bool ok = !bytes.empty() && refDecodeRun(&r);
  // It is destroyed on both paths, including after a jump out of the decode.
  jpeg_destroy_decompress(&r.cinfo);
  if (!ok) return nullptr;
  *width = r.width;
  *height = r.height;
  return std::make_unique<Expected>(Expected{false, out});
}

JpegFixture jpegFixture(int components, int width, int height, uint32_t seed) {
  JpegFixture s;
  s.width = width;
  s.height = height;
  s.components = components;
  s.pixels = gradientNoise(width, height, components, seed);
  return s;
}

// Returns the offset of the first entropy-coded byte: the first SOS marker's position, plus 2,
// plus its big-endian segment length, which counts its own two bytes. E.g. SOS at 600 with length
// 12 gives 614. With no SOS it returns 0.
size_t scanStart(const std::string& jpeg) {
  const size_t sos = jpeg.find("\xFF\xDA");
  return sos == std::string::npos ? 0 : sos + 2 + (uint8_t(jpeg[sos + 2]) << 8 | uint8_t(jpeg[sos + 3]));
}

TEST(ImageLoadJpeg, EveryKindDecodesAsLibjpegDecodesIt) {
  const std::string baseline = writeJpeg(jpegFixture(3, 37, 29, 1));
  JpegFixture grey = jpegFixture(1, 21, 18, 2), cmyk = jpegFixture(4, 19, 23, 3), progressive = jpegFixture(3, 40, 33, 4),
           restart = jpegFixture(3, 48, 40, 5);
  JpegFixture plainCmyk = cmyk, ycck = cmyk;
  plainCmyk.adobeMarker = false;
  ycck.ycck = true;
  progressive.progressive = true;
  restart.restartRows = 1;
  std::string corrupt = baseline;
  // Twenty bytes starting 40 bytes into the first scan's data are scrambled. libjpeg still decodes
  // this, and the loader must produce the same bytes.
  for (size_t i = scanStart(baseline) + 40; i < scanStart(baseline) + 60; ++i) corrupt[i] = char(corrupt[i] * 7 + 3);
  ASSERT_LT(scanStart(baseline) + 60, baseline.size());

  const std::vector<std::pair<std::string, std::string>> table = {
      {"baseline", baseline},
      {"grey", writeJpeg(grey)},
      {"CMYK with Adobe marker", writeJpeg(cmyk)},
      {"CMYK without Adobe marker", writeJpeg(plainCmyk)},
      {"YCCK", writeJpeg(ycck)},
      {"progressive", writeJpeg(progressive)},
      {"restart markers", writeJpeg(restart)},
      {"truncated", baseline.substr(0, baseline.size() * 6 / 10)},
      {"corrupt entropy data", corrupt},
  };
  ImageLog log;
  ImageFolder folder("jpeg_table");
  for (const auto& [name, bytes] : table) {
    SCOPED_TRACE(name);
    int w = 0, h = 0;
    std::unique_ptr<Expected> e = jpegReference(bytes, &w, &h);
    // Every entry, truncated and corrupt ones included, must decode in libjpeg. Otherwise there is
    // nothing to compare against.
    ASSERT_TRUE(e);
    folder.add("t.jpg", bytes);
    std::unique_ptr<CImage> image = imageLoad("t.jpg");
    ASSERT_TRUE(image);
    EXPECT_FALSE(image->hasAlpha);
    EXPECT_EQ(image->width, w);
    EXPECT_EQ(image->height, h);
    EXPECT_EQ(pixelsOf(*image), e->pixels);
  }
  // Recovered faults must not show up as warnings.
  EXPECT_TRUE(log.warnings().empty());
}

TEST(ImageLoadJpeg, RefusalsAndLimits) {
  ImageFolder folder("jpeg_refused");
  const std::string png = writePng(randomPng(PNG_COLOR_TYPE_RGB, 8, 4, 4, 1));
  folder.add("empty.jpg", "");
  folder.add("png.jpg", png);
  folder.add("big.JPEG", writeJpeg(jpegFixture(3, 40, 40, 7)));
  folder.add("small.jpeg", writeJpeg(jpegFixture(3, 40, 25, 7)));
  ImageLog log;
  EXPECT_FALSE(imageLoad("empty.jpg"));
  EXPECT_FALSE(imageLoad("png.jpg"));
  // The empty file is refused without a warning. PNG bytes under a jpg name reach libjpeg, and its
  // refusal is logged with the file name.
  EXPECT_EQ(log.warnings(), std::vector<std::string>{"[read_jpeg_file] File png.jpg: Not a JPEG file: starts with 0x89 0x50\n"});
  log.entries.clear();
  // The same limits as the PNG test apply: 1600 pixels is refused and 1000 accepted, whatever the
  // extension's case.
  LimitsScope lowered({64, 1000});
  EXPECT_FALSE(imageLoad("big.JPEG"));
  EXPECT_TRUE(imageLoad("small.jpeg"));
  EXPECT_EQ(log.warnings(), std::vector<std::string>{"[read_jpeg_file] File big.JPEG is too large (40 x 40)\n"});
}

TEST(ImageLoadJpeg, LibjpegsMessagesGoToTheLogWithTheFileName) {
  const std::string baseline = writeJpeg(jpegFixture(3, 37, 29, 1));
  const size_t sos = baseline.find("\xFF\xDA");
  ASSERT_NE(sos, std::string::npos);
  struct Case {
    std::string name, bytes;
    bool decodes;
    std::string tag, text;  // the log line's tag and what it holds after the file name
  };
  // A warning (the picture still decodes) is a plain line; an error that ends the read a warning.
  const Case cases[] = {
      {"cut.jpg", baseline.substr(0, baseline.size() * 6 / 10), true, "    ", "Premature end of JPEG file"},
      {"nosos.jpg", baseline.substr(0, sos) + "\xFF\xD9", false, "warn", "missing SOS marker"},
      {"text.jpg", "not a picture at all", false, "warn", "Not a JPEG file"},
  };
  for (const Case& c : cases) {
    LogCapture log;
    testing::internal::CaptureStderr();
    std::unique_ptr<CImage> image =
        imageDecodeJpeg(reinterpret_cast<const unsigned char*>(c.bytes.data()), c.bytes.size(), c.name.c_str());
    // libjpeg's own messages must reach the log and not stderr.
    EXPECT_EQ(testing::internal::GetCapturedStderr(), "") << c.name;
    EXPECT_EQ(bool(image), c.decodes) << c.name;
    const std::vector<std::string> lines = log.lines();
    ASSERT_EQ(lines.size(), 1u) << c.name << ":\n" << log.text();
    EXPECT_EQ(lines[0].substr(0, 4), c.tag) << lines[0];
    EXPECT_EQ(lines[0].find(": [read_jpeg_file] File " + c.name + ": "), 4u) << lines[0];
    EXPECT_NE(lines[0].find(c.text), std::string::npos) << lines[0];
  }
}

TEST(ImageLoadJpeg, AFileWithThousandsOfScansIsStopped) {
  JpegFixture fixture = jpegFixture(3, 16, 16, 8);
  fixture.progressive = true;
  const std::string jpeg = writeJpeg(fixture);
  // Repeat the last scan (a refinement scan: libjpeg only warns about the bogus progression).
  const size_t lastScan = jpeg.rfind("\xFF\xDA");
  // The last FF D9 is the end marker, so every copy is placed before it and a new one is added
  // after.
  const size_t end = jpeg.rfind("\xFF\xD9");
  ASSERT_LT(lastScan, end);
  std::string many = jpeg.substr(0, end);
  for (int i = 0; i < 1100; ++i) many += jpeg.substr(lastScan, end - lastScan);
  many += "\xFF\xD9";
  int w, h;
  ASSERT_TRUE(jpegReference(many, &w, &h)) << "without a scan limit the file decodes";

  ImageLog log;
  std::unique_ptr<CImage> image = imageDecodeJpeg(reinterpret_cast<const unsigned char*>(many.data()), many.size(), "many.jpg");
  EXPECT_FALSE(image);
  EXPECT_EQ(log.warnings(), std::vector<std::string>{"[read_jpeg_file] File many.jpg has more than 1000 scans\n"});
}

TEST(ImageLoad, ACancelledLoadStopsSilently) {
  const std::string png = writePng(randomPng(PNG_COLOR_TYPE_RGB, 8, 8, 8, 1));
  const std::string jpeg = writeJpeg(jpegFixture(3, 8, 8, 1));
  auto bytes = [](const std::string& s) { return reinterpret_cast<const unsigned char*>(s.data()); };
  ImageLog log;
  // One flag is shared by both decoders. Set to true, it must make each refuse without adding any
  // log entry.
  ImageCancel cancel{false};
  EXPECT_TRUE(imageDecodePng(bytes(png), png.size(), "a.png", &cancel));
  EXPECT_TRUE(imageDecodeJpeg(bytes(jpeg), jpeg.size(), "a.jpg", &cancel));
  cancel = true;
  EXPECT_FALSE(imageDecodePng(bytes(png), png.size(), "a.png", &cancel));
  EXPECT_FALSE(imageDecodeJpeg(bytes(jpeg), jpeg.size(), "a.jpg", &cancel));
  EXPECT_TRUE(log.entries.empty());
}

}  // namespace
