/*
 * Sets up the scene-drawing fixture on top of the render fixture. SetUp resets and starts the VM
 * manager, sends its printing to the log, mounts the virtual file system on the current folder,
 * writes the two show shaders and loads them into showShader. It then clears the log so each test
 * sees only its own lines. TearDown releases the render utilities before the VM manager and file
 * system. The vertex helpers build float arrays, attribute by attribute with the position last,
 * for fill to copy through a buffer lock.
 */
#include "SceneDrawFixture.h"

#include <fstream>
#include <filesystem>

#include "foundation/fileSystem.h"
#include "tools/vmasm/VMAsm.h"
#include "vm/VM.h"

namespace {

// The uniform picks which attribute becomes the colour, compared against half-way thresholds so a
// value from 0 to 4 selects cleanly; the fragment shader drops w and forces alpha to 1.
const char* const kShowVert = R"(
uniform float which;
varying vec4 v;
void main() {
  gl_Position = gl_Vertex;
  if (which < 0.5) v = gl_MultiTexCoord0;
  else if (which < 1.5) v = gl_Color;
  else if (which < 2.5) v = vec4(gl_Normal, 1.0);
  else if (which < 3.5) v = gl_MultiTexCoord1;
  else v = gl_MultiTexCoord2;
}
)";
const char* const kShowFrag = R"(
varying vec4 v;
void main() { gl_FragColor = vec4(v.xyz, 1.0); }
)";

}  // namespace

void SceneDrawTest::SetUp() {
  RenderTest::SetUp();
  // Stops if the base set-up failed fatally, so no VM or file system is started without a window.
  if (HasFatalFailure()) return;
  vmsResetForTests();
  vmsInit();
  vmsSetPrintCallback(&logCallback);
  vfileResetForTests();
  std::filesystem::create_directories("shaders");
  vfileInit(std::filesystem::current_path().string() + "/");
  writeShader("show.vert", kShowVert);
  writeShader("show.frag", kShowFrag);
  showShader = shaderLoad("shaders/show.vert", "shaders/show.frag");
  ASSERT_NE(showShader, 0);
  // Drops the load and compile lines so tests that count log lines start from zero.
  log.clear();
}

void SceneDrawTest::TearDown() {
  renderUtilsResetForTests();  // buffers go while their programs live
  vmsResetForTests();
  vfileResetForTests();
  RenderTest::TearDown();
}

VMState* SceneDrawTest::loadProgram() {
  std::string error;
  std::vector<int32_t> words =
      vmasm::assemble(".static scratch 16\n.func \"V t()\"\n    RETURN\n", &error);
  EXPECT_FALSE(words.empty()) << error;
  VMState* s = vmCreate(words.data(), int32_t(words.size()));
  EXPECT_EQ(s->errorFlag, 0);
  return s;
}

void SceneDrawTest::writeShader(const std::string& name, const std::string& text) {
  std::ofstream("shaders/" + name, std::ios::binary) << text;
  vfileGetFileSystem()->addFile("shaders/" + name);
}

std::vector<float> SceneDrawTest::vertex(int format, float x, float y) {
  std::vector<float> v;
  auto add = [&v](const float* p, int n) { v.insert(v.end(), p, p + n); };
  const float position[3] = {x, y, 0.0f};
  // Attributes come before the position, in the order of the format's name; T2N3V3 at (1, 0) gives
  // 0.2, 0.4, 0.7, 0.8, 0.9, 1, 0, 0.
  switch (format) {
    case V3: break;
    case T2V3: add(kTex0, 2); break;
    case N3V3: add(kNormal, 3); break;
    case T2N3V3: add(kTex0, 2); add(kNormal, 3); break;
    case T2C4N3V3: add(kTex0, 2); add(kColour, 4); add(kNormal, 3); break;
    case T3T3T3N3V3: add(kTex0, 3); add(kTex1, 3); add(kTex2, 3); add(kNormal, 3); break;
  }
  add(position, 3);
  return v;
}

std::vector<float> SceneDrawTest::quad(int format, float x0, float y0, float x1, float y1) {
  std::vector<float> out;
  for (auto [x, y] : {std::pair{x0, y0}, std::pair{x1, y0}, std::pair{x1, y1}, std::pair{x0, y1}}) {
    std::vector<float> v = vertex(format, x, y);
    out.insert(out.end(), v.begin(), v.end());
  }
  return out;
}

void SceneDrawTest::fill(int id, const std::vector<float>& floats) {
  float* p = vbLock(id);
  ASSERT_NE(p, nullptr);
  std::copy(floats.begin(), floats.end(), p);
  vbUnLock(id);
}
