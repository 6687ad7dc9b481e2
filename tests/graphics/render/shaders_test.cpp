// The shader cache: sharing by the exact pair, expiry on the fake clock, failures that log the
// driver's info log, sampler units proven by pixels, and the sampler scan as a table.
#include "SceneDrawFixture.h"

#include "graphics/glib.h"
#include "platform/Clock.h"

namespace {

const char* const kPassVert = "void main() { gl_Position = gl_Vertex; }\n";
const char* const kRedFrag = "void main() { gl_FragColor = vec4(1.0, 0.0, 0.0, 1.0); }\n";
const char* const kSamplersFrag =
    "uniform sampler2D a;\nuniform sampler2D b;\n"
    "void main() {\n  vec2 c = vec2(0.5);\n"
    "  gl_FragColor = vec4(texture2D(a, c).r, texture2D(b, c).g, texture2D(b, c).b, 1.0);\n}\n";

class ShaderTest : public SceneDrawTest {
protected:
  // "shaders/pass.vert" + "shaders/red.frag", loaded once: the program drawing everything red.
  int loadRed() {
    writeShader("pass.vert", kPassVert);
    writeShader("red.frag", kRedFrag);
    return shaderLoad("shaders/pass.vert", "shaders/red.frag");
  }
};

TEST_F(ShaderTest, PairsAreSharedByExactNamesAndCounted) {
  int a = loadRed();
  writeShader("red.vert", kPassVert);
  ASSERT_NE(a, 0);
  EXPECT_EQ(shaderLoad("shaders/pass.vert", "shaders/red.frag"), a);
  EXPECT_TRUE(log.contains("Re-using shader " + std::to_string(a) +
                           " (shaders/pass.vert, shaders/red.frag)\n"));
  EXPECT_EQ(shaderPrograms.at(unsigned(a))->refCount, 2);
  // Another pair, even of the same texts, is another program.
  int b = shaderLoad("shaders/red.vert", "shaders/red.frag");
  EXPECT_NE(b, a);
  EXPECT_NE(b, 0);
  // Building leaves no program current; the bound state is kept.
  shaderBind(a);
  writeShader("other.frag", kRedFrag);
  int c = shaderLoad("shaders/pass.vert", "shaders/other.frag");
  EXPECT_NE(c, 0);
  GLint current = -1;
  glGetIntegerv(GL_CURRENT_PROGRAM, &current);
  EXPECT_EQ(current, 0);
  EXPECT_EQ(shaderBoundProgram(), unsigned(a));

  shaderBind(a);
  glibClear(0, 0, 0, 1, 1);
  fillRect(-1, -1, 1, 1, 0, 1, 0);
  EXPECT_TRUE(near(pixel(10, 10), Rgba{255, 0, 0, 255}));
  log.clear();
  shaderBind(12345);
  EXPECT_EQ(log.lines(), std::vector<std::string>{"Program #12345 not found\n"});
  EXPECT_EQ(shaderBoundProgram(), unsigned(a));
  shaderBind(0);
  EXPECT_EQ(shaderBoundProgram(), 0u);
  glGetIntegerv(GL_CURRENT_PROGRAM, &current);
  EXPECT_EQ(current, 0);
}

TEST_F(ShaderTest, UnusedProgramsExpireAfterTheLife) {
  FakeClock clock(1000);
  host.settings.values["gl.shader_life"] = 0;
  int id = loadRed();
  shaderBind(id);
  shaderDestroy(id);
  EXPECT_EQ(shaderPrograms.count(unsigned(id)), 1u);  // same millisecond: kept
  EXPECT_EQ(shaderBoundProgram(), unsigned(id));
  clock.advance(1);
  log.clear();
  shaderDestroy(showShader);  // any later load or destroy expires it
  EXPECT_EQ(shaderPrograms.count(unsigned(id)), 0u);
  EXPECT_TRUE(log.contains("Freeing shader (shaders/pass.vert, shaders/red.frag) as too old\n"));
  // The freed program is no longer the bound one.
  EXPECT_EQ(shaderBoundProgram(), 0u);

  // With a life of 2 s: 2000 ms later stays, 2001 ms later goes; the tick may wrap.
  host.settings.values["gl.shader_life"] = 2;
  clock.set(0xFFFFFF00u);
  id = shaderLoad("shaders/pass.vert", "shaders/red.frag");
  shaderDestroy(id);
  clock.advance(2000);
  shaderExpire();
  EXPECT_EQ(shaderPrograms.count(unsigned(id)), 1u);
  clock.advance(1);
  shaderExpire();
  EXPECT_EQ(shaderPrograms.count(unsigned(id)), 0u);
}

TEST_F(ShaderTest, OverDestroyingWarnsAndTheCountStaysAtZero) {
  FakeClock clock(50);
  host.settings.values["gl.shader_life"] = 100;
  int id = loadRed();
  shaderDestroy(id);
  log.clear();
  shaderDestroy(id);
  EXPECT_EQ(log.levelOf("Shader destroyed too many times\n"), 2);
  EXPECT_EQ(shaderPrograms.at(unsigned(id))->refCount, 0);
  // A new user holds it: the count is 1, so it cannot expire under that user.
  EXPECT_EQ(shaderLoad("shaders/pass.vert", "shaders/red.frag"), id);
  EXPECT_EQ(shaderPrograms.at(unsigned(id))->refCount, 1);
  clock.advance(1000000);
  shaderExpire();
  EXPECT_EQ(shaderPrograms.count(unsigned(id)), 1u);
  log.clear();
  shaderDestroy(777);
  EXPECT_EQ(log.lines(), std::vector<std::string>{"Shader #777 not found\n"});
}

TEST_F(ShaderTest, FailuresAreLoggedAndNeverCached) {
  writeShader("pass.vert", kPassVert);
  writeShader("red.frag", kRedFrag);
  writeShader("broken.frag", "void main() { gl_FragColor = vec4(1.0) + ; }\n");
  writeShader("nomain.vert", "void helper() { gl_Position = vec4(0.0); }\n");
  const size_t cached = shaderPrograms.size();

  EXPECT_EQ(shaderLoad("shaders/missing.vert", "shaders/red.frag"), 0);
  EXPECT_TRUE(log.contains("Cannot open shader file! 'shaders/missing.vert'\n"));
  EXPECT_EQ(log.levelOf("Cannot open shader file! 'shaders/missing.vert'\n"), 2);

  log.clear();
  EXPECT_EQ(shaderLoad("shaders/pass.vert", "shaders/broken.frag"), 0);
  EXPECT_EQ(log.levelOf("GLSL shader compile failed (shaders/broken.frag)\n"), 2);
  ASSERT_GE(log.count("InfoLog: "), 1);
  for (const std::string& line : log.lines()) {
    if (line.rfind("InfoLog: ", 0) == 0) {
      EXPECT_GT(line.size(), std::string("InfoLog: \n").size());
    }
  }
  EXPECT_EQ(shaderPrograms.size(), cached);

  // A link failure is cached and bindable.
  log.clear();
  int id = shaderLoad("shaders/nomain.vert", "shaders/red.frag");
  ASSERT_NE(id, 0);
  EXPECT_EQ(log.levelOf("GLSL shader link failed\n"), 2);
  EXPECT_GE(log.count("InfoLog: "), 1);
  EXPECT_EQ(shaderPrograms.size(), cached + 1);
  EXPECT_EQ(shaderLoad("shaders/nomain.vert", "shaders/red.frag"), id);
  shaderBind(id);
  EXPECT_EQ(shaderBoundProgram(), unsigned(id));

  log.clear();
  shaderBind(showShader);
  shaderUniform("nothing", 1, std::array<float, 1>{1}.data());
  EXPECT_EQ(log.lines(), std::vector<std::string>{"Unknown GLSL uniform 'nothing'\n"});
  shaderBind(0);
  log.clear();
  shaderUniform("which", 1, std::array<float, 1>{1}.data());
  EXPECT_EQ(log.lines(), std::vector<std::string>{"Could not find currently bound program #0\n"});
}

// A shader file above the source limit is refused with a line naming it, before GL sees it; one
// at the limit builds. Either file of the pair.
TEST_F(ShaderTest, SourcesAboveTheLimitAreRefused) {
  // The text padded with a comment to exactly `bytes`.
  auto padded = [](std::string text, size_t bytes) {
    text += "// ";
    text.resize(bytes - 1, 'x');
    return text + "\n";
  };
  struct Case {
    const char* vert;
    const char* frag;
    size_t bytes;
    const char* refused;  // nullptr: builds
  };
  const Case cases[] = {
      // Refusals first: they cache nothing, so the builds below read the files anew.
      {"big.vert", "red.frag", SHADER_SOURCE_LIMIT + 1, "shaders/big.vert"},
      {"pass.vert", "big.frag", SHADER_SOURCE_LIMIT + 1, "shaders/big.frag"},
      {"big.vert", "red.frag", SHADER_SOURCE_LIMIT, nullptr},
      {"pass.vert", "big.frag", SHADER_SOURCE_LIMIT, nullptr},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.vert) + " " + c.frag + " " + std::to_string(c.bytes));
    writeShader("pass.vert", kPassVert);
    writeShader("red.frag", kRedFrag);
    writeShader("big.vert", padded(kPassVert, c.bytes));
    writeShader("big.frag", padded(kRedFrag, c.bytes));
    log.clear();
    const int id = shaderLoad(std::string("shaders/") + c.vert, std::string("shaders/") + c.frag);
    if (!c.refused) {
      EXPECT_NE(id, 0);
      continue;
    }
    EXPECT_EQ(id, 0);
    const std::string line = "Shader file '" + std::string(c.refused) + "' refused: " + std::to_string(c.bytes) +
                             " bytes, more than the " + std::to_string(SHADER_SOURCE_LIMIT) + " a shader may have\n";
    EXPECT_EQ(log.levelOf(line), 2);
    EXPECT_FALSE(log.mentions("GLSL shader compile failed"));
  }
}

TEST_F(ShaderTest, SamplersTakeUnitsInSourceOrder) {
  writeShader("pass.vert", kPassVert);
  writeShader("two.frag", kSamplersFrag);
  writeShader("comment.frag", std::string("// one sampler comment; shifts the units\n") + kSamplersFrag);
  const unsigned char red[4] = {255, 0, 0, 255}, green[4] = {0, 255, 0, 255},
                      blue[4] = {0, 0, 255, 255};
  const int textures[3] = {texCreateRGBA(1, 1, red), texCreateRGBA(1, 1, green),
                           texCreateRGBA(1, 1, blue)};
  for (int unit = 0; unit < 3; ++unit) texBind(unit, textures[unit]);
  struct Case {
    const char* fragment;
    std::vector<std::string> samplers;
    Rgba colour;
  };
  const Case cases[] = {
      // a on unit 0 (red), b on unit 1 (green).
      {"shaders/two.frag", {"a", "b"}, {255, 255, 0, 255}},
      // The comment's name takes unit 0: a on unit 1 (green), b on unit 2 (blue).
      {"shaders/comment.frag", {"omment", "a", "b"}, {0, 0, 255, 255}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.fragment);
    log.clear();
    int id = shaderLoad("shaders/pass.vert", c.fragment);
    ASSERT_NE(id, 0);
    EXPECT_EQ(shaderPrograms.at(unsigned(id))->samplerNames, c.samplers);
    EXPECT_TRUE(log.contains("Found texture unit named 'a'\n"));
    shaderBind(id);
    glibClear(0, 0, 0, 1, 1);
    fillRect(-1, -1, 1, 1, 1, 1, 1);
    EXPECT_TRUE(near(pixel(30, 30), c.colour));
  }
  EXPECT_TRUE(log.contains("Couldn't find GLSL texture unit uniform location for omment\n"));
  shaderBind(0);
  for (int unit = 2; unit >= 0; --unit) texBind(unit, 0);
}

TEST(ShaderScan, SamplerNames) {
  struct Case {
    const char* what;
    std::string source;
    bool ok;
    std::vector<std::string> names;
  };
  const Case cases[] = {
      {"none", "void main() {}", true, {}},
      {"two", "uniform sampler2D tex0;\nuniform sampler3D  vol \t;\n", true, {"tex0", "vol"}},
      {"tabs before the name", "uniform sampler1D\t\t t;", true, {"t"}},
      {"longer type name", "uniform samplerCube env;", true, {"be env"}},
      {"inside a word", "float mysampler2D_q;", true, {"_q"}},
      {"too short at the end", "uniform sampler2D a; // sampler", false, {"a"}},
      {"no semicolon", "uniform sampler2D a;\nuniform sampler2D b", false, {"a"}},
      {"name of 255", "uniform sampler2D " + std::string(255, 'n') + ";", true, {std::string(255, 'n')}},
      {"name of 256", "uniform sampler2D " + std::string(256, 'n') + ";", false, {}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    std::vector<std::string> names;
    EXPECT_EQ(shaderScanSamplers(c.source.c_str(), names), c.ok);
    EXPECT_EQ(names, c.names);
  }
}

}  // namespace
