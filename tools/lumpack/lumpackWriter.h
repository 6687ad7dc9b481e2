// Writes ".lumarch" archives (layout in foundation/fileArchive.h): header, index, then each
// member's stored bytes (compressed when asked, then scrambled with the key of its name).
//
// For tests every header and index field can be overridden after it has been computed, an entry
// can be replaced by raw bytes, and the result can be cut short, so broken archives are built
// from the same code as sound ones.
#pragma once
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

using LumpackBytes = std::vector<uint8_t>;

struct LumpackMember {
  std::string name;
  LumpackBytes data;
  bool compress = false;
  int level = 9;  // zlib level when compressed

  // Overrides of the index entry's fields (the stored bytes are written as computed).
  std::optional<uint32_t> flags, fnlength, offset, storedLength, size, crc;
  // Written in place of the stored bytes (the entry still describes the computed ones unless
  // overridden).
  std::optional<LumpackBytes> stored;
  // Written in place of the whole index entry; the member's data is still written.
  std::optional<LumpackBytes> rawEntry;
};

struct LumpackArchive {
  std::vector<LumpackMember> members;
  std::optional<uint32_t> magic, version, filecount;
  // Cuts the finished archive to this many bytes.
  std::optional<uint64_t> truncateTo;
};

// The stored bytes of one member: compressed (zlib stream) when asked, then scrambled.
LumpackBytes lumpackStoredBytes(const LumpackMember& member);
// The whole archive image.
LumpackBytes lumpackBuild(const LumpackArchive& archive);
// Builds the image and writes it to `path`; false with `error` set on failure.
bool lumpackWrite(const LumpackArchive& archive, const std::string& path, std::string* error = nullptr);
// Writes an image already built.
bool lumpackWriteImage(const LumpackBytes& image, const std::string& path, std::string* error = nullptr);

// Reads a file from disk; false when it cannot be read.
bool lumpackReadFile(const std::string& path, LumpackBytes& out);
