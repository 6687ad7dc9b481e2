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
std::string markerProgram() {
  return R"asm(
.static vb
.static sh
.static held 2
.static tex
.data texels -16776961 -65536
.data texQuad 0.0 0.0 -1.0 -1.0 0.0  1.0 0.0 1.0 -1.0 0.0  1.0 1.0 1.0 1.0 0.0  0.0 1.0 -1.0 1.0 0.0
.string vs "marker.vs"
.string vsPlain "v.vs"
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
)asm" + quadAndShader(1, "texQuad", 20, "sh", "fs") + R"asm(
    LITERAL held
    LITERAL vsPlain
    LITERAL fsColour
    NATIVE shLoad
    ASSIGNPOP
    LITERAL held+1
    LITERAL vsPlain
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
)asm" + clearTo("0.0", "0.0", "0.0") + R"asm(
    LITERAL sh
    DEREF
    NATIVE shBind
    LITERAL 0
    LITERAL tex
    DEREF
    NATIVE texBind
)asm" + kDrawQuad + "    RETURN\n";
}
// The marker's static "tex", a texture the probes do not hold.
constexpr int kMarkerTexture = 4;

class NativeSweepGLTest : public SceneGLFixture {
protected:
  void SetUp() override {
    SceneGLFixture::SetUp();
    writeFile("shaders/marker.vs", kMarkerVertexShader);
    marker = addProgramScene("marker", markerProgram());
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
    if (log.count("VM Error in scenes/marker") != errorsBefore) {
      // Say why: the lines the log has of the marker and of the call before it.
      fault += " the marker's render failed:";
      for (const std::string& line : log.lines())
        if (line.find("marker") != std::string::npos || line.find("VM ") != std::string::npos ||
            line.find("!!!") == 0 || line.find("warn") == 0)
          fault += " [" + line + "]";
    }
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
  const int markerTexture = marker->vm->memBase[kMarkerTexture];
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

// A hostile word: its name and its value for a probe scene (addresses and ids are the scene's);
// `everyPass`: also swept while the other words hold the probe's own ids, and given to every word
// at once unless `huge` (every side of a render target at the card's limit takes gigabytes).
struct Hostile {
  std::string name;
  std::function<int32_t(CScene*)> word;
  bool everyPass = false;
  bool huge = false;
};

int32_t bits(float f) { return std::bit_cast<int32_t>(f); }

std::vector<Hostile> hostileWords() {
  std::vector<Hostile> words;
  const std::vector<int32_t> everyPass = {-1, 0, 7, 8, 48, 99, 4096, 65536, INT_MAX, INT_MIN};
  auto plain = [&](const std::string& name, int32_t w) {
    const bool every = std::find(everyPass.begin(), everyPass.end(), w) != everyPass.end();
    words.push_back({name, [w](CScene*) { return w; }, every, w >= 4096});
  };
  for (int32_t w : {0, -1, 1, 2, 3, 4, 7, 8, 15, 16, 41, 47, 48, 99, 128, 191, 192, 255, 256, 4096, 65536, 1 << 24,
                    INT_MAX, INT_MIN, INT_MIN + 1})
    plain(std::to_string(w), w);
  // Ids of other kinds: visualiser values, GL state and blend ids, tweaks, GL enums.
  for (int32_t w : {51, 60, 100, 105, 107, 200, 201, 203, 205, 206, 209, 213, 300, 363, 364, 0x0DE1, 0x1702, 0x84C0 + 99,
                    0x8D40})
    plain("id " + std::to_string(w), w);
  const float inf = std::numeric_limits<float>::infinity();
  for (float f : {std::numeric_limits<float>::quiet_NaN(), inf, -inf, -0.0f, 1e30f, -1e30f, 0.5f, 1.0f, 1e-40f})
    words.push_back({"float " + std::to_string(f), [w = bits(f)](CScene*) { return w; }, std::isnan(f) || std::isinf(f)});
  // Addresses at and past the ends of memory.
  auto address = [&](const std::string& name, std::function<int32_t(CScene*)> at, bool every) {
    words.push_back({name, at, every});
  };
  address("block", [](CScene*) { return kBlock; }, false);
  address("memory end - 1", [](CScene* s) { return s->vm->memSize - 1; }, true);
  address("memory end - 16", [](CScene* s) { return s->vm->memSize - 16; }, false);
  address("memory end", [](CScene* s) { return s->vm->memSize; }, true);
  address("memory end + 1", [](CScene* s) { return s->vm->memSize + 1; }, false);
  // The probe's own resources, and ones it made and freed.
  const char* kinds[] = {"held texture", "own vertex buffer", "own shader", "own render texture",
                         "freed texture", "freed vertex buffer", "freed shader", "freed render texture"};
  for (int k = 0; k < 8; ++k) words.push_back({kinds[k], [k](CScene* s) { return s->vm->memBase[kLive + k]; }, k >= 4});
  return words;
}

// How the words around the hostile one are filled: ints with `intDefault` (floats 1.0, addresses a
// zeroed block); `allWords`: every word takes the hostile value.
struct Pass {
  std::string name;
  std::function<int32_t(CScene*)> intDefault;
  bool allWords = false;
};

// Every native of the registry, with each argument word in turn set to every hostile word while
// the others hold plain values: ints 0, then (for the shorter list) the probe's own texture and
// its own vertex buffer; then every word at once. After each call the engine's frame state and the marker are checked.
TEST_F(NativeSweepGLTest, EveryNativeWithHostileWordsLeavesTheEngineRendering) {
  const std::vector<Hostile> hostile = hostileWords();
  std::vector<Pass> passes = {{"other ints 0", [](CScene*) { return 0; }}};
  // Ids that natives take beside other ints: textures (texBind) and vertex buffers (vbRender).
  for (Live k : {kHeldTexture, kOwnVb})
    passes.push_back({"other ints live id " + std::to_string(k), [this, k](CScene* s) { return live(s, k); }});
  passes.push_back({"every word", nullptr, true});
  std::vector<std::string> faults;
  size_t calls = 0;
  const std::vector<VMNative> natives = vmsManager()->natives;  // the registry the engine fills
  ASSERT_EQ(natives.size(), size_t(VMN_NATIVE_COUNT));
  for (size_t id = 0; id < natives.size(); ++id) {
    const std::string& signature = natives[id].signature;
    const std::string letters = wordLetters(signature);
    ASSERT_EQ(int(letters.size()), vmnArgumentWords(signature)) << signature;
    ASSERT_LE(letters.size(), size_t(kArgWords)) << signature;
    CScene* s = probe("p" + std::to_string(id), signature);
    for (const Pass& pass : passes) {
      const bool first = &pass == &passes.front();
      // A native without arguments is called once.
      if (letters.empty() && !first) break;
      const size_t positions = pass.allWords ? 1 : std::max<size_t>(letters.size(), 1);
      for (size_t position = 0; position < positions; ++position) {
        for (size_t h = 0; h < (letters.empty() ? 1 : hostile.size()); ++h) {
          if (!first && !hostile[h].everyPass) continue;
          if (pass.allWords && hostile[h].huge) continue;
          if (!s->isInitialised()) s->initialise(true);
          ASSERT_TRUE(s->vm) << signature << "\n" << allLines();
          std::vector<int32_t> args;
          for (char letter : letters)
            args.push_back(pass.allWords ? hostile[h].word(s)
                           : letter == '*' ? kBlock
                           : letter == 'F' ? bits(1.0f)
                                           : pass.intDefault(s));
          std::string what = signature;
          if (!letters.empty() && !pass.allWords) {
            args[position] = hostile[h].word(s);
            what += " word " + std::to_string(position) + " = " + hostile[h].name + " (" + pass.name + ")";
          } else if (!letters.empty()) {
            what += " every word = " + hostile[h].name;
          }
          callFromRender(s, args);
          ++calls;
          std::string fault = markerFault();
          for (const std::string& line : log.lines())
            if (line.rfind("OpenGL Error", 0) == 0) fault += " " + line.substr(0, line.size() - 1);
          if (!fault.empty()) faults.push_back(what + ":" + fault);
          log.clear();  // each call's lines are checked here; counting over all of them would grow
        }
      }
    }
    s->kill();
    vis.loadedScenes.erase(std::find_if(vis.loadedScenes.begin(), vis.loadedScenes.end(),
                                        [&](const auto& p) { return p.get() == s; }));
  }
  std::string list;
  for (size_t i = 0; i < faults.size() && i < 60; ++i) list += faults[i] + "\n";
  EXPECT_TRUE(faults.empty()) << faults.size() << " of " << calls << " calls:\n" << list;
  EXPECT_GT(calls, size_t(VMN_NATIVE_COUNT) * hostile.size());
}

}  // namespace
