// The visualiser as the graphics layer sees it, for tests: settings in a map (a read stores the
// default of a missing key) and a host whose answers are plain fields.
#pragma once
#include <functional>
#include <map>
#include <string>
#include <vector>

#include "foundation/Log.h"
#include "graphics/RenderHost.h"

class FakeSettings : public GLSettings {
public:
  int getInt(const std::string& key, int defaultValue) override {
    auto it = values.find(key);
    if (it == values.end()) it = values.emplace(key, defaultValue).first;
    return it->second;
  }
  void setInt(const std::string& key, int value) override { values[key] = value; }
  std::map<std::string, int> values;
};

// The visualiser as graphics sees it. ensureTextureLoaded records the ids it is asked for and
// runs `onEnsure` (a test's stand-in for the texture cache's upload).
class FakeHost : public IRenderHost {
public:
  GLSettings& getSettings() override { return settings; }
  int getFlags() const override { return flags; }
  int getRenderWidth() const override { return renderWidth; }
  int getRenderHeight() const override { return renderHeight; }
  float getTimePass() const override { return timePass; }
  int getRenderListSize() const override { return renderListSize; }
  CFrameBufferObjects* getFrameBuffers() override { return pool; }
  void ensureTextureLoaded(int cacheId) override {
    waited.push_back(cacheId);
    if (onEnsure) onEnsure(cacheId);
  }
  void printTextureInfo(int cacheId) override { logPrint(LOG_INFO, "cache texture %d\n", cacheId); }
  int getLogoTextureId() const override { return logoId; }

  FakeSettings settings;
  int flags = 0;
  int renderWidth = 800, renderHeight = 600;
  float timePass = 0.0f;
  int renderListSize = 0;
  CFrameBufferObjects* pool = nullptr;
  std::vector<int> waited;
  std::function<void(int)> onEnsure;
  int logoId = 0;
};
