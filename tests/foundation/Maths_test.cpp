// Vector and matrix maths: properties (identity, aliasing, turning sense, look-at geometry) rather
// than restated formulas.
#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <numbers>

#include "foundation/Maths.h"
#include "platform/Random.h"

namespace {

// Single-precision pi, so quarter turns (kPi / 2) and the expected angles stay in float.
constexpr float kPi = std::numbers::pi_v<float>;

// A matrix with sixteen distinct, non-trivial entries.
Matrix4 sample(float seed) {
  Matrix4 r;
  // The 0.25 * i ramp is added to a scaled sine. For seed 0, element 0 is 0 and element 1 is 3 *
  // sin(1.7) + 0.25 ≈ 3.22.
  for (int i = 0; i < 16; ++i) r.m[i] = std::sin(seed + 1.7f * i) * 3.0f + 0.25f * i;
  return r;
}

// An eps of 0 passes only on identical values. Callers use it where the result must be bit-exact:
// identity products, aliasing and plain copies.
void expectMatrixNear(const float* actual, const float* expected, float eps = 1e-5f) {
  for (int i = 0; i < 16; ++i) EXPECT_NEAR(actual[i], expected[i], eps) << "element " << i;
}

// Copies a raw 16-float result from the mat* functions into a Matrix4 so its vector product can be
// used. w is 1, so the translation entries m[12..14] take effect.
Vector4 transform(const float* m, float x, float y, float z) {
  Matrix4 mm;
  std::memcpy(mm.m, m, sizeof mm.m);
  return mm * Vector4(x, y, z, 1.0f);
}

// Multiplying by exact ones and zeros adds no rounding, so the comparison uses eps 0.
TEST(MatMul, IdentityOnEitherSideGivesTheMatrixBack) {
  float id[16];
  matIdentity(id);
  for (float seed : {0.0f, 1.0f, 2.5f}) {
    Matrix4 a = sample(seed);
    float out[16];
    matMul(out, id, a.m);
    expectMatrixNear(out, a.m, 0.0f);
    matMul(out, a.m, id);
    expectMatrixNear(out, a.m, 0.0f);
  }
}

TEST(MatMul, MatchesRowByColumnAndIsNotCommutative) {
  // a scales x by 2, b translates by (1, 0, 0): a*b moves a point by 2, b*a by 1.
  float a[16], b[16], ab[16], ba[16];
  matScale(a, 2, 1, 1);
  matTranslate(b, 1, 0, 0);
  matMul(ab, a, b);
  matMul(ba, b, a);
  EXPECT_FLOAT_EQ(transform(ab, 0, 0, 0).x, 2.0f);
  EXPECT_FLOAT_EQ(transform(ba, 0, 0, 0).x, 1.0f);
  // For x = 1, a*b translates first and then scales: (1 + 1) * 2 = 4. b*a would give 1 * 2 + 1 =
  // 3.
  EXPECT_FLOAT_EQ(transform(ab, 1, 0, 0).x, 4.0f);
}

// Each aliased call writes into storage it also reads. matMul must therefore read every input
// entry it needs before overwriting it, or the exact comparison fails.
TEST(MatMul, OutMayAliasEitherInput) {
  Matrix4 a = sample(0.3f), b = sample(4.1f);
  float expected[16];
  matMul(expected, a.m, b.m);

  Matrix4 outIsA = a;
  matMul(outIsA.m, outIsA.m, b.m);
  expectMatrixNear(outIsA.m, expected, 0.0f);

  Matrix4 outIsB = b;
  matMul(outIsB.m, a.m, outIsB.m);
  expectMatrixNear(outIsB.m, expected, 0.0f);

  // The hardest case: output and both inputs are the same array.
  float square[16];
  matMul(square, a.m, a.m);
  Matrix4 all = a;
  matMul(all.m, all.m, all.m);
  expectMatrixNear(all.m, square, 0.0f);
}

TEST(MatRotate, TurnsOppositeToGlRotate) {
  float r[16];
  matRotate(r, kPi / 2, 0, 0, 1);
  // Entries are stored as m[row + 4 * col], as in the product check below. r[1] is therefore the y
  // of the image of the x axis, and r[4] is the x of the image of the y axis.
  EXPECT_NEAR(r[1], -1.0f, 1e-6f);
  EXPECT_NEAR(r[4], 1.0f, 1e-6f);
  // The x axis goes to -y, where glRotate's orientation takes it to +y.
  Vector4 v = transform(r, 1, 0, 0);
  EXPECT_TRUE(Vector4::approxEqual(v, Vector4(0, -1, 0))) << v.x << " " << v.y << " " << v.z;
  Vector4 g = Matrix4::rotation(kPi / 2, 0, 0, 1) * Vector4(1, 0, 0);
  EXPECT_TRUE(Vector4::approxEqual(g, Vector4(0, 1, 0)));
}

// The axes include non-unit ones such as (-2, 1, 4). A determinant of 1 shows the result is still
// a proper rotation with no scaling.
TEST(MatRotate, IsTheTransposeOfTheGlRotateFormForAnyAxis) {
  const float axes[][3] = {{1, 0, 0}, {0, 1, 0}, {0.3f, -0.5f, 0.8f}, {-2, 1, 4}};
  for (const auto& a : axes) {
    for (float angle : {0.4f, -1.3f, 2.9f}) {
      float r[16];
      matRotate(r, angle, a[0], a[1], a[2]);
      Matrix4 gl = Matrix4::rotation(angle, a[0], a[1], a[2]).transposed();
      expectMatrixNear(r, gl.m);
      EXPECT_NEAR(matDeterminant3(r), 1.0f, 1e-5f);
    }
  }
}

TEST(MatRotate, AxisLengthDoesNotMatterAndZeroAxisLeavesCosine) {
  float unit[16], twice[16], zero[16];
  matRotate(unit, 0.7f, 0, 0, 1);
  matRotate(twice, 0.7f, 0, 0, 2);
  // An axis of length 2 gives the same matrix as length 1, so matRotate scales the axis to unit
  // length.
  expectMatrixNear(twice, unit, 1e-6f);

  matRotate(zero, 0.7f, 0, 0, 0);
  // With a zero axis every axis-dependent term drops out. The first three diagonal entries are
  // left at cos(0.7) ≈ 0.765 and the corner at 1, which is not an identity.
  float c = std::cos(0.7f);
  const float expected[16] = {c, 0, 0, 0, 0, c, 0, 0, 0, 0, c, 0, 0, 0, 0, 1};
  expectMatrixNear(zero, expected, 1e-6f);
}

TEST(Matrix4Rotations, SingleAxisFormsAgreeWithTheAxisForm) {
  for (float angle : {0.5f, -2.0f}) {
    expectMatrixNear(Matrix4::rotationX(angle).m, Matrix4::rotation(angle, 1, 0, 0).m);
    // The Y case uses axis (0, 3, 0), so Matrix4::rotation also has to normalise its axis.
    expectMatrixNear(Matrix4::rotationY(angle).m, Matrix4::rotation(angle, 0, 3, 0).m);
    expectMatrixNear(Matrix4::rotationZ(angle).m, Matrix4::rotation(angle, 0, 0, 1).m);
  }
  // Right-handed: a quarter turn about Z takes x to y, about X takes y to z, about Y takes z to x.
  EXPECT_TRUE(Vector4::approxEqual(Matrix4::rotationZ(kPi / 2) * Vector4(1, 0, 0), Vector4(0, 1, 0)));
  EXPECT_TRUE(Vector4::approxEqual(Matrix4::rotationX(kPi / 2) * Vector4(0, 1, 0), Vector4(0, 0, 1)));
  EXPECT_TRUE(Vector4::approxEqual(Matrix4::rotationY(kPi / 2) * Vector4(0, 0, 1), Vector4(1, 0, 0)));
  // A zero axis stays zero (counted as length 0.01 rather than divided by 0).
  Matrix4 z = Matrix4::rotation(0.7f, 0, 0, 0);
  // A division by a zero length would spread NaN through every entry, so each one is checked.
  for (float v : z.m) EXPECT_FALSE(std::isnan(v));
  EXPECT_NEAR(z.m[0], std::cos(0.7f), 1e-6f);
  EXPECT_EQ(z.m[1], 0.0f);
}

TEST(MatLookAt, DefaultViewIsTheIdentity) {
  float id[16], out[16];
  matIdentity(id);
  const float eye[3] = {0, 0, 0}, target[3] = {0, 0, -1}, up[3] = {0, 1, 0};
  // An eye at the origin, looking down -z with +y up, already matches the camera frame. Applied on
  // top of the identity, it must give the identity back.
  matLookAt(out, id, eye, target, up);
  expectMatrixNear(out, id, 1e-7f);
}

TEST(MatLookAt, MapsEyeToOriginAndTargetOntoNegativeZ) {
  struct Case {
    float eye[3], target[3], up[3];
  };
  // The cases are an oblique view, a view straight along -z, a view straight down with up (0, 0,
  // -1) so that up is not parallel to the view, and an up (1, 1, 0) that is not perpendicular to
  // the view.
  const Case cases[] = {
      {{1, 2, 3}, {4, -1, 0}, {0, 1, 0}},
      {{-5, 0, 2}, {-5, 0, -8}, {0, 1, 0}},
      {{0, 10, 0}, {0, 0, 0}, {0, 0, -1}},
      {{0.5f, 0.5f, 0.5f}, {2, 3, 4}, {1, 1, 0}},
  };
  float id[16];
  matIdentity(id);
  for (const Case& c : cases) {
    float view[16];
    matLookAt(view, id, c.eye, c.target, c.up);
    Vector4 e = transform(view, c.eye[0], c.eye[1], c.eye[2]);
    EXPECT_TRUE(Vector4::approxEqual(e, Vector4(0, 0, 0))) << e.x << " " << e.y << " " << e.z;
    // The target must land on -z at its true distance, so the view keeps lengths. In the first
    // case the offset is (3, -3, -3), so dist = sqrt(27) ≈ 5.196.
    float dist = Vector4::distance(Vector4(c.eye[0], c.eye[1], c.eye[2]),
                                   Vector4(c.target[0], c.target[1], c.target[2]));
    Vector4 t = transform(view, c.target[0], c.target[1], c.target[2]);
    EXPECT_NEAR(t.x, 0.0f, 1e-4f);
    EXPECT_NEAR(t.y, 0.0f, 1e-4f);
    EXPECT_NEAR(t.z, -dist, 1e-4f);
    // The view is a rigid motion with up on the positive y side.
    EXPECT_NEAR(matDeterminant3(view), 1.0f, 1e-5f);
    // Transforming the point one up-vector away from the eye tests which side of the view up lands
    // on. Only the sign of y is checked, because up need not be perpendicular to the view.
    Vector4 upInView = transform(view, c.eye[0] + c.up[0], c.eye[1] + c.up[1], c.eye[2] + c.up[2]);
    EXPECT_GT(upInView.y, 0.0f);
  }
}

// The view is composed after the given matrix (m * lookAt). In the in-place call the output
// overwrites the input it also reads. The tolerance is 1e-4 because sample entries reach about 3.
TEST(MatLookAt, IsAppliedOnTopOfTheGivenMatrixEvenInPlace) {
  float id[16], plain[16], expected[16];
  matIdentity(id);
  const float eye[3] = {1, 2, 3}, target[3] = {0, 0, 0}, up[3] = {0, 1, 0};
  matLookAt(plain, id, eye, target, up);
  Matrix4 m = sample(1.5f);
  matMul(expected, m.m, plain);
  matLookAt(m.m, m.m, eye, target, up);
  expectMatrixNear(m.m, expected, 1e-4f);
}

// Up is parallel to the view direction, so the cross products that build the x and y rows have
// zero length. Those rows (indices 0, 4, 8 and 1, 5, 9) stay zero instead of becoming NaN, while
// the third row keeps the view axis.
TEST(MatLookAt, UpAlongTheViewLeavesTheFirstTwoRowsZero) {
  float id[16], out[16];
  matIdentity(id);
  const float eye[3] = {0, 0, 0}, target[3] = {0, 0, -5}, up[3] = {0, 0, 3};
  matLookAt(out, id, eye, target, up);
  for (int i : {0, 4, 8, 1, 5, 9}) EXPECT_EQ(out[i], 0.0f) << "element " << i;
  EXPECT_FLOAT_EQ(out[10], 1.0f);
  for (float v : out) EXPECT_FALSE(std::isnan(v));
}

TEST(MatBillboard, UsesTheDeterminantAndKeepsTranslationAndBottomRow) {
  float s[16], t[16], m[16], out[16];
  matScale(s, 2, 2, 2);
  matTranslate(t, 7, 8, 9);
  matMul(m, t, s);
  m[3] = 0.5f;  // bottom row entries are copied too
  matBillboard(out, m, 1.0f);
  // Scale 2 on each axis gives determinant 8, and with factor 1 the diagonal becomes 8. Every
  // other upper 3x3 entry is zeroed. The translation (7, 8, 9) and the altered m[3] are copied
  // unchanged.
  const float expected[16] = {8, 0, 0, 0.5f, 0, 8, 0, 0, 0, 0, 8, 0, 7, 8, 9, 1};
  expectMatrixNear(out, expected, 0.0f);

  float r[16];
  matRotate(r, 1.1f, 1, 2, 3);
  matMul(r, t, r);
  matBillboard(r, r, 0.5f);  // in place; a rotation has determinant 1
  const float expectedRot[16] = {0.5f, 0, 0, 0, 0, 0.5f, 0, 0, 0, 0, 0.5f, 0, 7, 8, 9, 1};
  // The rotation's determinant of 1 times the factor 0.5 gives 0.5 on the diagonal, whatever the
  // rotation was.
  expectMatrixNear(r, expectedRot, 1e-5f);
}

TEST(MatrixBuilders, TranslateScaleAndDeterminant) {
  float m[16];
  matTranslate(m, 1, 2, 3);
  Vector4 p = transform(m, 10, 20, 30);
  EXPECT_TRUE(Vector4::approxEqual(p, Vector4(11, 22, 33)));
  EXPECT_FLOAT_EQ(matDeterminant3(m), 1.0f);
  matScale(m, 2, 3, -4);
  // 2 * 3 * -4 = -24. The negative z scale mirrors, so the sign carries through.
  EXPECT_FLOAT_EQ(matDeterminant3(m), -24.0f);
  expectMatrixNear(Matrix4::scaling(2, 3, -4).m, m, 0.0f);
  // The comma expression refills m with a translation before it is passed as the expected matrix.
  expectMatrixNear(Matrix4::translation(1, 2, 3).m, (matTranslate(m, 1, 2, 3), m), 0.0f);
  for (float v : Matrix4::zero().m) EXPECT_EQ(v, 0.0f);
  // A default-constructed Matrix4 is the identity, not zero.
  expectMatrixNear(Matrix4().m, Matrix4::identity().m, 0.0f);
}

TEST(Matrix4Ops, ProductTransposeAndBasis) {
  Matrix4 a = sample(2.0f), b = sample(-1.0f);
  float expected[16];
  matMul(expected, a.m, b.m);
  expectMatrixNear((a * b).m, expected, 0.0f);
  // (a b)^T = b^T a^T
  expectMatrixNear((a * b).transposed().m, (b.transposed() * a.transposed()).m, 1e-4f);
  // Matrix times vector equals the product with a one-column matrix.
  Vector4 v(1, -2, 3, 0.5f);
  Vector4 r = a * v;
  for (int row = 0; row < 4; ++row) {
    // Column-major: row r of the product is the sum over columns c of m[r + 4 * c] times the c-th
    // vector component, w included.
    float sum = a.m[row] * v.x + a.m[4 + row] * v.y + a.m[8 + row] * v.z + a.m[12 + row] * v.w;
    EXPECT_FLOAT_EQ((&r.x)[row], sum);
  }
  Matrix4 basis = Matrix4::basis(Vector4(1, 2, 3), Vector4(4, 5, 6), Vector4(7, 8, 9));
  // The three vectors become columns 0 to 2. Their w is dropped, and the last column is (0, 0, 0,
  // 1).
  const float expectedBasis[16] = {1, 2, 3, 0, 4, 5, 6, 0, 7, 8, 9, 0, 0, 0, 0, 1};
  expectMatrixNear(basis.m, expectedBasis, 0.0f);
}

TEST(HalfLifeDecay, Table) {
  struct Case {
    float t, halfLife, expected;
  };
  // Each case is 0.5 raised to t / halfLife: 5/5 gives 0.5, 10/5 gives 0.25 and 1/2 gives
  // sqrt(0.5). A negative t is held at 1 instead of giving 0.5^(-0.2) ≈ 1.149.
  const Case cases[] = {{0, 5, 1}, {-1, 5, 1}, {5, 5, 0.5f}, {10, 5, 0.25f}, {1, 2, std::sqrt(0.5f)}};
  for (const Case& c : cases) EXPECT_FLOAT_EQ(halfLifeDecay(c.t, c.halfLife), c.expected) << c.t;
}

TEST(Vector4Basics, ConstructorsAndNormalize) {
  Vector4 d;
  EXPECT_EQ(d.x, 0.0f);
  EXPECT_EQ(d.w, 1.0f);
  EXPECT_EQ(Vector4(1, 2, 3).w, 1.0f);

  Vector4 v(3, 0, 4, 1);
  // normalize divides w by the length as well: (3, 0, 4, 1) has length 5, so w becomes 0.2.
  v.normalize();
  EXPECT_FLOAT_EQ(v.x, 0.6f);
  EXPECT_FLOAT_EQ(v.y, 0.0f);
  EXPECT_FLOAT_EQ(v.z, 0.8f);
  EXPECT_FLOAT_EQ(v.w, 0.2f);

  Vector4 z(0, 0, 0, 7);
  // A zero-length vector is left as it is, so w keeps 7 instead of dividing by 0.
  z.normalize();
  EXPECT_EQ(z.w, 7.0f);
  Vector4 zc = Vector4(0, 0, 0, 7).normalized();
  EXPECT_EQ(zc.w, 7.0f);
  // normalized() resets w to 1 when the length is non-zero, unlike normalize(), which scales w.
  Vector4 n = Vector4(3, 0, 4, 9).normalized();
  EXPECT_FLOAT_EQ(n.x, 0.6f);
  EXPECT_EQ(n.w, 1.0f);
}

TEST(Vector4Basics, ArithmeticKeepsOrResetsW) {
  Vector4 a(1, 2, 3, 5), b(4, 6, 8, 7);
  // The binary operators and midpoint return w = 1 whatever the inputs' w. The add and sub members
  // below leave w (5) untouched.
  Vector4 sum = a + b, diff = b - a, scaled = a * 2.0f, mid = Vector4::midpoint(a, b);
  EXPECT_TRUE(Vector4::approxEqual(sum, Vector4(5, 8, 11)));
  EXPECT_EQ(sum.w, 1.0f);
  EXPECT_TRUE(Vector4::approxEqual(diff, Vector4(3, 4, 5)));
  EXPECT_EQ(diff.w, 1.0f);
  EXPECT_EQ(scaled.w, 1.0f);
  EXPECT_TRUE(Vector4::approxEqual(mid, Vector4(2.5f, 4, 5.5f)));
  EXPECT_EQ(mid.w, 1.0f);
  a.add(1, 1, 1);
  a.sub(0, 2, 0);
  EXPECT_TRUE(Vector4::approxEqual(a, Vector4(2, 1, 4)));
  EXPECT_EQ(a.w, 5.0f);
  Vector4 r(1.5f, -1.5f, 2.49f, -0.5f);
  // Halves go towards +infinity: 1.5 gives 2, -1.5 gives -1 and -0.5 gives 0. 2.49 gives 2.
  r.round();
  EXPECT_EQ(r.x, 2.0f);
  EXPECT_EQ(r.y, -1.0f);
  EXPECT_EQ(r.z, 2.0f);
  EXPECT_EQ(r.w, 0.0f);
  // The z of each argument is gathered, in order, into x, y and z, and w is 0.
  Vector4 third = Vector4::thirdComponents(Vector4(0, 0, 1), Vector4(0, 0, 2), Vector4(0, 0, 3));
  EXPECT_EQ(third.x, 1.0f);
  EXPECT_EQ(third.z, 3.0f);
  EXPECT_EQ(third.w, 0.0f);
}

TEST(Vector4Basics, ApproxEqualIsStrictlyWithinTheTolerance) {
  Vector4 a(1, 1, 1);
  // Offsets of 5e-5 pass and 2e-4 fails, which brackets the tolerance.
  EXPECT_TRUE(Vector4::approxEqual(a, Vector4(1.00005f, 0.99995f, 1)));
  EXPECT_FALSE(Vector4::approxEqual(a, Vector4(1, 1, 1.0002f)));
  EXPECT_TRUE(Vector4::approxEqual(Vector4(0, 0, 0, 1), Vector4(0, 0, 0, 99)));  // w ignored
}

TEST(Vector4Products, CrossDotAndTriangleNormal) {
  Vector4 x(1, 0, 0), y(0, 1, 0);
  EXPECT_TRUE(Vector4::approxEqual(Vector4::cross(x, y), Vector4(0, 0, 1)));
  // dot ignores w: 4 + 10 + 18 = 32.
  EXPECT_FLOAT_EQ(Vector4::dot(Vector4(1, 2, 3, 100), Vector4(4, 5, 6, 100)), 32.0f);
  Vector4 a(0, 0, 0), b(2, 0, 0), c(0, 3, 0);
  // triangleCross is (b - a) x (c - a) = (2, 0, 0) x (0, 3, 0) = (0, 0, 6). triangleNormal is the
  // same direction at unit length.
  EXPECT_TRUE(Vector4::approxEqual(Vector4::triangleCross(a, b, c), Vector4(0, 0, 6)));
  EXPECT_TRUE(Vector4::approxEqual(Vector4::triangleNormal(a, b, c), Vector4(0, 0, 1)));
  EXPECT_FLOAT_EQ(Vector4::distance(Vector4(1, 1, 1), Vector4(4, 5, 1)), 5.0f);
}

TEST(Vector4Products, AngleIsNeverNaN) {
  struct Case {
    Vector4 a, b;
    float expected;
  };
  // The cases are perpendicular, opposite, parallel (where the cosine can round above 1) and any
  // zero vector. Every zero-vector case must give 0, not NaN.
  const Case cases[] = {
      {Vector4(1, 0, 0), Vector4(0, 2, 0), kPi / 2},
      {Vector4(1, 1, 0), Vector4(-3, -3, 0), kPi},
      {Vector4(0.1f, 0.7f, 0.3f), Vector4(0.1f, 0.7f, 0.3f) * 3.0f, 0.0f},  // rounding can exceed 1
      {Vector4(0, 0, 0), Vector4(1, 0, 0), 0.0f},
      {Vector4(1, 0, 0), Vector4(0, 0, 0), 0.0f},
      {Vector4(0, 0, 0), Vector4(0, 0, 0), 0.0f},
  };
  for (const Case& c : cases) {
    float angle = Vector4::angle(c.a, c.b);
    EXPECT_FALSE(std::isnan(angle));
    EXPECT_NEAR(angle, c.expected, 1e-3f);
  }
}

TEST(Vector4Interpolation, EndpointsAndBlend) {
  Vector4 p0(-1, 5, 0, 2), p1(0, 0, 0, 3), p2(1, 2, 3, 4), p3(9, 9, 9, 5);
  // cubic passes through p1 at t = 0 and p2 at t = 1, using p0 and p3 only to shape the curve.
  EXPECT_TRUE(Vector4::approxEqual(Vector4::cubic(p0, p1, p2, p3, 0.0f), p1));
  EXPECT_TRUE(Vector4::approxEqual(Vector4::cubic(p0, p1, p2, p3, 1.0f), p2));
  EXPECT_EQ(Vector4::cubic(p0, p1, p2, p3, 0.5f).w, 1.0f);
  // cubic4 interpolates w as well, so at t = 1 it returns p2's w of 4. cubic resets w to 1.
  EXPECT_NEAR(Vector4::cubic4(p0, p1, p2, p3, 1.0f).w, 4.0f, 1e-4f);
  // Collinear, evenly spaced points interpolate linearly.
  Vector4 q0(-1, 0, 0), q1(0, 0, 0), q2(1, 0, 0), q3(2, 0, 0);
  EXPECT_NEAR(Vector4::cubic(q0, q1, q2, q3, 0.3f).x, 0.3f, 1e-5f);

  Vector4 l = Vector4::lerp(p1, p2, 0.25f);
  EXPECT_TRUE(Vector4::approxEqual(l, Vector4(0.25f, 0.5f, 0.75f)));
  EXPECT_EQ(l.w, 1.0f);
  // lerp4 blends w: 3 + 0.25 * (4 - 3) = 3.25.
  EXPECT_FLOAT_EQ(Vector4::lerp4(p1, p2, 0.25f).w, 3.25f);

  // Blending (1, 0, 0) towards (0, 1, 0) by pi/6 gives (cos(pi/6), sin(pi/6)) ≈ (0.866, 0.5).
  Vector4 blend = Vector4::angularBlend(Vector4(1, 0, 0), Vector4(0, 1, 0), kPi / 6);
  EXPECT_NEAR(blend.x, std::cos(kPi / 6), 1e-6f);
  EXPECT_NEAR(blend.y, 0.5f, 1e-6f);
}

TEST(Vector4Random, UnitDirectionsFromTheEngineGenerator) {
  engineSrand(12345);
  Vector4 first = Vector4::randomDirection();
  for (int i = 0; i < 200; ++i) {
    Vector4 v = Vector4::randomDirection();
    EXPECT_NEAR(v.length(), 1.0f, 1e-5f);
    // w carries the scale factor, which is at least 1 / sqrt(0.75).
    EXPECT_GE(v.w, 1.0f / std::sqrt(0.75f) - 1e-4f);
  }
  // Reseeding with 12345 must reproduce the first direction bit for bit. randomDirection must
  // therefore draw only from the generator that engineSrand seeds.
  engineSrand(12345);
  Vector4 again = Vector4::randomDirection();
  EXPECT_EQ(first.x, again.x);
  EXPECT_EQ(first.y, again.y);
  EXPECT_EQ(first.z, again.z);
  EXPECT_EQ(first.w, again.w);
}

}  // namespace
