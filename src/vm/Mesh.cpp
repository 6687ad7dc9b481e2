// The mesh builder (see Mesh.h).
#include "vm/Mesh.h"

#include <array>

namespace {
constexpr float kMeshTolerance = 0.0001f;
}

CMesh::CMesh() { newVertex(Vector4(0.0f, 0.0f, 0.0f), true); }

int32_t CMesh::newVertex(const Vector4& p, bool listed) {
  const int32_t index = int32_t(vertices_.size());
  MeshVertex v;
  v.position = Vector4(p.x, p.y, p.z);
  vertices_.push_back(v);
  tree_.emplace(p.x, index);
  if (listed) list_.push_back(index);
  return index;
}

int32_t CMesh::findOrAddVertex(const Vector4& p) {
  // Candidates lie within the tolerance on x; the first of them (in x order) that also matches on
  // y and z is the vertex.
  for (auto it = tree_.lower_bound(p.x - kMeshTolerance); it != tree_.end() && it->first <= p.x + kMeshTolerance;
       ++it) {
    if (Vector4::approxEqual(vertices_[size_t(it->second)].position, p)) return it->second;
  }
  return newVertex(p, true);
}

void CMesh::addTriangle(const Vector4& a, const Vector4& b, const Vector4& c) {
  MeshTriangle t;
  t.vertex[0] = findOrAddVertex(a);
  t.vertex[1] = findOrAddVertex(b);
  t.vertex[2] = findOrAddVertex(c);
  triangles_.push_front(t);
}

void CMesh::subdivide() {
  // The triangles present now sit at the end of the deque once the new ones are pushed in front.
  const size_t count = triangles_.size();
  for (size_t i = 0; i < count; ++i) {
    // Index from the back: pushes at the front do not move the old triangles' distance from it.
    MeshTriangle& t = triangles_[triangles_.size() - count + i];
    const int32_t a = t.vertex[0], b = t.vertex[1], c = t.vertex[2];
    const int32_t p = newVertex(Vector4::midpoint(vertices_[size_t(a)].position, vertices_[size_t(b)].position), false);
    const int32_t q = newVertex(Vector4::midpoint(vertices_[size_t(b)].position, vertices_[size_t(c)].position), false);
    const int32_t r = newVertex(Vector4::midpoint(vertices_[size_t(c)].position, vertices_[size_t(a)].position), false);
    t.vertex[0] = p;
    t.vertex[1] = q;
    t.vertex[2] = r;
    for (const auto& corner : {std::array<int32_t, 3>{a, p, r}, std::array<int32_t, 3>{b, q, p},
                               std::array<int32_t, 3>{c, r, q}}) {
      MeshTriangle n;
      n.vertex[0] = corner[0];
      n.vertex[1] = corner[1];
      n.vertex[2] = corner[2];
      triangles_.push_front(n);
    }
  }
}

void CMesh::relax() {
  for (MeshVertex& v : vertices_) {
    v.accumulator = Vector4(0.0f, 0.0f, 0.0f);
    v.useCount = 0;
  }
  for (MeshTriangle& t : triangles_) {
    const Vector4& a = vertices_[size_t(t.vertex[0])].position;
    const Vector4& b = vertices_[size_t(t.vertex[1])].position;
    const Vector4& c = vertices_[size_t(t.vertex[2])].position;
    t.centroid = (a + b + c) * (1.0f / 3.0f);
    for (int32_t k : t.vertex) {
      MeshVertex& v = vertices_[size_t(k)];
      v.accumulator = v.accumulator + t.centroid;
      ++v.useCount;
    }
  }
  for (int32_t index : list_) {
    MeshVertex& v = vertices_[size_t(index)];
    if (v.useCount == 0) continue;
    const float n = float(v.useCount);
    v.position = Vector4(v.accumulator.x / n, v.accumulator.y / n, v.accumulator.z / n);
  }
}
