// Fuzzes "settings.js": the input is the file, loaded into the settings object, read and written
// through the getters and setters and by a script, saved, and loaded back. A save must load back to
// the same text: saving the reloaded settings writes the file unchanged. Each number is written as
// the one text that reads back as it, so the same text is the same numbers; and every number the
// settings held when saved (the smallest integer, infinities and NaN included) is loaded back as the
// same number of the same kind (a zero with its sign), under every key it was saved under.
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <set>
#include <vector>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>

#include "FuzzScratch.h"
#include "core/Script.h"
#include "core/ScriptTestHost.h"
#include "core/Settings.h"
#include "script/ScriptValue.h"

namespace {

std::string readFile(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

// A number's kind: JS_INTEGER or JS_DOUBLE, or 0 for any other value.
int numberKind(const CScriptValue* v) {
  const int kind = v ? v->typeFlags & JS_TYPE_MASK : 0;
  return kind == JS_INTEGER || kind == JS_DOUBLE ? kind : 0;
}

bool sameNumber(const CScriptValue* a, const CScriptValue* b) {
  if (numberKind(a) != numberKind(b)) return false;
  if (numberKind(a) == JS_INTEGER) return a->asInt() == b->asInt();
  const double x = a->asDouble(), y = b->asDouble();
  return std::isnan(x) ? std::isnan(y) : x == y && std::signbit(x) == std::signbit(y);
}

// An array's element, or null for a hole (CScriptValue::element makes a new value for a hole, which
// its caller would have to free).
const CScriptValue* elementOrNull(const CScriptValue* array, int index) {
  const CScriptLink* l = array->findChildLink(std::to_string(index));
  return l ? l->var : nullptr;
}

// Where a number of `saved` (the settings as they were saved) is not the same number in `loaded`
// (as the next start reads them): its path, or empty. Only what a save writes whole is compared:
// nothing past the nesting a save cuts, nothing on a cycle, the first of members of one name, the
// top-level "updater" group (the file's, not the script's, is saved).
std::string numberNotReadBack(const CScriptValue* saved, const CScriptValue* loaded, std::vector<const CScriptValue*>& path,
                              const std::string& at) {
  if (numberKind(saved)) return sameNumber(saved, loaded) ? std::string() : at;
  if (!saved || !loaded || static_cast<int>(path.size()) >= SCRIPT_RUNNABLE_DEPTH_LIMIT - 2) return {};
  for (const CScriptValue* p : path)
    if (p == saved) return {};
  path.push_back(saved);
  std::string found;
  if (saved->isObject()) {
    std::set<std::string> seen;
    for (CScriptLink* l = saved->childHead; l && found.empty(); l = l->next) {
      if (!seen.insert(l->name).second || (path.size() == 1 && l->name == "updater")) continue;
      const CScriptLink* other = loaded->isObject() ? loaded->findChildLink(l->name) : nullptr;
      if (!other) {
        if (numberKind(l->var)) found = at + "." + l->name + " (missing)";
        continue;
      }
      found = numberNotReadBack(l->var, other->var, path, at + "." + l->name);
    }
  } else if (saved->isArray() && loaded->isArray()) {
    const int count = std::min({saved->arrayLength(), loaded->arrayLength(), SCRIPT_JSON_ARRAY_LIMIT});
    for (int i = 0; i < count && found.empty(); ++i)
      found = numberNotReadBack(elementOrNull(saved, i), elementOrNull(loaded, i), path, at + "[" + std::to_string(i) + "]");
  }
  path.pop_back();
  return found;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  ScriptWorkBudget::setLimit(1u << 16);  // as for script_fuzz
  static const std::string base = fuzzScratchFolder("settings_fuzz");
  // Each damaged input is kept aside under a new name: start every input with none.
  for (const auto& entry : std::filesystem::directory_iterator(base))
    if (entry.path().filename() != "settings.js") std::filesystem::remove_all(entry.path());
  std::ofstream(base + "settings.js", std::ios::binary).write(reinterpret_cast<const char*>(data), std::streamsize(size));

  scripttest::RecordingHost host;
  std::string first, host0, timeout;
  CScript firstScript(&host);  // kept to compare its numbers with the next load's
  {
    CScript& script = firstScript;
    CSettings settings(&script, &host);
    settings.load(base);
    settings.getString("vis.title", "Vireluma");
    settings.getInt("gl.texture_life", 5);
    settings.getFloat("vis.time_filter", 0.5f);
    host0 = settings.getString("updater.host", "");
    timeout = settings.getString("updater.http_timeout", "60");
    // A script's own update server: dropped at the save, whatever the file made of `settings`; the
    // client goes on reading the file's.
    script.execute("settings.updater = {host: 'fuzz.example', http_timeout: 5};");
    if (settings.getString("updater.http_timeout", "60") != timeout) {
      std::fprintf(stderr, "settings_fuzz: a script changed the update client's time-out\n");
      std::abort();
    }
    settings.setInt("a.b.c", 7);
    settings.setFloat("scene.x", 0.25f);
    settings.setString("vis.title", "t\"\\\n\x01");
    settings.addSceneTimes();
    settings.addMessage("warning <&>");
    settings.getScenesXML();
    settings.getMessagesXML();
    settings.save();
    first = readFile(base + "settings.js");
  }
  {
    CScript script(&host);
    CSettings settings(&script, &host);
    settings.load(base);
    // The update client's group as saved is the one the file held. (A settings object that holds
    // itself saves a copy of itself, the script's group included, where nothing reads it.)
    if (settings.getString("updater.host", "") != host0 || settings.getString("updater.http_timeout", "60") != timeout) {
      std::fprintf(stderr, "settings_fuzz: a script's update server was saved\n%s\n", first.c_str());
      std::abort();
    }
    // A save that was written (not refused, nothing cut for size): its numbers read back.
    const std::string input(reinterpret_cast<const char*>(data), size);
    if (first != input && first.size() < SCRIPT_STRING_LIMIT) {
      std::vector<const CScriptValue*> path;
      const std::string lost = numberNotReadBack(firstScript.interpreter.findValueByPath("settings"),
                                                 script.interpreter.findValueByPath("settings"), path, "settings");
      if (!lost.empty()) {
        std::fprintf(stderr, "settings_fuzz: %s does not read back as the number saved\n%s\n", lost.c_str(), first.c_str());
        std::abort();
      }
    }
    settings.save();
    const std::string second = readFile(base + "settings.js");
    if (second != first) {
      std::fprintf(stderr, "settings_fuzz: a saved file loads back differently\n--- saved\n%s\n--- saved again\n%s\n",
                   first.c_str(), second.c_str());
      std::abort();
    }
  }
  return 0;
}
