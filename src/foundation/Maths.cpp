/*
 * Implements the out-of-line vector helpers and the matrix builders, all on the column-major
 * layout described with their declarations. The single-axis and axis-angle Matrix4 rotations start
 * from the identity that the constructor makes and write only the elements that differ.
 * matIdentity, matTranslate, matScale and matRotate write all 16 elements themselves. matMul
 * builds its product in a local array, so its output may alias an input. matLookAt is assembled
 * from matMul and matTranslate.
 */
#include "foundation/Maths.h"

#include <algorithm>
#include <cstring>

#include "platform/Random.h"

namespace {

float cubicComponent(float p0, float p1, float p2, float p3, float t) {
  return p1 + t * (p2 - p1) +
         std::sin(t * 3.14159f) * (t * (p0 - 3.0f * p1 + 3.0f * p2 - p3) + (2.0f * p1 - p0 - p2)) *
             0.15915498f;
}

}  // namespace

float Vector4::angle(const Vector4& a, const Vector4& b) {
  float lengths = b.length() * a.length();
  // The test is negated so that a NaN product of lengths, not only zero, gives 0 instead of a NaN
  // angle.
  if (!(lengths > 0.0f)) return 0.0f;
  float c = dot(a, b) / lengths;
  return std::acos(std::clamp(c, -1.0f, 1.0f));
}

Vector4 Vector4::randomDirection() {
  const float unit = ENGINE_RAND_UNIT;
  for (;;) {
    Vector4 v(engineRand() * unit - 0.5f, engineRand() * unit - 0.5f, engineRand() * unit - 0.5f);
    float len = v.length();
    // Retries only on a zero-length draw, so the scale below never divides by 0.
    if (len > 0.0f) {
      v.scale(1.0f / len);
      return v;
    }
  }
}

Vector4 Vector4::cubic(const Vector4& p0, const Vector4& p1, const Vector4& p2, const Vector4& p3,
                       float t) {
  return Vector4(cubicComponent(p0.x, p1.x, p2.x, p3.x, t), cubicComponent(p0.y, p1.y, p2.y, p3.y, t),
                 cubicComponent(p0.z, p1.z, p2.z, p3.z, t));
}

Vector4 Vector4::cubic4(const Vector4& p0, const Vector4& p1, const Vector4& p2, const Vector4& p3,
                        float t) {
  return Vector4(cubicComponent(p0.x, p1.x, p2.x, p3.x, t), cubicComponent(p0.y, p1.y, p2.y, p3.y, t),
                 cubicComponent(p0.z, p1.z, p2.z, p3.z, t), cubicComponent(p0.w, p1.w, p2.w, p3.w, t));
}

Matrix4 Matrix4::zero() {
  Matrix4 r;
  // The constructor makes the identity, so its diagonal must be cleared here too.
  std::fill(r.m, r.m + 16, 0.0f);
  return r;
}

Matrix4 Matrix4::translation(float x, float y, float z) {
  Matrix4 r;
  matTranslate(r.m, x, y, z);
  return r;
}

Matrix4 Matrix4::scaling(float x, float y, float z) {
  Matrix4 r;
  matScale(r.m, x, y, z);
  return r;
}

Matrix4 Matrix4::rotationX(float angle) {
  Matrix4 r;
  float c = std::cos(angle), s = std::sin(angle);
  // Only the y-z block changes; for angle = pi/2, c = 0 and s = 1, so (0, 1, 0) goes to (0, 0, 1)
  // through m[6].
  r.m[5] = c;
  r.m[6] = s;
  r.m[9] = -s;
  r.m[10] = c;
  return r;
}

Matrix4 Matrix4::rotationY(float angle) {
  Matrix4 r;
  float c = std::cos(angle), s = std::sin(angle);
  r.m[0] = c;
  r.m[2] = -s;
  r.m[8] = s;
  r.m[10] = c;
  return r;
}

Matrix4 Matrix4::rotationZ(float angle) {
  Matrix4 r;
  float c = std::cos(angle), s = std::sin(angle);
  r.m[0] = c;
  r.m[1] = s;
  r.m[4] = -s;
  r.m[5] = c;
  return r;
}

Matrix4 Matrix4::rotation(float angle, float x, float y, float z) {
  float len = std::sqrt(x * x + y * y + z * z);
  if (len == 0.0f) len = 0.01f;
  x /= len;
  y /= len;
  z /= len;
  float c = std::cos(angle), s = std::sin(angle), d = 1.0f - c;
  Matrix4 r;
  r.m[0] = c + x * x * d;
  r.m[1] = x * y * d + z * s;
  r.m[2] = x * z * d - y * s;
  r.m[4] = x * y * d - z * s;
  r.m[5] = c + y * y * d;
  r.m[6] = y * z * d + x * s;
  r.m[8] = x * z * d + y * s;
  r.m[9] = y * z * d - x * s;
  r.m[10] = c + z * z * d;
  return r;
}

Matrix4 Matrix4::basis(const Vector4& a, const Vector4& b, const Vector4& c) {
  // Starting from zero() leaves row 3 of the first three columns at 0; element 15 is then set to
  // 1.
  Matrix4 r = zero();
  r.m[0] = a.x, r.m[1] = a.y, r.m[2] = a.z;
  r.m[4] = b.x, r.m[5] = b.y, r.m[6] = b.z;
  r.m[8] = c.x, r.m[9] = c.y, r.m[10] = c.z;
  r.m[15] = 1.0f;
  return r;
}

Matrix4 Matrix4::transposed() const {
  Matrix4 r;
  for (int c = 0; c < 4; ++c)
    for (int row = 0; row < 4; ++row) r.m[4 * row + c] = m[4 * c + row];
  return r;
}

Matrix4 Matrix4::operator*(const Matrix4& o) const {
  Matrix4 r;
  matMul(r.m, m, o.m);
  return r;
}

Vector4 Matrix4::operator*(const Vector4& v) const {
  const float in[4] = {v.x, v.y, v.z, v.w};
  float out[4];
  for (int row = 0; row < 4; ++row)
    out[row] = m[row] * in[0] + m[4 + row] * in[1] + m[8 + row] * in[2] + m[12 + row] * in[3];
  return Vector4(out[0], out[1], out[2], out[3]);
}

void matMul(float* out, const float* a, const float* b) {
  // The product is written into this local array and only copied to out at the end, which is what
  // lets out be a or b.
  float r[16];
  for (int k = 0; k < 4; ++k)
    for (int row = 0; row < 4; ++row)
      r[4 * k + row] = a[row] * b[4 * k] + a[4 + row] * b[4 * k + 1] + a[8 + row] * b[4 * k + 2] +
                       a[12 + row] * b[4 * k + 3];
  std::memcpy(out, r, sizeof r);
}

void matIdentity(float* out) {
  std::fill(out, out + 16, 0.0f);
  out[0] = out[5] = out[10] = out[15] = 1.0f;
}

void matTranslate(float* out, float x, float y, float z) {
  matIdentity(out);
  out[12] = x;
  out[13] = y;
  out[14] = z;
}

void matScale(float* out, float x, float y, float z) {
  std::fill(out, out + 16, 0.0f);
  out[0] = x;
  out[5] = y;
  out[10] = z;
  out[15] = 1.0f;
}

void matRotate(float* out, float angle, float x, float y, float z) {
  float len = std::sqrt(x * x + y * y + z * z);
  if (len > 0.0f) {
    x /= len;
    y /= len;
    z /= len;
  }
  float c = std::cos(angle), s = std::sin(angle), d = 1.0f - c;
  out[0] = c + x * x * d;
  out[1] = x * y * d - z * s;
  out[2] = x * z * d + y * s;
  out[3] = 0.0f;
  out[4] = x * y * d + z * s;
  out[5] = c + y * y * d;
  out[6] = y * z * d - x * s;
  out[7] = 0.0f;
  out[8] = x * z * d - y * s;
  out[9] = y * z * d + x * s;
  out[10] = c + z * z * d;
  out[11] = out[12] = out[13] = out[14] = 0.0f;
  out[15] = 1.0f;
}

void matLookAt(float* out, const float* m, const float* eye, const float* target, const float* up) {
  Vector4 f(target[0] - eye[0], target[1] - eye[1], target[2] - eye[2]);
  Vector4 u0(up[0], up[1], up[2]);
  // The cross products are taken before normalising, which changes only lengths. With eye at the
  // origin, target (0, 0, -1) and up (0, 1, 0): f = (0, 0, -1), s = (1, 0, 0), u = (0, 1, 0), and
  // view below is the identity.
  Vector4 s = Vector4::cross(f, u0);
  Vector4 u = Vector4::cross(s, f);
  s.normalize();
  u.normalize();
  f.normalize();

  float view[16] = {s.x, u.x, -f.x, 0.0f,  //
                    s.y, u.y, -f.y, 0.0f,  //
                    s.z, u.z, -f.z, 0.0f,  //
                    0.0f, 0.0f, 0.0f, 1.0f};
  float tmp[16], translate[16];
  // m is fully read into tmp before out is written, which is what lets out be m.
  matMul(tmp, m, view);
  matTranslate(translate, -eye[0], -eye[1], -eye[2]);
  matMul(out, tmp, translate);
}

float matDeterminant3(const float* m) {
  // Expands along elements 0, 1, 2, the first column. The identity gives 1; matScale(2, 3, 4)
  // gives 24.
  return (m[5] * m[10] - m[9] * m[6]) * m[0] - (m[4] * m[10] - m[6] * m[8]) * m[1] +
         (m[4] * m[9] - m[5] * m[8]) * m[2];
}

void matBillboard(float* out, const float* m, float factor) {
  // k is taken before anything is written, since out may be m and the rotation elements are
  // overwritten below. For a uniform scale by 2 with factor 0.5: determinant 8, so k = 4.
  float k = matDeterminant3(m) * factor;
  if (out != m) {
    out[3] = m[3];
    out[7] = m[7];
    for (int i = 11; i < 16; ++i) out[i] = m[i];
  }
  out[0] = out[5] = out[10] = k;
  out[1] = out[2] = out[4] = out[6] = out[8] = out[9] = 0.0f;
}

float halfLifeDecay(float t, float halfLife) {
  // t = 2 with halfLife = 1 gives 0.25; t of 0 or less, or NaN, gives 1.
  if (t > 0.0f) return std::pow(0.5f, t / halfLife);
  return 1.0f;
}
