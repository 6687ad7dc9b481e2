// CVisMain: the render list, the scenes waiting to be initialised, the render tree and the job
// loop that draws it.
//
// Read from its end, the render list is a tree in postfix order: the last entry is the top scene,
// its first input is the subtree ending just before it, its second input the subtree before that.
// Each frame the tree is built from a copy of the list and drawn through the job stack: a scene's
// program asks for a child (to the screen or into a texture) and suspends; the child's job runs,
// then the parent resumes. Scripts run by the programs may edit the list, load and remove scenes:
// the walk reads only its copy, finds scenes by id at each step and holds them (SceneHold).
//
// Bounds: inputs stop at the front of the list, the tree is at most RENDER_TREE_MAX_DEPTH deep, at
// most RENDER_MAX_JOBS_PER_FRAME jobs start in one frame and the loop has RENDER_FRAME_BUDGET_MS on
// the engine clock; past either of the last two, the scene that asked fails as a program error.
#include <algorithm>

#include "core/Scene.h"
#include "core/SceneGraphics.h"
#include "core/VisMain.h"
#include "foundation/Log.h"
#include "graphics/gpuMemory.h"
#include "platform/Clock.h"
#include "vm/VM.h"

namespace {

constexpr int kClearColourAndDepth = 3;

}  // namespace

bool RenderTreeNotes::firstTime(const std::string& key) {
  if (said.count(key)) return false;
  if (said.size() >= RENDER_TREE_NOTES_MAX) said.clear();
  said.insert(key);
  return true;
}

RenderNode renderTreeBuild(const std::vector<RenderNode>& list, int& index, const std::function<int(int)>& inputsOf,
                           int depth, RenderTreeNotes* notes) {
  RenderNode node = list[size_t(index)];
  node.children.clear();
  const int at = index--;
  int inputs = inputsOf(at);
  if (inputs > 0 && depth >= RENDER_TREE_MAX_DEPTH) {
    if (!notes || notes->firstTime("deep|" + node.sceneId))
      logPrint(LOG_WARN, "CVisMain::buildRenderTree tree deeper than %d, inputs of '%s' left out\n",
               RENDER_TREE_MAX_DEPTH, node.sceneId.c_str());
    inputs = 0;
  }
  for (int k = 0; k < inputs; ++k) {
    if (index < 0) {
      // One report for the node, however many inputs it asks for; with notes, only the first time.
      const std::string key = "inputs|" + node.sceneId + "|" + std::to_string(at) + "|" + std::to_string(inputs) +
                              "|" + std::to_string(k);
      if (!notes || notes->firstTime(key)) {
        logPrint(LOG_WARN, "CVisMain::buildRenderTree given an invalid tree\n");
        logPrint(LOG_WARN,
                 "CVisMain::buildRenderTree: scene '%s' at render list entry %d takes %d input%s and has %d: nothing "
                 "comes before it in the render list to draw the rest (insert its inputs before it)\n",
                 node.sceneId.c_str(), at, inputs, inputs == 1 ? "" : "s", k);
      }
      break;
    }
    node.children.push_back(renderTreeBuild(list, index, inputsOf, depth + 1, notes));
  }
  return node;
}

// ---- Render list --------------------------------------------------------------------------------

RenderNode* CVisMain::getRenderNode(int index) {
  return index >= 0 && size_t(index) < renderList.size() ? &renderList[size_t(index)] : nullptr;
}

std::string CVisMain::getRenderSceneId(int index) const {
  return index >= 0 && size_t(index) < renderList.size() ? renderList[size_t(index)].sceneId : std::string();
}

void CVisMain::insertRenderScene(const std::string& id, int position) {
  removeFromInitialiseList(id);
  logScriptCaused(LOG_INFO, "Inserting scene '%s' into renderList at %d\n", id.c_str(), position);
  if (!graphicsReady("insertRenderScene")) return;
  CScene* scene = findScene(id);
  if (!scene) {
    logScriptCaused(LOG_WARN, "insertRenderScene: Scene '%s' not found!!\n", id.c_str());
    return;
  }
  if (findRenderScene(id) >= 0) {
    logScriptCaused(LOG_WARN, "Scene '%s' already in the render list, insertRenderScene ignored.\n", id.c_str());
    return;
  }
  if (scene->isRunning()) {
    // Its own program asked (through script): initialising it again would start it anew under
    // the run that asked.
    logScriptCaused(LOG_WARN, "Scene '%s' is running, insertRenderScene ignored.\n", id.c_str());
    return;
  }
  {
    SceneHold hold(*this);
    scene->initialise(true);
    // The initialisation ran the scene's program, which may have run script: look again.
    scene = findScene(id);
    if (!scene || !scene->isInitialised()) {
      logPrint(LOG_WARN, "Scene '%s' initialise failed, not adding to renderList\n", id.c_str());
      return;
    }
  }
  if (findRenderScene(id) >= 0) {
    logScriptCaused(LOG_WARN, "Scene '%s' already in the render list, insertRenderScene ignored.\n", id.c_str());
    return;
  }
  RenderNode entry;
  entry.sceneId = id;
  if (position < 0 || size_t(position) >= renderList.size())
    renderList.push_back(std::move(entry));
  else
    renderList.insert(renderList.begin() + position, std::move(entry));
}

// ---- Pending initialisations --------------------------------------------------------------------

void CVisMain::queueSceneInitialise(const std::string& id) {
  removeFromInitialiseList(id);
  if (findScene(id)) renderInitialiseList.push_back(id);
}

void CVisMain::removeFromInitialiseList(const std::string& id) {
  const auto it = std::find(renderInitialiseList.begin(), renderInitialiseList.end(), id);
  if (it != renderInitialiseList.end()) renderInitialiseList.erase(it);
}

void CVisMain::onFrameInitialiseScenes() {
  if ((textures && textures->getLoadingCount() > 0) || renderInitialiseList.empty()) return;
  // With the frame's VM time used up, the next initialisation waits for a later frame.
  if (vmAllowanceSpent()) return;
  CScene* scene = nullptr;
  for (const std::string& id : renderInitialiseList) {
    CScene* s = findScene(id);
    if (s && !s->isInitialised()) {
      scene = s;
      break;
    }
  }
  if (!scene) return;
  const std::string id = scene->id;
  SceneHold hold(*this);
  scene->initialise(false);
  if (!scene->hasProgram()) {
    logPrint(LOG_WARN, "onFrameInitialiseScenes: Scene '%s' failed to initialise! Removing from renderInitialiseList.\n",
             id.c_str());
    removeFromInitialiseList(id);
  }
}

bool CVisMain::allScenesInitialised() const {
  for (const std::string& id : renderInitialiseList) {
    const CScene* scene = findScene(id);
    if (scene && !scene->isInitialised()) return false;
  }
  return !(textures && textures->getLoadingCount() >= 1);
}

// ---- Render tree --------------------------------------------------------------------------------

RenderNode CVisMain::buildRenderTree(const std::vector<RenderNode>& list, int& index, int depth) {
  SceneHold hold(*this);
  auto inputsOf = [&](int at) {
    const std::string& id = list[size_t(at)].sceneId;
    CScene* scene = findScene(id);
    if (scene && !scene->isInitialised()) {
      logPrint(LOG_WARN, "CVisMain::buildRenderTree scene not initialised - doing it now\n");
      scene->initialise(true);
      scene = findScene(id);
      if (scene && !scene->isInitialised() && vmAllowanceSpent()) {
        // Put off (the frame's VM time is used up, and said so): it stays listed for a later frame.
      } else if (!scene || !scene->isInitialised()) {
        logPrint(LOG_WARN, "Scene '%s' initialise failed, REMOVING from renderList\n", id.c_str());
        // The live list may have changed under the initialisation's script: remove by id.
        if (size_t(at) < renderList.size() && renderList[size_t(at)].sceneId == id) {
          renderList.erase(renderList.begin() + at);
        } else if (const int live = findRenderScene(id); live >= 0) {
          renderList.erase(renderList.begin() + live);
        }
      }
    }
    return scene ? scene->getInputCount() : 1;
  };
  return renderTreeBuild(list, index, inputsOf, depth, &renderTreeNotes);
}

// ---- Job loop -----------------------------------------------------------------------------------

// The scene whose program asked for the top job: the highest started job with a loaded scene.
CScene* CVisMain::askingScene() const {
  for (auto it = renderJobs.rbegin(); it != renderJobs.rend(); ++it)
    if ((*it)->started && !(*it)->sceneId.empty())
      if (CScene* scene = findScene((*it)->sceneId)) return scene;
  return nullptr;
}

// Ends the frame's jobs as a program error of the scene that asked for them.
void CVisMain::failRenderJobs() {
  CScene* scene = askingScene();
  if (scene && scene->hasProgram()) {
    scene->reportVMError("V render()");
  } else {
    clearRenderList();
    clearRenderJobs();
  }
}

// A finished texture job's picture belongs to the scene that asked for it, which releases it with
// texRenderFinished or, failing that, when its resources are freed. A scene killed since it asked
// (removed, or removed and initialised anew, by the child's script) gets nothing: its freed
// resources are gone, and its new program never asked.
void CVisMain::giveRenderTexture(int texture) {
  const RenderJob* asking = renderJobs.size() >= 2 ? renderJobs[renderJobs.size() - 2].get() : nullptr;
  CScene* owner = asking && !asking->sceneId.empty() ? findScene(asking->sceneId) : nullptr;
  if (!owner || !owner->isInitialised() || owner->lifeSerial() != asking->sceneLife) {
    graphics->texRenderFinished(texture);
    lastRenderedTexture = 0;
    return;
  }
  if (owner->ownedRenderTextures.size() >= SCENE_MAX_RENDER_TEXTURES) {
    graphics->texRenderFinished(texture);
    lastRenderedTexture = 0;
    logPrint(LOG_SEVERE, "[%s] Too many render textures (%d)\n", owner->id.c_str(), int(SCENE_MAX_RENDER_TEXTURES));
    owner->reportVMError("V render()");
    return;
  }
  owner->addRenderTexture(texture);
  lastRenderedTexture = texture;
}

void CVisMain::renderScenes() {
  ISceneGraphics* g = graphics;
  if (!g) return;
  SceneHold hold(*this);
  const std::vector<RenderNode> list = renderList;
  int i = static_cast<int>(list.size()) - 1;
  RenderNode root;
  if (flags & VISFLAG_DEVICE_MODE) {
    if (i >= 0) root = buildRenderTree(list, i);
  } else if (CScene* ui = findScene("UI")) {
    if (!ui->isInitialised()) ui->initialise(true);
    root.sceneId = "UI";
    if (i >= 0) root.children.push_back(buildRenderTree(list, i, 1));
  }

  g->clear(0, 0, 0, 1, kClearColourAndDepth);
  renderJobs.clear();
  if (!root.sceneId.empty()) {
    auto job = std::make_unique<RenderJob>();
    job->sceneId = root.sceneId;
    job->timeStep = timePass;
    job->node = &root;
    renderJobs.push_back(std::move(job));
  } else {
    g->drawLogo();
  }

  int depth = 0;
  int started = 0;
  const uint32_t start = sysTickCount();
  while (!renderJobs.empty()) {
    RenderJob* job = renderJobs.back().get();
    if (!job->started && ++started > RENDER_MAX_JOBS_PER_FRAME) {
      logPrint(LOG_SEVERE, "CVisMain::renderScenes: more than %d render jobs in one frame\n", RENDER_MAX_JOBS_PER_FRAME);
      failRenderJobs();
      break;
    }
    if (vmAllowanceSpent()) {
      // The frame's VM time is used up: the rest of the tree is drawn in a later frame.
      for (const std::unique_ptr<RenderJob>& left : renderJobs)
        if (!left->sceneId.empty()) noteVmPutOff(left->sceneId, "V render()");
      depth = 0;  // the targets still open go back with texRenderReset below
      break;
    }
    if (sysTickCount() - start > RENDER_FRAME_BUDGET_MS) {
      logPrint(LOG_SEVERE, "CVisMain::renderScenes: render jobs took more than %d ms\n", int(RENDER_FRAME_BUDGET_MS));
      failRenderJobs();
      break;
    }
    CScene* scene = job->sceneId.empty() ? nullptr : findScene(job->sceneId);
    if (job->toTexture && !job->started) {
      // The scene that asked for the picture pays for its target; a target refused (past the
      // graphics-memory bound) leaves the child unrendered and the picture 0, so the child never
      // draws into its parent's target.
      const std::string asking = renderJobs.size() >= 2 ? renderJobs[renderJobs.size() - 2]->sceneId : std::string();
      GpuMemoryScope scope(asking);
      const int below = g->texRenderDepth();
      job->begun = g->texRenderBegin(job->width, job->height, false);
      if (!job->begun) {
        g->texRenderUnwind(below);  // the refused begin's empty entry
        lastRenderedTexture = 0;
        renderJobs.pop_back();
        continue;
      }
      ++depth;
    }
    if (scene && !job->started && job->timeStep > 0 && scene->isInitialised()) {
      scene->visStep();
      if (renderJobs.empty()) break;
      scene = findScene(job->sceneId);  // the step may have run script
    }
    bool finished = true;
    if (job->started) {
      // Resumed: only the program whose render it suspended goes on. A scene removed (its render
      // given up for its kill) or removed and inserted again since, by a child's script, is not
      // run again in this frame.
      if (scene && scene->isInitialised() && scene->lifeSerial() == job->sceneLife && scene->renderInterrupted)
        finished = scene->render();
    } else if (scene && scene->isInitialised()) {
      job->started = true;
      job->sceneLife = scene->lifeSerial();
      finished = scene->render();
    } else {
      job->started = true;
      g->clear(0, 0, 0, 1, kClearColourAndDepth);
      g->drawLogo();
    }
    if (renderJobs.empty()) break;
    if (!finished) continue;
    if (renderJobs.back().get() != job) {
      logPrint(LOG_SEVERE, "CVisMain::renderScenes: renderJobs is out of sync\n");
      if (job->begun) --depth;
      clearRenderJobs();
      break;
    }
    if (job->toTexture) {
      --depth;
      giveRenderTexture(g->texRenderEnd());
      if (renderJobs.empty()) break;
    }
    renderJobs.pop_back();
  }
  if (depth != 0) logPrint(LOG_SEVERE, "Render Texture Stack mismatch - %d\n", depth);
  renderJobs.clear();
  // No render target outlives the frame: a render cut short leaves the ones its program began,
  // which would take the next frames' drawing and stay out of the pool.
  g->texRenderReset();
  // Renders cut short by a failure have no job left to resume them.
  for (const std::unique_ptr<CScene>& scene : loadedScenes) scene->dropSuspendedRender();

  g->clear(0, 0, 0, 1, 0);
  static const float kIdentity[16] = {1, 0, 0, 0, 0, 1, 0, 0, 0, 0, 1, 0, 0, 0, 0, 1};
  g->setMatrix(1, kIdentity);
  g->setMatrix(2, kIdentity);
  g->setMatrix(0, kIdentity);
}
