// The metaball natives (ids 59 to 67 of the native registry): scene programs clear volumes, add
// balls and discs, build falloff tables and triangulate into N3V3 vertices through them.
//
// Every word address a program passes (the volume and lookup records, their cells and tables,
// centres, points and the vertex destination) is checked against the program's memory with
// vcheck before it is read or written; dimensions must be positive, borders 0 or more and lookup
// radii 0 to MB_LOOKUP_MAX_RADIUS. A bad argument logs and sets errorFlag, and the native then
// touches nothing. Triangulation writes only as many vertices as fit in memory: when more were
// asked for and produced, the check of the whole span fails the run.
//
// The field natives count the cells they cover toward the run's time test (like large block
// moves), so a loop of calls on large volumes reaches the time limit between calls.
#pragma once
#include "vm/VMState.h"

void vmnMbClear(VMState* state);           // "V mbClear(*MetaBallVolume,I)"
void vmnMbTriangleCount(VMState* state);   // "I mbTriangleCount(*MetaBallVolume)"
void vmnMbTriangulateN3V3(VMState* state); // "I mbTriangulateN3V3(*MetaBallVolume,*N3V3,I)"
void vmnMbValue(VMState* state);           // "I mbValue(*MetaBallVolume,*Vector3)"
void vmnMbBall(VMState* state);            // "V mbBall(*MetaBallVolume,*Vector3,F,I)"
void vmnMbLookupBall(VMState* state);      // "V mbLookupBall(*MetaBallVolume,*MetaBallLookup,*Vector3,F,I)"
void vmnMbDisc(VMState* state);            // "V mbDisc(*MetaBallVolume,*Vector3,I,F,I)"
void vmnMbLookupCreate(VMState* state);    // "V mbLookupCreate(*MetaBallLookup,I)"
void vmnMbLookupDestroy(VMState* state);   // "V mbLookupDestroy(*MetaBallLookup)"

// The nine rows in registry order (ids 59 to 67), for the native registration.
struct VMNMetaballRow {
  const char* signature;
  VMNativeFn fn;
  bool checkTime;
};
inline constexpr int VMN_METABALL_FIRST_ID = 59;
extern const VMNMetaballRow vmnMetaballRows[9];
