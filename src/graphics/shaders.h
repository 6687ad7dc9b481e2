// The shader cache: one GLSL program per pair of source files (read through the virtual file
// system), shared by a reference count, kept for "gl.shader_life" seconds after its last user let
// go, with sampler uniforms given texture units in the order the fragment source names them. A
// shader id is the GL program name. Also the bound-shader state that vbRender checks.
// Frame thread only, with the window's context current. Without GLSL (glibHasShaders false)
// nothing here calls a shader entry point.
#pragma once
#include <cstdint>
#include <map>
#include <memory>
#include <string>
#include <vector>

class CShader {
public:
  // Compiles both files and links them; `program` stays 0 when a file is missing or fails to
  // compile. A failed link keeps the program (`linked` false).
  CShader(const std::string& vertexFile, const std::string& fragmentFile);
  // Detaches and deletes the shaders, deletes the program; clears the bound-shader state when it
  // held this program.
  ~CShader();
  CShader(const CShader&) = delete;
  CShader& operator=(const CShader&) = delete;

  // Makes the program current and sets a float uniform of 1 to 4 components (looked up on every
  // call; other counts set nothing).
  void setUniform(const char* name, int count, const float* values);

  unsigned program = 0;
  unsigned vertexShader = 0;
  unsigned fragmentShader = 0;
  std::string vertexFile;
  std::string fragmentFile;
  int refCount = 1;
  uint32_t lastUse = 0;
  std::vector<std::string> samplerNames;
  bool linked = false;
  int64_t gpuHeld = 0;  // charged to the graphics-memory ledger

private:
  unsigned compileFile(const std::string& path, unsigned type);
  unsigned compileText(const char* source, const std::string& path, unsigned type);
};

// The largest shader file handed to GL, in bytes. Shaders are small texts (a few KB); a huge one
// makes the system's GL compiler take gigabytes, so a larger file is refused as if it failed to
// compile.
constexpr unsigned SHADER_SOURCE_LIMIT = 1u << 20;
// What one linked program is counted as against the graphics-memory bound (gpuMemory.h): the
// driver keeps its compiled code out of sight, so a fixed share stands for it. 2048 programs fill
// the bound; real content uses a few dozen.
constexpr int64_t SHADER_PROGRAM_GPU_BYTES = int64_t(256) << 10;

// Cached programs by program name (walked in ascending name order).
extern std::map<unsigned, std::unique_ptr<CShader>>& shaderPrograms;

// The program of the pair (an existing one when both names match exactly), or 0.
int shaderLoad(const std::string& vertexFile, const std::string& fragmentFile);
// 0 unbinds; a cached id becomes the bound shader and the current program.
void shaderBind(int id);
// Sets a uniform of the program current in GL, when it is a cached one.
void shaderUniform(const char* name, int count, const float* values);
// Releases one holding; the count never goes below 0.
void shaderDestroy(int id);
// Frees programs without users whose last use is more than "gl.shader_life" seconds ago.
void shaderExpire();
// The bound shader's program name, 0 for none.
unsigned shaderBoundProgram();
void shaderClearBound();

// The sampler names of a fragment source in order: each "sampler" anywhere in the text, 9
// characters skipped, then blanks and tabs, then the text up to the next ";" without trailing
// blanks. False when an occurrence has fewer than 10 characters left, no ";" follows, or a name
// is longer than 255; the names found before stay in `names`.
bool shaderScanSamplers(const char* source, std::vector<std::string>& names);

// The shutdown report of renderUtilsKill: every program, in name order, freed.
void shaderKillReport();
