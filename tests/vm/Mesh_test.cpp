// The mesh builder: vertex sharing within the tolerance, subdivision and relaxation.
#include <gtest/gtest.h>

#include "vm/Mesh.h"

namespace {

void expectAt(const Vector4& v, float x, float y, float z) {
  EXPECT_FLOAT_EQ(v.x, x);
  EXPECT_FLOAT_EQ(v.y, y);
  EXPECT_FLOAT_EQ(v.z, z);
  EXPECT_EQ(v.w, 1.0f);
}

TEST(Mesh, StartsWithASentinelAndSharesVerticesWithinTheTolerance) {
  CMesh mesh;
  ASSERT_EQ(mesh.vertices().size(), 1u);
  expectAt(mesh.vertices()[0].position, 0, 0, 0);
  mesh.addTriangle(Vector4(1, 0, 0), Vector4(0, 1, 0), Vector4(0, 0, 0));
  EXPECT_EQ(mesh.vertices().size(), 3u);  // the origin is the sentinel
  // Within 0.0001 on every axis: the same vertex; 0.001 away on one axis: a new one.
  mesh.addTriangle(Vector4(1.00005f, -0.00005f, 0), Vector4(0, 1, 0.001f), Vector4(1, 1, 0));
  ASSERT_EQ(mesh.vertices().size(), 5u);
  ASSERT_EQ(mesh.triangles().size(), 2u);
  const MeshTriangle& newest = mesh.triangles().front();
  EXPECT_EQ(newest.vertex[0], mesh.triangles().back().vertex[0]);
  EXPECT_NE(newest.vertex[1], mesh.triangles().back().vertex[1]);
  EXPECT_EQ(mesh.listedVertices().size(), 5u);
  // Many vertices with close x but different y stay apart and are all found again.
  for (int i = 0; i < 50; ++i) mesh.findOrAddVertex(Vector4(5.0f + i * 0.00001f, float(i), 0));
  const size_t before = mesh.vertices().size();
  for (int i = 0; i < 50; ++i) mesh.findOrAddVertex(Vector4(5.0f + i * 0.00001f, float(i), 0));
  EXPECT_EQ(mesh.vertices().size(), before);
}

TEST(Mesh, SubdivideSplitsEachTriangleIntoFour) {
  CMesh mesh;
  mesh.addTriangle(Vector4(2, 0, 0), Vector4(0, 2, 0), Vector4(0, 0, 2));
  const int32_t a = mesh.triangles()[0].vertex[0], b = mesh.triangles()[0].vertex[1], c = mesh.triangles()[0].vertex[2];
  mesh.subdivide();
  ASSERT_EQ(mesh.triangles().size(), 4u);
  const MeshTriangle& centre = mesh.triangles()[3];
  const int32_t p = centre.vertex[0], q = centre.vertex[1], r = centre.vertex[2];
  expectAt(mesh.vertices()[size_t(p)].position, 1, 1, 0);
  expectAt(mesh.vertices()[size_t(q)].position, 0, 1, 1);
  expectAt(mesh.vertices()[size_t(r)].position, 1, 0, 1);
  // Head first: (c, r, q), (b, q, p), (a, p, r), then the centre (p, q, r).
  const int32_t expected[3][3] = {{c, r, q}, {b, q, p}, {a, p, r}};
  for (int t = 0; t < 3; ++t)
    for (int k = 0; k < 3; ++k) EXPECT_EQ(mesh.triangles()[size_t(t)].vertex[k], expected[t][k]) << t << "," << k;
  // The midpoints are not listed, so relax leaves them alone.
  EXPECT_EQ(mesh.listedVertices().size(), 4u);
  EXPECT_EQ(mesh.vertices().size(), 7u);
}

TEST(Mesh, SubdivisionDoesNotShareMidpointsBetweenNeighbours) {
  CMesh mesh;
  mesh.addTriangle(Vector4(1, 0, 0), Vector4(0, 1, 0), Vector4(1, 1, 0));
  mesh.addTriangle(Vector4(0, 1, 0), Vector4(1, 0, 0), Vector4(0, 0, 1));
  mesh.subdivide();
  EXPECT_EQ(mesh.triangles().size(), 8u);
  EXPECT_EQ(mesh.vertices().size(), 1u + 4u + 6u);
}

TEST(Mesh, RelaxMovesListedVerticesToTheirTrianglesCentroids) {
  CMesh mesh;
  mesh.addTriangle(Vector4(3, 0, 0), Vector4(0, 3, 0), Vector4(0, 0, 3));
  mesh.addTriangle(Vector4(3, 0, 0), Vector4(0, 3, 0), Vector4(3, 3, 3));
  mesh.relax();
  expectAt(mesh.triangles()[1].centroid, 1, 1, 1);
  expectAt(mesh.triangles()[0].centroid, 2, 2, 1);
  // Shared vertices go to the mean of both centroids, the others to their one centroid.
  const MeshTriangle& first = mesh.triangles()[1];
  expectAt(mesh.vertices()[size_t(first.vertex[0])].position, 1.5f, 1.5f, 1);
  expectAt(mesh.vertices()[size_t(first.vertex[2])].position, 1, 1, 1);
  expectAt(mesh.vertices()[0].position, 0, 0, 0);  // the sentinel, used by none
  EXPECT_EQ(mesh.vertices()[size_t(first.vertex[0])].useCount, 2);
}

}  // namespace
