#include "script/ScriptValue.h"

#include <algorithm>
#include <cmath>
#include <charconv>
#include <cstdio>
#include <memory>
#include <new>
#include <ostream>
#include <vector>

#include "platform/CRuntime.h"
#include "script/ScriptException.h"
#include "script/ScriptLexer.h"

namespace {

// The shared texts are never destroyed: a value may be read by a destructor that runs after the
// process's static storage has gone (an engine a player leaves running at exit).
const std::string& nullText() {
  static const std::string* const text = new std::string("null");
  return *text;
}

const std::string& undefinedText() {
  static const std::string* const text = new std::string("undefined");
  return *text;
}

std::string indexName(int index) {
  char buf[16];
  auto res = std::to_chars(buf, buf + sizeof buf, index);
  return std::string(buf, res.ptr);
}

// What the allocator keeps beside each block it hands out.
constexpr size_t kAllocationOverhead = 16;

// The heap block behind a string (none while the text fits inside the string object).
size_t heapBytes(const std::string& s) {
  auto self = reinterpret_cast<uintptr_t>(&s), data = reinterpret_cast<uintptr_t>(s.data());
  if (data >= self && data < self + sizeof s) return 0;
  return s.capacity() + 1 + kAllocationOverhead;
}

// At least the heap block a text of `size` bytes needs (for checks made before it is allocated).
size_t heapBytesFor(size_t size) { return size < sizeof(std::string) ? 0 : size + 1 + kAllocationOverhead; }

constexpr size_t kValueBytes = sizeof(CScriptValue) + kAllocationOverhead;
// A script function's origin: the record with its shared pointer's control block (its name is
// counted once by the account, ScriptMemoryAccount::sourceName).
constexpr size_t kOriginBytes = sizeof(ScriptOrigin) + 16 + kAllocationOverhead;

// What a value holds besides its text.
size_t fixedBytes(const CScriptValue& value) { return kValueBytes + (value.origin ? kOriginBytes : 0); }
#if defined(__GLIBCXX__) && defined(__x86_64__)
// A value fits the allocator's 128-byte blocks (the list place lives in padding).
static_assert(sizeof(CScriptValue) <= 120);
#endif

// What a value or link records (a text beyond 4 GB is counted as 4 GB, given and taken alike).
uint32_t recordBytes(size_t bytes) { return static_cast<uint32_t>(std::min<size_t>(bytes, UINT32_MAX)); }

uint32_t valueBytes(const CScriptValue& value) { return recordBytes(fixedBytes(value) + heapBytes(value.textValue)); }

// The values queued to be freed on this thread. Plain pointers with no destructor: values may be
// freed at any point of a thread's end (an interpreter owned by thread-local or static storage), when
// storage with a destructor may already be gone.
thread_local CScriptValue* t_freeQueue = nullptr;
thread_local bool t_freeing = false;

}  // namespace

// Deletes a value whose count reached 0. Destroying a value releases its children, which may in
// turn reach 0: those are queued (through the values themselves) and deleted by the outermost call,
// so a long chain of nested values is freed in a loop instead of a recursion as deep as the chain.
void CScriptValue::destroy(CScriptValue* value) {
  value->nextToFree = t_freeQueue;
  t_freeQueue = value;
  if (t_freeing) return;
  t_freeing = true;
  while (CScriptValue* next = t_freeQueue) {
    t_freeQueue = next->nextToFree;
    delete next;
  }
  t_freeing = false;
}

namespace {

// One walk over a value and what it reaches (writeJson, dump, clone): the ancestors of the value at
// hand, to cut cycles and overly deep nesting, and the bytes the walk has produced. A value shared
// by many parents is walked once per path, so a few lines of script can build a value whose walk
// never ends: past SCRIPT_STRING_LIMIT bytes the walk cuts what is left, and inside a script run
// every 64 bytes cost one unit of the run's work budget.
struct ValueWalk {
  std::vector<const CScriptValue*> path;
  size_t produced = 0;
  size_t uncharged = 0;
  bool nativeBodies = false;  // writeJson: natives with an empty body
  bool runnable = false;      // writeJson: every number in a form that runs back as the same number
  bool copyPrototype = false;  // cloneDeepAll: "prototype" copied like any member
  int depthLimit = SCRIPT_VALUE_DEPTH_LIMIT;
  int valuesCut = 0;  // writeJson: values written as null because the walk could not enter them
  ScriptJsonCuts* arrayCuts = nullptr;  // writeJson: what arrays lose, told by path
  std::vector<std::string> names;  // with `arrayCuts`: the member names from the top down to here

  std::string pathText() const {
    std::string text;
    for (const std::string& n : names) text += (text.empty() ? "" : ".") + n;
    return text;
  }

  void spend(size_t bytes) {
    produced += bytes;
    uncharged += bytes;
    if (uncharged >= 4096) {
      ScriptWorkBudget::charge(uncharged / 64);
      uncharged %= 64;
    }
  }
  bool full() const { return produced >= SCRIPT_STRING_LIMIT; }
  // A child not to enter: a cycle, too deep, or the walk is full.
  bool cuts(const CScriptValue* value) const {
    return full() || static_cast<int>(path.size()) >= depthLimit ||
           std::find(path.begin(), path.end(), value) != path.end();
  }
  void put(std::ostream& out, std::string_view text) {
    spend(text.size());
    out << text;
  }
};

// Array elements 0..count-1 by index, first match per index as CScriptValue::element finds them.
std::vector<CScriptValue*> elementTable(const CScriptValue* array, int count) {
  std::vector<CScriptValue*> table(static_cast<size_t>(count), nullptr);
  uint64_t passed = 0;
  for (CScriptLink* l = array->childHead; l; l = l->next) {
    ++passed;
    const std::string& n = l->name;
    if (n.empty() || n.size() > 10 || !isDigitString(n) || (n.size() > 1 && n[0] == '0')) continue;
    long long index = 0;
    for (char c : n) index = index * 10 + (c - '0');
    if (index < count && !table[static_cast<size_t>(index)]) table[static_cast<size_t>(index)] = l->var;
  }
  ScriptWorkBudget::chargeLinks(passed);
  return table;
}

// The length of the well-formed UTF-8 character that starts `text` (no overlong forms, no
// surrogates, nothing past U+10FFFF), or 0 when none starts there.
size_t utf8CharLength(std::string_view text) {
  const auto byte = [&](size_t i) { return static_cast<unsigned char>(text[i]); };
  const unsigned char lead = byte(0);
  size_t length;
  unsigned char low = 0x80, high = 0xBF;  // the range of the second byte
  if (lead >= 0xC2 && lead <= 0xDF) {
    length = 2;
  } else if (lead >= 0xE0 && lead <= 0xEF) {
    length = 3;
    if (lead == 0xE0) low = 0xA0;
    if (lead == 0xED) high = 0x9F;
  } else if (lead >= 0xF0 && lead <= 0xF4) {
    length = 4;
    if (lead == 0xF0) low = 0x90;
    if (lead == 0xF4) high = 0x8F;
  } else {
    return 0;
  }
  if (text.size() < length || byte(1) < low || byte(1) > high) return 0;
  for (size_t i = 2; i < length; ++i)
    if (byte(i) < 0x80 || byte(i) > 0xBF) return 0;
  return length;
}

// A text as the JSON text writes it: UTF-8 characters as they are, every other byte with the
// escapes of quoteScriptString, all of which the lexer reads back.
std::string quoteJsonString(std::string_view text) {
  std::string out = "\"";
  for (size_t i = 0; i < text.size();) {
    if (static_cast<unsigned char>(text[i]) >= 0x80) {
      if (size_t length = utf8CharLength(text.substr(i))) {
        out.append(text.substr(i, length));
        i += length;
        continue;
      }
    }
    std::string one = quoteScriptString(text.substr(i, 1));
    out.append(one, 1, one.size() - 2);
    ++i;
  }
  out += "\"";
  return out;
}

// A finite double as the JSON text writes it: a text the lexer reads back as a double equal to it.
// A whole number up to 2^53 keeps its "%f" form; any other number takes the shortest text that
// reads back the same, with an exponent where that is shorter (a large whole number always has
// one, so that it reads back as a double, not an integer). The exponent has no "+", which the
// lexer does not take. -0 is written as 0: the language has no literal for it.
std::string jsonDoubleText(double value) {
  constexpr double kWholeLimit = 9007199254740992.0;  // 2^53
  if (value == 0) return "0.000000";
  const bool whole = std::trunc(value) == value;
  if (whole && std::fabs(value) <= kWholeLimit) return strFormat("%f", value);
  char buffer[64];
  const std::to_chars_result result = whole ? std::to_chars(buffer, buffer + sizeof buffer, value,
                                                            std::chars_format::scientific)
                                            : std::to_chars(buffer, buffer + sizeof buffer, value);
  std::string text(buffer, result.ptr);
  if (size_t plus = text.find('+'); plus != std::string::npos) text.erase(plus, 1);
  return text;
}

void writeJsonAt(const CScriptValue* value, std::ostream& out, const std::string& indent, ValueWalk& walk);

// Tells walk.arrayCuts what the array's text leaves out: elements past the limit, members that are no
// index.
void noteArrayCuts(const CScriptValue* array, int length, ValueWalk& walk) {
  ScriptJsonCuts& cuts = *walk.arrayCuts;
  if (length > SCRIPT_JSON_ARRAY_LIMIT) {
    if (cuts.longArrays.size() < ScriptJsonCuts::kListed)
      cuts.longArrays.emplace_back(walk.pathText(), length);
    else
      ++cuts.moreLongArrays;
  }
  uint64_t passed = 0;
  for (CScriptLink* l = array->childHead; l; l = l->next) {
    ++passed;
    const std::string& n = l->name;
    if (!n.empty() && n.size() <= 10 && isDigitString(n) && (n.size() == 1 || n[0] != '0')) continue;
    if (cuts.namedMembers.size() < ScriptJsonCuts::kListed)
      cuts.namedMembers.emplace_back(walk.pathText(), n);
    else
      ++cuts.moreNamedMembers;
  }
  ScriptWorkBudget::chargeLinks(passed);
}

// A child's value, or "null" when it is missing or the walk cuts it.
void writeJsonChild(const CScriptValue* value, std::ostream& out, const std::string& indent, ValueWalk& walk) {
  if (!value || walk.cuts(value)) {
    if (value) ++walk.valuesCut;
    walk.put(out, "null");
    return;
  }
  writeJsonAt(value, out, indent, walk);
}

void writeJsonAt(const CScriptValue* value, std::ostream& out, const std::string& indent, ValueWalk& walk) {
  if (value->isObject()) {
    std::string childIndent = indent + "  ";
    walk.path.push_back(value);
    walk.put(out, "{ \n");
    for (CScriptLink* l = value->childHead; l; l = l->next) {
      walk.put(out, childIndent);
      walk.put(out, quoteJsonString(l->name));
      walk.put(out, " : ");
      if (walk.arrayCuts) walk.names.push_back(l->name);
      writeJsonChild(l->var, out, childIndent, walk);
      if (walk.arrayCuts) walk.names.pop_back();
      if (l->next) walk.put(out, ",\n");
    }
    walk.put(out, "\n");
    walk.put(out, indent);
    walk.put(out, "}");
    walk.path.pop_back();
  } else if (value->isArray()) {
    std::string childIndent = indent + "  ";
    walk.path.push_back(value);
    walk.put(out, "[\n");
    const int length = value->arrayLength();
    int count = std::min(length, SCRIPT_JSON_ARRAY_LIMIT);
    std::vector<CScriptValue*> table = elementTable(value, count);
    if (walk.arrayCuts) noteArrayCuts(value, length, walk);
    for (int i = 0; i < count; ++i) {
      if (walk.arrayCuts) walk.names.push_back(std::to_string(i));
      writeJsonChild(table[static_cast<size_t>(i)], out, childIndent, walk);
      if (walk.arrayCuts) walk.names.pop_back();
      if (i + 1 < count) walk.put(out, ",\n");
    }
    walk.put(out, "\n");
    walk.put(out, indent);
    walk.put(out, "]");
    walk.path.pop_back();
  } else if (value->isDouble() && !std::isfinite(value->asDouble())) {
    // "inf" or "nan" would read back as an undefined name: JSON's null stands for them, and text
    // that runs back (settings.js) has expressions that make them again.
    const double number = value->asDouble();
    walk.put(out, !walk.runnable ? "null"
                  : std::isnan(number) ? "(1e300 * 1e300 - 1e300 * 1e300)"
                  : number > 0        ? "(1e300 * 1e300)"
                                      : "(0 - 1e300 * 1e300)");
  } else if (walk.runnable && (value->typeFlags & (JS_INTEGER | JS_DOUBLE)) == JS_INTEGER &&
             value->asInt() == INT32_MIN) {
    // The literal 2147483648 clamps to 2147483647 before its minus applies.
    walk.put(out, "(-2147483647 - 1)");
  } else if (walk.runnable && (value->typeFlags & (JS_INTEGER | JS_DOUBLE)) == JS_DOUBLE &&
             value->asDouble() == 0.0 && std::signbit(value->asDouble())) {
    // A minus before 0.0 subtracts it from zero, which gives +0: a product keeps the sign.
    walk.put(out, "(0.0 * (0 - 1.0))");
  } else if ((value->typeFlags & (JS_INTEGER | JS_DOUBLE)) == JS_DOUBLE) {
    walk.put(out, jsonDoubleText(value->asDouble()));
  } else if ((value->typeFlags & (JS_INTEGER | JS_NULL | JS_FUNCTION | JS_STRING)) == JS_STRING) {
    walk.put(out, quoteJsonString(value->textValue));
  } else {
    walk.put(out, value->toSourceText());
    if (walk.nativeBodies && value->isNative()) walk.put(out, "{}");
  }
}

void dumpAt(const CScriptValue* value, const std::string& indent, const std::string& name, ValueWalk& walk) {
  const std::string& text = value->asString();
  std::string kinds = value->typeFlagsText();
  walk.spend(indent.size() + name.size() + text.size() + kinds.size() + 8);
  crtStdoutPrintf("%s'%s' = '%s' %s\n", indent.c_str(), name.c_str(), text.c_str(), kinds.c_str());
  if (walk.cuts(value)) return;
  walk.path.push_back(value);
  std::string childIndent = indent + " ";
  for (CScriptLink* l = value->childHead; l && !walk.full(); l = l->next) dumpAt(l->var, childIndent, l->name, walk);
  walk.path.pop_back();
}

// Appends to `target` deep copies of the children of `source` ("prototype" shared); a child that
// the walk cuts becomes null.
void cloneChildren(const CScriptValue* source, CScriptValue* target, ValueWalk& walk);

// A new copy (count 0) of `source` and its children.
CScriptValue* cloneAt(const CScriptValue* source, ValueWalk& walk) {
  walk.spend(64 + source->textValue.size());
  std::unique_ptr<CScriptValue> copy(new CScriptValue());
  copy->copySimpleValue(source);
  cloneChildren(source, copy.get(), walk);
  return copy.release();
}

void cloneChildren(const CScriptValue* source, CScriptValue* target, ValueWalk& walk) {
  walk.path.push_back(source);
  for (CScriptLink* l = source->childHead; l; l = l->next) {
    CScriptValue* child;
    if (l->name == "prototype" && !walk.copyPrototype) {
      child = l->var;
    } else if (walk.cuts(l->var)) {
      child = new CScriptValue(std::string_view(), JS_NULL);
    } else {
      child = cloneAt(l->var, walk);
    }
    target->appendChild(l->name, child);
  }
  walk.path.pop_back();
}

std::string formatInt(int32_t value) {
  char buf[16];
  auto res = std::to_chars(buf, buf + sizeof buf, value);
  return std::string(buf, res.ptr);
}

}  // namespace

// ---- links ----

CScriptLink::CScriptLink(CScriptValue* value, std::string_view linkName)
    : name(linkName), var((value ? value : new CScriptValue())->addRef()) {}

CScriptLink::CScriptLink(const CScriptLink& other) : name(other.name), var(other.var->addRef()) {}

CScriptLink::~CScriptLink() { var->release(); }

void CScriptLink::replaceValue(CScriptValue* value) {
  CScriptValue* old = var;
  if (value && !value->account) value->joinCurrentAccount();
  var = (value ? value : new CScriptValue())->addRef();
  old->release();
}

void CScriptLink::replaceValueFrom(const CScriptLink* other) {
  replaceValue(other ? other->var : new CScriptValue());
}

int CScriptLink::nameAsIndex() const { return crtAtoi(name.c_str()); }

void CScriptLink::setNameFromIndex(int index) { name = indexName(index); }

// ---- construction and counting ----

CScriptValue::CScriptValue() { openAccount(kValueBytes); }

CScriptValue::CScriptValue(std::string_view text) : textValue(text), typeFlags(JS_STRING) {
  openAccount(valueBytes(*this));
}

CScriptValue::CScriptValue(std::string_view text, uint32_t flags) : typeFlags(flags) {
  if (flags & JS_INTEGER) {
    intValue = crtStrtol(std::string(text).c_str(), nullptr, 0);
  } else if (flags & JS_DOUBLE) {
    doubleValue = crtStrtod(std::string(text).c_str(), nullptr);
  } else {
    textValue = text;
  }
  openAccount(valueBytes(*this));
}

CScriptValue::CScriptValue(double value) : doubleValue(value), typeFlags(JS_DOUBLE) { openAccount(kValueBytes); }

CScriptValue::CScriptValue(int32_t value) : intValue(value), typeFlags(JS_INTEGER) { openAccount(kValueBytes); }

CScriptValue::~CScriptValue() {
  clearChildren();
  if (account) {
    account->untrack(this);
    account->give(charged);  // last: the account may end with it
  }
}

// ---- memory account ----

void ScriptMemoryAccount::limitReached() const {
  std::string size = limit % (1u << 20) == 0 ? std::to_string(limit >> 20) + " MB" : std::to_string(limit) + " bytes";
  throw new CScriptException("Script memory limit of " + size + " reached");
}

void CScriptValue::openAccount(size_t bytes) {
  account = ScriptMemoryAccount::current();
  if (account) {
    account->track(this);
    charged = recordBytes(bytes);
    account->add(charged);
  }
}

// List places an account keeps however few values it has.
constexpr size_t kTrackedKeep = 4096;

void ScriptMemoryAccount::track(CScriptValue* value) {
  value->trackIndex = static_cast<uint32_t>(values.size());
  values.push_back(value);
}

void ScriptMemoryAccount::untrack(CScriptValue* value) {
  CScriptValue* moved = values.back();
  values[value->trackIndex] = moved;
  moved->trackIndex = value->trackIndex;
  values.pop_back();
  // After a large structure went, its part of the list goes back to the heap too.
  if (values.capacity() > kTrackedKeep && values.size() < values.capacity() / 4) values.shrink_to_fit();
}

bool ScriptMemoryAccount::collectForRoom() {
  if (collecting || collectedForRoom || used < collectedAt + COLLECT_GROWTH_FLOOR) return false;
  collectedForRoom = true;
  try {
    collectCycles();
  } catch (const std::bad_alloc&) {
    return false;  // nothing was changed before its lists were made
  }
  return true;
}

size_t ScriptMemoryAccount::collectCycles() {
  struct Collecting {
    bool& flag;
    explicit Collecting(bool& f) : flag(f) { flag = true; }
    ~Collecting() { flag = false; }
  } collecting_(collecting);
  const size_t count = values.size();
  constexpr size_t kNone = SIZE_MAX;
  const auto indexOf = [this](const CScriptValue* value) { return value->account == this ? value->trackIndex : kNone; };
  // References from outside: each value's count less the child links that the account's own values
  // hold on it (a link a run has pinned counts as outside: the run reads through it).
  std::vector<int64_t> outside(count);
  for (size_t i = 0; i < count; ++i) outside[i] = values[i]->refCount;
  for (const CScriptValue* value : values)
    for (const CScriptLink* l = value->childHead; l; l = l->next)
      if (size_t child = indexOf(l->var); child != kNone && l->pinCount == 0) --outside[child];
  // What is held from outside or not counted at all, and everything reached from it, stays.
  std::vector<bool> live(count);
  std::vector<size_t> todo;
  for (size_t i = 0; i < count; ++i) {
    if (outside[i] > 0 || values[i]->refCount <= 0) {
      live[i] = true;
      todo.push_back(i);
    }
  }
  while (!todo.empty()) {
    const CScriptValue* value = values[todo.back()];
    todo.pop_back();
    for (const CScriptLink* l = value->childHead; l; l = l->next) {
      if (size_t child = indexOf(l->var); child != kNone && !live[child]) {
        live[child] = true;
        todo.push_back(child);
      }
    }
  }
  // The rest only refer to one another: held here while their links are cut, then freed.
  std::vector<ScriptValueRef> garbage;
  for (size_t i = 0; i < count; ++i)
    if (!live[i]) garbage.emplace_back(values[i]);
  for (ScriptValueRef& value : garbage) value->clearChildren();
  const size_t freed = garbage.size();
  garbage.clear();
  sweepSourceNames(false);
  collectedAt = used;
  return freed;
}

const std::string& ScriptOrigin::source() const {
  static const std::string* const none = new std::string;  // never destroyed, as the texts above
  return name ? *name : *none;
}

std::shared_ptr<const std::string> ScriptMemoryAccount::sourceName(std::string_view name) {
  for (const SourceName& known : sourceNames)
    if (*known.text == name) return known.text;
  if (sourceNames.size() >= 2 * sourceNamesSwept + 16) sweepSourceNames(false);
  auto text = std::make_shared<const std::string>(name);
  const size_t bytes = sizeof(std::string) + 16 + kAllocationOverhead + heapBytes(*text) + sizeof(SourceName);
  sourceNames.push_back({text, bytes});
  add(bytes);
  return text;
}

void ScriptMemoryAccount::sweepSourceNames(bool all) {
  size_t kept = 0;
  for (SourceName& known : sourceNames) {
    if (!all && known.text.use_count() > 1) {
      sourceNames[kept++] = std::move(known);
    } else {
      used -= known.charged;
    }
  }
  sourceNames.resize(kept);
  sourceNamesSwept = kept;
}

void CScriptValue::joinAccount(ScriptMemoryAccount* to) {
  const auto join = [to](CScriptValue* value) {
    value->account = to;
    to->track(value);
    value->charged = valueBytes(*value);
    to->add(value->charged);
    for (CScriptLink* l = value->childHead; l; l = l->next) {
      l->charged = recordBytes(sizeof(CScriptLink) + kAllocationOverhead + heapBytes(l->name));
      to->add(l->charged);
    }
  };
  join(this);
  if (isLeaf()) return;
  std::vector<CScriptValue*> todo = {this};
  while (!todo.empty()) {
    CScriptValue* value = todo.back();
    todo.pop_back();
    for (CScriptLink* l = value->childHead; l; l = l->next) {
      if (!l->var->account) {
        join(l->var);
        todo.push_back(l->var);
      }
    }
  }
}

ScriptMemoryAccount* CScriptValue::accountForChange() {
  if (!account) joinCurrentAccount();
  return account;
}

void CScriptValue::joinCurrentAccount() {
  if (ScriptMemoryAccount* current = ScriptMemoryAccount::current()) joinAccount(current);
}

void CScriptValue::accountText() const {
  if (!account) return;
  uint32_t now = valueBytes(*this);
  if (now != charged) {
    account->change(charged, now);
    charged = now;
  }
}

void CScriptValue::ensureTextRoom(size_t size) {
  if (ScriptMemoryAccount* a = accountForChange()) {
    size_t need = fixedBytes(*this) + heapBytesFor(size);
    if (need > charged) a->ensureRoom(need - charged);
  }
}

void CScriptValue::assignText(std::string_view text) {
  if (text.size() > textValue.capacity()) ensureTextRoom(text.size());  // only a larger block costs more
  if (text.size() < textValue.capacity() / 2)
    std::string(text).swap(textValue);  // give a much larger block back
  else
    textValue.assign(text.data(), text.size());
  accountText();
}

void CScriptValue::releaseText() {
  if (heapBytes(textValue)) {
    std::string().swap(textValue);
    accountText();
  } else {
    textValue.clear();
  }
}

void CScriptValue::release() {
  if (refCount <= 0) {
    crtStdoutPrintf("OMFG, we have unreffed too far!\n");
    --refCount;
    return;
  }
  if (--refCount == 0) destroy(this);
}

// ---- conversions ----

int32_t CScriptValue::asInt() const {
  if (typeFlags & JS_INTEGER) return intValue;
  if ((typeFlags & JS_DOUBLE) && !(typeFlags & JS_NULL)) return truncToInt32(doubleValue);
  return 0;
}

double CScriptValue::asDouble() const {
  if (typeFlags & JS_DOUBLE) return doubleValue;
  if (typeFlags & JS_INTEGER) return intValue;
  return 0.0;
}

const std::string& CScriptValue::asString() const {
  if (typeFlags & JS_INTEGER) {
    textValue = formatInt(intValue);
    accountText();
  } else if (typeFlags & JS_DOUBLE) {
    textValue = strFormat("%f", doubleValue);  // up to some 320 bytes for the largest doubles
    accountText();
  } else if (typeFlags & JS_NULL) {
    return nullText();
  } else if (isUndefined()) {
    return undefinedText();
  }
  return textValue;
}

std::string CScriptValue::typeFlagsText() const {
  std::string text;
  if (typeFlags & JS_FUNCTION) text += "FUNCTION ";
  if (typeFlags & JS_OBJECT) text += "OBJECT ";
  if (typeFlags & JS_ARRAY) text += "ARRAY ";
  if (typeFlags & JS_NATIVE) text += "NATIVE ";
  if (typeFlags & JS_DOUBLE) text += "DOUBLE ";
  if (typeFlags & JS_INTEGER) text += "INTEGER ";
  if (typeFlags & JS_STRING) text += "STRING ";
  return text;
}

// ---- setters ----

void CScriptValue::setInt(int32_t value) {
  typeFlags = (typeFlags & ~0x6Fu) | JS_INTEGER;
  intValue = value;
  releaseText();
  doubleValue = 0;
}

void CScriptValue::setDouble(double value) {
  typeFlags = (typeFlags & ~0x77u) | JS_DOUBLE;
  doubleValue = value;
  intValue = 0;
  releaseText();
}

void CScriptValue::setString(std::string_view text) {
  assignText(text);  // first: a text over the memory limit leaves the value as it was
  typeFlags = (typeFlags & ~0x5Fu) | JS_STRING;
  intValue = 0;
  doubleValue = 0;
}

void CScriptValue::setUndefined() {
  typeFlags &= ~JS_TYPE_MASK;
  releaseText();
  intValue = 0;
  doubleValue = 0;
  clearChildren();
}

void CScriptValue::setEmptyArray() {
  typeFlags = (typeFlags & ~0x7Bu) | JS_ARRAY;
  releaseText();
  intValue = 0;
  doubleValue = 0;
  clearChildren();
}

void CScriptValue::copySimpleValue(const CScriptValue* other) {
  origin = other->origin;  // first: the text's check and charge count it
  assignText(other->textValue);
  intValue = other->intValue;
  doubleValue = other->doubleValue;
  typeFlags = (typeFlags & ~JS_TYPE_MASK) | (other->typeFlags & JS_TYPE_MASK);
}

void CScriptValue::setNativeCallback(ScriptNativeCallback callback, void* userData) {
  jsCallback = callback;
  jsCallbackData = userData;
}

// ---- children ----

CScriptLink* CScriptValue::findChildLink(std::string_view childName) const {
  uint64_t passed = 0;
  CScriptLink* l = childHead;
  for (; l && l->name != childName; l = l->next) ++passed;
  ScriptWorkBudget::chargeLinks(passed);
  return l;
}

CScriptLink* CScriptValue::appendChild(std::string_view childName, CScriptValue* value) {
  ScriptMemoryAccount* a = accountForChange();
  if (a && a->refuses(sizeof(CScriptLink) + kAllocationOverhead + heapBytesFor(childName.size()))) {
    ScriptValueRef drop(value);  // a new value handed over goes with the refused link
    a->limitReached();
  }
  if (isUndefined()) typeFlags = JS_OBJECT;
  if (a && value && !value->account) value->joinAccount(a);
  auto* link = new CScriptLink(value, childName);
  if (a) {
    link->charged = recordBytes(sizeof(CScriptLink) + kAllocationOverhead + heapBytes(link->name));
    a->add(link->charged);
  }
  link->inParent = true;
  link->prev = childTail;
  if (childTail)
    childTail->next = link;
  else
    childHead = link;
  childTail = link;
  return link;
}

CScriptLink* CScriptValue::findOrAddChild(std::string_view childName, uint32_t flags) {
  if (CScriptLink* l = findChildLink(childName)) return l;
  return appendChild(childName, new CScriptValue(std::string_view(), flags));
}

CScriptLink* CScriptValue::findOrAddChildByPath(std::string_view path) {
  CScriptValue* value = this;
  for (;;) {
    size_t dot = path.find('.');
    if (dot == std::string_view::npos) return value->findOrAddChild(path, 0);
    value = value->findOrAddChild(path.substr(0, dot), JS_OBJECT)->var;
    path.remove_prefix(dot + 1);
  }
}

CScriptLink* CScriptValue::setChild(std::string_view childName, CScriptValue* value) {
  if (CScriptLink* l = findChildLink(childName)) {
    if (value && !value->account)
      if (ScriptMemoryAccount* a = accountForChange()) value->joinAccount(a);
    l->replaceValue(value);
    return l;
  }
  return appendChild(childName, value);
}

void CScriptValue::disposeChild(CScriptLink* link) {
  if (link->prev)
    link->prev->next = link->next;
  else
    childHead = link->next;
  if (link->next)
    link->next->prev = link->prev;
  else
    childTail = link->prev;
  link->next = link->prev = nullptr;
  link->inParent = false;
  if (link->charged) {
    account->give(link->charged);
    link->charged = 0;
  }
  if (link->pinCount > 0)
    link->orphan = true;  // its holder deletes it
  else
    delete link;
}

void CScriptValue::removeChildLink(CScriptLink* link) {
  if (link) disposeChild(link);
}

void CScriptValue::removeChildValue(CScriptValue* value) {
  for (CScriptLink* l = childHead; l; l = l->next) {
    if (l->var == value) {
      disposeChild(l);
      return;
    }
  }
}

void CScriptValue::clearChildren() {
  while (childHead) disposeChild(childHead);
}

int CScriptValue::childCount() const {
  int n = 0;
  for (CScriptLink* l = childHead; l; l = l->next) ++n;
  ScriptWorkBudget::chargeLinks(static_cast<uint64_t>(n));
  return n;
}

CScriptValue* CScriptValue::element(int index) const {
  if (CScriptLink* l = findChildLink(indexName(index))) return l->var;
  return new CScriptValue(std::string_view(), JS_NULL);
}

void CScriptValue::setElement(int index, CScriptValue* value) {
  std::string name = indexName(index);
  CScriptLink* l = findChildLink(name);
  bool defined = value && (value->typeFlags & JS_TYPE_MASK) != 0;
  if (l) {
    if (defined && !value->account)
      if (ScriptMemoryAccount* a = accountForChange()) value->joinAccount(a);
    if (defined)
      l->replaceValue(value);
    else
      removeChildLink(l);
  } else if (defined) {
    appendChild(name, value);
  }
}

int CScriptValue::arrayLength() const {
  if (!isArray()) return 0;
  long long largest = -1;
  uint64_t passed = 0;
  for (CScriptLink* l = childHead; l; l = l->next, ++passed) {
    if (!isDigitString(l->name)) continue;
    long long index = 0;  // the decimal value, saturated at INT32_MAX as atoi does
    for (char c : l->name) {
      index = index * 10 + (c - '0');
      if (index >= INT32_MAX) {
        index = INT32_MAX;
        break;
      }
    }
    largest = std::max(largest, index);
  }
  ScriptWorkBudget::chargeLinks(passed);
  return static_cast<int>(std::min<long long>(largest + 1, INT32_MAX));
}

// ---- copies ----

CScriptValue* CScriptValue::cloneDeep() const {
  ValueWalk walk;
  return cloneAt(this, walk);
}

CScriptValue* CScriptValue::cloneDeepAll() const {
  ValueWalk walk;
  walk.copyPrototype = true;
  return cloneAt(this, walk);
}

void CScriptValue::copyFrom(const CScriptValue* source) {
  if (!source) {
    setUndefined();
    return;
  }
  // Copy the children aside first: the source may be this value or live below it.
  // (A source that nothing counts yet belongs to the caller and is not counted here either.)
  ScriptValueRef keep(source->refCount > 0 ? const_cast<CScriptValue*>(source) : nullptr);
  CScriptValue copies;
  ValueWalk walk;
  cloneChildren(source, &copies, walk);
  copySimpleValue(source);
  clearChildren();
  while (CScriptLink* l = copies.childHead) {
    appendChild(l->name, l->var);
    copies.removeChildLink(l);
  }
}

// ---- text forms ----

std::string CScriptValue::toSourceText() const {
  if (typeFlags & (JS_INTEGER | JS_DOUBLE | JS_NULL)) return asString();
  if (isFunction()) {
    // The text runs back as script (settings.js): a member a script gave the function under a
    // name that is no identifier would otherwise be written into the code as it stands.
    std::string text = "function (";
    bool first = true;
    for (CScriptLink* l = childHead; l; l = l->next) {
      if (!isPlainIdentifier(l->name)) continue;
      if (!first) text += ",";
      text += l->name;
      first = false;
    }
    text += ") ";
    text += textValue;
    return text;
  }
  if (isString()) return quoteScriptString(textValue);
  return "undefined";
}

int CScriptValue::writeJson(std::ostream& out, const std::string& indent, bool runnable, ScriptJsonCuts* cuts) const {
  ValueWalk walk;
  walk.arrayCuts = cuts;
  walk.nativeBodies = runnable;
  walk.runnable = runnable;
  if (runnable) walk.depthLimit = SCRIPT_RUNNABLE_DEPTH_LIMIT;
  writeJsonAt(this, out, indent, walk);
  return walk.valuesCut;
}

void CScriptValue::dump(const std::string& indent, const std::string& dumpName) const {
  ValueWalk walk;
  dumpAt(this, indent, dumpName, walk);
}

std::string quoteScriptString(std::string_view text) {
  std::string out = "\"";
  for (char ch : text) {
    auto c = static_cast<unsigned char>(ch);
    switch (c) {
      case 7: out += "\\a"; break;
      case '\n': out += "\\n"; break;
      case '\r': out += "\\r"; break;
      case '"': out += "\\\""; break;
      case '\\': out += "\\\\"; break;
      default:
        if (c < 32 || c > 127) {
          static const char hex[] = "0123456789ABCDEF";
          out += "\\x";
          out += hex[c >> 4];
          out += hex[c & 15];
        } else {
          out += ch;
        }
    }
  }
  out += "\"";
  return out;
}

bool isDigitString(std::string_view text) {
  for (char c : text)
    if (c < '0' || c > '9') return false;
  return true;
}

// ---- call scope ----

CScriptValue* CScriptValue::argument(std::string_view argName) {
  if (CScriptLink* l = findChildLink(argName)) return l->var;
  return appendChild(argName, nullptr)->var;
}

CScriptValue* CScriptValue::returnValue() { return argument("return"); }

void CScriptValue::setReturnValue(CScriptValue* value) { setChild("return", value); }
