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

#include <sys/stat.h>

#include "foundation/Log.h"
#include "foundation/Strings.h"
#include "foundation/fileSystem.h"
#include "platform/CRuntime.h"
#include "platform/Files.h"
#include "platform/ReplaceFile.h"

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

// A copy that no script reaches (null for none). A run that has spent its work budget still gets
// the value itself, without members.
ScriptValueRef privateCopy(const CScriptValue* value) {
  if (!value) return {};
  try {
    return ScriptValueRef(value->cloneDeep());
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
  script->execute("var settings = {};");
  loadedFrom = directory;
  damagedPath.clear();
  unreadable.clear();
  std::string path = directory + "settings.js";
  FileStatus status;
  std::string target;
  // No file (or a link to none): every getter gives its default. A loop of links is damage.
  bool exists = sysFileStat(path, status);
  if (!exists && sysResolveLinks(path, target)) return;

  bool damaged = false;
  if (!exists || status.isDirectory) {
    damaged = true;
    // Say why it does not open: a folder, FIFO or device there is named, never waited on.
    std::string why;
    if (FILE* file = exists ? sysOpenForReading(path, &why) : nullptr)
      std::fclose(file);
    else if (!why.empty())
      logPrint(LOG_WARN, "CSettings - '%s' %s%s\n", path.c_str(),
               why.rfind("not a regular file", 0) == 0 ? "is " : "cannot be read: ", why.c_str());
  } else {
    logPrint(LOG_INFO, "CSettings - loading %s\n", path.c_str());
    // The size of the file stat found: past the limit it is damage, never read as empty and
    // written over.
    const uint64_t fileSize = status.size;
    if (fileSize > kMaxFileBytes) {
      logPrint(LOG_WARN, "CSettings - %s is too large to load (%llu bytes, at most %llu)\n", path.c_str(),
               static_cast<unsigned long long>(fileSize), static_cast<unsigned long long>(kMaxFileBytes));
      damaged = true;
    } else {
      std::string code, error;
      const FileRead read = readRegularFile(path, kMaxFileBytes, code, error);
      if (read == FileRead::Refused) {
        // No damage: the file is the user's as it is. It is neither moved nor saved over.
        unreadable = error;
        logPrint(LOG_WARN, "CSettings - '%s' %s%s: the defaults are used, and it is not saved over\n", path.c_str(),
                 error.rfind("not a regular file", 0) == 0 ? "is " : "cannot be read: ", error.c_str());
      } else if (!code.empty()) {
        // The interpreter stops at a zero byte: what follows it is lost, so the file counts as damaged.
        bool ran = script->execute(code, path);
        damaged = !ran || code.find('\0') != std::string::npos;
        // Options are members of a plain object: a file that makes `settings` anything else (a
        // number, an array, a function) would have them written where a save cannot bring them back.
        const CScriptLink* link = script->interpreter.root->findChildLink("settings");
        if (!link || !link->var || (link->var->typeFlags & JS_TYPE_MASK) != JS_OBJECT) {
          script->execute("var settings = {};");
          damaged = true;
        }
      }
    }
  }
  if (damaged) {
    damagedPath = path;
    logPrint(LOG_WARN, "CSettings - %s is damaged, defaults are used for what it does not set\n", path.c_str());
  }
  takeUserKeys();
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
  int cut = saved->writeJson(json, "", true);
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
  if (cut > 0)
    warnSave("", "CSettings - %d settings nested deeper than %d levels or holding themselves were saved as null\n",
             cut, SCRIPT_RUNNABLE_DEPTH_LIMIT);

  std::string error;
  if (!damagedPath.empty() && !keepDamaged(error)) {
    warnSave("", "CSettings - unable to keep the damaged %s: %s; not saved\n", damagedPath.c_str(), error.c_str());
    sayUnsaved("the damaged " + damagedPath + " could not be kept aside (" + error + ")");
    return;
  }
  // A settings.js that is a symbolic link stays one: the file it leads to is replaced, never a
  // folder, device or pipe it leads to.
  std::string target;
  if (sysResolveLinks(path, target, &error) && target != path && sysEntryKind(target) == EntryKind::Other)
    error = "it leads to " + target + ", which is not a regular file";
  if (error.empty() && fileHolds(target, text)) {  // nothing changed: nothing is written
    unsavedSaid.clear();
    return;
  }
  if (!error.empty() || !sysReplaceFile(target, text.data(), text.size(), &error)) {
    warnSave("", "CSettings - unable to save %s: %s\n", path.c_str(), error.c_str());
    sayUnsaved(path + ": " + error);
    return;
  }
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

// Moves the damaged file (the one a link leads to, or a loop of links itself) aside under the first
// free name of "<file>.damaged", "<file>.damaged.1", ..., so that no earlier copy is written over.
bool CSettings::keepDamaged(std::string& error) {
  std::string damaged;
  // A link that leads to no file (a folder, a device) is the damage itself: the link goes aside, what
  // it leads to stays where it is.
  if (!sysResolveLinks(damagedPath, damaged) || sysEntryKind(damaged) == EntryKind::Other) damaged = damagedPath;
  const EntryKind kind = sysEntryKind(damaged);
  if (kind == EntryKind::RegularFile || kind == EntryKind::Other) {
    std::string kept;
    if (!sysRenameToFreeName(damaged, damaged + ".damaged", kept, &error)) return false;
    logPrint(LOG_INFO, "CSettings - the damaged settings were kept as %s\n", kept.c_str());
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
