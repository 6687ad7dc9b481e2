// The native registry and the scene natives: the signatures and their ids, the stack words of
// every row, one table of bad arguments, hostile file names and the edge cases of the natives.
#include <algorithm>
#include <cmath>
#include <cstring>
#include <limits>
#include <iostream>
#include <random>

#include "SceneTestSupport.h"
#include "platform/Random.h"
#include "vm/VMExec.h"

namespace {

const char* const kSignatures[VMN_NATIVE_COUNT] = {
    "V assert(I)",
    "V print(*I,F)",
    "V printv(*I,Vector3)",
    "I xmlInt(*I,I)",
    "F xmlFloat(*I,F)",
    "V xmlString(*I,I,*I,*I)",
    "I jsInt(*I)",
    "F jsFloat(*I)",
    "V jsString(*I,I,*I)",
    "V jsExec(*I)",
    "I fileSize(*I)",
    "V fileRead(*I,*V,I,I)",
    "I vbCreate(I,I)",
    "V vbDestroy(I)",
    "*F vbLock(I)",
    "V vbUnLock(I)",
    "V vbRender(I,I,I,I)",
    "V getMatrix(I,*F[16])",
    "V setMatrix(I,*F[16])",
    "F sin(F)",
    "F cos(F)",
    "F tan(F)",
    "F atan(F)",
    "F atan2(F,F)",
    "F pow(F,F)",
    "F rand()",
    "I randint(I,I)",
    "*V malloc(I)",
    "V free(*V)",
    "I texLoad(*I)",
    "I texFromArray(I,I,*I)",
    "I texFromFloatArray(I,I,*F)",
    "I texFromFloatArray(I,I,I,*F)",
    "V texBind(I,I)",
    "V texDestroy(I)",
    "V texRenderBegin(I,I)",
    "V texRenderBegin(I,I,I)",
    "I texRenderEnd()",
    "V texRenderFinished(I)",
    "I shaderLoad(*I,*I)",
    "V shaderBind(I)",
    "V shaderUniform1(*I,F)",
    "V shaderUniform2(*I,F,F)",
    "V shaderUniform3(*I,F,F,F)",
    "V shaderUniform4(*I,F,F,F,F)",
    "V shaderDestroy(I)",
    "V sumViewport(*F)",
    "V sumViewport(*F,I,I)",
    "F visGetFloat(I)",
    "V visGetFloatv(I,*F)",
    "V visSetFloat(I,F)",
    "I visGetInt(I)",
    "V visSetInt(I,I)",
    "V visRenderChildToScreen(I,F)",
    "V visRenderChildToTexture(I,F,I,I)",
    "I visGetRenderedTexture()",
    "V glClear(F,F,F,F,I)",
    "I glGetInt(I)",
    "V glSetInt(I,I)",
    "V mbClear(*MetaBallVolume,I)",
    "I mbTriangleCount(*MetaBallVolume)",
    "I mbTriangulateN3V3(*MetaBallVolume,*N3V3,I)",
    "I mbValue(*MetaBallVolume,*Vector3)",
    "V mbBall(*MetaBallVolume,*Vector3,F,I)",
    "V mbLookupBall(*MetaBallVolume,*MetaBallLookup,*Vector3,F,I)",
    "V mbDisc(*MetaBallVolume,*Vector3,I,F,I)",
    "V mbLookupCreate(*MetaBallLookup,I)",
    "V mbLookupDestroy(*MetaBallLookup)",
    "V qSort(*I,*F,I)",
    "F cubicInterpFloat(F,F,F,F,F)",
};
const int kCheckTimeIds[] = {11, 29, 30, 31, 32, 33, 39, 46, 47, 60, 61};

// A scene whose program has a few static words and a heap; natives are called on its state.
class NativeTest : public SceneFixture {
protected:
  void SetUp() override {
    SceneFixture::SetUp();
    scene = addScene("s", ".static pad 16\n.func \"V init()\"\n    RETURN\n.func \"V kill()\"\n    RETURN\n",
                     "<Data><hex>0x10</hex><oct>-010</oct><empty></empty><name>f.bin</name>"
                     "<big>4294967295</big><jsk type=\"js\">40+2</jsk><up>../../outside.txt</up></Data>");
    scene->loadVM();
    ASSERT_NE(scene->vm, nullptr);
    s = scene->vm;
    ASSERT_EQ(s->errorFlag, 0);
  }

  // A closed text in a new heap block.
  int32_t text(const std::string& t) {
    const int32_t a = vmalloc(s, int32_t(t.size()) + 1);
    for (size_t i = 0; i < t.size(); ++i) s->memBase[a + int32_t(i)] = static_cast<unsigned char>(t[i]);
    s->memBase[a + int32_t(t.size())] = 0;
    return a;
  }
  int32_t block(int32_t words) {
    const int32_t a = vmalloc(s, words);
    std::fill(s->memBase + a, s->memBase + a + words, 0);
    return a;
  }

  // Calls native `id` with `args` (first argument deepest) above a sentinel word; answers the words
  // left above the sentinel, or fails the test when the sentinel moved.
  std::vector<int32_t> call(int id, const std::vector<int32_t>& args, bool keepsSentinel = true) {
    s->stackTop = s->stackBase;
    vmPushInt(s, 0x5A5A5A5A);
    for (int32_t w : args) vmPushInt(s, w);
    vmnRows()[id].fn(s);
    std::vector<int32_t> out;
    EXPECT_GE(vmStackDepth(s), 1) << kSignatures[id];
    if (vmStackDepth(s) < 1) return out;
    if (keepsSentinel) {
      EXPECT_EQ(s->stackBase[1], 0x5A5A5A5A) << kSignatures[id];
    }
    for (int32_t* p = s->stackBase + 2; p <= s->stackTop; ++p) out.push_back(*p);
    return out;
  }
  int32_t callInt(int id, const std::vector<int32_t>& args) {
    const std::vector<int32_t> out = call(id, args);
    EXPECT_EQ(out.size(), 1u) << kSignatures[id];
    return out.empty() ? 0 : out[0];
  }
  float callFloat(int id, const std::vector<int32_t>& args) { return asFloat(callInt(id, args)); }

  CScene* scene = nullptr;
  VMState* s = nullptr;
};

int argumentCount(const std::string& sig) {
  const std::string args = sig.substr(sig.find('(') + 1, sig.size() - sig.find('(') - 2);
  if (args.empty()) return 0;
  int n = 1;
  for (char c : args) n += c == ',';
  return n + (args.find("Vector3,") == 0 || args.find(",Vector3") != std::string::npos ? 2 : 0);
}

TEST_F(NativeTest, TheSeventySignaturesResolveToTheirIdsAndNearMissesDoNot) {
  const CVMManager* m = vmsManager();
  ASSERT_GE(m->natives.size(), size_t(VMN_NATIVE_COUNT));
  for (int id = 0; id < VMN_NATIVE_COUNT; ++id) {
    EXPECT_EQ(m->findNative(kSignatures[id]), id) << kSignatures[id];
    const bool checkTime = std::find(std::begin(kCheckTimeIds), std::end(kCheckTimeIds), id) != std::end(kCheckTimeIds);
    EXPECT_EQ(m->natives[size_t(id)].checkTime != 0, checkTime) << kSignatures[id];
  }
  for (const char* miss : {"V texBind(I, I)", "v texBind(I,I)", "V texBind(I,I) ", "V texbind(I,I)", "V texBind(I)",
                           "I texFromFloatArray(I,I,I,I,*F)", "F sin(I)", "sin(F)"})
    EXPECT_EQ(m->findNative(miss), -1) << miss;
  EXPECT_EQ(m->findNative("I texFromFloatArray(I,I,*F)"), 31);
  EXPECT_EQ(m->findNative("I texFromFloatArray(I,I,I,*F)"), 32);
}

// Every row, called with harmless arguments above a sentinel, leaves exactly its result word.
TEST_F(NativeTest, EveryRowLeavesTheStackDepthItsLettersSay) {
  const int32_t T = text("1"), A = block(8192), A2 = block(8192), P = block(3);
  for (int i = 0; i < 3; ++i) s->memBase[P + i] = fbits(0.5f);
  // A 2 x 2 x 2 metaball volume and a lookup record.
  const int32_t V = block(4), cells = block(8), L = block(2), L2 = block(2);
  s->memBase[V] = s->memBase[V + 1] = s->memBase[V + 2] = 2;
  s->memBase[V + 3] = cells;
  call(66, {L, 2});
  const int32_t vbA = callInt(12, {1, 3}), vbB = callInt(12, {2, 3});
  call(35, {4, 4});
  const int32_t rt = callInt(37, {});
  const int32_t shader = callInt(39, {T, T});
  const int32_t tex = callInt(29, {T});
  const int32_t freeMe = callInt(27, {4});
  const float f1 = 1.0f;
  const std::map<int, std::vector<int32_t>> args = {
      {0, {1}},           {1, {T, fbits(f1)}}, {2, {T, fbits(1), fbits(2), fbits(3)}}, {3, {T, 5}},
      {4, {T, fbits(f1)}}, {5, {A, 8, T, T}}, {6, {T}}, {7, {T}}, {8, {A, 8, T}}, {9, {T}}, {10, {T}},
      {11, {T, A, 0, 0}}, {12, {1, 3}}, {13, {vbA}}, {14, {vbB}}, {15, {vbB}}, {16, {vbB, 4, 0, 3}},
      {17, {0, A}}, {18, {0, A}}, {19, {fbits(f1)}}, {20, {fbits(f1)}}, {21, {fbits(f1)}}, {22, {fbits(f1)}},
      {23, {fbits(f1), fbits(f1)}}, {24, {fbits(2), fbits(3)}}, {25, {}}, {26, {0, 3}}, {27, {4}}, {28, {freeMe}},
      {29, {T}}, {30, {1, 1, A}}, {31, {1, 1, A}}, {32, {1, 1, 1, A}}, {33, {0, 0}}, {34, {tex}}, {35, {4, 4}},
      {36, {4, 4, 1}}, {37, {}}, {38, {rt}}, {39, {T, T}}, {40, {0}}, {41, {T, fbits(f1)}},
      {42, {T, fbits(f1), fbits(f1)}}, {43, {T, fbits(f1), fbits(f1), fbits(f1)}},
      {44, {T, fbits(f1), fbits(f1), fbits(f1), fbits(f1)}}, {45, {shader}}, {46, {A}}, {47, {A, 2, 2}},
      {48, {300}}, {49, {106, A}}, {50, {300, fbits(f1)}}, {51, {300}}, {52, {200, 0}}, {53, {0, fbits(0)}},
      {54, {0, fbits(0), 4, 4}}, {55, {}}, {56, {fbits(0), fbits(0), fbits(0), fbits(1), 0}}, {57, {0}},
      {58, {0, 0}}, {59, {V, 0}}, {60, {V}}, {61, {V, A, 0}}, {62, {V, P}}, {63, {V, P, fbits(f1), 0}},
      {64, {V, L, P, fbits(f1), 0}}, {65, {V, P, 0, fbits(f1), 0}}, {66, {L2, 2}}, {67, {L2}}, {68, {A, A2, 0}},
      {69, {fbits(0), fbits(1), fbits(2), fbits(3), fbits(0.5f)}}};
  ASSERT_EQ(args.size(), size_t(VMN_NATIVE_COUNT));
  for (const auto& [id, words] : args) {
    const std::string sig = kSignatures[id];
    ASSERT_EQ(int(words.size()), argumentCount(sig)) << sig;
    const std::vector<int32_t> out = call(id, words);
    EXPECT_EQ(s->errorFlag, 0) << sig << "\n" << log.text();
    EXPECT_EQ(out.size(), sig.rfind("V ", 0) == 0 ? 0u : 1u) << sig;
    s->errorFlag = 0;
  }
}

// Each native refuses what a hostile program can pass: the run fails (errorFlag) or, where the
// native only warns, the warning is logged and nothing else happens.
TEST_F(NativeTest, BadArgumentsFailTheRunOrWarn) {
  const int32_t T = text("k"), A = block(64), outside = s->memSize + 5;
  // An unclosed text: the last words of memory hold characters.
  const int32_t unclosed = s->memSize - 3;
  const std::vector<int32_t> saved(s->memBase + unclosed, s->memBase + s->memSize);
  auto unclose = [&] { std::fill(s->memBase + unclosed, s->memBase + s->memSize, 'x'); };
  auto restore = [&] { std::copy(saved.begin(), saved.end(), s->memBase + unclosed); };

  // Another scene's resources.
  CScene* other = addScene("o", ".func \"V init()\"\n    RETURN\n");
  other->loadVM();
  const int32_t foreignVb = gfx.vbCreate(other->vm, 1, 3);
  other->addVertexBuffer(foreignVb);
  const int32_t foreignShader = gfx.shaderLoad("a", "b");
  other->addShader(foreignShader);
  gfx.texRenderBegin(4, 4, false);
  const int32_t foreignRt = gfx.texRenderEnd();
  other->addRenderTexture(foreignRt);
  const int32_t foreignTex = gfx.texCreate(1, 1, 1, nullptr, false, "o");

  // A volume whose dimensions multiply to 2^60 x 10^9, which wraps 64 bits to 0 cells.
  const int32_t wrap = block(4);
  std::fill(s->memBase + wrap, s->memBase + wrap + 3, 1048576000);
  s->memBase[wrap + 3] = A;

  struct Case {
    const char* what;
    int id;
    std::vector<int32_t> args;
    const char* message;  // expected in the log
    bool fails;
  };
  const std::vector<Case> cases = {
      {"text outside memory", 1, {outside, 0}, "Memory address outside the VM's range", true},
      {"negative text address", 10, {-1}, "Memory address outside the VM's range", true},
      {"unclosed text", 1, {unclosed, 0}, "is not closed inside the VM's memory", true},
      {"unclosed key", 3, {unclosed, 0}, "is not closed inside the VM's memory", true},
      {"xmlString destination outside", 5, {outside, 4, T, T}, "vcheck failed", true},
      {"xmlString words past the end", 5, {s->memSize - 1, 100, T, text("abcdef")}, "vcheck failed", true},
      {"jsString destination outside", 8, {-7, 4, T}, "vcheck failed", true},
      {"fileRead negative count", 11, {T, A, 0, -1}, "Negative count", true},
      {"fileRead negative offset", 11, {T, A, -1, 1}, "Negative offset", true},
      {"fileRead destination outside", 11, {T, s->memSize - 1, 0, 2}, "vcheck failed", true},
      {"vbCreate bad format", 12, {9, 3}, "Unknown vertex format 9", true},
      {"vbCreate negative count", 12, {1, -3}, "Negative vertex count", true},
      {"vbCreate more floats than memory", 12, {1, 0x7FFFFFFF}, "Cannot create a vertex buffer of 2147483647", true},
      {"vbDestroy foreign id", 13, {foreignVb}, "Unknown Vertex Buffer", true},
      {"vbLock foreign id", 14, {foreignVb}, "Unknown Vertex Buffer", true},
      {"vbUnLock foreign id", 15, {foreignVb}, "Unknown Vertex Buffer", false},
      {"vbRender foreign id", 16, {foreignVb, 4, 0, 3}, "Unknown Vertex Buffer", true},
      {"getMatrix selector 3", 17, {3, A}, "Matrix selector 3 is outside 0 to 2", true},
      {"setMatrix selector -1", 18, {-1, A}, "Matrix selector -1 is outside 0 to 2", true},
      {"getMatrix floats past the end", 17, {0, s->memSize - 15}, "vcheck failed", true},
      {"qSort negative count", 68, {A, A, -2}, "Negative count", true},
      {"qSort keys outside", 68, {A, s->memSize - 1, 4}, "vcheck failed", true},
      {"texFromArray negative width", 30, {-1, 4, A}, "Negative width", true},
      {"texFromArray larger than memory", 30, {100000, 100000, A}, "vcheck failed", true},
      {"texFromArray wider than the card", 30, {2049, 0, A}, "Texture of 2049 x 0 x 1 texels is larger than the card takes (2048)", false},
      {"texFromFloatArray higher than the card", 31, {0, 65536, A}, "is larger than the card takes", false},
      {"texFromFloatArray 3D deeper than the card", 32, {0, 0, 2049, A}, "Texture of 0 x 0 x 2049 texels", false},
      {"texFromFloatArray past the end", 31, {2, 2, s->memSize - 15}, "vcheck failed", true},
      {"texFromFloatArray 3D negative depth", 32, {1, 1, -1, A}, "Negative depth", true},
      {"texRenderFinished foreign id", 38, {foreignRt}, "Texture ID", false},
      {"shaderBind foreign id", 40, {foreignShader}, "Program #", false},
      {"shaderDestroy foreign id", 45, {foreignShader}, "Shader #", false},
      {"uniform name outside", 41, {outside, 0}, "vcheck failed", true},
      {"sumViewport outside", 46, {outside}, "vcheck failed", true},
      {"sumViewport no columns", 47, {A, 0, 1}, "sumViewport grid 0 x 1 is empty", true},
      {"sumViewport grid past the end", 47, {s->memSize - 100, 10, 10}, "vcheck failed", true},
      {"visGetFloatv destination short", 49, {107, s->memSize - 4095}, "vcheck failed", true},
      {"visGetFloatv unknown id", 49, {100, A}, "Unknown id in visGetFloatv(100, ...)", false},
      {"mbClear volume outside", 59, {outside, 0}, "vcheck failed", true},
      {"assert", 0, {0}, "VM ASSERTION FAILED at op", true},
      {"qSort arrays overlap", 68, {A, A + 1, 4}, "qSort index and key arrays overlap", true},
      {"sumViewport grid past 64 bits", 47, {A, INT32_MAX, INT32_MAX}, "vcheck failed", true},
      {"texFromFloatArray 3D past 64 bits", 32, {INT32_MAX, INT32_MAX, INT32_MAX, A}, "vcheck failed", true},
      {"metaball volume wrapping to 0 cells", 61, {wrap, A, 0}, "larger than the VM's memory", true},
  };
  for (const Case& c : cases) {
    unclose();
    (void)log;
    const std::string before = log.text();
    call(c.id, c.args);
    restore();
    const std::string added = log.text().substr(before.size());
    EXPECT_EQ(s->errorFlag != 0, c.fails) << c.what << "\n" << added;
    EXPECT_NE(added.find(c.message), std::string::npos) << c.what << "\n" << added;
    s->errorFlag = 0;
  }
  // A refused vertex buffer left no record behind.
  EXPECT_TRUE(scene->ownedVertexBuffers.empty());
  // Foreign resources are untouched; texBind of a foreign texture binds nothing.
  EXPECT_TRUE(gfx.vbs.count(foreignVb));
  EXPECT_TRUE(gfx.shaders.count(foreignShader));
  EXPECT_TRUE(gfx.renderTextures.count(foreignRt));
  call(33, {0, foreignTex});
  EXPECT_EQ(gfx.boundTexture, 0);
  const int32_t own = callInt(30, {1, 1, A});
  call(33, {0, own});
  EXPECT_EQ(gfx.boundTexture, own);
  EXPECT_EQ(s->errorFlag, 0);

  // Too few stack words for any row: the run fails before the native reads below the stack.
  for (int id : {1, 2, 5, 12, 47, 54, 61, 64, 69}) {
    s->stackTop = s->stackBase;
    vmPushInt(s, 0);
    vmnRows()[id].fn(s);
    EXPECT_EQ(s->errorFlag, 1) << kSignatures[id];
    EXPECT_EQ(s->stackTop, s->stackBase + 1) << kSignatures[id];
    s->errorFlag = 0;
  }
  EXPECT_TRUE(logged("Native V printv(*I,Vector3) needs 4 stack words, the stack holds 1"));
}

// A program without a scene (the start-up block runs before its scene is set) or an engine without
// graphics or a texture cache fails the natives that need them instead of reaching through none.
TEST_F(NativeTest, MissingPartsOfTheEngineFailTheRun) {
  const int32_t key = text("hex");
  scene->vm->owner = nullptr;
  call(3, {key, 0});
  EXPECT_EQ(s->errorFlag, 1);
  EXPECT_TRUE(logged("Native called by a program without a scene"));
  s->errorFlag = 0;
  EXPECT_EQ(callFloat(19, {fbits(0.0f)}), 0.0f);  // natives that need no scene still work
  scene->vm->owner = scene;
  vis.graphics = nullptr;
  vis.textures = nullptr;
  for (int id : {56, 29}) {
    call(id, id == 56 ? std::vector<int32_t>{0, 0, 0, 0, 0} : std::vector<int32_t>{key});
    EXPECT_EQ(s->errorFlag, 1) << kSignatures[id];
    s->errorFlag = 0;
  }
  EXPECT_TRUE(logged("Native needs the graphics layer, which is not available"));
  EXPECT_TRUE(logged("Native needs the texture cache, which is not available"));
}

TEST_F(NativeTest, TextsInMemory) {
  const int32_t a = block(8);
  ASSERT_TRUE(vmnSetString(s, a, 4, "abcdef"));
  EXPECT_EQ(std::vector<int32_t>(s->memBase + a, s->memBase + a + 5), (std::vector<int32_t>{'a', 'b', 'c', 0, 0}));
  s->memBase[a + 1] = 77;
  ASSERT_TRUE(vmnSetString(s, a, 0, "abc"));
  EXPECT_EQ(s->memBase[a], 0);
  EXPECT_EQ(s->memBase[a + 1], 77);  // one word only
  ASSERT_TRUE(vmnSetString(s, a, 8, std::string(1, char(233))));
  EXPECT_EQ(s->memBase[a], -23);
  std::string t;
  ASSERT_TRUE(vmnGetString(s, a, t));
  EXPECT_EQ(t, std::string(1, char(233)));
  s->memBase[a] = 'h';
  s->memBase[a + 1] = 'i';
  s->memBase[a + 2] = 256;
  s->memBase[a + 3] = 'j';
  ASSERT_TRUE(vmnGetString(s, a, t));
  EXPECT_EQ(t, "hi");
  EXPECT_FALSE(vmnSetString(s, s->memSize - 1, 3, "ab"));
  EXPECT_EQ(s->errorFlag, 1);
}

TEST_F(NativeTest, LongTextsCostTheRunTime) {
  // A short text is free; a long one counts its length towards the next time test.
  const int32_t a = block(200001);
  for (int32_t i = 0; i < 200000; ++i) s->memBase[a + i] = 'x';
  s->memBase[a + 200000] = 0;
  s->memBase[a + 10] = 0;
  std::string t;
  const int64_t before = s->vmExec->bulkWords;
  ASSERT_TRUE(vmnGetString(s, a, t));
  EXPECT_EQ(s->vmExec->bulkWords, before);
  s->memBase[a + 10] = 'x';
  ASSERT_TRUE(vmnGetString(s, a, t));
  EXPECT_EQ(t.size(), 200000u);
  EXPECT_EQ(s->vmExec->bulkWords, before + 200000);
}

TEST_F(NativeTest, SceneDataAndScriptValues) {
  struct Case {
    int id;
    const char* key;
    int32_t def;
    int32_t expected;
  };
  for (const Case& c : std::vector<Case>{{3, "hex", 5, 16},
                                          {3, "oct", 5, -8},
                                          {3, "empty", 5, 5},
                                          {3, "missing", 7, 7},
                                          {3, "big", 0, -1},
                                          {3, "jsk", 0, 42},
                                          {6, "0x20", 0, 32},
                                          {6, "'-7'", 0, -7},
                                          {6, "''", 0, 0}})
    EXPECT_EQ(callInt(c.id, c.id == 3 ? std::vector<int32_t>{text(c.key), c.def} : std::vector<int32_t>{text(c.key)}),
              c.expected)
        << c.key;
  EXPECT_EQ(callFloat(4, {text("hex"), fbits(2.5f)}), 16.0f);  // atof reads hexadecimal too
  EXPECT_EQ(callFloat(4, {text("empty"), fbits(2.5f)}), 2.5f);
  EXPECT_EQ(callFloat(7, {text("1.5*3")}), 4.5f);
  const int32_t dest = block(16);
  call(5, {dest, 16, text("missing"), text("dflt")});
  std::string t;
  ASSERT_TRUE(vmnGetString(s, dest, t));
  EXPECT_EQ(t, "dflt");
  call(8, {dest, 3, text("'xyz'")});
  ASSERT_TRUE(vmnGetString(s, dest, t));
  EXPECT_EQ(t, "xy");
  call(9, {text("var fromScene = 9;")});
  EXPECT_EQ(script.evaluate("fromScene"), "9");
  EXPECT_EQ(s->errorFlag, 0) << log.text();
  // A script error is the script object's: the native goes on with the empty text.
  EXPECT_EQ(callInt(6, {text("(")}), 0);
  EXPECT_EQ(s->errorFlag, 0);
  EXPECT_TRUE(logged("JS Error"));
}

TEST_F(NativeTest, FilesAreReadThroughTheSceneAndOnlyWhatTheFileHas) {
  writeFile("data/f.bin", std::string("\x01\x00\x00\x00\x02\x00\x00\x00\x03\x00\x00\x00", 12));
  EXPECT_EQ(callInt(10, {text("f.bin")}), 3);
  EXPECT_EQ(callInt(10, {text("xml://name")}), 3);
  EXPECT_TRUE(logged("File Size Request 'data/f.bin'"));
  const int32_t dest = block(4);
  std::fill(s->memBase + dest, s->memBase + dest + 4, -1);
  call(11, {text("f.bin"), dest, 1, 2});
  EXPECT_EQ(std::vector<int32_t>(s->memBase + dest, s->memBase + dest + 4), (std::vector<int32_t>{2, 3, -1, -1}));
  EXPECT_FALSE(logged("Read of 'data/f.bin' failed"));
  std::fill(s->memBase + dest, s->memBase + dest + 4, -1);
  call(11, {text("f.bin"), dest, 1, 3});
  EXPECT_TRUE(logged("Read of 'data/f.bin' failed. 12 bytes requested (at offset 4), file only 12 long"));
  EXPECT_EQ(std::vector<int32_t>(s->memBase + dest, s->memBase + dest + 4), (std::vector<int32_t>{2, 3, -1, -1}));
  call(11, {text("f.bin"), dest, 7, 1});  // offset beyond the end: nothing copied
  EXPECT_EQ(s->memBase[dest], 2);
  EXPECT_EQ(s->errorFlag, 0);
  call(11, {text("nothere.bin"), dest, 0, 1});
  EXPECT_EQ(s->errorFlag, 1);
  EXPECT_TRUE(logged("Unable to load 'data/nothere.bin'"));
  s->errorFlag = 0;
  // A zero count touches nothing, not even the file.
  call(11, {text("nothere.bin"), s->memSize - 1, 0, 0});
  EXPECT_EQ(s->errorFlag, 0);
}

// Names built to leave the file system never reach a file outside it.
TEST_F(NativeTest, HostileNamesNeverReachAFileOutsideTheFileSystem) {
  const std::string sentinel = std::filesystem::absolute("outside.txt").string();
  std::ofstream(sentinel) << "SENTINELSENTINEL";
  std::ofstream(base + "../outside.txt") << "SENTINELSENTINEL";
  const int32_t dest = block(4);
  const std::vector<std::string> names = {"../outside.txt",        "../../outside.txt",         sentinel,
                                          "file://" + sentinel,     "file://../outside.txt",     "xml://up",
                                          "js://'../../outside.txt'", "js://'" + sentinel + "'"};
  for (const std::string& name : names) {
    EXPECT_EQ(callInt(10, {text(name)}), 0) << name;
    s->errorFlag = 0;
    std::fill(s->memBase + dest, s->memBase + dest + 4, 0);
    call(11, {text(name), dest, 0, 4});
    EXPECT_EQ(s->errorFlag, 1) << name;
    s->errorFlag = 0;
    EXPECT_EQ(s->memBase[dest], 0) << name;
  }
}

TEST_F(NativeTest, VisualiserValues) {
  vis.tweaks[0] = 2.5f;
  vis.tweaks[1] = 2.4f;
  vis.tweaks[2] = -0.7f;
  vis.tweaks[3] = -2.5f;
  const int32_t expected[4] = {3, 2, 0, -2};
  for (int i = 0; i < 4; ++i) {
    EXPECT_EQ(callInt(51, {300 + i}), expected[i]);
    EXPECT_EQ(callFloat(48, {300 + i}), vis.tweaks[size_t(i)]);
  }
  EXPECT_EQ(callFloat(48, {105}), 0.0f);
  EXPECT_TRUE(logged("Unknown id in visGetFloat(105)"));
  EXPECT_EQ(callInt(51, {100}), 0);
  EXPECT_TRUE(logged("Unknown id in visGetInt(100)"));
  call(50, {364, fbits(7.9f)});
  EXPECT_TRUE(logged("Unknown id in vmnVisSetFloat(id=364, val=7)"));
  call(50, {363, fbits(7.9f)});
  EXPECT_EQ(vis.tweaks[63], 7.9f);
  call(52, {201, 4});
  EXPECT_TRUE(logged("Unknown id in visSetInt(id=201, val=4)"));

  vis.windowWidth = 640;
  vis.windowHeight = 0;
  EXPECT_EQ(callFloat(48, {60}), std::numeric_limits<float>::infinity());
  vis.windowWidth = 0;
  EXPECT_EQ(callFloat(48, {60}), 0.0f);
  EXPECT_TRUE(logged("NaN Value created in visGetFloat(60)"));
  vis.renderWidth = 300;
  vis.renderHeight = 150;
  EXPECT_EQ(callFloat(48, {60}), 2.0f);

  vis.timePass = 0.04f;
  EXPECT_EQ(callFloat(48, {51}), 0.04f);
  vis.renderJobs.push_back(std::make_unique<RenderJob>());
  EXPECT_EQ(callFloat(48, {51}), 0.04f);  // a job with time step 0
  vis.renderJobs.back()->timeStep = 0.02f;
  EXPECT_EQ(callFloat(48, {51}), 0.02f);
  vis.renderJobs.clear();

  call(52, {200, 7});
  EXPECT_EQ(scene->finished, 1);
  EXPECT_EQ(callInt(51, {200}), 1);
  call(52, {200, 0});
  EXPECT_EQ(callInt(51, {200}), 0);

  // Without an analyser the sound values read 0 and the arrays are zeroed.
  EXPECT_EQ(callFloat(48, {100}), 0.0f);
  const int32_t dest = block(512);
  std::fill(s->memBase + dest, s->memBase + dest + 512, -1);
  call(49, {106, dest});
  EXPECT_EQ(s->memBase[dest + 511], 0);
  EXPECT_EQ(s->errorFlag, 0);
}

TEST_F(NativeTest, ArithmeticAndSorting) {
  EXPECT_FLOAT_EQ(callFloat(19, {fbits(1.0f)}), float(std::sin(1.0)));
  EXPECT_FLOAT_EQ(callFloat(22, {fbits(1.0f)}), float(std::atan(1.0)));
  EXPECT_FLOAT_EQ(callFloat(23, {fbits(1.0f), fbits(-1.0f)}), float(std::atan2(1.0, -1.0)));
  EXPECT_EQ(callFloat(24, {fbits(2.0f), fbits(10.0f)}), 1024.0f);
  for (float t : {0.0f, 1.0f}) {
    const float r = callFloat(69, {fbits(7), fbits(3), fbits(-4), fbits(9), fbits(t)});
    EXPECT_EQ(r, t == 0 ? 3.0f : -4.0f);
  }
  for (int i = 0; i < 50; ++i) {
    EXPECT_EQ(callInt(26, {5, 5}), 5);
    const int32_t r = callInt(26, {0, 3});
    EXPECT_TRUE(r >= 0 && r <= 3) << r;
    EXPECT_EQ(callInt(26, {5, 4}), 5);                       // empty range: low
    EXPECT_EQ(callInt(26, {INT32_MIN, INT32_MAX}) >= INT32_MIN, true);  // no overflow
  }
  // rand: exactly 0 and 1 at the generator's ends.
  for (int want : {0, ENGINE_RAND_MAX}) {
    uint32_t seed = 0;
    while (true) {
      engineSrand(seed);
      if (engineRand() == want) break;
      ++seed;
    }
    engineSrand(seed);
    EXPECT_EQ(callFloat(25, {}), want == 0 ? 0.0f : 1.0f);
  }

  const int32_t index = block(3), keys = block(3);
  const float k[3] = {1.0f, 3.0f, 2.0f};
  std::memcpy(s->memBase + keys, k, sizeof k);
  call(68, {index, keys, 3});
  EXPECT_EQ(std::vector<int32_t>(s->memBase + index, s->memBase + index + 3), (std::vector<int32_t>{1, 2, 0}));
}

// The quadratic case of the sort (equal or sorted keys) stops at the run's time instead of hanging.
TEST_F(NativeTest, SortOfLongSortedKeysIsLargeButBounded) {
  const int32_t n = 200000;
  const int32_t index = block(n), keys = block(n);
  for (int32_t i = 0; i < n; ++i) s->memBase[keys + i] = fbits(float(i));
  // The clock jumps past the limit while the sort works: it gives up with an error.
  struct Advance {
    static uint32_t read(void* self) { return (*static_cast<uint32_t*>(self) += 1); }
  };
  uint32_t now = 0;
  clock.reset();
  sysSetTickSource(Advance::read, &now);
  call(68, {index, keys, n});
  sysSetTickSource(nullptr, nullptr);
  clock = std::make_unique<FakeClock>(1000);
  clock_ = clock.get();
  EXPECT_EQ(s->errorFlag, 1);
  EXPECT_TRUE(logged("qSort of 200000 keys ran out of time"));
  s->errorFlag = 0;
  // A stop request (a stop signal) ends the sort at once, unblamed: the run ends with it (before:
  // "qSort of 5000 keys ran out of time", a program error in the program's last frame).
  vmStopAllRuns();
  call(68, {index, keys, 5000});
  vmStopCleared();
  EXPECT_EQ(s->errorFlag, 0);
  EXPECT_FALSE(logged("qSort of 5000 keys ran out of time"));
  // A small sorted array sorts (descending) well within the time.
  call(68, {index, keys, 1000});
  EXPECT_EQ(s->errorFlag, 0);
  EXPECT_EQ(s->memBase[index], 999);
  EXPECT_EQ(s->memBase[index + 999], 0);
}

TEST_F(NativeTest, ResourcesAreRecordedWithTheScene) {
  const int32_t vb = callInt(12, {1, 4});
  EXPECT_EQ(scene->ownedVertexBuffers, std::vector<int>{vb});
  const int32_t p = callInt(14, {vb});
  EXPECT_EQ(reinterpret_cast<float*>(s->memBase + p), reinterpret_cast<float*>(s->memBase + gfx.vbs[vb].word));
  // A locked buffer refuses to be destroyed: the run fails and the scene keeps the id.
  call(13, {vb});
  EXPECT_EQ(s->errorFlag, 1);
  EXPECT_EQ(scene->ownedVertexBuffers, std::vector<int>{vb});
  s->errorFlag = 0;
  call(15, {vb});
  call(13, {vb});
  EXPECT_EQ(s->errorFlag, 0);
  EXPECT_TRUE(scene->ownedVertexBuffers.empty());

  // An empty render-texture stack ends with 0, which the scene records.
  EXPECT_EQ(callInt(37, {}), 0);
  EXPECT_EQ(scene->ownedRenderTextures, std::vector<int>{0});
  call(38, {0});
  EXPECT_TRUE(scene->ownedRenderTextures.empty());

  // Caps: a scene holds at most 64 render textures.
  for (size_t i = 0; i < SCENE_MAX_RENDER_TEXTURES; ++i) {
    call(35, {4, 4});
    call(37, {});
  }
  EXPECT_EQ(s->errorFlag, 0);
  call(35, {4, 4});
  call(37, {});
  EXPECT_EQ(s->errorFlag, 1);
  EXPECT_TRUE(logged("[s] Too many render textures (64)"));
  s->errorFlag = 0;
  // ... and at most 4096 vertex buffers.
  for (size_t i = 0; i < SCENE_MAX_VERTEX_BUFFERS; ++i) call(12, {1, 1});
  EXPECT_EQ(s->errorFlag, 0);
  EXPECT_EQ(scene->ownedVertexBuffers.size(), SCENE_MAX_VERTEX_BUFFERS);
  call(12, {1, 1});
  EXPECT_EQ(s->errorFlag, 1);
  EXPECT_EQ(scene->ownedVertexBuffers.size(), SCENE_MAX_VERTEX_BUFFERS);
  EXPECT_TRUE(logged("[s] Too many vertex buffers (4096)"));
  s->errorFlag = 0;

  const int32_t sh = callInt(39, {text("v.vs"), text("xml://name")});
  EXPECT_EQ(scene->ownedShaders, std::vector<int>{sh});
  EXPECT_EQ(gfx.shaderPaths.back(), "shaders/f.bin");
  EXPECT_EQ(gfx.shaderPaths[gfx.shaderPaths.size() - 2], "shaders/v.vs");
  call(45, {sh});
  EXPECT_TRUE(scene->ownedShaders.empty());
}

// Child render jobs are asked for only inside the render call of the top job's scene.
TEST_F(NativeTest, ChildJobsOutsideTheRenderCallAreIgnored) {
  call(53, {0, fbits(0.1f)});
  call(54, {1, fbits(0.1f), 64, 64});
  EXPECT_TRUE(vis.renderJobs.empty());
  EXPECT_EQ(s->errorFlag, 0);
  EXPECT_EQ(count("outside the scene's render call ignored"), 2);
  // The top job being the scene's own is not enough: outside its render call (an init, a step or
  // an input call of a scene on show) no job is pushed either.
  vis.renderJobs.push_back(std::make_unique<RenderJob>());
  vis.renderJobs.back()->sceneId = scene->id;
  call(53, {0, fbits(0.1f)});
  EXPECT_EQ(vis.renderJobs.size(), 1u);
  EXPECT_EQ(s->errorFlag, 0);
  // The same warning from the same scene again: counted, not written again.
  EXPECT_EQ(count("outside the scene's render call ignored"), 2);
  vis.renderJobs.clear();
}

// The picture of a child job belongs to the scene that asks for it: it binds, it can be finished,
// and one left unfinished is freed with the scene.
TEST_F(NativeTest, ARenderedChildTextureBelongsToTheSceneThatAsksForIt) {
  gfx.texRenderBegin(8, 8, false);
  vis.lastRenderedTexture = gfx.texRenderEnd();
  const int32_t picture = callInt(55, {});
  EXPECT_EQ(picture, vis.lastRenderedTexture);
  EXPECT_EQ(callInt(55, {}), picture);  // asked twice, recorded once
  EXPECT_EQ(scene->ownedRenderTextures, std::vector<int>{picture});
  call(33, {0, picture});
  EXPECT_EQ(gfx.boundTexture, picture);
  call(38, {picture});
  EXPECT_TRUE(gfx.renderTextures.empty());
  EXPECT_TRUE(scene->ownedRenderTextures.empty());

  gfx.texRenderBegin(8, 8, false);
  vis.lastRenderedTexture = gfx.texRenderEnd();
  callInt(55, {});
  scene->freeResources();
  EXPECT_TRUE(gfx.renderTextures.empty());
  EXPECT_TRUE(logged("[s] Automatically freeing renderable texture"));
  EXPECT_FALSE(logged("Texture ID"));
}

}  // namespace

namespace {

// Hostile programs: every row called many times with words drawn from what a program can pass
// (small and extreme ints, float bits, addresses inside, at the end of and outside memory, texts
// with and without an end). Nothing may crash (the sanitizer build runs this too), the stack top
// never goes below the word under the arguments, and a call that succeeds leaves exactly its
// result word.
TEST_F(NativeTest, RandomArgumentsNeverBreakTheStackOrMemory) {
  std::mt19937 rng(19);
  const int32_t area = block(4096);
  for (int i = 0; i < 4096; ++i) s->memBase[area + i] = int32_t(rng() % 5 == 0 ? 0 : 32 + rng() % 90);
  const int32_t memSize = s->memSize;
  auto word = [&]() -> int32_t {
    switch (rng() % 9) {
      case 0: return int32_t(rng() % 8) - 2;
      case 1: return int32_t(rng() % 400);
      case 2: return area + int32_t(rng() % 4096);
      case 3: return memSize - 1 - int32_t(rng() % 4);
      case 4: return memSize + int32_t(rng() % 4);
      case 5: return rng() % 2 ? INT32_MIN : INT32_MAX;
      case 6: return fbits(float(int(rng() % 2000) - 1000) / 64.0f);
      case 7: return 300 + int32_t(rng() % 70);
      default: return -int32_t(rng() % 100000);
    }
  };
  for (int n = 0; n < 8000; ++n) {
    const int id = int(rng() % VMN_NATIVE_COUNT);
    if (id == 27 || id == 12) continue;  // allocations of any size are the memory manager's tests
    const std::string sig = kSignatures[id];
    const int words = argumentCount(sig);
    std::vector<int32_t> args;
    for (int w = 0; w < words; ++w) args.push_back(word());
    s->errorFlag = 0;
    std::vector<int32_t> out;
    try {
      out = call(id, args, false);  // random addresses may name the stack itself
    } catch (...) {
      ADD_FAILURE() << sig;
      for (int32_t a : args) std::cerr << a << " ";
      throw;
    }
    if (s->errorFlag == 0) {
      EXPECT_EQ(out.size(), sig.rfind("V ", 0) == 0 ? 0u : 1u) << sig;
    }
    vis.renderJobs.clear();
  }
  s->errorFlag = 0;
  s->stackTop = s->stackBase;
}

}  // namespace
