// The engine as the plug-in layer drives it: built over a base folder with the host's window and
// sound queue, then one frame step per host frame or keep-alive tick, and shut down by deleting
// it. The visualiser is the engine every plug-in ships; tests drive the layer with a small engine
// of their own through the same interface.
#pragma once
#include <memory>
#include <string>
#include <vector>

class CFrameBufferObjects;
class CGLWin_win;
class SndIn;

using PluginFullscreenCallback = void (*)(void* data);

class IPluginEngine {
public:
  virtual ~IPluginEngine() = default;

  // One frame step: input, time, sound, drawing into the bound target (or the window), swap.
  virtual void doFrame() = 0;
  // Seconds since the last frame that rendered, on the engine clock.
  virtual float secondsSinceLastFrame() const = 0;
  // The render-target pool (null before it exists).
  virtual CFrameBufferObjects* getFrameBuffers() = 0;
  // The analyser takes every queued block each frame, not only the blocks the frame time covers.
  virtual void setProcessAllBlocks(bool all) = 0;
  // Queues the scene lists among these names (files directly inside "scenes/").
  virtual void queueXMLFiles(const std::vector<std::string>& names) = 0;

  // What the Winamp module reads and sets.
  virtual float getTimePass() const = 0;
  virtual bool isQuitRequested() const = 0;
  virtual void setFullscreenCallback(PluginFullscreenCallback callback, void* data) = 0;
  virtual int getSettingInt(const std::string& key, int defaultValue) = 0;
  virtual void setSettingInt(const std::string& key, int value) = 0;

  // The engine is given up: its thread ended inside one of its calls, and nothing of it runs
  // again. It lets go of every process-wide part it holds, without destroying or running
  // anything, so that the next engine can start on any thread; its memory stays taken.
  virtual void giveUp() {}
};

// Builds an engine: the window is created but not yet open, the sound queue is the layer's. The
// engine opens the window before it returns; a failure raises the engine's fatal error.
using PluginEngineFactory = std::unique_ptr<IPluginEngine> (*)(const std::string& baseDir,
                                                               CGLWin_win& window, SndIn& sound);

// The visualiser as the engine (the built-in factory).
std::unique_ptr<IPluginEngine> visMainEngineFactory(const std::string& baseDir, CGLWin_win& window, SndIn& sound);

// The factory every layer uses; null restores the built-in one, the visualiser.
void pluginSetEngineFactory(PluginEngineFactory factory);
PluginEngineFactory pluginEngineFactory();
