/*
 * Builds an archive image in memory in three passes over the members. It first computes the stored
 * bytes, then writes the header and index entries, whose offsets accumulate from those lengths,
 * then appends the stored bytes in index order. Each computed field passes through value_or, so a
 * test override replaces only that value and the layout stays the same. All integers are
 * little-endian.
 */
#include "lumpackWriter.h"

#include <cstdio>
#include <memory>
#include <zlib.h>

#include "foundation/Strings.h"
#include "foundation/fileArchive.h"

namespace {

void putU32(LumpackBytes& out, uint32_t v) {
  // Little-endian: 0x01020304 is written as 04 03 02 01.
  for (int i = 0; i < 4; ++i) out.push_back(static_cast<uint8_t>(v >> (8 * i)));
}

void putBytes(LumpackBytes& out, const LumpackBytes& bytes) { out.insert(out.end(), bytes.begin(), bytes.end()); }

LumpackBytes compress(const LumpackBytes& data, int level) {
  uLongf bound = compressBound(static_cast<uLong>(data.size()));
  LumpackBytes out(bound);
  // A failed compression returns an empty vector.
  if (compress2(out.data(), &bound, data.data(), static_cast<uLong>(data.size()), level) != Z_OK) return {};
  out.resize(bound);
  return out;
}

}  // namespace

LumpackBytes lumpackStoredBytes(const LumpackMember& member) {
  LumpackBytes stored = member.compress ? compress(member.data, member.level) : member.data;
  // The key comes from the name, so the same data stores differently under different names.
  vfileScramble(stored.data(), stored.size(), vfileCalcKey(member.name));
  return stored;
}

LumpackBytes lumpackBuild(const LumpackArchive& archive) {
  // Stored bytes first: the index needs their lengths and offsets.
  std::vector<LumpackBytes> stored;
  stored.reserve(archive.members.size());
  uint64_t indexLength = 0;
  for (const LumpackMember& m : archive.members) {
    stored.push_back(lumpackStoredBytes(m));
    // A normal entry is six 32-bit fields (24 bytes) plus the name, so "a.txt" takes 29. A raw
    // entry counts at its own length, keeping the offsets true to what is written.
    indexLength += m.rawEntry ? m.rawEntry->size() : 24 + m.name.size();
  }

  LumpackBytes out;
  putU32(out, archive.magic.value_or(VFILE_MAGIC));
  putU32(out, archive.version.value_or(VFILE_VERSION));
  putU32(out, archive.filecount.value_or(static_cast<uint32_t>(archive.members.size())));

  // 12 is the three header fields. One member "a.txt" puts its data at 12 + 29 = 41.
  uint64_t dataOffset = 12 + indexLength;
  for (size_t i = 0; i < archive.members.size(); ++i) {
    const LumpackMember& m = archive.members[i];
    const LumpackBytes& bytes = m.stored ? *m.stored : stored[i];
    if (m.rawEntry) {
      putBytes(out, *m.rawEntry);
    } else {
      putU32(out, m.flags.value_or(m.compress ? VFILE_FLAG_COMPRESSED : 0));
      putU32(out, m.fnlength.value_or(static_cast<uint32_t>(m.name.size())));
      out.insert(out.end(), m.name.begin(), m.name.end());
      putU32(out, m.offset.value_or(static_cast<uint32_t>(dataOffset)));
      putU32(out, m.storedLength.value_or(static_cast<uint32_t>(bytes.size())));
      putU32(out, m.size.value_or(static_cast<uint32_t>(m.data.size())));
      // The CRC covers the original data, before compression and scrambling.
      putU32(out, m.crc.value_or(crcCalc(m.data.data(), static_cast<int>(m.data.size()), 0)));
    }
    // Advances by the bytes actually written, so later offsets stay right when stored bytes are
    // replaced.
    dataOffset += bytes.size();
  }
  for (size_t i = 0; i < archive.members.size(); ++i) {
    const LumpackMember& m = archive.members[i];
    putBytes(out, m.stored ? *m.stored : stored[i]);
  }
  // Truncation only ever shortens.
  if (archive.truncateTo && *archive.truncateTo < out.size()) out.resize(static_cast<size_t>(*archive.truncateTo));
  return out;
}

bool lumpackWriteImage(const LumpackBytes& image, const std::string& path, std::string* error) {
  FILE* f = std::fopen(path.c_str(), "wb");
  // An empty image skips fwrite but still leaves an empty file.
  bool ok = f && (image.empty() || std::fwrite(image.data(), 1, image.size(), f) == image.size());
  // The close flushes: its failure (a full disk) is a failed write too.
  if (f && std::fclose(f) != 0) ok = false;
  if (!ok && error) *error = "cannot write '" + path + "'";
  return ok;
}

bool lumpackWrite(const LumpackArchive& archive, const std::string& path, std::string* error) {
  return lumpackWriteImage(lumpackBuild(archive), path, error);
}

bool lumpackReadFile(const std::string& path, LumpackBytes& out) {
  // The file is closed on every return.
  std::unique_ptr<FILE, int (*)(FILE*)> f(std::fopen(path.c_str(), "rb"), &std::fclose);
  if (!f) return false;
  out.clear();
  uint8_t buf[65536];
  size_t got;
  while ((got = std::fread(buf, 1, sizeof buf, f.get())) > 0) out.insert(out.end(), buf, buf + got);
  // The loop stops at end of file or on an error; ferror tells which.
  return !std::ferror(f.get());
}
