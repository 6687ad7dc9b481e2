// CVisMain: what scenes use of the visualiser (values, scripts, render list and render jobs).
#include "core/VisMain.h"

#include <algorithm>
#include <cstdarg>
#include <cstdio>

#include "core/Scene.h"
#include "core/Script.h"
#include "core/SceneGraphics.h"
#include "foundation/Log.h"

std::string RenderNode::getParam(const std::string& key) const {
  const auto it = params.find(key);
  return it == params.end() ? std::string() : it->second;
}


std::string CVisMain::evaluateScript(const std::string& code) {
  ++scriptRuns;
  return script ? script->evaluate(code) : std::string();
}

std::string CVisMain::evaluateScriptFrom(const std::string& code, const std::string& source) {
  ++scriptRuns;
  return script ? script->evaluateFrom(code, source) : std::string();
}

bool CVisMain::executeScript(const std::string& code) {
  ++scriptRuns;
  return script ? script->execute(code) : false;
}

void CVisMain::logScriptCaused(int level, const char* fmt, ...) {
  va_list args;
  va_start(args, fmt);
  CScript::logRepeatableV(scriptObject.get(), level, fmt, args);
  va_end(args);
}

bool CVisMain::executeProgramScript(const std::string& code, const std::string& source) {
  ++scriptRuns;
  return script ? script->executeProgramText(code, source) : false;
}

float CVisMain::getJobTimeStep() const {
  if (!renderJobs.empty() && renderJobs.back()->timeStep > 0) return renderJobs.back()->timeStep;
  return timePass;
}

float CVisMain::getRenderAspect() const {
  return static_cast<float>(getRenderWidth()) / static_cast<float>(getRenderHeight());
}

// The frame time in whole milliseconds, the fraction carried to the next call.
void CVisMain::updateSound() {
  if (sound) {
    soundMsCarry += double(timePass) * 1000.0;
    const int ms = static_cast<int>(soundMsCarry);
    soundMsCarry -= ms;
    sound->update(ms);
  }
  if (soundAnalyser) soundAnalyser->update();
}

bool CVisMain::saveScreenshot(const std::string& path, bool flip) {
  return graphics ? graphics->saveScreenshot(path, flip) : false;
}

ImageSaveResult CVisMain::saveNewScreenshot(const std::string& path, bool flip, std::string& error) {
  if (graphics) return graphics->saveNewScreenshot(path, flip, error);
  error = "no picture to save";
  return ImageSaveResult::Failed;
}

int CVisMain::findSceneIndex(const std::string& id) const {
  for (size_t i = 0; i < loadedScenes.size(); ++i)
    if (loadedScenes[i]->id == id) return static_cast<int>(i);
  return -1;
}

CScene* CVisMain::findScene(const std::string& id) const {
  const int i = findSceneIndex(id);
  return i < 0 ? nullptr : loadedScenes[size_t(i)].get();
}

void CVisMain::retireScene(std::unique_ptr<CScene> scene) {
  if (!scene) return;
  if (scene->isRunning() || sceneHolds > 0) {
    // Its program is inside a run (a native's script removed it), or C++ code up the stack holds
    // scenes: killed now or when the run returns, deleted by a later flush.
    scene->kill();
    retiredScenes.push_back(std::move(scene));
    return;
  }
  scene.reset();
}

void CVisMain::flushRetiredScenes() {
  if (sceneHolds > 0) return;
  std::vector<std::unique_ptr<CScene>> keep;
  for (std::unique_ptr<CScene>& scene : retiredScenes)
    if (scene->isRunning()) keep.push_back(std::move(scene));
  retiredScenes.clear();  // deletes the others
  retiredScenes.swap(keep);
}

int CVisMain::findRenderScene(const std::string& id) const {
  for (size_t i = 0; i < renderList.size(); ++i)
    if (renderList[i].sceneId == id) return static_cast<int>(i);
  return -1;
}

void CVisMain::removeRenderScene(const std::string& id) {
  logScriptCaused(LOG_INFO, "Removing scene '%s' from renderList\n", id.c_str());
  const int i = findRenderScene(id);
  if (i < 0) {
    logScriptCaused(LOG_WARN, "Scene '%s' not found in renderList\n", id.c_str());
    return;
  }
  renderList.erase(renderList.begin() + i);
  CScene* scene = findScene(id);
  if (scene && findRenderScene(id) < 0) scene->kill();
}

// Kills may insert scenes again (a "V kill()" whose script inserts another scene, whose kill
// inserts the first): what they insert is removed in later rounds, at most RENDER_CLEAR_ROUNDS.
void CVisMain::clearRenderList() {
  for (int round = 0; round < RENDER_CLEAR_ROUNDS && !renderList.empty(); ++round) {
    std::vector<std::string> ids;
    for (const RenderNode& entry : renderList) ids.push_back(entry.sceneId);
    for (const std::string& id : ids)
      if (findRenderScene(id) >= 0) removeRenderScene(id);
  }
  if (!renderList.empty())
    logPrint(LOG_WARN, "clearRenderList: scene kills kept inserting scenes; %d left in the render list\n",
             static_cast<int>(renderList.size()));
}

RenderNode* CVisMain::currentRenderNode() const { return renderJobs.empty() ? nullptr : renderJobs.back()->node; }

void CVisMain::pushRenderJob(int child, float timeStep, int width, int height) {
  auto job = std::make_unique<RenderJob>();
  RenderNode* node = currentRenderNode();
  if (node && child >= 0 && static_cast<size_t>(child) < node->children.size()) {
    RenderNode* childNode = &node->children[size_t(child)];
    // A scene that already has a job on the stack (a list that holds its own parent) would resume
    // its own suspended render: its child job gets no scene.
    bool onStack = false;
    for (const std::unique_ptr<RenderJob>& below : renderJobs) onStack = onStack || below->sceneId == childNode->sceneId;
    if (!onStack) {
      job->node = childNode;
      job->sceneId = childNode->sceneId;
    }
  }
  job->timeStep = timeStep;
  job->width = width;
  job->height = height;
  job->toTexture = width != 0 && height != 0;
  renderJobs.push_back(std::move(job));
}

void CVisMain::clearRenderJobs() {
  renderJobs.clear();
  if (graphics) graphics->texRenderReset();
}

bool CVisMain::anyProgramRunning() const {
  for (const std::unique_ptr<CScene>& scene : loadedScenes)
    if (scene->isRunning()) return true;
  for (const std::unique_ptr<CScene>& scene : retiredScenes)
    if (scene->isRunning()) return true;
  return false;
}
