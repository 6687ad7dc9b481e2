// Metaball volumes: a scalar field of int32 cells on a regular grid, the functions that build it
// (fill, balls, discs, table-driven balls) and marching cubes, which turns it into triangles in
// the vertex format N3V3 (normal x, y, z, then position x, y, z: six floats per vertex).
//
// A cell below 0 is inside the surface, 0 and above is outside. Cell (x, y, z) is
// cells[x + y * dimX + z * dimX * dimY] and lies at the point (x, y, z): ball centres, sample
// points and vertex positions are all in cell units.
//
// These functions work on plain host memory and trust their caller for the sizes: `cells` holds
// dimX * dimY * dimZ words and a falloff table holds metaballLookupEntries(r) words. The scene
// natives (vmnMetaballs.h) check the spans a program passes before calling them. Within that
// contract nothing here reads or writes outside the cells, the table or the vertex destination,
// whatever the other arguments are (negative borders count as 0).
//
// Vertex normals are -gradient / |gradient|: they point toward lower field values, and triangles
// seen counter-clockwise face the same way. On a negative background with balls of positive
// strength, both point out of the balls.
//
// Field sums wrap in 32 bits, as the engine's integer arithmetic does.
#pragma once
#include <cstdint>
#include <memory>

struct MetaBallDims {
  int32_t x = 0;
  int32_t y = 0;
  int32_t z = 0;
};

// `MetaBallVolume` in program memory: 4 words.
enum : int32_t {
  MB_VOLUME_DIMX = 0,
  MB_VOLUME_DIMY = 1,
  MB_VOLUME_DIMZ = 2,
  MB_VOLUME_CELLS = 3,  // word address of the cells
  MB_VOLUME_WORDS = 4,
};

// `MetaBallLookup` in program memory: 2 words.
enum : int32_t {
  MB_LOOKUP_RADIUS = 0,
  MB_LOOKUP_TABLE = 1,  // word address of the falloff table, 0 when there is none
  MB_LOOKUP_WORDS = 2,
};

// Largest falloff radius a program may ask for: a table-driven ball then covers 128 cells per
// axis, the largest grid worth triangulating, and its table takes 65 * 65 * 3072 words (52 MB).
inline constexpr int32_t MB_LOOKUP_MAX_RADIUS = 64;

inline constexpr int32_t MB_N3V3_FLOATS = 6;

// Number of cells, 0 when a dimension is 0 or less.
int64_t metaballCellCount(const MetaBallDims& dims);

// Every cell := value (nothing when the cell count is 0).
void metaballFill(const MetaBallDims& dims, int32_t* cells, int32_t value);

// Adds trunc(strength / max(d^2, 1)) to every cell at least `border` cells from each face, d the
// distance from the cell to the centre. d^2 is summed as ((x-term + y-term) + z-term) in single
// precision; a quotient outside the int32 range (or NaN) adds INT32_MIN, as the x86 conversion does.
void metaballBall(float cx, float cy, float cz, float strength, int32_t border, const MetaBallDims& dims,
                  int32_t* cells);

// metaballBall on the one slice z = zSlice; nothing when that slice lies within the border.
void metaballDisc(float cx, float cy, float cz, float strength, int32_t border, int32_t zSlice,
                  const MetaBallDims& dims, int32_t* cells);

// Table-driven ball: centre in 1/32 cell, strength256 = strength * 256, falloff table of radius r
// (metaballLookupFill). Adds (strength256 * table[d^2 in (1/32 cell)^2]) >> 8 to the cells of a box of
// 2r cells per axis around the centre (clipped to the border; see metaballs.cpp). The product is
// formed in 64 bits, so large strengths do not wrap before the shift. Radii outside
// 0..MB_LOOKUP_MAX_RADIUS do nothing.
void metaballLookupBall(int32_t cx, int32_t cy, int32_t cz, int32_t strength256, int32_t radius, int32_t border,
                        const MetaBallDims& dims, int32_t* cells, const int32_t* table);

// Trilinear value at a point, truncated toward zero; 0 outside [0, dim - 1) on any axis.
int32_t metaballValue(float x, float y, float z, const MetaBallDims& dims, const int32_t* cells);

// Vertices marching cubes yields (three per triangle), capped at INT32_MAX.
int32_t metaballVertexCount(const MetaBallDims& dims, const int32_t* cells);

// Marching cubes into `dest` (N3V3, six floats per vertex), writing at most maxVertices vertices;
// answers the count of all vertices, also those that were not written.
int32_t metaballTriangulate(const MetaBallDims& dims, const int32_t* cells, float* dest, int32_t maxVertices);

// The surface point on one cube edge, from corner A to corner B (one inside, one outside).
// (A plain record without initialisers: marching cubes keeps twelve per cube.)
struct MetaBallEdgeVertex {
  int32_t t;             // 0..256: the point lies t/256 of a cell from A toward B
  float position[3];
  int64_t gradient[3];   // (256 - t) * g(A) + t * g(B), g the forward differences
  float normal[3];       // -gradient / |gradient|; see metaballEdgeNormal
};

// Fixed-point position of the surface between two cell values, t = trunc(256 * a / (a - b)),
// formed in 64 bits and clamped to 0..256 (a == b gives 0).
int32_t metaballEdgeT(int32_t valueA, int32_t valueB);

// A and B are cell coordinates one cell apart along one axis; cellA and cellB point at their cells,
// each with a neighbour one further along +x, +y and +z (strides 1, dimX, dimX * dimY).
MetaBallEdgeVertex metaballEdgeVertex(const int32_t a[3], const int32_t b[3], const int32_t* cellA,
                                      const int32_t* cellB, const MetaBallDims& dims);

// Unit normal -gradient / |gradient|. A zero gradient (a flat field around the edge) falls back
// to the unit vector along the edge toward its inside corner: the direction the field decreases in
// along that edge, which is what -gradient would give if it were not zero.
void metaballEdgeNormal(const int64_t gradient[3], const int32_t a[3], const int32_t b[3], bool aInside,
                        float normal[3]);

// Entries of the falloff table of radius r: (r + 1)^2 * 3072 (0 for r < 0).
int64_t metaballLookupEntries(int32_t radius);
// (r + 1)^2 * 12288, the table's size in bytes, in unsigned 32-bit arithmetic.
uint32_t metaballLookupSize(int32_t radius);
// Fills metaballLookupEntries(radius) entries: entry i is the field at a squared distance of i in
// (1/32 cell)^2, the soft-object falloff 1 - 22/9 x + 17/9 x^2 - 4/9 x^3 of x = i / (1024 r^2) scaled
// by 98304; 0 beyond the radius, where the polynomial is negative, and at entry 0.
void metaballLookupFill(int32_t radius, int32_t* table);

// Facilities offered for programs built on the engine; the natives do not use them.
void metaballAdd(const MetaBallDims& dims, int32_t* cells, int32_t value);
void metaballAddClamped(const MetaBallDims& dims, int32_t* cells, int32_t delta, int32_t low, int32_t high);
void metaballClampMax(const MetaBallDims& dims, int32_t* cells, int32_t value);
void metaballClampMin(const MetaBallDims& dims, int32_t* cells, int32_t value);
// For each slice z inside the border, adds trunc(strength / max((px - x)^2 + (py - y)^2, 1)) with
// (px, py) = points[2z], points[2z + 1]; `points` holds two floats per slice.
void metaballPath(const float* points, float strength, int32_t border, const MetaBallDims& dims, int32_t* cells);
// Cells on the host heap (uninitialised), released with the pointer.
std::unique_ptr<int32_t[]> metaballAllocCells(const MetaBallDims& dims);
