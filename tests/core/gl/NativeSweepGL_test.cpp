// Hostile scene programs on the real GL side: every native of the registry is called from a scene's
// render with boundary and hostile words (one argument word at a time), and after each call the
// engine must still render: the GL state a scene's frame leaves is the one the engine relies on
// (texture unit 0 active, no program, the window's frame buffer and viewport, no GL error), and a
// second scene still draws its textured quad. Failures name the native, the word and its value.
#include "SceneGLFixture.h"

#include <climits>
#include <cmath>
#include <functional>
#include <limits>
#include <optional>
#include <sstream>

namespace {

// The probe program's statics: the argument words the test writes, whether render calls the
// native, the ids of resources made in init (live, then made and freed again) and a zeroed block.
constexpr int kArgs = 0, kArgWords = 16, kArmed = kArgs + kArgWords, kLive = kArmed + 1, kBlock = kLive + 8;
constexpr int kBlockWords = 4200;
enum Live { kHeldTexture, kOwnVb, kOwnShader, kOwnRenderTexture, kFreedTexture, kFreedVb, kFreedShader, kFreedRenderTexture };

// Argument words of a signature, one letter each: 'I', 'F' or '*' (a word address).
std::string wordLetters(const std::string& signature) {
  const size_t open = signature.find('(');
  std::string args = signature.substr(open + 1, signature.size() - open - 2), letters;
  std::stringstream in(args);
  for (std::string arg; std::getline(in, arg, ',');) {
    if (arg == "Vector3") letters += "FFF";
    else letters += arg[0] == '*' ? '*' : arg[0];
  }
  return letters;
}

// A program calling `signature` with the words at `args` from render while `armed` is set, and
// once from init with `initArgs` when given.
std::string probeProgram(const std::string& signature, const std::optional<std::vector<int32_t>>& initArgs) {
  const int words = vmnArgumentWords(signature);
  auto call = [&](const char* from) {
    std::string text;
    for (int i = 0; i < words; ++i) text += "    REF " + std::string(from) + "+" + std::to_string(i) + "\n    DEREF\n";
    text += "    NATIVE probe\n";
    if (vmnResultWords(signature)) text += "    POP\n";
    return text;
  };
  std::string text = ".static args " + std::to_string(kArgWords) + "\n.static armed\n.static live 8\n.static block " +
                     std::to_string(kBlockWords) + R"asm(
.data texels -16776961 -65536
.data other -1 -1
.string vs "v.vs"
.string fs "texture.fs"
.string fsColour "colour.fs"
.native texArray "I texFromArray(I,I,*I)"
.native texDestroy "V texDestroy(I)"
.native vbCreate "I vbCreate(I,I)"
.native vbDestroy "V vbDestroy(I)"
.native shLoad "I shaderLoad(*I,*I)"
.native shDestroy "V shaderDestroy(I)"
.native rtBegin "V texRenderBegin(I,I)"
.native rtEnd "I texRenderEnd()"
.native rtFinished "V texRenderFinished(I)"
)asm" + ".native probe \"" + signature + "\"\n";
  if (initArgs) {
    text += ".data initArgs";
    for (int32_t w : *initArgs) text += " " + std::to_string(w);
    text += "\n";
  }
  text += R"asm(.func "V init()"
    LITERAL live
    LITERAL 2
    LITERAL 1
    LITERAL texels
    NATIVE texArray
    ASSIGNPOP
    LITERAL live+1
    LITERAL 1
    LITERAL 4
    NATIVE vbCreate
    ASSIGNPOP
    LITERAL live+2
    LITERAL vs
    LITERAL fs
    NATIVE shLoad
    ASSIGNPOP
    LITERAL 8
    LITERAL 8
    NATIVE rtBegin
    LITERAL live+3
    NATIVE rtEnd
    ASSIGNPOP
    LITERAL live+4
    LITERAL 2
    LITERAL 1
    LITERAL other
    NATIVE texArray
    ASSIGNPOP
    LITERAL live+4
    DEREF
    NATIVE texDestroy
    LITERAL live+5
    LITERAL 1
    LITERAL 4
    NATIVE vbCreate
    ASSIGNPOP
    LITERAL live+5
    DEREF
    NATIVE vbDestroy
    LITERAL live+6
    LITERAL vs
    LITERAL fsColour
    NATIVE shLoad
    ASSIGNPOP
    LITERAL live+6
    DEREF
    NATIVE shDestroy
    LITERAL 8
    LITERAL 8
    NATIVE rtBegin
    LITERAL live+7
    NATIVE rtEnd
    ASSIGNPOP
    LITERAL live+7
    DEREF
    NATIVE rtFinished
)asm";
  if (initArgs) text += call("initArgs");
  text += "    RETURN\n.func \"V render()\"\n    REF armed\n    DEREF\n    JZ done\n" + call("args") +
          "done:\n    RETURN\n";
  return text;
}

// The marker: a 2 x 1 picture (red, then blue) drawn over the window through the texture matrix
// of unit 0, with both shader pairs the probes use held, so they stay compiled.
const char* kMarkerVertexShader =
    "void main() { gl_TexCoord[0] = gl_TextureMatrix[0] * gl_MultiTexCoord0; gl_Position = ftransform(); }\n";
const char* kMarkerProgram = R"asm(
.static vb
.static sh
.static shColour 2
.static tex
.data texels -16776961 -65536
.data texQuad 0.0 0.0 -1.0 -1.0 0.0  1.0 0.0 1.0 -1.0 0.0  1.0 1.0 1.0 1.0 0.0  0.0 1.0 -1.0 1.0 0.0
.string mvs "marker.vs"
.string vs "v.vs"
.string fs "texture.fs"
.string fsColour "colour.fs"
.native clear "V glClear(F,F,F,F,I)"
.native vbCreate "I vbCreate(I,I)"
.native vbLock "*F vbLock(I)"
.native vbUnLock "V vbUnLock(I)"
.native vbRender "V vbRender(I,I,I,I)"
.native shLoad "I shaderLoad(*I,*I)"
.native shBind "V shaderBind(I)"
.native texBind "V texBind(I,I)"
.native texArray "I texFromArray(I,I,*I)"
.func "V init()"
    LITERAL vb
    LITERAL 1
    LITERAL 4
    NATIVE vbCreate
    ASSIGNPOP
    LITERAL vb
    DEREF
    NATIVE vbLock
    LITERAL texQuad
    MEMCPY 20
    LITERAL vb
    DEREF
    NATIVE vbUnLock
    LITERAL sh
    LITERAL mvs
    LITERAL fs
    NATIVE shLoad
    ASSIGNPOP
    LITERAL shColour
    LITERAL vs
    LITERAL fsColour
    NATIVE shLoad
    ASSIGNPOP
    LITERAL shColour+1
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
    RETURN
.func "V render()"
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
    LITERAL tex
    DEREF
    NATIVE texBind
    LITERAL vb
    DEREF
    LITERAL 4
    LITERAL 0
    LITERAL 4
    NATIVE vbRender
    RETURN
)asm";

class NativeSweepGLTest : public SceneGLFixture {
protected:
  void SetUp() override {
    SceneGLFixture::SetUp();
    writeFile("shaders/marker.vs", kMarkerVertexShader);
    marker = addProgramScene("marker", kMarkerProgram);
  }

  CScene* probe(const std::string& id, const std::string& signature,
                const std::optional<std::vector<int32_t>>& initArgs = std::nullopt) {
    return addProgramScene(id, probeProgram(signature, initArgs));
  }
  int32_t live(CScene* s, Live which) { return s->vm->memBase[kLive + which]; }

  // Calls the probe's native with `args` from its render.
  void callFromRender(CScene* s, const std::vector<int32_t>& args) {
    if (!s->isInitialised()) s->initialise(true);
    ASSERT_TRUE(s->vm) << allLines();
    std::copy(args.begin(), args.end(), s->vm->memBase + kArgs);
    s->vm->memBase[kArmed] = 1;
    s->render();
    if (s->vm) s->vm->memBase[kArmed] = 0;
  }

  // What is wrong with the GL state a scene's frame leaves behind, or "".
  std::string frameStateFault() {
    std::string fault;
    GLint active = 0, program = -1, framebuffer = -1, viewport[4] = {};
    glGetIntegerv(GL_ACTIVE_TEXTURE, &active);
    glGetIntegerv(GL_CURRENT_PROGRAM, &program);
    glGetIntegerv(GL_FRAMEBUFFER_BINDING_EXT, &framebuffer);
    glGetIntegerv(GL_VIEWPORT, viewport);
    if (active != GL_TEXTURE0) fault += " active texture unit " + std::to_string(active - GL_TEXTURE0);
    if (program != 0) fault += " program " + std::to_string(program) + " bound";
    if (framebuffer != 0) fault += " frame buffer " + std::to_string(framebuffer) + " bound";
    if (viewport[2] != kWinWidth || viewport[3] != kWinHeight)
      fault += " viewport " + std::to_string(viewport[2]) + "x" + std::to_string(viewport[3]);
    for (GLenum error = glGetError(); error != GL_NO_ERROR; error = glGetError())
      fault += std::string(" pending GL error ") + glibErrorText(error);
    return fault;
  }

  // Renders the marker and answers what is wrong with the engine afterwards, or "".
  std::string markerFault() {
    std::string fault = frameStateFault();
    if (!fault.empty()) fault = " after the call:" + fault;
    const int errorsBefore = log.count("VM Error in scenes/marker");
    if (!marker->isInitialised()) return fault + " the marker scene was ended";
    if (!marker->render()) fault += " the marker's render did not finish";
    if (log.count("VM Error in scenes/marker") != errorsBefore) fault += " the marker's render failed";
    const std::string after = frameStateFault();
    if (!after.empty()) fault += " after the marker:" + after;
    if (!near(pixel(kWinWidth / 4, kWinHeight / 2), {255, 0, 0, 255}, 3) ||
        !near(pixel(3 * kWinWidth / 4, kWinHeight / 2), {0, 0, 255, 255}, 3))
      fault += " the marker's picture is wrong";
    return fault;
  }

  CScene* marker = nullptr;
};

GLint textureUnits() {
  GLint units = 0;
  glGetIntegerv(GL_MAX_TEXTURE_UNITS, &units);
  return units;
}

// A unit the card does not have is refused with the warning, whatever the texture: nothing is bound,
// unit 0 stays active, the program goes on and the next frames draw.
TEST_F(NativeSweepGLTest, ATextureUnitTheCardLacksIsRefused) {
  const GLint units = textureUnits();
  ASSERT_GT(units, 0);
  CScene* s = probe("p", "V texBind(I,I)");
  const int held = live(s, kHeldTexture), freed = live(s, kFreedTexture);
  const int markerTexture = marker->vm->memBase[4];  // the marker's "tex", a texture the probe does not hold
  for (int32_t unit : {-1, units, 41, 99, 191, 192, 4096, INT_MAX, INT_MIN}) {
    for (int32_t texture : {0, held, freed, markerTexture, INT_MAX}) {
      const std::string what = "texBind(" + std::to_string(unit) + ", " + std::to_string(texture) + ")";
      const int warnings = log.count("Trying to bind texture unit " + std::to_string(unit) + ", only " +
                                     std::to_string(units) + " units available on card");
      const int boundBefore = texBoundId();
      callFromRender(s, {unit, texture});
      EXPECT_TRUE(s->isInitialised()) << what;
      EXPECT_EQ(log.count("Trying to bind texture unit " + std::to_string(unit) + ", only " + std::to_string(units) +
                          " units available on card"),
                warnings + 1)
          << what;
      EXPECT_EQ(texBoundId(), boundBefore) << what;
      EXPECT_EQ(markerFault(), "") << what;
    }
  }
  // From a scene's init too: the program goes on, and every scene still draws.
  CScene* fromInit = probe("q", "V texBind(I,I)", std::vector<int32_t>{99, 0});
  EXPECT_TRUE(fromInit->isInitialised());
  EXPECT_EQ(markerFault(), "");
  EXPECT_TRUE(fromInit->render());
  EXPECT_EQ(markerFault(), "");
  // A unit the card has still binds, and leaves unit 0 active.
  callFromRender(s, {units - 1, held});
  EXPECT_EQ(texBoundId(), held);
  EXPECT_EQ(markerFault(), "");
  EXPECT_FALSE(log.mentions("OpenGL Error")) << allLines();
}

}  // namespace
