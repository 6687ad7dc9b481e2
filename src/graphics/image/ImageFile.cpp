// Files in and out: the readers over the virtual file system, the TGA reader, and saving.
#include <cstring>
#include <new>

#include "foundation/Strings.h"
#include "foundation/fileSystem.h"
#include "graphics/image/ImageIO.h"
#include "platform/ReplaceFile.h"

namespace {

using Decoder = std::unique_ptr<CImage> (*)(const unsigned char*, size_t, const char*, const ImageCancel*);

// The whole file is loaded into an owned buffer that is freed when this returns, so the decoder
// must not keep the pointer. A missing or empty file gives null without calling the decoder.
std::unique_ptr<CImage> readFile(const std::string& path, const ImageCancel* cancel, Decoder decode) {
  unsigned int length = 0;
  std::unique_ptr<char[]> bytes(vfileLoad(path, &length));
  if (!bytes || length == 0) return nullptr;
  return decode(reinterpret_cast<const unsigned char*>(bytes.get()), length, path.c_str(), cancel);
}

// Reads a two-byte little-endian field, the byte order of TGA header fields.
inline unsigned readLe16(const unsigned char* p) { return unsigned(p[0]) | unsigned(p[1]) << 8; }

// 18-byte header, then width x height B, G, R bytes, first row the top row.
std::string encodeTga(const CImage& image) {
  // The header holds each side in 16 bits. A larger side returns an empty string, which encodeFor
  // reports as an encoding failure.
  if (image.width > 0xFFFF || image.height > 0xFFFF) return {};
  const size_t pixels = size_t(image.width) * size_t(image.height);
  std::string out(18 + pixels * 3, '\0');
  unsigned char* p = reinterpret_cast<unsigned char*>(out.data());
  // Image type 2 is uncompressed true colour; byte 16 sets 24 bits per pixel, and bit 0x20 of byte
  // 17 marks the top row as first, matching CImage's row order.
  p[2] = 2;
  p[12] = uint8_t(image.width);
  p[13] = uint8_t(image.width >> 8);
  p[14] = uint8_t(image.height);
  p[15] = uint8_t(image.height >> 8);
  p[16] = 24;
  p[17] = 0x20;
  const size_t bpp = size_t(image.bytesPerPixel());
  const unsigned char* src = image.data;
  p += 18;
  // The source is stepped by its own pixel size, so any alpha byte is dropped and B, G, R are
  // written.
  for (size_t i = 0; i < pixels; ++i, src += bpp, p += 3) {
    p[0] = src[2];
    p[1] = src[1];
    p[2] = src[0];
  }
  return out;
}

}  // namespace

std::unique_ptr<CImage> read_png_file(const std::string& path, const ImageCancel* cancel) {
  return readFile(path, cancel, imageDecodePng);
}

std::unique_ptr<CImage> read_jpeg_file(const std::string& path, const ImageCancel* cancel) {
  return readFile(path, cancel, imageDecodeJpeg);
}

// Chosen by the lower-cased extension only. Any other name gives null without reading the file.
std::unique_ptr<CImage> imageLoad(const std::string& path, const ImageCancel* cancel) {
  const std::string lower = strToLower(path);
  if (strEndsWith(lower, ".png")) return read_png_file(path, cancel);
  if (strEndsWith(lower, ".jpg") || strEndsWith(lower, ".jpeg")) return read_jpeg_file(path, cancel);
  return nullptr;
}

// Reads from the file's current position, and the result is always RGBA.
std::unique_ptr<CImage> imageReadTga(FILE* file) {
  unsigned char header[18];
  if (!file || std::fread(header, 1, sizeof header, file) != sizeof header) return nullptr;
  const int type = header[2], bits = header[16];
  // Only header types 1 and 2 with 24 or 32 bits are read; anything else gives null.
  if ((type != 1 && type != 2) || (bits != 24 && bits != 32)) return nullptr;
  // The image-id field, and a colour map when one is declared, come before the pixels.
  size_t skip = header[0];
  // The colour map is skipped as entry count (bytes 5-6) times entry bits (byte 7) rounded up to
  // whole bytes. For example, 256 entries of 24 bits skip 768 bytes.
  if (header[1] == 1) skip += size_t(readLe16(header + 5)) * ((size_t(header[7]) + 7) / 8);
  if (skip && std::fseek(file, long(skip), SEEK_CUR) != 0) return nullptr;
  const int width = int(readLe16(header + 12)), height = int(readLe16(header + 14));
  // A side of 0 is refused by imageCreate; the row buffer then stays null and the read returns
  // null.
  std::unique_ptr<CImage> image = imageCreate(width, height, true);
  const size_t bpp = size_t(bits / 8);
  std::unique_ptr<unsigned char[]> row(image ? new (std::nothrow) unsigned char[size_t(width) * bpp] : nullptr);
  if (!row) return nullptr;
  // Without the top-first bit, rows arrive bottom-up and are stored from the last row upward.
  const bool topFirst = (header[17] & 0x20) != 0;
  for (int i = 0; i < height; ++i) {
    // A short read drops the partly filled image and returns null.
    if (std::fread(row.get(), bpp, size_t(width), file) != size_t(width)) return nullptr;
    unsigned char* dst = image->data + size_t(topFirst ? i : height - 1 - i) * image->rowBytes();
    const unsigned char* src = row.get();
    for (int x = 0; x < width; ++x, src += bpp, dst += 4) {
      dst[0] = src[2];
      dst[1] = src[1];
      dst[2] = src[0];
      // 24-bit pixels are given opaque alpha.
      dst[3] = bpp == 4 ? src[3] : 255;
    }
  }
  return image;
}

namespace {

// The file's bytes by the path's extension; empty, with the cause in `error`, when there are none.
std::string encodeFor(const CImage& image, const std::string& path, std::string* error) {
  const std::string lower = strToLower(path);
  std::string bytes;
  if (strEndsWith(lower, ".png"))
    bytes = imageEncodePng(image);
  else if (strEndsWith(lower, ".tga"))
    bytes = encodeTga(image);
  else if (error)
    *error = "not a .png or .tga name";
  // The general cause is set only when no cause is already there, so a caller must pass an empty
  // string to get this message.
  if (bytes.empty() && error && error->empty()) *error = "the picture could not be encoded";
  return bytes;
}

}  // namespace

bool imageSave(const CImage& image, const std::string& path, std::string* error) {
  const std::string bytes = encodeFor(image, path, error);
  // Short-circuits, so nothing is written when encoding produced no bytes.
  return !bytes.empty() && sysReplaceFile(path, bytes.data(), bytes.size(), error);
}

ImageSaveResult imageSaveNew(const CImage& image, const std::string& path, std::string* error) {
  const std::string bytes = encodeFor(image, path, error);
  if (bytes.empty()) return ImageSaveResult::Failed;
  // Written and Taken are passed on as Saved and Taken; any other result becomes Failed.
  switch (sysWriteNewFile(path, bytes.data(), bytes.size(), error)) {
    case NewFileResult::Written: return ImageSaveResult::Saved;
    case NewFileResult::Taken: return ImageSaveResult::Taken;
    default: return ImageSaveResult::Failed;
  }
}
