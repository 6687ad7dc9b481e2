// The render tree on a real GL context under Xvfb: vmasm scenes in a lumpack archive ("UI", colour
// scenes, a fade drawing its two texture children side by side), drawn by renderScenes and proven
// by pixels read back.
#include "RenderFixture.h"

#include <filesystem>
#include <fstream>
#include <map>
#include <sstream>

#include "core/Scene.h"
#include "core/SceneGraphicsGL.h"
#include "core/SceneNatives.h"
#include "core/VisMain.h"
#include "foundation/fileSystem.h"
#include "graphics/OSD.h"
#include "graphics/renderTexture.h"
#include "lumpackWriter.h"
#include "tools/vmasm/VMAsm.h"
#include "vm/VM.h"
#include "vm/VMManager.h"

namespace {

// Native declarations shared by every program below; each program starts with this text, so the
// names clear, toScreen, toTexture, rendered and getFloat are always declared before a function
// uses them.
const char* kHead = R"asm(
.native clear "V glClear(F,F,F,F,I)"
.native toScreen "V visRenderChildToScreen(I,F)"
.native toTexture "V visRenderChildToTexture(I,F,I,I)"
.native rendered "I visGetRenderedTexture()"
.native getFloat "F visGetFloat(I)"
)asm";
const char* kNoInitKill = ".func \"V init()\"\n    RETURN\n.func \"V kill()\"\n    RETURN\n";

// The red operand is passed as whole instruction text, not a bare number, so a caller can load it
// from memory (timed passes "LITERAL ts / DEREF"); green and blue are LITERALF operands, and alpha
// 1.0 and the int word 3 are fixed.
std::string clearTo(const std::string& r, const std::string& g, const std::string& b) {
  return "    " + r + "\n    LITERALF " + g + "\n    LITERALF " + b + "\n    LITERALF 1.0\n    LITERAL 3\n    NATIVE clear\n";
}

// The "LITERALF " prefix is added here because clearTo expects the red part as an instruction.
std::string colour(const char* r, const char* g, const char* b) {
  return std::string(kHead) + kNoInitKill + ".func \"V render()\"\n" + clearTo(std::string("LITERALF ") + r, g, b) +
         "    RETURN\n";
}

// Asks for child `child` on the screen with time step `step`.
std::string asks(int child, const char* step) {
  return std::string(kHead) + kNoInitKill + ".func \"V render()\"\n    LITERAL " + std::to_string(child) +
         "\n    LITERALF " + step + "\n    NATIVE toScreen\n    RETURN\n";
}

// Steps keep the job's time step; renders clear red to it.
std::string timed() {
  // With S asking for child 0 at step 0.5, T's step stores 0.5 in ts and its render clears to red
  // 0.5, about 128 of 255, which is what the test reads back.
  return std::string(kHead) + ".static ts\n" + kNoInitKill +
         ".func \"V step()\"\n    LITERAL ts\n    LITERAL 51\n    NATIVE getFloat\n    ASSIGNPOP\n    RETURN\n"
         ".func \"V render()\"\n" +
         clearTo("LITERAL ts\n    DEREF", "0.0", "0.0") + "    RETURN\n";
}

// Opens a render texture of its own and never ends it, then clears blue into it.
std::string leavesTargetOpen() {
  return std::string(kHead) + ".native rtBegin \"V texRenderBegin(I,I)\"\n" + kNoInitKill +
         ".func \"V render()\"\n    LITERAL 64\n    LITERAL 64\n    NATIVE rtBegin\n" +
         clearTo("LITERALF 0.0", "0.0", "1.0") + "    RETURN\n";
}

// Renders child 0 and child 1 into 256 x 256 textures and draws them on the left and the right
// half of its target.
const char* kFade = R"asm(
.static t0
.static t1
.static vbL
.static vbR
.static sh
.data left 0.0 0.0 -1.0 -1.0 0.0  1.0 0.0 0.0 -1.0 0.0  1.0 1.0 0.0 1.0 0.0  0.0 1.0 -1.0 1.0 0.0
.data right 0.0 0.0 0.0 -1.0 0.0  1.0 0.0 1.0 -1.0 0.0  1.0 1.0 1.0 1.0 0.0  0.0 1.0 0.0 1.0 0.0
.string vs "v.vs"
.string fs "texture.fs"
.native vbCreate "I vbCreate(I,I)"
.native vbDestroy "V vbDestroy(I)"
.native vbLock "*F vbLock(I)"
.native vbUnLock "V vbUnLock(I)"
.native vbRender "V vbRender(I,I,I,I)"
.native shLoad "I shaderLoad(*I,*I)"
.native shBind "V shaderBind(I)"
.native shDestroy "V shaderDestroy(I)"
.native texBind "V texBind(I,I)"
.native rtFinished "V texRenderFinished(I)"
.func "V init()"
    LITERAL vbL
    LITERAL 1
    LITERAL 4
    NATIVE vbCreate
    ASSIGNPOP
    LITERAL vbL
    DEREF
    NATIVE vbLock
    LITERAL left
    MEMCPY 20
    LITERAL vbL
    DEREF
    NATIVE vbUnLock
    LITERAL vbR
    LITERAL 1
    LITERAL 4
    NATIVE vbCreate
    ASSIGNPOP
    LITERAL vbR
    DEREF
    NATIVE vbLock
    LITERAL right
    MEMCPY 20
    LITERAL vbR
    DEREF
    NATIVE vbUnLock
    LITERAL sh
    LITERAL vs
    LITERAL fs
    NATIVE shLoad
    ASSIGNPOP
    RETURN
.func "V kill()"
    LITERAL vbL
    DEREF
    NATIVE vbDestroy
    LITERAL vbR
    DEREF
    NATIVE vbDestroy
    LITERAL sh
    DEREF
    NATIVE shDestroy
    RETURN
.func "V render()"
    LITERAL 0
    LITERALF 0.0
    LITERAL 256
    LITERAL 256
    NATIVE toTexture
    LITERAL t0
    NATIVE rendered
    ASSIGNPOP
    LITERAL 1
    LITERALF 0.0
    LITERAL 256
    LITERAL 256
    NATIVE toTexture
    LITERAL t1
    NATIVE rendered
    ASSIGNPOP
    LITERALF 0.0
    LITERALF 0.0
    LITERALF 0.0
    LITERALF 1.0
    LITERAL 3
    NATIVE clear
    LITERAL sh
    DEREF
    NATIVE shBind
    LITERAL 0
    LITERAL t0
    DEREF
    NATIVE texBind
    LITERAL vbL
    DEREF
    LITERAL 4
    LITERAL 0
    LITERAL 4
    NATIVE vbRender
    LITERAL 0
    LITERAL t1
    DEREF
    NATIVE texBind
    LITERAL vbR
    DEREF
    LITERAL 4
    LITERAL 0
    LITERAL 4
    NATIVE vbRender
    LITERAL t0
    DEREF
    NATIVE rtFinished
    LITERAL t1
    DEREF
    NATIVE rtFinished
    RETURN
)asm";

// Eight scenes, matching the count SetUp asserts; F and P are fades and S an overlay, so those
// three draw other scenes as children, while UI, A, B, T and O are plain programs.
const char* kSceneList = R"xml(<?xml version="1.0"?>
<SceneList>
  <Scene id="UI"><Filename>ui.bin</Filename></Scene>
  <Scene id="A"><Filename>red.bin</Filename></Scene>
  <Scene id="B"><Filename>green.bin</Filename></Scene>
  <Scene id="F"><Filename>fade.bin</Filename><Data><Type>fade</Type></Data></Scene>
  <Scene id="P"><Filename>five.bin</Filename><Data><Type>fade</Type></Data></Scene>
  <Scene id="S"><Filename>stepper.bin</Filename><Data><Type>overlay</Type></Data></Scene>
  <Scene id="T"><Filename>timed.bin</Filename></Scene>
  <Scene id="O"><Filename>open.bin</Filename></Scene>
</SceneList>
)xml";

// Builds one lumpack archive holding every scene program, the scene list and the shaders, then
// loads it into a visualiser that draws through a real GL graphics back end.
class RenderTreeGLTest : public RenderTest {
protected:
  void SetUp() override {
    RenderTest::SetUp();
    base = std::filesystem::absolute("render_tree_gl_base").string() + "/";
    std::filesystem::remove_all(base);
    std::filesystem::create_directories(base);
    // Every program is assembled from vmasm text here; ui asks for child 0 with step 0.0, five
    // asks for child 5, and stepper asks for child 0 with step 0.5.
    const std::map<std::string, std::string> programs = {
        {"ui.bin", asks(0, "0.0")},        {"red.bin", colour("1.0", "0.0", "0.0")},
        {"green.bin", colour("0.0", "1.0", "0.0")}, {"fade.bin", std::string(kHead) + kFade},
        {"five.bin", asks(5, "0.0")},      {"stepper.bin", asks(0, "0.5")},
        {"timed.bin", timed()},            {"open.bin", leavesTargetOpen()}};
    LumpackArchive archive;
    // Every member is stored compressed.
    auto add = [&](const std::string& name, const std::string& bytes) {
      LumpackMember m;
      m.name = name;
      m.data.assign(bytes.begin(), bytes.end());
      m.compress = true;
      archive.members.push_back(m);
    };
    // An ASSERT failure here returns from SetUp, so no later setup runs and the test body is
    // skipped; each word becomes 4 bytes of the member.
    for (const auto& [name, text] : programs) {
      std::string error;
      const std::vector<int32_t> words = vmasm::assemble(text, &error);
      ASSERT_FALSE(words.empty()) << name << ": " << error;
      add("scenes/" + name, std::string(reinterpret_cast<const char*>(words.data()), words.size() * 4));
    }
    add("scenes/gl.xml", kSceneList);
    add("shaders/v.vs", "void main() { gl_TexCoord[0] = gl_MultiTexCoord0; gl_Position = ftransform(); }\n");
    add("shaders/texture.fs",
        "uniform sampler2D picture;\nvoid main() { gl_FragColor = texture2D(picture, gl_TexCoord[0].xy); }\n");
    // The display's own shaders are copied from the demo directory into the archive.
    for (const char* name : {"vSimple.glsl", "fSimple.glsl", "fTexColor.glsl"}) {  // the display's
      std::ifstream in(std::string(VIRELUMA_DEMO_SHADERS) + "/" + name, std::ios::binary);
      std::stringstream text;
      text << in.rdbuf();
      add(std::string("shaders/") + name, text.str());
    }
    // The archive must exist on disk before vfileInit opens the base directory.
    ASSERT_TRUE(lumpackWrite(archive, base + "tree.lumarch"));

    // The file system, the VM manager with its print callback and the natives are all set up
    // before loadFromXML loads the scene programs.
    vfileInit(base);
    vmsResetForTests();
    vmsInit();
    vmsSetPrintCallback(logCallback);
    vmnRegisterNatives();
    osd.init(osdTextures);
    host.logoId = osd.logoTexture;
    // The graphics back end draws the logo through the OSD, the same call logoPicture makes, so
    // both pictures can be compared byte for byte.
    gfx.logoDrawer = [this] { osd.drawLogo(); };
    vis.graphics = &gfx;
    vis.windowWidth = kWinWidth;
    vis.windowHeight = kWinHeight;
    vis.timePass = 0.02f;
    vis.loadFromXML("scenes/gl.xml");
    ASSERT_EQ(vis.loadedScenes.size(), 8u);
  }
  // Teardown runs in reverse: scenes are unloaded while the VMs, OSD textures and render targets
  // still exist, and the file system goes last.
  void TearDown() override {
    vis.unloadAll();
    osd.kill();
    texRenderReset();
    vmsResetForTests();
    vfileShutdown();
    RenderTest::TearDown();
  }
  // The render list is rebuilt from scratch and the GL state reset, so each frame depends only on
  // `ids`; order matters, because a fade's children are the scenes listed before it.
  void show(const std::vector<std::string>& ids) {
    vis.clearRenderList();
    for (const std::string& id : ids) vis.insertRenderScene(id, -1);
    resetGLState();
    vis.renderScenes();
  }
  // The display's logo alone on black, as the frame step draws it without scenes.
  std::vector<unsigned char> logoPicture() {
    resetGLState();
    glClearColor(0, 0, 0, 1);
    glClear(GL_COLOR_BUFFER_BIT | GL_DEPTH_BUFFER_BIT);
    osd.drawLogo();
    return windowPicture();
  }
  // Lines are joined with no separator added.
  std::string allLines() const {
    std::string all;
    for (const std::string& l : log.lines()) all += l;
    return all;
  }

  std::string base;
  COSD osd{host};
  COSDDirectTextures osdTextures;
  CSceneGraphicsGL gfx;
  CVisMain vis;
};

const Rgba kRed = {255, 0, 0, 255}, kGreen = {0, 255, 0, 255};

// With A, B, F the left half, F's child 0, shows B, and the right half shows A.
TEST_F(RenderTreeGLTest, AFadeShowsItsFirstChildLeftAndItsSecondRight) {
  show({"A", "B", "F"});
  savePicture("render_tree_fade.png");
  EXPECT_TRUE(near(pixel(kWinWidth / 4, kWinHeight / 2), kGreen));  // B
  EXPECT_TRUE(near(pixel(kWinWidth * 3 / 4, kWinHeight / 2), kRed));  // A
  CScene* f = vis.findScene("F");
  // F calls texRenderFinished on both textures it got, so it owns none after the frame.
  EXPECT_TRUE(f->ownedRenderTextures.empty());  // both finished by F
  EXPECT_NE(vis.lastRenderedTexture, 0);
  EXPECT_FALSE(log.count("VM Error")) << allLines();
  // A second frame draws the same (the targets went back to the pool).
  show({"A", "B", "F"});
  EXPECT_TRUE(near(pixel(kWinWidth / 4, kWinHeight / 2), kGreen));
  EXPECT_TRUE(near(pixel(kWinWidth * 3 / 4, kWinHeight / 2), kRed));
}

TEST_F(RenderTreeGLTest, TheLogoStandsInForAMissingChildAndAMissingUI) {
  const std::vector<unsigned char> logo = logoPicture();
  // Without this check a window left black could equal a blank logo picture, and the comparisons
  // below would prove nothing.
  ASSERT_NE(std::count(logo.begin(), logo.end(), 0), std::ptrdiff_t(logo.size()));  // something drawn
  show({"A"});
  EXPECT_TRUE(near(pixel(10, 10), kRed));
  // Only two scenes stand before P, so child 5 does not exist and the whole window must equal the
  // logo alone.
  show({"A", "B", "P"});  // P asks for child 5 of 2
  savePicture("render_tree_child5_logo.png");
  EXPECT_EQ(windowPicture(), logo);
  // Without the UI scene even a list holding A gives only the logo.
  vis.removeScene("UI");
  show({"A"});  // without "UI" only the logo, whatever the list holds
  EXPECT_EQ(windowPicture(), logo);
  EXPECT_FALSE(log.count("VM Error")) << allLines();
}

TEST_F(RenderTreeGLTest, AChildStepsByTheTimeStepItsParentGave) {
  show({"T", "S"});
  EXPECT_TRUE(near(pixel(10, 10), {128, 0, 0, 255}, 2));
  EXPECT_FALSE(log.count("VM Error")) << allLines();
}

TEST_F(RenderTreeGLTest, ARenderTextureAProgramLeavesOpenEndsWithTheFrame) {
  // Three frames in a row check that each frame closes the render texture O left open, rather than
  // letting open targets pile up; after each frame the stack is empty and the window's frame
  // buffer, 0, is bound.
  for (int frame = 0; frame < 3; ++frame) {
    show({"O"});
    EXPECT_TRUE(renderTextureStack.empty()) << "frame " << frame;
    GLint bound = -1;
    glGetIntegerv(GL_FRAMEBUFFER_BINDING_EXT, &bound);
    EXPECT_EQ(bound, 0) << "frame " << frame;
  }
  EXPECT_FALSE(log.count("VM Error")) << allLines();
}

}  // namespace
