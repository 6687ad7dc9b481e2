// CVisMain: the visualiser. This holds what scenes and their natives use of it: the tweak
// variables, the frame time, the sound source and analyser, the script object, the graphics layer,
// the loaded scenes, the render list and the render-job stack through which a scene program draws
// its child scenes; the scene lists (VisSceneLists.cpp) and the render list, tree and job loop
// (VisRender.cpp). Construction of the whole visualiser and its frame step build on it.
//
// A scene whose program is running is never killed or deleted under it: kills wait in the scene
// until its outermost run returns, and scenes removed while running (or while a SceneHold exists)
// wait in the retire list until flushRetiredScenes. Nor is it loaded or initialised again: inserts,
// list reloads and reloadVisible asked from inside its run leave it as it is, with a warning.
#pragma once
#include <array>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <set>
#include <string>
#include <unordered_set>
#include <vector>

#include "core/ScriptHost.h"
#include "core/SoundAnalyser.h"
#include "core/Updater.h"
#include "foundation/Log.h"
#include "platform/DataFolder.h"

class CFrameBufferObjects;
class CVFileSystem;
class CVMManager;
class COSD;
class CTextureCache;
class CGLWin;
class CScene;
class CScript;
class CSceneGraphicsGL;
class CScriptValue;
class CSettings;
class CUpdater;
class ISceneGraphics;
class ISceneTextures;

// What scene choice reads of the script's `settings` object.
struct ScenePickSettings {
  bool hasFavourites = false;               // `settings.favourites` exists
  std::vector<std::string> favourites;      // its elements as text
  bool hasFactors = false;                  // `settings.scene` exists
  std::map<std::string, double> factors;    // its members as numbers (other types read 0)
};

// Reads `favourites` and `scene` of the global `settings` under the interpreter's root; false when
// there is no `settings`.
bool readScenePickSettings(const CScriptValue* root, ScenePickSettings& out);

// The visualiser's JavaScript as scenes see it: evaluate answers the result text ("" after a script
// error, which the script object logs), execute answers whether the text ran.
class ISceneScript {
public:
  virtual ~ISceneScript() = default;
  virtual std::string evaluate(const std::string& code) = 0;
  // The same, its errors placed in `source` (what the text is: "Data key 'k' of scene 'x' in 'l.xml'").
  virtual std::string evaluateFrom(const std::string& code, const std::string& source) {
    (void)source;
    return evaluate(code);
  }
  virtual bool execute(const std::string& code) = 0;
  // A text a scene program hands over: the end of the text also ends its last statement.
  // `source` names the program for the errors the text raises ("program of scene 'x'").
  virtual bool executeProgramText(const std::string& code, const std::string& source = std::string()) {
    (void)source;
    return execute(code);
  }
  // Script errors raised so far, so that a caller can name what a failed run belonged to.
  virtual unsigned errorCount() const { return 0; }
  // The names an expression reads that no script has set (a misspelt global reads as undefined
  // without an error), in their order, each once.
  virtual std::vector<std::string> undefinedNames(const std::string& expression) const {
    (void)expression;
    return {};
  }
  // What scene choice reads of `settings`; false when there is no such object.
  virtual bool readPickSettings(ScenePickSettings& out) {
    (void)out;
    return false;
  }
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
  bool begun = false;        // its render target was begun (false when refused)
  RenderNode* node = nullptr;
  // The scene's initialisation serial when the job first rendered: a scene killed or initialised
  // again since (removed and re-inserted by a child's script) does not resume this job.
  uint64_t sceneLife = 0;
};

// Bounds of one frame's rendering: tree depth, jobs started, and the job loop's time on the engine clock.
constexpr int RENDER_TREE_MAX_DEPTH = 64;
constexpr int RENDER_MAX_JOBS_PER_FRAME = 1024;
constexpr uint32_t RENDER_FRAME_BUDGET_MS = 2000;
// Rounds in which emptying the render list removes what the kills of the round before inserted.
constexpr int RENDER_CLEAR_ROUNDS = 16;
// The scene-program time one frame may use in all (hooks' inserts, initialisations, steps, renders,
// input and kills): each run gets at most what is left; what does not fit is put off or given up,
// and one line at the frame's end names the scenes.
constexpr uint32_t FRAME_VM_TIME_MS = 2000;
// At most this many scenes are named in that line.
constexpr size_t FRAME_VM_NAMED_MAX = 16;
// Scene-list XML nested deeper than this is refused before parsing.
constexpr int SCENE_LIST_MAX_DEPTH = 256;
// And with more attributes than these (the parser compares each with the element's earlier ones;
// lists use one on a Scene and one on a typed data key).
constexpr size_t SCENE_LIST_MAX_ELEMENT_ATTRIBUTES = 32;
constexpr size_t SCENE_LIST_MAX_ATTRIBUTES = 131072;
// And with more elements or nodes than these: the parser's document takes about 200 bytes a node,
// and a list of thousands of scenes stays far below them (an archive member may hold 64 MiB of
// empty elements, which would take gigabytes).
constexpr size_t SCENE_LIST_MAX_ELEMENTS = 131072;
constexpr size_t SCENE_LIST_MAX_NODES = 262144;

// What the render tree's warnings have said: a scene that lacks inputs, or whose inputs lie too deep,
// is named once for each such fault rather than every frame. Bounded: past RENDER_TREE_NOTES_MAX
// faults it starts again.
constexpr size_t RENDER_TREE_NOTES_MAX = 256;
struct RenderTreeNotes {
  std::set<std::string> said;
  // True the first time for `key` (and then remembers it).
  bool firstTime(const std::string& key);
};

// The render tree of `list` entry `index` and the entries before it, moving `index` back past the
// subtree. `inputsOf(i)` answers entry i's input count; inputs stop at the front of the list (an
// "invalid tree" line and a line naming the scene and what it lacks) and at RENDER_TREE_MAX_DEPTH
// (`depth` is the node's own). With `notes`, each fault is said only the first time.
RenderNode renderTreeBuild(const std::vector<RenderNode>& list, int& index, const std::function<int(int)>& inputsOf,
                           int depth = 0, RenderTreeNotes* notes = nullptr);

class CVisMain : public ISoundAnalyserHost,
                 public IScriptHost,
                 public IRenderHost,
                 public IUpdaterHost,
                 public ILogOwner {
public:
  // A bare visualiser: no window, no engine; tests hand it what they use.
  CVisMain();
  // The whole engine (VisMainInit.cpp): settings, file system, VM, scripts, the window opened at the
  // stored placement, the OpenGL checks and the graphics layer. The host lends the window (created,
  // not opened) and the sound source. A window that cannot open is a fatal error; any failure
  // unwinds what was built. `pluginType` is the scripts' PLUGIN_TYPE.
  CVisMain(std::string baseDir, CGLWin* window, SndIn* sound, int flags, const char* hostScript = nullptr,
           const char* pluginType = "STANDALONE");
  // For the engine: the shutdown (onKill, scenes, VM, graphics, placement, settings.js, file system,
  // archives to delete); no step lets a fatal error out.
  ~CVisMain() override;
  // The engine is given up: its thread ended inside a call, and nothing of it runs again. It lets
  // go of every process-wide part it holds (the log's ownership, the running script's slot, the
  // file system, the VM manager, the render tables, its place in the GPU memory ledger), each kept
  // untouched for the rest of the process, so that another engine can start on any thread. Nothing
  // of it is destroyed or run, and its destructor, should it ever run, shuts nothing down. Any
  // thread, once the engine's own has stopped running it.
  void giveUp();
  CVisMain(const CVisMain&) = delete;
  CVisMain& operator=(const CVisMain&) = delete;

  // ISoundAnalyserHost
  SndIn* getSound() const override { return sound; }
  float getTimePass() const override { return timePass; }
  float getFrameTimeSmoothed() const override { return frameTimeSmoothed; }

  // Script text from scenes; every run is counted in scriptRuns (natives that run script charge the
  // program for it).
  std::string evaluateScript(const std::string& code);
  // The same for a text that belongs to something a script error should name (a scene's key).
  std::string evaluateScriptFrom(const std::string& code, const std::string& source);
  bool executeScript(const std::string& code);
  // A message of an operation scripts ask for (render list, scenes): through the script object it is
  // logged once and then counted, so a hook asking the same every frame does not fill log.txt.
  void logScriptCaused(int level, const char* fmt, ...) __attribute__((format(printf, 3, 4)));
  // A scene program's text (jsExec): its last statement needs no ";".
  bool executeProgramScript(const std::string& code, const std::string& source = std::string());

  // The time step scene programs see: the top job's when above 0, else timePass.
  float getJobTimeStep() const;
  // Render width / height as a float division (render size when above 0, else the window's).
  float getRenderAspect() const;
  int getRenderWidth() const { return renderWidth > 0 ? renderWidth : windowWidth; }
  int getRenderHeight() const { return renderHeight > 0 ? renderHeight : windowHeight; }

  // The sound source advances by the frame time, then the analyser takes its blocks.
  void updateSound();
  // The frame step's time (VisFrame.cpp): the raw time since the last rendering frame at tick `now`
  // (0 before the first one; 1/fixedFPS when fixedFPS is above 0), filtered into timePass by
  // `filter` (the setting "vis.time_filter": 0 raw, 1 the mean of the middle three of the last ten,
  // other values exponential smoothing) and limited to 0..0.5 s, and smoothed into
  // frameTimeSmoothed. Answers the raw time in seconds (the scripts' realTimePass).
  float measureFrameTime(uint32_t now, int filter);
  // Whole milliseconds of timePass for the frame-buffer ageing, the fraction carried to the next call.
  int takeAgeingMilliseconds();
  // Writes the current viewport to `path` (flipped rows when `flip`); false on failure.
  bool saveScreenshot(const std::string& path, bool flip);
  ImageSaveResult saveNewScreenshot(const std::string& path, bool flip, std::string& error);

  // Scenes.
  int findSceneIndex(const std::string& id) const;
  CScene* findScene(const std::string& id) const;
  // Takes a scene out of use: deleted now, or parked (killed) while its program runs or while
  // scenes are held.
  void retireScene(std::unique_ptr<CScene> scene);
  // Deletes the parked scenes whose programs no longer run (nothing while scenes are held).
  void flushRetiredScenes();
  // While one exists, retired scenes are parked, so C++ code may keep CScene pointers across calls
  // that run script; the outermost one flushes when it ends.
  class SceneHold {
  public:
    explicit SceneHold(CVisMain& v) : vis(v) { ++vis.sceneHolds; }
    ~SceneHold() {
      if (--vis.sceneHolds == 0) vis.flushRetiredScenes();
    }
    SceneHold(const SceneHold&) = delete;
    SceneHold& operator=(const SceneHold&) = delete;

  private:
    CVisMain& vis;
  };
  size_t retiredSceneCount() const { return retiredScenes.size(); }
  // A run that the frame's time did not fit (a scene's call, `what`: "V init()", ...; a script run
  // its allowance cut short), for the line reportFrameVmTime writes once the frame ends.
  void noteVmPutOff(const std::string& id, const char* what);
  // One named run the engine starts (`who` and `what`: a scene's id and call, "V render()"; a hook's
  // name and "script hook"; a scene's id and "Data key 'Type'", "Condition", "jsExec"), timed for
  // the line about the frame's time while it lives: its own time, less the named runs inside it, is
  // weighed for the frame's longest, so the line names what took the time itself (a Data key read
  // inside a scene's render, not the render); a script run inside it (and not inside a named run of
  // its own) that its allowance or a stop cut short names it among the runs put off or given up.
  // Frame thread only; nested ones end in the reverse order.
  class TimedRun {
  public:
    TimedRun(CVisMain& vis, std::string who, std::string what);
    ~TimedRun();
    TimedRun(const TimedRun&) = delete;
    TimedRun& operator=(const TimedRun&) = delete;

  private:
    CVisMain& vis_;
    std::string who_, what_;
    uint32_t began_;
    uint32_t nestedMs_ = 0;     // time of the named runs inside it
    uint64_t cutsBefore_;       // script runs cut short on the thread before it began
    uint64_t nestedCuts_ = 0;   // and those the named runs inside it answer for
    TimedRun* outer_;
  };
  TimedRun* timedRun = nullptr;  // the innermost named run going on
  // Runs a hook of the frame (`name`: "onFrame", ...) as a named run.
  bool runHook(const char* name, const std::string& code);
  // At a frame's start: the longest call is looked for among that frame's calls only.
  void startFrameVmTime();
  void reportFrameVmTime();

  // Scene lists (VisSceneLists.cpp). Every removal goes through retireScene, so a script run by a
  // rendering scene's natives never frees a program under its call.
  void queueXMLFiles(const std::vector<std::string>& names);
  bool isXMLQueued(const std::string& name) const;
  void loadFromXML(const std::string& path, const std::string* onlyId = nullptr);
  void loadScenesFromJS(const std::string& xml);
  // `text` null: the file could not be read.
  void loadFromXMLString(const std::string& source, const char* text, const std::string* onlyId = nullptr);
  void loadFromAllXML(const std::string& folder, const std::string* onlyId = nullptr);
  void loadQueuedXML();
  void removeScene(const std::string& id);
  void unloadAll();
  void removeScenesByXml(const std::vector<std::string>& names);
  void reinitialiseScenes();
  // `name`: a plain ".lumarch" file name in the base folder.
  void deleteArchive(const std::string& name);
  // A weighted random choice among the scenes of `type` matching `styles`; "" when none.
  std::string pickScene(const std::string& type, const std::string& styles);
  // The same for a given draw (0 to 32767) in place of engineRand().
  std::string pickSceneWithDraw(const std::string& type, const std::string& styles, int draw);

  // Render list and render jobs.
  int renderListSize() const override { return static_cast<int>(renderList.size()); }
  int getRenderListSize() const override { return renderListSize(); }
  RenderNode* getRenderNode(int index);
  std::string getRenderSceneId(int index) const;
  void insertRenderScene(const std::string& id, int position);
  int findRenderScene(const std::string& id) const;
  void removeRenderScene(const std::string& id);
  void clearRenderList();
  RenderNode* currentRenderNode() const;
  void pushRenderJob(int child, float timeStep, int width, int height);
  void clearRenderJobs();

  // Scenes waiting to be initialised, one per frame (VisRender.cpp).
  void queueSceneInitialise(const std::string& id);
  void removeFromInitialiseList(const std::string& id);
  void onFrameInitialiseScenes();
  bool allScenesInitialised() const;

  // The render tree of list entry `index` and the entries before it (moving `index` back past the
  // subtree). Scenes found uninitialised are initialised (forced); those that fail leave the live
  // list. Inputs stop at the list's front; depth is capped at RENDER_TREE_MAX_DEPTH.
  RenderNode buildRenderTree(const std::vector<RenderNode>& list, int& index, int depth = 0);
  // Draws the render list's tree through the job stack.
  void renderScenes();
  // True while any scene's program runs (thumbnails wait for none).
  bool anyProgramRunning() const;
  int getLastRenderedTexture() const { return lastRenderedTexture; }

  // One frame (VisFrame.cpp): events to the hooks and the "UI" scene, time, sound, then a scene
  // list loaded behind the loading screen or the frame hook and the scene tree; swap, one pending
  // initialisation. After GL runs out of memory, frames only take input, time and sound until the
  // window's size changes.
  void doFrame();
  // The host's full-screen callback, when one is set.
  void requestFullscreenToggle();
  // The scene that receives input: "UI" when loaded and initialised.
  CScene* getUIScene() const;
  // (tick now - last rendering frame) in seconds, by unsigned difference.
  float secondsSinceLastFrame() const;
  // The data folder: the user's data folder for the product when it exists, else the install
  // prefix's data folder; ends with "/".
  static std::string getDefaultBaseDir();
  // False, with a warning naming `what`, while the engine's construction has not opened the window
  // (start-up scripts run before it): scenes cannot be initialised yet. A bare visualiser is ready.
  bool graphicsReady(const char* what) const;
  // Test seam: the driver the engine's OpenGL checks and swap interval use (null: the system's).
  static inline GLDriver* glDriverForTests = nullptr;
  // Always false: this engine has no decoder program.
  bool decode(int32_t* words, int count);

  // IScriptHost
  int loadedSceneCount() const override { return static_cast<int>(loadedScenes.size()); }
  std::string loadedSceneId(int index) const override;
  bool loadedSceneFinished(int index) const override;
  std::string loadedSceneXmlFile(int index) const override;
  std::string loadedSceneInfo(int index, const std::string& key, const std::string& defaultValue) override;
  void createSceneThumbnail(int index, const std::string& path) override;
  bool setRenderSceneParam(int index, const std::string& key, const std::string& value) override;
  bool getRenderSceneParam(int index, const std::string& key, std::string& value) override;
  void requestQuit() override { quitRequested = 1; }
  void restartUpdater() override;
  int getFlags() const override { return flags; }
  float* getTweaks() override { return tweaks.data(); }
  CGLWin* getWindow() const override { return window; }
  bool isWindowOpen() const override { return windowOpen; }
  CSettings* getSettingsObject() const override { return settingsObject.get(); }
  // IRenderHost
  GLSettings& getSettings() override;
  CFrameBufferObjects* getFrameBuffers() override { return frameBufferObjects.get(); }
  void ensureTextureLoaded(int cacheId) override;
  void printTextureInfo(int cacheId) override;
  int getLogoTextureId() const override;
  // IUpdaterHost
  std::string getPluginType() const override { return pluginType; }
  const char* getGLString(unsigned name) override;
  // ILogOwner
  void logToDisplay(const std::string& text) override;
  bool logHasSettings() const override { return settingsObject != nullptr; }
  void logToSettings(const std::string& entry) override;

  ISceneScript* script = nullptr;
  ISceneGraphics* graphics = nullptr;
  ISceneTextures* textures = nullptr;
  CSoundAnalyser* soundAnalyser = nullptr;
  SndIn* sound = nullptr;

  float timePass = 0;
  float frameTimeSmoothed = 0.1f;
  uint32_t lastFrameTick = 0;  // tick of the last rendering frame; 0: none yet
  std::array<float, 10> frameTimeRing{};
  int frameTimeRingIndex = 0;
  double fixedFPS = -1.0;
  std::array<float, VIS_TWEAK_COUNT> tweaks{};
  int renderWidth = -1, renderHeight = -1;
  int windowWidth = 0, windowHeight = 0;
  // After GL ran out of memory, frames are not drawn until the window's size changes or
  // kOutOfMemoryRetryMs have passed on the engine clock: the driver can fail in the frame after
  // (llvmpipe's rasteriser crashed), and a shortage may pass. The size that failed, when the pause
  // began, whether the frame being drawn is such a retry (a failed retry pauses again unsaid), and
  // the count of out-of-memory reports already handled.
  static constexpr uint32_t kOutOfMemoryRetryMs = 5000;
  bool drawingPaused = false;
  bool drawingRetried = false;
  int pausedWidth = 0, pausedHeight = 0;
  uint32_t pausedTick = 0;
  uint32_t outOfMemoryHandled = 0;

  int flags = 0;  // the visualiser's flag bits (0x1000: device mode)
  std::vector<std::unique_ptr<CScene>> loadedScenes;
  std::vector<std::string> xmlQueue;
  int loadingTotal = 0;
  std::vector<std::string> archivesToDelete;
  std::vector<std::string> renderInitialiseList;
  std::vector<RenderNode> renderList;
  RenderTreeNotes renderTreeNotes;  // faults of the render tree already said
  std::vector<std::string> vmPutOff;  // "id (call)" this frame, at most FRAME_VM_NAMED_MAX
  size_t vmPutOffCount = 0;
  std::unordered_set<std::string> vmPutOffSeen;  // every entry noted this frame
  std::string vmLongestCall;  // "who (what" of the frame's longest named run so far, by its own time
  uint32_t vmLongestMs = 0;
  std::vector<std::unique_ptr<RenderJob>> renderJobs;
  int lastRenderedTexture = 0;
  uint32_t scriptRuns = 0;

  // The engine's parts (the constructor with a base folder makes them).
  std::string baseDir;
  // The base folder itself, held from the constructor's first step to the end of the destructor:
  // every file the engine reads or writes through `baseDir` is of this folder, wherever it is
  // moved meanwhile (DataFolder.h).
  DataFolderHold baseFolder;
  std::string pluginType = "STANDALONE";
  CGLWin* window = nullptr;
  bool windowOpen = false;
  uint8_t quitRequested = 0;
  void (*fullscreenCallback)(intptr_t) = nullptr;
  intptr_t fullscreenCallbackData = 0;
  std::unique_ptr<CScript> scriptObject;
  std::unique_ptr<CSettings> settingsObject;
  std::unique_ptr<CUpdater> updater;
  std::unique_ptr<CSoundAnalyser> ownedAnalyser;
  std::unique_ptr<CFrameBufferObjects> frameBufferObjects;
  std::unique_ptr<CSceneGraphicsGL> sceneGraphics;
  std::unique_ptr<CTextureCache> textureCache;
  std::unique_ptr<ISceneTextures> sceneTextures;  // the cache as scenes use it
  std::unique_ptr<COSD> osd;
  // Level-4 messages while there is no on-screen display, oldest first.
  std::vector<std::string> displayMessages;

private:
  CScene* askingScene() const;
  void failRenderJobs();
  void giveRenderTexture(int texture);

  // Construction's steps and the shutdown (VisMainInit.cpp).
  void buildEngine(const char* hostScript);
  void shutdownEngine();
  void releaseLeftScenes();
  void handleEvents();
  // Pauses drawing when GL reported running out of memory since the last look; resumes it once the
  // window's size differs from the size that failed. True while paused.
  bool drawingPausedByMemory();

  std::vector<std::unique_ptr<CScene>> retiredScenes;
  int sceneHolds = 0;
  bool engine = false;  // constructed with a base folder: the destructor shuts the engine down
  int built = 0;        // construction steps done, for the unwinding
  bool unwindingStart = false;  // the shutdown undoes a construction that failed
  // The process-wide parts this engine made, held from their step of the construction to their
  // step of the shutdown, or until the engine is given up.
  const CVFileSystem* madeFileSystem = nullptr;
  const CVMManager* madeVmManager = nullptr;
  double soundMsCarry = 0;  // fraction of a millisecond not yet handed to the sound source
  double ageingMsCarry = 0;  // the same for the frame-buffer ageing
};
