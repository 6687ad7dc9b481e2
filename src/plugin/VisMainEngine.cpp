// The visualiser as the plug-in layer's engine: the built-in factory.
#include <memory>

#include "core/Settings.h"
#include "core/SoundAnalyser.h"
#include "core/VisMain.h"
#include "graphics/GLWinProc.h"
#include "graphics/GLWin_win.h"
#include "platform/FolderClaim.h"
#include "plugin/PluginEngine.h"

namespace {

const char* pluginTypeOf(GLWinDeliverable deliverable) {
  switch (deliverable) {
    case GLWIN_WMP:
      return "WMP";
    case GLWIN_WINAMP:
      return "WINAMP";
    case GLWIN_ITUNES:
      return "ITUNES";
    default:
      return "STANDALONE";
  }
}

class VisMainEngine : public IPluginEngine {
public:
  VisMainEngine(const std::string& baseDir, CGLWin_win& window, SndIn& sound)
      : claim(baseDir, nullptr, FolderHold::Wait::No), vis(baseDir, &window, &sound, 0, nullptr, pluginTypeOf(glwinDeliverable())) {}

  void doFrame() override {
    claim.retry();
    vis.doFrame();
  }
  float secondsSinceLastFrame() const override { return vis.secondsSinceLastFrame(); }
  CFrameBufferObjects* getFrameBuffers() override { return vis.getFrameBuffers(); }
  void setProcessAllBlocks(bool all) override {
    if (vis.soundAnalyser) vis.soundAnalyser->processAllBlocks = all;
  }
  void queueXMLFiles(const std::vector<std::string>& names) override { vis.queueXMLFiles(names); }
  float getTimePass() const override { return vis.timePass; }
  bool isQuitRequested() const override { return vis.quitRequested != 0; }
  void setFullscreenCallback(PluginFullscreenCallback cb, void* data) override {
    callback = cb;
    callbackData = data;
    vis.fullscreenCallback = cb ? &VisMainEngine::toggle : nullptr;
    vis.fullscreenCallbackData = reinterpret_cast<intptr_t>(this);
  }
  int getSettingInt(const std::string& key, int defaultValue) override {
    CSettings* s = vis.getSettingsObject();
    return s ? s->getInt(key, defaultValue) : defaultValue;
  }
  void setSettingInt(const std::string& key, int value) override {
    if (CSettings* s = vis.getSettingsObject()) s->setInt(key, value);
  }
  // The folder stays held: the engine's memory, and what it may still write, stay too.
  void giveUp() override { vis.giveUp(); }

private:
  static void toggle(intptr_t self) {
    auto* engine = reinterpret_cast<VisMainEngine*>(self);
    if (engine->callback) engine->callback(engine->callbackData);
  }

  // The data folder is held (shared) from before the engine starts until after it has saved and
  // stopped: a Zx7 started in it then knows it is not alone and leaves its temporaries alone. The
  // start never waits for it on the player's thread: when another holds the folder alone (a Zx7's
  // clean-up), the share is taken at the first frame that can.
  FolderHold claim;
  CVisMain vis;
  PluginFullscreenCallback callback = nullptr;
  void* callbackData = nullptr;
};

}  // namespace

std::unique_ptr<IPluginEngine> visMainEngineFactory(const std::string& baseDir, CGLWin_win& window, SndIn& sound) {
  return std::make_unique<VisMainEngine>(baseDir, window, sound);
}
