// The scene graphics layer as tables in memory (no GL): vertex buffers with their lock state,
// cache textures and their users, the render-texture stack and shaders, so the natives' checks
// against them can be observed. Shared by the core tests and the fuzz targets.
#pragma once
#include <algorithm>
#include <fstream>
#include <iterator>
#include <map>
#include <set>
#include <string>
#include <vector>

#include "core/SceneGraphics.h"
#include "vm/VM.h"
#include "platform/ReplaceFile.h"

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
  // Refuses what the real layer refuses: more floats than a program may hold, or no memory.
  int vbCreate(VMState* state, int format, int vertexCount) override {
    const int64_t floats = int64_t(vertexCount) * vbFloatsPerVertex(format);
    if (vertexCount < 0 || floats > VM_MAX_STORAGE_WORDS) return -1;
    const int32_t word = vmalloc(state, int32_t(floats));
    if (word == 0) return -1;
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
  int maxTextureSize = 2048;  // the longest texture side, 2-D and 3-D alike
  int texMaxSize(bool) override { return maxTextureSize; }
  // Begins past this many are refused (past the graphics-memory bound, say) and push an empty
  // entry (0), whose end answers 0.
  int renderBeginsAllowed = 1 << 30;
  bool texRenderBegin(int, int, bool) override {
    if (renderBeginsAllowed <= 0) {
      renderStack.push_back(0);
      return false;
    }
    --renderBeginsAllowed;
    renderStack.push_back(nextId++);
    return true;
  }
  int texRenderEnd() override {
    if (renderStack.empty()) return 0;
    const int id = renderStack.back();
    renderStack.pop_back();
    if (id != 0) renderTextures.insert(id);
    return id;
  }
  void texRenderFinished(int id) override { renderTextures.erase(id); }
  void texRenderReset() override { renderStack.clear(); }
  int texRenderDepth() override { return static_cast<int>(renderStack.size()); }
  void texRenderUnwind(int depth) override { renderStack.resize(std::min(renderStack.size(), size_t(std::max(depth, 0)))); }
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
  ImageSaveResult saveNewScreenshot(const std::string& path, bool, std::string& error) override {
    switch (sysWriteNewFile(path, "png", 3, &error)) {
      case NewFileResult::Written: return ImageSaveResult::Saved;
      case NewFileResult::Taken: return ImageSaveResult::Taken;
      default: return ImageSaveResult::Failed;
    }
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
