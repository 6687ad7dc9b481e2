// The render utilities: the renderer's process-wide state and the small functions through which
// scene programs, the on-screen display and the visualiser draw: the texture-id table, texture
// binding and creation, GL state set and read by integer ids, three kept matrices, clearing,
// reading the viewport back, and the GL error check used throughout the renderer.
// Frame thread only, with the window's context current.
#pragma once
#include <cstddef>
#include <cstdint>
#include <vector>

class CImage;
class IRenderHost;

// Drains pending GL errors (at most kGlibMaxDrainedErrors, so a lost context cannot loop
// forever), logging "OpenGL Error <text> at <file>:<line>" for each; true when there was none.
bool glibCheckError(const char* file, int line);
#define GLIB_CHECK_ERROR() glibCheckError(__FILE__, __LINE__)
// How many GL_OUT_OF_MEMORY errors the checks have drained in this process.
uint32_t glibOutOfMemoryReports();
// Test-only: the next check drains `error` before what GL holds.
void glibQueueErrorForTests(unsigned error);
inline constexpr int kGlibMaxDrainedErrors = 32;
// The text logged for a GL error code.
const char* glibErrorText(unsigned error);

// One texture id's entry.
struct CTextureInfo {
  bool used = false;
  unsigned target = 0;  // GL_TEXTURE_2D or GL_TEXTURE_3D; 0 until a file texture is uploaded
  unsigned glName = 0;  // 0 while there is no GL texture
  int width = 0, height = 0;
  int cacheId = 0;      // the texture cache's id: always the entry's own index
  bool renderable = false;  // a pooled render target's colour texture, no cache record
};

// The texture-id table: an id is an index; entry 0 is reserved and never handed out. Freed
// entries are reused lowest first; the table never shrinks.
class CTextureInfos {
public:
  CTextureInfos();
  // The entry of a used id, or null (0, negative, past the end, not in use).
  CTextureInfo* find(int id);
  int add(unsigned target, unsigned glName, int width, int height, bool renderable);
  // An entry in use with no target, name or size yet (a file texture before its image exists).
  int addEmpty();
  void remove(int id);
  unsigned getTarget(int id);
  unsigned getGLid(int id);
  // The shutdown leak report: every entry in use from index 1.
  void dump();
  size_t size() const { return entries.size(); }
  // Test-only: back to the reserved entry alone.
  void reset();

private:
  int newEntry();
  std::vector<CTextureInfo> entries;
};
extern CTextureInfos& textureInfos;

// GL state ids (glSetInt / glGetInt).
enum GLStateId : int {
  _GL_DEPTH_TEST = 200,
  _GL_DEPTH_MASK = 201,
  _GL_CULL_FACE = 202,
  _GL_BLEND_SRC = 203,
  _GL_BLEND_DST = 204,
  _GL_COLOR = 205,
  _GL_TEXTURE_WRAP = 206,
  _GL_SCREEN_WIDTH = 207,
  _GL_SCREEN_HEIGHT = 208,
  _GL_TEXTURE_WIDTH = 209,
  _GL_TEXTURE_HEIGHT = 210,
  _GL_VIEWPORT_WIDTH = 211,
  _GL_VIEWPORT_HEIGHT = 212,
};
// Blend factor ids (glibGetBlendType) and wrap ids (glibWrapBlendType).
enum GLBlendId : int {
  _GL_ZERO = 0,
  _GL_ONE = 1,
  _GL_SRC_ALPHA = 100,
  _GL_ONE_MINUS_SRC_ALPHA = 101,
  _GL_SRC_COLOR = 102,
  _GL_ONE_MINUS_SRC_COLOR = 103,
  _GL_DST_COLOR = 104,
  _GL_ONE_MINUS_DST_COLOR = 105,
};
enum GLWrapId : int { _GL_REPEAT = 200, _GL_CLAMP = 201 };
// Kept matrices.
enum GLMatrixId : int { _GL_MODELVIEW = 0, _GL_PROJECTION = 1, _GL_TEXTURE = 2 };

// Binds a texture id to a unit. A file texture still loading is waited for; one without a GL
// texture draws as the logo; id 0 (or an unknown id) turns texturing off on the unit.
void texBind(int unit, int id);
// The id last bound (after the logo substitution).
int texBoundId();
// Creates the GL texture of an entry from a decoded picture: rounded down to powers of two with
// VISFLAG_POW2_TEXTURES (the picture is resized in place), dithered to 16 bits with
// VISFLAG_16BIT_TEXTURES. Ids that are 0, unknown or unused are ignored.
void texUploadImage(int id, CImage& image);
// The 16-bit pixels of a picture: RGBA as 4-4-4-4, RGB as 5-6-5, dithered by a running hash
// that starts at 0xDEADBEEF for every picture and runs on across rows.
std::vector<uint16_t> texDither16(const CImage& image);
int texCreateRGBA(int width, int height, const unsigned char* bytes);
// Float RGBA; without float textures the values become bytes (value * 256, clamped), and RGB
// when every alpha is exactly 1.
int texCreateFloatRGBA(int width, int height, const float* floats);
int texCreateFloatRGBA3D(int width, int height, int depth, const float* floats);
void texDelete(int id);

void glSetInt(int id, int value);
int glGetInt(int id);
unsigned glibGetBlendType(int id);
unsigned glibWrapBlendType(int id);
// The kept matrices (16 floats, column-major). A selector outside 0..2 answers false with a
// warning.
bool getMatrix(int which, float* out);
bool setMatrix(int which, const float* m);
// Clear colour, then one glClear: bit 0 the colour buffer, bit 1 the depth buffer.
void glibClear(float r, float g, float b, float a, int flags);
// Average RGB of a columns x rows grid over the viewport, bottom row first, three floats per
// cell; a cell without pixels gives 0. Writes at most `floatCount` floats and answers how many.
int64_t sumViewport(float* out, int64_t floatCount, int columns, int rows);

// Module life: init after the frame-buffer pool exists; kill reports and frees what is left.
// The engine whose host is given to renderUtilsInit owns the render tables (texture ids, vertex
// buffers, shader programs, render-target stack) until renderUtilsKill, or until it gives them up
// with renderUtilsGiveUp.
void renderUtilsInit(IRenderHost& host);
void renderUtilsKill();
// For an engine given up (its thread ended inside a call and it never runs again), when `host` is
// the current one: its vertex buffers and shader programs are kept, untouched, for the rest of the
// process (their GL objects belong to its context, which no one makes current again), and the
// tables start empty for the next engine. Nothing for any other host.
void renderUtilsGiveUp(const IRenderHost* host);
// The host given to renderUtilsInit, or null.
IRenderHost* renderUtilsHost();
// Test-only: every table and the module state back to their state at program start.
void renderUtilsResetForTests();
