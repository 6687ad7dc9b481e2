/*
 * Turns script text into tokens once and lets lexers walk the stored tokens instead of the
 * characters. scanScriptTokens runs a Scanner over a window of a shared text and keeps every
 * token's code, its first and last character index and its text, plus the position of the end
 * token. A CScriptLexer holds one such stream and a range of token indices. readToken moves a
 * cursor through that range and, past it, reports TK_EOF at the stored end position. A window
 * built from a parent reuses the parent's stream when the window falls on token boundaries, and
 * otherwise rescans that part of the same text, so positions stay indices into the whole text.
 */
#include "script/ScriptLexer.h"

#include <algorithm>
#include <cstring>

#include "platform/CRuntime.h"
#include "script/ScriptException.h"

namespace {

struct Keyword {
  const char* text;
  int code;
};

// Words that scan as their own code instead of TK_IDENTIFIER; isPlainIdentifier rejects the same
// words.
constexpr Keyword kKeywords[] = {
    {"if", TK_IF},         {"else", TK_ELSE},         {"do", TK_DO},           {"while", TK_WHILE},
    {"for", TK_FOR},       {"break", TK_BREAK},       {"continue", TK_CONTINUE}, {"function", TK_FUNCTION},
    {"return", TK_RETURN}, {"var", TK_VAR},           {"true", TK_TRUE},       {"false", TK_FALSE},
    {"null", TK_NULL},     {"undefined", TK_UNDEFINED}, {"new", TK_NEW},
};

// Display texts of the codes from 256 on.
constexpr const char* kTokenNames[] = {
    "ID",    "INT",   "FLOAT", "STRING", "==",   "===",   "!=",       "!==",      "<=",     "<<",
    "<<=",   ">=",    ">>",    ">>",     ">>=",  "+=",    "-=",       "++",       "--",     "&=",
    "&&",    "|=",    "||",    "^=",     "if",   "else",  "do",       "while",    "for",    "break",
    "continue", "function", "return", "var", "true", "false", "null", "undefined", "new",
};
// Entry i names code TK_IDENTIFIER + i, so tokenName can index the table directly; adding a code
// without a name stops the build.
static_assert(sizeof(kTokenNames) / sizeof(kTokenNames[0]) == TK_NEW - TK_IDENTIFIER + 1);

// Scans one text window character by character, exactly as the tokens are defined: `p` is the
// index of the current character; characters outside [begin, end) (and a zero byte) read as 0.
class Scanner {
public:
  // limit is the smaller of end and the text's length, so a window end past the text never reads
  // beyond it; at() gives 0 below index 0 and from limit on.
  Scanner(const std::string& text, int begin, int end)
      : src(text.data()), limit(std::min<long long>(end, static_cast<long long>(text.size()))), p(begin) {}

  // Reads one token into `out`; returns false at the end of the text.
  bool next(ScriptTokenInfo& out) {
    // scanScriptTokens passes the same object for every token, so the previous token's text and
    // code are reset first.
    out.text.clear();
    out.code = TK_EOF;
    for (;;) {
      while (isSpaceChar(cur())) ++p;
      // A line comment is skipped through its line feed; at the end of the text, cur() is already
      // 0 and the skip stops.
      if (cur() == '/' && peek() == '/') {
        while (cur() && cur() != '\n') ++p;
        ++p;  // the line feed itself
        continue;
      }
      if (cur() == '/' && peek() == '*') {
        while (cur() && !(cur() == '*' && peek() == '/')) ++p;
        p += 2;
        continue;
      }
      break;
    }
    // start is taken after the skipping, so a token's span never includes whitespace or comments
    // before it.
    out.start = static_cast<int>(p);
    char c = cur();
    // The end token covers no characters: end is start - 1, e.g. for "x" scanned over [0, 1) it
    // has start 1 and end 0.
    if (!c) {
      out.end = static_cast<int>(p) - 1;
      return false;
    }
    // The whole word is read before the keyword check, so "iffy" stays one identifier and is not
    // split into "if" and "fy".
    if (isIdentStartChar(c)) {
      while (isIdentStartChar(cur()) || isDigitChar(cur())) out.text += take();
      out.code = TK_IDENTIFIER;
      for (const Keyword& k : kKeywords) {
        if (out.text == k.text) {
          out.code = k.code;
          out.text.clear();  // only identifiers, numbers and strings carry a text
          break;
        }
      }
    } else if (isDigitChar(c)) {
      scanNumber(out);
    } else if (c == '"') {
      // Double-quoted string: text holds the unescaped content without the quotes; without a
      // closing quote, the string runs to the end of the window.
      ++p;
      while (cur() && cur() != '"') {
        if (cur() == '\\') {
          ++p;
          // A backslash as the last character ends the string and adds nothing.
          if (!cur()) break;
          out.text += doubleQuoteEscape();
        } else {
          out.text += take();
        }
      }
      ++p;  // the closing quote
      out.code = TK_STRING;
    } else if (c == '\'') {
      ++p;
      while (cur() && cur() != '\'') {
        if (cur() == '\\') {
          ++p;
          if (!cur()) break;
          out.text += singleQuoteEscape();
        } else {
          out.text += take();
        }
      }
      ++p;
      out.code = TK_STRING;
    } else {
      // Anything else is an operator or a single character, including characters that no rule
      // uses.
      out.code = scanOperator();
    }
    // end is inclusive: "==" at index 4 gets start 4 and end 5.
    out.end = static_cast<int>(p) - 1;
    return true;
  }

private:
  char at(long long i) const { return (i >= 0 && i < limit) ? src[i] : 0; }
  char cur() const { return at(p); }
  char peek() const { return at(p + 1); }
  // Returns the current character and moves on, also past limit, where reads keep giving 0.
  char take() { return at(p++); }

  // Only a lowercase 'x' right after a leading 0 starts a hexadecimal number, kept as TK_INTEGER
  // with the text "0x1F" as written. A '.' or an exponent makes TK_FLOAT, so "1.5e-3" is one
  // token. Only '-' is taken as an exponent sign: "1e+2" ends the number at "1e", and then '+' and
  // 2 follow.
  void scanNumber(ScriptTokenInfo& out) {
    out.code = TK_INTEGER;
    bool hex = false;
    if (cur() == '0') {
      out.text += take();
      if (cur() == 'x') {
        out.text += take();
        hex = true;
      }
    }
    if (hex) {
      while (isHexDigitChar(cur())) out.text += take();
      return;
    }
    while (isDigitChar(cur())) out.text += take();
    if (cur() == '.') {
      out.code = TK_FLOAT;
      out.text += take();
      while (isDigitChar(cur())) out.text += take();
    }
    if (cur() == 'e' || cur() == 'E') {
      out.code = TK_FLOAT;
      out.text += take();
      if (cur() == '-') out.text += take();
      while (isDigitChar(cur())) out.text += take();
    }
  }

  // After a backslash in double quotes. Besides \n, the escapes that quoteScriptString writes
  // (\a, \r, \x with two hexadecimal digits) are read back, so any text survives a save and load.
  char doubleQuoteEscape() {
    char e = take();
    switch (e) {
      case 'n': return '\n';
      case 'a': return 7;
      case 'r': return '\r';
      case 'x':
        // \x needs two hexadecimal digits; with fewer, it gives a plain 'x' and the characters
        // after it are read as text.
        if (isHexDigitChar(cur()) && isHexDigitChar(peek())) {
          char digits[3] = {take(), take(), 0};
          return static_cast<char>(crtStrtol(digits, nullptr, 16));
        }
        return 'x';
      default: return e;
    }
  }

  char singleQuoteEscape() {
    char e = take();
    switch (e) {
      case 'a': return 7;
      case 'n': return '\n';
      case 'r': return '\r';
      case 't': return '\t';
      // Takes up to two characters, whatever they are, and parses them in base 16.
      case 'x': {
        char digits[3] = {0, 0, 0};
        for (int i = 0; i < 2 && cur(); ++i) digits[i] = take();
        return static_cast<char>(crtStrtol(digits, nullptr, 16));
      }
      default:
        // A digit 0 to 7 starts an octal escape of up to three characters, parsed in base 8.
        if (e >= '0' && e <= '7') {
          char digits[4] = {e, 0, 0, 0};
          for (int i = 1; i < 3 && cur(); ++i) digits[i] = take();
          return static_cast<char>(crtStrtol(digits, nullptr, 8));
        }
        return e;
    }
  }

  // Longest match first: '=' can grow to == and then ===, and '>' to >=, >>, >>= or >>>. A
  // character with no longer form returns as its own code through signed char, so bytes above 127
  // give negative codes.
  int scanOperator() {
    char c = take();
    char n = cur();
    switch (c) {
      case '=':
        if (n != '=') break;
        ++p;
        if (cur() == '=') {
          ++p;
          return TK_STRICT_EQ;
        }
        return TK_EQ;
      case '!':
        if (n != '=') break;
        ++p;
        if (cur() == '=') {
          ++p;
          return TK_STRICT_NE;
        }
        return TK_NE;
      case '<':
        if (n == '=') {
          ++p;
          return TK_LE;
        }
        if (n == '<') {
          ++p;
          if (cur() == '=') {
            ++p;
            return TK_SHL_ASSIGN;
          }
          return TK_SHL;
        }
        break;
      case '>':
        if (n == '=') {
          ++p;
          return TK_GE;
        }
        if (n == '>') {
          ++p;
          if (cur() == '=') {
            ++p;
            return TK_SHR_ASSIGN;
          }
          if (cur() == '>') {
            ++p;
            return TK_USHR;
          }
          return TK_SHR;
        }
        break;
      case '+':
        if (n == '=') return ++p, TK_ADD_ASSIGN;
        if (n == '+') return ++p, TK_INCREMENT;
        break;
      case '-':
        if (n == '=') return ++p, TK_SUB_ASSIGN;
        if (n == '-') return ++p, TK_DECREMENT;
        break;
      case '&':
        if (n == '=') return ++p, TK_AND_ASSIGN;
        if (n == '&') return ++p, TK_LOGICAL_AND;
        break;
      case '|':
        if (n == '=') return ++p, TK_OR_ASSIGN;
        if (n == '|') return ++p, TK_LOGICAL_OR;
        break;
      case '^':
        if (n == '=') return ++p, TK_XOR_ASSIGN;
        break;
      default: break;
    }
    return static_cast<signed char>(c);
  }

  const char* src;
  long long limit;
  long long p;
};

}  // namespace

// The loop stops at the first false from next, which leaves in t the end token's start and end;
// these become eofStart and eofEnd.
std::shared_ptr<const ScriptTokenStream> scanScriptTokens(std::shared_ptr<const std::string> text, int begin,
                                                          int end) {
  auto out = std::make_shared<ScriptTokenStream>();
  out->windowStart = begin;
  out->windowEnd = end;
  Scanner scanner(*text, begin, end);
  ScriptTokenInfo t;
  while (scanner.next(t)) out->tokens.push_back(t);
  out->eofStart = t.start;
  out->eofEnd = t.end;
  // Moved only after the scan, because the Scanner reads through *text until then.
  out->text = std::move(text);
  return out;
}

// ---- lexer ----

CScriptLexer::CScriptLexer(std::string_view text) : ownsSource(true) {
  // A zero byte ends the text, as for a C string.
  text = text.substr(0, std::min(text.size(), text.find('\0')));
  auto copy = std::make_shared<const std::string>(text);
  // Positions are ints, so at most INT32_MAX / 2 characters are scanned; text past that yields no
  // tokens.
  int len = static_cast<int>(std::min<size_t>(copy->size(), INT32_MAX / 2));
  attach(scanScriptTokens(std::move(copy), 0, len), 0, len);
}

// The stream's own window becomes this lexer's bounds, so sourceEnd matches the range the tokens
// were scanned from.
CScriptLexer::CScriptLexer(std::shared_ptr<const ScriptTokenStream> scanned) : ownsSource(true) {
  int start = scanned->windowStart, end = scanned->windowEnd;
  attach(std::move(scanned), start, end);
}

CScriptLexer::CScriptLexer(const CScriptLexer& parent, int start, int end) {
  // The parent's tokens serve the window when it starts at a token and ends right after one: they
  // are then exactly the tokens a scan of the window gives. Otherwise the window is scanned anew.
  const auto& toks = parent.stream->tokens;
  // Tokens are ordered by position. The first search finds the first token starting at or after
  // start. The second finds the first token ending at or after end, so [first, last) holds the
  // tokens lying wholly before end. Example: tokens at 0, 2 and 4 with window [2, 5) give indices
  // 1 to 3, and the last ends at 4 = end - 1, so the window is aligned.
  auto first = std::lower_bound(toks.begin(), toks.end(), start,
                                [](const ScriptTokenInfo& t, int s) { return t.start < s; });
  auto last = std::lower_bound(first, toks.end(), end,
                               [](const ScriptTokenInfo& t, int e) { return t.end < e; });
  bool aligned = first != last && first->start == start && (last - 1)->end == end - 1;
  if (aligned) {
    stream = parent.stream;
    source = stream->text->data();
    sourceStart = start;
    sourceEnd = end;
    firstToken = static_cast<size_t>(first - toks.begin());
    endToken = static_cast<size_t>(last - toks.begin());
    // The end token is placed at end with end - 1 as its last index, the same empty span a fresh
    // scan of the window would report.
    eofStart = end;
    eofEnd = end - 1;
    rewind();
  } else {
    // The rescan shares the parent's text and keeps positions absolute.
    attach(scanScriptTokens(parent.stream->text, start, end), start, end);
  }
}

void CScriptLexer::attach(std::shared_ptr<const ScriptTokenStream> scanned, int start, int end) {
  stream = std::move(scanned);
  source = stream->text->data();
  sourceStart = start;
  sourceEnd = end;
  firstToken = 0;
  endToken = stream->tokens.size();
  eofStart = stream->eofStart;
  eofEnd = stream->eofEnd;
  rewind();
}

// Reads the first token of the window, so token is valid right after construction and after each
// replay; previousTokenEnd stays 0 until the second read.
void CScriptLexer::rewind() {
  cursor = firstToken;
  token = TK_EOF;
  tokenStart = tokenEnd = previousTokenEnd = 0;
  tokenText = {};
  readToken();
}

// previousTokenEnd is saved before moving on; sourceFrom and subLexer end their ranges after it.
// Past the range, every call reports TK_EOF again.
void CScriptLexer::readToken() {
  previousTokenEnd = tokenEnd;
  if (cursor < endToken) {
    const ScriptTokenInfo& t = stream->tokens[cursor++];
    token = t.code;
    tokenStart = t.start;
    tokenEnd = t.end;
    // tokenText views the stored token's string, which stays valid while this lexer holds the
    // stream.
    tokenText = t.text;
  } else {
    token = TK_EOF;
    tokenStart = eofStart;
    tokenEnd = eofEnd;
    tokenText = {};
  }
}

// The exception is thrown as a heap pointer, e.g. "Got ';' expected ')' at (line: 1, col: 5)".
void CScriptLexer::expect(int code) {
  if (token != code)
    throw new CScriptException("Got " + tokenName(token) + " expected " + tokenName(code) + " at " +
                               positionText(tokenStart));
  readToken();
}

std::string scriptPositionText(const std::string& text, int windowEnd, int index) {
  int line = 1, col = 1;
  int stop = std::min<int>(index, static_cast<int>(std::min<size_t>(text.size(), INT32_MAX)));
  stop = std::max(stop, 0);
  for (int i = 0; i < stop; ++i) {
    if (i < windowEnd && text[static_cast<size_t>(i)] == '\n') {
      ++line;
      col = 0;
    } else {
      ++col;
    }
  }
  // Each index past the text adds one column.
  if (index > stop && stop >= 0) col += index - stop;  // past the text: zero characters
  return strFormat("(line: %d, col: %d)", line, col);
}

// Gives the same numbers as scriptPositionText from a sorted table, but it counts every line feed
// of the text, whatever the window.
ScriptLineCol scriptLineCol(const ScriptTokenStream& stream, int index) {
  const std::string& text = *stream.text;
  // The table is built once per stream on first use; its fields are mutable because the stream is
  // shared as const.
  if (!stream.lineFeedsBuilt) {
    stream.lineFeeds.clear();
    for (size_t p = text.find('\n'); p != std::string::npos && p < size_t(INT32_MAX); p = text.find('\n', p + 1))
      stream.lineFeeds.push_back(static_cast<int>(p));
    stream.lineFeedsBuilt = true;
  }
  index = std::max(index, 0);
  auto after = std::lower_bound(stream.lineFeeds.begin(), stream.lineFeeds.end(), index);
  const int line = 1 + static_cast<int>(after - stream.lineFeeds.begin());
  // With no line feed before index, col is index + 1; otherwise it is the distance from the last
  // line feed minus one, e.g. a feed at 1 and index 2 give col 0.
  const int col = after == stream.lineFeeds.begin() ? index + 1 : index - *(after - 1) - 1;
  return {line, col};
}

std::string CScriptLexer::positionText(int index) const {
  if (index == -1) index = previousTokenEnd;
  return scriptPositionText(*stream->text, sourceEnd, index);
}

// start is clamped into the text. When the previous token reaches the window's last character, the
// rest of the whole text is returned. Otherwise the text runs from start through previousTokenEnd,
// e.g. start 4 and previousTokenEnd 9 give indices 4 to 9, and start past that gives an empty
// string.
std::string CScriptLexer::sourceFrom(int start) const {
  const std::string& text = *stream->text;
  size_t from = static_cast<size_t>(std::clamp<int>(start, 0, static_cast<int>(text.size())));
  if (previousTokenEnd + 1 >= sourceEnd) return text.substr(from);
  size_t to = static_cast<size_t>(std::clamp<int>(previousTokenEnd + 1, 0, static_cast<int>(text.size())));
  return to > from ? text.substr(from, to - from) : std::string();
}

// end is one past the previous token and never past this window, so a call right after parsing a
// part covers exactly that part's tokens.
std::unique_ptr<CScriptLexer> CScriptLexer::subLexer(int start) const {
  int end = previousTokenEnd + 1 < sourceEnd ? previousTokenEnd + 1 : sourceEnd;
  return std::make_unique<CScriptLexer>(*this, start, end);
}

// Codes 33 to 127 print as quoted characters, and codes from 256 come from the table. Others,
// including the negative codes of bytes above 127, print as "?[n]".
std::string CScriptLexer::tokenName(int code) {
  if (code == TK_EOF) return "EOF";
  if (code >= TK_IDENTIFIER && code <= TK_NEW) return kTokenNames[code - TK_IDENTIFIER];
  if (code >= 33 && code <= 127) return std::string("'") + static_cast<char>(code) + "'";
  return "?[" + std::to_string(code) + "]";
}

// ---- character classes ----

bool isSpaceChar(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r'; }
bool isDigitChar(char c) { return c >= '0' && c <= '9'; }
bool isHexDigitChar(char c) {
  return isDigitChar(c) || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F');
}
// Only ASCII letters and '_'; digits are allowed after the first character by the callers.
bool isIdentStartChar(char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || c == '_'; }

// Null or empty gives false.
bool isIdentifierText(const char* text) {
  if (!text || !isIdentStartChar(*text)) return false;
  for (++text; *text; ++text)
    if (!isIdentStartChar(*text) && !isDigitChar(*text)) return false;
  return true;
}

bool isIdentifierString(std::string_view text) {
  // Empty counts as an identifier here; isPlainIdentifier rules it out itself.
  if (text.empty()) return true;
  if (!isIdentStartChar(text[0])) return false;
  for (char c : text.substr(1))
    if (!isIdentStartChar(c) && !isDigitChar(c)) return false;
  return true;
}

bool isPlainIdentifier(std::string_view text) {
  if (text.empty() || !isIdentifierString(text)) return false;
  for (const Keyword& k : kKeywords)
    if (text == k.text) return false;
  return true;
}

// The search resumes after the inserted text, so a replacement that contains c is not replaced
// again.
std::string replaceChar(std::string text, char c, std::string_view with) {
  size_t pos = 0;
  while ((pos = text.find(c, pos)) != std::string::npos) {
    text.replace(pos, 1, with);
    pos += with.size();
  }
  return text;
}
