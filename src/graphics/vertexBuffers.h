// Vertex buffers: geometry with a fixed vertex format and count, its floats in the memory of the
// scene program that made it (a vmalloc block, addressed from the program's current memory base
// at every use, because the memory moves when it grows) or on the heap for the engine's own use.
// Locked while written, unlocked to publish, drawn with client arrays (or a buffer object when
// "gl.use_vbo" asks) under the bound shader. Ids index `vertexBuffers`. Frame thread only.
#pragma once
#include <cstdint>
#include <memory>
#include <vector>

struct VMState;

// Vertex formats: floats interleaved per vertex in the order of the name (T texture coordinate,
// C colour, N normal, V position).
enum VBFormat : int {
  V3 = 0,          // position 0-2
  T2V3 = 1,        // texcoord 0-1, position 2-4
  N3V3 = 2,        // normal 0-2, position 3-5
  T2N3V3 = 3,      // texcoord 0-1, normal 2-4, position 5-7
  T2C4N3V3 = 4,    // texcoord 0-1, colour 2-5, normal 6-8, position 9-11
  T3T3T3N3V3 = 5,  // texcoords of units 0, 1, 2 (3 each) 0-8, normal 9-11, position 12-14
};
inline constexpr int kVBFormatCount = 6;

// Primitive ids for vbRender.
enum VBPrimitive : int { _GL_POINTS = 0, _GL_LINES = 1, _GL_LINE_STRIP = 2, _GL_TRIANGLES = 3, _GL_QUADS = 4 };

// Floats per vertex of a format; another number is an assertion failure (vbCreate checks first).
int vbFloatsPerVertex(int format);

class CVertexBuffer {
public:
  // Takes the floats from the program's memory (vm) or the heap; on failure neither exists.
  CVertexBuffer(VMState* vm, int format, int vertexCount);
  ~CVertexBuffer();
  CVertexBuffer(const CVertexBuffer&) = delete;
  CVertexBuffer& operator=(const CVertexBuffer&) = delete;

  // The floats: the heap block, or the program's current memory base plus the offset. Null
  // (with a warning) without memory, when the program is gone, or when the block no longer lies
  // inside the program's memory.
  float* getPtr();
  // Uploads to the buffer object, if any, and clears `locked`.
  void unlock();
  // Refuses to draw without a bound shader while GLSL is there, unless `fixedPipeline` asks for
  // the fixed pipeline on purpose.
  bool render(int primitive, int first, int count, bool fixedPipeline = false);
  bool hasMemory() const { return heapFloats || vmWordOffset != 0; }
  int64_t floatCount() const { return int64_t(vertexCount) * floatsPerVertex; }

  int format;
  int vertexCount;
  int floatsPerVertex;
  int32_t vmWordOffset = 0;
  std::unique_ptr<float[]> heapFloats;
  bool locked = false;
  VMState* vm;
  unsigned vboName = 0;
  int64_t gpuHeld = 0;  // the buffer object's bytes, charged to the graphics-memory ledger

private:
  // Points the client arrays of the format at `base` (an offset into the buffer object when it
  // is bound), and sets them back to none.
  void pointArrays(const char* base);
  void resetArrays();

  unsigned vaoName = 0;  // with a buffer object: its vertex-array object, made at the first draw
};

// The table; a destroyed buffer leaves a null slot that the next vbCreate reuses.
extern std::vector<std::unique_ptr<CVertexBuffer>>& vertexBuffers;

// A new buffer's id, or -1 (with a warning) for a bad format, a negative count, more floats than
// a program may hold, or memory that could not be had.
int vbCreate(VMState* vm, int format, int vertexCount);
bool vbDestroy(int id);
float* vbLock(int id);
void vbUnLock(int id);
bool vbRender(int id, int primitive, int first, int count);
// The same through the fixed pipeline, shader or none: the on-screen display's way when its
// shaders are missing, so it still shows why. The caller makes sure no program is current.
bool vbRenderFixed(int id, int primitive, int first, int count);

// The buffer of an id, or null.
CVertexBuffer* vbFind(int id);
// Whether the scene program is still among the VM manager's live programs.
bool vbProgramAlive(const VMState* vm);
// The shutdown report of renderUtilsKill: each buffer left, then the count; the table emptied.
void vbKillReport();
// Test seam: whether the driver offers buffer objects (true: ask GLEW).
void vbSetBufferObjectsAvailableForTests(bool available);
