// A recording stand-in for the visualiser behind the script functions: a few scenes, a render
// list, a window and a sound source, and the list of calls the functions made, as text.
#pragma once
#include <cmath>
#include <functional>
#include <map>
#include <string>
#include <vector>

#include "core/ScriptHost.h"
#include "core/SoundIn.h"
#include "graphics/GLWin.h"

namespace scripttest {

inline std::string joined(const std::vector<std::string>& names) {
  std::string out;
  for (const std::string& n : names) out += (out.empty() ? "" : ",") + n;
  return out;
}

// Records each window move and fullscreen switch as text in the list `calls` points to, so they
// land in order among the host's own calls. The pointer must be set before either method runs; the
// host's constructor does this. For example, setFullscreen(true) appends "setFullscreen(1)".
class RecordingWindow : public CGLWin {
public:
  void setPosition(int px, int py, int w, int h) override {
    calls->push_back("setPosition(" + std::to_string(px) + "," + std::to_string(py) + "," + std::to_string(w) + "," +
                    std::to_string(h) + ")");
  }
  void setFullscreen(bool on) override { calls->push_back(std::string("setFullscreen(") + (on ? "1" : "0") + ")"); }
  // Monitor 0 answers a fixed 1920x1080 rect at 10,20. Any negative index answers `screen`, which
  // tests set to check clamping against the virtual screen. Every other index answers an empty
  // rect.
  GLWinRect getMonitorRect(int monitor) override {
    return monitor == 0 ? GLWinRect{10, 20, 1920, 1080} : monitor < 0 ? screen : GLWinRect{};
  }
  std::vector<std::string>* calls = nullptr;
  GLWinRect screen;  // the virtual screen; empty: not known
};

// Keeps every BPM value as given and in call order, including FLT_MAX or NaN, so tests can check
// the conversion from script numbers.
class RecordingSound : public SndIn {
public:
  void setBPM(float value) override { bpm.push_back(value); }
  std::vector<float> bpm;
};

// Answers every read from `scenes` and `renderList`, and turns every action into one "name(args)"
// string in `calls`. Tests compare `calls` with the expected strings.
class RecordingHost : public IScriptHost {
public:
  struct Scene {
    std::string id;
    bool finished = false;
    std::string xmlFile;
    std::map<std::string, std::string> info;
  };
  struct Entry {
    std::string id;
    std::map<std::string, std::string> params;
  };

  // Points the window at this object's `calls`, so a copy of the host still writes to the
  // original's list. Builds three scenes: "b" is finished, and "c" has xml file "[JS]" and no
  // info. Builds render list a, b with no params.
  RecordingHost() {
    window.calls = &calls;
    scenes = {{"a", false, "scenes/a.xml", {{"Type", "scene"}, {"Styles", "dark"}}},
              {"b", true, "scenes/b.xml", {{"Type", "fade"}, {"SceneId", "B1"}}},
              {"c", false, "[JS]", {}}};
    renderList = {{"a", {}}, {"b", {}}};
  }

  bool validScene(int i) const { return i >= 0 && i < static_cast<int>(scenes.size()); }
  bool validEntry(int i) const { return i >= 0 && i < static_cast<int>(renderList.size()); }
  void record(const std::string& call) { calls.push_back(call); }

  int loadedSceneCount() const override { return static_cast<int>(scenes.size()); }
  std::string loadedSceneId(int i) const override { return validScene(i) ? scenes[i].id : ""; }
  bool loadedSceneFinished(int i) const override { return validScene(i) && scenes[i].finished; }
  std::string loadedSceneXmlFile(int i) const override { return validScene(i) ? scenes[i].xmlFile : ""; }
  // The hook runs before the index check. A hook that clears `scenes` therefore makes this and
  // every later read fall back to `defaultValue`.
  std::string loadedSceneInfo(int i, const std::string& key, const std::string& defaultValue) override {
    if (onInfoRead) onInfoRead();
    if (!validScene(i)) return defaultValue;
    auto it = scenes[i].info.find(key);
    return it == scenes[i].info.end() ? defaultValue : it->second;
  }
  void createSceneThumbnail(int i, const std::string& path) override {
    record("createSceneThumbnail(" + std::to_string(i) + "," + path + ")");
  }

  int findSceneIndex(const std::string& id) const override {
    for (size_t i = 0; i < scenes.size(); ++i)
      if (scenes[i].id == id) return static_cast<int>(i);
    return -1;
  }
  // Ignores its arguments apart from recording them, and always answers `picked`.
  std::string pickScene(const std::string& type, const std::string& styles) override {
    record("pickScene(" + type + "," + styles + ")");
    return picked;
  }
  void reinitialiseScenes() override { record("reinitialiseScenes()"); }
  void queueXMLFiles(const std::vector<std::string>& names) override { record("queueXMLFiles(" + joined(names) + ")"); }
  void removeScenesByXml(const std::vector<std::string>& names) override {
    record("removeScenesByXml(" + joined(names) + ")");
  }
  void loadScenesFromJS(const std::string& xml) override { record("loadScenesFromJS(" + xml + ")"); }
  void removeScene(const std::string& id) override { record("removeScene(" + id + ")"); }

  void queueSceneInitialise(const std::string& id) override { record("queueSceneInitialise(" + id + ")"); }
  bool allScenesInitialised() const override { return initialised; }
  void insertRenderScene(const std::string& id, int position) override {
    record("insertRenderScene(" + id + "," + std::to_string(position) + ")");
  }
  void removeRenderScene(const std::string& id) override { record("removeRenderScene(" + id + ")"); }
  void clearRenderList() override { record("clearRenderList()"); }
  int renderListSize() const override { return static_cast<int>(renderList.size()); }
  std::string getRenderSceneId(int i) const override { return validEntry(i) ? renderList[i].id : ""; }
  int findRenderScene(const std::string& id) const override {
    for (size_t i = 0; i < renderList.size(); ++i)
      if (renderList[i].id == id) return static_cast<int>(i);
    return -1;
  }
  // An index outside the render list returns false and changes nothing. Otherwise the key is set,
  // replacing any earlier value.
  bool setRenderSceneParam(int i, const std::string& key, const std::string& value) override {
    if (!validEntry(i)) return false;
    renderList[i].params[key] = value;
    return true;
  }
  // A known entry without the key yields an empty string and still returns true. An unknown entry
  // returns false and leaves `value` untouched.
  bool getRenderSceneParam(int i, const std::string& key, std::string& value) override {
    if (!validEntry(i)) return false;
    auto it = renderList[i].params.find(key);
    value = it == renderList[i].params.end() ? "" : it->second;
    return true;
  }

  // Always reports success without writing a file.
  bool saveScreenshot(const std::string& path, bool flip) override {
    record("saveScreenshot(" + path + "," + (flip ? "1" : "0") + ")");
    return true;
  }
  // Recorded as saveScreenshot; writes nothing. The first `namesTakenAhead` calls answer Taken (as
  // when another program took the name), then `screenshotAnswer` (with `screenshotError` when it
  // is Failed).
  ImageSaveResult saveNewScreenshot(const std::string& path, bool flip, std::string& error) override {
    record("saveScreenshot(" + path + "," + (flip ? "1" : "0") + ")");
    if (namesTakenAhead > 0) {
      --namesTakenAhead;
      return ImageSaveResult::Taken;
    }
    // `error` is only written for Failed. Saved and Taken leave the caller's string as it was.
    if (screenshotAnswer == ImageSaveResult::Failed) error = screenshotError;
    return screenshotAnswer;
  }
  // Counts down once per call. For example, 2 gives Taken, Taken, then `screenshotAnswer` from the
  // third call on.
  int namesTakenAhead = 0;
  ImageSaveResult screenshotAnswer = ImageSaveResult::Saved;
  std::string screenshotError;
  void requestQuit() override { record("requestQuit()"); }
  void restartUpdater() override { record("restartUpdater()"); }
  int getFlags() const override { return flags; }
  float* getTweaks() override { return tweaks; }
  float getTimePass() const override { return timePass; }
  // `window` and `sound` are mutable, so these const getters can hand out pointers the script
  // functions may change.
  CGLWin* getWindow() const override { return &window; }
  SndIn* getSound() const override { return &sound; }
  bool isWindowOpen() const override { return windowOpen; }
  CSettings* getSettingsObject() const override { return settings; }
  void sleepFrameThread(uint32_t ms) override { record("sleepFrameThread(" + std::to_string(ms) + ")"); }

  std::vector<Scene> scenes;
  std::vector<Entry> renderList;
  std::vector<std::string> calls;
  std::string picked = "c";
  bool initialised = true;
  bool windowOpen = true;
  int flags = 0;
  // Zero-initialised. getTweaks returns this array itself, so tests read script writes straight
  // from it. For example, setTweak(363, 7) lands in index 63.
  float tweaks[VIS_TWEAK_COUNT] = {};
  float timePass = 0.0f;
  mutable RecordingWindow window;
  mutable RecordingSound sound;
  CSettings* settings = nullptr;
  // Empty by default. When set, it runs at the start of every loadedSceneInfo call, whatever the
  // index.
  std::function<void()> onInfoRead;
};

}  // namespace scripttest
