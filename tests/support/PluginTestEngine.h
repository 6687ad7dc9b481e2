// A small engine for the plug-in layer's tests: it opens the window it is given (hidden or not),
// runs the OpenGL start-up checks, keeps a render-target pool and mounts the base folder's virtual
// file system as the visualiser does. Each frame drains the window's events, takes every queued
// sound block, draws a picture that tells top from bottom and left from right (red grows to the
// right, green to the top, over a blue ground) into whatever target is bound, and swaps.
// Built through testPluginEngineFactory; `control` steers the next engines and counts them.
#pragma once
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "graphics/FramebufferObjects.h"
#include "graphics/RenderHost.h"
#include "plugin/PluginEngine.h"

class CGLWin_win;
class SndIn;

struct TestEngineControl {
  // Where the next start raises the engine's fatal error: 0 never, 1 before the window opens,
  // 2 after the window and the pool exist.
  int failAt = 0;
  bool fatalInFrame = false;  // every frame raises it
  int built = 0, destroyed = 0;
  std::string lastBaseDir;
  class TestPluginEngine* current = nullptr;
};
TestEngineControl& testEngineControl();

class TestPluginEngine : public IPluginEngine, public IRenderHost, public GLSettings {
public:
  TestPluginEngine(CGLWin_win& window, SndIn& sound);
  ~TestPluginEngine() override;

  // IPluginEngine
  void doFrame() override;
  float secondsSinceLastFrame() const override;
  CFrameBufferObjects* getFrameBuffers() override { return pool.get(); }
  void setProcessAllBlocks(bool all) override { processAllBlocks = all; }
  void queueXMLFiles(const std::vector<std::string>& names) override { queued = names; }
  float getTimePass() const override { return timePass; }
  bool isQuitRequested() const override { return quitRequested; }
  void setFullscreenCallback(PluginFullscreenCallback cb, void* data) override {
    fullscreenCallback = cb;
    fullscreenData = data;
  }
  int getSettingInt(const std::string& key, int defaultValue) override { return getInt(key, defaultValue); }
  void setSettingInt(const std::string& key, int value) override { setInt(key, value); }

  // IRenderHost
  GLSettings& getSettings() override { return *this; }
  int getFlags() const override { return 0; }
  int getRenderWidth() const override;
  int getRenderHeight() const override;
  void ensureTextureLoaded(int) override {}
  void printTextureInfo(int) override {}
  int getLogoTextureId() const override { return 0; }
  int getRenderListSize() const override { return 0; }

  // GLSettings
  int getInt(const std::string& key, int defaultValue) override;
  void setInt(const std::string& key, int value) override { settings[key] = value; }

  // Opens the window and builds what the frames need; raises the fatal error where `control` says.
  void start(const std::string& baseDir);

  CGLWin_win& window;
  SndIn& sound;
  std::unique_ptr<CFrameBufferObjects> pool;
  std::map<std::string, int> settings;
  std::vector<std::string> queued;
  bool processAllBlocks = false;
  bool quitRequested = false;
  bool fileSystemUp = false;
  PluginFullscreenCallback fullscreenCallback = nullptr;
  void* fullscreenData = nullptr;
  uint32_t lastFrameTick = 0;
  float timePass = 0;
  int frames = 0;
  int blocksTaken = 0;    // sound blocks the frames took
  int silentBlocks = 0;   // of them, all-zero ones
  int framesIntoTarget = 0;  // frames drawn while a render target was bound
};

// One test's setting for the layer and its adapters: fresh window-system and GL state, this
// deliverable, the test engine as every layer's engine (its control reset) and "default" in the
// test's folder as the default base folder. The destructor restores the built-in engine and folder.
class TestEngineScope {
public:
  explicit TestEngineScope(int deliverable);
  ~TestEngineScope();
  TestEngineScope(const TestEngineScope&) = delete;
  TestEngineScope& operator=(const TestEngineScope&) = delete;
};

// The factory to install with pluginSetEngineFactory.
std::unique_ptr<IPluginEngine> testPluginEngineFactory(const std::string& baseDir, CGLWin_win& window,
                                                       SndIn& sound);
