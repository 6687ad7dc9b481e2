// The on-screen display's frame: COSD::render with 20 messages of 80 characters (the render list
// empty, so they never age) into a 1280 x 720 target, with "gl.use_vbo" 0 and 1. The peer writes
// the same lines quad by quad, each quad with its own lock and unlock (so with a buffer object
// every quad uploads the buffer again), and draws them with the same two passes. Every iteration
// ends with glFinish; the time per iteration is the time per frame.
#include <benchmark/benchmark.h>

#include <GL/glew.h>

#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "benchGL.h"
#include "foundation/fileSystem.h"
#include "graphics/OSD.h"
#include "graphics/renderUtils_GL.h"
#include "graphics/shaders.h"
#include "graphics/vertexBuffers.h"

namespace {

constexpr int kMessages = 20;
constexpr int kLength = 80;

BenchHost g_host;
COSDDirectTextures g_textures;

std::string message(int i) {
  std::string text = "Message " + std::to_string(i) + ": ";
  while (text.size() < kLength) text += "the quick brown fox jumps over the lazy dog ";
  return text.substr(0, kLength);
}

// A display with the messages, made with the current "gl.use_vbo".
void fill(COSD& osd) {
  osd.init(g_textures);
  osd.loadingAlpha = 0.0f;
  for (int i = 0; i < kMessages; ++i) osd.addMessage(message(i));
}

void osdRender(benchmark::State& state) {
  g_host.settings.values["gl.use_vbo"] = int(state.range(0));
  COSD osd(g_host);
  fill(osd);
  for (auto _ : state) {
    osd.render();
    glFinish();
  }
  osd.kill();
}

// The peer: every quad locked, written and unlocked on its own; the state as render leaves it.
void perQuadUpload(benchmark::State& state) {
  g_host.settings.values["gl.use_vbo"] = int(state.range(0));
  COSD osd(g_host);
  fill(osd);
  osd.render();  // the state and the buffer's size
  glSetInt(_GL_DEPTH_TEST, 0);  // render leaves it on for the scenes
  std::vector<float> line(kLength * kOSDQuadFloats);
  for (auto _ : state) {
    float y = 28.5f;
    for (const COSDMessage& m : osd.messages) {
      osdLayoutLine(reinterpret_cast<const unsigned char*>(m.text.data()), m.text.size(), -52.8f, y,
                    line.data());
      for (size_t q = 0; q < m.text.size(); ++q) {
        float* out = vbLock(osd.vertexBuffer);
        std::copy_n(&line[q * kOSDQuadFloats], kOSDQuadFloats, out + q * kOSDQuadFloats);
        vbUnLock(osd.vertexBuffer);
      }
      glSetInt(_GL_COLOR, osdColour(m.red, m.green, m.blue, 1.0f));
      const int count = int(m.text.size()) * 6;
      glSetInt(_GL_BLEND_SRC, _GL_ZERO);
      glSetInt(_GL_BLEND_DST, _GL_ONE_MINUS_SRC_ALPHA);
      vbRender(osd.vertexBuffer, _GL_TRIANGLES, 0, count);
      glSetInt(_GL_BLEND_SRC, _GL_ONE);
      glSetInt(_GL_BLEND_DST, _GL_ONE);
      vbRender(osd.vertexBuffer, _GL_TRIANGLES, 0, count);
      glSetInt(_GL_BLEND_SRC, _GL_SRC_ALPHA);
      glSetInt(_GL_BLEND_DST, _GL_ONE_MINUS_SRC_ALPHA);
      y -= 1.0f;
    }
    glFinish();
  }
  osd.kill();
}

void vboSettings(benchmark::internal::Benchmark* b) {
  b->ArgName("use_vbo")->Arg(0)->Arg(1)->Unit(benchmark::kMicrosecond);
}

BENCHMARK(osdRender)->Apply(vboSettings);
BENCHMARK(perQuadUpload)->Apply(vboSettings);

std::string readFile(const std::filesystem::path& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream s;
  s << in.rdbuf();
  return s.str();
}

bool setUp() {
  const std::filesystem::path dir = std::filesystem::temp_directory_path() / "vireluma_osd_bench";
  std::filesystem::create_directories(dir / "shaders");
  for (const char* name : {"vSimple.glsl", "fSimple.glsl", "fTexColor.glsl"})
    std::ofstream(dir / "shaders" / name, std::ios::binary)
        << readFile(std::filesystem::path(VIRELUMA_DEMO_SHADERS) / name);
  vfileInit(dir.string() + "/");
  vfileGetFileSystem()->addDirectory("shaders/");
  if (!benchBindTarget(g_host, 1280, 720)) return false;
  COSD probe(g_host);
  probe.init(g_textures);
  const bool shaders = !probe.fixedPipeline();
  probe.kill();
  return shaders;
}

void tearDown() {
  benchReleaseTarget();
  vfileShutdown();
}

}  // namespace

int main(int argc, char** argv) { return benchMain(argc, argv, setUp, tearDown); }
