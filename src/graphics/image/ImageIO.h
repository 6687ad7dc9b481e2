// Reading PNG and JPEG pictures from the virtual file system, and writing PNG and TGA files.
//
// Each reader is vfileLoad plus a decoder over the bytes; the decoders are public so the fuzz
// targets and the benchmarks can run them on memory. Every refusal is one level-2 line (for JPEG
// library errors libjpeg's text with the file's name) and gives null. Runs on any
// thread: one set of library structures per call, no shared state. A cancel flag, when given,
// stops a decode between rows (null, nothing logged).
#pragma once
#include <cstdio>
#include <memory>
#include <string>

#include "graphics/image/Image.h"

// By the path's extension in lower case: ".png" read_png_file, ".jpg"/".jpeg" read_jpeg_file,
// anything else null without a message.
std::unique_ptr<CImage> imageLoad(const std::string& path, const ImageCancel* cancel = nullptr);
std::unique_ptr<CImage> read_png_file(const std::string& path, const ImageCancel* cancel = nullptr);
std::unique_ptr<CImage> read_jpeg_file(const std::string& path, const ImageCancel* cancel = nullptr);

// PNG of any colour type and depth: palettes are expanded (their transparency becomes alpha), grey
// becomes RGB, 16-bit channels keep their high byte, interlaced files are de-interlaced. `name`
// only names the file in messages.
std::unique_ptr<CImage> imageDecodePng(const unsigned char* bytes, size_t length, const char* name,
                                       const ImageCancel* cancel = nullptr);
// JPEG of RGB or grey (both become RGB) or CMYK/YCCK (converted to RGB). Stops after 1000 scans.
std::unique_ptr<CImage> imageDecodeJpeg(const unsigned char* bytes, size_t length, const char* name,
                                        const ImageCancel* cancel = nullptr);
// Uncompressed TGA (types 1 and 2, 24 or 32 bits per pixel) from an open file, as RGBA; null on a
// short read or any other kind.
std::unique_ptr<CImage> imageReadTga(FILE* file);

// The image as an 8-bit RGB PNG (alpha dropped), or empty when the encoder fails.
std::string imageEncodePng(const CImage& image);
// By the path's extension in lower case: ".png" an RGB PNG, ".tga" a 24-bit top-to-bottom TGA;
// alpha is dropped and the image is not changed. The file is written whole or not at all (an
// existing file stays as it was). True when the file was written.
// The cause of a failure goes to `error` when given.
bool imageSave(const CImage& image, const std::string& path, std::string* error = nullptr);
// As imageSave, but only as a new file: a name that anything holds (a file, a folder, a dangling
// link, a FIFO) is Taken, never written over.
enum class ImageSaveResult { Saved, Taken, Failed };
ImageSaveResult imageSaveNew(const CImage& image, const std::string& path, std::string* error = nullptr);
