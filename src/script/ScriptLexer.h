// Script text to tokens. The parser executes while it parses, so the lexer is also how code runs
// again: loops replay window lexers over their condition, iterator and body, and a call reads the
// function's body text through a lexer of its own.
//
// A text is scanned once into a token stream (codes, positions, texts) that window lexers share;
// replaying a window walks the stored tokens instead of scanning characters again. Every position
// is an index into the whole text, also in a window.
#pragma once
#include <memory>
#include <string>
#include <string_view>
#include <vector>

// Token codes. Codes below 256 are single characters (their signed code); 0 is the end of the text.
enum ScriptToken : int {
  TK_EOF = 0,
  TK_IDENTIFIER = 256,
  TK_INTEGER,
  TK_FLOAT,
  TK_STRING,
  TK_EQ,           // ==
  TK_STRICT_EQ,    // ===
  TK_NE,           // !=
  TK_STRICT_NE,    // !==
  TK_LE,           // <=
  TK_SHL,          // <<
  TK_SHL_ASSIGN,   // <<=
  TK_GE,           // >=
  TK_SHR,          // >>
  TK_USHR,         // >>>
  TK_SHR_ASSIGN,   // >>=
  TK_ADD_ASSIGN,   // +=
  TK_SUB_ASSIGN,   // -=
  TK_INCREMENT,    // ++
  TK_DECREMENT,    // --
  TK_AND_ASSIGN,   // &=
  TK_LOGICAL_AND,  // &&
  TK_OR_ASSIGN,    // |=
  TK_LOGICAL_OR,   // ||
  TK_XOR_ASSIGN,   // ^=
  TK_IF,
  TK_ELSE,
  TK_DO,
  TK_WHILE,
  TK_FOR,
  TK_BREAK,
  TK_CONTINUE,
  TK_FUNCTION,
  TK_RETURN,
  TK_VAR,
  TK_TRUE,
  TK_FALSE,
  TK_NULL,
  TK_UNDEFINED,
  TK_NEW,
};
static_assert(TK_XOR_ASSIGN == 279 && TK_NEW == 294, "token codes are part of the error texts");

// One scanned token: code, first and last character index, and its text (identifier or number as
// written, unescaped string content; empty otherwise).
struct ScriptTokenInfo {
  int code;
  int start;
  int end;
  std::string text;
};

// A text scanned once over a window [windowStart, windowEnd) of it, with the end token's position.
struct ScriptTokenStream {
  std::shared_ptr<const std::string> text;
  int windowStart = 0;
  int windowEnd = 0;
  std::vector<ScriptTokenInfo> tokens;
  int eofStart = 0;
  int eofEnd = -1;
  // Indices of the text's line feeds, built by scriptLineCol when a position is first asked for
  // (one thread per interpreter, and streams are never shared between interpreters).
  mutable std::vector<int> lineFeeds;
  mutable bool lineFeedsBuilt = false;
};

// Scans text[begin, end) (characters past the end read as 0).
std::shared_ptr<const ScriptTokenStream> scanScriptTokens(std::shared_ptr<const std::string> text, int begin,
                                                          int end);

class CScriptLexer {
public:
  // A private copy of the text, rewound.
  explicit CScriptLexer(std::string_view text);
  // A lexer over an already scanned text (shared, e.g. from the interpreter's cache), rewound.
  explicit CScriptLexer(std::shared_ptr<const ScriptTokenStream> scanned);
  // A window over the parent's text from start to end (exclusive), rewound.
  CScriptLexer(const CScriptLexer& parent, int start, int end);
  CScriptLexer(const CScriptLexer&) = delete;
  CScriptLexer& operator=(const CScriptLexer&) = delete;

  void rewind();
  void readToken();
  // Reads on when the current token is `code`, else raises the syntax error
  // "Got X expected Y at (line: L, col: C)".
  void expect(int code);
  // "(line: %d, col: %d)" of a character index; -1 means previousTokenEnd.
  std::string positionText(int index = -1) const;
  // Text from `start` through the previous token (to the end of the whole text when the previous
  // token ends the window).
  std::string sourceFrom(int start) const;
  // A window from `start` through the previous token; owned by the caller.
  std::unique_ptr<CScriptLexer> subLexer(int start) const;

  static std::string tokenName(int code);

  int token = TK_EOF;
  int tokenStart = 0;
  int tokenEnd = 0;
  int previousTokenEnd = 0;
  std::string_view tokenText;
  const char* source = nullptr;
  int sourceStart = 0;
  int sourceEnd = 0;
  bool ownsSource = false;

  // How many tokens this lexer's window holds (the end token not counted).
  size_t tokenCount() const { return endToken - firstToken; }
  // The scanned text this lexer walks (shared by its windows).
  const std::shared_ptr<const ScriptTokenStream>& scanned() const { return stream; }

private:
  void attach(std::shared_ptr<const ScriptTokenStream> scanned, int start, int end);

  std::shared_ptr<const ScriptTokenStream> stream;
  size_t firstToken = 0;
  size_t endToken = 0;
  size_t cursor = 0;
  int eofStart = 0;
  int eofEnd = -1;
};

// Line and column of a character index by the rules of positionText (line 1, col 1 first; col 0
// right after a line feed), from a table of the stream's line feeds built on first use.
struct ScriptLineCol {
  int line;
  int col;
};
ScriptLineCol scriptLineCol(const ScriptTokenStream& stream, int index);

// "(line: %d, col: %d)" of index in text, characters at or past windowEnd counting as 0.
std::string scriptPositionText(const std::string& text, int windowEnd, int index);

bool isSpaceChar(char c);
bool isDigitChar(char c);
bool isHexDigitChar(char c);
bool isIdentStartChar(char c);
bool isIdentifierText(const char* text);
bool isIdentifierString(std::string_view text);
// A name the lexer reads back as one identifier: not empty, not a keyword.
bool isPlainIdentifier(std::string_view text);
std::string replaceChar(std::string text, char c, std::string_view with);
