// CScene: one scene of a scene list. Its id, its program file, its own clone of the Scene element
// with the data keys, and its program: loaded, initialised within a time budget (40 ms a frame when
// not forced, 2000 ms when forced), stepped, rendered (a render may be suspended while a child
// render job runs) and killed. A program error or a time-out of a call with the default limit
// releases everything the program held, clears the render list and the render jobs.
//
// The scene records the vertex buffers, render textures and shaders its program creates; natives
// treat ids the scene does not hold as ids that do not exist. A scene holds at most
// SCENE_MAX_RENDER_TEXTURES render textures and SCENE_MAX_VERTEX_BUFFERS vertex buffers at once.
#pragma once
#include <cstdint>
#include <map>
#include <memory>
#include <set>
#include <string>
#include <vector>

#include "foundation/Log.h"

class CVisMain;
class TiXmlElement;
struct VMState;

constexpr uint32_t SCENE_DEFAULT_TIME_LIMIT = 2000;
constexpr uint32_t SCENE_INIT_BUDGET = 40;
constexpr size_t SCENE_MAX_RENDER_TEXTURES = 64;
constexpr size_t SCENE_MAX_VERTEX_BUFFERS = 4096;

class CScene {
public:
  CScene(CVisMain* vis, const std::string& prefix, const std::string& xmlFile, const TiXmlElement* element);
  ~CScene();
  CScene(const CScene&) = delete;
  CScene& operator=(const CScene&) = delete;

  void loadVM();
  void initialise(bool force);
  // Runs `function` (null: resumes the suspended run) within `limit` ms (0: the default 2000, where
  // running out of time is an error). Answers whether the run is over.
  bool checkedExecute(const char* function, bool mustExist, uint32_t limit);
  void reportVMError(const char* function);
  void kill();
  void visStep();
  bool visRender();
  bool render();
  // Throws away a render suspended for a child job that will not come back.
  void dropSuspendedRender();
  void freeResources();

  void mouseEvent(int x, int y, int button);
  void keyEvent(int code);
  void touchEvent(int count, const float* xy);

  // Renders the scene at 128 x 128 into `path` (a plain relative name under the base directory).
  bool createThumbnail(const std::string& path);

  // Scene info.
  std::string getInfo(const std::string& key, const std::string& def) const;
  float getInfoFloat(const std::string& key, float def) const;
  int getInfoInt(const std::string& key, int def) const;
  int getInputCount() const;
  // Whether the scene's "Styles" text matches one of the comma-separated `styles` (an empty
  // request matches every scene; "favourites" matches the ids in `favourites` when given).
  bool matchesStyles(const std::string& styles, const std::vector<std::string>* favourites) const;
  std::string resolvePath(const std::string& prefix, const std::string& path) const;
  const std::string& getXmlFile() const { return xmlFile; }
  CVisMain* getVis() const { return vis; }

  // Resource records (duplicates kept; removal takes the first equal entry).
  void addRenderTexture(int id) { ownedRenderTextures.push_back(id); }
  void addShader(int id) { ownedShaders.push_back(id); }
  void addVertexBuffer(int id) { ownedVertexBuffers.push_back(id); }
  void removeRenderTexture(int id) { removeFirst(ownedRenderTextures, id); }
  void removeShader(int id) { removeFirst(ownedShaders, id); }
  void removeVertexBuffer(int id) {
    removeFirst(ownedVertexBuffers, id);
    if (!contains(ownedVertexBuffers, id)) vertexBufferWords.erase(id);
  }
  bool ownsRenderTexture(int id) const { return contains(ownedRenderTextures, id); }
  bool ownsShader(int id) const { return contains(ownedShaders, id); }
  bool ownsVertexBuffer(int id) const { return contains(ownedVertexBuffers, id); }
  // The program-memory word a vertex buffer lives at, noted when the program locks it (0: not yet).
  void noteVertexBufferWord(int id, int32_t word) { vertexBufferWords[id] = word; }
  int32_t vertexBufferWord(int id) const {
    auto it = vertexBufferWords.find(id);
    return it == vertexBufferWords.end() ? 0 : it->second;
  }
  // Names once a block of program memory whose guard the program overwrote, found when the block
  // was handed on (`when` and, unless negative, the vertex buffer `vb`: "vbRender of vertex buffer
  // 2"); nothing for an intact block. Cheap when the block is intact: no text is made.
  void checkHandedBlock(int32_t word, const char* when, int vb = -1);
  // A warning of a native the program called: said once for this scene, then counted (a program
  // asking for an unknown vis id every frame), the count said once a minute and when the scene's
  // resources go.
  void nativeWarning(int level, const std::string& text);

  bool isInitialised() const { return initialised != 0; }
  bool hasProgram() const { return vm != nullptr; }
  // Whether the program is inside a run started by this scene (or by an input call).
  bool isRunning() const { return runDepth > 0; }
  // Whether the program is inside its "V render()" call (natives 53 and 54 act only then).
  bool isRendering() const { return renderDepth > 0; }
  // The render-to-texture depth the program's current run started at.
  int renderTargetBase() const { return targetBase; }
  // A serial, unique in the process, given at each initialisation that completes (0: never).
  uint64_t lifeSerial() const { return life; }

  std::string id;
  std::string codePath;
  std::string xmlFile;
  std::unique_ptr<TiXmlElement> sceneElement;
  VMState* vm = nullptr;
  CVisMain* vis;
  uint8_t initialised = 0;
  uint8_t initialiseDeferred = 0;
  uint8_t renderInterrupted = 0;
  uint8_t finished = 0;
  std::vector<int> ownedRenderTextures;
  std::vector<int> ownedShaders;
  std::vector<int> ownedVertexBuffers;

private:
  std::map<int, int32_t> vertexBufferWords;
  std::set<int32_t> brokenBlocksNamed;  // block addresses already named
  std::unique_ptr<LogRepeats> nativeWarnings;
  static void removeFirst(std::vector<int>& list, int id);
  static bool contains(const std::vector<int>& list, int id);
  bool inputReady(const char* call) const;
  void afterInput(const char* call);
  void afterRun();
  void killNow();
  void startRun();
  void endRun();

  // A call the frame's VM time did not fit: refused before it started, or cut short and dropped.
  void putOff(const char* call);
  void scriptCausedWarning(const std::string& text);

  int runDepth = 0;
  int renderDepth = 0;
  bool killPending = false;
  bool givenUp = false;         // the latest checkedExecute was given up (the frame's VM time)
  std::string runningCall;      // the entry point of the run in progress (or suspended)
  uint64_t life = 0;
  uint32_t initSpentMs = 0;  // time a deferred "V init()" has used so far
  // The render-to-texture depth when the program's current run started: the program ends only
  // targets it began above it, and what it leaves there goes back when the run ends.
  int targetBase = 0;
};
