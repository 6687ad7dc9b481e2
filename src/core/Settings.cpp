#include "core/Settings.h"

#include <cerrno>
#include <cstdarg>
#include <cstdio>
#include <cstring>
#include <memory>
#include <sstream>
#include <string_view>
#include <unordered_map>
#include <unordered_set>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include "foundation/Log.h"
#include "foundation/Strings.h"
#include "foundation/fileSystem.h"
#include "platform/CRuntime.h"
#include "platform/DataFolder.h"
#include "platform/Files.h"
#include "platform/ReplaceFile.h"
#include "vm/VM.h"

namespace {

constexpr int kMaxMessages = 10;

// Child lookups for addMessage, which the log calls at any point of a script run: they walk the
// list without charging the run's work budget, so they never raise.
CScriptLink* quietChild(const CScriptValue* value, std::string_view name) {
  for (CScriptLink* l = value->childHead; l; l = l->next)
    if (l->name == name) return l;
  return nullptr;
}

CScriptValue* quietMember(CScriptValue* parent, std::string_view name, uint32_t flags) {
  if (CScriptLink* l = quietChild(parent, name)) return l->var;
  return parent->appendChild(name, new CScriptValue(std::string_view(), flags))->var;
}

constexpr const char* kUserKeysParent = "updater";
// Keys of the group a load's warnings name one by one; the rest are counted in one line.
constexpr size_t kUserKeysNamed = 8;

bool isPlainObject(const CScriptValue* value) { return value && (value->typeFlags & JS_TYPE_MASK) == JS_OBJECT; }

// What a value is, for a message: "an integer", "an array", "null"...
std::string valueKindName(const CScriptValue* value) {
  if (!value) return "undefined";
  const int flags = value->typeFlags;
  if (flags & JS_NATIVE) return "a built-in function";
  if (flags & JS_FUNCTION) return "a function";
  if (flags & JS_ARRAY) return "an array";
  if (flags & JS_OBJECT) return "an object";
  if (flags & JS_STRING) return "a string";
  if (flags & JS_INTEGER) return "an integer";
  if (flags & JS_DOUBLE) return "a double";
  if (flags & JS_NULL) return "null";
  return "undefined";
}

// A member as a save writes it and the next load finds it: a member of a plain object.
CScriptValue* plainMember(const CScriptValue* parent, std::string_view name) {
  if (!isPlainObject(parent)) return nullptr;
  CScriptLink* l = parent->findChildLink(name);
  return l ? l->var : nullptr;
}

// A copy that no script reaches, sharing nothing with the value, "prototype" members included
// (null for none). A run that has spent its work budget still gets the value itself, without members.
ScriptValueRef privateCopy(const CScriptValue* value) {
  if (!value) return {};
  try {
    return ScriptValueRef(value->cloneDeepAll());
  } catch (CScriptException* e) {
    delete e;
    auto* copy = new CScriptValue();
    copy->copySimpleValue(value);
    return ScriptValueRef(copy);
  }
}

enum class FileRead { Read, Missing, Refused };

// Reads the whole file at `path` (at most `limit` bytes) without blocking on what is no regular
// file: a pipe, a device or a folder is refused as such. `error` says why a read was refused.
FileRead readRegularFile(const std::string& path, uint64_t limit, std::string& text, std::string& error) {
  errno = 0;
  FILE* file = sysOpenForReading(path, &error);
  if (!file) return errno == ENOENT ? FileRead::Missing : FileRead::Refused;
  struct stat st {};
  FileRead result = FileRead::Read;
  if (::fstat(fileno(file), &st) != 0) {
    error = std::strerror(errno);
    result = FileRead::Refused;
  } else if (static_cast<uint64_t>(st.st_size) > limit) {
    error = "larger than " + std::to_string(limit) + " bytes";
    result = FileRead::Refused;
  } else {
    // A file shorter than it was when looked at: what is there is the file.
    text.resize(static_cast<size_t>(st.st_size));
    text.resize(std::fread(text.data(), 1, text.size(), file));
    if (std::ferror(file)) {
      error = std::strerror(errno);
      result = FileRead::Refused;
    }
  }
  std::fclose(file);
  return result;
}

bool sameValue(const CScriptValue* a, const CScriptValue* b) {
  if (!a || !b) return a == b;
  std::ostringstream left, right;
  a->writeJson(left, "", true);
  b->writeJson(right, "", true);
  return left.str() == right.str();
}

// Whether the regular file at `path` holds exactly `text`, read as a load reads it (no wait on a
// FIFO, nothing past the text's size). A script that saves in a loop then writes the file once per change.
bool fileHolds(const std::string& path, const std::string& text) {
  std::string held, error;
  return readRegularFile(path, text.size(), held, error) == FileRead::Read && held == text;
}

}  // namespace

CSettings::CSettings(CScript* owner, IScriptHost* visualiser) : script(owner), vis(visualiser) {
  script->execute("var settings = {};");
}

CScriptValue* CSettings::settingsValue() {
  return script->interpreter.root->findOrAddChild("settings", JS_OBJECT)->var;
}

CScriptValue* CSettings::member(const char* name) { return settingsValue()->findOrAddChild(name)->var; }

std::string CSettings::baseDirectory() const {
  CVFileSystem* fs = vfileFindFileSystem();
  return fs ? fs->getBaseDir() : loadedFrom;
}

void CSettings::load(const std::string& directory) {
  // What the load replaces stays until the file has run: a run cut for its caller's reason (the
  // frame's time, a stop request, the interpreter's memory) puts it back and changes nothing else.
  const CScriptLink* before = script->interpreter.root->findChildLink("settings");
  const ScriptValueRef previous(before ? before->var : nullptr);
  script->executeApart("var settings = {};", std::string());
  std::string path = directory + "settings.js";
  std::string why;  // why the file cannot be read: it is never saved over
  FileSeen read;
  FileStatus status;
  std::string target;
  // No file (or a link to none): every getter gives its default.
  bool exists = sysFileStat(path, status);
  bool damaged = false;
  if (!exists && !sysResolveLinks(path, target)) {
    why = "a loop of symbolic links";
  } else if (!exists) {
    read = seeFile(path, std::string());
  } else if (std::string refusal; sysResolveLinks(path, target) && target != path &&
                                   !(refusal = sysForeignLinkRefusal(path, target)).empty()) {
    // Another user's link (root running in his folder) to a file not his: not read, as one that
    // cannot be (its text would reach his log in a load's error), and never saved over.
    why = refusal;
  } else if (status.isDirectory) {
    // A folder there (or a link to one) is no settings file and no damage: it stays where it is.
    if (FILE* file = sysOpenForReading(path, &why)) std::fclose(file);
    if (why.empty()) why = "not a regular file (a folder)";
  } else {
    logPrint(LOG_INFO, "CSettings - loading %s\n", path.c_str());
    // The size of the file stat found: past the limit it is damage, never read as empty and
    // written over.
    const uint64_t fileSize = status.size;
    if (fileSize > kMaxFileBytes) {
      logPrint(LOG_WARN, "CSettings - %s is too large to load (%llu bytes, at most %llu)\n", path.c_str(),
               static_cast<unsigned long long>(fileSize), static_cast<unsigned long long>(kMaxFileBytes));
      damaged = true;
      read = seeFile(path, std::string());
    } else {
      std::string code, error;
      const FileRead result = readRegularFile(path, kMaxFileBytes, code, error);
      if (result == FileRead::Refused) {
        why = error;  // no damage: the file is the user's as it is
      } else {
        read = seeFile(path, code);
        if (!code.empty()) {
          // A run of its own: a script's call deep in its calls or late in its work loads the file
          // as the start does.
          uint64_t spent = 0;
          const bool ran = script->executeApart(code, path, &spent);
          lastLoadWork = spent;
          if (!ran && (ScriptWorkBudget::cutShort() || vmAllowanceSpent() ||
                       script->lastError().find("memory limit") != std::string::npos)) {
            const char* reason = vmStopRequested()     ? "the program is stopping"
                                 : ScriptWorkBudget::cutShort() || vmAllowanceSpent() ? "the frame's time is used up"
                                                      : "the script memory is full";
            if (previous) script->interpreter.root->setChild("settings", previous.get());
            logPrint(LOG_WARN, "CSettings - %s was not loaded (%s): the settings stay as they were\n", path.c_str(),
                     reason);
            // Never read whole (the start's load): the file is not saved over.
            if (!seen.known) {
              loadedFrom = directory;
              unreadable = std::string("its load was cut short: ") + reason;
              seen = read;
            }
            return;
          }
          // The interpreter stops at a zero byte: what follows it is lost, so the file counts as damaged.
          damaged = !ran || code.find('\0') != std::string::npos;
          // Options are members of a plain object: a file that makes `settings` anything else (a
          // number, an array, a function) would have them written where a save cannot bring them back.
          const CScriptLink* link = script->interpreter.root->findChildLink("settings");
          if (!link || !link->var || (link->var->typeFlags & JS_TYPE_MASK) != JS_OBJECT) {
            script->executeApart("var settings = {};", std::string());
            damaged = true;
          }
        }
      }
    }
  }
  loadedFrom = directory;
  unreadable = why;
  seen = read;
  damagedPath = damaged ? path : std::string();
  if (!why.empty())
    logPrint(LOG_WARN, "CSettings - '%s' %s%s: the defaults are used, and it is not saved over\n", path.c_str(),
             why.rfind("not a regular file", 0) == 0 || why.rfind("a loop", 0) == 0 ? "is " : "cannot be read: ",
             why.c_str());
  if (damaged)
    logPrint(LOG_WARN, "CSettings - %s is damaged, defaults are used for what it does not set\n", path.c_str());
  takeUserKeys();
}

// The file at `path` (links followed) as it is now, holding `text`.
CSettings::FileSeen CSettings::seeFile(const std::string& path, const std::string& text) {
  FileSeen file;
  file.known = true;
  struct stat st {};
  const FolderPath at = sysFolderPath(path);  // the held folder's file, even after a rename
  if (::fstatat(at.dir, at.c_str(), &st, 0) != 0) return file;
  file.exists = true;
  file.device = static_cast<uint64_t>(st.st_dev);
  file.inode = static_cast<uint64_t>(st.st_ino);
  file.size = static_cast<uint64_t>(st.st_size);
  file.modifiedNs = static_cast<int64_t>(st.st_mtim.tv_sec) * 1000000000 + st.st_mtim.tv_nsec;
  file.changedNs = static_cast<int64_t>(st.st_ctim.tv_sec) * 1000000000 + st.st_ctim.tv_nsec;
  file.textHash = std::hash<std::string>{}(text);
  return file;
}

// Whether someone else made the file at `path` what it is since the program read or wrote it: a
// file there that was not, or another file or text than the one seen. A file looked at otherwise
// (touched, copied back as it was) is read: only another text counts. One removed meanwhile has
// nothing to keep.
bool CSettings::changedSinceSeen(const std::string& path) const {
  if (!seen.known) return false;
  const FileSeen now = seeFile(path, std::string());
  if (!now.exists) return false;
  if (!seen.exists) return true;
  if (now.device == seen.device && now.inode == seen.inode && now.size == seen.size &&
      now.modifiedNs == seen.modifiedNs && now.changedNs == seen.changedNs)
    return false;
  std::string text, error;
  if (readRegularFile(path, kMaxFileBytes, text, error) != FileRead::Read) return true;
  return std::hash<std::string>{}(text) != seen.textHash;
}

bool CSettings::isUserKey(const std::string& key) {
  const size_t length = std::strlen(kUserKeysParent);
  return key.size() > length + 1 && key.compare(0, length, kUserKeysParent) == 0 && key[length] == '.';
}

// What the file set, before any script runs.
void CSettings::takeUserKeys() {
  const CScriptLink* settings = script->interpreter.root->findChildLink("settings");
  const CScriptValue* updater = plainMember(settings ? settings->var : nullptr, kUserKeysParent);
  userGroup = isPlainObject(updater) ? privateCopy(updater) : ScriptValueRef();
  userKeysWarned.clear();
}

// The user's value of a key of the group; null when the group has none.
CScriptValue* CSettings::userValue(const std::string& key) {
  CScriptValue* value = userGroup.get();
  std::string_view path(key);
  path.remove_prefix(std::strlen(kUserKeysParent) + 1);
  while (value) {
    const size_t dot = path.find('.');
    CScriptLink* l = value->findChildLink(path.substr(0, dot));
    value = l ? l->var : nullptr;
    if (dot == std::string_view::npos) break;
    path.remove_prefix(dot + 1);
  }
  return value;
}

// The program's own change to a key of the group (a setter, a default stored): the user's too.
void CSettings::setUserValue(const std::string& key, const CScriptValue* value) {
  if (!isUserKey(key)) return;
  if (!userGroup) userGroup = ScriptValueRef(new CScriptValue(std::string_view(), JS_OBJECT));
  userGroup->findOrAddChildByPath(std::string_view(key).substr(std::strlen(kUserKeysParent) + 1))
      ->var->copySimpleValue(value);
}

// One warning per key of the group that a script changed, added or removed (the group itself when
// no member tells), once per load; past the first few keys, one line counts the rest. The member
// lists are indexed once and walked without the run's work budget: a group of many keys costs a
// save time in proportion to its size.
void CSettings::warnUserKeyChanges(const CScriptValue* liveGroup) {
  if (!isPlainObject(liveGroup)) liveGroup = nullptr;
  // A member as a load finds it: the first of its name.
  using Members = std::unordered_map<std::string_view, const CScriptValue*>;
  auto index = [](const CScriptValue* group) {
    Members members;
    for (CScriptLink* l = group ? group->childHead : nullptr; l; l = l->next) members.emplace(l->name, l->var);
    return members;
  };
  const Members user = index(userGroup.get()), live = index(liveGroup);
  auto valueIn = [](const Members& members, std::string_view name) -> const CScriptValue* {
    auto it = members.find(name);
    return it == members.end() ? nullptr : it->second;
  };
  std::unordered_set<std::string_view> names;
  std::vector<std::string> changed;
  for (const CScriptValue* group : {static_cast<const CScriptValue*>(userGroup.get()), liveGroup})
    for (CScriptLink* l = group ? group->childHead : nullptr; l; l = l->next)
      if (names.insert(l->name).second && !sameValue(valueIn(live, l->name), valueIn(user, l->name)))
        changed.push_back(std::string(kUserKeysParent) + "." + l->name);
  if (changed.empty()) changed.push_back(kUserKeysParent);
  size_t more = 0;
  for (std::string& key : changed) {
    if (!userKeysWarned.insert(key).second) continue;
    if (userKeysWarned.size() > kUserKeysNamed) {
      ++more;
      continue;
    }
    logPrint(LOG_WARN,
             "CSettings - a script's change to %s is dropped: it is set in settings.js while the program is closed\n",
             key.c_str());
  }
  if (more > 0)
    logPrint(LOG_WARN, "CSettings - ... and %zu more keys of %s: a script's changes to them are dropped too\n", more,
             kUserKeysParent);
}

// The value a save writes: the settings as they are when the group holds the user's values there;
// otherwise the same members with the user's group in place of the script's (save refuses a
// `settings` that is no plain object before it comes here).
ScriptValueRef CSettings::userKeysSaved(CScriptValue* live) {
  CScriptValue* updater = plainMember(live, kUserKeysParent);
  if (sameValue(updater, userGroup.get())) return ScriptValueRef(live);
  warnUserKeyChanges(updater);

  ScriptValueRef saved(new CScriptValue(std::string_view(), JS_OBJECT));
  bool groupPlaced = false;
  for (CScriptLink* l = isPlainObject(live) ? live->childHead : nullptr; l; l = l->next) {
    if (l->name != kUserKeysParent) {
      saved->appendChild(l->name, l->var);
    } else if (!groupPlaced) {  // at its first place; a second member of the same name is dropped
      if (userGroup) saved->appendChild(kUserKeysParent, userGroup.get());
      groupPlaced = true;
    }
  }
  if (!groupPlaced && userGroup) saved->appendChild(kUserKeysParent, userGroup.get());
  return saved;
}

void CSettings::save() {
  std::string directory = baseDirectory();
  if (directory.empty()) {
    warnSave("", "CSettings - no base folder to save settings.js in\n");
    sayUnsaved("there is no base folder");
    return;
  }
  std::string path = directory + "settings.js";
  if (!unreadable.empty()) {
    warnSave("", "CSettings - unable to save %s: it could not be read at start (%s)\n", path.c_str(),
             unreadable.c_str());
    sayUnsaved(path + " could not be read at start (" + unreadable + ") and is left as it is");
    return;
  }
  // Only an object reads back as settings: anything else would make the next start call the file
  // damaged and lose every setting in it.
  if (CScriptValue* live = settingsValue(); !isPlainObject(live)) {
    const std::string kind = valueKindName(live);
    warnSave("not an object", "CSettings - unable to save %s: settings is %s, not an object; the file is left as it was\n",
             path.c_str(), kind.c_str());
    sayUnsaved("settings is " + kind + ", not an object", "not an object");
    return;
  }
  std::ostringstream json;
  // The text must run back: a member that holds a native (a file that named one, such as crc) gets a
  // body, and values nested deeper than the next start reads are written as null.
  ScriptValueRef saved = userKeysSaved(settingsValue());
  ScriptJsonCuts arrays;
  int cut = saved->writeJson(json, "", true, &arrays);
  std::string body = json.str();
  std::string text = "var settings = " + body + ";";
  if (text.size() > kMaxFileBytes) {
    // Past what a load reads (the writer also cuts what lies beyond its limit): saving that would
    // lose the settings.
    warnSave("too large", "CSettings - settings too large to save (%zu bytes, at most %llu), %s left as it was\n",
             text.size(), static_cast<unsigned long long>(kMaxFileBytes), path.c_str());
    sayUnsaved("they are too large (" + std::to_string(text.size()) + " bytes, at most " +
                   std::to_string(kMaxFileBytes) + ")",
               "too large");
    return;
  }
  // The file holds an array's first SCRIPT_JSON_ARRAY_LIMIT elements and nothing else of it.
  for (const auto& [key, length] : arrays.longArrays)
    warnSave("", "CSettings - settings.%s has %d elements: settings.js keeps the first %d\n", key.c_str(), length,
             SCRIPT_JSON_ARRAY_LIMIT);
  if (arrays.moreLongArrays > 0)
    warnSave("", "CSettings - ... and %zu more arrays longer than %d elements: settings.js keeps their first %d\n",
             arrays.moreLongArrays, SCRIPT_JSON_ARRAY_LIMIT, SCRIPT_JSON_ARRAY_LIMIT);
  for (const auto& [key, name] : arrays.namedMembers)
    warnSave("", "CSettings - settings.%s is an array: its member '%s' is not kept in settings.js (an array keeps its "
                 "elements only)\n", key.c_str(), name.c_str());
  if (arrays.moreNamedMembers > 0)
    warnSave("", "CSettings - ... and %zu more named members of arrays are not kept in settings.js\n",
             arrays.moreNamedMembers);
  if (cut > 0)
    warnSave("", "CSettings - %d settings nested deeper than %d levels or holding themselves were saved as null\n",
             cut, SCRIPT_RUNNABLE_DEPTH_LIMIT);

  // A settings.js that is a symbolic link stays one: the file it leads to is replaced, never a
  // folder, device or pipe it leads to.
  std::string error, target;
  if (sysResolveLinks(path, target, &error) && target != path && sysEntryKind(target) == EntryKind::Other)
    error = "it leads to " + target + ", which is not a regular file";
  // Another user's link (root running in his folder) writes only what is his.
  if (error.empty() && target != path) error = sysForeignLinkRefusal(path, target);
  if (!error.empty()) {
    warnSave("", "CSettings - unable to save %s: %s\n", path.c_str(), error.c_str());
    sayUnsaved(path + ": " + error);
    return;
  }
  // The user's own file is never replaced behind his back: one he made read-only, one he changed
  // while the program ran.
  struct stat st {};
  const FolderPath at = sysFolderPath(target);
  if (::fstatat(at.dir, at.c_str(), &st, 0) == 0 && S_ISREG(st.st_mode) &&
      ((st.st_mode & 0222) == 0 || (::faccessat(at.dir, at.c_str(), W_OK, 0) != 0 && errno == EACCES))) {
    warnSave("read-only", "CSettings - unable to save %s: it is read-only, and is left as it is\n", path.c_str());
    sayUnsaved(path + " is read-only", "read-only");
    return;
  }
  if (changedSinceSeen(target)) {
    warnSave("changed",
             "CSettings - unable to save %s: it was changed since the program read it, and the changed file is "
             "left as it is\n",
             path.c_str());
    sayUnsaved(path + " was changed since the program read it; the changed file is left as it is", "changed");
    return;
  }
  if (!damagedPath.empty() && !keepDamaged(error)) {
    warnSave("", "CSettings - unable to save %s: %s\n", damagedPath.c_str(), error.c_str());
    sayUnsaved(damagedPath + ": " + error);
    return;
  }
  if (fileHolds(target, text)) {  // nothing changed: nothing is written
    seen = seeFile(target, text);
    unsavedSaid.clear();
    return;
  }
  if (!sysReplaceFile(target, text.data(), text.size(), &error)) {
    warnSave("", "CSettings - unable to save %s: %s\n", path.c_str(), error.c_str());
    sayUnsaved(path + ": " + error);
    return;
  }
  seen = seeFile(target, text);
  unsavedSaid.clear();
}

void CSettings::warnSave(const std::string& kind, const char* fmt, ...) {
  va_list args;
  va_start(args, fmt);
  const std::string text = strFormatV(fmt, args);
  va_end(args);
  if (script && script->running())
    script->logRepeatable(LOG_WARN, text, kind.empty() ? std::string() : "settings " + kind);
  else
    logPrint(LOG_WARN, "%s", text.c_str());
}

void CSettings::sayUnsaved(const std::string& why, const std::string& kind) {
  const std::string& said = kind.empty() ? why : kind;
  if (said == unsavedSaid) return;
  unsavedSaid = said;
  logAlert(LOG_OSD, "!The settings could not be saved: %s\n", why.c_str());
}

// Moves the damaged file aside under the first free name of "<file>.damaged", "<file>.damaged.1",
// ..., so that no earlier copy is written over; only a regular file of the folder itself. What a
// link leads to may be anyone's file that is no settings (a copy of a system file): it is neither
// renamed nor written over, and the save is refused.
bool CSettings::keepDamaged(std::string& error) {
  const EntryKind kind = sysEntryKind(damagedPath);
  if (kind == EntryKind::RegularFile) {
    std::string kept;
    if (!sysRenameToFreeName(damagedPath, damagedPath + ".damaged", kept, &error)) {
      error = "the damaged file could not be kept aside (" + error + ")";
      return false;
    }
    logPrint(LOG_INFO, "CSettings - the damaged settings were kept as %s\n", kept.c_str());
  } else if (kind == EntryKind::Unreadable) {
    error = "it cannot be looked at, and is left as it is";
    return false;
  } else if (kind != EntryKind::Missing) {
    std::string target;
    sysResolveLinks(damagedPath, target);
    error = "it leads to " + target + ", which does not read as settings; both are left as they are";
    return false;
  }
  damagedPath.clear();
  return true;
}

std::string CSettings::getString(const std::string& key, const std::string& defaultValue) {
  if (isUserKey(key)) {
    // The user's value, never a script's; a missing one is stored with its default, as any key.
    if (CScriptValue* value = userValue(key)) return value->asString();
    const ScriptValueRef text(new CScriptValue(std::string_view(defaultValue)));
    setUserValue(key, text.get());
    if (!script->interpreter.stringByPath("settings." + key))
      script->interpreter.root->findOrAddChildByPath("settings." + key)->var->setString(defaultValue);
    return defaultValue;
  }
  if (const std::string* text = script->interpreter.stringByPath("settings." + key)) return *text;
  setString(key, defaultValue);
  return defaultValue;
}

int CSettings::getInt(const std::string& key, int defaultValue) {
  return crtAtoi(getString(key, std::to_string(defaultValue)).c_str());
}

double CSettings::getFloat(const std::string& key, float defaultValue) {
  return crtAtof(getString(key, strFormat("%g", static_cast<double>(defaultValue))).c_str());
}

void CSettings::setInt(const std::string& key, int value) {
  CScriptInterpreter::OwnerScope own(script->interpreter);
  CScriptValue* stored = script->interpreter.root->findOrAddChildByPath("settings." + key)->var;
  stored->setInt(value);
  setUserValue(key, stored);
}

void CSettings::setFloat(const std::string& key, float value) {
  CScriptInterpreter::OwnerScope own(script->interpreter);
  CScriptValue* stored = script->interpreter.root->findOrAddChildByPath("settings." + key)->var;
  stored->setDouble(value);
  setUserValue(key, stored);
}

void CSettings::setString(const std::string& key, const std::string& text) {
  CScriptInterpreter::OwnerScope own(script->interpreter);
  CScriptValue* stored = script->interpreter.root->findOrAddChildByPath("settings." + key)->var;
  stored->setString(text);
  setUserValue(key, stored);
}

void CSettings::addSceneTimes() {
  CScriptInterpreter::OwnerScope own(script->interpreter);  // the statistics are the interpreter's values
  CScriptValue* scenes = settingsValue()->findOrAddChild("scenes", JS_OBJECT)->var;
  double timePass = vis->getTimePass();
  int count = vis->renderListSize();
  for (int i = 0; i < count; ++i) {
    CScriptValue* entry = scenes->findOrAddChild(vis->getRenderSceneId(i))->var;
    CScriptValue* time = entry->findOrAddChild("time")->var;
    time->setDouble(time->asDouble() + timePass);
    CScriptValue* frames = entry->findOrAddChild("frames")->var;
    frames->setInt(static_cast<int32_t>(static_cast<uint32_t>(frames->asInt()) + 1u));
  }
}

void CSettings::clearSceneTimes() { member("scenes")->clearChildren(); }

void CSettings::clearMessages() { member("messages")->clearChildren(); }

void CSettings::addMessage(const std::string& text) {
  ScriptMemoryAccount::Unchecked quiet;  // ten texts at most, and the log must not raise
  CScriptValue* messages = quietMember(quietMember(script->interpreter.root, "settings", JS_OBJECT), "messages", 0);
  int count = 0;
  for (CScriptLink* l = messages->childHead; l && count < kMaxMessages; l = l->next) ++count;
  if (count >= kMaxMessages) return;
  for (int i = 0; i < count; ++i) {
    CScriptLink* l = quietChild(messages, std::to_string(i));
    if (l && l->var->asString() == text) return;
  }
  messages->appendChild(std::to_string(count), new CScriptValue(text));
}

std::string CSettings::getScenesXML() {
  CScriptLink* settings = script->interpreter.root->findChildLink("settings");
  CScriptLink* scenes = settings ? settings->var->findChildLink("scenes") : nullptr;
  if (!scenes) return std::string();
  std::string xml = "<Scenes>";
  for (CScriptLink* l = scenes->var->childHead; l; l = l->next) {
    if (l->name.empty()) continue;
    std::string time = l->var->findOrAddChild("time")->var->asString();
    std::string frames = l->var->findOrAddChild("frames")->var->asString();
    xml += "<Scene id=\"" + strEscapeXml(l->name) + "\" time=\"" + strEscapeXml(time) + "\" frames=\"" +
           strEscapeXml(frames) + "\"/>";
  }
  return xml + "</Scenes>";
}

std::string CSettings::getMessagesXML() {
  std::string xml = "<Messages>";
  for (CScriptLink* l = member("messages")->childHead; l; l = l->next)
    if (l->name != "count") xml += "<Message>" + strEscapeXml(l->var->asString()) + "</Message>";
  return xml + "</Messages>";
}
