/*
 * Manages vertex buffers in a table whose index is the id. Their floats live either in a running
 * program's memory (vmalloc) or on the heap, and may also be mirrored into a GL buffer object when
 * "gl.use_vbo" is set and graphics memory admits it. Callers vbLock for a float pointer, fill it,
 * and vbUnLock, which uploads the whole block to the buffer object. vbRender and vbRenderFixed
 * refuse locked buffers, check range and primitive, then point the fixed-function client arrays
 * per kLayouts and draw. Freed slots become null and are reused lowest first.
 */
#include "graphics/vertexBuffers.h"

#include <GL/glew.h>

#include <algorithm>

#include "foundation/Log.h"
#include "graphics/RenderHost.h"
#include "graphics/glib.h"
#include "graphics/gpuMemory.h"
#include "graphics/renderUtils_GL.h"
#include "graphics/shaders.h"
#include "platform/NoDestructor.h"
#include "vm/VM.h"
#include "vm/VMExec.h"
#include "vm/VMManager.h"

// Process-wide tables are never destroyed (an exit leaves a running engine's tables alone).
namespace {
NoDestructor<std::vector<std::unique_ptr<CVertexBuffer>>> g_vertexBuffers;
}  // namespace
// Stays valid during exit because the vector is never destroyed.
std::vector<std::unique_ptr<CVertexBuffer>>& vertexBuffers = *g_vertexBuffers;

namespace {

// Tests set this false to take the path without buffer objects.
bool g_bufferObjectsForTests = true;

// Both entry points must have been loaded (non-null pointers).
bool bufferObjectsAvailable() { return g_bufferObjectsForTests && glGenBuffers && glBufferData; }

// Offsets count floats from the start of a vertex; the stride is floats * 4 bytes.
struct Layout {
  int floats;
  int texUnits;     // texture-coordinate arrays (units 0..n-1)
  int texSize;      // components per texture coordinate
  int colour;       // float offset of the colour, -1 without
  int normal;       // float offset of the normal, -1 without
  int position;     // float offset of the position
};

// Indexed by format. Example T2C4N3V3: texture coordinates at 0, colour at 2, normal at 6,
// position at 9, 12 floats. T3T3T3N3V3 puts three 3-component coordinates at 0, 3 and 6.
constexpr Layout kLayouts[kVBFormatCount] = {
    {3, 0, 0, -1, -1, 0},   // V3
    {5, 1, 2, -1, -1, 2},   // T2V3
    {6, 0, 0, -1, 0, 3},    // N3V3
    {8, 1, 2, -1, 2, 5},    // T2N3V3
    {12, 1, 2, 2, 6, 9},    // T2C4N3V3
    {15, 3, 3, -1, 9, 12},  // T3T3T3N3V3
};

// Indexed by the primitive, which render checks against 0..4.
constexpr GLenum kPrimitives[] = {GL_POINTS, GL_LINES, GL_LINE_STRIP, GL_TRIANGLES, GL_QUADS};

void clientUnit(int unit) {
  // Without multitexture no unit is selected, so every call stays on the current unit.
  if (glibHasMultitexture()) glClientActiveTextureARB(GL_TEXTURE0 + GLenum(unit));
}

}  // namespace

int vbFloatsPerVertex(int format) {
  // Out of range asserts and gives 0 floats.
  if (format < 0 || format >= kVBFormatCount) {
    VIS_ASSERT(false);
    return 0;
  }
  return kLayouts[format].floats;
}

// A VMState counts as alive only while some executor in the manager points at it; its memory is
// touched only then.
bool vbProgramAlive(const VMState* vm) {
  CVMManager* manager = vmsManager();
  if (!vm || !manager) return false;
  return std::any_of(manager->vms.begin(), manager->vms.end(),
                     [vm](const CVMExec* exec) { return exec && exec->state == vm; });
}

void vbSetBufferObjectsAvailableForTests(bool available) { g_bufferObjectsForTests = available; }

CVertexBuffer::CVertexBuffer(VMState* v, int f, int count)
    : format(f), vertexCount(count), floatsPerVertex(vbFloatsPerVertex(f)), vm(v) {
  if (vm) {
    // An offset of 0 is how getPtr and the destructor tell that nothing was allocated.
    vmWordOffset = vmalloc(vm, int32_t(floatCount()));
  } else {
    heapFloats.reset(new float[size_t(floatCount())]);
  }
  IRenderHost* host = renderUtilsHost();
  if (host && host->getSettings().getInt("gl.use_vbo", 0) != 0) {
    // Past the graphics-memory bound the buffer draws from client memory, as without "gl.use_vbo".
    if (bufferObjectsAvailable() && hasMemory() && gpuMemory().admit(floatCount() * 4)) {
      glGenBuffers(1, &vboName);
      // Storage of the full size from the start, so a draw before the first unlock never reads
      // past the buffer object.
      glBindBuffer(GL_ARRAY_BUFFER, vboName);
      // Null data reserves the full size without copying anything.
      glBufferData(GL_ARRAY_BUFFER, GLsizeiptr(floatCount() * 4), nullptr, GL_DYNAMIC_DRAW);
      glBindBuffer(GL_ARRAY_BUFFER, 0);
      GLIB_CHECK_ERROR();
      gpuHeld = floatCount() * 4;
      gpuMemory().charge(gpuHeld);
    } else if (!bufferObjectsAvailable()) {
      // Turned off for everyone, so later buffers skip the attempt.
      host->getSettings().setInt("gl.use_vbo", 0);
      logPrint(LOG_WARN, "VBOs enabled but not supported by the system\n");
    }
  }
}

CVertexBuffer::~CVertexBuffer() {
  if (locked) logPrint(LOG_SEVERE, "CVertexBuffer: Locked VB Being destroyed!\n");
  // A program that is gone took its memory with it.
  if (vmWordOffset != 0 && vbProgramAlive(vm)) vfree(vm, vmWordOffset);
  if (vboName) glDeleteBuffers(1, &vboName);
  gpuMemory().release(gpuHeld);
  if (vaoName) glDeleteVertexArrays(1, &vaoName);
}

float* CVertexBuffer::getPtr() {
  if (heapFloats) return heapFloats.get();
  if (vmWordOffset == 0) {
    logPrint(LOG_WARN, "CVertexBuffer::getPtr called even though we didn't get any memory\n");
    return nullptr;
  }
  // The block's end must fit in memSize: for example offset 100 plus 50 floats against a memSize
  // of 120 is refused.
  if (!vbProgramAlive(vm) || !vm->memBase ||
      int64_t(vmWordOffset) + floatCount() > int64_t(vm->memSize)) {
    logPrint(LOG_WARN, "CVertexBuffer::getPtr: the block lies outside its program's memory\n");
    return nullptr;
  }
  return reinterpret_cast<float*>(vm->memBase + vmWordOffset);
}

void CVertexBuffer::unlock() {
  if (vboName) {
    // Re-uploads the whole block each unlock; if the pointer is null the buffer object keeps its
    // old contents. locked is cleared either way.
    if (const float* data = getPtr()) {
      glBindBuffer(GL_ARRAY_BUFFER, vboName);
      glBufferData(GL_ARRAY_BUFFER, GLsizeiptr(floatCount() * 4), data, GL_DYNAMIC_DRAW);
      glBindBuffer(GL_ARRAY_BUFFER, 0);
      GLIB_CHECK_ERROR();
    }
  }
  locked = false;
}

bool CVertexBuffer::render(int primitive, int first, int count, bool fixedPipeline) {
  // Unless the fixed path is asked for, a GLSL-capable system needs a bound shader.
  if (!fixedPipeline && glibHasShaders() && shaderBoundProgram() == 0) {
    logPrint(LOG_WARN, "vbRender with no shader bound!\n");
    return false;
  }
  // 64-bit so first + count cannot overflow. Example: first 10, count 5, vertexCount 12 gives end
  // 15, refused; count 0 at first == vertexCount passes.
  const int64_t end = int64_t(first) + int64_t(count);
  if (first < 0 || count < 0 || end > vertexCount) {
    logPrint(LOG_SEVERE, "Rendering outside bounds of vertex buffer rendering %d..%lld, buffer is 0..%d\n",
             first, static_cast<long long>(end), vertexCount);
    return false;
  }
  if (primitive < 0 || primitive > 4) {
    logPrint(LOG_SEVERE, "Unknown Rendering format : %d\n", primitive);
    return false;
  }
  const char* base = nullptr;  // offset 0 in the buffer object
  if (!vboName) {
    base = reinterpret_cast<const char*>(getPtr());
    if (!base) return false;
  } else if (vm && !getPtr()) {
    return false;  // the program's block is gone: nothing of it may be drawn
  }
  if (vboName && glGenVertexArrays && glBindVertexArray && glDeleteVertexArrays) {
    // A buffer object's arrays never move: its own vertex-array object holds them, pointed once,
    // and the default one, which everything else draws with, is never touched, so nothing is
    // left enabled after the draw and the driver need not re-check the arrays at every draw.
    // (Arrays in program memory cannot live in one: the driver refuses client pointers there.)
    if (!vaoName) {
      // Created on the first draw; the arrays pointed while it is bound, including the buffer
      // binding, stay in it.
      glGenVertexArrays(1, &vaoName);
      glBindVertexArray(vaoName);
      glBindBuffer(GL_ARRAY_BUFFER, vboName);
      pointArrays(nullptr);
      glBindBuffer(GL_ARRAY_BUFFER, 0);
    } else {
      glBindVertexArray(vaoName);
    }
    glDrawArrays(kPrimitives[primitive], first, count);
    // Returns to the default vertex-array object that other drawing uses.
    glBindVertexArray(0);
  } else {
    if (vboName) glBindBuffer(GL_ARRAY_BUFFER, vboName);
    pointArrays(base);
    glDrawArrays(kPrimitives[primitive], first, count);
    // Disables everything pointArrays enabled, so the next draw starts clean.
    resetArrays();
    if (vboName) glBindBuffer(GL_ARRAY_BUFFER, 0);
  }
  GLIB_CHECK_ERROR();
  return true;
}

void CVertexBuffer::pointArrays(const char* base) {
  const Layout& layout = kLayouts[format];
  // Example T2N3V3: stride 32 bytes, normal at byte 8, position at byte 20.
  const GLsizei stride = GLsizei(floatsPerVertex * 4);
  auto at = [base](int floatOffset) { return static_cast<const void*>(base + floatOffset * 4); };
  for (int unit = 0; unit < layout.texUnits; ++unit) {
    clientUnit(unit);
    glEnableClientState(GL_TEXTURE_COORD_ARRAY);
    glTexCoordPointer(layout.texSize, GL_FLOAT, stride, at(unit * layout.texSize));
  }
  // Back to unit 0 for the later calls and for the code that follows.
  clientUnit(0);
  if (layout.colour >= 0) {
    glEnableClientState(GL_COLOR_ARRAY);
    glColorPointer(4, GL_FLOAT, stride, at(layout.colour));
  }
  if (layout.normal >= 0) {
    glEnableClientState(GL_NORMAL_ARRAY);
    glNormalPointer(GL_FLOAT, stride, at(layout.normal));
  }
  glEnableClientState(GL_VERTEX_ARRAY);
  glVertexPointer(3, GL_FLOAT, stride, at(layout.position));
}

void CVertexBuffer::resetArrays() {
  // Nulled pointers leave no client pointer into memory that may be freed. All three texture units
  // are reset whatever the format.
  glNormalPointer(GL_FLOAT, 0, nullptr);
  glVertexPointer(3, GL_FLOAT, 0, nullptr);
  glColorPointer(4, GL_FLOAT, 0, nullptr);
  glDisableClientState(GL_COLOR_ARRAY);
  glDisableClientState(GL_NORMAL_ARRAY);
  glDisableClientState(GL_VERTEX_ARRAY);
  for (int unit = 0; unit < 3; ++unit) {
    clientUnit(unit);
    glTexCoordPointer(3, GL_FLOAT, 0, nullptr);
    glDisableClientState(GL_TEXTURE_COORD_ARRAY);
  }
  clientUnit(0);
}

// ---- the table ----

CVertexBuffer* vbFind(int id) {
  // Negative and past-the-end ids give null, as does a freed slot.
  if (id < 0 || size_t(id) >= vertexBuffers.size()) return nullptr;
  return vertexBuffers[size_t(id)].get();
}

// Returns -1 on failure; 0 is a valid id.
int vbCreate(VMState* vm, int format, int vertexCount) {
  if (format < 0 || format >= kVBFormatCount) {
    logPrint(LOG_WARN, "vbCreate: unknown vertex format %d\n", format);
    return -1;
  }
  if (vertexCount < 0) {
    logPrint(LOG_WARN, "vbCreate: invalid vertex count %d\n", vertexCount);
    return -1;
  }
  // 64-bit product: 200 million vertices of 15 floats is 3 billion, past int.
  const int64_t floats = int64_t(vertexCount) * vbFloatsPerVertex(format);
  if (floats > VM_MAX_STORAGE_WORDS) {
    logPrint(LOG_WARN, "vbCreate: %lld floats are more than a program may hold\n",
             static_cast<long long>(floats));
    return -1;
  }
  auto buffer = std::make_unique<CVertexBuffer>(vm, format, vertexCount);
  // Returning drops the buffer, which frees whatever it did allocate.
  if (!buffer->hasMemory()) {
    logPrint(LOG_WARN, "vbCreate: no memory for %lld floats\n", static_cast<long long>(floats));
    return -1;
  }
  // Slots [A, null, C] give the new buffer id 1.
  auto slot = std::find(vertexBuffers.begin(), vertexBuffers.end(), nullptr);
  if (slot == vertexBuffers.end()) {
    vertexBuffers.push_back(std::move(buffer));
    return int(vertexBuffers.size() - 1);
  }
  *slot = std::move(buffer);
  return int(slot - vertexBuffers.begin());
}

bool vbDestroy(int id) {
  CVertexBuffer* buffer = vbFind(id);
  if (!buffer) {
    logPrint(LOG_WARN, "Unknown Vertex Buffer %d\n", id);
    return false;
  }
  if (buffer->locked) {
    logPrint(LOG_SEVERE, "Attempting to destroy Vertex Buffer that was locked\n");
    return false;
  }
  // The slot stays as null; the table never shrinks here.
  vertexBuffers[size_t(id)].reset();
  return true;
}

float* vbLock(int id) {
  CVertexBuffer* buffer = vbFind(id);
  if (!buffer) {
    logPrint(LOG_SEVERE, "Unknown Vertex Buffer %d\n", id);
    return nullptr;
  }
  if (buffer->locked) logPrint(LOG_WARN, "Attempting to lock Vertex Buffer that was already locked\n");
  // Marked locked even when no pointer can be had.
  buffer->locked = true;
  return buffer->getPtr();
}

void vbUnLock(int id) {
  CVertexBuffer* buffer = vbFind(id);
  if (!buffer) {
    logPrint(LOG_WARN, "Unknown Vertex Buffer %d\n", id);
    return;
  }
  if (!buffer->locked) logPrint(LOG_WARN, "Attempting to unlock Vertex Buffer that wasn't locked\n");
  // Unlocks and uploads even when the buffer was not locked.
  buffer->unlock();
}

namespace {

bool renderById(int id, int primitive, int first, int count, bool fixedPipeline) {
  CVertexBuffer* buffer = vbFind(id);
  if (!buffer) {
    logPrint(LOG_WARN, "Unknown Vertex Buffer %d\n", id);
    return false;
  }
  if (buffer->locked) {
    logPrint(LOG_SEVERE, "Attempting to render locked Vertex Buffer\n");
    return false;
  }
  return buffer->render(primitive, first, count, fixedPipeline);
}

}  // namespace

bool vbRender(int id, int primitive, int first, int count) {
  return renderById(id, primitive, first, count, false);
}

bool vbRenderFixed(int id, int primitive, int first, int count) {
  return renderById(id, primitive, first, count, true);
}

void vbKillReport() {
  int left = 0;
  for (auto& buffer : vertexBuffers) {
    if (!buffer) continue;
    logPrint(LOG_WARN, "vb: format %d elems %d\n", buffer->format, buffer->vertexCount);
    // Each buffer left is logged, then destroyed; clear makes ids start again at 0.
    buffer.reset();
    ++left;
  }
  if (left) logPrint(LOG_WARN, "renderUtilsKill: vertexBuffers not empty (%d)\n", left);
  vertexBuffers.clear();
}
