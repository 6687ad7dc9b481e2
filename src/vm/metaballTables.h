// Marching-cubes tables for the metaball surfaces.
//
// Corner c of the cube whose lowest corner is cell (x, y, z) lies at (x, y, z) + mbCornerOffset[c]:
//   0 (0,0,0)  1 (1,0,0)  2 (1,1,0)  3 (0,1,0)  4 (0,0,1)  5 (1,0,1)  6 (1,1,1)  7 (0,1,1)
// Edge k runs from corner mbEdgeCorners[k][0] to mbEdgeCorners[k][1]:
//   0: 0->1  1: 1->2  2: 2->3  3: 3->0  4: 4->5  5: 5->6  6: 6->7  7: 7->4  8: 0->4  9: 1->5
//   10: 2->6  11: 3->7
// A cube's case index has bit c set when corner c is inside (cell value below 0).
// mbEdgeTable[case] has bit k set when edge k joins an inside and an outside corner;
// mbTriTable[case] lists up to five triangles as edge numbers, closed by -1. The triangle table is
// the classic published one: on a face whose diagonal corners share a side, the inside corners are
// always cut off separately, so neighbouring cubes agree and closed fields give closed meshes.
// Seen from the front (counter-clockwise), every triangle faces the inside corners.
#pragma once
#include <cstdint>

inline constexpr int8_t mbCornerOffset[8][3] = {
    {0, 0, 0}, {1, 0, 0}, {1, 1, 0}, {0, 1, 0}, {0, 0, 1}, {1, 0, 1}, {1, 1, 1}, {0, 1, 1}};

inline constexpr int8_t mbEdgeCorners[12][2] = {
    {0, 1}, {1, 2}, {2, 3}, {3, 0}, {4, 5}, {5, 6}, {6, 7}, {7, 4}, {0, 4}, {1, 5}, {2, 6}, {3, 7}};

// The edge mask of one case, derived from the corner and edge numbering above.
constexpr uint16_t mbEdgeMask(int cubeCase) {
  uint16_t mask = 0;
  for (int k = 0; k < 12; ++k) {
    const bool a = (cubeCase >> mbEdgeCorners[k][0]) & 1;
    const bool b = (cubeCase >> mbEdgeCorners[k][1]) & 1;
    if (a != b) mask = uint16_t(mask | (1u << k));
  }
  return mask;
}

struct MbEdgeTable {
  uint16_t mask[256];
  constexpr MbEdgeTable() : mask() {
    for (int i = 0; i < 256; ++i) mask[i] = mbEdgeMask(i);
  }
  constexpr uint16_t operator[](int i) const { return mask[i]; }
};

inline constexpr MbEdgeTable mbEdgeTable{};
static_assert(mbEdgeTable[0] == 0x000 && mbEdgeTable[1] == 0x109 && mbEdgeTable[2] == 0x203 &&
              mbEdgeTable[3] == 0x30A && mbEdgeTable[255] == 0x000);

extern const int8_t mbTriTable[256][16];

// Vertices (three per triangle) that case i yields: the entries of mbTriTable[i] before the -1.
extern const uint8_t mbCaseVertexCount[256];
