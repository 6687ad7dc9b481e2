// Scenes drawing on a real GL context under Xvfb: vmasm scene programs clear and read the viewport
// back, draw a quad with a shader, render into a texture and draw it back, and write a thumbnail,
// each proven by pixels read back.
#include "SceneGLFixture.h"

#include <cstdio>
#include <cstring>
#include <fstream>
#include <map>
#include <optional>
#include <regex>
#include <set>
#include <sstream>

#include "content/AuthoringGuide.h"
#include "graphics/image/ImageIO.h"
#include "graphics/shaders.h"
#include "graphics/vertexBuffers.h"

namespace {

// Natives, strings and quads every test program may use.
const char* kDecls = R"asm(
.static sums 12
.static vb
.static rt
.static sh
.static shTex
.static tex
.data texels -16776961 -65536
.data quad -1.0 -1.0 0.0  1.0 -1.0 0.0  1.0 1.0 0.0  -1.0 1.0 0.0
.data half -1.0 -1.0 0.0  1.0 -1.0 0.0  1.0 0.0 0.0  -1.0 0.0 0.0
.data texQuad 0.0 0.0 -1.0 -1.0 0.0  1.0 0.0 1.0 -1.0 0.0  1.0 1.0 1.0 1.0 0.0  0.0 1.0 -1.0 1.0 0.0
.string vs "v.vs"
.string fs "colour.fs"
.string fsTex "texture.fs"
.string colour "colour"
.native clear "V glClear(F,F,F,F,I)"
.native sum "V sumViewport(*F)"
.native sumGrid "V sumViewport(*F,I,I)"
.native vbCreate "I vbCreate(I,I)"
.native vbDestroy "V vbDestroy(I)"
.native vbLock "*F vbLock(I)"
.native vbUnLock "V vbUnLock(I)"
.native vbRender "V vbRender(I,I,I,I)"
.native shLoad "I shaderLoad(*I,*I)"
.native shBind "V shaderBind(I)"
.native shDestroy "V shaderDestroy(I)"
.native uniform4 "V shaderUniform4(*I,F,F,F,F)"
.native rtBegin "V texRenderBegin(I,I)"
.native rtEnd "I texRenderEnd()"
.native rtFinished "V texRenderFinished(I)"
.native texBind "V texBind(I,I)"
.native texArray "I texFromArray(I,I,*I)"
.native texDestroy "V texDestroy(I)"
.func "V init()"
    RETURN
.func "V kill()"
    RETURN
)asm";

// Destroys `vb` and the shader in the static `sh`.
std::string releaseQuad(const char* sh) {
  return std::string("    LITERAL vb\n    DEREF\n    NATIVE vbDestroy\n    LITERAL ") + sh +
         "\n    DEREF\n    NATIVE shDestroy\n";
}
const char* kGreen = "    LITERAL colour\n    LITERALF 0.0\n    LITERALF 1.0\n    LITERALF 0.0\n    LITERALF 1.0\n    NATIVE uniform4\n";

class SceneGLTest : public SceneGLFixture {
protected:
  // A scene whose "V render()" is `body`.
  CScene* scene(const std::string& body) {
    return addProgramScene("s", std::string(kDecls) + ".func \"V render()\"\n" + body + "\n    RETURN\n");
  }
};

TEST_F(SceneGLTest, ClearThenSumTheViewport) {
  CScene* s = scene(R"asm(
    LITERALF 0.2
    LITERALF 0.4
    LITERALF 0.6
    LITERALF 1.0
    LITERAL 3
    NATIVE clear
    LITERAL sums
    NATIVE sum
    LITERAL sums+3
    LITERAL 3
    LITERAL 1
    NATIVE sumGrid
)asm");
  ASSERT_TRUE(s->render());
  EXPECT_TRUE(near(pixel(10, 10), {51, 102, 153, 255}));
  for (int i = 0; i < 12; ++i) EXPECT_NEAR(word(s, i), (i % 3 + 1) * 0.2f, 0.01f) << i;
  EXPECT_FALSE(log.mentions("VM Error"));
}

TEST_F(SceneGLTest, AShaderQuadFromAVertexBuffer) {
  CScene* s = scene(clearTo("0.0", "0.0", "0.0") + quadAndShader(0, "quad", 12, "sh", "fs") + kGreen + kDrawQuad +
                    releaseQuad("sh"));
  ASSERT_TRUE(s->render()) << "";
  EXPECT_FALSE(log.count("VM Error")) << "";
  EXPECT_TRUE(near(pixel(kWinWidth / 2, kWinHeight / 2), {0, 255, 0, 255}));
  EXPECT_TRUE(near(pixel(1, 1), {0, 255, 0, 255}));
  EXPECT_TRUE(s->ownedVertexBuffers.empty());
  EXPECT_TRUE(s->ownedShaders.empty());
}

TEST_F(SceneGLTest, ARenderTextureDrawnBack) {
  CScene* s = scene(R"asm(
    LITERAL 64
    LITERAL 64
    NATIVE rtBegin
    LITERALF 1.0
    LITERALF 0.5
    LITERALF 0.0
    LITERALF 1.0
    LITERAL 3
    NATIVE clear
    LITERAL rt
    NATIVE rtEnd
    ASSIGNPOP
)asm" + clearTo("0.0", "0.0", "0.0") +
                    quadAndShader(1, "texQuad", 20, "shTex", "fsTex") + R"asm(
    LITERAL 0
    LITERAL rt
    DEREF
    NATIVE texBind
)asm" + kDrawQuad +
                    R"asm(
    LITERAL rt
    DEREF
    NATIVE rtFinished
)asm");
  ASSERT_TRUE(s->render());
  EXPECT_FALSE(log.count("VM Error")) << allLines();
  EXPECT_TRUE(near(pixel(kWinWidth / 2, kWinHeight / 2), {255, 128, 0, 255}, 2));
  EXPECT_TRUE(s->ownedRenderTextures.empty());
  s->kill();  // the leaked buffer and shader go with the scene
  EXPECT_EQ(log.count("[s] Automatically freeing vertex buffer"), 1);
  EXPECT_EQ(log.count("[s] Automatically freeing shader"), 1);
}

// A 2 x 1 picture from program memory (red, then blue) drawn over the window: left red, right blue.
TEST_F(SceneGLTest, ATextureFromAnArrayDrawnBack) {
  CScene* s = scene(clearTo("0.0", "0.0", "0.0") + R"asm(
    LITERAL tex
    LITERAL 2
    LITERAL 1
    LITERAL texels
    NATIVE texArray
    ASSIGNPOP
)asm" +
                    quadAndShader(1, "texQuad", 20, "shTex", "fsTex") + R"asm(
    LITERAL 0
    LITERAL tex
    DEREF
    NATIVE texBind
)asm" + kDrawQuad +
                    releaseQuad("shTex"));
  ASSERT_TRUE(s->render());
  EXPECT_FALSE(log.count("VM Error")) << allLines();
  // Pixel centres sit half a pixel off the texel centres: linear filtering blends a little.
  EXPECT_TRUE(near(pixel(kWinWidth / 4, kWinHeight / 2), {255, 0, 0, 255}, 3));
  EXPECT_TRUE(near(pixel(3 * kWinWidth / 4, kWinHeight / 2), {0, 0, 255, 255}, 3));
  const int tex = s->vm->memBase[16];  // the static "tex"
  EXPECT_TRUE(cache->isHeldBy(tex, "s"));
  s->kill();  // the scene's release lets go of the picture it did not destroy
  EXPECT_FALSE(cache->isHeldBy(tex, "s"));
  EXPECT_EQ(log.count("CTextureCache: Scene s did not automatically free texture"), 1) << allLines();
}

// What a scene holds on the GL side: vertex buffers, shaders with users, pooled targets in use,
// texture-id entries, live programs.
struct Counters {
  size_t vbs = 0, shaders = 0, targets = 0, textures = 0, programs = 0;
  bool operator==(const Counters&) const = default;
};

Counters counters(CFrameBufferObjects& pool) {
  Counters c;
  for (const auto& vb : vertexBuffers) c.vbs += vb != nullptr;
  for (const auto& [name, shader] : shaderPrograms) c.shaders += shader->refCount > 0;
  for (const auto& fb : pool.frameBuffers)
    for (const auto& rb : fb->renderBuffers) c.targets += rb->inUse;
  for (size_t i = 1; i < textureInfos.size(); ++i) c.textures += textureInfos.find(int(i)) != nullptr;
  c.programs = vmsManager()->vms.size();
  return c;
}

// 100 load, initialise, render and kill cycles of a scene using a vertex buffer, a shader and a
// render texture (tidy, then leaking all three) bring every count back to the start.
TEST_F(SceneGLTest, HundredCyclesBringTheGLCountsBack) {
  const char* body = R"asm(
    LITERAL 32
    LITERAL 32
    NATIVE rtBegin
    LITERAL rt
    NATIVE rtEnd
    ASSIGNPOP
    LITERAL vb
    LITERAL 0
    LITERAL 4
    NATIVE vbCreate
    ASSIGNPOP
    LITERAL sh
    LITERAL vs
    LITERAL fs
    NATIVE shLoad
    ASSIGNPOP
    LITERAL tex
    LITERAL 2
    LITERAL 1
    LITERAL texels
    NATIVE texArray
    ASSIGNPOP
)asm";
  const char* tidy = R"asm(
    LITERAL rt
    DEREF
    NATIVE rtFinished
    LITERAL vb
    DEREF
    NATIVE vbDestroy
    LITERAL sh
    DEREF
    NATIVE shDestroy
    LITERAL tex
    DEREF
    NATIVE texDestroy
)asm";
  // The cache keeps a released picture for a while and hands the same one out for the same
  // bytes, so the counts are taken after the first cycle.
  std::optional<Counters> start;
  for (bool leak : {false, true}) {
    CScene* s = scene(std::string(body) + (leak ? "" : tidy));
    for (int i = 0; i < 100; ++i) {
      if (i) s->initialise(true);
      ASSERT_TRUE(s->render());
      s->kill();
      if (!start) start = counters(*pool);
      ASSERT_EQ(counters(*pool), *start) << i;
    }
    vis.loadedScenes.clear();
  }
  EXPECT_FALSE(log.count("VM Error")) << allLines();
  EXPECT_EQ(log.count("[s] Automatically freeing vertex buffer"), 100);
  EXPECT_EQ(log.count("[s] Automatically freeing renderable texture"), 100);
  EXPECT_EQ(log.count("[s] Automatically freeing shader"), 100);
  EXPECT_EQ(log.count("CTextureCache: Scene s did not automatically free texture"), 100);
}

// A thumbnail that cannot be written (its folder's name taken by a file) fails with a line that
// names the file and the cause.
TEST_F(SceneGLTest, AThumbnailThatCannotBeWrittenSaysWhy) {
  CScene* s = scene(clearTo("0.0", "0.0", "1.0"));
  const std::string base = vfileGetFileSystem()->getBaseDir();
  std::ofstream(base + "thumbs_file") << "x";
  EXPECT_FALSE(s->createThumbnail("thumbs_file/s.png"));
  EXPECT_TRUE(log.mentions("Picture '" + base + "thumbs_file/s.png' could not be written: ")) << allLines();
  EXPECT_TRUE(log.mentions("Not a directory")) << allLines();
  std::remove((base + "thumbs_file").c_str());
}

// The thumbnail is written top row first: a picture blue above and green below reads so.
TEST_F(SceneGLTest, AThumbnailPngReadsBack) {
  CScene* s = scene(clearTo("0.0", "0.0", "1.0") + quadAndShader(0, "half", 12, "sh", "fs") + kGreen + kDrawQuad +
                    releaseQuad("sh"));
  s->kill();
  ASSERT_TRUE(s->createThumbnail("thumbnails/s.png"));
  EXPECT_FALSE(s->isInitialised());
  EXPECT_FALSE(log.count("VM Error")) << allLines();
  EXPECT_TRUE(vfileExists("thumbnails/s.png"));
  std::unique_ptr<CImage> image = imageLoad("thumbnails/s.png");
  ASSERT_TRUE(image);
  ASSERT_EQ(image->width, 128);
  ASSERT_EQ(image->height, 128);
  auto at = [&](int x, int y) {
    const unsigned char* p = image->data + (size_t(y) * 128 + size_t(x)) * size_t(image->bytesPerPixel());
    return Rgba{p[0], p[1], p[2], 255};
  };
  EXPECT_TRUE(near(at(64, 10), {0, 0, 255, 255}));
  EXPECT_TRUE(near(at(64, 120), {0, 255, 0, 255}));
  // The window's own viewport and target are back.
  GLint viewport[4];
  glGetIntegerv(GL_VIEWPORT, viewport);
  EXPECT_EQ(viewport[2], kWinWidth);
}

// A program ends only the render targets it began: one begun before its run (a render job's) stays.
TEST_F(SceneGLTest, AProgramCannotEndATargetItDidNotBegin) {
  CScene* s = scene("    LITERAL rt\n    NATIVE rtEnd\n    ASSIGNPOP\n");
  texRenderBegin(64, 64, false);
  ASSERT_EQ(renderTextureStack.size(), 1u);
  ASSERT_TRUE(s->render());
  EXPECT_EQ(renderTextureStack.size(), 1u);
  EXPECT_EQ(s->ownedRenderTextures, std::vector<int>{0});  // 0, as on an empty stack
  EXPECT_EQ(log.count("[s] texRenderEnd without a texRenderBegin of its own"), 1);
  const int picture = texRenderEnd();  // the test's own target is still there to end
  EXPECT_NE(picture, 0);
  texRenderFinished(picture);
  EXPECT_FALSE(log.count("VM Error")) << allLines();
}

// A render target the program begins and never ends goes back when its render ends: each of the
// thumbnail's renders draws into the thumbnail, which is 128 x 128 and blue.
TEST_F(SceneGLTest, ARenderTargetLeftOpenEndsWithTheRender) {
  CScene* s = scene(clearTo("0.0", "0.0", "1.0") + "    LITERAL 32\n    LITERAL 32\n    NATIVE rtBegin\n" +
                    clearTo("1.0", "0.0", "0.0"));
  ASSERT_TRUE(s->render());
  EXPECT_TRUE(renderTextureStack.empty());
  EXPECT_EQ(log.count("[s] Render textures begun and not ended by the program: 1"), 1);
  s->kill();
  ASSERT_TRUE(s->createThumbnail("thumbnails/open.png"));
  EXPECT_TRUE(renderTextureStack.empty());
  std::unique_ptr<CImage> image = imageLoad("thumbnails/open.png");
  ASSERT_TRUE(image);
  ASSERT_EQ(image->width, 128);
  ASSERT_EQ(image->height, 128);
  const unsigned char* p = image->data + (size_t(64) * 128 + 64) * size_t(image->bytesPerPixel());
  EXPECT_TRUE(near(Rgba{p[0], p[1], p[2], 255}, {0, 0, 255, 255}));
  GLint bound = -1;
  glGetIntegerv(GL_FRAMEBUFFER_BINDING_EXT, &bound);
  EXPECT_EQ(bound, 0);
  EXPECT_FALSE(log.count("VM Error")) << allLines();
}

}  // namespace

namespace {

// The authoring guide's colour words ("Colour words" in docs/authoring.md), each drawn over black
// as the drawing colour (GL_COLOR, seen by the shader as gl_Color) and as the one texel of a
// texFromArray texture: the pixel is the colour the guide's row names, and the row's bytes are the
// word's bytes in memory.
TEST_F(SceneGLTest, TheGuidesColourWordsDrawTheColoursItNames) {
  const std::map<std::string, Rgba> named = {{"red", {255, 0, 0, 255}},    {"green", {0, 255, 0, 255}},
                                              {"blue", {0, 0, 255, 255}},   {"yellow", {255, 255, 0, 255}},
                                              {"white", {255, 255, 255, 255}}, {"nothing", {0, 0, 0, 255}}};
  writeFile("shaders/v.vs", "void main() { gl_FrontColor = gl_Color; gl_TexCoord[0] = gl_MultiTexCoord0; "
                            "gl_Position = ftransform(); }\n");
  writeFile("shaders/colour.fs", "void main() { gl_FragColor = gl_Color; }\n");
  const std::regex row(R"(^\| `(0x[0-9A-Fa-f]{8})` \| `([0-9A-Fa-f ]+)` \| (\w+) \|$)");
  std::istringstream guide(authoringGuideText());
  int rows = 0;
  std::set<uint32_t> words;
  for (std::string line; std::getline(guide, line);) {
    std::smatch m;
    if (!std::regex_match(line, m, row)) continue;
    ++rows;
    SCOPED_TRACE(line);
    const uint32_t word = static_cast<uint32_t>(std::stoul(m[1], nullptr, 16));
    words.insert(word);
    uint8_t bytes[4];
    std::memcpy(bytes, &word, 4);
    std::istringstream listed(m[2].str());
    for (int i = 0; i < 4; ++i) {
      std::string b;
      listed >> b;
      EXPECT_EQ(std::stoul(b, nullptr, 16), bytes[i]) << "byte " << i;
    }
    ASSERT_EQ(named.count(m[3]), 1u) << m[3];
    const Rgba want = named.at(m[3]);
    const std::string literal = "    LITERAL " + m[1].str() + "\n";
    const std::string asColour = clearTo("0.0", "0.0", "0.0") + quadAndShader(0, "quad", 12, "sh", "fs") +
                                 "    LITERAL 205\n" + literal + "    NATIVE \"V glSetInt(I,I)\"\n" + kDrawQuad +
                                 releaseQuad("sh");
    const std::string asTexel = clearTo("0.0", "0.0", "0.0") + "    LITERAL texels\n" + literal +
                                "    ASSIGNPOP\n    LITERAL tex\n    LITERAL 1\n    LITERAL 1\n    LITERAL texels\n"
                                "    NATIVE texArray\n    ASSIGNPOP\n" +
                                quadAndShader(1, "texQuad", 20, "shTex", "fsTex") +
                                "    LITERAL 0\n    LITERAL tex\n    DEREF\n    NATIVE texBind\n" + kDrawQuad +
                                releaseQuad("shTex") + "    LITERAL tex\n    DEREF\n    NATIVE texDestroy\n";
    for (const auto& [how, body] : {std::pair{"GL_COLOR", asColour}, std::pair{"texFromArray", asTexel}}) {
      CScene* s = scene(body);
      ASSERT_TRUE(s->render()) << how;
      EXPECT_FALSE(log.count("VM Error")) << how << "\n" << allLines();
      EXPECT_TRUE(near(pixel(kWinWidth / 2, kWinHeight / 2), want, 2)) << how;
      s->kill();
      vis.loadedScenes.pop_back();
    }
  }
  EXPECT_GE(rows, 4);
  // The examples tell the byte order apart: one word that reads the same both ways would not.
  EXPECT_TRUE(words.count(0xFF00FF00u) && words.count(0xFFFF0000u) && words.count(0x00FF00FFu));
}

}  // namespace
