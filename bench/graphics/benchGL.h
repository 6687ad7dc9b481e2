// What the graphics benchmarks share: one small engine window with the start-up checks run, a
// visualiser stand-in, and a count of the GL objects the pool reports creating.
#pragma once
#include <map>
#include <string>

#include "graphics/RenderHost.h"

class BenchHost : public IRenderHost {
public:
  GLSettings& getSettings() override { return settings; }
  int getFlags() const override { return 0; }
  int getRenderWidth() const override { return 256; }
  int getRenderHeight() const override { return 256; }
  float getTimePass() const override { return 0.0f; }
  int getRenderListSize() const override { return 0; }
  CFrameBufferObjects* getFrameBuffers() override { return pool; }
  void ensureTextureLoaded(int) override {}
  void printTextureInfo(int) override {}
  int getLogoTextureId() const override { return 0; }

  class Settings : public GLSettings {
  public:
    int getInt(const std::string& key, int defaultValue) override {
      return values.emplace(key, defaultValue).first->second;
    }
    void setInt(const std::string& key, int value) override { values[key] = value; }
    std::map<std::string, int> values;
  } settings;
  CFrameBufferObjects* pool = nullptr;
};

// Opens the window and runs the checks; false (with a message) without an X server or when the
// driver lacks what the engine needs. Silences the log except for counting "Creating" lines.
bool benchOpenWindow();
void benchCloseWindow();
// "Creating ..." lines logged since the program started.
long benchCreatedCount();

// A frame-buffer pool for `host`, the render utilities on it, and one width x height target of
// the pool bound; false when the pool cannot make it.
bool benchBindTarget(BenchHost& host, int width, int height);
// The target unbound and given back, no program bound, the render utilities killed and reset,
// the pool gone.
void benchReleaseTarget();
// Opens the window, runs setUp, the benchmarks and tearDown, closes the window; 1 when the window
// or setUp fails.
int benchMain(int argc, char** argv, bool (*setUp)(), void (*tearDown)());
