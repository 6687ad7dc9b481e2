// Vertex submission into a 32 x 32 target, so the vertices dominate. Two workloads: 1000
// six-vertex draws from one buffer (the on-screen display's text) and a 65,536-vertex T2C4N3V3
// mesh rewritten every frame. Each is drawn by vbRender from scene-program memory, by vbRender
// with "gl.use_vbo" 1, by immediate mode (the naive peer) and by a bare glDrawArrays with the
// arrays already set (the floor). Every iteration ends with glFinish.
#include <benchmark/benchmark.h>

#include <GL/glew.h>

#include <filesystem>
#include <fstream>
#include <vector>

#include "benchGL.h"
#include "foundation/fileSystem.h"
#include "graphics/FramebufferObjects.h"
#include "graphics/renderUtils_GL.h"
#include "graphics/shaders.h"
#include "graphics/vertexBuffers.h"
#include "tools/vmasm/VMAsm.h"
#include "vm/VM.h"

namespace {

constexpr int kSmallDraws = 1000;
constexpr int kSmallVertices = 6;
constexpr int kMeshVertices = 65536;
constexpr int kFloats = 12;  // T2C4N3V3

enum Way { kProgramMemory, kBufferObject, kImmediate, kBareArrays };

BenchHost g_host;
VMState* g_program = nullptr;

// The test geometry: triangles of no area spread over the target, so the rasteriser drops them
// at set-up and the cost left is getting the vertices to the driver and shading them. Every
// float of every vertex is written; `phase` animates the colour.
void writeAll(float* v, int count, float phase) {
  for (int i = 0; i < count; ++i, v += kFloats) {
    const int t = i / 3;
    v[0] = 0.5f, v[1] = 0.5f;
    v[2] = 1, v[3] = phase, v[4] = 0.5f, v[5] = 1;
    v[6] = 0, v[7] = 0, v[8] = 1;
    v[9] = float(t & 63) * (1.0f / 32) - 1.0f, v[10] = float((t >> 6) & 63) * (1.0f / 32) - 1.0f;
    v[11] = 0;
  }
}

void immediate(const float* floats, int first, int count) {
  glBegin(GL_TRIANGLES);
  for (int i = first; i < first + count; ++i) {
    const float* v = floats + i * kFloats;
    glTexCoord2fv(v);
    glColor4fv(v + 2);
    glNormal3fv(v + 6);
    glVertex3fv(v + 9);
  }
  glEnd();
}

void setArrays(const float* floats) {
  const GLsizei stride = kFloats * 4;
  glEnableClientState(GL_TEXTURE_COORD_ARRAY);
  glTexCoordPointer(2, GL_FLOAT, stride, floats);
  glEnableClientState(GL_COLOR_ARRAY);
  glColorPointer(4, GL_FLOAT, stride, floats + 2);
  glEnableClientState(GL_NORMAL_ARRAY);
  glNormalPointer(GL_FLOAT, stride, floats + 6);
  glEnableClientState(GL_VERTEX_ARRAY);
  glVertexPointer(3, GL_FLOAT, stride, floats + 9);
}

void clearArrays() {
  for (GLenum a : {GL_TEXTURE_COORD_ARRAY, GL_COLOR_ARRAY, GL_NORMAL_ARRAY, GL_VERTEX_ARRAY})
    glDisableClientState(a);
}

// One run of a workload: `draws` draws of `perDraw` vertices; the mesh is rewritten each time.
void run(benchmark::State& state, Way way, int draws, int perDraw, bool rewrite) {
  const int vertices = draws * perDraw;
  g_host.settings.values["gl.use_vbo"] = way == kBufferObject ? 1 : 0;
  int id = vbCreate(g_program, T2C4N3V3, vertices);
  std::vector<float> host(size_t(vertices) * kFloats);
  writeAll(host.data(), vertices, 0.5f);
  float* p = vbLock(id);
  writeAll(p, vertices, 0.5f);
  vbUnLock(id);
  if (way == kBareArrays) setArrays(host.data());
  float phase = 0;
  for (auto _ : state) {
    phase = phase > 0.9f ? 0.0f : phase + 0.01f;
    switch (way) {
      case kProgramMemory:
      case kBufferObject:
        if (rewrite) {
          float* floats = vbLock(id);
          writeAll(floats, vertices, phase);
          vbUnLock(id);
        }
        for (int d = 0; d < draws; ++d) vbRender(id, _GL_TRIANGLES, d * perDraw, perDraw);
        break;
      case kImmediate:
        if (rewrite) writeAll(host.data(), vertices, phase);
        for (int d = 0; d < draws; ++d) immediate(host.data(), d * perDraw, perDraw);
        break;
      case kBareArrays:
        if (rewrite) writeAll(host.data(), vertices, phase);
        for (int d = 0; d < draws; ++d) glDrawArrays(GL_TRIANGLES, d * perDraw, perDraw);
        break;
    }
    glFinish();
  }
  if (way == kBareArrays) clearArrays();
  vbDestroy(id);
  state.counters["ns_per_draw"] = benchmark::Counter(double(draws), benchmark::Counter::kIsIterationInvariantRate |
                                                                         benchmark::Counter::kInvert);
  state.counters["vertices_per_s"] =
      benchmark::Counter(double(vertices), benchmark::Counter::kIsIterationInvariantRate);
}

void smallDraws(benchmark::State& state) {
  run(state, Way(state.range(0)), kSmallDraws, kSmallVertices, false);
}
// 65,535 vertices: the largest whole number of triangles in the mesh.
void mesh(benchmark::State& state) { run(state, Way(state.range(0)), 1, kMeshVertices - 1, true); }

void ways(benchmark::internal::Benchmark* b) {
  b->ArgName("way");  // 0 program memory, 1 buffer object, 2 immediate, 3 bare arrays
  for (int way : {kProgramMemory, kBufferObject, kImmediate, kBareArrays}) b->Arg(way);
  b->Unit(benchmark::kMicrosecond);
}

BENCHMARK(smallDraws)->Apply(ways);
BENCHMARK(mesh)->Apply(ways);

bool setUp() {
  const std::filesystem::path dir = std::filesystem::temp_directory_path() / "vireluma_vb_bench";
  std::filesystem::create_directories(dir / "shaders");
  std::ofstream(dir / "shaders/pass.vert") << "void main() { gl_Position = gl_Vertex; gl_FrontColor = gl_Color; }\n";
  std::ofstream(dir / "shaders/pass.frag") << "void main() { gl_FragColor = gl_Color; }\n";
  vfileInit(dir.string() + "/");
  vfileGetFileSystem()->addDirectory("shaders/");
  vmsInit();
  std::string error;
  std::vector<int32_t> words = vmasm::assemble(".static s 4\n.func \"V t()\"\n    RETURN\n", &error);
  g_program = vmCreate(words.data(), int32_t(words.size()));
  if (!benchBindTarget(g_host, 32, 32)) return false;
  int shader = shaderLoad("shaders/pass.vert", "shaders/pass.frag");
  if (!shader || g_program->errorFlag) return false;
  shaderBind(shader);
  return true;
}

void tearDown() {
  benchReleaseTarget();
  vmsKill();
  vfileShutdown();
}

}  // namespace

int main(int argc, char** argv) { return benchMain(argc, argv, setUp, tearDown); }
