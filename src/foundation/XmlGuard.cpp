// The scan run before TinyXML meets a text from outside. It walks the text the way TinyXML's
// parser does (where each kind of markup ends, which bytes a character reference or a UTF-8 lead
// byte swallows, where the parser gives up), but with a list of open elements instead of
// recursion, so it can tell how deep the parser would recurse and how many nodes and attributes it
// would make before the parser runs.
#include <cstring>
#include <string>
#include <string_view>
#include <vector>

#include "foundation/Strings.h"

namespace {

enum class Encoding { Unknown, Utf8, Legacy };

// Bytes the reader takes as one character in UTF-8 mode, by lead byte.
int utf8Length(unsigned char c) {
  if (c >= 0xC2 && c <= 0xDF) return 2;
  if (c >= 0xE0 && c <= 0xEF) return 3;
  if (c >= 0xF0 && c <= 0xF4) return 4;
  return 1;
}

// The reader's character classes, in the C locale: bytes from 127 up count as letters.
bool isSpace(char c) { return c == ' ' || (c >= '\t' && c <= '\r'); }
bool isAlpha(unsigned char c) { return c >= 127 || ((c | 0x20) >= 'a' && (c | 0x20) <= 'z'); }
bool isAlnum(unsigned char c) { return isAlpha(c) || (c >= '0' && c <= '9'); }
char lower(char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c + 32) : c; }

// Whether `p` starts with `tag`.
bool startsWith(const char* p, const char* tag, bool ignoreCase = false) {
  for (; *tag; ++p, ++tag)
    if (!*p || (ignoreCase ? lower(*p) != lower(*tag) : *p != *tag)) return false;
  return true;
}

class Scan {
public:
  Scan(const char* text, const XmlLimits& limits) : text_(text), end_(text + std::strlen(text)), limits_(limits) {}

  // "" when the reader may parse the text within the limits; else why not.
  std::string run();

private:
  enum class Kind { Declaration, Comment, CData, Unknown, Element };

  // Null stands for where the reader stops: the end of the text, or an error.
  const char* skipSpace(const char* p) const;
  const char* readName(const char* p) const;
  const char* readChar(const char* p, std::string* out) const;
  const char* readEntity(const char* p, std::string* out) const;
  const char* readUntil(const char* p, char end, std::string* out) const;
  const char* readText(const char* p) const;
  const char* readAttribute(const char* p, std::string* value) const;
  const char* readDeclaration(const char* p);
  const char* readOther(Kind kind, const char* p);
  Kind identify(const char* p) const;
  // An element from its "<" to the end of its attributes; `open` tells whether content follows.
  const char* readElementStart(const char* p, bool& open);
  // The first `what` at or after `p`, or null. (A search bounded by the known end: the C string
  // searches would measure the rest of the text at each call under a sanitizer.)
  const char* find(const char* p, std::string_view what) const;
  bool count(size_t& counter, size_t limit, const char* what);

  const char* text_;
  const char* end_;
  const XmlLimits& limits_;
  Encoding encoding_ = Encoding::Unknown;
  std::string refusal_;
  size_t nodes_ = 0, elements_ = 0, attributes_ = 0, elementAttributes_ = 0;
  // Name (start, length) of every element whose content is being read.
  std::vector<std::pair<const char*, size_t>> open_;
};

const char* Scan::skipSpace(const char* p) const {
  if (!p || !*p) return nullptr;
  if (encoding_ == Encoding::Utf8) {
    // Byte-order marks and the two non-characters after U+FFFD are skipped like blanks.
    while (*p) {
      if (startsWith(p, "\xEF\xBB\xBF") || startsWith(p, "\xEF\xBF\xBE") || startsWith(p, "\xEF\xBF\xBF"))
        p += 3;
      else if (isSpace(*p))
        ++p;
      else
        break;
    }
  } else {
    while (*p && isSpace(*p)) ++p;
  }
  return p;
}

const char* Scan::readName(const char* p) const {
  if (!p || !*p || !(isAlpha(static_cast<unsigned char>(*p)) || *p == '_')) return nullptr;
  while (*p && (isAlnum(static_cast<unsigned char>(*p)) || *p == '_' || *p == '-' || *p == '.' || *p == ':')) ++p;
  return p;
}

// One character of text: in UTF-8 mode a lead byte takes its whole sequence, whatever follows.
const char* Scan::readChar(const char* p, std::string* out) const {
  const int length = encoding_ == Encoding::Utf8 ? utf8Length(static_cast<unsigned char>(*p)) : 1;
  if (length == 1) {
    if (*p == '&') return readEntity(p, out);
    if (out) *out += *p;
    return p + 1;
  }
  // The reader steps over the sequence even where the text ends inside it.
  const char* next = end_ - p < length ? end_ : p + length;
  if (out) out->append(p, next);
  return next;
}

// A reference "&#...;" runs to the next ";" whatever lies between, when the digits before that ";"
// (back to the last "x" or "#") are all of its base; anything else there stops the reader.
const char* Scan::readEntity(const char* p, std::string* out) const {
  if (p[1] == '#' && p[2]) {
    const bool hex = p[2] == 'x';
    if (hex && !p[3]) return nullptr;
    const char* semicolon = find(p + (hex ? 3 : 2), ";");
    if (!semicolon) return nullptr;
    unsigned long value = 0, scale = 1;
    for (const char* q = semicolon - 1; *q != (hex ? 'x' : '#'); --q, scale *= hex ? 16 : 10) {
      int digit;
      if (*q >= '0' && *q <= '9')
        digit = *q - '0';
      else if (hex && lower(*q) >= 'a' && lower(*q) <= 'f')
        digit = lower(*q) - 'a' + 10;
      else
        return nullptr;
      value += scale * static_cast<unsigned long>(digit);
    }
    if (out) *out += static_cast<char>(value);  // only read back in declarations, parsed as single bytes
    return semicolon + 1;
  }
  static const std::pair<const char*, char> named[] = {
      {"&amp;", '&'}, {"&lt;", '<'}, {"&gt;", '>'}, {"&quot;", '"'}, {"&apos;", '\''}};
  for (const auto& [name, c] : named) {
    if (startsWith(p, name)) {
      if (out) *out += c;
      return p + std::strlen(name);
    }
  }
  return p + 1;  // an unknown "&" is dropped
}

// Text kept as it stands up to `end` (an attribute value); past it, or null at the end of the text.
const char* Scan::readUntil(const char* p, char end, std::string* out) const {
  while (p && *p && *p != end) p = readChar(p, out);
  if (!p || !*p) return nullptr;
  return p[1] ? p + 1 : nullptr;
}

// An element's text: the "<" that ends it, or null when the text ends first.
const char* Scan::readText(const char* p) const {
  p = skipSpace(p);
  while (p && *p && *p != '<') p = isSpace(*p) ? p + 1 : readChar(p, nullptr);
  return p && *p && p[1] ? p : nullptr;
}

// name = 'value', name = "value" or name = value; past it, or null where the reader stops.
const char* Scan::readAttribute(const char* p, std::string* value) const {
  p = readName(skipSpace(p));
  p = skipSpace(p);
  if (!p || *p != '=') return nullptr;
  p = skipSpace(p + 1);
  if (!p) return nullptr;
  if (*p == '\'' || *p == '"') return readUntil(p + 1, *p, value);
  while (*p && !isSpace(*p) && *p != '/' && *p != '>') {
    if (*p == '\'' || *p == '"') return nullptr;
    if (value) *value += *p;
    ++p;
  }
  return p;
}

// "<?xml": version, encoding and standalone are read as attributes, anything else up to a blank
// or ">"; the first ">" between them ends it.
const char* Scan::readDeclaration(const char* p) {
  std::string encoding;
  bool named = false;
  for (p += 5; p && *p;) {
    if (*p == '>') {
      if (encoding_ == Encoding::Unknown && open_.empty()) {
        // The document's declaration decides how the rest is read (up to a zero it holds).
        const char* e = encoding.c_str();
        encoding_ = !named || !*e || startsWith(e, "UTF-8", true) || startsWith(e, "UTF8", true) ? Encoding::Utf8
                                                                                                 : Encoding::Legacy;
      }
      return p + 1;
    }
    p = skipSpace(p);
    if (p && (startsWith(p, "version", true) || startsWith(p, "standalone", true))) {
      p = readAttribute(p, nullptr);
    } else if (p && startsWith(p, "encoding", true)) {
      encoding.clear();
      named = true;
      p = readAttribute(p, &encoding);
    } else {
      while (p && *p && *p != '>' && !isSpace(*p)) ++p;
    }
  }
  return nullptr;
}

Scan::Kind Scan::identify(const char* p) const {
  if (startsWith(p, "<?xml", true)) return Kind::Declaration;
  if (startsWith(p, "<!--")) return Kind::Comment;
  if (startsWith(p, "<![CDATA[")) return Kind::CData;
  if (startsWith(p, "<!")) return Kind::Unknown;
  if (isAlpha(static_cast<unsigned char>(p[1])) || p[1] == '_') return Kind::Element;
  return Kind::Unknown;
}

// Markup other than an element: past it, or null where the reader stops.
const char* Scan::readOther(Kind kind, const char* p) {
  switch (kind) {
    case Kind::Declaration:
      return readDeclaration(p);
    case Kind::Comment: {
      const char* close = find(p + 4, "-->");
      return close ? close + 3 : nullptr;
    }
    case Kind::CData: {
      const char* close = find(p + 9, "]]>");
      return close && close[3] ? close + 3 : nullptr;
    }
    case Kind::Unknown:
    case Kind::Element: {
      const char* close = find(p + 1, ">");
      return close ? close + 1 : nullptr;
    }
  }
  return nullptr;
}

const char* Scan::find(const char* p, std::string_view what) const {
  const std::string_view rest(p, static_cast<size_t>(end_ - p));
  const size_t at = rest.find(what);
  return at == std::string_view::npos ? nullptr : p + at;
}

bool Scan::count(size_t& counter, size_t limit, const char* what) {
  if (++counter <= limit) return true;
  refusal_ = "holds more than " + std::to_string(limit) + what;
  return false;
}

const char* Scan::readElementStart(const char* p, bool& open) {
  if (static_cast<long long>(open_.size()) + 1 > limits_.maxDepth) {
    refusal_ = "nests deeper than " + std::to_string(limits_.maxDepth) + " elements";
    return nullptr;
  }
  if (!count(elements_, limits_.maxElements, " elements")) return nullptr;
  // The reader skips blanks after "<" (in UTF-8 also byte-order marks, which pass as letters).
  const char* name = skipSpace(p + 1);
  p = readName(name);
  if (!p || !*p) return nullptr;
  const size_t nameLength = static_cast<size_t>(p - name);
  elementAttributes_ = 0;
  while (true) {
    p = skipSpace(p);
    if (!p) return nullptr;
    if (*p == '/') {
      open = false;
      return p[1] == '>' ? p + 2 : nullptr;
    }
    if (*p == '>') {
      open = true;
      open_.emplace_back(name, nameLength);
      return p + 1;
    }
    if (limits_.maxAttributesPerElement == 0) {
      refusal_ = "has attributes on an element";
      return nullptr;
    }
    if (!count(elementAttributes_, limits_.maxAttributesPerElement, " attributes in one element") ||
        !count(attributes_, limits_.maxAttributes, " attributes"))
      return nullptr;
    p = readAttribute(p, nullptr);
    if (!p || !*p) return nullptr;
  }
}

std::string Scan::run() {
  const char* p = text_;
  if (startsWith(p, "\xEF\xBB\xBF")) encoding_ = Encoding::Utf8;
  p = skipSpace(p);
  while (p && *p) {
    if (open_.empty()) {
      // The document: markup only; text there ends the reading.
      if (*p != '<') break;
    } else {
      // An element's content: text, an end tag or markup.
      if (*p != '<') {
        if (!count(nodes_, limits_.maxNodes, " nodes")) break;
        p = readText(p);
        if (!p) break;
        p = skipSpace(p);
        continue;
      }
      if (p[1] == '/') {
        const auto [name, length] = open_.back();
        if (std::strncmp(p + 2, name, length) != 0) break;
        p = skipSpace(p + 2 + length);
        if (!p || *p != '>') break;
        open_.pop_back();
        p = skipSpace(p + 1);
        continue;
      }
    }
    if (!count(nodes_, limits_.maxNodes, " nodes")) break;
    const Kind kind = identify(p);
    if (kind == Kind::Element) {
      bool open = false;
      p = readElementStart(p, open);
      if (p && open) {
        // The reader ends an element's content at the end of the text without reading on.
        p = skipSpace(p);
        continue;
      }
    } else {
      p = readOther(kind, p);
    }
    p = skipSpace(p);
  }
  return refusal_;
}

}  // namespace

std::string xmlRefusal(const char* text, const XmlLimits& limits) { return Scan(text, limits).run(); }

bool xmlNestsDeeperThan(const char* text, int bound) {
  XmlLimits limits;
  limits.maxDepth = bound;
  return !xmlRefusal(text, limits).empty();
}

std::string xmlReaderText(std::string out) {
  out.resize(std::strlen(out.c_str()));  // the reader stops at the first zero
  // A lead byte whose sequence would run past the end takes the reader past the terminating zero:
  // such a sequence (only ever the last three bytes) is cut.
  for (bool cut = true; cut;) {
    cut = false;
    for (size_t i = out.size() > 3 ? out.size() - 3 : 0; i < out.size(); ++i) {
      if (i + static_cast<size_t>(utf8Length(static_cast<unsigned char>(out[i]))) > out.size()) {
        out.resize(i);
        cut = true;
        break;
      }
    }
  }
  return out;
}
