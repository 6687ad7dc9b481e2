/*
 * Caches compiled GLSL programs in shaderPrograms, keyed by GL program name, which is also the
 * shader id handed out. shaderLoad reuses an entry whose two file paths match exactly; otherwise
 * it asks graphics memory to admit a fixed charge, builds a CShader and stores it with refCount 1.
 * The CShader constructor compiles the vertex file, then the fragment file (collecting sampler
 * names while doing so), links them, and gives each sampler uniform the unit matching its position
 * in the scan. shaderDestroy lowers the count; shaderExpire drops unheld programs idle past the
 * life setting, and reclaimShaders drops unheld ones longest-unused first when memory is wanted.
 * g_boundProgram records shaderBind's choice and is cleared when its program is deleted.
 */
#include "graphics/shaders.h"

#include <GL/glew.h>

#include <algorithm>
#include <cstring>
#include <utility>
#include <vector>

#include "foundation/Log.h"
#include "foundation/fileSystem.h"
#include "graphics/RenderHost.h"
#include "graphics/glib.h"
#include "graphics/gpuMemory.h"
#include "graphics/renderUtils_GL.h"
#include "platform/Clock.h"
#include "platform/NoDestructor.h"

// Process-wide tables are never destroyed (an exit leaves a running engine's tables alone).
namespace {
// The map is never destroyed, so the reference below stays valid even while the process exits.
NoDestructor<std::map<unsigned, std::unique_ptr<CShader>>> g_shaderPrograms;
}  // namespace
std::map<unsigned, std::unique_ptr<CShader>>& shaderPrograms = *g_shaderPrograms;

namespace {

// The name shaderBind recorded, kept even when GL was given 0 because the program did not link or
// GLSL is absent.
unsigned g_boundProgram = 0;

// Longer info logs come back cut to this buffer, terminator included.
constexpr size_t kInfoLogBytes = 4096;
// A longer sampler name makes shaderScanSamplers fail.
constexpr size_t kMaxSamplerName = 255;

void logInfoLog(bool program, GLuint name) {
  // Zero-filled, so an empty log leaves text[0] at 0 and nothing is printed.
  char text[kInfoLogBytes] = {};
  GLsizei length = 0;
  if (program)
    glGetProgramInfoLog(name, GLsizei(sizeof text), &length, text);
  else
    glGetShaderInfoLog(name, GLsizei(sizeof text), &length, text);
  if (text[0]) logPrint(LOG_WARN, "InfoLog: %s\n", text);
}

// Ids of 0 or below return null before the lookup; GL never names a program 0.
CShader* findShader(int id) {
  if (id <= 0) return nullptr;
  auto it = shaderPrograms.find(unsigned(id));
  return it == shaderPrograms.end() ? nullptr : it->second.get();
}

}  // namespace

// Example: "uniform sampler2D tex0 ;" puts found at "sampler", skips the 9 characters of
// "sampler2D", skips the blank, finds the ";" and trims the trailing blank, giving "tex0".
bool shaderScanSamplers(const char* source, std::vector<std::string>& names) {
  const char* text = source;
  const char* end = source + std::strlen(source);
  for (;;) {
    const char* found = std::strstr(text, "sampler");
    if (!found) return true;
    // Fewer than 10 characters leaves no room for the 9 skipped and one of name.
    if (end - found < 10) return false;
    const char* name = found + 9;
    while (*name == ' ' || *name == '\t') ++name;
    const char* semicolon = std::strchr(name, ';');
    if (!semicolon) return false;
    const char* nameEnd = semicolon;
    while (nameEnd > name && (nameEnd[-1] == ' ' || nameEnd[-1] == '\t')) --nameEnd;
    if (size_t(nameEnd - name) > kMaxSamplerName) return false;
    names.emplace_back(name, nameEnd);
    logPrint(LOG_INFO, "Found texture unit named '%s'\n", names.back().c_str());
    // The next search starts after this name, so each occurrence is taken once.
    text = nameEnd;
  }
}

// ---- CShader ----

CShader::CShader(const std::string& vertex, const std::string& fragment)
    : vertexFile(vertex), fragmentFile(fragment) {
  // An early return leaves program 0, which shaderLoad treats as failure; the destructor still
  // deletes whatever shader was compiled.
  vertexShader = compileFile(vertexFile, GL_VERTEX_SHADER);
  if (!vertexShader) return;
  fragmentShader = compileFile(fragmentFile, GL_FRAGMENT_SHADER);
  if (!fragmentShader) return;
  program = glCreateProgram();
  glAttachShader(program, vertexShader);
  glAttachShader(program, fragmentShader);
  glLinkProgram(program);
  GLint status = GL_FALSE;
  glGetProgramiv(program, GL_LINK_STATUS, &status);
  linked = status != GL_FALSE;
  if (!linked) {
    logPrint(LOG_WARN, "GLSL shader link failed\n");
    logInfoLog(true, program);
  } else {
    // A program that did not link cannot be made current: the samplers wait for nothing.
    glUseProgram(program);
    // samplerNames was filled while compiling the fragment source, so the i-th name found gets
    // unit i.
    for (size_t unit = 0; unit < samplerNames.size(); ++unit) {
      GLint location = glGetUniformLocation(program, samplerNames[unit].c_str());
      if (location == -1)
        logPrint(LOG_WARN, "Couldn't find GLSL texture unit uniform location for %s\n",
                 samplerNames[unit].c_str());
      else
        glUniform1i(location, GLint(unit));
    }
    // Leaves no program current after the set-up; g_boundProgram is not changed here.
    glUseProgram(0);
  }
  GLIB_CHECK_ERROR();
  lastUse = sysTickCount();
}

// Also runs on a half-built object: zero names are skipped, and gpuHeld is 0 unless shaderLoad
// charged it.
CShader::~CShader() {
  for (GLuint shader : {vertexShader, fragmentShader}) {
    if (!shader) continue;
    if (program) glDetachShader(program, shader);
    glDeleteShader(shader);
  }
  if (program) {
    // Without this shaderBoundProgram would keep reporting a deleted name.
    if (g_boundProgram == program) {
      g_boundProgram = 0;
      glUseProgram(0);
    }
    glDeleteProgram(program);
  }
  GLIB_CHECK_ERROR();
  gpuMemory().release(gpuHeld);
}

// Returns 0 for a missing file, a file over SHADER_SOURCE_LIMIT, or a failed compile; the loaded
// text is always freed with delete[].
unsigned CShader::compileFile(const std::string& path, unsigned type) {
  logPrint(LOG_INFO, "loading shader '%s'\n", path.c_str());
  unsigned int length = 0;
  char* source = vfileLoad(path, &length);
  if (!source) {
    logPrint(LOG_WARN, "Cannot open shader file! '%s'\n", path.c_str());
    return 0;
  }
  if (length > SHADER_SOURCE_LIMIT) {
    logPrint(LOG_WARN, "Shader file '%s' refused: %u bytes, more than the %u a shader may have\n", path.c_str(),
             length, SHADER_SOURCE_LIMIT);
    delete[] source;
    return 0;
  }
  unsigned shader = compileText(source, path, type);
  delete[] source;
  return shader;
}

unsigned CShader::compileText(const char* source, const std::string& path, unsigned type) {
  GLuint shader = glCreateShader(type);
  glShaderSource(shader, 1, &source, nullptr);
  glCompileShader(shader);
  // The scan runs before the status is checked, so names are gathered even from a source that then
  // fails.
  if (type == GL_FRAGMENT_SHADER && !shaderScanSamplers(source, samplerNames))
    logPrint(LOG_WARN, "Grabbing texture units from source failed\n");
  GLint status = GL_FALSE;
  glGetShaderiv(shader, GL_COMPILE_STATUS, &status);
  if (status == GL_FALSE) {
    logPrint(LOG_WARN, "GLSL shader compile failed (%s)\n", path.c_str());
    logInfoLog(false, shader);
    glDeleteShader(shader);
    return 0;
  }
  return shader;
}

// Makes this program current in GL as a side effect, without touching g_boundProgram. A count
// outside 1..4 sets nothing but still runs the error check.
void CShader::setUniform(const char* name, int count, const float* v) {
  glUseProgram(program);
  GLint location = glGetUniformLocation(program, name);
  if (location == -1) {
    logPrint(LOG_WARN, "Unknown GLSL uniform '%s'\n", name);
    return;
  }
  switch (count) {
    case 1: glUniform1f(location, v[0]); break;
    case 2: glUniform2f(location, v[0], v[1]); break;
    case 3: glUniform3f(location, v[0], v[1], v[2]); break;
    case 4: glUniform4f(location, v[0], v[1], v[2], v[3]); break;
    default: break;
  }
  GLIB_CHECK_ERROR();
}

// ---- the cache ----

namespace {

// Programs nobody holds (waiting for "gl.shader_life") go when room is wanted, longest unused
// first. The cache lives as long as the process, and so does its reclaimer.
int64_t reclaimShaders(int64_t wanted) {
  // Only programs with refCount 0 are candidates; held ones are never freed here.
  std::vector<std::pair<uint32_t, unsigned>> idle;  // (unused for, name)
  const uint32_t now = sysTickCount();
  for (const auto& [name, shader] : shaderPrograms)
    if (shader->refCount == 0) idle.emplace_back(now - shader->lastUse, name);
  // Longest unused first; stable, so equal ages keep ascending name order.
  std::stable_sort(idle.begin(), idle.end(), [](const auto& a, const auto& b) { return a.first > b.first; });
  int64_t freed = 0;
  for (const auto& [unused, name] : idle) {
    // Example: wanted 300 KB with 256 KB per program frees two programs. Fewer may be freed than
    // asked when idle programs run out.
    if (freed >= wanted) break;
    auto it = shaderPrograms.find(name);
    // Read before erase, because erasing destroys the shader, which releases its charge.
    freed += it->second->gpuHeld;
    logPrint(LOG_INFO, "Freeing shader (%s, %s) to make room\n", it->second->vertexFile.c_str(),
             it->second->fragmentFile.c_str());
    shaderPrograms.erase(it);
  }
  return freed;
}

void registerShaderReclaimer() {
  // The static local registers the reclaimer once, on the first load that gets past reuse.
  static const int handle = gpuMemory().addReclaimer(CGpuMemory::kShaders, reclaimShaders);
  (void)handle;
}

}  // namespace

int shaderLoad(const std::string& vertexFile, const std::string& fragmentFile) {
  if (!glibHasShaders()) {
    logPrint(LOG_INFO, "No GLSL support: shader (%s, %s) not loaded\n", vertexFile.c_str(),
             fragmentFile.c_str());
    return 0;
  }
  for (auto& [name, shader] : shaderPrograms) {
    if (shader->vertexFile == vertexFile && shader->fragmentFile == fragmentFile) {
      logPrint(LOG_INFO, "Re-using shader %d (%s, %s)\n", int(name), vertexFile.c_str(),
               fragmentFile.c_str());
      ++shader->refCount;
      shader->lastUse = sysTickCount();
      // Every load also sweeps expired programs.
      shaderExpire();
      return int(name);
    }
  }
  // A new program counts against the graphics-memory bound, asked before anything is compiled.
  registerShaderReclaimer();
  // A refused admission returns 0 before any GL work is done.
  if (!gpuMemory().admit(SHADER_PROGRAM_GPU_BYTES)) return 0;
  auto shader = std::make_unique<CShader>(vertexFile, fragmentFile);
  // Nothing was charged yet, so dropping the object releases 0. A program that failed to link is
  // still kept.
  if (shader->program == 0) return 0;
  shader->gpuHeld = SHADER_PROGRAM_GPU_BYTES;
  gpuMemory().charge(shader->gpuHeld);
  const unsigned program = shader->program;
  shader->refCount = 1;
  // The key is the program name, which is also the id returned.
  shaderPrograms[program] = std::move(shader);
  shaderExpire();
  return int(program);
}

void shaderBind(int id) {
  if (id == 0) {
    g_boundProgram = 0;
    if (glibHasShaders()) glUseProgram(0);
    return;
  }
  // An unknown id leaves the bound state as it was.
  CShader* shader = findShader(id);
  if (!shader) {
    logPrint(LOG_WARN, "Program #%d not found\n", id);
    return;
  }
  g_boundProgram = shader->program;
  if (!glibHasShaders()) return;
  // The driver refuses a program that did not link; drawing then uses the fixed pipeline.
  glUseProgram(shader->linked ? shader->program : 0);
  GLIB_CHECK_ERROR();
}

void shaderUniform(const char* name, int count, const float* values) {
  if (!glibHasShaders()) return;
  GLint current = 0;
  // Reads the program GL has current, not g_boundProgram, so an unlinked bound program (GL given
  // 0) finds no entry.
  glGetIntegerv(GL_CURRENT_PROGRAM, &current);
  CShader* shader = findShader(current);
  if (!shader) {
    logPrint(LOG_WARN, "Could not find currently bound program #%d\n", current);
    return;
  }
  shader->setUniform(name, count, values);
}

void shaderDestroy(int id) {
  CShader* shader = findShader(id);
  if (!shader) {
    logPrint(LOG_WARN, "Shader #%d not found\n", id);
    return;
  }
  // The idle time counts from this release.
  shader->lastUse = sysTickCount();
  if (shader->refCount <= 0)
    logPrint(LOG_WARN, "Shader destroyed too many times\n");
  else
    --shader->refCount;
  shaderExpire();
}

void shaderExpire() {
  IRenderHost* host = renderUtilsHost();
  const int life = host ? host->getSettings().getInt("gl.shader_life", 60) : 60;
  // A life of 0 or below gives 0 ms, so any unheld program idle for over a millisecond goes. The
  // default of 60 gives 60000 ms.
  const int64_t lifeMs = life > 0 ? int64_t(life) * 1000 : 0;
  const uint32_t now = sysTickCount();
  for (auto it = shaderPrograms.begin(); it != shaderPrograms.end();) {
    CShader& shader = *it->second;
    // Unsigned subtraction survives tick wrap: now 5 with lastUse 0xFFFFFFFB gives 10 ms.
    if (shader.refCount == 0 && int64_t(uint32_t(now - shader.lastUse)) > lifeMs) {
      logPrint(LOG_INFO, "Freeing shader (%s, %s) as too old\n", shader.vertexFile.c_str(),
               shader.fragmentFile.c_str());
      it = shaderPrograms.erase(it);
    } else {
      ++it;
    }
  }
}

unsigned shaderBoundProgram() { return g_boundProgram; }
void shaderClearBound() { g_boundProgram = 0; }

void shaderKillReport() {
  for (auto& [name, shader] : shaderPrograms) {
    if (shader->refCount != 0)
      logPrint(LOG_WARN, "Shader was in use when we quit: %s %s\n", shader->fragmentFile.c_str(),
               shader->vertexFile.c_str());
    logPrint(LOG_INFO, "freeing shader: %s %s\n", shader->fragmentFile.c_str(),
             shader->vertexFile.c_str());
    // Each program is deleted in name order, then the emptied entries are cleared.
    shader.reset();
  }
  shaderPrograms.clear();
}
