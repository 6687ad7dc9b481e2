// What the visualiser's JavaScript functions and the settings ask of the visualiser. CVisMain
// implements it; the functions never see more of it than this. Methods that CVisMain, IRenderHost or
// ISoundAnalyserHost already have (findSceneIndex, findRenderScene, saveScreenshot, getFlags,
// getSound, getTimePass) keep their signatures here, so one method serves every interface.
//
// Scenes are addressed by their index in the load order (the "sceneNum" of the scripts). An index
// is checked on every call: a scene info read may run script text that removes scenes, so a
// function never keeps a scene across two calls. An index out of range reads as nothing.
#pragma once
#include <cstdint>
#include <string>
#include <vector>

#include "graphics/RenderHost.h"
#include "graphics/image/ImageIO.h"
#include "platform/Clock.h"

class CGLWin;
class CSettings;
class SndIn;

// Flag bits of the visualiser (the graphics ones are in graphics/RenderHost.h).
constexpr int VISFLAG_NO_UPDATER_START = 0x1;
constexpr int VISFLAG_NO_UPDATER_RESTART = 0x2;
constexpr int VISFLAG_NO_OSD = 0x4;
constexpr int VISFLAG_GL_FAILED = 0x8;
constexpr int VISFLAG_FIXED_SEED = 0x20;
constexpr int VISFLAG_HOST_SCRIPTED = 0x40;
constexpr int VISFLAG_NO_SETTINGS_FILE = 0x100;
constexpr int VISFLAG_DEVICE_MODE = 0x1000;

// The tweak variables: 64 floats (vis ids 300 to 363).
constexpr int VIS_TWEAK_COUNT = 64;

class IScriptHost {
public:
  virtual ~IScriptHost() = default;

  // Loaded scenes, in load order.
  virtual int loadedSceneCount() const = 0;
  virtual std::string loadedSceneId(int index) const = 0;
  virtual bool loadedSceneFinished(int index) const = 0;
  // The scene-list file the scene came from ("[JS]" for text handed over by a script).
  virtual std::string loadedSceneXmlFile(int index) const = 0;
  // The scene's data key (a "js" key is evaluated), or the default.
  virtual std::string loadedSceneInfo(int index, const std::string& key, const std::string& defaultValue) = 0;
  // Renders the scene's thumbnail to `path`, relative to the base directory.
  virtual void createSceneThumbnail(int index, const std::string& path) = 0;

  // Scene lists and scene choice.
  virtual int findSceneIndex(const std::string& id) const = 0;
  virtual std::string pickScene(const std::string& type, const std::string& styles) = 0;
  virtual void reinitialiseScenes() = 0;
  virtual void queueXMLFiles(const std::vector<std::string>& names) = 0;
  virtual void removeScenesByXml(const std::vector<std::string>& names) = 0;
  virtual void loadScenesFromJS(const std::string& xml) = 0;
  virtual void removeScene(const std::string& id) = 0;

  // The render list and the scenes waiting to be initialised.
  virtual void queueSceneInitialise(const std::string& id) = 0;
  virtual bool allScenesInitialised() const = 0;
  virtual void insertRenderScene(const std::string& id, int position) = 0;
  virtual void removeRenderScene(const std::string& id) = 0;
  virtual void clearRenderList() = 0;
  virtual int renderListSize() const = 0;
  virtual std::string getRenderSceneId(int index) const = 0;
  virtual int findRenderScene(const std::string& id) const = 0;
  // A parameter of render-list entry `index`; false when there is no such entry.
  virtual bool setRenderSceneParam(int index, const std::string& key, const std::string& value) = 0;
  virtual bool getRenderSceneParam(int index, const std::string& key, std::string& value) = 0;

  // The rest of the visualiser.
  // False when the picture could not be written.
  virtual bool saveScreenshot(const std::string& path, bool flip) = 0;
  // The same picture as the new file `path`, never over anything that holds the name (Taken then);
  // the cause of a failure in `error`.
  virtual ImageSaveResult saveNewScreenshot(const std::string& path, bool flip, std::string& error) = 0;
  virtual void requestQuit() = 0;
  virtual void restartUpdater() = 0;
  virtual int getFlags() const = 0;
  virtual float* getTweaks() = 0;  // VIS_TWEAK_COUNT floats
  // The filtered frame time of the current frame, in seconds.
  virtual float getTimePass() const = 0;
  // The window and the sound source the host lent (either may be null).
  virtual CGLWin* getWindow() const = 0;
  virtual SndIn* getSound() const = 0;
  // False until the window exists: start-up scripts run before it is opened.
  virtual bool isWindowOpen() const = 0;
  // The settings object, or null before it exists (IRenderHost::getSettings gives its GL view).
  virtual CSettings* getSettingsObject() const = 0;
  // Suspends the frame thread (the script function Thread.sleep).
  virtual void sleepFrameThread(uint32_t milliseconds) { sysSleep(milliseconds); }
};
