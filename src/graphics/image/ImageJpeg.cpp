// JPEG through libjpeg, from memory (jpeg_mem_src: the file's bytes are all there is; past their
// end the library sees an end-of-image marker). libjpeg's messages go to the log with the file's
// name: the error that ends a read at level 2 like every refusal, a warning about a damaged file
// that still decodes (only the first of a file, as libjpeg's own policy has it) at level 1, in the
// file only. Errors longjmp to jpegDecodeRun, whose frame holds no object with a destructor; the
// caller's plain record owns the decompressor and the half-made image and frees both.
#include <algorithm>
#include <csetjmp>
#include <cstdio>

#include <jpeglib.h>

#include "foundation/Log.h"
#include "graphics/image/ImageIO.h"

namespace {

// A hostile progressive file can hold thousands of tiny scans, each a pass over the whole image.
constexpr int kJpegMaxScans = 1000;
constexpr int kJpegRowsPerRead = 16;

struct JpegError {
  jpeg_error_mgr mgr;
  jmp_buf jump;
  const char* name;  // the file, for messages
};

void jpegLogMessage(j_common_ptr cinfo, int level) {
  char text[JMSG_LENGTH_MAX];
  (*cinfo->err->format_message)(cinfo, text);
  logPrint(level, "[read_jpeg_file] File %s: %s\n", reinterpret_cast<JpegError*>(cinfo->err)->name, text);
}

// Warnings and trace lines, when libjpeg's emit_message lets them out.
void jpegOutputMessage(j_common_ptr cinfo) { jpegLogMessage(cinfo, LOG_INFO); }

void jpegErrorExit(j_common_ptr cinfo) {
  jpegLogMessage(cinfo, LOG_WARN);
  std::longjmp(reinterpret_cast<JpegError*>(cinfo->err)->jump, 1);
}

enum class JpegOutcome { Decoded, LibraryError, TooLarge, WrongType, NoMemory, TooManyScans, Cancelled };

struct JpegDecode;

struct JpegProgress {
  jpeg_progress_mgr mgr;
  JpegDecode* decode;
};

struct JpegDecode {
  jpeg_decompress_struct cinfo;
  JpegError error;
  JpegProgress progress;
  const unsigned char* bytes;
  size_t length;
  const ImageCancel* cancel;
  CImage* image;  // owned by the caller's record, also when a longjmp leaves it half-made
  JpegOutcome outcome;
};

// Called by the library between passes and rows: ends files with too many scans, and cancelled loads.
void jpegProgress(j_common_ptr cinfo) {
  JpegDecode* d = reinterpret_cast<JpegProgress*>(cinfo->progress)->decode;
  if (d->cinfo.input_scan_number > kJpegMaxScans) d->outcome = JpegOutcome::TooManyScans;
  else if (imageCancelled(d->cancel)) d->outcome = JpegOutcome::Cancelled;
  else return;
  std::longjmp(d->error.jump, 1);
}

inline unsigned char cmykChannel(unsigned c, unsigned k, bool inverted) {
  return static_cast<unsigned char>(inverted ? c * k / 255 : (255 - c) * (255 - k) / 255);
}

bool jpegDecodeRun(JpegDecode* d) {
  if (setjmp(d->error.jump)) return false;
  jpeg_decompress_struct* cinfo = &d->cinfo;
  jpeg_create_decompress(cinfo);
  cinfo->progress = &d->progress.mgr;
  jpeg_mem_src(cinfo, d->bytes, static_cast<unsigned long>(d->length));
  jpeg_read_header(cinfo, TRUE);
  if (!imageSizeAllowed(cinfo->image_width, cinfo->image_height)) {
    d->outcome = JpegOutcome::TooLarge;
    return false;
  }
  const bool cmyk = cinfo->jpeg_color_space == JCS_CMYK || cinfo->jpeg_color_space == JCS_YCCK;
  if (cmyk) cinfo->out_color_space = JCS_CMYK;
  else if (cinfo->jpeg_color_space == JCS_GRAYSCALE) cinfo->out_color_space = JCS_RGB;
  jpeg_start_decompress(cinfo);

  // Each row is written as three bytes per pixel: any other layout than RGB, or CMYK converted
  // through a row of its own, is refused before a row is read.
  const bool rgb = cinfo->out_color_space == JCS_RGB && cinfo->output_components == 3;
  const bool fourChannel = cmyk && cinfo->output_components == 4;
  if (!rgb && !fourChannel) {
    d->outcome = JpegOutcome::WrongType;
    return false;
  }
  if (!imageSizeAllowed(cinfo->output_width, cinfo->output_height)) {
    d->outcome = JpegOutcome::TooLarge;
    return false;
  }
  d->image = imageCreate(int(cinfo->output_width), int(cinfo->output_height), false).release();
  if (!d->image) {
    d->outcome = JpegOutcome::NoMemory;
    return false;
  }
  const size_t rowBytes = d->image->rowBytes();
  const bool inverted = cinfo->saw_Adobe_marker;
  JSAMPARRAY cmykRow =
      fourChannel ? (*cinfo->mem->alloc_sarray)(reinterpret_cast<j_common_ptr>(cinfo), JPOOL_IMAGE,
                                                 cinfo->output_width * 4, 1)
                  : nullptr;
  JSAMPROW rows[kJpegRowsPerRead];
  while (cinfo->output_scanline < cinfo->output_height) {
    if (imageCancelled(d->cancel)) {
      d->outcome = JpegOutcome::Cancelled;
      return false;
    }
    const JDIMENSION first = cinfo->output_scanline;
    if (!fourChannel) {
      const JDIMENSION count = std::min<JDIMENSION>(kJpegRowsPerRead, cinfo->output_height - first);
      for (JDIMENSION i = 0; i < count; ++i) rows[i] = d->image->data + size_t(first + i) * rowBytes;
      if (jpeg_read_scanlines(cinfo, rows, count) == 0) return false;  // a memory source never suspends
      continue;
    }
    if (jpeg_read_scanlines(cinfo, cmykRow, 1) != 1) return false;
    const unsigned char* src = cmykRow[0];
    unsigned char* dst = d->image->data + size_t(first) * rowBytes;
    for (JDIMENSION x = 0; x < cinfo->output_width; ++x, src += 4, dst += 3) {
      dst[0] = cmykChannel(src[0], src[3], inverted);
      dst[1] = cmykChannel(src[1], src[3], inverted);
      dst[2] = cmykChannel(src[2], src[3], inverted);
    }
  }
  jpeg_finish_decompress(cinfo);
  return true;
}

}  // namespace

std::unique_ptr<CImage> imageDecodeJpeg(const unsigned char* bytes, size_t length, const char* name,
                                        const ImageCancel* cancel) {
  if (!bytes || length == 0) return nullptr;
  JpegDecode d{};
  d.bytes = bytes;
  d.length = length;
  d.cancel = cancel;
  d.outcome = JpegOutcome::LibraryError;
  d.cinfo.err = jpeg_std_error(&d.error.mgr);
  d.error.mgr.error_exit = jpegErrorExit;
  d.error.mgr.output_message = jpegOutputMessage;
  d.error.name = name;
  d.progress.mgr.progress_monitor = jpegProgress;
  d.progress.decode = &d;

  const bool decoded = jpegDecodeRun(&d);
  jpeg_destroy_decompress(&d.cinfo);
  std::unique_ptr<CImage> image(d.image);
  if (decoded) return image;
  switch (d.outcome) {
    case JpegOutcome::TooLarge:
      logPrint(LOG_WARN, "[read_jpeg_file] File %s is too large (%u x %u)\n", name, unsigned(d.cinfo.image_width),
               unsigned(d.cinfo.image_height));
      break;
    case JpegOutcome::WrongType:
      logPrint(LOG_WARN, "[read_jpeg_file] File %s has %d colour components\n", name, d.cinfo.output_components);
      break;
    case JpegOutcome::NoMemory: logPrint(LOG_WARN, "[read_jpeg_file] Out of memory for %s\n", name); break;
    case JpegOutcome::TooManyScans:
      logPrint(LOG_WARN, "[read_jpeg_file] File %s has more than %d scans\n", name, kJpegMaxScans);
      break;
    case JpegOutcome::LibraryError:  // logged by jpegErrorExit
    case JpegOutcome::Cancelled:
    case JpegOutcome::Decoded: break;
  }
  return nullptr;
}
