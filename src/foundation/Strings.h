// Small shared helpers: 8-bit text and path helpers, the engine's checksum, version comparison and
// a thin layer over file and directory calls. Stateless.
#pragma once
#include <climits>
#include <cstdint>
#include <string>
#include <vector>

struct FileStatus;

// Every "\" becomes "/", then a "/" is appended unless the path already ends with one.
std::string pathNormalise(std::string path);
std::string strToLower(const std::string& text);
bool strStartsWith(const std::string& text, const std::string& prefix);
bool strEndsWith(const std::string& text, const std::string& suffix);  // case-sensitive
// " & ' < > become &quot; &amp; &apos; &lt; &gt;.
std::string strEscapeXml(const std::string& text);
// The text as the log shows it: control characters escaped ("\n", "\r", "\t", others as "\x01",
// DEL as "\x7f"; in UTF-8 the C1 controls and the line and paragraph separators as "\u0085",
// "\u2028"), so that no text from outside starts a line of the log or breaks one in an editor.
// Every other byte stays as it is.
std::string escapeControlCharacters(const std::string& text);
// What TinyXML may be handed from outside. Its parser recurses once per level of nesting, and
// compares each attribute with the element's earlier ones.
struct XmlLimits {
  int maxDepth = INT_MAX;                     // elements inside one another, leaves included
  size_t maxNodes = SIZE_MAX;                 // elements, texts, comments, CDATA, other markup
  size_t maxElements = SIZE_MAX;
  size_t maxAttributesPerElement = SIZE_MAX;  // the declaration's are not counted
  size_t maxAttributes = SIZE_MAX;            // in the whole text
};
// "" when TinyXML (given `text` from the start, its encoding unknown) stays within `limits` while
// it reads, or stops with an error first; else why not, for a log line ("nests deeper than 64
// elements", "holds more than 10 attributes in one element", with no attributes allowed "has
// attributes on an element"). The scan follows the parser's own reading: where each kind of
// markup ends, what a character reference or a UTF-8 lead byte takes.
std::string xmlRefusal(const char* text, const XmlLimits& limits);
// Whether TinyXML's element nesting in `text` goes deeper than `bound`.
bool xmlNestsDeeperThan(const char* text, int bound);
// `text` as TinyXML is to be handed it: cut at its first zero, and before a trailing lead byte
// whose UTF-8 sequence the text ends inside (in UTF-8 mode the parser would step over the zero).
std::string xmlReaderText(std::string text);
// "true"/"yes" (any case) are true; an all-digit text is true when its value is non-zero; else false.
bool strParseBool(const std::string& text);
// Versions compare as decimal numbers after every "v" becomes ".": 1.7 is newer than 1.67.
bool versionIsNewer(const std::string& current, const std::string& candidate);
// The name cut at the first ";", then from its last "." to the end ("" without a dot).
std::string strFileExtension(const std::string& name);
// Always false: resolved scene paths are always joined to their folder.
bool pathIsAbsoluteStub(const std::string& path);
// A UTF-16LE buffer with a byte-order mark becomes 8-bit text ("_" for units above 0xFF); the input
// (a new[] buffer) is released and the new one returned. Anything else is returned unchanged.
char* strFromUtf16(char* buffer, int length);

// The engine's checksum: per byte, rotate left by one and xor the byte sign-extended to 32 bits.
uint32_t crcCalc(const void* data, int length, uint32_t seed);

bool osFileExists(const std::string& path);
// Size in bytes; 0 with the warning "Cannot stat file! '%s'\n" when the status call fails. A file
// too large for an int is refused the same way with its own warning.
int osFileSize(const std::string& path);
// Reads `length` bytes into a new[] buffer of length + 1 bytes whose last byte is 0. Null with a
// warning when the file cannot be opened or holds fewer bytes than asked.
char* osFileLoad(const std::string& path, int length);
// Entries of `directory` (ending with "/"), "." and ".." and sub-folders included, sorted.
std::vector<std::string> osListDirectory(const std::string& directory);
// True when ":/" or ":\" first occurs at index 1, or the path starts with "/" or "\".
bool osIsAbsolutePath(const std::string& path);
// The status call, 0 on success and -1 on failure.
int osFileStat(const std::string& path, FileStatus& status);
// Switches a socket descriptor to non-blocking mode; 0 on success.
int osSetNonBlocking(int socket);

// A growable list of 32-bit ints (capacity grows by 32).
class List {
public:
  List();
  ~List();
  List(const List&) = delete;
  List& operator=(const List&) = delete;

  int get(int index) const { return items[index]; }
  void set(int index, int value) { items[index] = value; }
  int push(int value);
  void remove(int index);
  void clear() { count = 0; }
  int size() const { return count; }
  void resize(int newCapacity);
  int find(int value) const;
  void swap(int a, int b);
  void compact() { resize(count); }

  int* items;
  int count;
  int capacity;
};
