// The GL scene tests' fixture: the render tests' window, a bare visualiser with the real GL side
// (CSceneGraphicsGL over the render utilities) and a texture cache behind CSceneTextures, a scratch
// base folder for the virtual file system, the VM manager with the full native table, and scenes
// made from vmasm text.
#pragma once
#include "RenderFixture.h"

#include <tinyxml.h>

#include <bit>
#include <filesystem>
#include <fstream>
#include <memory>
#include <string>
#include <vector>

#include "core/Scene.h"
#include "core/SceneGraphicsGL.h"
#include "core/SceneNatives.h"
#include "core/SceneTextures.h"
#include "core/VisMain.h"
#include "foundation/fileSystem.h"
#include "graphics/TextureCache.h"
#include "graphics/renderTexture.h"
#include "tools/vmasm/VMAsm.h"
#include "vm/VM.h"
#include "vm/VMManager.h"

inline const char* kSceneVertexShader =
    "void main() { gl_TexCoord[0] = gl_MultiTexCoord0; gl_Position = ftransform(); }\n";
inline const char* kSceneColourShader = "uniform vec4 colour;\nvoid main() { gl_FragColor = colour; }\n";
inline const char* kSceneTextureShader =
    "uniform sampler2D picture;\nvoid main() { gl_FragColor = texture2D(picture, gl_TexCoord[0].xy); }\n";

// Pieces of scene programs whose declarations name the natives clear, vbCreate, vbLock, vbUnLock,
// vbRender, shLoad and shBind, and the static `vb` and the text `vs` (the vertex shader's file).
// Clears colour and depth to (r, g, b, 1).
inline std::string clearTo(const char* r, const char* g, const char* b) {
  return std::string("    LITERALF ") + r + "\n    LITERALF " + g + "\n    LITERALF " + b +
         "\n    LITERALF 1.0\n    LITERAL 3\n    NATIVE clear\n";
}
// A vertex buffer `vb` of 4 vertices of `format` filled with the `words` floats of `data`, and the
// shader pair (vs, `fragment`) loaded into the static `sh` and bound.
inline std::string quadAndShader(int format, const char* data, int words, const char* sh, const char* fragment) {
  return "    LITERAL vb\n    LITERAL " + std::to_string(format) +
         "\n    LITERAL 4\n    NATIVE vbCreate\n    ASSIGNPOP\n    LITERAL vb\n    DEREF\n    NATIVE vbLock\n"
         "    LITERAL " + data + "\n    MEMCPY " + std::to_string(words) +
         "\n    LITERAL vb\n    DEREF\n    NATIVE vbUnLock\n    LITERAL " + sh + "\n    LITERAL vs\n    LITERAL " +
         fragment + "\n    NATIVE shLoad\n    ASSIGNPOP\n    LITERAL " + sh + "\n    DEREF\n    NATIVE shBind\n";
}
// Draws `vb` as one quad.
inline const char* kDrawQuad = "    LITERAL vb\n    DEREF\n    LITERAL 4\n    LITERAL 0\n    LITERAL 4\n    NATIVE vbRender\n";

class SceneGLFixture : public RenderTest {
protected:
  void SetUp() override {
    RenderTest::SetUp();
    base = std::filesystem::absolute("scene_gl_base").string() + "/";
    std::filesystem::remove_all(base);
    std::filesystem::create_directories(base);
    vfileInit(base);
    vmsResetForTests();
    vmsInit();
    vmsSetPrintCallback(logCallback);
    vmnRegisterNatives();
    vis.graphics = &gfx;
    cache = std::make_unique<CTextureCache>(host);
    host.onEnsure = [this](int id) { cache->ensureTextureLoaded(id); };
    sceneTextures = std::make_unique<CSceneTextures>(*cache);
    vis.textures = sceneTextures.get();
    vis.windowWidth = kWinWidth;
    vis.windowHeight = kWinHeight;
    writeFile("shaders/v.vs", kSceneVertexShader);
    writeFile("shaders/colour.fs", kSceneColourShader);
    writeFile("shaders/texture.fs", kSceneTextureShader);
  }
  void TearDown() override {
    vis.loadedScenes.clear();
    sceneTextures.reset();
    cache.reset();
    host.onEnsure = nullptr;
    texRenderReset();
    vmsResetForTests();
    vfileShutdown();
    RenderTest::TearDown();
  }
  void writeFile(const std::string& name, const std::string& bytes) {
    std::filesystem::create_directories(std::filesystem::path(base + name).parent_path());
    std::ofstream(base + name, std::ios::binary) << bytes;
    vfileGetFileSystem()->addFile(name);
  }
  // A scene `id` running the assembled `program` (stored as "scenes/<id>.bin"), initialised.
  CScene* addProgramScene(const std::string& id, const std::string& program) {
    std::string error;
    const std::vector<int32_t> words = vmasm::assemble(program, &error);
    EXPECT_FALSE(words.empty()) << error;
    writeFile("scenes/" + id + ".bin", std::string(reinterpret_cast<const char*>(words.data()), words.size() * 4));
    TiXmlDocument doc;
    doc.Parse(("<Scene id=\"" + id + "\"><Filename>" + id + ".bin</Filename></Scene>").c_str());
    vis.loadedScenes.push_back(std::make_unique<CScene>(&vis, "scenes/", "gl.xml", doc.RootElement()));
    CScene* s = vis.loadedScenes.back().get();
    s->initialise(true);
    EXPECT_TRUE(s->isInitialised()) << allLines();
    return s;
  }
  std::string allLines() const {
    std::string all;
    for (const std::string& l : log.lines()) all += l;
    return all;
  }
  float word(CScene* s, int address) { return std::bit_cast<float>(s->vm->memBase[address]); }

  std::string base;
  std::unique_ptr<CTextureCache> cache;
  std::unique_ptr<CSceneTextures> sceneTextures;
  CSceneGraphicsGL gfx;
  CVisMain vis;
};
