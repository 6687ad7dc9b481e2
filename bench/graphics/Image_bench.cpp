// Pictures: decoding from memory beside a minimal direct decode of the same bytes (libpng with the
// same expansions, libjpeg into one buffer), imageLoad through an archive, and the operations in
// pixels per second beside memcpy and a naive O(radius) blur. The budget pair shows how long a
// work budget of image functions takes beside a budget of plain script loops.
#include <benchmark/benchmark.h>

#include <csetjmp>
#include <cstring>
#include <filesystem>
#include <memory>
#include <string>
#include <unistd.h>
#include <vector>

#include <jpeglib.h>
#include <png.h>

#include "foundation/fileSystem.h"
#include "graphics/image/ImageIO.h"
#include "graphics/image/ImageTweak.h"
#include "lumpackWriter.h"
#include "script/ScriptInterpreter.h"
#include "support/ImageWriters.h"

namespace {

// Side length of every square test picture, so most benchmarks report kSide * kSide = 1,048,576
// pixels per iteration.
constexpr int kSide = 1024;

// Builds a kSide x kSide PNG of the given libpng colour type from gradientNoise. RGBA takes 4
// channels and RGB takes 3. Any other type, here the palette, takes 1, so the palette file's
// samples are one-byte indices.
std::string pngOf(int colourType) {
  PngFixture s;
  s.width = s.height = kSide;
  s.colourType = colourType;
  const int channels = colourType == PNG_COLOR_TYPE_RGBA ? 4 : colourType == PNG_COLOR_TYPE_RGB ? 3 : 1;
  const std::vector<uint8_t> px = gradientNoise(kSide, kSide, channels, 1);
  if (colourType == PNG_COLOR_TYPE_PALETTE) {
    // A palette of 256 three-byte entries (i, 255 - i, i * 7 cut to a byte; i = 40 gives 280 mod
    // 256 = 24), so every one-byte index the noise can hold has an entry.
    for (int i = 0; i < 256; ++i) s.palette.insert(s.palette.end(), {uint8_t(i), uint8_t(255 - i), uint8_t(i * 7)});
  }
  s.samples.assign(px.begin(), px.end());
  return writePng(s);
}

// A three-component JPEG at quality 90, baseline or progressive by the flag, from the same kind of
// noise as the PNGs.
std::string jpegOf(bool progressive) {
  JpegFixture s;
  s.width = s.height = kSide;
  s.components = 3;
  s.pixels = gradientNoise(kSide, kSide, 3, 2);
  s.quality = 90;
  s.progressive = progressive;
  return writeJpeg(s);
}

// The files are a function-local static, so all five are encoded once, on the first call, and the
// returned references stay valid. Index order matches kSampleNames: 0 to 2 are PNG and 3 and 4 are
// JPEG, which the decode benchmarks test with range >= 3. which must be in 0..4.
const std::string& sample(int which) {
  static const std::string files[] = {pngOf(PNG_COLOR_TYPE_RGB), pngOf(PNG_COLOR_TYPE_RGBA),
                                      pngOf(PNG_COLOR_TYPE_PALETTE), jpegOf(false), jpegOf(true)};
  return files[which];
}
const char* const kSampleNames[] = {"png_rgb", "png_rgba", "png_palette", "jpeg_baseline", "jpeg_progressive"};

// Views the string's bytes as the unsigned char pointer both decoders take, without copying them.
const unsigned char* bytesOf(const std::string& s) { return reinterpret_cast<const unsigned char*>(s.data()); }

void setPixels(benchmark::State& state, double pixelsPerIteration) {
  // kIsIterationInvariantRate multiplies the value by the iteration count and divides by the
  // elapsed time, so the counter reads as millions of pixels per second.
  state.counters["Mpix/s"] = benchmark::Counter(pixelsPerIteration / 1e6, benchmark::Counter::kIsIterationInvariantRate);
}

// ---- the peers: minimal direct decodes ----

struct MemReader {
  // Cursor into the in-memory PNG, with the bytes still unread in left.
  const unsigned char* p;
  size_t left;
};
// libpng read callback that hands out the next n bytes and advances the cursor. A request past the
// end calls png_error, which longjmps back to the setjmp in directPngRun.
void memRead(png_structp png, png_bytep out, png_size_t n) {
  auto* r = static_cast<MemReader*>(png_get_io_ptr(png));
  if (n > r->left) png_error(png, "eof");
  std::memcpy(out, r->p, n);
  r->p += n;
  r->left -= n;
}

// Each peer decode makes a fresh output array, as a decoder that hands out a new picture must.
std::unique_ptr<unsigned char[]> g_peerOut;

bool directPngRun(png_structp png, png_infop info, MemReader* reader) {
  // The error return point for libpng: a png_error from any later call makes setjmp return nonzero
  // here, and the run reports false.
  if (setjmp(png_jmpbuf(png))) return false;
  png_set_read_fn(png, reader, memRead);
  png_read_info(png, info);
  // The palette is expanded to RGB. png_read_update_info must follow the transform so that
  // rowbytes gives the expanded row: 1024 * 3 = 3072 bytes rather than 1024.
  if (png_get_color_type(png, info) == PNG_COLOR_TYPE_PALETTE) png_set_palette_to_rgb(png);
  png_read_update_info(png, info);
  const size_t row = png_get_rowbytes(png, info);
  const png_uint_32 h = png_get_image_height(png, info);
  // One contiguous buffer of row * h bytes replaces and frees the previous run's output. The row
  // pointer table points into it for png_read_image.
  g_peerOut.reset(new unsigned char[row * h]);
  std::vector<png_bytep> rows(h);
  for (png_uint_32 y = 0; y < h; ++y) rows[y] = g_peerOut.get() + y * row;
  png_read_image(png, rows.data());
  png_read_end(png, nullptr);
  return true;
}

// The read and info structs are destroyed after the guarded run whether it succeeded or not, so a
// failed decode frees them too.
bool directPng(const std::string& file) {
  png_structp png = png_create_read_struct(PNG_LIBPNG_VER_STRING, nullptr, nullptr, nullptr);
  png_infop info = png_create_info_struct(png);
  MemReader reader{bytesOf(file), file.size()};
  const bool ok = directPngRun(png, info, &reader);
  png_destroy_read_struct(&png, &info, nullptr);
  return ok;
}

// The JPEG peer decodes one scanline per call into a single buffer of output_width *
// output_components bytes per row. It uses libjpeg's standard error manager, whose fatal errors
// exit the program, so the function returns true whenever it returns.
bool directJpeg(const std::string& file) {
  jpeg_decompress_struct cinfo;
  jpeg_error_mgr err;
  cinfo.err = jpeg_std_error(&err);
  jpeg_create_decompress(&cinfo);
  jpeg_mem_src(&cinfo, bytesOf(file), file.size());
  jpeg_read_header(&cinfo, TRUE);
  jpeg_start_decompress(&cinfo);
  const size_t row = size_t(cinfo.output_width) * cinfo.output_components;
  g_peerOut.reset(new unsigned char[row * cinfo.output_height]);
  while (cinfo.output_scanline < cinfo.output_height) {
    // output_scanline grows by the lines each read returns, so every call writes at the row it
    // indexes.
    JSAMPROW p = g_peerOut.get() + cinfo.output_scanline * row;
    jpeg_read_scanlines(&cinfo, &p, 1);
  }
  jpeg_finish_decompress(&cinfo);
  jpeg_destroy_decompress(&cinfo);
  return true;
}

void BM_Decode(benchmark::State& state) {
  const std::string& file = sample(int(state.range(0)));
  const bool jpeg = state.range(0) >= 3;
  for (auto _ : state) {
    // The picture made in each iteration is freed at that iteration's end, so its allocation is
    // part of the timing.
    std::unique_ptr<CImage> image = jpeg ? imageDecodeJpeg(bytesOf(file), file.size(), "bench")
                                         : imageDecodePng(bytesOf(file), file.size(), "bench");
    benchmark::DoNotOptimize(image.get());
  }
  state.SetLabel(kSampleNames[state.range(0)]);
  setPixels(state, double(kSide) * kSide);
}

void BM_DecodeDirectPeer(benchmark::State& state) {
  // Same files, label and pixel counter as BM_Decode, decoded by the minimal peers so the two rows
  // compare directly.
  const std::string& file = sample(int(state.range(0)));
  const bool jpeg = state.range(0) >= 3;
  for (auto _ : state) benchmark::DoNotOptimize(jpeg ? directJpeg(file) : directPng(file));
  state.SetLabel(kSampleNames[state.range(0)]);
  setPixels(state, double(kSide) * kSide);
}

// imageLoad through the virtual file system: a stored archive member is copied out, checked and
// decoded.
void BM_ImageLoadFromArchive(benchmark::State& state) {
  // The process id in the directory name keeps concurrent runs from sharing one archive.
  const std::string base = "/tmp/vireluma_image_bench_" + std::to_string(::getpid()) + "/";
  std::filesystem::create_directories(base);
  LumpackArchive archive;
  LumpackMember member;
  member.name = "tex/bench.png";
  member.data.assign(sample(0).begin(), sample(0).end());
  archive.members.push_back(member);
  // Writes an archive whose only member is the RGB sample as "tex/bench.png". The file-system
  // reset comes before vfileInit and again before the directory is removed, bracketing this
  // benchmark's use of it.
  lumpackWrite(archive, base + "bench.lumarch");
  vfileResetForTests();
  vfileInit(base);
  for (auto _ : state) {
    // Each iteration resolves the path through the file system, then reads and decodes the member.
    std::unique_ptr<CImage> image = imageLoad("tex/bench.png");
    benchmark::DoNotOptimize(image.get());
  }
  vfileResetForTests();
  std::filesystem::remove_all(base);
  state.SetLabel("png_rgb");
  setPixels(state, double(kSide) * kSide);
}

// ---- operations ----

std::unique_ptr<CImage> benchImage(bool alpha) {
  std::unique_ptr<CImage> image = imageCreate(kSide, kSide, alpha);
  const std::vector<uint8_t> px = gradientNoise(kSide, kSide, alpha ? 4 : 3, 3);
  // The copy fills image->data with exactly kSide * kSide * channels packed bytes of noise.
  std::memcpy(image->data, px.data(), px.size());
  return image;
}

void BM_Blur(benchmark::State& state) {
  std::unique_ptr<CImage> image = benchImage(true);
  const int radius = int(state.range(0));
  // The same picture is passed on every iteration, so later iterations blur the previous result.
  // Radius 1024 equals kSide.
  for (auto _ : state) imageBlur(*image, radius, true, true, true, true);
  setPixels(state, double(kSide) * kSide);
}

// The blur as written: each window summed afresh (O(radius) per pixel), into a second buffer.
void naiveBlur(const unsigned char* src, unsigned char* tmp, unsigned char* out, int w, int h, int r) {
  // Two passes: horizontal from src into tmp, then vertical from tmp into out, four bytes per
  // pixel. The window for position at is [at - r + 1, at + r], clipped to the image. With r = 4, x
  // = 0 gives lo 0 and hi 4, five samples. x = 100 gives 97 to 104, eight samples.
  for (int pass = 0; pass < 2; ++pass) {
    const unsigned char* in = pass ? tmp : src;
    unsigned char* to = pass ? out : tmp;
    for (int y = 0; y < h; ++y)
      for (int x = 0; x < w; ++x) {
        const int at = pass ? y : x, n = pass ? h : w;
        const int lo = std::max(at - r + 1, 0), hi = std::min(at + r, n - 1);
        for (int c = 0; c < 4; ++c) {
          unsigned sum = 0;
          // At most 2r bytes of up to 255 are summed, so the unsigned total cannot overflow for
          // the radii registered.
          for (int j = lo; j <= hi; ++j) sum += in[((pass ? j : y) * size_t(w) + (pass ? x : j)) * 4 + c];
          // The integer mean truncates; for example, a sum of 1021 over 4 samples gives 255.
          to[(size_t(y) * w + x) * 4 + c] = static_cast<unsigned char>(sum / unsigned(hi - lo + 1));
        }
      }
  }
}

// Registered with radii 1, 4 and 64 only, while BM_Blur also runs 1024. At 1024 this peer would
// sum up to 2048 samples per channel per pixel.
void BM_BlurNaivePeer(benchmark::State& state) {
  std::unique_ptr<CImage> image = benchImage(true);
  std::vector<unsigned char> tmp(image->byteSize()), out(image->byteSize());
  for (auto _ : state) {
    naiveBlur(image->data, tmp.data(), out.data(), kSide, kSide, int(state.range(0)));
    benchmark::DoNotOptimize(out.data());
  }
  setPixels(state, double(kSide) * kSide);
}

void BM_ColourMatrix(benchmark::State& state) {
  // range(0) picks the RGB picture (0) or the RGBA picture (1).
  std::unique_ptr<CImage> image = benchImage(state.range(0) != 0);
  // hue(0.3) with a grey-ish alpha row: every coefficient in use.
  const int m[20] = {180, 76, 0, 0, 3, 0, 180, 76, 0, -2, 76, 0, 180, 0, 1, 0, 0, 0, 250, 4};
  // The same picture is transformed on every iteration, so each run starts from the previous
  // result.
  for (auto _ : state) imageColourMatrix(*image, m);
  state.SetLabel(state.range(0) ? "rgba" : "rgb");
  setPixels(state, double(kSide) * kSide);
}

void BM_ResizeNearest(benchmark::State& state) {
  std::unique_ptr<CImage> image = benchImage(true);
  for (auto _ : state) {
    // Shrinks to 1000 x 1000 and then restores kSide, so every iteration starts from the same
    // size. The pixel count is both outputs: 1,000,000 + 1,048,576.
    imageResize(*image, 1000, 1000);
    imageResize(*image, kSide, kSide);
  }
  setPixels(state, 1000.0 * 1000 + double(kSide) * kSide);
}

void BM_Flip(benchmark::State& state) {
  std::unique_ptr<CImage> image = benchImage(true);
  for (auto _ : state) {
    imageFlip(*image);
    benchmark::DoNotOptimize(image->data);
  }
  setPixels(state, double(kSide) * kSide);
}

void BM_MemcpyPeer(benchmark::State& state) {
  // The floor for one whole-picture pass: a single copy of byteSize bytes.
  std::unique_ptr<CImage> image = benchImage(true);
  std::vector<unsigned char> out(image->byteSize());
  for (auto _ : state) {
    std::memcpy(out.data(), image->data, out.size());
    benchmark::DoNotOptimize(out.data());
  }
  setPixels(state, double(kSide) * kSide);
}

// ---- the work budget: one budget of image functions beside one of script loops ----

void BM_BudgetOfScriptLoops(benchmark::State& state) {
  for (auto _ : state) {
    // A fresh interpreter runs 8000 x 8000 = 64,000,000 empty iterations, the budget of script
    // loops. A CScriptException is thrown by pointer, so it is caught and deleted.
    CScriptInterpreter js;
    try {
      js.execute("for (var i = 0; i < 8000; i++) for (var j = 0; j < 8000; j++) { }");
    } catch (CScriptException* e) {
      delete e;
    }
  }
}

void BM_BudgetOfImageWork(benchmark::State& state) {
  // Each script loops forever, so imageTweak returns only when the work budget stops it. range(0)
  // picks blur, hue or scale.
  const char* const scripts[] = {"while (1) blur(64);", "while (1) hue(0.5);", "while (1) scale(1000,1000);"};
  std::unique_ptr<CImage> image = benchImage(true);
  for (auto _ : state) imageTweak(*image, scripts[state.range(0)]);
  state.SetLabel(scripts[state.range(0)]);
}

}  // namespace

// DenseRange(0, 4) covers the five samples in sample()'s order.
BENCHMARK(BM_Decode)->DenseRange(0, 4)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_DecodeDirectPeer)->DenseRange(0, 4)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_ImageLoadFromArchive)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_Blur)->Arg(1)->Arg(4)->Arg(64)->Arg(1024)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_BlurNaivePeer)->Arg(1)->Arg(4)->Arg(64)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_ColourMatrix)->Arg(0)->Arg(1)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_ResizeNearest)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_Flip)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_MemcpyPeer)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_BudgetOfScriptLoops)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_BudgetOfImageWork)->DenseRange(0, 2)->Unit(benchmark::kMillisecond);
BENCHMARK_MAIN();
