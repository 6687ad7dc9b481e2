// CVisMain: the engine's construction and shutdown, and the visualiser's side of the interfaces
// through which the script functions, the graphics layer, the update client and the log reach it.
#include <GL/glew.h>

#include <cstdio>
#include <filesystem>
#include <optional>

#include "core/Scene.h"
#include "core/SceneGraphicsGL.h"
#include "core/SceneNatives.h"
#include "core/SceneTextures.h"
#include "core/Script.h"
#include "core/Settings.h"
#include "core/Updater.h"
#include "core/Version.h"
#include "core/VisMain.h"
#include "foundation/fileSystem.h"
#include "graphics/FramebufferObjects.h"
#include "graphics/GLWin.h"
#include "graphics/OSD.h"
#include "graphics/TextureCache.h"
#include "graphics/glib.h"
#include "graphics/renderUtils_GL.h"
#include "platform/Clock.h"
#include "platform/Files.h"
#include "platform/Random.h"
#include "platform/NoDestructor.h"
#include "script/ScriptValue.h"
#include "vm/VM.h"
#include "vm/VMManager.h"

#ifndef VIRELUMA_DATA_DIR
#define VIRELUMA_DATA_DIR "/usr/local/share/Vireluma"
#endif

namespace {

// Defaults for the graphics layer's reads while no settings object exists.
class DefaultSettings : public GLSettings {
public:
  int getInt(const std::string&, int defaultValue) override { return defaultValue; }
  void setInt(const std::string&, int) override {}
};

// Steps of the construction, in order; the unwinding undoes those done.
enum BuildStep {
  BUILT_SCRIPT = 1,
  BUILT_SETTINGS,
  BUILT_LOG_OWNER,
  BUILT_FILE_SYSTEM,
  BUILT_VM,
  BUILT_ANALYSER,
  BUILT_WINDOW,
  BUILT_GRAPHICS,
};

}  // namespace

CVisMain::CVisMain() = default;

CVisMain::CVisMain(std::string baseDirectory, CGLWin* hostWindow, SndIn* hostSound, int flagBits, const char* hostScript,
                   const char* pluginKind)
    : baseDir(std::move(baseDirectory)), baseFolder(baseDir), pluginType(pluginKind ? pluginKind : "STANDALONE"),
      engine(true) {
  flags = flagBits | VISFLAG_NO_UPDATER_START;
  window = hostWindow;
  sound = hostSound;
  try {
    buildEngine(hostScript);
  } catch (...) {
    // A window that cannot open (or any other fatal error; a thread ending in the middle passes
    // through here too): undo what was built, in reverse, writing nothing into settings.js.
    unwindingStart = true;
    shutdownEngine();
    engine = false;
    throw;
  }
}

void CVisMain::buildEngine(const char* hostScript) {
  osd = std::make_unique<COSD>(*this);
  updater = std::make_unique<CUpdater>(this);
  renderWidth = renderHeight = -1;

  scriptObject = std::make_unique<CScript>(this);
  script = scriptObject.get();
  built = BUILT_SCRIPT;
  scriptObject->setGlobalString("OS", kVisOsName);
  scriptObject->setGlobalString("VERSION", kVisVersion);

  settingsObject = std::make_unique<CSettings>(scriptObject.get(), this);
  built = BUILT_SETTINGS;
  if (!(flags & VISFLAG_NO_SETTINGS_FILE)) settingsObject->load(baseDir);
  logSetFileEnabled(settingsObject->getInt("LOG", 1) != 0);
  tweaks.fill(0.0f);

  logSetOwner(this);
  built = BUILT_LOG_OWNER;

  vfileInit(baseDir);
  madeFileSystem = vfileFindFileSystem();
  built = BUILT_FILE_SYSTEM;

  vmsInit();
  madeVmManager = vmsManager();
  vmsSetPrintCallback(logCallback);
  vmnRegisterNatives();
  built = BUILT_VM;

  logPrint(LOG_INFO, "%s Version %s [%s bit],  built %s\n", "Vireluma Visualizer", kVisVersion,
           sizeof(void*) == 8 ? "64" : "32", __DATE__);
  std::error_code error;
  std::string current = std::filesystem::current_path(error).string();
  if (current.size() > 256) current.resize(256);
  logPrint(LOG_INFO, "current dir: %s\n", current.c_str());
  logPrint(LOG_INFO, "base dir: %s\n", baseDir.c_str());

  timePass = 0;
  frameTimeSmoothed = 0.1f;
  frameTimeRing.fill(0.0f);
  frameTimeRingIndex = 0;
  fixedFPS = -1.0;
  engineSrand((flags & VISFLAG_FIXED_SEED) ? 0xDEADBEEFu : sysTickCount());
  scriptObject->setGlobalString("PLUGIN_TYPE", pluginType);
  // The start owns this allowance until the start-up scripts have run: they and the scene programs
  // they start share one frame's time, as a frame's hooks do, and a stop request cuts them.
  std::optional<RunAllowance> startVmTime(std::in_place, FRAME_VM_TIME_MS);
  if (hostScript) scriptObject->execute(hostScript);

  ownedAnalyser = std::make_unique<CSoundAnalyser>(*this);
  soundAnalyser = ownedAnalyser.get();
  built = BUILT_ANALYSER;

  if (flags & VISFLAG_HOST_SCRIPTED) {
    scriptObject->execute("if (onInit!=undefined) onInit();");
  } else {
    // Each file a named run: one cut short by the start's time, or that took it, is said by name.
    for (const char* file : {"data/utils.js", (flags & VISFLAG_DEVICE_MODE) ? "data/device.js" : "data/script.js"}) {
      TimedRun run(*this, file, "script file");
      scriptObject->executeFile(file);
    }
    bool initialised;
    {
      TimedRun hook(*this, "onInit", "script hook");
      initialised = scriptObject->execute("onInit();");
    }
    // Cut short by the start's time or a stop (named in the line about that time), it is not damaged.
    if (!initialised && !ScriptWorkBudget::cutShort()) {
      logPrint(LOG_OSD, "!Unable to initialise JavaScript. This could be because some files are damaged.\n");
      logPrint(LOG_OSD, "!Please wait a few minutes for Vireluma to download some more, and then restart.\n");
      updater->restart();
    }
  }
  startVmTime.reset();
  reportFrameVmTime();

  if (window) {
    // Any place a hand-edited file names is kept, within the range where the window's sums stay
    // ints.
    window->x = glwinLimitPosition(settingsObject->getInt("window.left", 4));
    window->y = glwinLimitPosition(settingsObject->getInt("window.top", 24));
    window->width = std::min(std::max(settingsObject->getInt("window.width", 640), 16), 2048);
    window->height = std::min(std::max(settingsObject->getInt("window.height", 480), 16), 2048);
    if (!window->create()) logPrint(LOG_ERROR, "Unable to create OpenGL window\n");  // fatal: raises
    windowOpen = true;
    built = BUILT_WINDOW;
    window->makeCurrent();
    windowWidth = window->width;
    windowHeight = window->height;
    window->limitToDrawSize(windowWidth, windowHeight);
    outOfMemoryHandled = glibOutOfMemoryReports();  // reports of an earlier engine are not ours
    GLDriver& driver = glDriverForTests ? *glDriverForTests : glibSystemDriver();
    if (!glibInit(driver)) flags |= VISFLAG_GL_FAILED;
    const int vsync = settingsObject->getInt("gl.vsync", -1);
    if (vsync == 0 || vsync == 1) glibSetSwapInterval(vsync, driver);
  }

  textureCache = std::make_unique<CTextureCache>(*this);
  sceneTextures = std::make_unique<CSceneTextures>(*textureCache);
  textures = sceneTextures.get();
  frameBufferObjects = std::make_unique<CFrameBufferObjects>(*this);
  renderUtilsInit(*this);
  sceneGraphics = std::make_unique<CSceneGraphicsGL>();
  sceneGraphics->logoDrawer = [this] { osd->drawLogo(); };
  graphics = sceneGraphics.get();
  built = BUILT_GRAPHICS;
  quitRequested = 0;
  osd->init(*textureCache);

  renderList.clear();  // scenes the start-up scripts listed stay loaded, but are no longer shown
  lastFrameTick = 0;
  logPrint(LOG_INFO, "Initialisation done\n");
  logSetOwner(nullptr);
}

CVisMain::~CVisMain() {
  if (engine) shutdownEngine();
  renderJobs.clear();
  renderList.clear();
  loadedScenes.clear();
  retiredScenes.clear();
}

// Scenes that kills kept loading and inserting while the unloading ran go without running their
// "V kill()" again: their programs are freed now, while the VM and the graphics still exist (the
// destructor would otherwise kill them on programs the VM's end has already destroyed).
void CVisMain::releaseLeftScenes() {
  renderList.clear();
  renderInitialiseList.clear();
  if (loadedScenes.empty()) return;
  logPrint(LOG_WARN, "Shutdown: %d scene%s that scene kills kept loading freed without their V kill()\n",
           static_cast<int>(loadedScenes.size()), loadedScenes.size() == 1 ? "" : "s");
  std::vector<std::unique_ptr<CScene>> left;
  left.swap(loadedScenes);
  for (std::unique_ptr<CScene>& scene : left) scene->freeResources();
  for (std::unique_ptr<CScene>& scene : retiredScenes)
    if (!scene->isRunning()) scene->freeResources();
}

// The shutdown, also the unwinding of a construction that failed after step `built`. Each step runs
// under logGuard: a fatal error in one is logged and the next still runs.
void CVisMain::shutdownEngine() {
  logSetOwner(this);
  {
    // The shutdown owns this allowance until the scenes are gone: the kill hook, the scenes' kills
    // and the scripts they run share one frame's time, and a stop request cuts them, so the
    // settings are saved soon whatever they do.
    RunAllowance vmTime(FRAME_VM_TIME_MS);
    if (built >= BUILT_ANALYSER && scriptObject)
      logGuard([&] {
        TimedRun hook(*this, "onKill", "script hook");
        scriptObject->execute("if (onKill!=undefined) onKill();");
      });
    if (built >= BUILT_VM) {
      logGuard([&] { unloadAll(); });
      logGuard([&] { releaseLeftScenes(); });
      logGuard([&] { flushRetiredScenes(); });
    }
  }
  logGuard([&] { reportFrameVmTime(); });
  if (built >= BUILT_VM) logGuard([&] { vmsKill(); });
  madeVmManager = nullptr;
  soundAnalyser = nullptr;
  ownedAnalyser.reset();
  if (built >= BUILT_GRAPHICS) logGuard([&] { osd->kill(); });
  textures = nullptr;
  sceneTextures.reset();
  logGuard([&] { textureCache.reset(); });  // stops the loader thread
  if (built >= BUILT_GRAPHICS) {
    graphics = nullptr;
    sceneGraphics.reset();
    logGuard([&] { renderUtilsKill(); });
  }
  logGuard([&] { frameBufferObjects.reset(); });
  if (built >= BUILT_WINDOW && window && settingsObject) {
    logGuard([&] {
      settingsObject->setInt("window.left", window->x);
      settingsObject->setInt("window.top", window->y);
      settingsObject->setInt("window.fullscreen", window->fullscreen ? 1 : 0);
      settingsObject->setInt("window.width", window->width);
      settingsObject->setInt("window.height", window->height);
    });
  }
  if (built >= BUILT_WINDOW && window) logGuard([&] { window->kill(); });
  windowOpen = false;
  // A start that failed saves nothing: what it read or noted (its defaults, its fatal error) never
  // reaches settings.js.
  if (settingsObject && !(flags & VISFLAG_NO_SETTINGS_FILE) && !unwindingStart)
    logGuard([&] { settingsObject->save(); });
  logSetOwner(nullptr);
  settingsObject.reset();
  script = nullptr;
  scriptObject.reset();
  if (built >= BUILT_FILE_SYSTEM) {
    std::string folder = baseDir;
    if (CVFileSystem* fs = vfileGetFileSystem()) folder = fs->getBaseDir();
    logGuard([&] { vfileShutdown(); });
    madeFileSystem = nullptr;
    for (const std::string& name : archivesToDelete) {
      // Only plain ".lumarch" names of the base folder are deleted, and only while they are regular
      // files: a folder or a link may have taken the name since the deletion was asked for.
      if (isPlainArchiveName(name) && sysEntryKind(folder + name) == EntryKind::Other) {
        logGuard([&] { logPrint(LOG_WARN, "Not deleting '%s', which is not a regular file\n", name.c_str()); });
      } else if (isPlainArchiveName(name)) {
        logPrint(LOG_INFO, "Deleting '%s'\n", name.c_str());
        if (sysRemoveRegularFile(folder + name) == EntryKind::Other)
          logGuard([&] { logPrint(LOG_WARN, "Not deleting '%s', which is not a regular file\n", name.c_str()); });
      } else {
        logGuard([&] { logPrint(LOG_SEVERE, "Trying to delete non-archive file %s!\n", name.c_str()); });
      }
    }
  }
  updater.reset();
  osd.reset();
  built = 0;
}

void CVisMain::giveUp() {
  logReleaseOwner(this);
  if (scriptObject && currentScript == scriptObject.get()) currentScript = nullptr;
  if (textureCache) textureCache->giveUp();
  if (frameBufferObjects) frameBufferObjects->leaveGpuLedger();
  renderUtilsGiveUp(this);
  vmsGiveUp(madeVmManager);
  madeVmManager = nullptr;
  vfileGiveUp(madeFileSystem);
  madeFileSystem = nullptr;
  baseFolder.release();  // a later engine of this name holds the folder then at it
  engine = false;
  built = 0;
}

std::string CVisMain::getDefaultBaseDir() {
  std::string folder = sysUserDataFolder();
  std::error_code error;
  if (folder.empty() || !std::filesystem::is_directory(folder, error)) folder = VIRELUMA_DATA_DIR;
  if (folder.empty() || folder.back() != '/') folder += '/';
  return folder;
}

bool CVisMain::decode(int32_t*, int) { return false; }

bool CVisMain::graphicsReady(const char* what) const {
  if (!engine || windowOpen) return true;
  logPrint(LOG_WARN, "%s refused: scenes are initialised once the window is open\n", what);
  return false;
}

float CVisMain::secondsSinceLastFrame() const { return static_cast<float>(sysTickCount() - lastFrameTick) * 0.001f; }

void CVisMain::requestFullscreenToggle() {
  if (fullscreenCallback) fullscreenCallback(fullscreenCallbackData);
}

CScene* CVisMain::getUIScene() const {
  if (flags & VISFLAG_DEVICE_MODE) return renderList.empty() ? nullptr : findScene(renderList.back().sceneId);
  CScene* ui = findScene("UI");
  return ui && ui->isInitialised() ? ui : nullptr;
}

// ---- IScriptHost --------------------------------------------------------------------------------

std::string CVisMain::loadedSceneId(int index) const {
  return index >= 0 && index < loadedSceneCount() ? loadedScenes[size_t(index)]->id : std::string();
}

bool CVisMain::loadedSceneFinished(int index) const {
  return index >= 0 && index < loadedSceneCount() && loadedScenes[size_t(index)]->finished != 0;
}

std::string CVisMain::loadedSceneXmlFile(int index) const {
  return index >= 0 && index < loadedSceneCount() ? loadedScenes[size_t(index)]->getXmlFile() : std::string();
}

std::string CVisMain::loadedSceneInfo(int index, const std::string& key, const std::string& defaultValue) {
  if (index < 0 || index >= loadedSceneCount()) return defaultValue;
  SceneHold hold(*this);
  return loadedScenes[size_t(index)]->getInfo(key, defaultValue);
}

void CVisMain::createSceneThumbnail(int index, const std::string& path) {
  if (index < 0 || index >= loadedSceneCount()) return;
  SceneHold hold(*this);
  loadedScenes[size_t(index)]->createThumbnail(path);
}

bool CVisMain::setRenderSceneParam(int index, const std::string& key, const std::string& value) {
  RenderNode* node = getRenderNode(index);
  if (!node) return false;
  node->setParam(key, value);
  return true;
}

bool CVisMain::getRenderSceneParam(int index, const std::string& key, std::string& value) {
  RenderNode* node = getRenderNode(index);
  if (!node) return false;
  value = node->getParam(key);
  return true;
}

void CVisMain::restartUpdater() {
  if (updater && !(flags & VISFLAG_NO_UPDATER_RESTART)) updater->restart();
}

// ---- IRenderHost, IUpdaterHost, ILogOwner -------------------------------------------------------

GLSettings& CVisMain::getSettings() {
  static NoDestructor<DefaultSettings> defaults;  // never destroyed
  if (settingsObject) return *settingsObject;
  return *defaults;
}

void CVisMain::ensureTextureLoaded(int cacheId) {
  if (textureCache) textureCache->ensureTextureLoaded(cacheId);
}

void CVisMain::printTextureInfo(int cacheId) {
  if (textureCache) textureCache->printTextureInfo(cacheId);
}

int CVisMain::getLogoTextureId() const { return osd ? osd->logoTexture : 0; }

const char* CVisMain::getGLString(unsigned name) {
  if (!windowOpen) return nullptr;
  return reinterpret_cast<const char*>(glGetString(name));
}

void CVisMain::logToDisplay(const std::string& text) {
  if (osd) {
    osd->addMessage(text);
    return;
  }
  displayMessages.push_back(text);
  if (displayMessages.size() > 64) displayMessages.erase(displayMessages.begin());
}

void CVisMain::logToSettings(const std::string& entry) {
  if (settingsObject) settingsObject->addMessage(entry);
}
