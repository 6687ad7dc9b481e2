// CVisMain: the frame step and its time.
#include <GL/glew.h>

#include <algorithm>
#include <cstdarg>
#include <cstdio>
#include <functional>

#include "core/Scene.h"
#include "core/SceneGraphics.h"
#include "core/Script.h"
#include "core/Settings.h"
#include "core/VisMain.h"
#include "graphics/FramebufferObjects.h"
#include "graphics/GLWin.h"
#include "graphics/OSD.h"
#include "graphics/TextureCache.h"
#include "graphics/renderUtils_GL.h"
#include "platform/Clock.h"
#include "script/ScriptValue.h"
#include "vm/VM.h"

float CVisMain::measureFrameTime(uint32_t now, int filter) {
  float dt;
  if (fixedFPS > 0) {
    dt = static_cast<float>(1.0 / fixedFPS);
    timePass = dt;
  } else {
    // The tick difference modulo 2^32, read as signed: a wrapping counter does not disturb it.
    dt = lastFrameTick != 0 ? static_cast<float>(static_cast<int32_t>(now - lastFrameTick)) * 0.001f : 0.0f;
    if (filter == 0) {
      timePass = dt;
    } else if (filter == 1) {
      frameTimeRingIndex = (frameTimeRingIndex + 1) % 10;
      frameTimeRing[size_t(frameTimeRingIndex)] = dt;
      std::array<float, 10> sorted = frameTimeRing;
      std::sort(sorted.begin(), sorted.end(), std::greater<float>());
      timePass = (sorted[4] + sorted[5] + sorted[6]) * 0.33333334f;
    } else {
      timePass = timePass * 0.8f + dt * 0.2f;
    }
  }
  timePass = std::clamp(timePass, 0.0f, 0.5f);
  frameTimeSmoothed = frameTimeSmoothed * 0.95f + dt * 0.05f;
  return dt;
}

int CVisMain::takeAgeingMilliseconds() {
  ageingMsCarry += double(timePass) * 1000.0;
  const int ms = static_cast<int>(ageingMsCarry);
  ageingMsCarry -= ms;
  return ms;
}

// ---- The frame's VM time ----------------------------------------------------------------------

void CVisMain::noteVmPutOff(const std::string& id, const char* what) {
  const std::string entry = id + " (" + (what ? what : "[resumed]") + ")";
  // Counted once however often the frame notes it (input given up event after event), named or not.
  if (!vmPutOffSeen.insert(entry).second) return;
  ++vmPutOffCount;
  if (vmPutOff.size() < FRAME_VM_NAMED_MAX) vmPutOff.push_back(entry);
}

CVisMain::TimedRun::TimedRun(CVisMain& vis, std::string who, std::string what)
    : vis_(vis), who_(std::move(who)), what_(std::move(what)), began_(sysTickCount()),
      cutsBefore_(ScriptWorkBudget::cuts()), outer_(vis.timedRun) {
  vis_.timedRun = this;
}

CVisMain::TimedRun::~TimedRun() {
  vis_.timedRun = outer_;
  const uint32_t total = sysTickCount() - began_;
  const uint32_t own = total > nestedMs_ ? total - nestedMs_ : 0;
  const uint64_t cuts = ScriptWorkBudget::cuts() - cutsBefore_;
  if (outer_) {
    outer_->nestedMs_ += total;
    outer_->nestedCuts_ += cuts;
  }
  if (cuts > nestedCuts_) vis_.noteVmPutOff(who_, what_.c_str());
  if (own > vis_.vmLongestMs) {
    vis_.vmLongestMs = own;
    vis_.vmLongestCall = who_ + " (" + what_;
  }
}

void CVisMain::reportFrameVmTime() {
  const std::string longest = vmLongestCall;
  const uint32_t longestMs = vmLongestMs;
  vmLongestCall.clear();
  vmLongestMs = 0;
  if (vmPutOffCount == 0) return;
  std::string names;
  for (const std::string& entry : vmPutOff) names += (names.empty() ? "" : ", ") + entry;
  if (vmPutOffCount > vmPutOff.size())
    names += ", and " + std::to_string(vmPutOffCount - vmPutOff.size()) + " more";
  // A stop request cuts every run short: nothing was used up, the program is ending.
  if (vmStopRequested()) {
    logPrint(LOG_INFO, "Stopping: scene programs cut short: %s\n", names.c_str());
  } else {
    logPrint(LOG_WARN, "The frame's scene-program time (%d ms) was used up; put off or given up: %s\n",
             int(FRAME_VM_TIME_MS), names.c_str());
    // A scene that takes most of every frame starves those after it: say which one it is.
    if (!longest.empty())
      logPrint(LOG_WARN, "The longest call of that frame: %s, %u ms)\n", longest.c_str(), unsigned(longestMs));
  }
  vmPutOff.clear();
  vmPutOffSeen.clear();
  vmPutOffCount = 0;
}

void CVisMain::startFrameVmTime() {
  vmLongestCall.clear();
  vmLongestMs = 0;
}

bool CVisMain::runHook(const char* name, const std::string& code) {
  TimedRun run(*this, name, "script hook");
  return executeScript(code);
}

// ---- The frame step ------------------------------------------------------------------------------

namespace {

// A hook's script text, never cut short.
__attribute__((format(printf, 1, 2))) std::string hookText(const char* fmt, ...) {
  va_list args;
  va_start(args, fmt);
  va_list again;
  va_copy(again, args);
  const int length = std::vsnprintf(nullptr, 0, fmt, args);
  va_end(args);
  std::string text(size_t(std::max(length, 0)) + 1, '\0');
  std::vsnprintf(text.data(), text.size(), fmt, again);
  va_end(again);
  text.resize(size_t(std::max(length, 0)));
  return text;
}

// Clears the log's owner when the frame ends, also by a fatal error.
struct LogOwnerGuard {
  ~LogOwnerGuard() { logSetOwner(nullptr); }
};

// The frame's time: the frame step owns this allowance from its start to its end, and every script
// and scene-program run of the frame draws on it (and is cut by a stop request). When it closes, the
// line naming what it did not fit and what took it.
struct FrameVmTime {
  CVisMain& vis;
  RunAllowance allowance{FRAME_VM_TIME_MS};
  explicit FrameVmTime(CVisMain& v) : vis(v) { vis.startFrameVmTime(); }
  ~FrameVmTime() { vis.reportFrameVmTime(); }
};

}  // namespace

void CVisMain::handleEvents() {
  if (!window) return;
  for (CGLWinEvent event = window->popEvent(); event.type != EVENT_NONE; event = window->popEvent()) {
    switch (event.type) {
      case EVENT_QUIT:
        quitRequested = 1;
        break;
      case EVENT_RESIZE:
        window->width = windowWidth = event.x;
        window->height = windowHeight = event.y;
        // A window larger than the card draws (a host's, a desktop's) is drawn at the card's size.
        window->limitToDrawSize(windowWidth, windowHeight);
        break;
      case EVENT_KEY: {
        if (scriptObject) {
          TimedRun hook(*this, "onKeyPress", "script hook");
          scriptObject->callWithString(kScriptKeyPressHead, event.key);
        }
        if (event.key == "f" || event.key == "F") requestFullscreenToggle();
        CScene* ui = getUIScene();
        if (ui && event.key.size() == 1) ui->keyEvent(static_cast<signed char>(event.key[0]));
        break;
      }
      case EVENT_MOUSE_DOWN:
      case EVENT_MOUSE_UP: {
        const char* hook = event.type == EVENT_MOUSE_DOWN ? "onMouseDown" : "onMouseUp";
        // The button text is quoted, so whatever it holds arrives as a text and never runs.
        runHook(hook, hookText("if (%s!=undefined) %s(%d, %d, %s);", hook, hook, event.x, event.y,
                                quoteScriptString(event.key).c_str()));
        if (CScene* ui = getUIScene()) ui->mouseEvent(event.x, event.y, event.type == EVENT_MOUSE_DOWN ? 1 : -1);
        break;
      }
      case EVENT_MOUSE_MOVE:
        runHook("onMouseMove", hookText("if (onMouseMove!=undefined) onMouseMove(%d, %d);", event.x, event.y));
        if (CScene* ui = getUIScene()) ui->mouseEvent(event.x, event.y, 0);
        break;
      case EVENT_HOST_CALLBACK:
        requestFullscreenToggle();
        break;
      case EVENT_TOUCH:
        if (CScene* ui = getUIScene()) ui->touchEvent(event.x / 2, event.values);
        break;
      default:
        break;
    }
  }
}

bool CVisMain::drawingPausedByMemory() {
  const uint32_t reports = glibOutOfMemoryReports();
  const int width = window ? window->width : windowWidth, height = window ? window->height : windowHeight;
  const uint32_t now = sysTickCount();
  if (reports != outOfMemoryHandled) {
    outOfMemoryHandled = reports;
    if (!drawingPaused && !drawingRetried)
      logPrint(LOG_WARN,
               "OpenGL is out of memory: frames of %dx%d are not drawn until the window's size changes or for %u s\n",
               width, height, unsigned(kOutOfMemoryRetryMs / 1000));
    drawingPaused = true;
    drawingRetried = false;
    pausedWidth = width;
    pausedHeight = height;
    pausedTick = now;
  } else if (drawingPaused && (width != pausedWidth || height != pausedHeight)) {
    drawingPaused = false;
    logPrint(LOG_INFO, "Drawing again at %dx%d\n", width, height);
  } else if (drawingPaused && now - pausedTick >= kOutOfMemoryRetryMs) {
    // The shortage may have passed: this frame is drawn; one that runs out again pauses anew.
    drawingPaused = false;
    drawingRetried = true;
  } else if (drawingRetried && !drawingPaused) {
    drawingRetried = false;
    logPrint(LOG_INFO, "Drawing again at %dx%d\n", width, height);
  }
  return drawingPaused;
}

void CVisMain::doFrame() {
  logSetOwner(this);
  LogOwnerGuard ownerGuard;
  logDrainPending();
  SceneHold hold(*this);
  FrameVmTime vmTime(*this);
  if (windowOpen) GLIB_CHECK_ERROR();
  if (updater) updater->update();
  if (window) {
    window->makeCurrent();
    window->pumpMessages();
  }
  handleEvents();
  if (windowOpen) GLIB_CHECK_ERROR();

  const uint32_t now = sysTickCount();
  const int filter = fixedFPS > 0 || !settingsObject ? 2 : settingsObject->getInt("vis.time_filter", 2);
  const float dt = measureFrameTime(now, filter);
  updateSound();
  if (windowOpen && drawingPausedByMemory()) {
    // Nothing drawn or swapped; idle render targets still age out, which gives memory back.
    lastFrameTick = now;
    if (frameBufferObjects) frameBufferObjects->update(takeAgeingMilliseconds());
    return;
  }

  if ((flags & VISFLAG_GL_FAILED) && (loadingTotal != 0 || !loadedScenes.empty())) unloadAll();
  if (windowOpen) {
    glViewport(0, 0, getRenderWidth(), getRenderHeight());
    GLIB_CHECK_ERROR();
  }

  if (loadingTotal == 0) {
    if (scriptObject) {
      scriptObject->setGlobalNumber("timePass", timePass);
      scriptObject->setGlobalNumber("realTimePass", dt);
    }
    runHook("onFrame", "if (onFrame!=undefined) onFrame();");
    if (settingsObject) settingsObject->addSceneTimes();
    lastFrameTick = now;
    if (!(flags & VISFLAG_GL_FAILED) && !renderList.empty()) {
      renderScenes();
    } else if (graphics) {
      graphics->clear(0, 0, 0, 0, 3);
      graphics->drawLogo();
    }
    if (windowOpen) GLIB_CHECK_ERROR();
    if (osd && windowOpen && !(flags & VISFLAG_NO_OSD)) osd->render();
  } else {
    if (graphics) graphics->clear(0, 0, 0, 0, 1);
    if (osd && windowOpen && loadingTotal > 0)
      osd->drawLoadingScreen(1.0f - float(xmlQueue.size()) / float(loadingTotal));
    if (!xmlQueue.empty()) {
      const std::string name = xmlQueue.back();
      loadFromXML(name);
      // The list may have changed under the load (a condition's script): take the name out itself.
      for (size_t i = xmlQueue.size(); i-- > 0;)
        if (xmlQueue[i] == name) {
          xmlQueue.erase(xmlQueue.begin() + std::ptrdiff_t(i));
          break;
        }
    }
    if (xmlQueue.empty()) {
      loadingTotal = 0;
      runHook("onScenesLoaded", "if (onScenesLoaded!=undefined) onScenesLoaded();");
    }
  }
  if (windowOpen) GLIB_CHECK_ERROR();

  if (frameBufferObjects) frameBufferObjects->update(takeAgeingMilliseconds());
  // A frame in which GL ran out of memory is not shown.
  if (window && !(windowOpen && drawingPausedByMemory())) window->swapBuffers();
  onFrameInitialiseScenes();
  if (textureCache) textureCache->update();
}
