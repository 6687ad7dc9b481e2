// CVisMain: the visualiser. This holds what scenes and their natives use of it: the tweak
// variables, the frame time, the sound source and analyser, the script object, the graphics layer,
// the loaded scenes, the render list and the render-job stack through which a scene program draws
// its child scenes. Construction of the whole visualiser and its frame step build on it.
//
// A scene whose program is running is never killed or deleted under it: kills wait in the scene
// until its outermost run returns, and scenes removed while running wait in the retire list until
// flushRetiredScenes.
#pragma once
#include <array>
#include <cstdint>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "core/ScriptHost.h"
#include "core/SoundAnalyser.h"

class CScene;
class ISceneGraphics;
class ISceneTextures;

// The visualiser's JavaScript as scenes see it: evaluate answers the result text ("" after a script
// error, which the script object logs), execute answers whether the text ran.
class ISceneScript {
public:
  virtual ~ISceneScript() = default;
  virtual std::string evaluate(const std::string& code) = 0;
  virtual bool execute(const std::string& code) = 0;
};

// One render-list entry, and one node of the render tree built from the list each frame.
struct RenderNode {
  std::map<std::string, std::string> params;  // per-entry overrides of scene info keys
  std::string sceneId;
  std::vector<RenderNode> children;

  std::string getParam(const std::string& key) const;
  void setParam(const std::string& key, const std::string& value) { params[key] = value; }
};

// One entry of the render-job stack.
struct RenderJob {
  std::string sceneId;       // empty for a job without a scene
  bool toTexture = false;    // width and height both non-zero
  int width = 0, height = 0;
  float timeStep = 0;        // the scene steps once by this before rendering, when above 0
  bool started = false;
  RenderNode* node = nullptr;
};

class CVisMain : public ISoundAnalyserHost {
public:
  CVisMain();
  ~CVisMain() override;
  CVisMain(const CVisMain&) = delete;
  CVisMain& operator=(const CVisMain&) = delete;

  // ISoundAnalyserHost
  SndIn* getSound() const override { return sound; }
  float getTimePass() const override { return timePass; }
  float getFrameTimeSmoothed() const override { return frameTimeSmoothed; }

  // Script text from scenes; every run is counted in scriptRuns (natives that run script charge the
  // program for it).
  std::string evaluateScript(const std::string& code);
  bool executeScript(const std::string& code);

  // The time step scene programs see: the top job's when above 0, else timePass.
  float getJobTimeStep() const;
  // Render width / height as a float division (render size when above 0, else the window's).
  float getRenderAspect() const;
  int getRenderWidth() const { return renderWidth > 0 ? renderWidth : windowWidth; }
  int getRenderHeight() const { return renderHeight > 0 ? renderHeight : windowHeight; }

  // The sound source advances by the frame time, then the analyser takes its blocks.
  void updateSound();
  // Writes the current viewport to `path` (flipped rows when `flip`); false on failure.
  bool saveScreenshot(const std::string& path, bool flip);

  // Scenes.
  int findSceneIndex(const std::string& id) const;
  CScene* findScene(const std::string& id) const;
  // Takes a scene out of use: deleted now, or parked until its running program returns.
  void retireScene(std::unique_ptr<CScene> scene);
  // Deletes the parked scenes whose programs no longer run.
  void flushRetiredScenes();
  size_t retiredSceneCount() const { return retiredScenes.size(); }

  // Render list and render jobs.
  int findRenderScene(const std::string& id) const;
  void removeRenderScene(const std::string& id);
  void clearRenderList();
  RenderNode* currentRenderNode() const;
  void pushRenderJob(int child, float timeStep, int width, int height);
  void clearRenderJobs();
  // True while any scene's program runs (thumbnails wait for none).
  bool anyProgramRunning() const;

  ISceneScript* script = nullptr;
  ISceneGraphics* graphics = nullptr;
  ISceneTextures* textures = nullptr;
  CSoundAnalyser* soundAnalyser = nullptr;
  SndIn* sound = nullptr;

  float timePass = 0;
  float frameTimeSmoothed = 0.1f;
  std::array<float, VIS_TWEAK_COUNT> tweaks{};
  int renderWidth = -1, renderHeight = -1;
  int windowWidth = 0, windowHeight = 0;

  std::vector<std::unique_ptr<CScene>> loadedScenes;
  std::vector<RenderNode> renderList;
  std::vector<std::unique_ptr<RenderJob>> renderJobs;
  int lastRenderedTexture = 0;
  uint32_t scriptRuns = 0;

private:
  std::vector<std::unique_ptr<CScene>> retiredScenes;
  double soundMsCarry = 0;  // fraction of a millisecond not yet handed to the sound source
};
