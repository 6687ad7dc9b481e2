// PNG through libpng, from and to memory. libpng reports errors by longjmp to the frame that set
// png_jmpbuf, so that frame (pngDecodeRun, pngEncodeRun) holds no object with a destructor: its
// state lives in a plain record of the caller, which frees the library structures, the half-made
// image and the buffers whatever the outcome. The callbacks only copy bytes and never throw.
#include <png.h>

#include <cstdlib>
#include <cstring>

#include "foundation/Log.h"
#include "graphics/image/ImageIO.h"

namespace {

constexpr size_t kPngSignatureSize = 8;
// Ancillary chunks libpng keeps are refused above this size.
constexpr png_alloc_size_t kPngChunkLimit = 8u << 20;
// The one ancillary chunk the picture needs; the others (text, profiles, times) are skipped
// unread, so a huge or compressed one costs neither memory nor inflating.
const png_byte kPngKeptChunks[] = {'t', 'R', 'N', 'S', 0};

void pngError(png_structp png, png_const_charp) { png_longjmp(png, 1); }
void pngWarning(png_structp, png_const_charp) {}

// The sides an IHDR chunk right after the signature gives, or false when there is none.
bool pngHeaderSides(const unsigned char* bytes, size_t length, png_uint_32& width, png_uint_32& height) {
  constexpr size_t kIhdrEnd = kPngSignatureSize + 8 + 8;  // length, type, width, height
  if (length < kIhdrEnd || std::memcmp(bytes + kPngSignatureSize + 4, "IHDR", 4) != 0) return false;
  width = png_get_uint_32(bytes + kPngSignatureSize + 8);
  height = png_get_uint_32(bytes + kPngSignatureSize + 12);
  return true;
}

void pngLogTooLarge(const char* name, png_uint_32 width, png_uint_32 height) {
  logPrint(LOG_WARN, "[read_png_file] File %s is too large (%u x %u)\n", name, unsigned(width), unsigned(height));
}

struct PngSource {
  const unsigned char* bytes;
  size_t length;
  size_t pos;
};

void pngRead(png_structp png, png_bytep out, png_size_t count) {
  auto* src = static_cast<PngSource*>(png_get_io_ptr(png));
  if (count > src->length - src->pos) png_error(png, "read past the end of the data");
  std::memcpy(out, src->bytes + src->pos, count);
  src->pos += count;
}

enum class PngOutcome { Decoded, InitError, ReadError, TooLarge, WrongType, NoMemory, Cancelled };

struct PngDecode {
  png_structp png;
  png_infop info;
  PngSource source;
  const ImageCancel* cancel;
  CImage* image;  // owned by the caller's record, also when a longjmp leaves it half-made
  PngOutcome outcome;
  png_uint_32 width, height;
  size_t rowBytes;
};

// The layout follows from the colour type: palettes expand to RGB (RGBA with their tRNS), grey of
// any depth to 8-bit RGB (RGBA with its alpha channel), 16-bit channels are cut to their high byte.
void pngChooseTransforms(png_structp png, png_infop info) {
  const int colour = png_get_color_type(png, info);
  const int depth = png_get_bit_depth(png, info);
  if (colour == PNG_COLOR_TYPE_PALETTE) {
    png_set_palette_to_rgb(png);
    if (png_get_valid(png, info, PNG_INFO_tRNS)) png_set_tRNS_to_alpha(png);
  }
  if (colour == PNG_COLOR_TYPE_GRAY && depth < 8) png_set_expand_gray_1_2_4_to_8(png);
  if (depth == 16) png_set_strip_16(png);
  if (colour == PNG_COLOR_TYPE_GRAY || colour == PNG_COLOR_TYPE_GRAY_ALPHA) png_set_gray_to_rgb(png);
}

bool pngDecodeRun(PngDecode* d) {
  if (setjmp(png_jmpbuf(d->png))) return false;
  png_set_read_fn(d->png, &d->source, pngRead);
  png_set_sig_bytes(d->png, int(kPngSignatureSize));
  png_read_info(d->png, d->info);
  pngChooseTransforms(d->png, d->info);
  const int passes = png_set_interlace_handling(d->png);
  png_read_update_info(d->png, d->info);

  d->width = png_get_image_width(d->png, d->info);
  d->height = png_get_image_height(d->png, d->info);
  d->rowBytes = png_get_rowbytes(d->png, d->info);
  if (!imageSizeAllowed(d->width, d->height)) {
    d->outcome = PngOutcome::TooLarge;
    return false;
  }
  const int channels = png_get_channels(d->png, d->info);
  if (png_get_bit_depth(d->png, d->info) != 8 || (channels != 3 && channels != 4) ||
      d->rowBytes != size_t(d->width) * size_t(channels)) {
    d->outcome = PngOutcome::WrongType;
    return false;
  }
  d->image = imageCreate(int(d->width), int(d->height), channels == 4).release();
  if (!d->image) {
    d->outcome = PngOutcome::NoMemory;
    return false;
  }

  d->outcome = PngOutcome::ReadError;
  for (int pass = 0; pass < passes; ++pass) {
    for (png_uint_32 y = 0; y < d->height; ++y) {
      if (imageCancelled(d->cancel)) {
        d->outcome = PngOutcome::Cancelled;
        return false;
      }
      png_read_row(d->png, d->image->data + size_t(y) * d->rowBytes, nullptr);
    }
  }
  png_read_end(d->png, nullptr);
  d->outcome = PngOutcome::Decoded;
  return true;
}

struct PngSink {
  unsigned char* bytes;
  size_t length;
  size_t capacity;
};

void pngWrite(png_structp png, png_bytep data, png_size_t count) {
  auto* sink = static_cast<PngSink*>(png_get_io_ptr(png));
  if (count > sink->capacity - sink->length) {
    size_t capacity = sink->capacity ? sink->capacity : 65536;
    while (count > capacity - sink->length) {
      if (capacity > SIZE_MAX / 2) png_error(png, "PNG too large");
      capacity *= 2;
    }
    void* grown = std::realloc(sink->bytes, capacity);
    if (!grown) png_error(png, "out of memory");
    sink->bytes = static_cast<unsigned char*>(grown);
    sink->capacity = capacity;
  }
  std::memcpy(sink->bytes + sink->length, data, count);
  sink->length += count;
}

void pngFlush(png_structp) {}

struct PngEncode {
  png_structp png;
  png_infop info;
  PngSink sink;
  const CImage* image;  // RGB
};

bool pngEncodeRun(PngEncode* e) {
  if (setjmp(png_jmpbuf(e->png))) return false;
  png_set_write_fn(e->png, &e->sink, pngWrite, pngFlush);
  png_set_IHDR(e->png, e->info, png_uint_32(e->image->width), png_uint_32(e->image->height), 8, PNG_COLOR_TYPE_RGB,
               PNG_INTERLACE_NONE, PNG_COMPRESSION_TYPE_DEFAULT, PNG_FILTER_TYPE_DEFAULT);
  png_write_info(e->png, e->info);
  for (int y = 0; y < e->image->height; ++y) png_write_row(e->png, e->image->data + size_t(y) * e->image->rowBytes());
  png_write_end(e->png, nullptr);
  return true;
}

}  // namespace

std::unique_ptr<CImage> imageDecodePng(const unsigned char* bytes, size_t length, const char* name,
                                       const ImageCancel* cancel) {
  if (!bytes || length < kPngSignatureSize) return nullptr;
  if (png_sig_cmp(bytes, 0, kPngSignatureSize) != 0) {
    logPrint(LOG_WARN, "[read_png_file] File %s is not recognized as a PNG file\n", name);
    return nullptr;
  }
  PngDecode d{};
  // libpng refuses a side beyond the cap while it reads the header, in words that cannot be told
  // from a broken file; such a file is refused here as too large, as one over the pixel cap is.
  if (pngHeaderSides(bytes, length, d.width, d.height) && d.width > 0 && d.height > 0 &&
      !imageSizeAllowed(d.width, d.height)) {
    pngLogTooLarge(name, d.width, d.height);
    return nullptr;
  }
  d.source = {bytes, length, kPngSignatureSize};
  d.cancel = cancel;
  d.outcome = PngOutcome::InitError;
  d.png = png_create_read_struct(PNG_LIBPNG_VER_STRING, nullptr, pngError, pngWarning);
  if (!d.png) {
    logPrint(LOG_WARN, "[read_png_file] png_create_read_struct failed\n");
    return nullptr;
  }
  d.info = png_create_info_struct(d.png);
  if (!d.info) {
    png_destroy_read_struct(&d.png, nullptr, nullptr);
    logPrint(LOG_WARN, "[read_png_file] png_create_info_struct failed\n");
    return nullptr;
  }
  const ImageLimits limits = imageGetLimits();
  png_set_user_limits(d.png, png_uint_32(limits.maxSide), png_uint_32(limits.maxSide));
  png_set_chunk_malloc_max(d.png, kPngChunkLimit);
  png_set_keep_unknown_chunks(d.png, PNG_HANDLE_CHUNK_NEVER, nullptr, -1);
  png_set_keep_unknown_chunks(d.png, PNG_HANDLE_CHUNK_AS_DEFAULT, kPngKeptChunks, 1);

  const bool decoded = pngDecodeRun(&d);
  png_destroy_read_struct(&d.png, &d.info, nullptr);
  std::unique_ptr<CImage> image(d.image);
  if (decoded) return image;
  image.reset();
  switch (d.outcome) {
    case PngOutcome::InitError: logPrint(LOG_WARN, "[read_png_file] Error during init_io\n"); break;
    case PngOutcome::ReadError: logPrint(LOG_WARN, "[read_png_file] Error during read_image\n"); break;
    case PngOutcome::TooLarge: pngLogTooLarge(name, d.width, d.height); break;
    case PngOutcome::WrongType:
      logPrint(LOG_WARN, "PNG file wrong type (%d bpp)!\n", d.width ? int(d.rowBytes / d.width) : 0);
      break;
    case PngOutcome::NoMemory: logPrint(LOG_WARN, "[read_png_file] Out of memory for %s\n", name); break;
    case PngOutcome::Cancelled:
    case PngOutcome::Decoded: break;
  }
  return nullptr;
}

std::string imageEncodePng(const CImage& image) {
  std::unique_ptr<CImage> rgb;
  const CImage* source = &image;
  if (image.hasAlpha) {
    rgb = imageCopyWithoutAlpha(image);
    if (!rgb) return {};
    source = rgb.get();
  }
  PngEncode e{};
  e.image = source;
  e.png = png_create_write_struct(PNG_LIBPNG_VER_STRING, nullptr, pngError, pngWarning);
  if (!e.png) return {};
  e.info = png_create_info_struct(e.png);
  const bool encoded = e.info && pngEncodeRun(&e);
  png_destroy_write_struct(&e.png, &e.info);
  std::string out;
  if (encoded) out.assign(reinterpret_cast<const char*>(e.sink.bytes), e.sink.length);
  std::free(e.sink.bytes);
  return out;
}
