// Fuzzes "settings.js": the input is the file, loaded into the settings object, read and written
// through the getters and setters and by a script, saved, and loaded back. A save must load back to
// the same text: saving the reloaded settings writes the file unchanged. Each number is written as
// the one text that reads back as it, so the same text is the same numbers.
#include <cstdio>
#include <cstdlib>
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
  {
    CScript script(&host);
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
