/*
 * Gathers text helpers, file access over the platform layer, a rotate-and-XOR checksum and a small
 * growable int list. The file helpers report trouble through logPrint at LOG_WARN and return 0 or
 * null instead of raising. List::remove's range check logs at LOG_ERROR, which raises. Buffers
 * from osFileLoad and strFromUtf16 come from new[] and belong to the caller, and strFromUtf16
 * deletes the buffer it is given when it converts.
 */
#include "foundation/Strings.h"

#include <algorithm>
#include <bit>
#include <climits>
#include <cstdio>
#include <cstring>
#include <fcntl.h>
#include <memory>
#include <new>

#include "foundation/Log.h"
#include "platform/CRuntime.h"
#include "platform/Files.h"

std::string pathNormalise(std::string path) {
  for (char& c : path)
    if (c == '\\') c = '/';
  if (path.empty() || path.back() != '/') path += '/';
  return path;
}

std::string strToLower(const std::string& text) {
  std::string out = text;
  for (char& c : out)
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c + 32);
  return out;
}

bool strStartsWith(const std::string& text, const std::string& prefix) {
  return text.compare(0, prefix.size(), prefix) == 0;
}

bool strEndsWith(const std::string& text, const std::string& suffix) {
  // The size test must come first: otherwise text.size() - suffix.size() wraps around and compare
  // throws std::out_of_range.
  return text.size() >= suffix.size() && text.compare(text.size() - suffix.size(), suffix.size(), suffix) == 0;
}

std::string strEscapeXml(const std::string& text) {
  std::string out;
  out.reserve(text.size());
  for (char c : text) {
    switch (c) {
      case '"': out += "&quot;"; break;
      case '&': out += "&amp;"; break;
      case '\'': out += "&apos;"; break;
      case '<': out += "&lt;"; break;
      case '>': out += "&gt;"; break;
      default: out += c; break;
    }
  }
  return out;
}

std::string escapeControlCharacters(const std::string& text) {
  static const char kHex[] = "0123456789abcdef";
  std::string out;
  out.reserve(text.size());
  for (size_t i = 0; i < text.size(); ++i) {
    const unsigned char c = static_cast<unsigned char>(text[i]);
    // next and after read as 0 past the end, so a multi-byte form cut off by the end of text falls
    // through to the last branch and its bytes are copied unchanged.
    const unsigned char next = i + 1 < text.size() ? static_cast<unsigned char>(text[i + 1]) : 0;
    const unsigned char after = i + 2 < text.size() ? static_cast<unsigned char>(text[i + 2]) : 0;
    if (c == '\n') {
      out += "\\n";
    } else if (c == '\r') {
      out += "\\r";
    } else if (c == '\t') {
      out += "\\t";
    } else if (c < 0x20 || c == 0x7F) {
      out += "\\x";
      out += kHex[c >> 4];
      out += kHex[c & 15];
    } else if (c == 0xC2 && next >= 0x80 && next <= 0x9F) {  // U+0080 to U+009F
      out += "\\u00";
      out += kHex[next >> 4];
      out += kHex[next & 15];
      i += 1;
    } else if (c == 0xE2 && next == 0x80 && (after == 0xA8 || after == 0xA9)) {  // U+2028, U+2029
      out += after == 0xA8 ? "\\u2028" : "\\u2029";
      i += 2;
    } else {
      out += static_cast<char>(c);
    }
  }
  return out;
}

bool strParseBool(const std::string& text) {
  std::string t = strToLower(text);
  if (t == "true" || t == "yes") return true;
  if (t.empty()) return false;
  // Non-zero iff any digit is non-zero: no conversion, so no overflow on long digit strings.
  bool nonZero = false;
  // "false" and "no" also land here and fail the digit test; "007" gives true, while "000", "-1"
  // and " 1" give false.
  for (char c : t) {
    if (c < '0' || c > '9') return false;
    if (c != '0') nonZero = true;
  }
  return nonZero;
}

bool versionIsNewer(const std::string& current, const std::string& candidate) {
  auto value = [](std::string v) {
    for (char& c : v)
      if (c == 'v') c = '.';
    // Each 'v' becomes '.', so "v12" is read from ".12"; the comparison is strict, so equal values
    // never count as newer.
    return crtStrtodDecimal(v.c_str(), nullptr);
  };
  return value(candidate) > value(current);
}

std::string strFileExtension(const std::string& name) {
  // Everything from the first ';' on is cut before the last '.' is looked for: "a.txt;1" gives
  // ".txt", and "name" gives an empty string.
  std::string base = name.substr(0, name.find(';'));
  size_t dot = base.rfind('.');
  return dot == std::string::npos ? std::string() : base.substr(dot);
}

bool pathIsAbsoluteStub(const std::string&) { return false; }

char* strFromUtf16(char* buffer, int length) {
  // Only a buffer that starts with the bytes FF FE is converted; anything else, including null or
  // a length under 2, comes back untouched and still owned by the caller.
  if (!buffer || length < 2 || static_cast<unsigned char>(buffer[0]) != 0xFF ||
      static_cast<unsigned char>(buffer[1]) != 0xFE)
    return buffer;
  // A trailing odd byte is dropped by the division. For FF FE 41 00 3A 04 (length 6), chars = 2
  // and the result is "A_", since only units whose high byte is 0 keep their low byte.
  int chars = (length - 2) / 2;
  char* out = new char[chars + 1];
  for (int i = 0; i < chars; ++i) {
    unsigned char lo = static_cast<unsigned char>(buffer[2 + 2 * i]);
    unsigned char hi = static_cast<unsigned char>(buffer[3 + 2 * i]);
    out[i] = hi == 0 ? static_cast<char>(lo) : '_';
  }
  out[chars] = '\0';
  delete[] buffer;
  return out;
}

namespace {

uint32_t signExtended(unsigned char b) { return static_cast<uint32_t>(static_cast<int32_t>(static_cast<signed char>(b))); }

}  // namespace

// The step value = rotl(value, 1) ^ sext(b) is linear over GF(2), so after n bytes
//   value = rotl(seed, n) ^ XOR over i of rotl(sext(b[i]), (n - 1 - i) mod 32).
// Bytes whose positions agree mod 32 share a rotation, and the XOR of sign-extended bytes is the
// sign-extension of their XOR. So long inputs are folded into 32 bytes by plain XOR (memory
// speed, no carried dependency), and 32 rotations finish the job. Short inputs take the byte loop.
uint32_t crcCalc(const void* data, int length, uint32_t seed) {
  if (length <= 0) return seed;
  const unsigned char* p = static_cast<const unsigned char*>(data);
  const size_t n = static_cast<size_t>(length);
  if (n < 64) {
    uint32_t value = seed;
    for (size_t i = 0; i < n; ++i) value = std::rotl(value, 1) ^ signExtended(p[i]);
    return value;
  }
  uint64_t acc[4] = {0, 0, 0, 0};
  size_t i = 0;
  for (; i + 32 <= n; i += 32) {
    for (int k = 0; k < 4; ++k) {
      uint64_t word;
      // memcpy avoids an unaligned load, and because the bytes are copied in and out the same way,
      // each keeps its position on either byte order.
      std::memcpy(&word, p + i + 8 * k, 8);
      acc[k] ^= word;
    }
  }
  unsigned char folded[32];
  std::memcpy(folded, acc, sizeof folded);  // byte j holds the XOR of positions j mod 32
  // i is a multiple of 32 here, so i & 31 is still the position mod 32 for the tail bytes.
  for (; i < n; ++i) folded[i & 31] ^= p[i];
  // Rotations repeat every 32, so rotating by n & 31 is rotating by n. For n = 64, position 0 gets
  // (63) & 31 = 31 in the loop below.
  uint32_t value = std::rotl(seed, static_cast<int>(n & 31));
  for (size_t j = 0; j < 32; ++j) value ^= std::rotl(signExtended(folded[j]), static_cast<int>((n - 1 - j) & 31));
  return value;
}

namespace {

using FilePtr = std::unique_ptr<FILE, int (*)(FILE*)>;

FilePtr openForReading(const std::string& path, std::string* why = nullptr) {
  return FilePtr(sysOpenForReading(path, why), &std::fclose);
}

}  // namespace

bool osFileExists(const std::string& path) { return openForReading(path) != nullptr; }

int osFileSize(const std::string& path) {
  FileStatus st;
  if (!sysFileStat(path, st)) {
    logPrint(LOG_WARN, "Cannot stat file! '%s'\n", path.c_str());
    return 0;
  }
  if (st.size > static_cast<uint64_t>(INT_MAX)) {
    logPrint(LOG_WARN, "File too large! %llu bytes in '%s'\n", static_cast<unsigned long long>(st.size),
             path.c_str());
    return 0;
  }
  return static_cast<int>(st.size);
}

char* osFileLoad(const std::string& path, int length) {
  if (length < 0) {
    logPrint(LOG_WARN, "osFileLoad: Unable to read entire file! %d vs. %d in '%s'\n", 0, length, path.c_str());
    return nullptr;
  }
  std::string why;
  FilePtr f = openForReading(path, &why);
  if (!f) {
    logPrint(LOG_WARN, "osFileLoad: Unable to open file! '%s'\n", path.c_str());
    // A reason that starts with "not a regular file" is joined with " is ", so the line reads as a
    // sentence; any other reason follows ": ".
    logPrint(LOG_WARN, "osFileLoad: '%s'%s%s\n", path.c_str(), why.rfind("not a regular file", 0) == 0 ? " is " : ": ", why.c_str());
    return nullptr;
  }
  // The length may come from a huge file: running out of memory is a failed load, not a crash.
  std::unique_ptr<char[]> buffer(new (std::nothrow) char[static_cast<size_t>(length) + 1]);
  if (!buffer) {
    logPrint(LOG_WARN, "osFileLoad: Out of memory for %d bytes in '%s'\n", length, path.c_str());
    return nullptr;
  }
  // Exactly length bytes are asked for, so a file longer than length loads only its first length
  // bytes, without error.
  size_t got = std::fread(buffer.get(), 1, static_cast<size_t>(length), f.get());
  if (got < static_cast<size_t>(length)) {
    // A short read is a failure: a partial buffer would pass for the whole file.
    logPrint(LOG_WARN, "osFileLoad: Unable to read entire file! %d vs. %d in '%s'\n", static_cast<int>(got), length,
             path.c_str());
    return nullptr;
  }
  // The extra byte makes the result a C string that the caller frees with delete[]; length 0 gives
  // a one-byte empty string.
  buffer[length] = '\0';
  return buffer.release();
}

std::vector<std::string> osListDirectory(const std::string& directory) { return sysListDirectory(directory); }

bool osIsAbsolutePath(const std::string& path) {
  if (path.empty()) return false;
  if (path[0] == '/' || path[0] == '\\') return true;
  // When neither is found both are npos, which is not 1. "C:\x" is absolute; "ab:/x", with its
  // colon at 2, is not.
  size_t a = path.find(":/"), b = path.find(":\\");
  size_t first = std::min(a, b);
  return first == 1;
}

int osFileStat(const std::string& path, FileStatus& status) { return sysFileStat(path, status) ? 0 : -1; }

int osSetNonBlocking(int socket) {
  int flags = ::fcntl(socket, F_GETFL, 0);
  if (flags < 0) return -1;
  return ::fcntl(socket, F_SETFL, flags | O_NONBLOCK) < 0 ? -1 : 0;
}

List::List() : items(new int[32]), count(0), capacity(32) {}
List::~List() { delete[] items; }

int List::push(int value) {
  if (count == capacity) resize(capacity + 32);
  items[count] = value;
  return count++;
}

void List::remove(int index) {
  // With an index out of range, logPrint at LOG_ERROR raises after writing its line, so the shift
  // and decrement below are never reached.
  if (!(index >= 0 && index < count)) logPrint(LOG_ERROR, "ASSERT FAILED AT %s:%d\n", "List", __LINE__);
  for (int i = index; i + 1 < count; ++i) items[i] = items[i + 1];
  --count;
}

void List::resize(int newCapacity) {
  if (newCapacity < 0) newCapacity = 0;
  // At least one int is allocated even for capacity 0, and shrinking below count drops the items
  // past the new capacity. A list resized to 0 grows back to 32 on the next push.
  int* fresh = new int[newCapacity > 0 ? newCapacity : 1];
  if (count > newCapacity) count = newCapacity;
  for (int i = 0; i < count; ++i) fresh[i] = items[i];
  delete[] items;
  items = fresh;
  capacity = newCapacity;
}

int List::find(int value) const {
  for (int i = 0; i < count; ++i)
    if (items[i] == value) return i;
  return -1;
}

void List::swap(int a, int b) {
  int t = items[a];
  items[a] = items[b];
  items[b] = t;
}
