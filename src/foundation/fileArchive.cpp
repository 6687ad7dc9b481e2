#include "foundation/fileArchive.h"

#include <atomic>
#include <climits>
#include <cstring>
#include <zlib.h>

#include "foundation/Log.h"
#include "foundation/Strings.h"
#include "foundation/fileSystem.h"
#include "platform/Files.h"

namespace {

inline uint8_t rotl8(uint8_t v, int n) { return static_cast<uint8_t>((v << n) | (v >> (8 - n))); }

// Reads one little-endian uint32 field; false on a short read.
bool readU32(FILE* file, uint32_t& value) {
  uint8_t b[4];
  if (std::fread(b, 1, 4, file) != 4) return false;
  value = static_cast<uint32_t>(b[0]) | static_cast<uint32_t>(b[1]) << 8 | static_cast<uint32_t>(b[2]) << 16 |
          static_cast<uint32_t>(b[3]) << 24;
  return true;
}

using FilePtr = std::unique_ptr<FILE, int (*)(FILE*)>;

// Only a regular file opens (a folder, FIFO or device named like an archive does not, without
// waiting on it), so anything else gets the "couldn't open" message and a line that says why.
FilePtr openRead(const std::string& path) {
  std::string why;
  FilePtr file(sysOpenForReading(path, &why), &std::fclose);
  if (!file)
    logPrint(LOG_SEVERE, "Archive '%s' %s%s\n", path.c_str(),
             why.rfind("not a regular file", 0) == 0 ? "is " : "cannot be opened: ", why.c_str());
  return file;
}

int clampInt(uint64_t v) { return v > static_cast<uint64_t>(INT_MAX) ? INT_MAX : static_cast<int>(v); }

std::atomic<uint64_t> g_memberLimit{VFILE_MEMBER_LIMIT};

}  // namespace

uint64_t vfileSetMemberLimit(uint64_t bytes) { return g_memberLimit.exchange(bytes); }

uint8_t vfileCalcKey(const std::string& name) {
  uint8_t reg = VFILE_KEY_START;
  for (char c : name) reg = rotl8(reg, 1) ^ static_cast<uint8_t>(c);
  return reg;
}

void vfileScramble(uint8_t* data, size_t length, uint8_t key) {
  uint8_t reg = key;
  for (size_t i = 0; i < length; ++i) {
    uint8_t plain = data[i];
    data[i] = plain ^ reg;
    reg = rotl8(reg, 1) ^ plain;
  }
}

void vfileUnscramble(uint8_t* data, size_t length, uint8_t key) {
  uint8_t reg = key;
  for (size_t i = 0; i < length; ++i) {
    uint8_t plain = data[i] ^ reg;
    data[i] = plain;
    reg = rotl8(reg, 1) ^ plain;
  }
}

// The register steps as reg' = (rotl + 1)(reg) ^ stored over GF(2), and (rotl + 1)^8 = rotl^8 + 1
// = 0, so from byte 8 on the register is a fixed function of the previous eight stored bytes:
// reg[n] = XOR over k = 0..7 of (rotl + 1)^k (s[n-1-k]). Grouping the terms by rotation gives
// sums t0..t7 (t_j = XOR of the s[n-1-k] whose k has every bit of j), and Horner's rule leaves
// seven one-bit rotations: reg = t0 ^ rotl(t1 ^ rotl(t2 ^ ... rotl(t7))). No state is carried
// from byte to byte, so sixteen bytes are done at once.
namespace {

using Bytes16 = uint8_t __attribute__((vector_size(16)));

inline Bytes16 load16(const uint8_t* p) {
  Bytes16 v;
  std::memcpy(&v, p, sizeof v);
  return v;
}

inline Bytes16 rotl16(Bytes16 v) { return (v + v) | (v >> 7); }

// The register for the byte(s) at p, from the eight stored bytes before them (lane by lane).
template <class V, class Load, class Rot>
inline V registerFrom(const uint8_t* p, Load load, Rot rot) {
  V s1 = load(p - 1), s2 = load(p - 2), s3 = load(p - 3), s4 = load(p - 4);
  V s5 = load(p - 5), s6 = load(p - 6), s7 = load(p - 7), s8 = load(p - 8);
  V t7 = s8, t6 = s7 ^ s8, t5 = s6 ^ s8, t3 = s4 ^ s8;
  V t4 = s5 ^ s6 ^ t6, t2 = s3 ^ s7 ^ t3, t1 = s2 ^ s6 ^ t3;
  V t0 = s1 ^ s2 ^ s3 ^ s4 ^ t4;
  V r = t7;
  r = t6 ^ rot(r);
  r = t5 ^ rot(r);
  r = t4 ^ rot(r);
  r = t3 ^ rot(r);
  r = t2 ^ rot(r);
  r = t1 ^ rot(r);
  return t0 ^ rot(r);
}

}  // namespace

void vfileUnscrambleCopy(const uint8_t* stored, uint8_t* plain, size_t length, uint8_t key) {
  size_t head = length < 8 ? length : 8;
  uint8_t reg = key;
  for (size_t i = 0; i < head; ++i) {
    plain[i] = stored[i] ^ reg;
    reg = rotl8(reg, 1) ^ plain[i];
  }
  size_t n = head;
  for (; n + 16 <= length; n += 16) {
    Bytes16 r = registerFrom<Bytes16>(stored + n, load16, rotl16);
    Bytes16 out = load16(stored + n) ^ r;
    std::memcpy(plain + n, &out, sizeof out);
  }
  for (; n < length; ++n) {
    uint8_t r = registerFrom<uint8_t>(stored + n, [](const uint8_t* p) { return *p; },
                                      [](uint8_t v) { return rotl8(v, 1); });
    plain[n] = stored[n] ^ r;
  }
}

// ---- CVFile -------------------------------------------------------------------------------------

CVFile::CVFile(CVFileSystem* fs, const std::string& fileName) : fileSystem(fs), name(fileName), valid(true) {
  std::string path = fs ? fs->getBaseDir() + name : name;
  size = static_cast<uint32_t>(osFileSize(path));
}

CVFile::CVFile(CVFileSystem* fs, CVFileArchive* owner, FILE* file) : archive(owner), fileSystem(fs) {
  valid = loadHeader(file);
}

bool CVFile::loadHeader(FILE* file) {
  if (!readU32(file, fileFlags)) {
    logPrint(LOG_SEVERE, "CVFile::loadHeader invalid archive [fileFlags]\n");
    return false;
  }
  uint32_t fnlength = 0;
  if (!readU32(file, fnlength) || fnlength == 0 || fnlength > VFILE_MAX_NAME) {
    logPrint(LOG_SEVERE, "CVFile::loadHeader invalid archive [fnlength]\n");
    return false;
  }
  name.resize(fnlength);
  if (std::fread(name.data(), 1, fnlength, file) != fnlength) {
    name.clear();
    logPrint(LOG_SEVERE, "CVFile::loadHeader invalid archive [feof]\n");
    return false;
  }
  if (!readU32(file, offset) || !readU32(file, storedLength) || !readU32(file, size) || !readU32(file, crc)) {
    logPrint(LOG_SEVERE, "CVFile::loadHeader invalid archive [feof2]\n");
    return false;
  }
  calcKey();
  return true;
}

void CVFile::calcKey() { keyByte = vfileCalcKey(name); }

bool CVFile::hasExtension(const std::string& ending) const { return strEndsWith(name, ending); }

bool CVFile::isInDirectory(const std::string& directory) const {
  return name.size() >= directory.size() && name.compare(0, directory.size(), directory) == 0 &&
         name.find('/', directory.size()) == std::string::npos;
}

char* CVFile::loadFile() { return archive ? loadMember() : loadPlain(); }

char* CVFile::loadPlain() {
  std::string path = fileSystem ? fileSystem->getBaseDir() + name : name;
  uint32_t now = static_cast<uint32_t>(osFileSize(path));
  if (now != size) {
    logPrint(LOG_WARN, "CVFile::loadFile - file size has changed for '%s'\n", name.c_str());
    size = now;
  }
  return osFileLoad(path, static_cast<int>(size));
}

// The line beside a member's load failure that names which member of which archive.
void CVFile::logDamaged(const char* why) const {
  logPrint(LOG_SEVERE, "Member '%s' of archive '%s' is damaged: %s\n", name.c_str(),
           archive ? archive->getPath().c_str() : "", why);
}

char* CVFile::readStored() {
  const uint64_t end = static_cast<uint64_t>(offset) + storedLength;
  auto tooShort = [this](uint64_t have) {
    logPrint(LOG_SEVERE, "CVFile::loadFile archive not long enough (expected %d bytes, got %d)\n",
             clampInt(storedLength), clampInt(have));
    logDamaged("the archive ends before it: pack it again");
    return nullptr;
  };
  // Bytes of the archive from the member's offset on, when the archive is `length` long.
  auto bytesFrom = [this](uint64_t length) { return offset < length ? length - offset : 0; };
  const uint8_t* image = archive->getImage();
  if (image) {
    if (end > archive->getImageLength()) return tooShort(bytesFrom(archive->getImageLength()));
    std::unique_ptr<char[]> buffer(new char[static_cast<size_t>(storedLength) + 1]);
    vfileUnscrambleCopy(image + offset, reinterpret_cast<uint8_t*>(buffer.get()), storedLength, keyByte);
    buffer[storedLength] = 0;
    return buffer.release();
  }

  // No image in memory: read the span from the file, checking it against the file's length first.
  FilePtr file = openRead(archive->getPath());
  if (!file) {
    logPrint(LOG_SEVERE, "CVFile::loadFile couldn't open archive '%s'\n", archive->getPath().c_str());
    return nullptr;
  }
  uint64_t fileLength = 0;
  if (fseeko(file.get(), 0, SEEK_END) == 0) {
    off_t pos = ftello(file.get());
    if (pos > 0) fileLength = static_cast<uint64_t>(pos);
  }
  if (end > fileLength || fseeko(file.get(), static_cast<off_t>(offset), SEEK_SET) != 0)
    return tooShort(bytesFrom(fileLength));
  std::unique_ptr<char[]> buffer(new char[static_cast<size_t>(storedLength) + 1]);
  size_t got = std::fread(buffer.get(), 1, storedLength, file.get());
  if (got != storedLength) return tooShort(got);
  buffer[storedLength] = 0;
  vfileUnscramble(reinterpret_cast<uint8_t*>(buffer.get()), storedLength, keyByte);
  return buffer.release();
}

// One inflate call into a zero-filled buffer of the final size. Faults are reported and left to
// the checksum test. Takes ownership of `stored`.
char* CVFile::inflateStored(char* storedBuffer) {
  std::unique_ptr<char[]> stored(storedBuffer);
  std::unique_ptr<char[]> out(new char[static_cast<size_t>(size) + 1]());
  z_stream zs;
  std::memset(&zs, 0, sizeof zs);
  if (inflateInit(&zs) != Z_OK) {
    logPrint(LOG_SEVERE, "CVFile::loadFile compressor not inited\n");
    return out.release();
  }
  zs.next_in = reinterpret_cast<Bytef*>(stored.get());
  zs.avail_in = storedLength;
  zs.next_out = reinterpret_cast<Bytef*>(out.get());
  zs.avail_out = size;
  if (inflate(&zs, Z_NO_FLUSH) != Z_STREAM_END) logPrint(LOG_SEVERE, "CVFile::loadFile compressed file size mismatch\n");
  if (inflateEnd(&zs) != Z_OK) logPrint(LOG_SEVERE, "CVFile::loadFile inflateEnd failed\n");
  out[size] = 0;
  return out.release();
}

char* CVFile::loadMember() {
  // Refused before anything is allocated: deflate cannot expand beyond its ratio, a buffer with
  // its trailing zero must fit an int, and no content needs more than the member limit.
  const bool compressed = (fileFlags & VFILE_FLAG_COMPRESSED) != 0;
  const uint64_t inflatesTo = static_cast<uint64_t>(storedLength) * VFILE_MAX_INFLATE_RATIO + VFILE_INFLATE_SLACK;
  if (compressed ? size > inflatesTo || size > VFILE_MAX_MEMBER_SIZE : storedLength > VFILE_MAX_MEMBER_SIZE) {
    logPrint(LOG_SEVERE, "CVFile::loadFile size of '%s' is absurd (%u bytes from %u stored)\n", name.c_str(), size,
             storedLength);
    return nullptr;
  }
  // What the load would hand out (a stored member's size is corrected to its stored length).
  const uint64_t unpacked = compressed ? size : storedLength;
  const uint64_t limit = g_memberLimit.load();
  if (unpacked > limit) {
    logPrint(LOG_SEVERE,
             "CVFile::loadFile '%s' in archive '%s' refused: %llu bytes unpacked, more than the %llu a member may "
             "have\n",
             name.c_str(), archive->getPath().c_str(), static_cast<unsigned long long>(unpacked),
             static_cast<unsigned long long>(limit));
    return nullptr;
  }

  std::unique_ptr<char[]> buffer(readStored());
  if (!buffer) return nullptr;

  if (compressed) {
    buffer.reset(inflateStored(buffer.release()));
  } else if (size != storedLength) {
    logPrint(LOG_SEVERE, "CVFile::loadFile archived size doesn't match for uncompressed file %s - %d v %d\n",
             name.c_str(), static_cast<int>(size), static_cast<int>(storedLength));
    size = storedLength;
  }

  if (crcCalc(buffer.get(), static_cast<int>(size), 0) != crc) {
    logPrint(LOG_SEVERE, "CVFile::loadFile CRC check fail\n");
    logDamaged("its bytes do not match their checksum");
    return nullptr;
  }
  return buffer.release();
}

// ---- CVFileArchive ------------------------------------------------------------------------------

CVFileArchive::CVFileArchive(CVFileSystem* fs, const std::string& archivePath) : path(archivePath) {
  logPrint(LOG_INFO, "Loading archive '%s'\n", path.c_str());
  FilePtr file = openRead(path);
  if (!file) {
    logPrint(LOG_SEVERE, "CVFileArchive couldn't open archive '%s'\n", path.c_str());
    return;
  }
  uint32_t magic = 0, version = 0;
  if (!readU32(file.get(), magic) || !readU32(file.get(), version)) magic = VFILE_SHORT_MAGIC;
  if (magic != VFILE_MAGIC) {
    logPrint(LOG_SEVERE, "CVFileArchive invalid archive '%s' [magic] 0x%08X vs 0x%08X\n", path.c_str(), magic,
             VFILE_MAGIC);
    return;
  }
  if (version != VFILE_VERSION) {
    logPrint(LOG_SEVERE, "CVFileArchive wrong version of archive '%s'\n", path.c_str());
    return;
  }
  uint32_t filecount = 0;
  if (!readU32(file.get(), filecount)) filecount = 0;
  if (filecount == 0 || filecount > VFILE_MAX_FILES) {
    logPrint(LOG_SEVERE, "CVFileArchive invalid archive '%s' [filecount] %08X\n", path.c_str(), filecount);
    return;
  }
  members.reserve(filecount < 4096 ? filecount : 4096);
  for (uint32_t i = 0; i < filecount; ++i) {
    if (std::feof(file.get())) {
      logPrint(LOG_SEVERE, "CVFileArchive invalid archive '%s' [feof]\n", path.c_str());
      members.clear();
      return;
    }
    members.emplace_back(fs, this, file.get());
    if (!members.back().isValid()) members.pop_back();
  }
  valid = true;
}

bool CVFileArchive::loadToMemory() {
  image.reset();
  imageLength = 0;
  int length = osFileSize(path);
  if (length <= 0) return false;
  image.reset(osFileLoad(path, length));
  if (!image) return false;
  imageLength = static_cast<uint64_t>(length);
  return true;
}

CVFile* CVFileArchive::findFile(const std::string& fileName) {
  for (CVFile& f : members)
    if (f.hasName(fileName)) return &f;
  return nullptr;
}

void CVFileArchive::findFiles(const std::string& directory, std::vector<CVFile*>& out) {
  for (CVFile& f : members)
    if (f.isInDirectory(directory)) out.push_back(&f);
}

void CVFileArchive::findFilesByExtension(const std::string& directory, const std::string& ending,
                                         std::vector<CVFile*>& out) {
  for (CVFile& f : members)
    if (f.hasExtension(ending) && f.isInDirectory(directory)) out.push_back(&f);
}
