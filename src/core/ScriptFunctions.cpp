// The visualiser's JavaScript functions. Each reads its parameters by name, calls one visualiser,
// file-system, window or settings operation and stores the result. Values that enter the engine
// are put in range first, names that become paths stay plain names inside the base folder, and the
// functions that need the window wait until it is open.
#include <algorithm>
#include <cfloat>
#include <cmath>
#include <cstdarg>
#include <cstdio>
#include <vector>

#include "core/Script.h"
#include "core/Settings.h"
#include "core/SoundIn.h"
#include "foundation/Log.h"
#include "foundation/Strings.h"
#include "foundation/fileSystem.h"
#include "graphics/GLWin.h"
#include "platform/CRuntime.h"
#include "platform/Clock.h"
#include "platform/Files.h"

namespace {

constexpr int kTweakFirst = 300;  // vis ids of the tweak variables

IScriptHost* vis() {
  VIS_ASSERT(currentScript != nullptr);
  return currentScript->getVis();
}

// A warning the script's call caused: logged once, then counted (CScript::logRepeatable).
__attribute__((format(printf, 1, 2))) void scriptWarning(const char* fmt, ...) {
  va_list args;
  va_start(args, fmt);
  CScript::logRepeatableV(currentScript, LOG_WARN, fmt, args);
  va_end(args);
}

// A script number as a float: beyond the float range it saturates (NaN stays NaN).
float toFloatRange(double value) {
  if (value > FLT_MAX) return FLT_MAX;
  if (value < -FLT_MAX) return -FLT_MAX;
  return static_cast<float>(value);
}

// Functions that draw or move the window refuse while start-up scripts run before it exists.
bool windowOpen(const char* function) {
  if (vis()->isWindowOpen()) return true;
  logPrint(LOG_WARN, "%s() refused: the window is not open yet\n", function);
  return false;
}

// The "scenes/" lists of the mounted archive with exactly this base-folder name; false when the name
// is not a plain name or no such archive is mounted.
bool archiveSceneLists(const std::string& name, std::vector<std::string>& lists) {
  CVFileSystem* fs = vfileFindFileSystem();
  return fs && vfileIsPlainName(name) && fs->archiveMemberNames(fs->getFullPath(name), "scenes/", ".xml", lists);
}

// A scene id that may become a file name: no folder parts, no drive, no zero byte.
bool isPlainSceneId(const std::string& id) {
  return id.find_first_of(std::string("/\\:\0", 4)) == std::string::npos && id.find("..") == std::string::npos;
}

// Anything at the name, a dangling link too, takes it. A name that cannot be looked at is tried:
// the save then says why it fails.
bool isOccupied(const std::string& path) {
  const EntryKind kind = sysEntryKind(path);
  return kind == EntryKind::RegularFile || kind == EntryKind::Other;
}

// ---- scenes ----

void getScenes(CScriptValue* scope, void*) { scriptSetReturnInt(scope, vis()->loadedSceneCount()); }

void getSceneInfo(CScriptValue* scope, void*) {
  int index = scriptGetInt(scope, "sceneNum");
  std::string key = scriptGetString(scope, "keyName");
  IScriptHost* host = vis();
  if (index < 0 || index >= host->loadedSceneCount()) {
    scriptSetReturnString(scope, "");
  } else if (key == "id") {
    scriptSetReturnString(scope, host->loadedSceneId(index));
  } else if (key == "finished") {
    scriptSetReturnInt(scope, host->loadedSceneFinished(index) ? 1 : 0);
  } else if (key == "xml_file") {
    scriptSetReturnString(scope, host->loadedSceneXmlFile(index));
  } else {
    scriptSetReturnString(scope, host->loadedSceneInfo(index, key, ""));
  }
}

void getScene(CScriptValue* scope, void*) {
  int index = scriptGetInt(scope, "sceneNum");
  IScriptHost* host = vis();
  if (index < 0 || index >= host->loadedSceneCount()) return;
  // Every read first: an info read may run script text.
  std::string id = host->loadedSceneId(index);
  std::string type = host->loadedSceneInfo(index, "Type", "");
  std::string sceneId = host->loadedSceneInfo(index, "SceneId", "");
  std::string schemeId = host->loadedSceneInfo(index, "SchemeId", "");
  int finished = host->loadedSceneFinished(index) ? 1 : 0;
  CScriptValue* result = scope->returnValue();
  result->appendChild("id", new CScriptValue(id));
  result->appendChild("type", new CScriptValue(type));
  result->appendChild("scene_id", new CScriptValue(sceneId));
  result->appendChild("scheme_id", new CScriptValue(schemeId));
  result->appendChild("finished", new CScriptValue(static_cast<int32_t>(finished)));
}

void findSceneId(CScriptValue* scope, void*) {
  int index = vis()->findSceneIndex(scriptGetString(scope, "sceneId"));
  if (index < 0)
    scriptSetReturnString(scope, "");
  else
    scriptSetReturnInt(scope, index);
}

void getRandomScene(CScriptValue* scope, void*) {
  scriptSetReturnString(scope, vis()->pickScene(scriptGetString(scope, "type"), scriptGetString(scope, "theme")));
}

void reloadVisible(CScriptValue*, void*) { vis()->reinitialiseScenes(); }

void reloadXML(CScriptValue* scope, void*) { vis()->queueXMLFiles({scriptGetString(scope, "filename")}); }

void addArchive(CScriptValue* scope, void*) {
  std::string name = scriptGetString(scope, "filename");
  CVFileSystem* fs = vfileFindFileSystem();
  std::vector<std::string> lists;
  if (fs && vfileIsPlainName(name)) {
    fs->addArchive(fs->getFullPath(name));
    if (archiveSceneLists(name, lists)) {
      vis()->queueXMLFiles(lists);
      return;
    }
  }
  logPrint(LOG_WARN, "Loading archive %s failed\n", name.c_str());
}

void removeArchive(CScriptValue* scope, void*) {
  std::string name = scriptGetString(scope, "filename");
  std::vector<std::string> lists;
  if (archiveSceneLists(name, lists))
    vis()->removeScenesByXml(lists);
  else
    scriptWarning("Archive %s not found loaded\n", name.c_str());
}

void loadScenes(CScriptValue* scope, void*) { vis()->loadScenesFromJS(scriptGetString(scope, "xml")); }

void removeScene(CScriptValue* scope, void*) { vis()->removeScene(scriptGetString(scope, "sceneId")); }

// ---- render list ----

void renderSceneInitialise(CScriptValue* scope, void*) { vis()->queueSceneInitialise(scriptGetString(scope, "id")); }

void renderScenesInitialised(CScriptValue* scope, void*) {
  scriptSetReturnInt(scope, vis()->allScenesInitialised() ? 1 : 0);
}

void renderSceneInsert(CScriptValue* scope, void*) {
  vis()->insertRenderScene(scriptGetString(scope, "id"), scriptGetInt(scope, "pos"));
}

void renderSceneRemove(CScriptValue* scope, void*) { vis()->removeRenderScene(scriptGetString(scope, "id")); }

void renderSceneRemoveAll(CScriptValue*, void*) { vis()->clearRenderList(); }

void renderScenes(CScriptValue* scope, void*) { scriptSetReturnInt(scope, vis()->renderListSize()); }

void renderSceneAt(CScriptValue* scope, void*) {
  scriptSetReturnString(scope, vis()->getRenderSceneId(scriptGetInt(scope, "idx")));
}

void renderSceneFind(CScriptValue* scope, void*) {
  scriptSetReturnInt(scope, vis()->findRenderScene(scriptGetString(scope, "id")));
}

void renderSceneSet(CScriptValue* scope, void*) {
  int index = scriptGetInt(scope, "idx");
  if (!vis()->setRenderSceneParam(index, scriptGetString(scope, "key"), scriptGetString(scope, "value")))
    scriptWarning("Unable to find render scene %d\n", index);
}

void renderSceneGet(CScriptValue* scope, void*) {
  int index = scriptGetInt(scope, "idx");
  std::string value;
  if (vis()->getRenderSceneParam(index, scriptGetString(scope, "key"), value))
    scriptSetReturnString(scope, value);
  else
    scriptWarning("Unable to find render scene %d\n", index);
}

// ---- messages, pictures, program ----

void print(CScriptValue* scope, void*) { logPrint(LOG_INFO, "JS: %s\n", scriptGetString(scope, "text").c_str()); }

void printOSD(CScriptValue* scope, void*) { logPrint(LOG_OSD, "%s\n", scriptGetString(scope, "text").c_str()); }

// A picture that could not be written is said on screen and on standard error, once for each cause
// in a row; every failure is in log.txt.
void screenshotFailed(ScriptScreenshots& state, const std::string& why) {
  if (why == state.failureSaid) {
    logPrint(LOG_WARN, "A screenshot could not be written (%s)\n", why.c_str());
    return;
  }
  state.failureSaid = why;
  logAlert(LOG_OSD, "A screenshot could not be written (%s)\n", why.c_str());
}

// The first free "screenshot%04d.png" of the current directory (anything there, a folder or a
// dangling link too, is taken), searched from the last name found so the search does not grow with
// the pictures taken. The name is claimed only when free at the moment of writing: a name another
// program took meanwhile is passed over, never written over. At most ten pictures a second: a
// script calling it every frame cannot fill the disk.
void screenshot(CScriptValue*, void*) {
  if (!windowOpen("screenshot")) return;
  ScriptScreenshots& state = currentScript->screenshots;
  const uint32_t now = sysTickCount();
  if (!state.admit(now)) {
    if (state.warnNow(now))
      logPrint(LOG_WARN, "screenshot() refused: at most %d pictures a second\n", ScriptScreenshots::kCount);
    return;
  }
  for (int n = state.nextNumber; n <= ScriptScreenshots::kLastNumber; ++n) {
    std::string name = strFormat("screenshot%04d.png", n);
    if (isOccupied(name)) continue;
    std::string error;
    // Rows flipped to top first: the picture comes out upright.
    switch (vis()->saveNewScreenshot(name, true, error)) {
      case ImageSaveResult::Saved:
        state.nextNumber = n;
        state.failureSaid.clear();
        return;
      case ImageSaveResult::Taken:
        continue;  // written by another program since the look
      case ImageSaveResult::Failed:
        screenshotFailed(state, name + ": " + error);
        return;
    }
  }
  // Every name is taken: later calls say so without looking at each name again.
  state.nextNumber = ScriptScreenshots::kLastNumber + 1;
  screenshotFailed(state, strFormat("no free name up to screenshot%04d.png", ScriptScreenshots::kLastNumber));
}

void createThumbnail(CScriptValue* scope, void*) {
  std::string id = scriptGetString(scope, "sceneId");
  if (!windowOpen("createThumbnail")) return;
  if (!isPlainSceneId(id)) {
    logPrint(LOG_WARN, "createThumbnail('%s') refused: a scene id with a path in it\n", id.c_str());
    return;
  }
  int index = vis()->findSceneIndex(id);
  if (index < 0) return;
  // Each runs its scene (41 frames when it is not running) and writes a picture: at most ten a
  // second, so a script calling it in a loop cannot hold the frame for minutes.
  ScriptPerSecondLimit& state = currentScript->thumbnails;
  const uint32_t now = sysTickCount();
  if (!state.admit(now)) {
    if (state.warnNow(now))
      logPrint(LOG_WARN, "createThumbnail() refused: at most %d thumbnails a second\n",
               ScriptPerSecondLimit::kCount);
    return;
  }
  vis()->createSceneThumbnail(index, "thumbnails/" + id + ".png");
}

void exitProgram(CScriptValue*, void*) { vis()->requestQuit(); }

void disconnect(CScriptValue*, void*) { scriptWarning("disconnect() called from non-network mode\n"); }

void compareVersion(CScriptValue* scope, void*) {
  std::string a = scriptGetString(scope, "a");
  std::string b = scriptGetString(scope, "b");
  int result = versionIsNewer(a, b) ? -1 : versionIsNewer(b, a) ? 1 : 0;
  scriptSetReturnInt(scope, result);
}

void setTweak(CScriptValue* scope, void*) {
  int num = scriptGetInt(scope, "num");
  if (num >= kTweakFirst && num < kTweakFirst + VIS_TWEAK_COUNT)
    vis()->getTweaks()[num - kTweakFirst] = toFloatRange(scriptGetFloat(scope, "val"));
}

void getTweak(CScriptValue* scope, void*) {
  int num = scriptGetInt(scope, "num");
  double value = 0.0;
  if (num >= kTweakFirst && num < kTweakFirst + VIS_TWEAK_COUNT) value = vis()->getTweaks()[num - kTweakFirst];
  scriptSetReturnFloat(scope, value);
}

// At most one update check a minute from scripts, however often they call (a call while a check
// runs counts too, so a busy client does not warn every frame either).
void restartUpdater(CScriptValue*, void*) {
  if (vis()->getFlags() & VISFLAG_NO_UPDATER_RESTART) return;
  ScriptUpdaterRestarts& state = currentScript->updaterRestarts;
  const uint32_t now = sysTickCount();
  if (!state.admit(now)) {
    if (state.warnNow(now))
      logPrint(LOG_WARN, "restartUpdater() ignored: a script starts at most one update check a minute\n");
    return;
  }
  vis()->restartUpdater();
}

// ---- window and devices ----

void getMonitorPosition(CScriptValue* scope, void*) {
  CGLWin* window = vis()->getWindow();
  if (!window) return;
  GLWinRect rect = window->getMonitorRect(scriptGetInt(scope, "monitor"));
  if (rect.width <= 0 || rect.height <= 0) return;
  CScriptValue* result = scope->returnValue();
  result->appendChild("x", new CScriptValue(static_cast<int32_t>(rect.x)));
  result->appendChild("y", new CScriptValue(static_cast<int32_t>(rect.y)));
  result->appendChild("width", new CScriptValue(static_cast<int32_t>(rect.width)));
  result->appendChild("height", new CScriptValue(static_cast<int32_t>(rect.height)));
}

void setWindowPosition(CScriptValue* scope, void*) {
  if (!windowOpen("setWindowPosition")) return;
  CGLWin* window = vis()->getWindow();
  if (!window) return;
  // No larger than the screen (a window beyond it costs memory and time in every frame and
  // screenshot), and partly on it, so the placement saved at shutdown opens where it can be seen.
  const GLWinRect place = glwinFitToScreen(scriptGetInt(scope, "x"), scriptGetInt(scope, "y"),
                                           scriptGetInt(scope, "width"), scriptGetInt(scope, "height"),
                                           window->getMonitorRect(-1));
  window->setFullscreen(scriptGetInt(scope, "border") == 0);
  window->setPosition(place.x, place.y, place.width, place.height);
}

void getVideoDevices(CScriptValue* scope, void*) { scope->returnValue()->setEmptyArray(); }

void threadSleep(CScriptValue* scope, void*) {
  IScriptHost* host = vis();  // a script runs: currentScript is set
  host->sleepFrameThread(currentScript->grantSleep(scriptGetInt(scope, "millis")));
}

void crc(CScriptValue* scope, void*) {
  std::string text = scriptGetString(scope, "str");
  uint32_t seed = static_cast<uint32_t>(scriptGetInt(scope, "seed"));
  scriptSetReturnInt(scope, static_cast<int32_t>(crcCalc(text.data(), static_cast<int>(text.size()), seed)));
}

// ---- settings and sound ----

void loadSettings(CScriptValue*, void*) {
  logPrint(LOG_INFO, "Loading settings.js\n");
  CSettings* settings = vis()->getSettingsObject();
  if (!settings) return;
  // The file runs on a budget of its own; the calling run then pays for that work, so a script
  // loading in a loop still ends in its time.
  settings->lastLoadWork = 0;
  settings->load(settings->baseDirectory());
  ScriptWorkBudget::charge(settings->lastLoadWork);
}

void saveSettings(CScriptValue*, void*) {
  // Once, then counted: a hook may save every frame.
  if (currentScript) currentScript->logRepeatable(LOG_INFO, "Saving settings.js\n");
  if (CSettings* settings = vis()->getSettingsObject()) settings->save();
}

void setSoundBPM(CScriptValue* scope, void*) {
  if (SndIn* sound = vis()->getSound()) sound->setBPM(toFloatRange(scriptGetFloat(scope, "bpm")));
}

struct VisFunction {
  const char* signature;
  ScriptNativeCallback callback;
};

// Registration order is part of the interface: a name bound twice keeps its first binding.
const VisFunction kVisFunctions[] = {
    {"function getScenes()", getScenes},
    {"function getSceneInfo(sceneNum, keyName)", getSceneInfo},
    {"function getScene(sceneNum)", getScene},
    {"function findSceneId(sceneId)", findSceneId},
    {"function getRandomScene(type, theme)", getRandomScene},
    {"function reloadVisible()", reloadVisible},
    {"function reloadXML(filename)", reloadXML},
    {"function addArchive(filename)", addArchive},
    {"function removeArchive(filename)", removeArchive},
    {"function loadScenes(xml)", loadScenes},
    {"function removeScene(sceneId)", removeScene},
    {"function renderSceneInitialise(id)", renderSceneInitialise},
    {"function renderScenesInitialised()", renderScenesInitialised},
    {"function renderSceneInsert(id, pos)", renderSceneInsert},
    {"function renderSceneRemove(id)", renderSceneRemove},
    {"function renderSceneRemoveAll()", renderSceneRemoveAll},
    {"function renderScenes()", renderScenes},
    {"function renderSceneAt(idx)", renderSceneAt},
    {"function renderSceneFind(id)", renderSceneFind},
    {"function renderSceneSet(idx, key, value)", renderSceneSet},
    {"function renderSceneGet(idx, key)", renderSceneGet},
    {"function print(text)", print},
    {"function printOSD(text)", printOSD},
    {"function screenshot()", screenshot},
    {"function createThumbnail(sceneId)", createThumbnail},
    {"function exit()", exitProgram},
    {"function disconnect()", disconnect},
    {"function compareVersion(a,b)", compareVersion},
    {"function setTweak(num,val)", setTweak},
    {"function getTweak(num)", getTweak},
    {"function restartUpdater()", restartUpdater},
    {"function getMonitorPosition(monitor)", getMonitorPosition},
    {"function setWindowPosition(x,y,width,height,border)", setWindowPosition},
    {"function getVideoDevices()", getVideoDevices},
    {"function Thread.sleep(millis)", threadSleep},
    {"function crc(str, seed)", crc},
    {"function loadSettings()", loadSettings},
    {"function saveSettings()", saveSettings},
    {"function setSoundBPM(bpm)", setSoundBPM},
};
static_assert(sizeof(kVisFunctions) / sizeof(kVisFunctions[0]) == 39);

}  // namespace

void scriptRegisterVisFunctions(CScriptInterpreter& interpreter) {
  for (const VisFunction& f : kVisFunctions) interpreter.registerNative(f.signature, f.callback, nullptr);
}
