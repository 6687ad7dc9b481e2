// CScene: the life cycle of one scene program, its checked execution and its resources.
#include "core/Scene.h"

#include "platform/Files.h"

#include <tinyxml.h>

#include <algorithm>
#include <cstring>
#include <filesystem>
#include <optional>
#include <system_error>
#include <vector>

#include "core/SceneGraphics.h"
#include "core/SoundInFake.h"
#include "core/VisMain.h"
#include "foundation/Log.h"
#include "foundation/fileSystem.h"
#include "platform/CRuntime.h"
#include "platform/Clock.h"
#include "platform/Random.h"
#include "platform/ReplaceFile.h"
#include "vm/VM.h"
#include "vm/VMMemMgr.h"

namespace {

const char* orResumed(const char* function) { return function ? function : "[resumed]"; }

// Serials of completed initialisations, unique in the process.
uint64_t g_lifeSerial = 0;

// Counts a scene's runs, so that kills and deletions wait for the outermost one.
struct RunCount {
  int& n;
  explicit RunCount(int& c) : n(c) { ++n; }
  ~RunCount() { --n; }
};

}  // namespace

CScene::CScene(CVisMain* visMain, const std::string& prefix, const std::string& source, const TiXmlElement* element)
    : xmlFile(source), vis(visMain) {
  VIS_ASSERT(element != nullptr);
  sceneElement.reset(static_cast<TiXmlElement*>(element->Clone()));
  const char* idText = sceneElement->Attribute("id");
  VIS_ASSERT(idText != nullptr);
  id = idText;
  const TiXmlElement* file = sceneElement->FirstChildElement("Filename");
  VIS_ASSERT(file != nullptr && file->GetText() != nullptr);
  codePath = prefix + file->GetText();
}

CScene::~CScene() {
  if (initialised) kill();
  freeResources();
}

void CScene::removeFirst(std::vector<int>& list, int value) {
  const auto it = std::find(list.begin(), list.end(), value);
  if (it != list.end()) list.erase(it);
}

bool CScene::contains(const std::vector<int>& list, int value) {
  return std::find(list.begin(), list.end(), value) != list.end();
}

// Releases an earlier program first. A program inside a run (a native's script asked) is never
// replaced under it.
void CScene::loadVM() {
  if (runDepth > 0) {
    scriptCausedWarning("CScene::loadVM: scene '" + id + "' is running, not loaded again\n");
    return;
  }
  if (vm) {
    logPrint(LOG_WARN, "VM already loaded!\n");
    freeResources();
  }
  unsigned int length = 0;
  char* data = vfileLoad(codePath, &length);
  if (!data) {
    logPrint(LOG_SEVERE, "File '%s' couldn't be loaded!\n", codePath.c_str());
    return;
  }
  const int32_t words = static_cast<int32_t>(length / 4);
  logPrint(LOG_INFO, "Code %s, %d ops\n", codePath.c_str(), words);
  std::vector<int32_t> code(size_t(words) + 1);
  std::memcpy(code.data(), data, size_t(words) * 4);
  delete[] data;
  vm = vmCreate(code.data(), words);
  vm->owner = this;
  if (vm->errorFlag && vmCutShort(vm)) {
    // The frame's VM time ran out during the start-up block: not the program's fault.
    vmDestroy(vm);
    vm = nullptr;
    putOff("[linking]");
    givenUp = true;
    return;
  }
  if (vm->errorFlag) reportVMError("[linking]");
}

// What a script asked of a scene inside its own run: said once, then counted, so a hook or a program
// asking the same every frame does not fill the log.
void CScene::scriptCausedWarning(const std::string& text) {
  if (vis)
    vis->logScriptCaused(LOG_WARN, "%s", text.c_str());
  else
    logPrint(LOG_WARN, "%s", text.c_str());
}

void CScene::putOff(const char* call) {
  if (vis) vis->noteVmPutOff(id, call);
}

// A scene whose program is inside a run (its own script asked, through a native) is left as it is:
// that run's own outcome stands.
void CScene::initialise(bool force) {
  if (runDepth > 0) {
    scriptCausedWarning("CScene::initialise: scene '" + id + "' is running, not initialised again\n");
    return;
  }
  finished = 0;
  if (initialised) return;
  if (vmAllowanceSpent()) {
    // The frame's VM time is used up: a deferred initialisation goes on in a later frame, a new
    // one is refused.
    putOff("V init()");
    return;
  }
  const char* function = "V init()";
  const uint32_t start = sysTickCount();
  bool over;
  if (initialiseDeferred) {
    function = nullptr;
    over = checkedExecute(nullptr, false, SCENE_INIT_BUDGET);
  } else {
    givenUp = false;
    loadVM();
    // Put off while linking (the frame's VM time ran out in the start-up block): no program, and
    // nothing of it to blame.
    if (givenUp) return;
    initSpentMs = 0;
    over = checkedExecute(function, true, force ? 0 : SCENE_INIT_BUDGET);
    if (givenUp) {
      // Cut short by the frame's VM time: the half-run program goes; a later call starts afresh.
      freeResources();
      return;
    }
  }
  if (!vm) return;
  initSpentMs += sysTickCount() - start;
  initialiseDeferred = 1;
  if (over) {
    initialised = 1;
    life = ++g_lifeSerial;
    initialiseDeferred = 0;
    renderInterrupted = 0;
    return;
  }
  // A deferred initialisation has the default limit in all; past it, it is a time-out.
  if (initSpentMs >= SCENE_DEFAULT_TIME_LIMIT) {
    logPrint(LOG_SEVERE, "VM timed out in %s::%s after %d ms\n", id.c_str(), orResumed(function),
             static_cast<int>(initSpentMs));
    reportVMError(function);
    return;
  }
  logPrint(LOG_INFO, "Deferring initialization until next frame - took too long!\n");
}

bool CScene::checkedExecute(const char* function, bool mustExist, uint32_t limit) {
  if (!vm) {
    logPrint(LOG_SEVERE, "checkedExecute(\"%s\"): vm==0\n", orResumed(function));
    return true;
  }
  if (runDepth > 0) {
    // Asked from inside this scene's own run (a native's script): the program cannot start again.
    scriptCausedWarning("checkedExecute(\"" + std::string(orResumed(function)) + "\"): the scene's program is already running\n");
    return true;
  }
  givenUp = false;
  if (function && !mustExist && !vmHasFunction(vm, function)) return true;
  const uint32_t time = limit ? limit : SCENE_DEFAULT_TIME_LIMIT;
  if (function) {
    startRun();
    runningCall = function;
  }
  bool over;
  {
    RunCount count(runDepth);
    std::optional<CVisMain::TimedRun> timed;
    if (vis) timed.emplace(*vis, id, runningCall.empty() ? orResumed(function) : runningCall);
    over = function ? vmExecuteFunction(vm, function, time) : vmResume(vm, time);
  }
  if (over) endRun();
  bool result = over;
  bool cut = false;
  if (vm->errorFlag) {
    reportVMError(function);
    result = true;
  } else if (limit == 0 && !over && vmCutShort(vm)) {
    // The frame's VM time ran out before the call's own limit: the call is given up, the program
    // keeps its state from before it and nothing is blamed on it.
    vmDropRun(vm);
    endRun();
    putOff(runningCall.c_str());
    cut = true;
    result = true;
  } else if (limit == 0 && !over && !vmNotTimedOut(vm)) {
    logPrint(LOG_SEVERE, "VM timed out in %s::%s after %d ms\n", id.c_str(), orResumed(function), static_cast<int>(time));
    reportVMError(function);
    result = true;
  }
  afterRun();
  givenUp = cut;
  return result;
}

void CScene::afterRun() {
  if (runDepth == 0 && killPending) {
    killPending = false;
    killNow();
  }
}

void CScene::reportVMError(const char* function) {
  std::string trace = vm ? vmStackTrace(vm) : std::string();
  // Every trace line ends with a line feed, "[none]" too.
  if (trace.empty()) trace = "[none]\n";
  logPrint(LOG_SEVERE, "VM Error in %s %s, stack trace :\n%s", codePath.c_str(), orResumed(function), trace.c_str());
  initialised = 0;
  freeResources();
  if (vis) {
    vis->clearRenderList();
    vis->clearRenderJobs();
  }
}

void CScene::checkHandedBlock(int32_t word, const char* when, int vb) {
  VMBlockInfo block;
  if (!vm || word == 0 || !vmBlockAt(vm, word, block) || (block.startIntact && block.endIntact)) return;
  if (!brokenBlocksNamed.insert(block.address).second) return;
  const std::string what = vb < 0 ? std::string(when) : std::string(when) + " of vertex buffer " + std::to_string(vb);
  logPrint(LOG_SEVERE, "[%s] the program wrote %s its block at word %d (%d words), found at %s\n", id.c_str(),
           block.endIntact ? "before the start of" : "past the end of", block.address, block.words, what.c_str());
}

void CScene::nativeWarning(int level, const std::string& text) {
  if (!nativeWarnings) nativeWarnings = std::make_unique<LogRepeats>("[" + id + "] ");
  nativeWarnings->log(level, text);
}

void CScene::freeResources() {
  if (nativeWarnings) nativeWarnings->flush();
  ISceneGraphics* g = vis ? vis->graphics : nullptr;
  if (vis && vis->textures) vis->textures->texReleaseScene(id);
  for (int rt : ownedRenderTextures) {
    logPrint(LOG_WARN, "[%s] Automatically freeing renderable texture\n", id.c_str());
    if (g) g->texRenderFinished(rt);
  }
  ownedRenderTextures.clear();
  for (int shader : ownedShaders) {
    logPrint(LOG_WARN, "[%s] Automatically freeing shader\n", id.c_str());
    if (g) g->shaderDestroy(shader);
  }
  ownedShaders.clear();
  for (int vb : ownedVertexBuffers) {
    logPrint(LOG_WARN, "[%s] Automatically freeing vertex buffer\n", id.c_str());
    checkHandedBlock(vertexBufferWord(vb), "the freeing", vb);
    if (!g) continue;
    // A buffer the program left locked is unlocked first, else the destroy is refused.
    if (g->vbIsLocked(vb)) g->vbUnLock(vb);
    g->vbDestroy(vb);
  }
  ownedVertexBuffers.clear();
  vertexBufferWords.clear();
  brokenBlocksNamed.clear();
  if (vm) {
    vmDestroy(vm);
    vm = nullptr;
  }
  initialised = 0;
  initialiseDeferred = 0;
  renderInterrupted = 0;
}

void CScene::kill() {
  if (runDepth > 0) {
    // Removed by script its own call ran (or one that call started): the kill waits for that run.
    if (!killPending && initialised)
      scriptCausedWarning("Scene '" + id + "' was removed while its " + (runningCall.empty() ? "program" : runningCall) +
                          " ran: its V kill() runs once that call has ended\n");
    killPending = true;
    return;
  }
  killNow();
}

// A run left suspended (a render waiting for a child job, its own or one that just removed the
// scene) is given up first, so "V kill()" starts on an idle program and runs once.
void CScene::killNow() {
  if (initialised) {
    initialised = 0;
    initialiseDeferred = 0;
    if (vm && vmIsSuspended(vm)) {
      if (renderInterrupted || renderDepth > 0)
        logPrint(LOG_INFO, "Scene '%s': its suspended V render() is given up for its V kill()\n", id.c_str());
      vmDropRun(vm);
    }
    renderInterrupted = 0;
    checkedExecute("V kill()", true, 0);
  }
  freeResources();
}

void CScene::visStep() {
  if (initialised)
    checkedExecute("V step()", false, 0);
  else
    logPrint(LOG_WARN, "CScene::visStep in uninitialised scene '%s'\n", id.c_str());
}

bool CScene::visRender() {
  if (!initialised) {
    logPrint(LOG_WARN, "CScene::visRender in uninitialised scene '%s'\n", id.c_str());
    return true;
  }
  bool done;
  {
    RunCount count(renderDepth);
    done = checkedExecute(renderInterrupted ? nullptr : "V render()", true, 0);
  }
  renderInterrupted = (!done && vm && initialised) ? 1 : 0;
  return done;
}

void CScene::dropSuspendedRender() {
  if (!renderInterrupted || runDepth > 0) return;
  if (vm) vmDropRun(vm);
  renderInterrupted = 0;
}

bool CScene::render() {
  ISceneGraphics* g = vis ? vis->graphics : nullptr;
  if (g) g->sceneRenderBegin();
  const bool done = visRender();
  if (g) g->sceneRenderEnd();
  return done;
}

void CScene::startRun() {
  ISceneGraphics* g = vis ? vis->graphics : nullptr;
  targetBase = g ? g->texRenderDepth() : 0;
}

// Render targets the program began in the run and never ended go back with it, so they do not
// take the drawing that follows.
void CScene::endRun() {
  ISceneGraphics* g = vis ? vis->graphics : nullptr;
  if (!g || g->texRenderDepth() <= targetBase) return;
  logPrint(LOG_WARN, "[%s] Render textures begun and not ended by the program: %d\n", id.c_str(),
           g->texRenderDepth() - targetBase);
  g->texRenderUnwind(targetBase);
}

// Input reaches a program that is idle: not running, and without a suspended initialisation or
// render (a new call would throw that run away). Failures and time-outs end the program like those
// of checkedExecute.
bool CScene::inputReady(const char* call) const {
  return vm && runDepth == 0 && !initialiseDeferred && !renderInterrupted && vmHasFunction(vm, call);
}

void CScene::afterInput(const char* call) {
  if (vm && vm->errorFlag)
    reportVMError(call);
  else if (vm && vmCutShort(vm))
    putOff(call);
  afterRun();
}

void CScene::mouseEvent(int x, int y, int button) {
  static const char* kCall = "V mouseEvent(I,I,I)";
  if (!inputReady(kCall)) return;
  startRun();
  runningCall = kCall;
  {
    RunCount count(runDepth);
    vma_executeArgs(vm, kCall, x, y, button);
  }
  endRun();
  afterInput(kCall);
}

void CScene::keyEvent(int code) {
  static const char* kCall = "V keyEvent(I)";
  if (!inputReady(kCall)) return;
  startRun();
  runningCall = kCall;
  {
    RunCount count(runDepth);
    vma_executeArgs(vm, kCall, code);
  }
  endRun();
  afterInput(kCall);
}

void CScene::touchEvent(int count, const float* xy) {
  static const char* kCall = "V touchEvent(I,F,F,F,F,F,F,F,F)";
  if (!inputReady(kCall)) return;
  double p[8];
  for (int k = 0; k < 4; ++k) {
    p[2 * k] = count > k ? double(xy[2 * k]) : -1.0;
    p[2 * k + 1] = count > k ? double(xy[2 * k + 1]) : -1.0;
  }
  startRun();
  runningCall = kCall;
  {
    RunCount n(runDepth);
    vma_executeArgs(vm, kCall, count, p[0], p[1], p[2], p[3], p[4], p[5], p[6], p[7]);
  }
  endRun();
  afterInput(kCall);
}

bool CScene::createThumbnail(const std::string& path) {
  if (!vfileIsPlainName(path)) {
    logPrint(LOG_WARN, "createThumbnail: '%s' is not a plain relative name\n", path.c_str());
    return false;
  }
  if (!vis || !vis->graphics || vis->anyProgramRunning() || !vis->renderJobs.empty()) {
    logPrint(LOG_WARN, "createThumbnail: refused while scene programs or render jobs run\n");
    return false;
  }
  CVFileSystem* fs = vfileGetFileSystem();
  if (!fs) return false;
  const std::string full = fs->getBaseDir() + path;
  // Its folders ("thumbnails/"), made in the base folder the engine holds. Another user's link among
  // them (root running in his folder) leads only to a folder of his.
  for (size_t slash = path.find('/'); slash != std::string::npos; slash = path.find('/', slash + 1)) {
    const std::string folder = fs->getBaseDir() + path.substr(0, slash);
    sysMakeDirectory(folder);
    std::string target, refusal;
    if (sysResolveLinks(folder, target) && target != folder) refusal = sysForeignLinkRefusal(folder, target);
    if (!refusal.empty()) {
      logPrint(LOG_WARN, "createThumbnail: '%s' not made: %s: %s\n", path.c_str(), folder.c_str(), refusal.c_str());
      return false;
    }
  }
  ISceneGraphics* g = vis->graphics;
  if (!g->thumbnailTargetBegin(128)) return false;
  const bool wasInitialised = initialised != 0;
  if (wasInitialised) {
    render();
  } else {
    engineSrand(0xDEADBEEF);
    initialise(true);
    SndIn* hostSound = vis->sound;
    const float hostTimePass = vis->timePass;
    {
      SndIn_Fake fake(140.0f);
      vis->sound = &fake;
      vis->timePass = 1.0f / 30.0f;
      for (int i = 0; i < 41 && initialised; ++i) {
        vis->updateSound();
        visStep();
        render();
      }
      vis->sound = hostSound;
    }
    vis->timePass = hostTimePass;
  }
  if (vmAllowanceSpent()) {
    // The frame's VM time ran out before the picture was finished (the init put off, renders cut
    // short): no thumbnail rather than a blank or partial one; a later call makes it.
    logPrint(LOG_WARN, "createThumbnail: '%s' not made: the frame's scene-program time is used up\n", path.c_str());
    g->thumbnailTargetEnd();
    if (!wasInitialised) kill();
    return false;
  }
  const bool saved = vis->saveScreenshot(full, true);
  if (saved) fs->addFile(path);
  g->thumbnailTargetEnd();
  if (!wasInitialised) kill();
  return saved;
}

std::string CScene::getInfo(const std::string& key, const std::string& def) const {
  if (vis) {
    if (const RenderNode* node = vis->currentRenderNode()) {
      std::string value = node->getParam(key);
      if (!value.empty()) return value;
    }
  }
  const TiXmlElement* data = sceneElement->FirstChildElement("Data");
  const TiXmlElement* item = data && !key.empty() ? data->FirstChildElement(key.c_str()) : nullptr;
  if (item && item->GetText()) {
    const char* type = item->Attribute("type");
    if (type && std::strcmp(type, "js") == 0) {
      if (!vis) return std::string();
      CVisMain::TimedRun timed(*vis, id, "Data key '" + key + "'");
      return vis->evaluateScriptFrom(item->GetText(), "Data key '" + key + "' of scene '" + id + "' in '" + xmlFile + "'");
    }
    return item->GetText();
  }
  return def;
}

float CScene::getInfoFloat(const std::string& key, float def) const {
  const std::string t = getInfo(key, "");
  return t.empty() ? def : static_cast<float>(crtAtof(t.c_str()));
}

int CScene::getInfoInt(const std::string& key, int def) const {
  const std::string t = getInfo(key, "");
  return t.empty() ? def : crtAtoi(t.c_str());
}

int CScene::getInputCount() const {
  const std::string type = getInfo("Type", "scene");
  const int def = (type == "overlay" || type == "announce") ? 1 : type == "fade" ? 2 : 0;
  return getInfoInt("Inputs", def);
}

bool CScene::matchesStyles(const std::string& styles, const std::vector<std::string>* favourites) const {
  if (styles.empty()) return true;
  const std::string mine = getInfo("Styles", "");
  if (mine.empty()) return false;
  size_t start = 0;
  for (;;) {
    const size_t comma = styles.find(',', start);
    const std::string item = styles.substr(start, comma == std::string::npos ? std::string::npos : comma - start);
    if (item == "favourites" && favourites) {
      if (std::find(favourites->begin(), favourites->end(), id) != favourites->end()) return true;
    } else if (mine.find(item) != std::string::npos) {
      return true;
    }
    if (comma == std::string::npos) return false;
    start = comma + 1;
  }
}

std::string CScene::resolvePath(const std::string& prefix, const std::string& path) const {
  std::string resolved = path;
  if (path.rfind("xml://", 0) == 0)
    resolved = getInfo(path.substr(6), "");
  else if (path.rfind("file://", 0) == 0)
    resolved = path.substr(7);
  else if (path.rfind("js://", 0) == 0) {
    resolved.clear();
    if (vis) {
      CVisMain::TimedRun timed(*vis, id, "js:// path");
      resolved = vis->evaluateScriptFrom(path.substr(5), "js:// path of scene '" + id + "' in '" + xmlFile + "'");
    }
  }
  return prefix + resolved;
}
