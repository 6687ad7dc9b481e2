/*
 * Assembles a line-based text language into a flat vector of 32-bit words for the VM.
 * TextAssembler splits the text into lines, tokenizes each one, handles labels, directives,
 * constants and operands, and passes every statement straight to Builder. Builder records items in
 * a code or start-up section and tracks function frames of named arguments, result and locals.
 * Builder::build then places a generated header and the start-up section after the code, gives
 * each item its word index and resolves label and static names into operands. assemble wraps this;
 * sceneWarnings checks the natives and published functions it reports against the engine's list
 * and the functions a scene requires.
 */
#include "tools/vmasm/VMAsm.h"

#include <algorithm>
#include <bit>
#include <cctype>
#include <cmath>
#include <cstdio>
#include <cstring>

#include "platform/CRuntime.h"
#include "vm/VMOpcodes.h"
#include "vm/VMState.h"

namespace vmasm {

namespace {
// Resolved in build to the first word of the generated header; the J appended at the end of a
// non-raw program jumps to it.
constexpr const char* kStartupLabel = "__startup";
}

// Keeps only the first failure, so the reported message names the earliest problem. The "line N: "
// prefix is left out while line_ is 0, as in a Builder that never had setLine called.
void Builder::fail(const std::string& why) {
  if (error_.empty()) error_ = (line_ ? "line " + std::to_string(line_) + ": " : std::string()) + why;
}

// Labels, statics, natives and constants all share this one namespace. The first declaring line is
// stored so the duplicate message can quote it; a first declaration with no line gets no such
// note.
void Builder::declare(const std::string& name) {
  auto it = declared_.find(name);
  if (it == declared_.end()) {
    declared_[name] = line_;
    return;
  }
  fail("'" + name + "' is declared twice" + (it->second ? " (first on line " + std::to_string(it->second) + ")" : ""));
}

// Used for .equ constants. Being in reserved_ makes declareLocal refuse a local with the same
// name.
void Builder::reserveName(const std::string& name) {
  declare(name);
  reserved_.insert(name);
}

// The first real item after .args/.result/.locals seals the frame. So all of a function's frame
// declarations must come before its first instruction, and the signature check runs once, after
// all of them have been seen.
Builder::Item& Builder::push(Item it) {
  it.line = line_;
  if (frame_.open && !frame_.sealed) sealFrame();
  // Code after a .func with no frame declaration drops the pending signature, so a later .args no
  // longer gets checked against it.
  if (!frame_.open) pendingSignature_.clear();
  section().push_back(std::move(it));
  return section().back();
}

// Stores an item index within the current section, not a word index; build converts it to a word
// position.
void Builder::label(const std::string& name) {
  declare(name);
  if (inStartup_)
    startupLabels_[name] = startup_.size();
  else
    labels_[name] = code_.size();
}

// Inside a declared frame, a hand-written RETURN or POP_MULTIPLE_RETURN must match the frame's
// word count, or the error points the author at RET. Outside a frame no check is made.
void Builder::op(int opcode, int32_t operand) {
  if (frame_.open) {
    const int32_t words = frameWords();
    if (opcode == VMOP_RETURN && words != 0)
      fail("RETURN would leave the function's " + std::to_string(words) + " frame words on the caller's stack: write RET");
    else if (opcode == VMOP_POP_MULTIPLE_RETURN && operand != words)
      fail("POP_MULTIPLE_RETURN " + std::to_string(operand) + " in a function whose frame holds " + std::to_string(words) +
           " words (arguments and locals): write RET");
  }
  Item it;
  it.opcode = opcode;
  it.value = operand;
  push(it);
}

// The operand is the float's IEEE-754 bit pattern, so 1.0f becomes 0x3F800000.
void Builder::opFloat(int opcode, float operand) { op(opcode, std::bit_cast<int32_t>(operand)); }

void Builder::opLabel(int opcode, const std::string& name) {
  Item it;
  it.opcode = opcode;
  it.name = name;
  it.isLabel = true;
  push(it);
}

void Builder::opStatic(int opcode, const std::string& name, int32_t offset) {
  Item it;
  it.opcode = opcode;
  it.name = name;
  it.value = offset;
  push(it);
}

// A native called by its signature text gets one static slot named "native:" plus the signature.
// Later calls with the same text reuse that slot, so the header looks the native up only once.
void Builder::callNative(const std::string& signature) {
  const std::string name = "native:" + signature;
  if (!statics_.count(name)) native(name, signature);
  opStatic(VMOP_NATIVE, name);
}

// Pushes a 0 terminator first, then the text from its end. Each group of four bytes goes into one
// LITERAL_CHAR word, packed low byte first, and any leftover bytes go one per LITERAL. For
// "Hello": 0, then the word holding 'e','l','l','o' from low byte to high, then 'H', so the first
// character is pushed last.
void Builder::pushText(const std::string& text) {
  op(VMOP_LITERAL, 0);
  size_t i = text.size();
  auto ch = [&](size_t k) { return static_cast<uint32_t>(static_cast<unsigned char>(text[k])); };
  while (i >= 4) {
    op(VMOP_LITERAL_CHAR, static_cast<int32_t>(ch(i - 4) | ch(i - 3) << 8 | ch(i - 2) << 16 | ch(i - 1) << 24));
    i -= 4;
  }
  while (i > 0) {
    --i;
    op(VMOP_LITERAL, static_cast<int32_t>(ch(i)));
  }
}

// A raw word takes one output word, while every instruction item takes two.
void Builder::word(int32_t raw) {
  Item it;
  it.isWord = true;
  it.value = raw;
  push(it);
}

// Addresses are handed out in order from 0, e.g. ".static a 3" then ".static b" gives a=0 and b=3.
// A count of 0 or less reserves nothing, so that name shares its address with the next static.
// staticCount_ becomes the header's SETHEAPSIZE operand.
int32_t Builder::staticWords(const std::string& name, int32_t count) {
  declare(name);
  const int32_t address = staticCount_;
  statics_.emplace(name, address);
  staticCount_ += count > 0 ? count : 0;
  return address;
}

// Only non-empty value lists are recorded; the header writes them into the statics at start-up.
int32_t Builder::data(const std::string& name, const std::vector<int32_t>& values) {
  const int32_t address = staticWords(name, static_cast<int32_t>(values.size()));
  if (!values.empty()) initial_.push_back({address, values});
  return address;
}

// Each byte takes one word, plus a 0 terminator, so "Hi" takes three static words.
int32_t Builder::string(const std::string& name, const std::string& text) {
  std::vector<int32_t> words;
  for (unsigned char c : text) words.push_back(c);
  words.push_back(0);
  return data(name, words);
}

// A one-word slot that the header fills with FINDNATIVE at start-up. nativesUsed_ keeps the
// signature and line for sceneWarnings.
int32_t Builder::native(const std::string& name, const std::string& signature) {
  const int32_t address = staticWords(name, 1);
  natives_.push_back({address, signature});
  nativesUsed_.push_back({signature, line_});
  return address;
}

// Closes any open function, then places a generated label __funcN here. In the start-up section
// the published label gets a "startup:" prefix, so build looks for it only among start-up labels.
// openFrame takes over pendingSignature_, and bareFunction_ lets RET work with no frame
// declarations.
void Builder::function(const std::string& signature) {
  endFunction();
  const std::string name = "__func" + std::to_string(anon_++);
  label(name);
  functions_.push_back({signature, (inStartup_ ? "startup:" : "") + name, line_});
  pendingSignature_ = signature;
  bareFunction_ = signature;
}

// Signatures and source lines only, for sceneWarnings.
std::vector<SignatureUse> Builder::functionsPublished() const {
  std::vector<SignatureUse> out;
  for (const Published& f : functions_) out.push_back({f.signature, f.line});
  return out;
}

// Publishes an existing label as it stands: no frame is opened and the signature is never compared
// with any argument list.
void Builder::exportLabel(const std::string& signature, const std::string& name) {
  functions_.push_back({signature, name, line_});
}

// Closes the current function so that no frame spans both sections.
void Builder::startupSection(bool on) {
  endFunction();
  inStartup_ = on;
}

// ---- Function frames ----

void Builder::openFrame() {
  // More .args/.result/.locals lines add to the same frame while it is unsealed. Once an
  // instruction has sealed it, the next declaration starts a new frame.
  if (frame_.open && !frame_.sealed) return;
  frame_ = Frame{};
  frame_.open = true;
  frame_.line = line_;
  bareFunction_.clear();
  frame_.signature = pendingSignature_;
  pendingSignature_.clear();
}

// localSlot with offset 0 finds duplicates across arguments, result and locals. Locals may share a
// name with a label or static, but not with a constant declared earlier.
void Builder::declareLocal(const std::string& name) {
  int32_t slot;
  if (localSlot(name, 0, slot)) fail("'" + name + "' is declared twice in this function");
  else if (reserved_.count(name)) fail("local '" + name + "' has the name of a constant");
}

// Order matters: localSlot gives the last argument slot -1 and the first slot -n.
void Builder::frameArgs(const std::vector<std::string>& names) {
  openFrame();
  for (const std::string& name : names) {
    declareLocal(name);
    frame_.args.push_back(name);
  }
}

// Allows one result name per frame; a second .result fails.
void Builder::frameResult(const std::string& name) {
  openFrame();
  if (!frame_.result.empty()) return fail("a function has one result word");
  declareLocal(name);
  frame_.result = name;
}

// Each local's slot is its running offset in the locals area. ".locals i, buf[4]" gives i=0 and
// buf=1, leaves localWords at 5, and emits one PUSH_MULTIPLE 5.
void Builder::frameLocals(const std::vector<std::pair<std::string, int32_t>>& namesAndWords) {
  openFrame();
  int32_t added = 0;
  for (const auto& [name, words] : namesAndWords) {
    if (words < 1) return fail("local '" + name + "' needs at least one word");
    declareLocal(name);
    frame_.locals[name] = frame_.localWords;
    frame_.localWords += words;
    added += words;
  }
  // Reserved at the function's entry; written without sealing the frame.
  if (added > 0) {
    // Every .locals line that adds words emits its own PUSH_MULTIPLE for just those words.
    Item it;
    it.opcode = VMOP_PUSH_MULTIPLE;
    it.value = added;
    it.line = line_;
    section().push_back(it);
  }
}

// Runs with line_ briefly set to the frame's opening line, so its errors point at the
// declarations. A signature that signatureArgumentWords cannot parse (-1) skips the count check; a
// published function with a .result is still rejected.
void Builder::sealFrame() {
  frame_.sealed = true;
  if (frame_.signature.empty()) return;
  const int saved = line_;
  line_ = frame_.line;
  const int expected = signatureArgumentWords(frame_.signature);
  const int declared = static_cast<int>(frame_.args.size());
  if (expected >= 0 && expected != declared)
    fail("the function names " + std::to_string(declared) + (declared == 1 ? " argument" : " arguments") +
         " but \"" + frame_.signature + "\" takes " + std::to_string(expected));
  else if (!frame_.result.empty())
    fail("a published function has no result word (the engine reserves none): drop .result");
  line_ = saved;
}

// Seals first if no instruction did, so a function holding only declarations is still checked
// against its signature.
void Builder::endFunction() {
  if (frame_.open && !frame_.sealed) sealFrame();
  frame_ = Frame{};
  bareFunction_.clear();
}

// Arguments sit below the frame base and locals at it and above. With arguments a,b: a=-2, b=-1,
// the result -3, the first local 0. offset is added, so "buf+2" with buf at 1 gives 3. Returns
// false with no open frame, so names fall through to constants and statics.
bool Builder::localSlot(const std::string& name, int32_t offset, int32_t& slot) const {
  if (!frame_.open) return false;
  const int32_t n = static_cast<int32_t>(frame_.args.size());
  for (int32_t i = 0; i < n; ++i)
    if (frame_.args[static_cast<size_t>(i)] == name) return slot = i - n + offset, true;
  if (!frame_.result.empty() && frame_.result == name) return slot = -(n + 1) + offset, true;
  if (auto it = frame_.locals.find(name); it != frame_.locals.end()) return slot = it->second + offset, true;
  return false;
}

// On an unknown name it still emits the op with slot 0, but the recorded error makes build return
// nothing.
void Builder::opLocal(int opcode, const std::string& name, int32_t offset) {
  int32_t slot = 0;
  if (!localSlot(name, offset, slot))
    fail("unknown local '" + name + "' (declare it with .args, .result or .locals)");
  op(opcode, slot);
}

// A bare .func function with no frame declarations returns by popping its signature's argument
// words (0 if the signature can't be parsed); op checks nothing here because no frame is open. In
// a frame, RETV stores the top of the stack into the result slot (REFVAR, SWAP, ASSIGNPOP) before
// popping the whole frame.
void Builder::ret(bool value) {
  if (!frame_.open && !bareFunction_.empty()) {
    if (value) return fail("RETV in a function without .result");
    return op(VMOP_POP_MULTIPLE_RETURN, std::max(0, signatureArgumentWords(bareFunction_)));
  }
  if (!frame_.open) return fail(std::string(value ? "RETV" : "RET") + " outside a function: declare its .args, .result or .locals first");
  if (value) {
    if (frame_.result.empty()) return fail("RETV in a function without .result");
    int32_t slot = 0;
    localSlot(frame_.result, 0, slot);
    op(VMOP_REFVAR, slot);
    op(VMOP_SWAP);
    op(VMOP_ASSIGNPOP);
  }
  op(VMOP_POP_MULTIPLE_RETURN, frameWords());
}

// Counts comma-separated entries between the first '(' and the last ')'. Each entry counts as 1
// and "Vector3" as 3, so "V f(I,Vector3,F)" gives 5. "()" gives 0, and a missing or misplaced
// parenthesis gives -1.
int signatureArgumentWords(const std::string& signature) {
  const size_t open = signature.find('(');
  const size_t close = signature.rfind(')');
  if (open == std::string::npos || close == std::string::npos || close < open) return -1;
  const std::string list = signature.substr(open + 1, close - open - 1);
  if (list.empty()) return 0;
  int words = 0;
  size_t start = 0;
  while (start <= list.size()) {
    size_t end = list.find(',', start);
    if (end == std::string::npos) end = list.size();
    words += list.compare(start, end - start, "Vector3") == 0 ? 3 : 1;  // three floats by value
    start = end + 1;
  }
  return words;
}

// Returns -1 for a name that is not a static.
int32_t Builder::staticAddress(const std::string& name) const {
  auto it = statics_.find(name);
  return it == statics_.end() ? -1 : it->second;
}

// Layout: user code, then the generated header, then the start-up section, then RETURN and a J
// back to the header's start. Raw mode leaves out both the header and that tail. Any recorded
// error, or a name that resolves to nothing, gives an empty result with the message in *error.
std::vector<int32_t> Builder::build(std::string* error, std::map<int32_t, int>* lines) const {
  if (!error_.empty()) {
    if (error) *error = error_;
    return {};
  }
  // The generated start-up header.
  Builder head;
  // The header is built in a separate Builder, so its items never touch this builder's frame state
  // or error.
  if (!raw_) {
    if (versionCheck_) head.op(VMOP_VERSIONCHECK, VM_CODE_VERSION);
    head.op(VMOP_SETHEAPSIZE, staticCount_);
    for (const auto& [address, values] : initial_) {
      head.op(VMOP_REF, address);
      for (int32_t v : values) head.op(VMOP_LITERAL, v);
      head.op(VMOP_ASSIGN_MULTIPLE, static_cast<int32_t>(values.size()));
      head.op(VMOP_POP);
    }
    for (const auto& [address, signature] : natives_) {
      head.op(VMOP_REF, address);
      head.pushText(signature);
      head.op(VMOP_FINDNATIVE);
      head.op(VMOP_ASSIGNPOP);
    }
    // setLine makes an unknown label in a .func/.export show up as an error at that directive's
    // line, although header items stay out of the line map.
    for (const Published& f : functions_) {
      head.setLine(f.line);
      head.pushText(f.signature);
      // A label operand on LITERAL pushes the function's word index as its address.
      head.opLabel(VMOP_LITERAL, f.label);
      head.op(VMOP_STOREFUNC);
    }
  }
  std::vector<Item> all = code_;
  const size_t headAt = all.size();
  all.insert(all.end(), head.code_.begin(), head.code_.end());
  const size_t startupAt = all.size();
  all.insert(all.end(), startup_.begin(), startup_.end());
  if (!raw_) {
    Item ret;
    ret.opcode = VMOP_RETURN;
    all.push_back(ret);
    Item jump;
    jump.opcode = VMOP_J;
    jump.name = kStartupLabel;
    jump.isLabel = true;
    all.push_back(jump);
  }
  // Code index of every item.
  std::vector<int32_t> at(all.size() + 1);
  // Instructions take two words (opcode, operand) and .word items one. at[all.size()] holds the
  // total length, which is used to size the output.
  int32_t pos = 0;
  for (size_t i = 0; i < all.size(); ++i) {
    at[i] = pos;
    pos += all[i].isWord ? 1 : 2;
  }
  at[all.size()] = pos;
  // Header items are skipped, so every key is the word index of an instruction written in the
  // source; raw words get no entry.
  if (lines) {
    lines->clear();
    for (size_t i = 0; i < headAt; ++i)
      if (!all[i].isWord && all[i].line > 0) (*lines)[at[i]] = all[i].line;
    for (size_t i = startupAt; i < all.size(); ++i)
      if (!all[i].isWord && all[i].line > 0) (*lines)[at[i]] = all[i].line;
  }
  // "startup:" names are looked up only among start-up labels. Plain names look in the code labels
  // first, then the start-up labels, offset by startupAt because those indices count from the
  // start of their own section.
  auto labelIndex = [&](const std::string& name, int32_t& out) {
    if (name == kStartupLabel) return out = at[headAt], true;
    if (name.rfind("startup:", 0) == 0) {
      auto it = startupLabels_.find(name.substr(8));
      if (it == startupLabels_.end()) return false;
      return out = at[startupAt + it->second], true;
    }
    if (auto it = labels_.find(name); it != labels_.end()) return out = at[it->second], true;
    if (auto it = startupLabels_.find(name); it != startupLabels_.end()) return out = at[startupAt + it->second], true;
    return false;
  };
  std::vector<int32_t> words;
  words.reserve(static_cast<size_t>(pos));
  for (const Item& it : all) {
    if (it.isWord) {
      words.push_back(it.value);
      continue;
    }
    int32_t operand = it.value;
    if (!it.name.empty()) {
      int32_t resolved = 0;
      bool ok = false;
      // Non-label items try statics first; the offset is added, so with buf at 10, "REF buf+2"
      // gives 12. Failing that they may name a label, which also takes the offset.
      if (!it.isLabel) {
        auto s = statics_.find(it.name);
        if (s != statics_.end()) {
          resolved = s->second + it.value;
          ok = true;
        }
      }
      if (!ok && labelIndex(it.name, resolved)) {
        resolved += it.isLabel ? 0 : it.value;
        ok = true;
      }
      if (!ok) {
        if (error) *error = (it.line ? "line " + std::to_string(it.line) + ": " : std::string()) + "unknown name '" + it.name + "'" +
                            (it.isLabel ? " (no such label)" : " (not a static, label or constant)");
        return {};
      }
      operand = resolved;
    }
    words.push_back(it.opcode);
    words.push_back(operand);
  }
  return words;
}

// ---- Text ----

namespace {

struct Token {
  enum Kind { Name, Number, Text, Char } kind;
  std::string text;
};

// ';' starts a comment only outside quotes, and commas count as blanks. Inside quotes \n, \t and
// \r are escapes and any other escaped character stands for itself. Double quotes give Text and
// single quotes give Char. A word is a Number if it starts with a digit, or with a sign or '.'
// followed by more characters, so "-x" becomes a Number that later fails to parse.
bool tokenize(const std::string& line, std::vector<Token>& out, std::string& err) {
  size_t i = 0;
  while (i < line.size()) {
    const char c = line[i];
    if (c == ';') break;
    if (std::isspace(static_cast<unsigned char>(c)) || c == ',') {
      ++i;
      continue;
    }
    if (c == '"' || c == '\'') {
      std::string text;
      ++i;
      bool closed = false;
      while (i < line.size()) {
        char d = line[i++];
        if (d == c) {
          closed = true;
          break;
        }
        if (d == '\\' && i < line.size()) {
          const char e = line[i++];
          d = e == 'n' ? '\n' : e == 't' ? '\t' : e == 'r' ? '\r' : e;
        }
        text.push_back(d);
      }
      if (!closed) {
        err = "unterminated quote";
        return false;
      }
      out.push_back({c == '"' ? Token::Text : Token::Char, text});
      continue;
    }
    size_t j = i;
    while (j < line.size() && !std::isspace(static_cast<unsigned char>(line[j])) && line[j] != ',' && line[j] != ';') ++j;
    std::string word = line.substr(i, j - i);
    const bool number = std::isdigit(static_cast<unsigned char>(word[0])) ||
                        ((word[0] == '-' || word[0] == '+' || word[0] == '.') && word.size() > 1);
    out.push_back({number ? Token::Number : Token::Name, word});
    i = j;
  }
  return true;
}

// Optional sign and 0x prefix. Digits build up in 64 bits and anything above 0xFFFFFFFF is
// rejected, so values wrap into int32: "0xFFFFFFFF" gives -1 and "-0x10" gives -16. A bare "0x" or
// "-" fails.
bool parseInt(const std::string& s, int32_t& v) {
  const char* p = s.c_str();
  bool neg = false;
  if (*p == '-' || *p == '+') neg = *p++ == '-';
  int base = 10;
  if (p[0] == '0' && (p[1] == 'x' || p[1] == 'X')) {
    base = 16;
    p += 2;
  }
  if (!*p) return false;
  uint64_t acc = 0;
  for (; *p; ++p) {
    int d;
    if (*p >= '0' && *p <= '9') d = *p - '0';
    else if (base == 16 && std::isxdigit(static_cast<unsigned char>(*p))) d = std::tolower(static_cast<unsigned char>(*p)) - 'a' + 10;
    else return false;
    acc = acc * static_cast<uint64_t>(base) + static_cast<uint64_t>(d);
    if (acc > 0xFFFFFFFFull) return false;
  }
  v = static_cast<int32_t>(static_cast<uint32_t>(neg ? 0 - acc : acc));
  return true;
}

// Drops one trailing f/F unless "0x" appears in the text, because there an 'f' is a hex digit.
// Fails when nothing was read or characters are left over.
bool parseFloat(std::string s, float& v) {
  if (!s.empty() && (s.back() == 'f' || s.back() == 'F') && s.find("0x") == std::string::npos) s.pop_back();
  const char* end = nullptr;
  const double d = crtStrtod(s.c_str(), &end);
  if (end == s.c_str() || *end) return false;
  v = static_cast<float>(d);
  return true;
}

// Any '.', 'e', 'E', 'f' or 'F' marks the text as a float, except in hex text, where those letters
// are digits.
bool looksFloat(const std::string& s) {
  if (s.find("0x") != std::string::npos || s.find("0X") != std::string::npos) return false;
  return s.find_first_of(".eEfF") != std::string::npos;
}

// Linear search over all 256 rows, skipping rows that have no name; returns -1 for an unknown
// mnemonic.
int findOpcode(const std::string& name) {
  for (int c = 0; c < 256; ++c)
    if (kVMOpcodes.rows[c].name && name == kVMOpcodes.rows[c].name) return c;
  return -1;
}

// name, name+3 or name-2
void splitOffset(const std::string& s, std::string& name, int32_t& offset) {
  // The search starts at index 1, so a leading sign is never a split point. Only a tail that
  // parses as an integer splits: "x-0x10" gives x and -16, while "a-b" stays a single name.
  const size_t k = s.find_first_of("+-", 1);
  offset = 0;
  name = s;
  if (k == std::string::npos) return;
  int32_t v;
  if (parseInt(s.substr(k), v)) {
    name = s.substr(0, k);
    offset = v;
  }
}

}  // namespace

namespace {

bool isIdentifier(const std::string& s) {
  if (s.empty() || !(std::isalpha(static_cast<unsigned char>(s[0])) || s[0] == '_')) return false;
  for (char c : s)
    if (!(std::isalnum(static_cast<unsigned char>(c)) || c == '_')) return false;
  return true;
}

// One pass over the text: every statement goes to the builder as it is read, so the builder's
// errors carry the statement's line.
class TextAssembler {
public:
  std::vector<int32_t> run(const std::string& text, std::string* error, std::map<int32_t, int>* lines = nullptr);
  const Builder& builder() const { return b_; }

private:
  // Takes the labels off the front, then hands the rest of the line to directive or instruction.
  bool statement(std::vector<Token>& toks);
  bool directive(const std::string& head, size_t argc);
  bool instruction(const std::string& head, size_t argc);
  // A constant's value in place of its name (name or name+n); other tokens are left alone.
  bool substitute(Token& tok);
  bool intValue(Token tok, int32_t& v, const char* what);
  // Keeps the first message; returning false lets every caller pass the failure up in one line.
  bool fail(const std::string& why) {
    if (why_.empty()) why_ = why;
    return false;
  }
  // The k-th operand after the statement's head word; toks_ is only valid while that statement is
  // being handled.
  const Token& arg(size_t k) const { return (*toks_)[first_ + k]; }

  Builder b_;
  // Whole tokens are stored, so a constant can stand for an integer, a float or a single
  // character.
  std::map<std::string, Token> constants_;
  std::vector<Token>* toks_ = nullptr;
  size_t first_ = 0;
  std::string why_;
};

// A plain constant name is replaced by the constant's token, which may be a float. "name+n" needs
// an integer constant and gives a Number using 32-bit wrapping addition: with ".equ N 10", "N+2"
// becomes "12". Names that are not constants are left as they are.
bool TextAssembler::substitute(Token& tok) {
  if (tok.kind != Token::Name) return true;
  std::string name;
  int32_t offset;
  splitOffset(tok.text, name, offset);
  auto it = constants_.find(name);
  if (it == constants_.end()) return true;
  if (name == tok.text) {
    tok = it->second;
    return true;
  }
  int32_t base;
  if (!intValue(it->second, base, "an offset")) return false;
  tok = {Token::Number, std::to_string(static_cast<int32_t>(static_cast<uint32_t>(base) + static_cast<uint32_t>(offset)))};
  return true;
}

// Takes the token by value so substitution doesn't change the caller's token. A one-character Char
// gives its byte ('A' gives 65); float-looking numbers are rejected.
bool TextAssembler::intValue(Token tok, int32_t& v, const char* what) {
  if (!substitute(tok)) return false;
  if (tok.kind == Token::Char && tok.text.size() == 1) return v = static_cast<unsigned char>(tok.text[0]), true;
  if (tok.kind == Token::Number && looksFloat(tok.text))
    return fail(std::string(what) + " is an integer, not '" + tok.text + "'");
  if (tok.kind != Token::Number || !parseInt(tok.text, v))
    return fail(std::string(what) + " is an integer, not '" + tok.text + "'" +
                (tok.kind == Token::Name ? " (no constant of that name is defined above)" : ""));
  return true;
}

// Each line gets its number in the builder before it is read. Tokenizer and TextAssembler errors
// stop the run at once. Builder errors are only stored and surface from build with their own line
// prefix. A trailing newline adds one empty final line, which does nothing.
std::vector<int32_t> TextAssembler::run(const std::string& text, std::string* error, std::map<int32_t, int>* lines) {
  int lineNo = 0;
  size_t start = 0;
  while (start <= text.size()) {
    size_t end = text.find('\n', start);
    if (end == std::string::npos) end = text.size();
    const std::string line = text.substr(start, end - start);
    start = end + 1;
    b_.setLine(++lineNo);
    std::vector<Token> toks;
    std::string err;
    if (!tokenize(line, toks, err) || !statement(toks)) {
      if (error) *error = "line " + std::to_string(lineNo) + ": " + (why_.empty() ? err : why_);
      return {};
    }
  }
  b_.endFunction();
  std::string err;
  std::vector<int32_t> words = b_.build(&err, lines);
  if (words.empty() && error) *error = err.empty() ? "empty program" : err;
  return words;
}

// Any number of "name:" tokens at the start define labels; a line holding only labels is valid.
bool TextAssembler::statement(std::vector<Token>& toks) {
  size_t t = 0;
  while (t < toks.size() && toks[t].kind == Token::Name && toks[t].text.size() > 1 && toks[t].text.back() == ':') {
    b_.label(toks[t].text.substr(0, toks[t].text.size() - 1));
    ++t;
  }
  if (t >= toks.size()) return true;
  toks_ = &toks;
  first_ = t + 1;
  const std::string head = toks[t].text;
  const size_t argc = toks.size() - t - 1;
  return head[0] == '.' ? directive(head, argc) : instruction(head, argc);
}

bool TextAssembler::directive(const std::string& head, size_t argc) {
  auto names = [&](size_t from, std::vector<std::string>& out) {
    for (size_t k = from; k < argc; ++k) {
      if (arg(k).kind != Token::Name || !isIdentifier(arg(k).text)) return fail(head + ": '" + arg(k).text + "' is not a name");
      out.push_back(arg(k).text);
    }
    return true;
  };
  // The value can be another constant, a single character, or a number checked as a float or an
  // integer. reserveName keeps the name out of the shared namespace, so no label, static or later
  // local can reuse it.
  if (head == ".equ") {
    if (argc != 2) return fail(".equ NAME value");
    if (arg(0).kind != Token::Name || !isIdentifier(arg(0).text)) return fail(".equ: '" + arg(0).text + "' is not a name");
    Token value = arg(1);
    if (!substitute(value)) return false;
    if (value.kind == Token::Text || (value.kind == Token::Char && value.text.size() != 1))
      return fail(".equ takes a number or one character");
    if (value.kind == Token::Name) return fail(".equ: no constant '" + value.text + "' is defined above");
    int32_t v;
    float f;
    if (value.kind == Token::Number && !(looksFloat(value.text) ? parseFloat(value.text, f) : parseInt(value.text, v)))
      return fail("bad value '" + value.text + "'");
    b_.reserveName(arg(0).text);
    constants_[arg(0).text] = value;
  } else if (head == ".args") {
    std::vector<std::string> list;
    if (!names(0, list)) return false;
    b_.frameArgs(list);
  } else if (head == ".result") {
    if (argc != 1 || arg(0).kind != Token::Name || !isIdentifier(arg(0).text)) return fail(".result name");
    b_.frameResult(arg(0).text);
  } else if (head == ".locals") {
    std::vector<std::pair<std::string, int32_t>> list;
    // A word count in brackets can be a number or a constant: with ".equ N 8", "buf[N]" gives an
    // 8-word local.
    for (size_t k = 0; k < argc; ++k) {
      std::string name = arg(k).text;
      int32_t words = 1;
      const size_t bracket = name.find('[');
      if (bracket != std::string::npos) {
        if (name.back() != ']') return fail(".locals: write a local of several words as name[count]");
        const std::string count = name.substr(bracket + 1, name.size() - bracket - 2);
        if (!intValue({isIdentifier(count) ? Token::Name : Token::Number, count}, words, "a local's word count"))
          return false;
        name = name.substr(0, bracket);
      }
      if (arg(k).kind != Token::Name || !isIdentifier(name)) return fail(".locals: '" + arg(k).text + "' is not a name");
      list.push_back({name, words});
    }
    b_.frameLocals(list);
  } else if (head == ".endfunc") {
    b_.endFunction();
  } else if (head == ".static") {
    // The word count defaults to 1; 0 is allowed and reserves nothing.
    if (argc < 1 || arg(0).kind != Token::Name) return fail(".static needs a name");
    int32_t count = 1;
    if (argc >= 2 && !intValue(arg(1), count, "the word count")) return false;
    if (count < 0) return fail("a negative word count");
    b_.staticWords(arg(0).text, count);
  } else if (head == ".data") {
    if (argc < 1 || arg(0).kind != Token::Name) return fail(".data needs a name");
    std::vector<int32_t> values;
    // Non-float values go through intValue, so constants and single characters are accepted as
    // well.
    for (size_t k = 1; k < argc; ++k) {
      Token tok = arg(k);
      if (!substitute(tok)) return false;
      int32_t v;
      float fv;
      // Static words have no type: a value written as a float gives its bits.
      if (tok.kind == Token::Number && looksFloat(tok.text)) {
        if (!parseFloat(tok.text, fv)) return fail("bad value '" + tok.text + "'");
        v = std::bit_cast<int32_t>(fv);
      } else if (!intValue(tok, v, "a value")) {
        return false;
      }
      values.push_back(v);
    }
    b_.data(arg(0).text, values);
  } else if (head == ".string") {
    if (argc != 2 || arg(0).kind != Token::Name || arg(1).kind != Token::Text) return fail(".string name \"text\"");
    b_.string(arg(0).text, arg(1).text);
  } else if (head == ".native") {
    if (argc != 2 || arg(0).kind != Token::Name || arg(1).kind != Token::Text) return fail(".native name \"signature\"");
    b_.native(arg(0).text, arg(1).text);
  } else if (head == ".func") {
    if (argc != 1 || arg(0).kind != Token::Text) return fail(".func \"signature\"");
    b_.function(arg(0).text);
  } else if (head == ".export") {
    if (argc != 2 || arg(0).kind != Token::Text || arg(1).kind != Token::Name) return fail(".export \"signature\" label");
    b_.exportLabel(arg(0).text, arg(1).text);
  } else if (head == ".startup") {
    b_.startupSection(true);
  } else if (head == ".code") {
    b_.startupSection(false);
  } else if (head == ".noversion") {
    b_.versionCheck(false);
  } else if (head == ".raw") {
    b_.raw(true);
  } else if (head == ".word") {
    // Each value becomes one raw word in the current section, placed between instructions.
    for (size_t k = 0; k < argc; ++k) {
      int32_t v;
      if (!intValue(arg(k), v, "a word")) return false;
      b_.word(v);
    }
  } else {
    return fail("unknown directive " + head);
  }
  return true;
}

// PUSHTEXT, RET and RETV are pseudo-instructions that go to the builder directly; every other
// mnemonic must be in the opcode table and takes at most one operand.
bool TextAssembler::instruction(const std::string& head, size_t argc) {
  if (head == "PUSHTEXT") {
    if (argc != 1 || arg(0).kind != Token::Text) return fail("PUSHTEXT \"text\"");
    b_.pushText(arg(0).text);
    return true;
  }
  if (head == "RET" || head == "RETV") {
    if (argc != 0) return fail(head + " takes no operand");
    b_.ret(head == "RETV");
    return true;
  }
  const int opcode = findOpcode(head);
  if (opcode < 0) return fail("unknown instruction " + head);
  const VMOperandKind kind = kVMOpcodes.rows[opcode].kind;
  if (argc == 0) {
    // In a declared function the return count is the frame's.
    if (opcode == VMOP_POP_MULTIPLE_RETURN && b_.inFunction()) b_.ret(false);
    else b_.op(opcode, 0);
    return true;
  }
  if (argc > 1) return fail("too many operands");
  Token a = arg(0);
  if (a.kind == Token::Name) {
    std::string name;
    int32_t offset;
    splitOffset(a.text, name, offset);
    int32_t slot;
    // For Local-kind opcodes, a frame local is checked before constants, so it wins over a
    // constant of the same name declared later.
    if (kind == VMOperandKind::Local && b_.localSlot(name, offset, slot)) {
      b_.opLocal(opcode, name, offset);
      return true;
    }
    if (!substitute(a)) return false;
    // Still a Name after substitution means the name was not a constant.
    if (a.kind == Token::Name) {
      if (kind == VMOperandKind::Local)
        return fail("unknown local '" + name + "' (declare it with .args, .result or .locals)");
      if (b_.localSlot(name, 0, slot))
        return fail("'" + name + "' is a local: read it with COPYVAR " + name + ", take its address with REFVAR " + name);
      if (kind == VMOperandKind::Code) {
        // name differing from the token text means the target carried an offset.
        if (name != a.text) return fail("a jump target is a label, without an offset");
        b_.opLabel(opcode, name);
      } else {
        // build resolves this name as a static or, failing that, as a label, with the offset
        // added.
        b_.opStatic(opcode, name, offset);
      }
      return true;
    }
  }
  if (opcode == VMOP_NATIVE && a.kind == Token::Text) {
    b_.callNative(a.text);  // looked up once by the start-up block, like a .native
    return true;
  }
  int32_t v = 0;
  // Text and Char operands pack up to four bytes, low byte first: 'AB' gives 0x4241.
  if (a.kind == Token::Text || a.kind == Token::Char) {
    if (a.text.size() > 4 || (a.kind == Token::Char && a.text.size() != 1)) return fail("too many characters");
    for (size_t k = 0; k < a.text.size(); ++k)
      v |= static_cast<int32_t>(static_cast<uint32_t>(static_cast<unsigned char>(a.text[k])) << (8 * k));
    b_.op(opcode, v);
  } else if (kind == VMOperandKind::Float) {
    float fv;
    // A hex operand is taken as the raw bit pattern, so 0x3F800000 stands for 1.0f.
    if (a.text.find("0x") != std::string::npos || a.text.find("0X") != std::string::npos) {
      if (!parseInt(a.text, v)) return fail("bad operand '" + a.text + "'");
      b_.op(opcode, v);
    } else {
      if (!parseFloat(a.text, fv)) return fail("bad float '" + a.text + "'");
      b_.opFloat(opcode, fv);
    }
  } else if (looksFloat(a.text)) {
    return fail(head + " takes an integer operand, not '" + a.text + "'" +
                (opcode == VMOP_LITERAL ? " (a float is pushed with LITERALF)" : ""));
  } else {
    if (!parseInt(a.text, v)) return fail("bad operand '" + a.text + "'");
    b_.op(opcode, v);
  }
  return true;
}

}  // namespace

// info->lines is filled by build. natives and functions are copied even after a failure, covering
// the lines read up to that point.
std::vector<int32_t> assemble(const std::string& text, std::string* error, AssemblyInfo* info) {
  TextAssembler assembler;
  std::vector<int32_t> words = assembler.run(text, error, info ? &info->lines : nullptr);
  if (info) {
    info->natives = assembler.builder().nativesUsed();
    info->functions = assembler.builder().functionsPublished();
  }
  return words;
}

// Accepts "R name(A,B)": a result with no parentheses or commas, exactly one blank, an identifier
// name, then an argument list with no blanks, tabs or parentheses and no empty entries. "V init()"
// passes, while "V  f()" and "V f(I,,F)" fail.
bool isSignatureText(const std::string& text) {
  const size_t blank = text.find(' ');
  const size_t open = text.find('(');
  if (blank == std::string::npos || blank == 0 || open == std::string::npos || open < blank || text.back() != ')')
    return false;
  if (text.find_first_of(" ()", blank + 1) != open) return false;
  const std::string result = text.substr(0, blank), name = text.substr(blank + 1, open - blank - 1);
  if (result.find_first_of("(),") != std::string::npos || !isIdentifier(name)) return false;
  const std::string args = text.substr(open + 1, text.size() - open - 2);
  if (args.empty()) return true;
  if (args.find_first_of(" ()\t") != std::string::npos) return false;
  return args.front() != ',' && args.back() != ',' && args.find(",,") == std::string::npos;
}

namespace {

// Edits (insert, delete, change, swap of two neighbours) between two names, letters compared
// without case.
size_t nameDistance(const std::string& a, const std::string& b) {
  // d[i][j] is the distance between the first i letters of a and the first j of b. The extra step
  // counts a swap of two neighbours as one edit, so "inti" and "init" are 1 apart.
  auto lower = [](char c) { return static_cast<char>(std::tolower(static_cast<unsigned char>(c))); };
  std::vector<std::vector<size_t>> d(a.size() + 1, std::vector<size_t>(b.size() + 1));
  for (size_t i = 0; i <= a.size(); ++i) d[i][0] = i;
  for (size_t j = 0; j <= b.size(); ++j) d[0][j] = j;
  for (size_t i = 1; i <= a.size(); ++i)
    for (size_t j = 1; j <= b.size(); ++j) {
      const size_t change = lower(a[i - 1]) == lower(b[j - 1]) ? 0 : 1;
      d[i][j] = std::min({d[i - 1][j] + 1, d[i][j - 1] + 1, d[i - 1][j - 1] + change});
      if (i > 1 && j > 1 && lower(a[i - 1]) == lower(b[j - 2]) && lower(a[i - 2]) == lower(b[j - 1]))
        d[i][j] = std::min(d[i][j], d[i - 2][j - 2] + 1);
    }
  return d[a.size()][b.size()];
}

}  // namespace

std::vector<Warning> sceneWarnings(const std::vector<SignatureUse>& natives, const std::vector<SignatureUse>& functions,
                                   const std::vector<std::string>& engineNatives) {
  std::vector<Warning> out;
  const std::set<std::string> known(engineNatives.begin(), engineNatives.end());
  // The text between the first blank and '(', or the whole signature when that shape isn't there.
  auto nameOf = [](const std::string& signature) {
    const size_t blank = signature.find(' '), open = signature.find('(');
    return blank < open && open != std::string::npos ? signature.substr(blank + 1, open - blank - 1) : signature;
  };
  for (const SignatureUse& n : natives) {
    if (!isSignatureText(n.signature)) {
      out.push_back({n.line, "native signature '" + n.signature +
                                 "' is not of the form \"R name(A,B)\" (result, one blank, name, argument letters): "
                                 "the program will not load"});
      continue;
    }
    if (known.count(n.signature)) continue;
    std::string others;
    for (const std::string& e : engineNatives)
      if (nameOf(e) == nameOf(n.signature)) others += (others.empty() ? "" : ", ") + ("'" + e + "'");
    std::string hint = others.empty() ? std::string() : " (it has " + others + ")";
    if (others.empty()) {
      // A misspelt name: the engine's nearest names (a few edits away), each with its argument list.
      const std::string name = nameOf(n.signature);
      // Allows a third of the name's length in edits, but at least one: "setColour" (9 letters)
      // allows 3.
      const size_t allowed = std::max<size_t>(1, name.size() / 3);
      // Starting above allowed means that nothing beyond allowed can count as nearest. The loop
      // below lists at most three engine names at exactly the best distance.
      size_t best = allowed + 1;
      for (const std::string& e : engineNatives) best = std::min(best, nameDistance(name, nameOf(e)));
      std::string nearest;
      int listed = 0;
      for (const std::string& e : engineNatives)
        if (best <= allowed && nameDistance(name, nameOf(e)) == best && listed++ < 3)
          nearest += (nearest.empty() ? "" : ", ") + ("'" + e + "'");
      if (!nearest.empty()) hint = " (the nearest it has: " + nearest + ")";
    }
    out.push_back({n.line, "the engine has no native '" + n.signature + "'" + hint + ": the program will not load"});
  }
  for (const SignatureUse& f : functions)
    if (!isSignatureText(f.signature))
      out.push_back({f.line, "function signature '" + f.signature +
                                 "' is not of the form \"R name(A,B)\" (\"V init()\"): the engine never calls it"});
  for (const char* required : {"V init()", "V render()", "V kill()"}) {
    bool published = false;
    // Each required signature is compared as a whole string against every published function.
    for (const SignatureUse& f : functions) published = published || f.signature == required;
    if (!published)
      out.push_back({0, std::string("no .func \"") + required + "\": a scene's program needs it, and the scene fails without it"});
  }
  return out;
}

}  // namespace vmasm
