#include "core/Settings.h"

#include <cstdio>
#include <memory>
#include <sstream>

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

bool isPlainObject(const CScriptValue* value) { return value && (value->typeFlags & JS_TYPE_MASK) == JS_OBJECT; }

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

bool sameValue(const CScriptValue* a, const CScriptValue* b) {
  if (!a || !b) return a == b;
  std::ostringstream left, right;
  a->writeJson(left, "", true);
  b->writeJson(right, "", true);
  return left.str() == right.str();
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
  std::string path = directory + "settings.js";
  FileStatus status;
  std::string target;
  // No file (or a link to none): every getter gives its default. A loop of links is damage.
  bool exists = sysFileStat(path, status);
  if (!exists && sysResolveLinks(path, target)) return;

  bool damaged = false;
  if (!exists || status.isDirectory || !osFileExists(path)) {
    damaged = true;
  } else {
    logPrint(LOG_INFO, "CSettings - loading %s\n", path.c_str());
    // The size of the file stat found: past the limit (or past what an int holds) it is damage,
    // never read as empty and written over.
    const uint64_t fileSize = status.size;
    const int size = fileSize <= kMaxFileBytes ? static_cast<int>(fileSize) : 0;
    if (fileSize > kMaxFileBytes) {
      logPrint(LOG_WARN, "CSettings - %s is too large to load (%llu bytes, at most %llu)\n", path.c_str(),
               static_cast<unsigned long long>(fileSize), static_cast<unsigned long long>(kMaxFileBytes));
      damaged = true;
    } else if (size > 0) {
      std::unique_ptr<char[]> text(osFileLoad(path, size));
      if (!text) {
        damaged = true;
      } else {
        std::string code(text.get(), static_cast<size_t>(size));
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

CSettings::UserKey* CSettings::userKey(const std::string& key) {
  for (UserKey& k : userKeys)
    if (key == k.key) return &k;
  return nullptr;
}

// What the file set, before any script runs.
void CSettings::takeUserKeys() {
  const CScriptLink* settings = script->interpreter.root->findChildLink("settings");
  const CScriptValue* updater = plainMember(settings ? settings->var : nullptr, kUserKeysParent);
  for (UserKey& k : userKeys) {
    k.value = privateCopy(plainMember(updater, k.member));
    k.warned = false;
  }
}

void CSettings::setUserKey(const std::string& key, CScriptValue* value) {
  if (UserKey* k = userKey(key)) k->value = privateCopy(value);
}

// The value a save writes: the settings as they are when the user's keys hold the user's values
// there; otherwise the same members with `updater` rebuilt around the user's values (a script's
// `settings` that is no plain object leaves only those).
ScriptValueRef CSettings::userKeysSaved(CScriptValue* live) {
  CScriptValue* updater = plainMember(live, kUserKeysParent);
  bool changed = false;
  for (UserKey& k : userKeys) {
    if (sameValue(plainMember(updater, k.member), k.value.get())) continue;
    changed = true;
    if (!k.warned) {
      k.warned = true;
      logPrint(LOG_WARN,
               "CSettings - a script's change to %s is dropped: it is set in settings.js while the program is closed\n",
               k.key);
    }
  }
  if (!changed) return ScriptValueRef(live);

  ScriptValueRef kept(new CScriptValue(std::string_view(), JS_OBJECT));
  bool placed[kUserKeyCount] = {};
  auto place = [&](size_t i) {
    if (!placed[i] && userKeys[i].value) kept->appendChild(userKeys[i].member, userKeys[i].value.get());
    placed[i] = true;
  };
  for (CScriptLink* l = isPlainObject(updater) ? updater->childHead : nullptr; l; l = l->next) {
    size_t i = 0;
    while (i < kUserKeyCount && l->name != userKeys[i].member) ++i;
    if (i < kUserKeyCount)
      place(i);  // at its first place; a second member of the same name is dropped
    else
      kept->appendChild(l->name, l->var);
  }
  for (size_t i = 0; i < kUserKeyCount; ++i) place(i);

  ScriptValueRef saved(new CScriptValue(std::string_view(), JS_OBJECT));
  bool keptPlaced = false;
  for (CScriptLink* l = isPlainObject(live) ? live->childHead : nullptr; l; l = l->next) {
    if (l->name != kUserKeysParent) {
      saved->appendChild(l->name, l->var);
    } else if (!keptPlaced) {
      saved->appendChild(kUserKeysParent, kept.get());
      keptPlaced = true;
    }
  }
  if (!keptPlaced) saved->appendChild(kUserKeysParent, kept.get());
  return saved;
}

void CSettings::save() {
  std::string directory = baseDirectory();
  if (directory.empty()) {
    logPrint(LOG_WARN, "CSettings - no base folder to save settings.js in\n");
    return;
  }
  std::string path = directory + "settings.js";
  std::ostringstream json;
  // The text must run back: a member that holds a native (a file that named one, such as crc) gets a
  // body, and values nested deeper than the next start reads are written as null.
  ScriptValueRef saved = userKeysSaved(settingsValue());
  int cut = saved->writeJson(json, "", true);
  std::string body = json.str();
  if (body.size() >= SCRIPT_STRING_LIMIT) {
    // The writer cuts what lies beyond its limit: saving that would lose settings.
    logPrint(LOG_WARN, "CSettings - settings too large to save (%zu bytes), %s left as it was\n", body.size(),
             path.c_str());
    return;
  }
  if (cut > 0)
    logPrint(LOG_WARN, "CSettings - %d settings nested deeper than %d levels or holding themselves were saved as null\n",
             cut, SCRIPT_RUNNABLE_DEPTH_LIMIT);
  std::string text = "var settings = " + body + ";";

  std::string error;
  if (!damagedPath.empty() && !keepDamaged(error)) {
    logPrint(LOG_WARN, "CSettings - unable to keep the damaged %s: %s; not saved\n", damagedPath.c_str(),
             error.c_str());
    return;
  }
  // A settings.js that is a symbolic link stays one: the file it leads to is replaced, never a
  // folder, device or pipe it leads to.
  std::string target;
  if (sysResolveLinks(path, target, &error) && target != path && sysEntryKind(target) == EntryKind::Other)
    error = "it leads to " + target + ", which is not a regular file";
  if (!error.empty() || !sysReplaceFile(target, text.data(), text.size(), &error))
    logPrint(LOG_WARN, "CSettings - unable to save %s: %s\n", path.c_str(), error.c_str());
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
  if (UserKey* k = userKey(key)) {
    // The user's value, never a script's; a missing one is stored with its default, as any key.
    if (!k->value) {
      k->value = ScriptValueRef(new CScriptValue(defaultValue));
      if (!script->interpreter.stringByPath("settings." + key))
        script->interpreter.root->findOrAddChildByPath("settings." + key)->var->setString(defaultValue);
    }
    return k->value->asString();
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
  CScriptValue* stored = script->interpreter.root->findOrAddChildByPath("settings." + key)->var;
  stored->setInt(value);
  setUserKey(key, stored);
}

void CSettings::setFloat(const std::string& key, float value) {
  CScriptValue* stored = script->interpreter.root->findOrAddChildByPath("settings." + key)->var;
  stored->setDouble(value);
  setUserKey(key, stored);
}

void CSettings::setString(const std::string& key, const std::string& text) {
  CScriptValue* stored = script->interpreter.root->findOrAddChildByPath("settings." + key)->var;
  stored->setString(text);
  setUserKey(key, stored);
}

void CSettings::addSceneTimes() {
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
