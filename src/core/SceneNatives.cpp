// The scene natives: diagnostics, scene data and JavaScript, files, vertex buffers, matrices,
// textures, render-to-texture, shaders, GL state, arithmetic, program memory, visualiser values and
// render jobs. The metaball rows come from the VM's own table.
#include "core/SceneNatives.h"

#include <algorithm>
#include <array>
#include <bit>
#include <cmath>
#include <cstdarg>
#include <cstdio>
#include <cstring>
#include <initializer_list>
#include <utility>

#include "core/Scene.h"
#include "core/SceneGraphics.h"
#include "core/VisMain.h"
#include "foundation/fileSystem.h"
#include "graphics/gpuMemory.h"
#include "platform/CRuntime.h"
#include "platform/Clock.h"
#include "platform/Random.h"
#include "vm/VM.h"
#include "vm/VMExec.h"
#include "vm/VMManager.h"
#include "vm/VMOps.h"
#include "vm/vmnMetaballs.h"

namespace {

#define NLOG(letter, ...) vmsLog(vmsManager(), letter, __VA_ARGS__)

// A warning (or note) of a native that leaves the program running: through the calling scene it is
// said once and then counted, since a program may make the same call every frame.
__attribute__((format(printf, 3, 4))) void nativeWarn(VMState* s, char letter, const char* fmt, ...) {
  char text[2048];
  va_list args;
  va_start(args, fmt);
  std::vsnprintf(text, sizeof text, fmt, args);
  va_end(args);
  if (s && s->owner)
    s->owner->nativeWarning(letter == 'W' ? LOG_WARN : LOG_INFO, text);
  else
    vmsLog(vmsManager(), letter, "%s", text);
}
#define NWARN(s, letter, ...) nativeWarn(s, letter, __VA_ARGS__)

#define NFAIL(s, ...)          \
  do {                         \
    NLOG('S', __VA_ARGS__);    \
    (s)->errorFlag = 1;        \
  } while (0)

float popFloat(VMState* s) { return std::bit_cast<float>(vmPopInt(s)); }
void pushFloat(VMState* s, double v) { vmPushInt(s, std::bit_cast<int32_t>(static_cast<float>(v))); }

// The calling program's scene and visualiser; a program without a scene (never one the engine
// runs) fails the natives that need them.
CScene* sceneOf(VMState* s) {
  if (s->owner) return s->owner;
  NFAIL(s, "Native called by a program without a scene\n");
  return nullptr;
}
// `part` of the engine, or a failed run when the engine runs without it.
template <class T>
T* need(VMState* s, T* part, const char* what) {
  if (part) return part;
  NFAIL(s, "Native needs %s, which is not available\n", what);
  return nullptr;
}
CVisMain* visOf(VMState* s) {
  CScene* scene = sceneOf(s);
  return scene ? need(s, scene->vis, "a visualiser") : nullptr;
}
ISceneGraphics* graphicsOf(VMState* s) {
  CVisMain* vis = visOf(s);
  return vis ? need(s, vis->graphics, "the graphics layer") : nullptr;
}
ISceneTextures* texturesOf(VMState* s) {
  CVisMain* vis = visOf(s);
  return vis ? need(s, vis->textures, "the texture cache") : nullptr;
}

// Words [address, address + count) must lie in memory. A zero count touches nothing and passes, a
// negative one fails; the span is computed in 64 bits.
bool checkSpan(VMState* s, int32_t address, int64_t count, const char* what) {
  if (s->errorFlag) return false;
  if (count < 0) {
    NFAIL(s, "Negative %s (%lld) passed to a native\n", what, static_cast<long long>(count));
    return false;
  }
  if (count == 0) return true;
  const int64_t last = int64_t(address) + count - 1;
  vcheck(s, address, static_cast<int32_t>(std::min<int64_t>(last, INT32_MAX)));
  if (!s->errorFlag && last > INT32_MAX) s->errorFlag = 1;
  return !s->errorFlag;
}

// The product of non-negative factors, saturated just above the largest possible memory (so a
// span of it never fits) instead of overflowing.
int64_t wordsOf(std::initializer_list<int64_t> factors) {
  for (int64_t f : factors)
    if (f == 0) return 0;
  int64_t n = 1;
  for (int64_t f : factors) {
    n *= f;
    if (n > INT32_MAX) return int64_t(INT32_MAX) + 1;
  }
  return n;
}

bool checkNotNegative(VMState* s, int32_t value, const char* what) {
  if (value >= 0) return true;
  NFAIL(s, "Negative %s (%d) passed to a native\n", what, value);
  return false;
}

bool popText(VMState* s, std::string& text) { return vmnGetString(s, vmPopInt(s), text); }

// Script runs cost the program a time test right after the native.
void chargeScript(VMState* s, CVisMain* vis, uint32_t runsBefore) {
  if (s->vmExec && vis->scriptRuns != runsBefore) vmChargeBulk(s->vmExec, int32_t(VM_BULK_WORDS_PER_TIME_TEST));
}

// ---- Diagnostics --------------------------------------------------------------------------------

void vmnAssert(VMState* s) {
  if (vmPopInt(s) == 0) NFAIL(s, "VM ASSERTION FAILED at op %d\n", s->nativeOpIndex);
}

void vmnPrint(VMState* s) {
  const float value = popFloat(s);
  std::string text;
  if (!popText(s, text)) return;
  NLOG('I', "VM PRINT: '%s' %f\n", text.c_str(), double(value));
}

void vmnPrintv(VMState* s) {
  const float z = popFloat(s), y = popFloat(s), x = popFloat(s);
  std::string text;
  if (!popText(s, text)) return;
  NLOG('I', "VM PRINT: '%s' %f,%f,%f\n", text.c_str(), double(x), double(y), double(z));
}

// ---- Scene data and JavaScript -------------------------------------------------------------------

// Pops a text and answers `lookup` (scene, text); script the lookup runs is charged to the program.
template <class Fn>
bool popSceneText(VMState* s, std::string& out, Fn lookup) {
  std::string text;
  if (!popText(s, text)) return false;
  CScene* scene = sceneOf(s);
  if (!scene) return false;
  const uint32_t runs = scene->vis ? scene->vis->scriptRuns : 0;
  out = lookup(*scene, text);
  if (scene->vis) chargeScript(s, scene->vis, runs);
  return true;
}

// The scene info text of the key whose address is on top.
bool popInfo(VMState* s, const std::string& def, std::string& value) {
  return popSceneText(s, value, [&](CScene& scene, const std::string& key) { return scene.getInfo(key, def); });
}

// The program's file name on top, resolved for its scene under `prefix`.
bool popPath(VMState* s, const char* prefix, std::string& path) {
  return popSceneText(s, path, [&](CScene& scene, const std::string& name) { return scene.resolvePath(prefix, name); });
}

void vmnXmlInt(VMState* s) {
  const int32_t def = vmPopInt(s);
  std::string t;
  if (!popInfo(s, "", t)) return;
  vmPushInt(s, t.empty() ? def : vmnTextToInt(t));
}

void vmnXmlFloat(VMState* s) {
  const float def = popFloat(s);
  std::string t;
  if (!popInfo(s, "", t)) return;
  pushFloat(s, t.empty() ? double(def) : crtAtof(t.c_str()));
}

void vmnXmlString(VMState* s) {
  std::string def;
  if (!popText(s, def)) return;
  std::string value;
  if (!popInfo(s, def, value)) return;
  const int32_t maxWords = vmPopInt(s);
  const int32_t dest = vmPopInt(s);
  vmnSetString(s, dest, maxWords, value);
}

// What a script error in a text the program hands over names as its place.
std::string programSource(VMState* s) {
  return s->owner ? "program of scene '" + s->owner->id + "' in '" + s->owner->getXmlFile() + "'" : std::string();
}

// Evaluates the expression whose address is on top.
bool popEvaluate(VMState* s, std::string& result, const char* native) {
  std::string code;
  if (!popText(s, code)) return false;
  CVisMain* vis = visOf(s);
  if (!vis) return false;
  const uint32_t runs = vis->scriptRuns;
  {
    CVisMain::TimedRun timed(*vis, s->owner ? s->owner->id : std::string("[program]"), native);
    result = vis->evaluateScriptFrom(code, programSource(s));
  }
  chargeScript(s, vis, runs);
  return true;
}

void vmnJsInt(VMState* s) {
  std::string t;
  if (popEvaluate(s, t, "jsInt")) vmPushInt(s, t.empty() ? 0 : vmnTextToInt(t));
}

void vmnJsFloat(VMState* s) {
  std::string t;
  if (popEvaluate(s, t, "jsFloat")) pushFloat(s, t.empty() ? 0.0 : crtAtof(t.c_str()));
}

void vmnJsString(VMState* s) {
  std::string t;
  if (!popEvaluate(s, t, "jsString")) return;
  const int32_t maxWords = vmPopInt(s);
  const int32_t dest = vmPopInt(s);
  vmnSetString(s, dest, maxWords, t);
}

void vmnJsExec(VMState* s) {
  std::string code;
  if (!popText(s, code)) return;
  CVisMain* vis = visOf(s);
  if (!vis) return;
  const uint32_t runs = vis->scriptRuns;
  {
    CVisMain::TimedRun timed(*vis, s->owner ? s->owner->id : std::string("[program]"), "jsExec");
    vis->executeProgramScript(code, programSource(s));
  }
  chargeScript(s, vis, runs);
}

// ---- Files --------------------------------------------------------------------------------------

void vmnFileSize(VMState* s) {
  std::string path;
  if (!popPath(s, "data/", path)) return;
  NLOG('I', "File Size Request '%s'\n", path.c_str());
  vmPushInt(s, static_cast<int32_t>(vfileSize(path) >> 2));
}

// Copies only the bytes the file has past the offset; the rest of the destination stays.
void vmnFileRead(VMState* s) {
  const int32_t count = vmPopInt(s);
  const int32_t offset = vmPopInt(s);
  const int32_t dest = vmPopInt(s);
  if (!checkNotNegative(s, offset, "offset") || !checkSpan(s, dest, count, "count")) return;
  std::string path;
  if (!popPath(s, "data/", path) || count == 0) return;
  const int64_t offsetBytes = int64_t(offset) * 4, countBytes = int64_t(count) * 4;
  NLOG('I', "File Read '%s' starting %d, %d bytes\n", path.c_str(), static_cast<int32_t>(offsetBytes),
       static_cast<int32_t>(countBytes));
  const int64_t size = vfileSize(path);
  if (size < offsetBytes + countBytes)
    NLOG('W', "Read of '%s' failed. %d bytes requested (at offset %d), file only %d long\n", path.c_str(),
         static_cast<int32_t>(countBytes), static_cast<int32_t>(offsetBytes), static_cast<int32_t>(size));
  unsigned int length = 0;
  char* data = vfileLoad(path, &length);
  if (!data) {
    NFAIL(s, "Unable to load '%s'\n", path.c_str());
    return;
  }
  const int64_t available = std::max<int64_t>(0, int64_t(length) - offsetBytes);
  const int64_t bytes = std::min(countBytes, available);
  if (bytes > 0) std::memcpy(s->memBase + dest, data + offsetBytes, static_cast<size_t>(bytes));
  delete[] data;
}

// ---- Vertex buffers -----------------------------------------------------------------------------

void vmnVbCreate(VMState* s) {
  const int32_t count = vmPopInt(s);
  const int32_t format = vmPopInt(s);
  ISceneGraphics* g = graphicsOf(s);
  if (!g) return;
  CScene* scene = s->owner;
  if (g->vbFloatsPerVertex(format) <= 0) {
    NFAIL(s, "Unknown vertex format %d\n", format);
    return;
  }
  if (!checkNotNegative(s, count, "vertex count")) return;
  if (scene->ownedVertexBuffers.size() >= SCENE_MAX_VERTEX_BUFFERS) {
    NFAIL(s, "[%s] Too many vertex buffers (%d)\n", scene->id.c_str(), int(SCENE_MAX_VERTEX_BUFFERS));
    return;
  }
  // A buffer the graphics layer refuses (too many floats, no memory) fails the run: its -1 is no
  // id to hand the program or to record in the scene. Its buffer object counts against the scene.
  GpuMemoryScope scope(scene->id);
  const int id = g->vbCreate(s, format, count);
  if (id < 0) {
    NFAIL(s, "[%s] Cannot create a vertex buffer of %d vertices\n", scene->id.c_str(), count);
    return;
  }
  vmPushInt(s, id);
  scene->addVertexBuffer(id);
}

// The graphics layer for a vertex buffer the calling scene holds; any other id fails the run.
ISceneGraphics* graphicsForBuffer(VMState* s, int32_t id) {
  ISceneGraphics* g = graphicsOf(s);
  if (!g || s->owner->ownsVertexBuffer(id)) return g;
  NFAIL(s, "Unknown Vertex Buffer %d\n", id);
  return nullptr;
}

// A refused destroy keeps the id recorded, so the scene still frees the buffer.
void vmnVbDestroy(VMState* s) {
  const int32_t id = vmPopInt(s);
  ISceneGraphics* g = graphicsForBuffer(s, id);
  if (!g) return;
  s->owner->checkHandedBlock(s->owner->vertexBufferWord(id), "vbDestroy", id);
  if (!g->vbDestroy(id)) {
    s->errorFlag = 1;
    return;
  }
  s->owner->removeVertexBuffer(id);
}

void vmnVbLock(VMState* s) {
  const int32_t id = vmPopInt(s);
  ISceneGraphics* g = graphicsForBuffer(s, id);
  if (!g) return;
  const float* p = g->vbLock(id);
  const int64_t word = p ? reinterpret_cast<const int32_t*>(p) - s->memBase : -1;
  if (word < 0 || word >= s->memSize) {
    s->errorFlag = 1;
    return;
  }
  s->owner->noteVertexBufferWord(id, static_cast<int32_t>(word));
  vmPushInt(s, static_cast<int32_t>(word));
}

void vmnVbUnLock(VMState* s) {
  const int32_t id = vmPopInt(s);
  ISceneGraphics* g = graphicsOf(s);
  if (!g) return;
  if (!s->owner->ownsVertexBuffer(id)) {
    NWARN(s, 'W', "Unknown Vertex Buffer %d\n", id);
    return;
  }
  s->owner->checkHandedBlock(s->owner->vertexBufferWord(id), "vbUnLock", id);
  g->vbUnLock(id);
}

void vmnVbRender(VMState* s) {
  const int32_t count = vmPopInt(s), first = vmPopInt(s), primitive = vmPopInt(s), id = vmPopInt(s);
  ISceneGraphics* g = graphicsForBuffer(s, id);
  if (!g) return;
  s->owner->checkHandedBlock(s->owner->vertexBufferWord(id), "vbRender", id);
  if (!g->vbRender(id, primitive, first, count)) s->errorFlag = 1;
}

// ---- Matrices -----------------------------------------------------------------------------------

bool popMatrix(VMState* s, int32_t& which, float*& m, ISceneGraphics*& g) {
  const int32_t address = vmPopInt(s);
  which = vmPopInt(s);
  g = graphicsOf(s);
  if (!g) return false;
  if (which < 0 || which > 2) {
    NFAIL(s, "Matrix selector %d is outside 0 to 2\n", which);
    return false;
  }
  if (!checkSpan(s, address, 16, "matrix")) return false;
  m = reinterpret_cast<float*>(s->memBase + address);
  return true;
}

void vmnGetMatrix(VMState* s) {
  int32_t which;
  float* m;
  ISceneGraphics* g;
  if (popMatrix(s, which, m, g)) g->getMatrix(which, m);
}

void vmnSetMatrix(VMState* s) {
  int32_t which;
  float* m;
  ISceneGraphics* g;
  if (popMatrix(s, which, m, g)) g->setMatrix(which, m);
}

// ---- Arithmetic ---------------------------------------------------------------------------------

void vmnSin(VMState* s) { pushFloat(s, std::sin(double(popFloat(s)))); }
void vmnCos(VMState* s) { pushFloat(s, std::cos(double(popFloat(s)))); }
void vmnTan(VMState* s) { pushFloat(s, std::tan(double(popFloat(s)))); }
void vmnAtan(VMState* s) { pushFloat(s, std::atan2(double(popFloat(s)), 1.0)); }
void vmnAtan2(VMState* s) {
  const double x = popFloat(s), y = popFloat(s);
  pushFloat(s, std::atan2(y, x));
}
void vmnPow(VMState* s) {
  const double exponent = popFloat(s), base = popFloat(s);
  pushFloat(s, std::pow(base, exponent));
}

void vmnRand(VMState* s) { pushFloat(s, double(engineRand()) * double(ENGINE_RAND_UNIT)); }

// An empty range (high < low) gives low.
void vmnRandint(VMState* s) {
  const int32_t high = vmPopInt(s), low = vmPopInt(s);
  const int64_t range = int64_t(high) - low + 1;
  const int32_t r = engineRand();
  vmPushInt(s, range <= 0 ? low : static_cast<int32_t>(low + r % range));
}

void vmnMalloc(VMState* s) { vmPushInt(s, vmalloc(s, vmPopInt(s))); }
void vmnFree(VMState* s) { vfree(s, vmPopInt(s)); }

// Orders the indexes by descending key. The smaller part recurses, the larger one loops, so the
// depth stays logarithmic; the clock is tested every few thousand steps, so the quadratic case
// (sorted keys) cannot run past the run's time.
struct QuickSort {
  VMState* s;
  int32_t* index;
  const float* keys;
  uint32_t start;
  int64_t steps = 0;
  bool outOfTime = false;

  bool tick(int64_t n) {
    steps += n;
    if (steps < 4096) return true;
    steps = 0;
    if (vmRunPastLimit(s, start)) outOfTime = true;
    return !outOfTime;
  }

  // The partition step: pivot the first key, scans from both ends.
  int32_t partition(int32_t low, int32_t high) {
    const float pivot = keys[index[low]];
    int32_t i = low - 1, j = high + 1;
    while (true) {
      do --j;
      while (pivot > keys[index[j]]);
      do ++i;
      while (pivot < keys[index[i]]);
      if (i >= j) return j;
      std::swap(index[i], index[j]);
    }
  }

  void sort(int32_t low, int32_t high) {
    while (low < high && !outOfTime) {
      if (!tick(int64_t(high) - low + 1)) return;
      const int32_t j = partition(low, high);
      if (j - low < high - j) {
        sort(low, j);
        low = j + 1;
      } else {
        sort(j + 1, high);
        high = j;
      }
    }
  }
};

void vmnQSort(VMState* s) {
  const int32_t count = vmPopInt(s);
  const int32_t keys = vmPopInt(s);
  const int32_t index = vmPopInt(s);
  if (!checkSpan(s, keys, count, "count") || !checkSpan(s, index, count, "count") || count == 0) return;
  // Writing the indexes must not change the keys: the scans rely on them staying put.
  if (int64_t(index) < int64_t(keys) + count && int64_t(keys) < int64_t(index) + count) {
    NFAIL(s, "qSort index and key arrays overlap\n");
    return;
  }
  int32_t* idx = s->memBase + index;
  for (int32_t i = 0; i < count; ++i) idx[i] = i;
  QuickSort q{s, idx, reinterpret_cast<const float*>(s->memBase + keys), sysTickCount()};
  q.sort(0, count - 1);
  // Stopped by a stop request (the program is ending), the sort is given up with its run, not
  // blamed on the program.
  if (q.outOfTime && !vmStopRequested()) NFAIL(s, "qSort of %d keys ran out of time\n", count);
}

void vmnCubicInterpFloat(VMState* s) {
  const double t = popFloat(s), p3 = popFloat(s), p2 = popFloat(s), p1 = popFloat(s), p0 = popFloat(s);
  const double a0 = p3 - p2 - p0 + p1, a1 = p0 - p1 - a0, a2 = p2 - p0;
  pushFloat(s, (a0 * t + a1) * t * t + a2 * t + p1);
}

// ---- Textures -----------------------------------------------------------------------------------

void vmnTexLoad(VMState* s) {
  std::string path;
  if (!popPath(s, "tex/", path)) return;
  if (ISceneTextures* t = texturesOf(s)) vmPushInt(s, t->texLoad(path, s->owner->id));
}

// width x height x depth texels of `wordsPerTexel` words at `data`. A side longer than the card
// takes gives no texture (0) with a warning: the driver would refuse the upload and leave an
// error behind.
void texFromWords(VMState* s, int32_t width, int32_t height, int32_t depth, int32_t data, int wordsPerTexel,
                  bool isFloat) {
  ISceneTextures* t = texturesOf(s);
  ISceneGraphics* g = t ? graphicsOf(s) : nullptr;
  if (!g || !checkNotNegative(s, width, "width") || !checkNotNegative(s, height, "height") ||
      !checkNotNegative(s, depth, "depth"))
    return;
  const int64_t words = wordsOf({width, height, depth, wordsPerTexel});
  if (!checkSpan(s, data, words, "size")) return;
  const bool threeD = depth != 1;
  const int maxSize = g->texMaxSize(threeD);
  if (width > maxSize || height > maxSize || (threeD && depth > maxSize)) {
    NWARN(s, 'W', "Texture of %d x %d x %d texels is larger than the card takes (%d)\n", width, height, depth, maxSize);
    vmPushInt(s, 0);
    return;
  }
  // Past the graphics-memory bound the cache refuses with 0, as for a size it cannot make.
  GpuMemoryScope scope(s->owner->id);
  if (words) s->owner->checkHandedBlock(data, "a texture made from program memory");
  vmPushInt(s, t->texCreate(width, height, depth, words ? s->memBase + data : nullptr, isFloat, s->owner->id));
}

void vmnTexFromArray(VMState* s) {
  const int32_t data = vmPopInt(s), height = vmPopInt(s), width = vmPopInt(s);
  texFromWords(s, width, height, 1, data, 1, false);
}

void vmnTexFromFloatArray(VMState* s) {
  const int32_t data = vmPopInt(s), height = vmPopInt(s), width = vmPopInt(s);
  texFromWords(s, width, height, 1, data, 4, true);
}

void vmnTexFromFloatArray3D(VMState* s) {
  const int32_t data = vmPopInt(s), depth = vmPopInt(s), height = vmPopInt(s), width = vmPopInt(s);
  texFromWords(s, width, height, depth, data, 4, true);
}

// Only textures the scene holds (cache textures, its render textures) or 0 bind; any other id
// binds as an id that does not exist (texturing off on the unit).
void vmnTexBind(VMState* s) {
  const int32_t texture = vmPopInt(s), unit = vmPopInt(s);
  ISceneGraphics* g = graphicsOf(s);
  if (!g) return;
  CScene* scene = s->owner;
  bool held = texture == 0 || scene->ownsRenderTexture(texture);
  if (!held) {
    ISceneTextures* t = texturesOf(s);
    if (!t) return;
    held = t->texHeldBy(texture, scene->id);
  }
  g->texBind(unit, held ? texture : 0);
}

void vmnTexDestroy(VMState* s) {
  const int32_t texture = vmPopInt(s);
  if (ISceneTextures* t = texturesOf(s)) t->texRelease(texture, s->owner->id);
}

// A target past the graphics-memory bound is not begun: the program's texRenderEnd then gives 0.
void renderBegin(VMState* s, int32_t width, int32_t height, bool isFloat) {
  ISceneGraphics* g = graphicsOf(s);
  if (!g) return;
  GpuMemoryScope scope(s->owner->id);
  g->texRenderBegin(width, height, isFloat);
}

void vmnTexRenderBegin(VMState* s) {
  const int32_t height = vmPopInt(s), width = vmPopInt(s);
  renderBegin(s, width, height, false);
}

void vmnTexRenderBeginFloat(VMState* s) {
  const int32_t isFloat = vmPopInt(s), height = vmPopInt(s), width = vmPopInt(s);
  renderBegin(s, width, height, isFloat != 0);
}

void vmnTexRenderEnd(VMState* s) {
  ISceneGraphics* g = graphicsOf(s);
  if (!g) return;
  CScene* scene = s->owner;
  if (scene->ownedRenderTextures.size() >= SCENE_MAX_RENDER_TEXTURES) {
    NFAIL(s, "[%s] Too many render textures (%d)\n", scene->id.c_str(), int(SCENE_MAX_RENDER_TEXTURES));
    return;
  }
  // Targets below the run's start (a render job's, another scene's) are not the program's to end:
  // without one of its own it ends with 0, as on an empty stack.
  int id = 0;
  if (g->texRenderDepth() > scene->renderTargetBase())
    id = g->texRenderEnd();
  else
    NWARN(s, 'W', "[%s] texRenderEnd without a texRenderBegin of its own\n", scene->id.c_str());
  vmPushInt(s, id);
  scene->addRenderTexture(id);
}

void vmnTexRenderFinished(VMState* s) {
  const int32_t id = vmPopInt(s);
  ISceneGraphics* g = graphicsOf(s);
  if (!g) return;
  if (id != 0 && !s->owner->ownsRenderTexture(id)) {
    NWARN(s, 'W', "CTextureInfos::getGLid Texture ID %d not found\n", id);
    return;
  }
  g->texRenderFinished(id);
  s->owner->removeRenderTexture(id);
}

// ---- Shaders ------------------------------------------------------------------------------------

void vmnShaderLoad(VMState* s) {
  std::string fragment, vertex;
  if (!popPath(s, "shaders/", fragment) || !popPath(s, "shaders/", vertex)) return;
  ISceneGraphics* g = graphicsOf(s);
  if (!g) return;
  GpuMemoryScope scope(s->owner->id);  // past the graphics-memory bound the load answers 0
  const int id = g->shaderLoad(vertex, fragment);
  vmPushInt(s, id);
  s->owner->addShader(id);
}

void vmnShaderBind(VMState* s) {
  const int32_t id = vmPopInt(s);
  ISceneGraphics* g = graphicsOf(s);
  if (!g) return;
  if (id != 0 && !s->owner->ownsShader(id)) {
    NWARN(s, 'W', "Program #%d not found\n", id);
    return;
  }
  g->shaderBind(id);
}

template <int N>
void vmnShaderUniform(VMState* s) {
  float v[N];
  for (int i = N - 1; i >= 0; --i) v[i] = popFloat(s);
  std::string name;
  if (!popText(s, name)) return;
  if (ISceneGraphics* g = graphicsOf(s)) g->shaderUniform(name, N, v);
}

void vmnShaderDestroy(VMState* s) {
  const int32_t id = vmPopInt(s);
  ISceneGraphics* g = graphicsOf(s);
  if (!g) return;
  if (!s->owner->ownsShader(id)) {
    NWARN(s, 'W', "Shader #%d not found\n", id);
    return;
  }
  g->shaderDestroy(id);
  s->owner->removeShader(id);
}

// ---- Viewport and GL state ----------------------------------------------------------------------

void sumViewportInto(VMState* s, int32_t dest, int32_t columns, int32_t rows) {
  ISceneGraphics* g = graphicsOf(s);
  if (!g) return;
  if (columns < 1 || rows < 1) {
    NFAIL(s, "sumViewport grid %d x %d is empty\n", columns, rows);
    return;
  }
  if (!checkSpan(s, dest, wordsOf({3, columns, rows}), "size")) return;
  g->sumViewport(reinterpret_cast<float*>(s->memBase + dest), columns, rows);
}

void vmnSumViewport(VMState* s) { sumViewportInto(s, vmPopInt(s), 1, 1); }

void vmnSumViewportGrid(VMState* s) {
  const int32_t rows = vmPopInt(s), columns = vmPopInt(s), dest = vmPopInt(s);
  sumViewportInto(s, dest, columns, rows);
}

void vmnGlClear(VMState* s) {
  const int32_t flags = vmPopInt(s);
  const float a = popFloat(s), b = popFloat(s), g = popFloat(s), r = popFloat(s);
  if (ISceneGraphics* gr = graphicsOf(s)) gr->clear(r, g, b, a, flags);
}

void vmnGlGetInt(VMState* s) {
  const int32_t id = vmPopInt(s);
  if (ISceneGraphics* g = graphicsOf(s)) vmPushInt(s, g->glGetInt(id));
}

void vmnGlSetInt(VMState* s) {
  const int32_t value = vmPopInt(s), id = vmPopInt(s);
  if (ISceneGraphics* g = graphicsOf(s)) g->glSetInt(id, value);
}

// ---- Visualiser values --------------------------------------------------------------------------

constexpr int32_t VIS_TIME_STEP = 51;
constexpr int32_t VIS_ASPECT = 60;
constexpr int32_t VIS_SCENE_FINISHED = 200;
constexpr int32_t VIS_TWEAK_FIRST = 300;
constexpr int32_t VIS_TWEAK_LAST = VIS_TWEAK_FIRST + VIS_TWEAK_COUNT - 1;

bool isTweak(int32_t id) { return id >= VIS_TWEAK_FIRST && id <= VIS_TWEAK_LAST; }

void visGetFloat(VMState* s) {
  const int32_t id = vmPopInt(s);
  CVisMain* vis = visOf(s);
  if (!vis) return;
  float value = 0;
  if (id == VIS_TIME_STEP) {
    value = vis->getJobTimeStep();
  } else if (id == VIS_ASPECT) {
    value = vis->getRenderAspect();
  } else if (isTweak(id)) {
    value = vis->tweaks[size_t(id - VIS_TWEAK_FIRST)];
  } else if (!(id >= VIS_SOUND_LEVEL && id <= VIS_BEAT_RATE && id != VIS_WAVEFORM && id != VIS_SPECTRUM &&
               id != VIS_WAVE_HISTORY)) {
    NWARN(s, 'W', "Unknown id in visGetFloat(%d)\n", id);
  } else if (vis->soundAnalyser) {
    vis->soundAnalyser->getVisFloat(id, value);
  }
  if (std::isnan(value)) {
    NWARN(s, 'I', "NaN Value created in visGetFloat(%d)\n", id);
    value = 0;
  }
  pushFloat(s, value);
}

void visGetFloatv(VMState* s) {
  const int32_t dest = vmPopInt(s), id = vmPopInt(s);
  CVisMain* vis = visOf(s);
  if (!vis) return;
  const int length = CSoundAnalyser::getVisFloatvLength(id);
  if (length == 0) {
    NWARN(s, 'W', "Unknown id in visGetFloatv(%d, ...)\n", id);
    return;
  }
  if (!checkSpan(s, dest, length, "size")) return;
  float* out = reinterpret_cast<float*>(s->memBase + dest);
  if (!vis->soundAnalyser || !vis->soundAnalyser->getVisFloatv(id, out)) std::fill(out, out + length, 0.0f);
}

void vmnVisSetFloat(VMState* s) {
  const float value = popFloat(s);
  const int32_t id = vmPopInt(s);
  CVisMain* vis = visOf(s);
  if (!vis) return;
  if (isTweak(id))
    vis->tweaks[size_t(id - VIS_TWEAK_FIRST)] = value;
  else
    NWARN(s, 'W', "Unknown id in vmnVisSetFloat(id=%d, val=%d)\n", id, truncToInt32(value));
}

void visGetInt(VMState* s) {
  const int32_t id = vmPopInt(s);
  CVisMain* vis = visOf(s);
  if (!vis) return;
  int32_t value = 0;
  if (isTweak(id))
    value = truncToInt32(vis->tweaks[size_t(id - VIS_TWEAK_FIRST)] + 0.5f);
  else if (id == VIS_SCENE_FINISHED)
    value = s->owner->finished ? 1 : 0;
  else
    NWARN(s, 'W', "Unknown id in visGetInt(%d)\n", id);
  vmPushInt(s, value);
}

void visSetInt(VMState* s) {
  const int32_t value = vmPopInt(s), id = vmPopInt(s);
  CScene* scene = sceneOf(s);
  if (!scene) return;
  if (id == VIS_SCENE_FINISHED)
    scene->finished = value != 0 ? 1 : 0;
  else
    NWARN(s, 'W', "Unknown id in visSetInt(id=%d, val=%d)\n", id, value);
}

// ---- Render jobs --------------------------------------------------------------------------------

// Child jobs are pushed only from inside the render call of the top job's scene.
void renderChild(VMState* s, const char* name, int32_t child, float timeStep, int32_t width, int32_t height) {
  CVisMain* vis = visOf(s);
  if (!vis) return;
  CScene* scene = s->owner;
  if (!scene->isRendering() || vis->renderJobs.empty() || vis->renderJobs.back()->sceneId != scene->id) {
    NWARN(s, 'W', "%s outside the scene's render call ignored\n", name);
    return;
  }
  vis->pushRenderJob(child, timeStep, width, height);
  vmYield(s);
}

void vmnVisRenderChildToScreen(VMState* s) {
  const float timeStep = popFloat(s);
  const int32_t child = vmPopInt(s);
  renderChild(s, "visRenderChildToScreen", child, timeStep, 0, 0);
}

void vmnVisRenderChildToTexture(VMState* s) {
  const int32_t height = vmPopInt(s), width = vmPopInt(s);
  const float timeStep = popFloat(s);
  const int32_t child = vmPopInt(s);
  renderChild(s, "visRenderChildToTexture", child, timeStep, width, height);
}

// The picture of a finished child job belongs to the scene that asks for it: the scene may bind it
// and finish it, and what it leaves unfinished is released with it.
void vmnVisGetRenderedTexture(VMState* s) {
  CVisMain* vis = visOf(s);
  if (!vis) return;
  CScene* scene = s->owner;
  const int id = vis->lastRenderedTexture;
  if (id != 0 && !scene->ownsRenderTexture(id)) {
    if (scene->ownedRenderTextures.size() >= SCENE_MAX_RENDER_TEXTURES) {
      NFAIL(s, "[%s] Too many render textures (%d)\n", scene->id.c_str(), int(SCENE_MAX_RENDER_TEXTURES));
      return;
    }
    scene->addRenderTexture(id);
  }
  vmPushInt(s, id);
}

// ---- The registry -------------------------------------------------------------------------------

constexpr VMNRow kRows[VMN_NATIVE_COUNT] = {
    {"V assert(I)", vmnAssert, false},
    {"V print(*I,F)", vmnPrint, false},
    {"V printv(*I,Vector3)", vmnPrintv, false},
    {"I xmlInt(*I,I)", vmnXmlInt, false},
    {"F xmlFloat(*I,F)", vmnXmlFloat, false},
    {"V xmlString(*I,I,*I,*I)", vmnXmlString, false},
    {"I jsInt(*I)", vmnJsInt, false},
    {"F jsFloat(*I)", vmnJsFloat, false},
    {"V jsString(*I,I,*I)", vmnJsString, false},
    {"V jsExec(*I)", vmnJsExec, false},
    {"I fileSize(*I)", vmnFileSize, false},
    {"V fileRead(*I,*V,I,I)", vmnFileRead, true},
    {"I vbCreate(I,I)", vmnVbCreate, false},
    {"V vbDestroy(I)", vmnVbDestroy, false},
    {"*F vbLock(I)", vmnVbLock, false},
    {"V vbUnLock(I)", vmnVbUnLock, false},
    {"V vbRender(I,I,I,I)", vmnVbRender, false},
    {"V getMatrix(I,*F[16])", vmnGetMatrix, false},
    {"V setMatrix(I,*F[16])", vmnSetMatrix, false},
    {"F sin(F)", vmnSin, false},
    {"F cos(F)", vmnCos, false},
    {"F tan(F)", vmnTan, false},
    {"F atan(F)", vmnAtan, false},
    {"F atan2(F,F)", vmnAtan2, false},
    {"F pow(F,F)", vmnPow, false},
    {"F rand()", vmnRand, false},
    {"I randint(I,I)", vmnRandint, false},
    {"*V malloc(I)", vmnMalloc, false},
    {"V free(*V)", vmnFree, false},
    {"I texLoad(*I)", vmnTexLoad, true},
    {"I texFromArray(I,I,*I)", vmnTexFromArray, true},
    {"I texFromFloatArray(I,I,*F)", vmnTexFromFloatArray, true},
    {"I texFromFloatArray(I,I,I,*F)", vmnTexFromFloatArray3D, true},
    {"V texBind(I,I)", vmnTexBind, true},
    {"V texDestroy(I)", vmnTexDestroy, false},
    {"V texRenderBegin(I,I)", vmnTexRenderBegin, false},
    {"V texRenderBegin(I,I,I)", vmnTexRenderBeginFloat, false},
    {"I texRenderEnd()", vmnTexRenderEnd, false},
    {"V texRenderFinished(I)", vmnTexRenderFinished, false},
    {"I shaderLoad(*I,*I)", vmnShaderLoad, true},
    {"V shaderBind(I)", vmnShaderBind, false},
    {"V shaderUniform1(*I,F)", vmnShaderUniform<1>, false},
    {"V shaderUniform2(*I,F,F)", vmnShaderUniform<2>, false},
    {"V shaderUniform3(*I,F,F,F)", vmnShaderUniform<3>, false},
    {"V shaderUniform4(*I,F,F,F,F)", vmnShaderUniform<4>, false},
    {"V shaderDestroy(I)", vmnShaderDestroy, false},
    {"V sumViewport(*F)", vmnSumViewport, true},
    {"V sumViewport(*F,I,I)", vmnSumViewportGrid, true},
    {"F visGetFloat(I)", visGetFloat, false},
    {"V visGetFloatv(I,*F)", visGetFloatv, false},
    {"V visSetFloat(I,F)", vmnVisSetFloat, false},
    {"I visGetInt(I)", visGetInt, false},
    {"V visSetInt(I,I)", visSetInt, false},
    {"V visRenderChildToScreen(I,F)", vmnVisRenderChildToScreen, false},
    {"V visRenderChildToTexture(I,F,I,I)", vmnVisRenderChildToTexture, false},
    {"I visGetRenderedTexture()", vmnVisGetRenderedTexture, false},
    {"V glClear(F,F,F,F,I)", vmnGlClear, false},
    {"I glGetInt(I)", vmnGlGetInt, false},
    {"V glSetInt(I,I)", vmnGlSetInt, false},
    {nullptr, nullptr, false},  // 59 to 67: the metaball rows
    {nullptr, nullptr, false},
    {nullptr, nullptr, false},
    {nullptr, nullptr, false},
    {nullptr, nullptr, false},
    {nullptr, nullptr, false},
    {nullptr, nullptr, false},
    {nullptr, nullptr, false},
    {nullptr, nullptr, false},
    {"V qSort(*I,*F,I)", vmnQSort, false},
    {"F cubicInterpFloat(F,F,F,F,F)", vmnCubicInterpFloat, false},
};

// The rows' own functions and the stack words their letters take, filled once by vmnRows.
std::array<VMNRow, VMN_NATIVE_COUNT> g_inner{};
std::array<int, VMN_NATIVE_COUNT> g_words{};

bool isMetaballId(int id) { return id >= VMN_METABALL_FIRST_ID && id < VMN_METABALL_FIRST_ID + 9; }

// The stack check of every row, in one place: the words its letters take must be on the stack.
template <int Id>
void checkedNative(VMState* s) {
  if (__builtin_expect(vmStackDepth(s) < g_words[Id], 0)) {
    NFAIL(s, "Native %s needs %d stack words, the stack holds %d\n", g_inner[Id].signature, g_words[Id],
          static_cast<int32_t>(vmStackDepth(s)));
    return;
  }
  g_inner[Id].fn(s);
}

template <int... Ids>
std::array<VMNRow, VMN_NATIVE_COUNT> buildRows(std::integer_sequence<int, Ids...>) {
  for (int i = 0; i < VMN_NATIVE_COUNT; ++i) {
    if (isMetaballId(i)) {
      const VMNMetaballRow& m = vmnMetaballRows[i - VMN_METABALL_FIRST_ID];
      g_inner[size_t(i)] = VMNRow{m.signature, m.fn, m.checkTime};
    } else {
      g_inner[size_t(i)] = kRows[i];
    }
    g_words[size_t(i)] = vmnArgumentWords(g_inner[size_t(i)].signature);
  }
  std::array<VMNRow, VMN_NATIVE_COUNT> rows{};
  ((rows[Ids] = VMNRow{g_inner[Ids].signature, checkedNative<Ids>, g_inner[Ids].checkTime}), ...);
  return rows;
}

}  // namespace

const VMNRow* vmnRows() {
  static const std::array<VMNRow, VMN_NATIVE_COUNT> rows = buildRows(std::make_integer_sequence<int, VMN_NATIVE_COUNT>());
  return rows.data();
}

void vmnRegisterNatives() {
  const VMNRow* rows = vmnRows();
  for (int i = 0; i < VMN_NATIVE_COUNT; ++i) vmsAddNative(rows[i].signature, rows[i].fn, rows[i].checkTime);
}

bool vmnGetString(VMState* s, int32_t address, std::string& text) {
  text.clear();
  if (s->errorFlag) return false;
  if (address < 0 || address >= s->memSize) {
    vcheck(s, address, address);
    s->errorFlag = 1;
    return false;
  }
  const int32_t* p = s->memBase + address;
  const int32_t* end = s->memBase + s->memSize;
  for (; p < end; ++p) {
    const char c = static_cast<char>(*p & 0xFF);
    if (c == 0) break;
    text.push_back(c);
  }
  // A long text costs the run time like a block move of its length: a program that hands natives
  // texts of millions of words in a loop still reaches its time test.
  if (s->vmExec && text.size() > size_t(VM_BULK_FREE_WORDS)) vmChargeBulk(s->vmExec, int32_t(text.size()));
  if (p < end) return true;
  NFAIL(s, "Text at %d is not closed inside the VM's memory\n", address);
  text.clear();
  return false;
}

bool vmnSetString(VMState* s, int32_t address, int32_t maxWords, const std::string& text) {
  const int64_t chars = std::min<int64_t>(int64_t(text.size()), std::max<int64_t>(int64_t(maxWords) - 1, 0));
  if (!checkSpan(s, address, chars + 1, "size")) return false;
  int32_t* p = s->memBase + address;
  for (int64_t i = 0; i < chars; ++i) p[i] = static_cast<int32_t>(static_cast<signed char>(text[size_t(i)]));
  p[chars] = 0;
  return true;
}

int32_t vmnTextToInt(const std::string& text) {
  if (!text.empty() && text[0] == '-') return crtStrtol(text.c_str(), nullptr, 0);
  return static_cast<int32_t>(crtStrtoul(text.c_str(), nullptr, 0));
}
