#include "tools/vmasm/VMAsm.h"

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
constexpr const char* kStartupLabel = "__startup";
}

void Builder::label(const std::string& name) {
  if (duplicate_.empty() && (labels_.count(name) || startupLabels_.count(name))) duplicate_ = name;
  if (inStartup_)
    startupLabels_[name] = startup_.size();
  else
    labels_[name] = code_.size();
}

void Builder::op(int opcode, int32_t operand) {
  Item it;
  it.opcode = opcode;
  it.value = operand;
  section().push_back(it);
}

void Builder::opFloat(int opcode, float operand) { op(opcode, std::bit_cast<int32_t>(operand)); }

void Builder::opLabel(int opcode, const std::string& name) {
  Item it;
  it.opcode = opcode;
  it.name = name;
  it.isLabel = true;
  section().push_back(it);
}

void Builder::opStatic(int opcode, const std::string& name, int32_t offset) {
  Item it;
  it.opcode = opcode;
  it.name = name;
  it.value = offset;
  section().push_back(it);
}

void Builder::callNative(const std::string& signature) {
  const std::string name = "native:" + signature;
  if (!statics_.count(name)) native(name, signature);
  opStatic(VMOP_NATIVE, name);
}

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

void Builder::word(int32_t raw) {
  Item it;
  it.isWord = true;
  it.value = raw;
  section().push_back(it);
}

int32_t Builder::staticWords(const std::string& name, int32_t count) {
  if (duplicate_.empty() && statics_.count(name)) duplicate_ = name;
  const int32_t address = staticCount_;
  statics_[name] = address;
  staticCount_ += count > 0 ? count : 0;
  return address;
}

int32_t Builder::data(const std::string& name, const std::vector<int32_t>& values) {
  const int32_t address = staticWords(name, static_cast<int32_t>(values.size()));
  if (!values.empty()) initial_.push_back({address, values});
  return address;
}

int32_t Builder::string(const std::string& name, const std::string& text) {
  std::vector<int32_t> words;
  for (unsigned char c : text) words.push_back(c);
  words.push_back(0);
  return data(name, words);
}

int32_t Builder::native(const std::string& name, const std::string& signature) {
  const int32_t address = staticWords(name, 1);
  natives_.push_back({address, signature});
  return address;
}

void Builder::function(const std::string& signature) {
  const std::string name = "__func" + std::to_string(anon_++);
  label(name);
  functions_.push_back({signature, (inStartup_ ? "startup:" : "") + name});
}

void Builder::exportLabel(const std::string& signature, const std::string& name) {
  functions_.push_back({signature, name});
}

int32_t Builder::staticAddress(const std::string& name) const {
  auto it = statics_.find(name);
  return it == statics_.end() ? -1 : it->second;
}

std::vector<int32_t> Builder::build(std::string* error) const {
  if (!duplicate_.empty()) {
    if (error) *error = "'" + duplicate_ + "' is declared twice";
    return {};
  }
  // The generated start-up header.
  Builder head;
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
    for (const auto& [signature, name] : functions_) {
      head.pushText(signature);
      head.opLabel(VMOP_LITERAL, name);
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
  int32_t pos = 0;
  for (size_t i = 0; i < all.size(); ++i) {
    at[i] = pos;
    pos += all[i].isWord ? 1 : 2;
  }
  at[all.size()] = pos;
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
        if (error) *error = (it.line ? "line " + std::to_string(it.line) + ": " : std::string()) + "unknown name '" + it.name + "'";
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

bool parseFloat(std::string s, float& v) {
  if (!s.empty() && (s.back() == 'f' || s.back() == 'F') && s.find("0x") == std::string::npos) s.pop_back();
  const char* end = nullptr;
  const double d = crtStrtod(s.c_str(), &end);
  if (end == s.c_str() || *end) return false;
  v = static_cast<float>(d);
  return true;
}

bool looksFloat(const std::string& s) {
  if (s.find("0x") != std::string::npos || s.find("0X") != std::string::npos) return false;
  return s.find_first_of(".eEfF") != std::string::npos;
}

int findOpcode(const std::string& name) {
  for (int c = 0; c < 256; ++c)
    if (kVMOpcodes.rows[c].name && name == kVMOpcodes.rows[c].name) return c;
  return -1;
}

// name, name+3 or name-2
void splitOffset(const std::string& s, std::string& name, int32_t& offset) {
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

std::vector<int32_t> assemble(const std::string& text, std::string* error) {
  Builder b;
  int lineNo = 0;
  size_t start = 0;
  auto fail = [&](const std::string& why) {
    if (error) *error = "line " + std::to_string(lineNo) + ": " + why;
    return std::vector<int32_t>{};
  };
  while (start <= text.size()) {
    size_t end = text.find('\n', start);
    if (end == std::string::npos) end = text.size();
    std::string line = text.substr(start, end - start);
    start = end + 1;
    ++lineNo;
    std::vector<Token> toks;
    std::string err;
    if (!tokenize(line, toks, err)) return fail(err);
    size_t t = 0;
    // Labels.
    while (t < toks.size() && toks[t].kind == Token::Name && toks[t].text.size() > 1 && toks[t].text.back() == ':') {
      b.label(toks[t].text.substr(0, toks[t].text.size() - 1));
      ++t;
    }
    if (t >= toks.size()) {
      if (end == text.size()) break;
      continue;
    }
    const std::string head = toks[t].text;
    const size_t argc = toks.size() - t - 1;
    auto arg = [&](size_t k) -> const Token& { return toks[t + 1 + k]; };
    if (head[0] == '.') {
      if (head == ".static") {
        if (argc < 1 || arg(0).kind != Token::Name) return fail(".static needs a name");
        int32_t count = 1;
        if (argc >= 2 && !parseInt(arg(1).text, count)) return fail("bad count");
        b.staticWords(arg(0).text, count);
      } else if (head == ".data") {
        if (argc < 1 || arg(0).kind != Token::Name) return fail(".data needs a name");
        std::vector<int32_t> values;
        for (size_t k = 1; k < argc; ++k) {
          int32_t v;
          float fv;
          if (arg(k).kind == Token::Char && arg(k).text.size() == 1) v = static_cast<unsigned char>(arg(k).text[0]);
          else if (looksFloat(arg(k).text) && parseFloat(arg(k).text, fv)) v = std::bit_cast<int32_t>(fv);
          else if (!parseInt(arg(k).text, v)) return fail("bad value '" + arg(k).text + "'");
          values.push_back(v);
        }
        b.data(arg(0).text, values);
      } else if (head == ".string") {
        if (argc != 2 || arg(0).kind != Token::Name || arg(1).kind != Token::Text) return fail(".string name \"text\"");
        b.string(arg(0).text, arg(1).text);
      } else if (head == ".native") {
        if (argc != 2 || arg(0).kind != Token::Name || arg(1).kind != Token::Text) return fail(".native name \"signature\"");
        b.native(arg(0).text, arg(1).text);
      } else if (head == ".func") {
        if (argc != 1 || arg(0).kind != Token::Text) return fail(".func \"signature\"");
        b.function(arg(0).text);
      } else if (head == ".export") {
        if (argc != 2 || arg(0).kind != Token::Text || arg(1).kind != Token::Name) return fail(".export \"signature\" label");
        b.exportLabel(arg(0).text, arg(1).text);
      } else if (head == ".startup") {
        b.startupSection(true);
      } else if (head == ".code") {
        b.startupSection(false);
      } else if (head == ".noversion") {
        b.versionCheck(false);
      } else if (head == ".raw") {
        b.raw(true);
      } else if (head == ".word") {
        for (size_t k = 0; k < argc; ++k) {
          int32_t v;
          if (!parseInt(arg(k).text, v)) return fail("bad word '" + arg(k).text + "'");
          b.word(v);
        }
      } else {
        return fail("unknown directive " + head);
      }
      continue;
    }
    if (head == "PUSHTEXT") {
      if (argc != 1 || arg(0).kind != Token::Text) return fail("PUSHTEXT \"text\"");
      b.pushText(arg(0).text);
      continue;
    }
    const int opcode = findOpcode(head);
    if (opcode < 0) return fail("unknown instruction " + head);
    const VMOperandKind kind = kVMOpcodes.rows[opcode].kind;
    if (argc == 0) {
      b.op(opcode, 0);
      continue;
    }
    if (argc > 1) return fail("too many operands");
    const Token& a = arg(0);
    int32_t v = 0;
    if (a.kind == Token::Text || a.kind == Token::Char) {
      if (a.text.size() > 4 || (a.kind == Token::Char && a.text.size() != 1)) return fail("too many characters");
      for (size_t k = 0; k < a.text.size(); ++k)
        v |= static_cast<int32_t>(static_cast<uint32_t>(static_cast<unsigned char>(a.text[k])) << (8 * k));
      b.op(opcode, v);
    } else if (a.kind == Token::Name) {
      std::string name;
      int32_t offset;
      splitOffset(a.text, name, offset);
      if (kind == VMOperandKind::Code) b.opLabel(opcode, name);
      else b.opStatic(opcode, name, offset);
    } else if (kind == VMOperandKind::Float) {
      float fv;
      if (a.text.find("0x") != std::string::npos || a.text.find("0X") != std::string::npos) {
        if (!parseInt(a.text, v)) return fail("bad operand '" + a.text + "'");
        b.op(opcode, v);
      } else {
        if (!parseFloat(a.text, fv)) return fail("bad float '" + a.text + "'");
        b.opFloat(opcode, fv);
      }
    } else {
      float fv;
      if (looksFloat(a.text)) {
        if (!parseFloat(a.text, fv)) return fail("bad float '" + a.text + "'");
        b.opFloat(opcode, fv);
      } else {
        if (!parseInt(a.text, v)) return fail("bad operand '" + a.text + "'");
        b.op(opcode, v);
      }
    }
  }
  std::string err;
  std::vector<int32_t> words = b.build(&err);
  if (words.empty() && error) *error = err.empty() ? "empty program" : err;
  return words;
}

std::string disassemble(const int32_t* words, size_t count) {
  std::string out = ".raw\n";
  char line[160];
  size_t i = 0;
  for (; i + 1 < count; i += 2) {
    const uint32_t opword = static_cast<uint32_t>(words[i]);
    const int32_t operand = words[i + 1];
    if (opword > 255 || !vmIsInstruction(static_cast<int>(opword))) {
      std::snprintf(line, sizeof line, "    .word 0x%08x 0x%08x ; %zu\n", opword, static_cast<uint32_t>(operand), i);
      out += line;
      continue;
    }
    const VMOpcodeInfo& info = kVMOpcodes.rows[opword];
    char arg[64] = "";
    switch (info.kind) {
      case VMOperandKind::None:
        if (operand) std::snprintf(arg, sizeof arg, "%d", operand);
        break;
      case VMOperandKind::Float: {
        const float f = std::bit_cast<float>(operand);
        if (std::isfinite(f) && static_cast<uint32_t>(operand) != 0x80000000u)
          std::snprintf(arg, sizeof arg, "%.9g", static_cast<double>(f));
        else
          std::snprintf(arg, sizeof arg, "0x%08x", static_cast<uint32_t>(operand));
        break;
      }
      case VMOperandKind::Chars:
      case VMOperandKind::Version:
        std::snprintf(arg, sizeof arg, "0x%08x", static_cast<uint32_t>(operand));
        break;
      default:
        std::snprintf(arg, sizeof arg, "%d", operand);
    }
    std::snprintf(line, sizeof line, "    %-26s ; %zu\n", (std::string(info.name) + (arg[0] ? " " : "") + arg).c_str(), i);
    out += line;
  }
  if (i < count) {
    std::snprintf(line, sizeof line, "    .word 0x%08x ; %zu\n", static_cast<uint32_t>(words[i]), i);
    out += line;
  }
  return out;
}

}  // namespace vmasm
