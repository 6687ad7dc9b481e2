// vmasm's disassembler. A program laid out by the assembler (code, then the generated start-up
// block: VERSIONCHECK, SETHEAPSIZE, initial values, FINDNATIVEs, STOREFUNCs, the .startup code,
// RETURN, and the final jump to it) is printed with its statics, natives and published functions
// declared by name and labels at every jump and call target; anything else is printed in .raw
// form. The named text is assembled again and used only when it gives back the same words.
#include <algorithm>
#include <bit>
#include <cctype>
#include <cmath>
#include <cstdio>
#include <map>
#include <set>

#include "tools/vmasm/VMAsm.h"
#include "vm/VMOpcodes.h"
#include "vm/VMState.h"

namespace vmasm {

namespace {

bool isInstruction(int32_t opword) {
  return static_cast<uint32_t>(opword) <= 255 && vmIsInstruction(static_cast<int>(opword));
}

// The operand as the raw listing prints it (the assembler reads it back to the same bits).
std::string plainOperand(VMOperandKind kind, int32_t operand) {
  char arg[64] = "";
  switch (kind) {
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
  return arg;
}

void appendLine(std::string& out, const std::string& text, size_t index) {
  char line[200];
  std::snprintf(line, sizeof line, "    %-26s ; %zu\n", text.c_str(), index);
  out += line;
}

std::string quoted(const std::string& text) {
  std::string out = "\"";
  for (char c : text) {
    if (c == '"' || c == '\\') out += '\\';
    if (c == '\n') out += "\\n";
    else if (c == '\t') out += "\\t";
    else if (c == '\r') out += "\\r";
    else out += c;
  }
  return out + "\"";
}

// A static word's value as .data writes it: floats where the bits are plainly a float.
std::string dataValue(int32_t v) {
  const float f = std::bit_cast<float>(v);
  const double a = std::fabs(static_cast<double>(f));
  if ((v > 0x00800000 || v < -0x00800000) && std::isfinite(f) && a >= 1e-6 && a <= 1e9) {
    char text[48];
    std::snprintf(text, sizeof text, "%.9g", static_cast<double>(f));
    std::string s = text;
    if (s.find_first_of(".e") == std::string::npos) s += ".0";
    return s;
  }
  return std::to_string(v);
}

// Reads the start-up block the assembler generates and names what it declares.
class Structured {
public:
  Structured(const int32_t* words, size_t count) : w_(words), n_(count) {}
  bool read();
  std::string text() const;

private:
  struct Static {
    int32_t address, words;
    std::string name, decl;  // decl: the directive's tail after the name
  };
  int32_t opAt(size_t i) const { return w_[i]; }
  int32_t argAt(size_t i) const { return w_[i + 1]; }
  bool is(size_t i, int opcode) const { return i + 1 < end_ && opAt(i) == opcode; }
  // A text pushed as Builder::pushText pushes it, starting at `i` and followed by the `closing`
  // instruction (FINDNATIVE, or a code index and STOREFUNC); `i` moves past the text.
  bool readText(size_t& i, std::string& text, int closing) const;
  std::string uniqueName(std::string base);
  bool addLabel(int32_t target);
  std::string operand(size_t i) const;
  std::string staticOperand(int32_t address) const;
  void listing(std::string& out, size_t from, size_t to) const;

  const int32_t* w_;
  size_t n_;
  size_t end_ = 0;  // index of the final RETURN
  size_t headAt_ = 0, userStartup_ = 0;
  bool versionCheck_ = false;
  int32_t staticCount_ = 0;
  std::vector<Static> statics_;
  std::vector<std::pair<std::string, int32_t>> exports_;  // signature, code index
  std::map<int32_t, std::string> labels_;
  std::set<std::string> used_;
};

bool Structured::readText(size_t& i, std::string& text, int closing) const {
  if (!is(i, VMOP_LITERAL) || argAt(i) != 0) return false;
  size_t j = i + 2;
  std::vector<uint32_t> pushed;  // last characters first, four at a time
  while (is(j, VMOP_LITERAL_CHAR)) {
    pushed.push_back(static_cast<uint32_t>(argAt(j)));
    j += 2;
  }
  std::string chunks;
  chunks.reserve(4 * pushed.size());
  for (auto v = pushed.rbegin(); v != pushed.rend(); ++v)
    for (int k = 0; k < 4; ++k) chunks += static_cast<char>(*v >> (8 * k));
  // Then the first (length mod 4) characters one by one, the last of them first; how many is
  // told by where the instruction that takes the text stands (a function's code index comes
  // between its text and STOREFUNC).
  const size_t tail = closing == VMOP_STOREFUNC ? 2 : 0;
  for (size_t r = 0; r < 4; ++r) {
    const size_t after = j + 2 * r;
    if (!is(after + tail, closing)) continue;
    std::string head;
    for (size_t k = 0; k < r; ++k) {
      if (!is(j + 2 * k, VMOP_LITERAL) || argAt(j + 2 * k) <= 0 || argAt(j + 2 * k) > 255) return false;
      head.insert(head.begin(), static_cast<char>(argAt(j + 2 * k)));
    }
    text = head + chunks;
    i = after;
    return text.find('\0') == std::string::npos;
  }
  return false;
}

std::string Structured::uniqueName(std::string base) {
  for (char& c : base)
    if (!std::isalnum(static_cast<unsigned char>(c)) && c != '_') c = '_';
  if (base.empty() || std::isdigit(static_cast<unsigned char>(base[0]))) base = "f_" + base;
  std::string name = base;
  for (int k = 2; used_.count(name); ++k) name = base + "_" + std::to_string(k);
  used_.insert(name);
  return name;
}

bool Structured::addLabel(int32_t target) {
  if (target < 0 || (target & 1)) return false;
  const size_t t = static_cast<size_t>(target);
  // Code labels reach [0, headAt], start-up labels [userStartup, end].
  if (!(t <= headAt_ || (t >= userStartup_ && t <= end_))) return false;
  if (!labels_.count(target)) labels_[target] = uniqueName("L" + std::to_string(target));
  return true;
}

bool Structured::read() {
  if (n_ < 4 || (n_ & 1) || opAt(n_ - 2) != VMOP_J || opAt(n_ - 4) != VMOP_RETURN) return false;
  const int32_t start = argAt(n_ - 2);
  if (start < 0 || (start & 1) || static_cast<size_t>(start) >= n_ - 2) return false;
  end_ = n_ - 4;
  headAt_ = static_cast<size_t>(start);
  size_t i = headAt_;
  versionCheck_ = is(i, VMOP_VERSIONCHECK);
  if (versionCheck_) {
    if (argAt(i) != VM_CODE_VERSION) return false;
    i += 2;
  }
  if (!is(i, VMOP_SETHEAPSIZE) || argAt(i) < 0) return false;
  staticCount_ = argAt(i);
  i += 2;
  auto claim = [&](int32_t address, int32_t words, const std::string& base, const std::string& decl) {
    if (address < 0 || words < 1 || address > staticCount_ - words) return false;
    statics_.push_back({address, words, base, decl});
    return true;
  };
  // Initial values: REF a; LITERAL v...; ASSIGN_MULTIPLE k; POP.
  while (is(i, VMOP_REF)) {
    size_t j = i + 2;
    std::vector<int32_t> values;
    while (is(j, VMOP_LITERAL)) values.push_back(argAt(j)), j += 2;
    if (values.empty() || !is(j, VMOP_ASSIGN_MULTIPLE) || argAt(j) != static_cast<int32_t>(values.size()) || !is(j + 2, VMOP_POP))
      break;
    std::string decl;
    bool text = values.back() == 0 && values.size() > 1;
    for (size_t k = 0; k + 1 < values.size() && text; ++k) text = values[k] >= 32 && values[k] < 127;
    if (text) {
      std::string s;
      for (size_t k = 0; k + 1 < values.size(); ++k) s += static_cast<char>(values[k]);
      decl = " " + quoted(s);
    } else {
      for (int32_t v : values) decl += " " + dataValue(v);
    }
    if (!claim(argAt(i), static_cast<int32_t>(values.size()), text ? "s" : "d", text ? ".string" + decl : ".data" + decl))
      return false;
    i = j + 4;
  }
  // Natives: REF a; text; FINDNATIVE; ASSIGNPOP.
  while (is(i, VMOP_REF)) {
    size_t j = i + 2;
    std::string signature;
    if (!readText(j, signature, VMOP_FINDNATIVE) || !is(j, VMOP_FINDNATIVE) || !is(j + 2, VMOP_ASSIGNPOP)) break;
    if (!claim(argAt(i), 1, "", ".native " + quoted(signature))) return false;
    const size_t open = signature.find('('), blank = signature.find(' ');
    statics_.back().name = blank < open && open != std::string::npos ? signature.substr(blank + 1, open - blank - 1) : "native";
    i = j + 4;
  }
  // Declared in address order, the words between them as plain statics.
  std::sort(statics_.begin(), statics_.end(), [](const Static& a, const Static& b) { return a.address < b.address; });
  std::vector<Static> all;
  int32_t next = 0;
  for (const Static& s : statics_) {
    if (s.address < next) return false;
    if (s.address > next) all.push_back({next, s.address - next, "", " " + std::to_string(s.address - next)});
    all.push_back(s);
    next = s.address + s.words;
  }
  if (next < staticCount_) all.push_back({next, staticCount_ - next, "", " " + std::to_string(staticCount_ - next)});
  statics_ = std::move(all);
  // Published functions: text; LITERAL c; STOREFUNC.
  for (;;) {
    size_t j = i;
    std::string signature;
    if (!readText(j, signature, VMOP_STOREFUNC) || !is(j, VMOP_LITERAL) || !is(j + 2, VMOP_STOREFUNC)) break;
    exports_.push_back({signature, argAt(j)});
    i = j + 4;
  }
  userStartup_ = i;
  // Names: statics, then functions, then the remaining jump and call targets.
  for (Static& s : statics_) {
    if (s.name.empty()) s.name = "w";
    if (s.name == "s" || s.name == "d" || s.name == "w") s.name += std::to_string(s.address);
    s.name = uniqueName(s.name);
  }
  for (const auto& [signature, target] : exports_) {
    if (labels_.count(target)) continue;
    const size_t open = signature.find('('), blank = signature.find(' ');
    const std::string base = blank < open && open != std::string::npos ? signature.substr(blank + 1, open - blank - 1) : signature;
    if (!addLabel(target)) return false;
    used_.erase(labels_[target]);
    labels_[target] = uniqueName(base);
  }
  for (size_t k = 0; k < end_; k += 2) {
    if (k >= headAt_ && k < userStartup_) continue;
    if (!isInstruction(opAt(k))) continue;
    const VMOperandKind kind = kVMOpcodes.rows[opAt(k)].kind;
    if (kind == VMOperandKind::Code && !addLabel(argAt(k))) return false;
  }
  return true;
}

std::string Structured::staticOperand(int32_t address) const {
  for (const Static& s : statics_) {
    if (address < s.address || address >= s.address + s.words) continue;
    return address == s.address ? s.name : s.name + "+" + std::to_string(address - s.address);
  }
  return std::to_string(address);
}

std::string Structured::operand(size_t i) const {
  const VMOperandKind kind = kVMOpcodes.rows[opAt(i)].kind;
  const int32_t v = argAt(i);
  switch (kind) {
    case VMOperandKind::Code:
      return labels_.at(v);
    case VMOperandKind::Address:
    case VMOperandKind::Native:
      return staticOperand(v);
    default:
      return plainOperand(kind, v);
  }
}

void Structured::listing(std::string& out, size_t from, size_t to) const {
  for (size_t i = from;; i += 2) {
    if (auto it = labels_.find(static_cast<int32_t>(i)); it != labels_.end()) out += it->second + ":\n";
    if (i >= to) break;
    if (!isInstruction(opAt(i))) {
      char text[48];
      std::snprintf(text, sizeof text, ".word 0x%08x 0x%08x", static_cast<uint32_t>(opAt(i)), static_cast<uint32_t>(argAt(i)));
      appendLine(out, text, i);
      continue;
    }
    const std::string arg = operand(i);
    appendLine(out, std::string(kVMOpcodes.rows[opAt(i)].name) + (arg.empty() ? "" : " " + arg), i);
  }
}

std::string Structured::text() const {
  std::string out = "; " + std::to_string(n_) + " words; the start-up block at " + std::to_string(headAt_) + " is generated\n";
  if (!versionCheck_) out += ".noversion\n";
  for (const Static& s : statics_) {
    if (s.decl[0] == '.') out += s.decl.substr(0, s.decl.find(' ')) + " " + s.name + s.decl.substr(s.decl.find(' ')) + "\n";
    else out += ".static " + s.name + s.decl + "\n";
  }
  for (const auto& [signature, target] : exports_) out += ".export " + quoted(signature) + " " + labels_.at(target) + "\n";
  listing(out, 0, headAt_);
  if (userStartup_ < end_ || labels_.count(static_cast<int32_t>(end_))) {
    out += ".startup\n";
    listing(out, userStartup_, end_);
  }
  return out;
}

}  // namespace

std::string disassembleRaw(const int32_t* words, size_t count) {
  std::string out = ".raw\n";
  char line[160];
  size_t i = 0;
  for (; i + 1 < count; i += 2) {
    const int32_t opword = words[i];
    const int32_t operand = words[i + 1];
    if (!isInstruction(opword)) {
      std::snprintf(line, sizeof line, "    .word 0x%08x 0x%08x ; %zu\n", static_cast<uint32_t>(opword), static_cast<uint32_t>(operand), i);
      out += line;
      continue;
    }
    const VMOpcodeInfo& info = kVMOpcodes.rows[opword];
    const std::string arg = plainOperand(info.kind, operand);
    appendLine(out, std::string(info.name) + (arg.empty() ? "" : " " + arg), i);
  }
  if (i < count) {
    std::snprintf(line, sizeof line, "    .word 0x%08x ; %zu\n", static_cast<uint32_t>(words[i]), i);
    out += line;
  }
  return out;
}

std::string disassemble(const int32_t* words, size_t count) {
  Structured structured(words, count);
  if (structured.read()) {
    std::string text = structured.text();
    if (assemble(text) == std::vector<int32_t>(words, words + count)) return text;
  }
  return disassembleRaw(words, count);
}

}  // namespace vmasm
