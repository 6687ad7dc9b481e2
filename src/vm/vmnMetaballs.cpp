// The metaball natives: argument checks, then the field and marching-cubes functions.
#include "vm/vmnMetaballs.h"

#include <algorithm>
#include <cstring>

#include "platform/CRuntime.h"
#include "vm/VM.h"
#include "vm/VMManager.h"
#include "vm/VMOps.h"
#include "vm/metaballs.h"

namespace {

bool failed(VMState* s) { return s->errorFlag != 0; }

#define MB_FAIL(s, ...)                      \
  do {                                       \
    vmsLog(vmsManager(), 'S', __VA_ARGS__);  \
    (s)->errorFlag = 1;                      \
  } while (0)

// The caller pushed `words` argument words; refuse to pop below the stack's bottom.
bool haveArgs(VMState* s, int words) {
  if (failed(s)) return false;
  if (vmStackDepth(s) >= words) return true;
  MB_FAIL(s, "Metaball native needs %d argument words, the stack holds %d\n", words, int32_t(vmStackDepth(s)));
  return false;
}

// Words [address, address + count) must lie in memory. vcheck logs and sets errorFlag otherwise;
// a span whose end does not fit 32 bits is handed to it as ending at INT32_MAX, which never fits.
bool checkSpan(VMState* s, int32_t address, int64_t count) {
  if (failed(s)) return false;
  const int64_t last = int64_t(address) + std::max<int64_t>(count, 1) - 1;
  vcheck(s, address, int32_t(std::min<int64_t>(last, INT32_MAX)));
  return !failed(s);
}

// Counts `cells` of field work toward the run's time test, as large block moves do: the field
// natives are not time-tested rows, and one call can cover the whole memory.
void chargeWork(VMState* s, int64_t cells) {
  if (s->vmExec && cells > VM_BULK_FREE_WORDS) vmChargeBulk(s->vmExec, int32_t(std::min<int64_t>(cells, INT32_MAX)));
}

float wordFloat(const int32_t* word) {
  float f;
  std::memcpy(&f, word, sizeof f);
  return f;
}

float popFloat(VMState* s) {
  const int32_t bits = vmPopInt(s);
  return wordFloat(&bits);
}

struct Volume {
  MetaBallDims dims;
  int32_t* cells = nullptr;
};

// Reads and checks a MetaBallVolume record and its cells.
bool readVolume(VMState* s, int32_t address, Volume& v) {
  if (!checkSpan(s, address, MB_VOLUME_WORDS)) return false;
  const int32_t* rec = s->memBase + address;
  v.dims = MetaBallDims{rec[MB_VOLUME_DIMX], rec[MB_VOLUME_DIMY], rec[MB_VOLUME_DIMZ]};
  if (v.dims.x <= 0 || v.dims.y <= 0 || v.dims.z <= 0) {
    MB_FAIL(s, "Metaball volume has bad dimensions %d x %d x %d\n", v.dims.x, v.dims.y, v.dims.z);
    return false;
  }
  // The cell count is checked factor by factor: a product of three large dimensions can wrap
  // 64 bits to a small number (even 0) that a span check would pass.
  const int64_t plane = int64_t(v.dims.x) * v.dims.y;
  if (plane > s->memSize || plane * v.dims.z > s->memSize) {
    MB_FAIL(s, "Metaball volume %d x %d x %d is larger than the VM's memory\n", v.dims.x, v.dims.y, v.dims.z);
    return false;
  }
  const int32_t cells = rec[MB_VOLUME_CELLS];
  if (!checkSpan(s, cells, metaballCellCount(v.dims))) return false;
  v.cells = s->memBase + cells;
  return true;
}

bool readVector3(VMState* s, int32_t address, float out[3]) {
  if (!checkSpan(s, address, 3)) return false;
  for (int i = 0; i < 3; ++i) out[i] = wordFloat(s->memBase + address + i);
  return true;
}

bool checkBorder(VMState* s, int32_t border) {
  if (border >= 0) return true;
  MB_FAIL(s, "Metaball border %d is negative\n", border);
  return false;
}

bool checkRadius(VMState* s, int32_t radius) {
  if (radius >= 0 && radius <= MB_LOOKUP_MAX_RADIUS) return true;
  MB_FAIL(s, "Metaball lookup radius %d is outside 0 to %d\n", radius, MB_LOOKUP_MAX_RADIUS);
  return false;
}

}  // namespace

void vmnMbClear(VMState* s) {
  if (!haveArgs(s, 2)) return;
  const int32_t value = vmPopInt(s);
  const int32_t volume = vmPopInt(s);
  Volume v;
  if (!readVolume(s, volume, v)) return;
  metaballFill(v.dims, v.cells, value);
  chargeWork(s, metaballCellCount(v.dims));
}

void vmnMbTriangleCount(VMState* s) {
  if (!haveArgs(s, 1)) return;
  const int32_t volume = vmPopInt(s);
  Volume v;
  if (!readVolume(s, volume, v)) return;
  vmPushInt(s, metaballVertexCount(v.dims, v.cells));
}

// Writes min(count, maxVertices) vertices. Only those that fit in memory are written; when more
// were due, the whole destination span fails vcheck and the run ends.
void vmnMbTriangulateN3V3(VMState* s) {
  if (!haveArgs(s, 3)) return;
  const int32_t maxVertices = vmPopInt(s);
  const int32_t dest = vmPopInt(s);
  const int32_t volume = vmPopInt(s);
  Volume v;
  if (!readVolume(s, volume, v)) return;
  int64_t room = 0;
  if (dest >= 0 && dest < s->memSize) room = (int64_t(s->memSize) - dest) / MB_N3V3_FLOATS;
  const int32_t writable = int32_t(std::clamp<int64_t>(room, 0, std::max(maxVertices, 0)));
  float* out = writable > 0 ? reinterpret_cast<float*>(s->memBase + dest) : nullptr;
  const int32_t count = metaballTriangulate(v.dims, v.cells, out, writable);
  const int64_t due = std::clamp<int64_t>(count, 0, std::max(maxVertices, 0));
  if (due > writable && !checkSpan(s, dest, due * MB_N3V3_FLOATS)) return;
  vmPushInt(s, count);
}

void vmnMbValue(VMState* s) {
  if (!haveArgs(s, 2)) return;
  const int32_t point = vmPopInt(s);
  const int32_t volume = vmPopInt(s);
  Volume v;
  float p[3];
  if (!readVolume(s, volume, v) || !readVector3(s, point, p)) return;
  vmPushInt(s, metaballValue(p[0], p[1], p[2], v.dims, v.cells));
}

void vmnMbBall(VMState* s) {
  if (!haveArgs(s, 4)) return;
  const int32_t border = vmPopInt(s);
  const float strength = popFloat(s);
  const int32_t centre = vmPopInt(s);
  const int32_t volume = vmPopInt(s);
  Volume v;
  float c[3];
  if (!readVolume(s, volume, v) || !readVector3(s, centre, c) || !checkBorder(s, border)) return;
  metaballBall(c[0], c[1], c[2], strength, border, v.dims, v.cells);
  chargeWork(s, metaballCellCount(v.dims));
}

void vmnMbLookupBall(VMState* s) {
  if (!haveArgs(s, 5)) return;
  const int32_t border = vmPopInt(s);
  const float strength = popFloat(s);
  const int32_t centre = vmPopInt(s);
  const int32_t lookup = vmPopInt(s);
  const int32_t volume = vmPopInt(s);
  Volume v;
  float c[3];
  if (!readVolume(s, volume, v) || !readVector3(s, centre, c) || !checkBorder(s, border)) return;
  if (!checkSpan(s, lookup, MB_LOOKUP_WORDS)) return;
  const int32_t radius = s->memBase[lookup + MB_LOOKUP_RADIUS];
  const int32_t table = s->memBase[lookup + MB_LOOKUP_TABLE];
  if (!checkRadius(s, radius) || !checkSpan(s, table, metaballLookupEntries(radius))) return;
  metaballLookupBall(truncToInt32(c[0] * 32.0f), truncToInt32(c[1] * 32.0f), truncToInt32(c[2] * 32.0f),
                     truncToInt32(strength * 256.0f), radius, border, v.dims, v.cells, s->memBase + table);
  const int64_t side = 2 * int64_t(radius);
  chargeWork(s, std::min(metaballCellCount(v.dims), side * side * side));
}

void vmnMbDisc(VMState* s) {
  if (!haveArgs(s, 5)) return;
  const int32_t border = vmPopInt(s);
  const float strength = popFloat(s);
  const int32_t zSlice = vmPopInt(s);
  const int32_t centre = vmPopInt(s);
  const int32_t volume = vmPopInt(s);
  Volume v;
  float c[3];
  if (!readVolume(s, volume, v) || !readVector3(s, centre, c) || !checkBorder(s, border)) return;
  metaballDisc(c[0], c[1], c[2], strength, border, zSlice, v.dims, v.cells);
  chargeWork(s, int64_t(v.dims.x) * v.dims.y);
}

// The table is allocated in the program's memory, which may move: the record is written through
// memBase read again after the allocation.
void vmnMbLookupCreate(VMState* s) {
  if (!haveArgs(s, 2)) return;
  const int32_t radius = vmPopInt(s);
  const int32_t lookup = vmPopInt(s);
  if (!checkSpan(s, lookup, MB_LOOKUP_WORDS) || !checkRadius(s, radius)) return;
  s->memBase[lookup + MB_LOOKUP_RADIUS] = radius;
  const int32_t address = vmalloc(s, int32_t(metaballLookupSize(radius) / 4));
  s->memBase[lookup + MB_LOOKUP_TABLE] = address;
  if (address != 0) metaballLookupFill(radius, s->memBase + address);
  chargeWork(s, metaballLookupEntries(radius));
}

void vmnMbLookupDestroy(VMState* s) {
  if (!haveArgs(s, 1)) return;
  const int32_t lookup = vmPopInt(s);
  if (!checkSpan(s, lookup, MB_LOOKUP_WORDS)) return;
  vfree(s, s->memBase[lookup + MB_LOOKUP_TABLE]);
  s->memBase[lookup + MB_LOOKUP_RADIUS] = 0;
  s->memBase[lookup + MB_LOOKUP_TABLE] = 0;
}

const VMNMetaballRow vmnMetaballRows[9] = {
    {"V mbClear(*MetaBallVolume,I)", vmnMbClear, false},
    {"I mbTriangleCount(*MetaBallVolume)", vmnMbTriangleCount, true},
    {"I mbTriangulateN3V3(*MetaBallVolume,*N3V3,I)", vmnMbTriangulateN3V3, true},
    {"I mbValue(*MetaBallVolume,*Vector3)", vmnMbValue, false},
    {"V mbBall(*MetaBallVolume,*Vector3,F,I)", vmnMbBall, false},
    {"V mbLookupBall(*MetaBallVolume,*MetaBallLookup,*Vector3,F,I)", vmnMbLookupBall, false},
    {"V mbDisc(*MetaBallVolume,*Vector3,I,F,I)", vmnMbDisc, false},
    {"V mbLookupCreate(*MetaBallLookup,I)", vmnMbLookupCreate, false},
    {"V mbLookupDestroy(*MetaBallLookup)", vmnMbLookupDestroy, false},
};
