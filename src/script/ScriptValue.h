// The interpreter's values and the links that hold them.
//
// A CScriptValue carries one simple payload (text, 32-bit integer or double) and an ordered, doubly
// linked list of named children; each child is a CScriptLink holding one counted reference on its
// value. Object members, array elements (named by their decimal index), function parameters and
// call arguments are all children. Values are shared by reference and freed by reference counting;
// values that only cycles among themselves keep alive are found and freed by a collection over the
// interpreter's values (ScriptMemoryAccount::collectCycles).
//
// Links have two owners: a link with `inParent` true belongs to its parent's list, a temporary link
// belongs to whoever received it. The interpreter additionally *pins* links it holds while it
// parses an expression (`pinCount`): a parent that drops a pinned link only unlinks it (it becomes
// an orphan) and the pin holder deletes it, so a sub-expression that frees the parent never leaves
// an outer level with a dangling link.
#pragma once
#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <iosfwd>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

class CScriptValue;
class CScriptLink;

// Type bits of CScriptValue::typeFlags.
enum : uint32_t {
  JS_UNDEFINED = 0,
  JS_FUNCTION = 1,
  JS_OBJECT = 2,
  JS_ARRAY = 4,
  JS_DOUBLE = 8,
  JS_INTEGER = 16,
  JS_STRING = 32,
  JS_NULL = 64,
  JS_NATIVE = 128,
  JS_TYPE_MASK = 0x7F,    // every kind bit but JS_NATIVE; none set means undefined
  JS_NUMBER_MASK = 0x58,  // double, integer, null: the kinds that take the number paths
};

// Limits that keep hostile values from exhausting the stack or the memory.
constexpr int SCRIPT_JSON_ARRAY_LIMIT = 10000;  // array elements written by writeJson / joined
constexpr int SCRIPT_VALUE_DEPTH_LIMIT = 1000;  // nesting followed by writeJson, clone and dump
// Nesting writeJson follows when its text must run back as script ("settings.js"): a top-level run
// reads value literals about 397 levels deep, and a run started from inside a script (loadSettings)
// fewer, so deeper values are written as null well before that.
constexpr int SCRIPT_RUNNABLE_DEPTH_LIMIT = 300;
constexpr size_t SCRIPT_STRING_LIMIT = 16u << 20;  // bytes a concatenation may produce

// The work one top-level run may do on a thread: each loop repetition and each call costs one
// unit, each 32 tokens of a loop window or function body read again one unit, each 64 bytes of
// text concatenated, joined, written as JSON, dumped or cloned one unit, each 256 child links
// passed by a search or a walk over a member list one unit (about a second of work, a few hundred
// MB). Loops are limited one by one, but nested loops, recursion that branches, long bodies, long
// member lists and repeated text work multiply; the budget keeps any script from hanging its
// thread. Nested runs (exec, eval, other interpreters) share the outer budget.
constexpr uint64_t SCRIPT_RUN_WORK_LIMIT = 1u << 20;
constexpr size_t SCRIPT_TOKENS_PER_WORK_UNIT = 32;
constexpr uint64_t SCRIPT_LINKS_PER_WORK_UNIT = 256;
// A run also ends when the time it is given is used up: every this many units (well under a
// millisecond of work) it tests its thread's allowance and the stop request (platform/RunAllowance.h),
// so a run started with none left still does that much, as a short run finishes. The allowance is
// the frame's (or the start's, or the shutdown's): every run on the thread draws on the same one.
constexpr uint64_t SCRIPT_UNITS_PER_TIME_TEST = 256;
// What a run cut short that way raises (the script object tells these apart from the script's own
// errors through ScriptWorkBudget::cutShort).
inline constexpr const char* kScriptCutByAllowance = "Script cut short: its time is used up";
inline constexpr const char* kScriptCutByStop = "Script cut short: the program is stopping";
class ScriptWorkBudget {
public:
  // Raises CScriptException "Script ran too long" once a run has used up its budget, and one of the
  // texts above once its allowance is used up or a stop is requested.
  static void charge(uint64_t units);
  // Charges the child links a search or walk has passed (SCRIPT_LINKS_PER_WORK_UNIT a unit).
  static void chargeLinks(uint64_t links);
  // The budget of the runs on this thread (tests lower it); returns the previous one.
  static uint64_t setLimit(uint64_t units);
  // Whether the outermost run on this thread (until the next one starts) was cut short by its
  // allowance or a stop; once cut, every later charge of it raises again.
  static bool cutShort();
  // How many runs on this thread have been cut short so far (a caller tells whether one was cut
  // while it waited).
  static uint64_t cuts();
  // Held by every run: the outermost one on a thread starts a new budget.
  class RunScope {
  public:
    RunScope();
    ~RunScope();
    RunScope(const RunScope&) = delete;
    RunScope& operator=(const RunScope&) = delete;
  };
  // A run of its own inside another (the settings file a script's loadSettings runs): a whole budget
  // for it alone, whatever the run around it has spent; the outer run's spending is back when it
  // ends. `spent()` tells what the inner run used.
  class OwnScope {
  public:
    OwnScope();
    ~OwnScope();
    OwnScope(const OwnScope&) = delete;
    OwnScope& operator=(const OwnScope&) = delete;
    uint64_t spent() const;

  private:
    uint64_t used_, linksUncharged_;
  };
};

// The memory one interpreter's values may hold: their texts, the values themselves and the child
// links of objects and arrays, with the allocator's overhead. The engine keeps one interpreter for
// its whole life and a script keeps what it builds, so without a bound a few frames of a hostile
// script fill the machine. 256 MB is far above what content holds (settings, scene data and the
// start-up scripts' state come to well under a megabyte), leaves a script room for sixteen strings
// of the longest a concatenation makes, and keeps the frame thread's interpreter and the loader
// thread's image-operation interpreter (one at a time) together well inside a gigabyte.
constexpr size_t SCRIPT_MEMORY_LIMIT = 256u << 20;

// What one interpreter's values hold, in bytes. Each value and each child link records what it was
// charged and gives exactly that back when it goes, so the account returns to what the live values
// hold.
//
// Who owns a value: every value the interpreter holds belongs to its account, from the moment it is
// made until it is freed. New values are charged to the account current on their thread: the
// interpreter makes its own current while it runs or binds natives (scripts' values, natives'
// results, call scopes), and its owner makes it current (CScriptInterpreter::OwnerScope) while it
// makes or changes values outside a run (the frame's globals, the settings and scene statistics).
// A value made where no account is current (C++ code's own temporaries) belongs to whoever made it
// until it is linked into a value that has an account (appendChild, setChild, setElement), assigned
// while a run is under way, or changed by a run: then it joins that account together with
// everything it holds that belongs to none. An account outlives its interpreter until the last
// value charged to it goes.
// One account belongs to one interpreter and is touched only by the thread using it.
//
// The account also lists the values charged to it, so that the values that nothing outside keeps
// alive can be found: counting leaves a group of values that refer to one another (an object that
// holds itself, a tree with links to its parents) alive after the last outside reference went.
class ScriptMemoryAccount {
public:
  explicit ScriptMemoryAccount(size_t limitBytes) : limit(limitBytes) {}
  ScriptMemoryAccount(const ScriptMemoryAccount&) = delete;
  ScriptMemoryAccount& operator=(const ScriptMemoryAccount&) = delete;

  // `bytes` more would pass the limit while a run is checking it, even after a collection of the
  // cycles nothing holds (made once per outermost run, when the values have grown since the last).
  bool refuses(size_t bytes) {
    return t_checking && bytes > room() && !(collectForRoom() && bytes <= room());
  }
  // Raises the CScriptException that names the limit.
  [[noreturn]] void limitReached() const;
  void ensureRoom(size_t bytes) {
    if (refuses(bytes)) limitReached();
  }
  // The outermost run has ended: the next one that finds no room may collect again.
  void runEnded() { collectedForRoom = false; }
  void add(size_t bytes) { used += bytes; }
  void change(size_t from, size_t to) {
    used = used - from + to;
    if (used == 0 && closed) delete this;
  }
  void give(size_t bytes) { change(bytes, 0); }
  // The owner lets go: the account ends now, or when the last value charged to it goes.
  void close() {
    closed = true;
    sweepSourceNames(true);
    if (used == 0) delete this;
  }

  // Frees the account's values that nothing outside them keeps alive: a value stays when a reference
  // other than its parents' child links among the account's own values holds it (a variable's
  // interpreter, a run's links, C++ code's ScriptValueRef or CScriptLink, a value of another
  // account or none), when a child link that a run holds (pinned) refers to it, when it is
  // uncounted (a value on the stack or just made), or when it is reached through children from
  // such a value. Inside a run (collectForRoom) a collection frees only what the run cannot reach
  // any more: a pinned link whose parent goes becomes an orphan, as when a script drops the parent.
  // Returns how many values it freed; what they held is given back to the account.
  size_t collectCycles();
  // The values have grown enough since the last collection for the next one to pay for itself:
  // by half of what they held then (at least COLLECT_GROWTH_MIN), and well before the limit. Asked
  // at the end of each run; a run that freed much lowers the level the growth is measured from.
  bool wantsCollection() {
    collectedAt = std::min(collectedAt, used);
    const size_t grown = used - collectedAt;
    const size_t room = limit > collectedAt ? (limit - collectedAt) / 2 : 0;
    return grown >= std::max(std::min(std::max(COLLECT_GROWTH_MIN, collectedAt / 2), room), COLLECT_GROWTH_FLOOR);
  }
  static constexpr size_t COLLECT_GROWTH_MIN = 2u << 20;
  static constexpr size_t COLLECT_GROWTH_FLOOR = 64u << 10;

  size_t used = 0;
  size_t limit;
  size_t collectedAt = 0;  // bytes held after the last collection, or less at a run's end since

  // The one copy of a source name that every function a text with that name defines refers to. The
  // account counts each name once while any function (or run) refers to it: a name no one refers to
  // any more is given back at the next collection, or once the table has doubled since it was last
  // swept.
  std::shared_ptr<const std::string> sourceName(std::string_view name);

  static ScriptMemoryAccount* current() { return t_current; }
  // Makes an account current on this thread for its lifetime; `checking`: the limit raises errors
  // (runs), otherwise it is only counted (binding natives, the owner's own changes).
  class Scope {
  public:
    Scope(ScriptMemoryAccount* account, bool checking)
        : previous(t_current), wasChecking(t_checking) {
      t_current = account;
      t_checking = checking;
    }
    ~Scope() {
      t_current = previous;
      t_checking = wasChecking;
    }
    Scope(const Scope&) = delete;
    Scope& operator=(const Scope&) = delete;

  private:
    ScriptMemoryAccount* previous;
    bool wasChecking;
  };

  // Changes made inside it are counted but never refused: for code that must not raise, such as
  // what the log adds while a run is under way.
  class Unchecked {
  public:
    Unchecked() : wasChecking(t_checking) { t_checking = false; }
    ~Unchecked() { t_checking = wasChecking; }
    Unchecked(const Unchecked&) = delete;
    Unchecked& operator=(const Unchecked&) = delete;

  private:
    bool wasChecking;
  };

private:
  friend class CScriptValue;
  void track(CScriptValue* value);
  void untrack(CScriptValue* value);

  // Gives back the names no one else refers to (`all`: every name; the owner has let go).
  void sweepSourceNames(bool all);
  size_t room() const { return limit - std::min(used, limit); }
  // A run found no room: collects once per outermost run when the values grew since the last
  // collection; true when it collected.
  bool collectForRoom();
  bool collectedForRoom = false;
  bool collecting = false;

  bool closed = false;
  struct SourceName {
    std::shared_ptr<const std::string> text;
    size_t charged;
  };
  std::vector<SourceName> sourceNames;
  size_t sourceNamesSwept = 0;  // how many were left after the last sweep
  std::vector<CScriptValue*> values;  // every value charged to the account (CScriptValue::trackIndex)
  static inline thread_local ScriptMemoryAccount* t_current = nullptr;
  static inline thread_local bool t_checking = false;
};

// Where a text sits in a named source: its first character is at `line`, `col` of `source` (empty
// when the text was run without a name). A script function keeps the origin of its body, so an
// error inside it can name the file and line it was written at.
// The name is shared by every function the text defines (ScriptMemoryAccount::sourceName), so a long
// name costs its bytes once, not once per function.
struct ScriptOrigin {
  std::shared_ptr<const std::string> name;  // null when the text was run without a name
  int line = 1;
  int col = 1;
  const std::string& source() const;
};

// A bound engine callback: (call scope, user data).
using ScriptNativeCallback = void (*)(CScriptValue* scope, void* userData);

class CScriptLink {
public:
  // A temporary link holding a new reference on `value` (a new undefined value when null).
  explicit CScriptLink(CScriptValue* value, std::string_view linkName = {});
  CScriptLink(const CScriptLink& other);
  CScriptLink& operator=(const CScriptLink&) = delete;
  ~CScriptLink();

  // Reference on the new value first, then release of the old one (so replacing by itself is safe).
  void replaceValue(CScriptValue* value);
  // The other link's value, or a new undefined value when there is no other link.
  void replaceValueFrom(const CScriptLink* other);
  int nameAsIndex() const;
  void setNameFromIndex(int index);

  std::string name;
  CScriptLink* next = nullptr;
  CScriptLink* prev = nullptr;
  CScriptValue* var = nullptr;
  bool inParent = false;
  // Interpreter bookkeeping: holders that keep this link alive, and whether it was dropped by its
  // parent while pinned (an orphan: writes to it have no lasting effect).
  int pinCount = 0;
  bool orphan = false;
  // Bytes charged to the parent's memory account while the link is in its list.
  uint32_t charged = 0;
};

class CScriptValue {
public:
  CScriptValue();
  explicit CScriptValue(std::string_view text);
  CScriptValue(std::string_view text, uint32_t flags);
  explicit CScriptValue(double value);
  explicit CScriptValue(int32_t value);
  CScriptValue(const CScriptValue&) = delete;
  CScriptValue& operator=(const CScriptValue&) = delete;
  ~CScriptValue();

  CScriptValue* addRef() {
    ++refCount;
    return this;
  }
  void release();
  int getRefCount() const { return refCount; }

  bool isInteger() const { return (typeFlags & JS_INTEGER) != 0; }
  bool isDouble() const { return (typeFlags & JS_DOUBLE) != 0; }
  bool isString() const { return (typeFlags & JS_STRING) != 0; }
  bool isFunction() const { return (typeFlags & JS_FUNCTION) != 0; }
  bool isObject() const { return (typeFlags & JS_OBJECT) != 0; }
  bool isArray() const { return (typeFlags & JS_ARRAY) != 0; }
  bool isNative() const { return (typeFlags & JS_NATIVE) != 0; }
  bool isNull() const { return (typeFlags & JS_NULL) != 0; }
  bool isNumber() const { return (typeFlags & JS_NUMBER_MASK) != 0; }
  bool isUndefined() const { return (typeFlags & JS_TYPE_MASK) == 0; }
  bool isLeaf() const { return childHead == nullptr; }
  bool isTrue() const { return asInt() != 0; }

  int32_t asInt() const;
  double asDouble() const;
  // Valid until the value changes; numbers are formatted into textValue.
  const std::string& asString() const;
  std::string typeFlagsText() const;

  void setInt(int32_t value);
  void setDouble(double value);
  void setString(std::string_view text);
  void setUndefined();
  void setEmptyArray();
  void copySimpleValue(const CScriptValue* other);
  void setNativeCallback(ScriptNativeCallback callback, void* userData);

  CScriptLink* findChildLink(std::string_view childName) const;
  CScriptLink* appendChild(std::string_view childName, CScriptValue* value);
  CScriptLink* findOrAddChild(std::string_view childName, uint32_t flags = 0);
  CScriptLink* findOrAddChildByPath(std::string_view path);
  CScriptLink* setChild(std::string_view childName, CScriptValue* value);
  void removeChildLink(CScriptLink* link);
  void removeChildValue(CScriptValue* value);
  void clearChildren();
  int childCount() const;

  // The element of that index; a new null value that no link holds (the caller deletes it) when
  // there is none.
  CScriptValue* element(int index) const;
  void setElement(int index, CScriptValue* value);
  int arrayLength() const;

  CScriptValue* cloneDeep() const;
  // A deep copy that shares nothing with this value, "prototype" members copied too.
  CScriptValue* cloneDeepAll() const;
  void copyFrom(const CScriptValue* source);

  std::string toSourceText() const;
  // With `runnable`, natives are written with an empty body ("function (a,b) {}") and nesting is
  // cut at SCRIPT_RUNNABLE_DEPTH_LIMIT so that the text runs back as script, as "settings.js" must;
  // without, natives as "function (a,b) " and nesting cut at SCRIPT_VALUE_DEPTH_LIMIT. Returns how
  // many values were written as null because they lay deeper or held themselves.
  // With `cuts`, what the text leaves out of arrays is told there too.
  int writeJson(std::ostream& out, const std::string& indent, bool runnable = false,
                struct ScriptJsonCuts* cuts = nullptr) const;
  void dump(const std::string& indent, const std::string& dumpName) const;

  // Two-operand operators (token codes); a new value with a count of 0. Raises CScriptException.
  CScriptValue* applyOperator(const CScriptValue* right, int op) const;
  bool equals(const CScriptValue* other) const;

  // Call-scope accessors for natives.
  CScriptValue* argument(std::string_view argName);
  CScriptValue* returnValue();
  void setReturnValue(CScriptValue* value);

  CScriptLink* childHead = nullptr;
  CScriptLink* childTail = nullptr;
  int32_t refCount = 0;

private:
  friend class ScriptMemoryAccount;
  friend class CScriptLink;
  uint32_t trackIndex = 0;  // the value's place in its account's list (in the layout's padding)

public:
  mutable std::string textValue;
  int32_t intValue = 0;
  double doubleValue = 0.0;
  uint32_t typeFlags = JS_UNDEFINED;

private:
  // Bytes this value (with its text, not its links) holds in `account`; kept here, where the
  // layout has room, so that a value stays within the allocator's block size it had before.
  mutable uint32_t charged = 0;

public:
  ScriptNativeCallback jsCallback = nullptr;
  union {
    void* jsCallbackData = nullptr;
    // Once the count has reached 0: the next value queued to be freed (the callback is never read
    // again, so its user data's place holds the queue without making the value larger).
    CScriptValue* nextToFree;
  };
  // A script function: where its body was written (null when unknown).
  std::shared_ptr<const ScriptOrigin> origin;

  // Charges a text written into textValue directly (a function body) to the value's account.
  void accountText() const;
  ScriptMemoryAccount* memoryAccount() const { return account; }

private:
  // Frees a value whose count reached 0 (see ScriptValue.cpp).
  static void destroy(CScriptValue* value);
  void disposeChild(CScriptLink* link);
  void openAccount(size_t bytes);
  // The account a change is charged to: the value's own, else the current one, which it joins.
  ScriptMemoryAccount* accountForChange();
  // Charges this value (no account's yet) and what it holds that no account counts to `to`: a value
  // made outside any run is counted, and its cycles found, once it is linked into one that is.
  void joinAccount(ScriptMemoryAccount* to);
  // joinAccount with the account current on this thread, when there is one.
  void joinCurrentAccount();
  // Raises when a text of `size` bytes would pass the limit of the value's account.
  void ensureTextRoom(size_t size);
  // The text := `text` (checked against the limit first), and its block released.
  void assignText(std::string_view text);
  void releaseText();

  ScriptMemoryAccount* account = nullptr;
};

// The text between double quotes with the escapes the lexer reads back.
std::string quoteScriptString(std::string_view text);
// Every character is a digit 0-9 (true for an empty text).
bool isDigitString(std::string_view text);

// A counted reference held by C++ code (RAII).
// What writeJson left out of arrays, each named by its dotted path from the value written ("" for
// the value itself): arrays longer than SCRIPT_JSON_ARRAY_LIMIT with their length, and the members
// of arrays whose names are no index (the text of an array holds its elements only). At most
// kListed of each are named; `more...` counts the rest.
struct ScriptJsonCuts {
  static constexpr size_t kListed = 8;
  std::vector<std::pair<std::string, int>> longArrays;
  size_t moreLongArrays = 0;
  std::vector<std::pair<std::string, std::string>> namedMembers;  // the array's path, a member's name
  size_t moreNamedMembers = 0;
};

class ScriptValueRef {
public:
  ScriptValueRef() = default;
  explicit ScriptValueRef(CScriptValue* value) : ptr(value) {
    if (ptr) ptr->addRef();
  }
  ScriptValueRef(const ScriptValueRef& other) : ScriptValueRef(other.ptr) {}
  ScriptValueRef(ScriptValueRef&& other) noexcept : ptr(other.ptr) { other.ptr = nullptr; }
  ScriptValueRef& operator=(ScriptValueRef other) noexcept {
    std::swap(ptr, other.ptr);
    return *this;
  }
  ~ScriptValueRef() {
    if (ptr) ptr->release();
  }
  CScriptValue* get() const { return ptr; }
  CScriptValue* operator->() const { return ptr; }
  explicit operator bool() const { return ptr != nullptr; }

private:
  CScriptValue* ptr = nullptr;
};

// A pinned link held by C++ code (RAII): a link from a parent's list stays valid while held (it may
// become an orphan), and a temporary link is deleted when the last holder lets go.
class ScriptLinkRef {
public:
  ScriptLinkRef() = default;
  explicit ScriptLinkRef(CScriptLink* link) : ptr(link) {
    if (ptr) ++ptr->pinCount;
  }
  // A new temporary link to `value` (a new undefined value when null).
  static ScriptLinkRef temp(CScriptValue* value, std::string_view linkName = {}) {
    return ScriptLinkRef(new CScriptLink(value, linkName));
  }
  ScriptLinkRef(const ScriptLinkRef&) = delete;
  ScriptLinkRef& operator=(const ScriptLinkRef&) = delete;
  ScriptLinkRef(ScriptLinkRef&& other) noexcept : ptr(other.ptr) { other.ptr = nullptr; }
  ScriptLinkRef& operator=(ScriptLinkRef&& other) noexcept {
    if (this != &other) {
      reset();
      ptr = other.ptr;
      other.ptr = nullptr;
    }
    return *this;
  }
  ~ScriptLinkRef() { reset(); }
  void reset() {
    if (ptr && --ptr->pinCount == 0 && !ptr->inParent) delete ptr;
    ptr = nullptr;
  }
  CScriptLink* get() const { return ptr; }
  CScriptLink* operator->() const { return ptr; }
  explicit operator bool() const { return ptr != nullptr; }
  bool isTemporary() const { return ptr && !ptr->inParent; }

private:
  CScriptLink* ptr = nullptr;
};
