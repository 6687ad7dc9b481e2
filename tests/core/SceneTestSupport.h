// Shared fixture for the scene and scene-native tests: a VM manager with the full native table
// (plus "V tick(I)" on a FakeClock), a virtual file system over a scratch folder, a visualiser with
// the real script interpreter and an in-memory graphics layer that keeps the tables the natives
// check against (vertex buffers with their lock state, cache textures and their users, the
// render-texture stack, shaders), and scenes made from vmasm text.
#pragma once
#include <gtest/gtest.h>
#include <tinyxml.h>

#include <bit>
#include <filesystem>
#include <fstream>
#include <functional>
#include <map>
#include <memory>
#include <set>
#include <string>
#include <vector>

#include "support/LogCapture.h"
#include "core/Scene.h"
#include "core/SceneGraphics.h"
#include "core/SceneNatives.h"
#include "core/VisMain.h"
#include "foundation/fileSystem.h"
#include "platform/Clock.h"
#include "script/ScriptException.h"
#include "script/ScriptInterpreter.h"
#include "tools/vmasm/VMAsm.h"
#include "vm/VM.h"
#include "vm/VMManager.h"

// The graphics layer as tables in memory. Vertex buffers keep their floats in the program's memory
// like the real ones; format 1 has 6 floats per vertex, format 2 has 3.
class TableGraphics : public ISceneGraphics, public ISceneTextures {
public:
  struct VB {
    VMState* state;
    int32_t word;
    bool locked = false;
  };
  std::map<int, VB> vbs;
  std::map<int, std::multiset<std::string>> textures;  // id -> users
  std::vector<int> renderStack;                        // open targets (their future ids)
  std::set<int> renderTextures;                        // ended, not finished
  std::map<int, int> shaders;                          // id -> references
  int nextId = 1;
  int boundTexture = -1;
  int boundShader = 0;
  int refusedDestroys = 0;
  std::vector<std::string> shaderPaths;

  int vbFloatsPerVertex(int format) override { return format == 1 ? 6 : format == 2 ? 3 : 0; }
  int vbCreate(VMState* state, int format, int vertexCount) override {
    const int32_t word = vmalloc(state, vertexCount * vbFloatsPerVertex(format));
    int id = 0;
    while (vbs.count(id)) ++id;
    vbs[id] = VB{state, word};
    return id;
  }
  bool vbDestroy(int id) override {
    auto it = vbs.find(id);
    if (it == vbs.end()) return false;
    if (it->second.locked) {
      ++refusedDestroys;
      return false;
    }
    vbs.erase(it);
    return true;
  }
  float* vbLock(int id) override {
    auto it = vbs.find(id);
    if (it == vbs.end()) return nullptr;
    it->second.locked = true;
    return reinterpret_cast<float*>(it->second.state->memBase + it->second.word);
  }
  bool vbIsLocked(int id) override { return vbs.count(id) && vbs[id].locked; }
  void vbUnLock(int id) override {
    if (vbs.count(id)) vbs[id].locked = false;
  }
  bool vbRender(int id, int, int first, int count) override {
    return vbs.count(id) && !vbs[id].locked && first >= 0 && count >= 0;
  }
  float matrices[3][16] = {};
  void getMatrix(int which, float* m) override { std::copy(matrices[which], matrices[which] + 16, m); }
  void setMatrix(int which, const float* m) override { std::copy(m, m + 16, matrices[which]); }
  int texLoad(const std::string& name, const std::string& user) override {
    shaderPaths.push_back(name);
    textures[nextId].insert(user);
    return nextId++;
  }
  int texCreate(int, int, int, const void*, bool, const std::string& user) override {
    textures[nextId].insert(user);
    return nextId++;
  }
  bool texHeldBy(int id, const std::string& user) override { return textures.count(id) && textures[id].count(user); }
  void texRelease(int id, const std::string& user) override {
    auto it = textures.find(id);
    if (it == textures.end()) return;
    auto u = it->second.find(user);
    if (u != it->second.end()) it->second.erase(u);
    if (it->second.empty()) textures.erase(it);
  }
  void texReleaseScene(const std::string& user) override {
    for (auto it = textures.begin(); it != textures.end();) {
      it->second.erase(user);
      it = it->second.empty() ? textures.erase(it) : std::next(it);
    }
  }
  void texBind(int, int id) override { boundTexture = id; }
  void texRenderBegin(int, int, bool) override { renderStack.push_back(nextId++); }
  int texRenderEnd() override {
    if (renderStack.empty()) return 0;
    const int id = renderStack.back();
    renderStack.pop_back();
    renderTextures.insert(id);
    return id;
  }
  void texRenderFinished(int id) override { renderTextures.erase(id); }
  void texRenderReset() override { renderStack.clear(); }
  int shaderLoad(const std::string& v, const std::string& f) override {
    shaderPaths.push_back(v);
    shaderPaths.push_back(f);
    shaders[nextId] = 1;
    return nextId++;
  }
  void shaderBind(int id) override { boundShader = id; }
  void shaderUniform(const std::string&, int, const float*) override {}
  void shaderDestroy(int id) override {
    if (shaders.count(id) && --shaders[id] == 0) shaders.erase(id);
  }
  void sumViewport(float* out, int columns, int rows) override {
    for (int i = 0; i < 3 * columns * rows; ++i) out[i] = 0.25f;
  }
  void clear(float, float, float, float, int) override {}
  int glGetInt(int) override { return 0; }
  void glSetInt(int, int) override {}
  bool saveScreenshot(const std::string& path, bool) override {
    std::ofstream(path) << "png";
    return true;
  }
  bool thumbnailTargetBegin(int) override { return true; }
  void thumbnailTargetEnd() override {}
  int logos = 0;
  int loading = 0;
  void drawLogo() override { ++logos; }
  int getLoadingCount() override { return loading; }
  void sceneRenderBegin() override {}
  void sceneRenderEnd() override {}

  size_t liveResources() const { return vbs.size() + textures.size() + renderTextures.size() + shaders.size(); }
};

// The script interpreter as the visualiser's script object; `hook` runs for the text "hook()".
class InterpreterScript : public ISceneScript {
public:
  CScriptInterpreter interpreter;
  std::function<void()> hook;

  std::string evaluate(const std::string& code) override {
    if (code == "hook()" && hook) {
      hook();
      return "";
    }
    try {
      return interpreter.evaluate(code);
    } catch (CScriptException* e) {
      logPrint(LOG_WARN, "JS Error: %s in %s\n", e->message.c_str(), code.c_str());
      delete e;
      return "";
    }
  }
  bool readPickSettings(ScenePickSettings& out) override { return readScenePickSettings(interpreter.root, out); }
  bool execute(const std::string& code) override {
    if (code == "hook()" && hook) {
      hook();
      return true;
    }
    try {
      interpreter.execute(code);
      return true;
    } catch (CScriptException* e) {
      logPrint(LOG_WARN, "JS Error: %s in %s\n", e->message.c_str(), code.c_str());
      delete e;
      return false;
    }
  }
};

class SceneFixture : public ::testing::Test {
protected:
  static inline FakeClock* clock_ = nullptr;
  static void tick(VMState* s) { clock_->advance(static_cast<uint32_t>(*s->stackTop--)); }

  void SetUp() override {
    base = std::filesystem::absolute("scene_base").string() + "/";
    std::filesystem::remove_all(base);
    std::filesystem::create_directories(base + "scenes");
    std::filesystem::create_directories(base + "data");
    vfileInit(base);
    vmsResetForTests();
    vmsInit();
    vmsSetPrintCallback(logCallback);
    vmnRegisterNatives();
    vmsAddNative("V tick(I)", tick, true);
    clock = std::make_unique<FakeClock>(1000);
    clock_ = clock.get();
    vis.graphics = &gfx;
    vis.textures = &gfx;
    vis.script = &script;
  }
  void TearDown() override {
    vis.renderJobs.clear();
    vis.renderList.clear();
    vis.loadedScenes.clear();
    vmsResetForTests();
    vfileShutdown();
    clock_ = nullptr;
  }

  // Writes a loose file under the base directory and registers it.
  void writeFile(const std::string& name, const std::string& bytes) {
    std::filesystem::create_directories(std::filesystem::path(base + name).parent_path());
    std::ofstream(base + name, std::ios::binary) << bytes;
    vfileGetFileSystem()->addFile(name);
  }

  // A loaded scene `id` running the vmasm program `text`, with extra XML inside its Scene element.
  CScene* addScene(const std::string& id, const std::string& text, const std::string& extraXml = "") {
    std::string error;
    const std::vector<int32_t> words = vmasm::assemble(text, &error);
    EXPECT_FALSE(words.empty()) << error;
    writeFile("scenes/" + id + ".bin", std::string(reinterpret_cast<const char*>(words.data()), words.size() * 4));
    TiXmlDocument doc;
    const std::string xml = "<Scene id=\"" + id + "\"><Filename>" + id + ".bin</Filename>" + extraXml + "</Scene>";
    doc.Parse(xml.c_str());
    EXPECT_FALSE(doc.Error()) << xml;
    vis.loadedScenes.push_back(std::make_unique<CScene>(&vis, "scenes/", "test.xml", doc.RootElement()));
    return vis.loadedScenes.back().get();
  }

  bool logged(const std::string& text) const { return log.text().find(text) != std::string::npos; }
  int count(const std::string& text) const {
    const std::string all = log.text();
    int n = 0;
    for (size_t p = all.find(text); p != std::string::npos; p = all.find(text, p + 1)) ++n;
    return n;
  }

  static int32_t fbits(float f) { return std::bit_cast<int32_t>(f); }
  static float asFloat(int32_t w) { return std::bit_cast<float>(w); }

  LogCapture log;
  std::string base;
  std::unique_ptr<FakeClock> clock;
  TableGraphics gfx;
  InterpreterScript script;
  CVisMain vis;
};
