// A small triangle-mesh builder over Vector4 positions: shared vertices found within 0.0001 on
// each axis, four-way subdivision and a centroid relaxation step. Offered for content tools; the
// engine itself does not call it.
#pragma once
#include <cstdint>
#include <deque>
#include <map>
#include <vector>

#include "foundation/Maths.h"

struct MeshVertex {
  Vector4 position;     // w = 1
  Vector4 accumulator;  // relax(): sum of the centroids of the triangles using it
  int32_t useCount = 0; // relax(): number of those triangles
};

struct MeshTriangle {
  Vector4 centroid;
  int32_t vertex[3] = {0, 0, 0};  // indexes into CMesh::vertices()
};

class CMesh {
public:
  // One sentinel vertex at the origin, in the tree and the list.
  CMesh();

  // The three positions' vertices (found or added), the triangle put at the head of the list.
  void addTriangle(const Vector4& a, const Vector4& b, const Vector4& c);
  // A stored vertex whose x, y and z each lie within 0.0001 of p (looked up through the tree
  // ordered on x), else a new vertex added to the tree and the list. Returns its index.
  int32_t findOrAddVertex(const Vector4& p);
  // Splits every triangle (a, b, c) into four: midpoints p, q, r of a-b, b-c, c-a become new
  // vertices each time (in the tree only, so relax() leaves them where they are, and neighbouring
  // triangles do not share them); (a, p, r), (b, q, p), (c, r, q) go to the head of the list and
  // the triangle itself becomes (p, q, r).
  void subdivide();
  // Each triangle's centroid := the mean of its vertices; then each vertex of the list moves to
  // the mean of the centroids of the triangles that use it (unused vertices stay).
  void relax();

  // Head of the list first.
  const std::deque<MeshTriangle>& triangles() const { return triangles_; }
  // Every vertex record, the sentinel first.
  const std::deque<MeshVertex>& vertices() const { return vertices_; }
  // Indexes of the vertices in the list (those addTriangle added), the sentinel first.
  const std::vector<int32_t>& listedVertices() const { return list_; }

private:
  int32_t newVertex(const Vector4& p, bool listed);

  std::deque<MeshVertex> vertices_;
  std::vector<int32_t> list_;
  std::multimap<float, int32_t> tree_;  // x -> vertex
  std::deque<MeshTriangle> triangles_;
};
