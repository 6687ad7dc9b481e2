// The render-to-texture stack: sizes, nesting proven by pixels, the ends and finishes that find
// nothing, the reset after rendering, and renderUtilsKill's report of everything left.
#include "SceneDrawFixture.h"

#include "graphics/glib.h"
#include "graphics/gpuMemory.h"

namespace {

using RenderTextureTest = SceneDrawTest;

// Reads the current GL viewport as x, y, width and height.
std::array<int, 4> viewport() {
  std::array<int, 4> v{};
  glGetIntegerv(GL_VIEWPORT, v.data());
  return v;
}

// Negative sizes divide the host's render size: -1 by -2 on 800 x 600 gives 800 x 300, or 512 x
// 256 with power-of-two textures. The three rejected pairs become 256 x 256 with a level-2
// warning, and 0 by 5 gives 1 x 5 without one.
TEST_F(RenderTextureTest, SizesFromTheRenderSize) {
  struct Case {
    int flags;
    int w, h;
    int wantW, wantH;
    bool warned;
  };
  const Case cases[] = {
      {0, -1, -2, 800, 300, false},
      {VISFLAG_POW2_TEXTURES, -1, -2, 512, 256, false},
      {0, -3, 100, 256, 256, true},
      {0, 100, -7, 256, 256, true},
      {0, 0, -5000, 256, 256, true},
      {0, 0, 5, 1, 5, false},
      {VISFLAG_POW2_TEXTURES, 100, 64, 64, 64, false},
  };
  host.renderWidth = 800;
  host.renderHeight = 600;
  for (const Case& c : cases) {
    SCOPED_TRACE(std::to_string(c.w) + ", " + std::to_string(c.h));
    host.flags = c.flags;
    log.clear();
    texRenderBegin(c.w, c.h, false);
    // Exactly one entry per begin, even when the size was rejected and replaced.
    ASSERT_EQ(renderTextureStack.size(), 1u);
    EXPECT_EQ(viewport(), (std::array<int, 4>{0, 0, c.wantW, c.wantH}));
    int id = texRenderEnd();
    const CTextureInfo* info = textureInfos.find(id);
    ASSERT_NE(info, nullptr);
    EXPECT_TRUE(info->renderable);
    EXPECT_EQ(info->width, c.wantW);
    EXPECT_EQ(info->height, c.wantH);
    // The warning quotes the sizes as given, not the replacement; levelOf answers -1 when no such
    // line was logged.
    EXPECT_EQ(log.levelOf("Invalid arguments " + std::to_string(c.w) + "x" + std::to_string(c.h) +
                          " to texRenderBegin\n"),
              c.warned ? 2 : -1);
    // Finishing returns the target, so each case starts from an empty stack.
    texRenderFinished(id);
  }
}

TEST_F(RenderTextureTest, NestedPicturesLandInTheirTargetsAndBothStayValid) {
  // An offset viewport, smaller than the window, lets the test show it is restored exactly after
  // the outer end.
  glViewport(4, 6, 120, 100);
  glibClear(0, 0, 0, 1, 1);
  glClearColor(1, 0, 0, 1);  // begin clears with whatever colour is current
  texRenderBegin(64, 64, false);
  // The read buffer is now target A, so a pixel inside its 64 x 64 shows the red clear.
  EXPECT_TRUE(near(pixel(60, 60), Rgba{255, 0, 0, 255}));
  glClearColor(0, 1, 0, 1);
  texRenderBegin(32, 32, false);
  // B is ended at once and holds only its green clear; ending it brings back A's 64 x 64 viewport.
  int b = texRenderEnd();
  EXPECT_EQ(viewport(), (std::array<int, 4>{0, 0, 64, 64}));
  fillRect(-1, -1, 0, 1, 0, 0, 1);  // A's left half
  int a = texRenderEnd();
  EXPECT_NE(a, b);
  EXPECT_EQ(viewport(), (std::array<int, 4>{4, 6, 120, 100}));
  glViewport(0, 0, kWinWidth, kWinHeight);
  EXPECT_TRUE(near(pixel(5, 5), Rgba{0, 0, 0, 255}));  // the window was not drawn

  texBind(0, a);
  // A is stretched over the 160 x 120 window: x 20 falls in its blue left half and x 140 in its
  // red right half.
  drawTextured();
  savePicture("nested_a.png");
  EXPECT_TRUE(near(pixel(20, 60), Rgba{0, 0, 255, 255}));
  EXPECT_TRUE(near(pixel(140, 60), Rgba{255, 0, 0, 255}));
  texBind(0, b);
  drawTextured();
  EXPECT_TRUE(near(pixel(80, 60), Rgba{0, 255, 0, 255}));
  texBind(0, 0);
  EXPECT_TRUE(host.waited.empty());
  texRenderFinished(a);
  texRenderFinished(b);
  // Once finished, A's id is gone from the table, and no target in the pool is still in use.
  EXPECT_EQ(textureInfos.find(a), nullptr);
  for (auto& fb : pool->frameBuffers)
    for (auto& t : fb->renderBuffers) EXPECT_FALSE(t->isInUse());
}

// An end on an empty stack answers 0 with a level-2 warning, and finishing an id twice logs the
// table's not-found line; finishing 0 only has to leave no GL error.
TEST_F(RenderTextureTest, EndsAndFinishesThatFindNothing) {
  texRenderBegin(16, 16, false);
  int id = texRenderEnd();
  log.clear();
  EXPECT_EQ(texRenderEnd(), 0);
  EXPECT_EQ(log.levelOf("texRenderEnd: Render texture stack is EMPTY\n"), 2);
  texRenderFinished(id);
  log.clear();
  texRenderFinished(id);
  EXPECT_EQ(log.lines(), std::vector<std::string>{"CTextureInfos::getGLid Texture ID " +
                                                std::to_string(id) + " not found\n"});
  texRenderFinished(0);
  // A texture-cache id is left for the cache.
  const unsigned char white[4] = {255, 255, 255, 255};
  int cached = texCreateRGBA(1, 1, white);
  log.clear();
  // An id from texCreateRGBA is not renderable, so finishing it only logs a line and leaves the
  // texture for texDelete.
  texRenderFinished(cached);
  EXPECT_EQ(log.lines(), std::vector<std::string>{"no renderable texture number " +
                                                std::to_string(cached) + " found\n"});
  EXPECT_NE(textureInfos.find(cached), nullptr);
  texDelete(cached);
  // Each end makes a new id, even for the same target.
  texRenderBegin(16, 16, false);
  int first = texRenderEnd();
  texRenderBegin(16, 16, false);  // the first target is still held: another one
  int second = texRenderEnd();
  EXPECT_NE(first, second);
  texRenderFinished(first);
  texRenderFinished(second);
}

// Reset pops both open targets, unbinds them and restores the viewport set before the first begin,
// without a line naming CRenderBufferObject.
TEST_F(RenderTextureTest, ResetReturnsOpenTargetsAndRefusalsPushAnEmptyEntry) {
  glViewport(1, 2, 30, 40);
  texRenderBegin(32, 32, false);
  texRenderBegin(16, 16, false);
  texRenderReset();
  EXPECT_TRUE(renderTextureStack.empty());
  EXPECT_TRUE(pool->boundBuffers.empty());
  EXPECT_EQ(viewport(), (std::array<int, 4>{1, 2, 30, 40}));
  for (auto& fb : pool->frameBuffers)
    for (auto& t : fb->renderBuffers) EXPECT_FALSE(t->isInUse());
  EXPECT_EQ(log.count("Creating new"), 2);
  EXPECT_EQ(log.count("CRenderBufferObject"), 0);

  glibResetForTests();  // no frame buffers
  EXPECT_FALSE(texRenderBegin(32, 32, false));
  // Even with no frame buffers, the refused begin pushes a null entry, so its own end pops it
  // without the EMPTY warning.
  EXPECT_EQ(renderTextureStack, std::vector<CRenderBufferObject*>{nullptr});
  log.clear();
  EXPECT_EQ(texRenderEnd(), 0);
  EXPECT_TRUE(renderTextureStack.empty());
  EXPECT_FALSE(log.mentions("EMPTY"));
  // Restores glib so teardown and later tests have frame buffers again.
  ASSERT_TRUE(glibInit());
}

// Leaves behind two vertex buffers (one locked), two shaders with one still held, one open target
// above a refused empty entry, an ended but unfinished picture and an empty cache entry. It then
// checks the order and level of renderUtilsKill's lines.
TEST_F(RenderTextureTest, KillReportsWhatIsLeftInOrder) {
  VMState* s = loadProgram();
  writeShader("pass.vert", "void main() { gl_Position = gl_Vertex; }\n");
  writeShader("a.frag", "void main() { gl_FragColor = vec4(1.0); }\n");
  int shader = shaderLoad("shaders/pass.vert", "shaders/a.frag");
  vbCreate(s, T2V3, 6);
  // A buffer with no program; the expected lines report this V3 buffer as format 0 and the T2V3
  // one as format 1.
  int locked = vbCreate(nullptr, V3, 2);
  vbLock(locked);
  texRenderBegin(16, 8, false);
  int picture = texRenderEnd();
  texRenderBegin(32, 4, false);
  // A bound equal to current use refuses the next begin.
  gpuMemory().setLimitForTests(gpuMemory().used());
  {
    GpuMemoryScope scope("s");
    EXPECT_FALSE(texRenderBegin(64, 64, false));  // refused: an empty entry, not reported
  }
  gpuMemory().setLimitForTests(0);
  // This drops the fixture shader's only hold, so kill frees it without the in-use warning that
  // the still-held pass shader gets.
  shaderDestroy(showShader);
  int cached = textureInfos.addEmpty();
  ASSERT_GT(picture, 0);
  // The cache entry's id is above the picture's, the order in which the report lists them.
  ASSERT_GT(cached, picture);
  log.clear();
  renderUtilsKill();
  const std::string show = " shaders/show.vert\n", pass = " shaders/pass.vert\n";
  std::vector<std::pair<std::string, int>> want = {
      {"vb: format 1 elems 6\n", 2},
      {"vb: format 0 elems 2\n", 2},
      {"CVertexBuffer: Locked VB Being destroyed!\n", 5},
      {"renderUtilsKill: vertexBuffers not empty (2)\n", 2},
  };
  // Shaders in program-name order.
  std::vector<std::pair<std::string, int>> shaders;
  // Kill frees shaders by program name, so the smaller id's lines come first, and each shader's
  // lines stay together.
  for (int id : {showShader, shader}) {
    std::string pair = id == showShader ? "shaders/show.frag" + show : "shaders/a.frag" + pass;
    std::vector<std::pair<std::string, int>> lines;
    if (id == shader) lines.push_back({"Shader was in use when we quit: " + pair, 2});
    lines.push_back({"freeing shader: " + pair, 1});
    if (id < (id == showShader ? shader : showShader))
      shaders.insert(shaders.begin(), lines.begin(), lines.end());
    else
      shaders.insert(shaders.end(), lines.begin(), lines.end());
  }
  want.insert(want.end(), shaders.begin(), shaders.end());
  want.push_back({"renderUtilsKill: renderTextureStack not empty (1)\n", 2});
  want.push_back({"rt: width 32 height 4\n", 2});
  want.push_back({"Renderable Texture 16 x 8\n", 1});
  want.push_back({"cache texture " + std::to_string(cached) + "\n", 1});
  std::vector<std::string> wantLines;
  for (auto& [line, level] : want) wantLines.push_back(line);
  EXPECT_EQ(log.lines(), wantLines);
  // Level 2 marks warnings, 5 the locked-buffer line, 1 the untagged lines.
  for (auto& [line, level] : want) EXPECT_EQ(log.levelOf(line), level) << line;
  EXPECT_TRUE(vertexBuffers.empty());
  EXPECT_TRUE(shaderPrograms.empty());
  EXPECT_TRUE(renderTextureStack.empty());
  EXPECT_EQ(shaderBoundProgram(), 0u);
  EXPECT_EQ(s->errorFlag, 0);
  // The stack was emptied without unbinding: the pool still holds the bound target.
  EXPECT_EQ(pool->boundBuffers.size(), 1u);
  // Unbinds the 32 x 4 target that kill left bound in the pool before teardown.
  pool->boundBuffers.back()->unbind();
}

}  // namespace
