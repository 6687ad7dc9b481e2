// Content archives (".lumarch") and the record of one file known to the virtual file system.
//
// Archive layout, all integers unsigned 32-bit little-endian:
//
//   0   magic      "KWZ7" (0x375A574B)
//   4   version    "1.01"
//   8   filecount  1..65536 index entries, back to back from offset 12:
//         fileFlags (bit 0: zlib-compressed), fnlength (1..2047), name (fnlength bytes, no zero),
//         offset, stored length, size, crc (crcCalc of the unpacked bytes, seed 0)
//   ... member data at the absolute offsets the entries give (order, gaps, overlap don't matter)
//
// Every member is scrambled with a running one-byte key derived from its name (vfileCalcKey), after
// compression when it is compressed. Archives are outside content: every field is checked before
// use, sizes and offsets are computed in 64 bits, and a bad member loads as null, never as a crash.
#pragma once
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <memory>
#include <string>
#include <vector>

class CVFileArchive;
class CVFileSystem;

constexpr uint32_t VFILE_MAGIC = 0x375A574B;  // "KWZ7" read little-endian
constexpr uint32_t VFILE_VERSION = 0x31302E31;  // "1.01" read little-endian
constexpr uint32_t VFILE_MAX_FILES = 65536;
constexpr uint32_t VFILE_MAX_NAME = 2047;
constexpr uint32_t VFILE_FLAG_COMPRESSED = 1;
// Start value of the key register; the same for every member, for reading and for writing.
constexpr uint8_t VFILE_KEY_START = 0xA7;
// Magic reported when the header cannot even be read.
constexpr uint32_t VFILE_SHORT_MAGIC = 0x1500DEAD;
// Largest unpacked member we accept (its buffer, with the trailing zero, must fit an int).
constexpr uint64_t VFILE_MAX_MEMBER_SIZE = 0x7FFFFFFEu;
// The largest member the engine unpacks (VFILE_MEMBER_LIMIT unless changed; returns the previous
// value). No content needs more: a picture's file, a scene program, a data file, a list, a script
// or a shader stays well below it. A larger member is refused before its buffer is allocated, so
// a small archive cannot make a load take gigabytes of memory and seconds of a frame.
constexpr uint64_t VFILE_MEMBER_LIMIT = 64u << 20;
uint64_t vfileSetMemberLimit(uint64_t bytes);
// Deflate cannot expand beyond about 1032:1; a compressed member claiming more is refused before
// its output buffer is allocated.
constexpr uint64_t VFILE_MAX_INFLATE_RATIO = 1032;
constexpr uint64_t VFILE_INFLATE_SLACK = 1024;

// The member key: register := rotl8(register) ^ c for every name byte, from VFILE_KEY_START.
uint8_t vfileCalcKey(const std::string& name);
// Writer side: plain -> stored in place (stored := plain ^ register, then register steps on plain).
void vfileScramble(uint8_t* data, size_t length, uint8_t key);
// Reader side, in place.
void vfileUnscramble(uint8_t* data, size_t length, uint8_t key);
// Reader side from a source that stays intact (the archive image) into `plain`. Same result as
// copying and unscrambling in place, in one pass and much faster: after eight bytes the register
// depends only on the last eight stored bytes, so every byte can be computed independently.
void vfileUnscrambleCopy(const uint8_t* stored, uint8_t* plain, size_t length, uint8_t key);

// One file known to the virtual file system: an archive member or a registered plain file of the
// base directory.
class CVFile {
public:
  // A plain file: size is the file's current size (base directory + name).
  CVFile(CVFileSystem* fileSystem, const std::string& name);
  // A member: reads one index entry from `file` at its current position; valid tells whether the
  // whole entry was read.
  CVFile(CVFileSystem* fileSystem, CVFileArchive* archive, FILE* file);

  // Reads one index entry (fields in file order), then derives the key. False, with a level-5
  // message, on a short read or a bad name length.
  bool loadHeader(FILE* file);
  void calcKey();

  // The contents, unpacked and checked, in a new[] buffer followed by one zero byte; the length
  // is getSize() after the call. Null (with a message) when the member cannot be read or fails
  // its checksum. Callers hold the file system's lock.
  char* loadFile();

  const std::string& getName() const { return name; }
  uint32_t getSize() const { return size; }
  bool hasName(const std::string& other) const { return name == other; }
  bool hasExtension(const std::string& ending) const;
  // The name starts with `directory` and has no "/" after it ("" matches names without a slash).
  bool isInDirectory(const std::string& directory) const;

  bool isValid() const { return valid; }
  CVFileArchive* getArchive() const { return archive; }
  uint32_t getFlags() const { return fileFlags; }
  uint32_t getOffset() const { return offset; }
  uint32_t getStoredLength() const { return storedLength; }
  uint8_t getKey() const { return keyByte; }
  uint32_t getCrc() const { return crc; }

private:
  char* loadMember();
  char* loadPlain();
  // The stored bytes (unscrambled) in a new[] buffer of storedLength + 1, or null.
  char* readStored();
  void logDamaged(const char* why) const;
  char* inflateStored(char* stored);

  CVFileArchive* archive = nullptr;
  CVFileSystem* fileSystem = nullptr;
  uint32_t fileFlags = 0;
  std::string name;
  uint32_t offset = 0;
  uint32_t storedLength = 0;
  uint32_t size = 0;
  uint8_t keyByte = 0;
  uint32_t crc = 0;
  bool valid = false;
};

// One mounted archive: its index and, once loaded, the whole file in memory.
class CVFileArchive {
public:
  // Reads the header and the index; valid tells whether the header was sound. No image yet.
  CVFileArchive(CVFileSystem* fileSystem, const std::string& path);
  CVFileArchive(const CVFileArchive&) = delete;
  CVFileArchive& operator=(const CVFileArchive&) = delete;

  // Loads the whole file (replacing any previous image). On failure the image stays null and
  // members are read from the file.
  bool loadToMemory();

  // The first member (index order) with exactly this name, or null.
  CVFile* findFile(const std::string& name);
  void findFiles(const std::string& directory, std::vector<CVFile*>& out);
  void findFilesByExtension(const std::string& directory, const std::string& ending, std::vector<CVFile*>& out);

  bool isValid() const { return valid; }
  const std::string& getPath() const { return path; }
  const std::vector<CVFile>& getMembers() const { return members; }
  const uint8_t* getImage() const { return reinterpret_cast<const uint8_t*>(image.get()); }
  uint64_t getImageLength() const { return imageLength; }

private:
  bool valid = false;
  std::unique_ptr<char[]> image;
  uint64_t imageLength = 0;
  std::string path;
  std::vector<CVFile> members;
};
