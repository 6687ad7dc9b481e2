// Single-precision vector and 4x4 matrix maths in OpenGL's conventions.
//
// Matrices (Matrix4 and every 16-float array) are column-major as OpenGL loads them: element
// 4 * column + row, translation in elements 12, 13, 14, element 15 the homogeneous corner. A matrix
// times a column vector v gives, for row r, the sum over columns c of m[4c + r] * v[c].
//
// Two families live side by side: the value types Vector4 / Matrix4 (on-screen display, mesh
// builder) and free functions over plain 16-float arrays (the scene VM's matrix instructions, the
// render utilities). Everything is allocation-free.
#pragma once
#include <cmath>

struct Vector4 {
  float x = 0.0f, y = 0.0f, z = 0.0f, w = 1.0f;

  Vector4() = default;
  Vector4(float x_, float y_, float z_, float w_) : x(x_), y(y_), z(z_), w(w_) {}
  Vector4(float x_, float y_, float z_) : x(x_), y(y_), z(z_), w(1.0f) {}

  // Length and dot products use x, y, z only.
  float lengthSquared() const { return x * x + y * y + z * z; }
  float length() const { return std::sqrt(lengthSquared()); }

  // All four components (w included) times s.
  void scale(float s) {
    x *= s;
    y *= s;
    z *= s;
    w *= s;
  }
  // When the length of (x, y, z) is above 0, scales all four components (w included) by
  // 1 / length; a zero vector stays as it is.
  void normalize() {
    float len = length();
    if (len > 0.0f) scale(1.0f / len);
  }
  // (x, y, z) / length with w = 1; an unchanged copy when the length is 0.
  Vector4 normalized() const {
    float len = length();
    if (len > 0.0f) return Vector4(x / len, y / len, z / len);
    return *this;
  }
  // In-place add / subtract of x, y, z; w unchanged.
  void add(float dx, float dy, float dz) {
    x += dx;
    y += dy;
    z += dz;
  }
  void sub(float dx, float dy, float dz) {
    x -= dx;
    y -= dy;
    z -= dz;
  }
  // Each of the four components becomes floor(component + 0.5).
  void round() {
    x = std::floor(x + 0.5f);
    y = std::floor(y + 0.5f);
    z = std::floor(z + 0.5f);
    w = std::floor(w + 0.5f);
  }

  // Component sums and differences of x, y, z with w = 1.
  Vector4 operator+(const Vector4& o) const { return Vector4(x + o.x, y + o.y, z + o.z); }
  Vector4 operator-(const Vector4& o) const { return Vector4(x - o.x, y - o.y, z - o.z); }
  Vector4 operator*(float s) const { return Vector4(x * s, y * s, z * s); }

  // True when each of x, y, z of a lies strictly within 0.0001 of b's.
  static bool approxEqual(const Vector4& a, const Vector4& b) {
    return std::fabs(a.x - b.x) < 0.0001f && std::fabs(a.y - b.y) < 0.0001f &&
           std::fabs(a.z - b.z) < 0.0001f;
  }
  static float dot(const Vector4& a, const Vector4& b) { return a.x * b.x + a.y * b.y + a.z * b.z; }
  static Vector4 cross(const Vector4& a, const Vector4& b) {
    return Vector4(a.y * b.z - a.z * b.y, a.z * b.x - a.x * b.z, a.x * b.y - a.y * b.x);
  }
  static float distance(const Vector4& a, const Vector4& b) { return (a - b).length(); }
  // Angle between a and b in radians. A zero vector has no direction: the angle is 0 then. The
  // cosine is clamped to [-1, 1] so rounding on (anti)parallel vectors cannot give NaN.
  static float angle(const Vector4& a, const Vector4& b);
  static Vector4 midpoint(const Vector4& a, const Vector4& b) { return (a + b) * 0.5f; }
  // Unit normal of the triangle a, b, c: (b - a) cross (c - a), normalized.
  static Vector4 triangleNormal(const Vector4& a, const Vector4& b, const Vector4& c) {
    return triangleCross(a, b, c).normalized();
  }
  // The same cross product without normalizing.
  static Vector4 triangleCross(const Vector4& a, const Vector4& b, const Vector4& c) {
    return cross(b - a, c - a);
  }
  // a * cos(angle) + b * sin(angle), w = 1.
  static Vector4 angularBlend(const Vector4& a, const Vector4& b, float angle) {
    return a * std::cos(angle) + b * std::sin(angle);
  }
  // (a.z, b.z, c.z, 0).
  static Vector4 thirdComponents(const Vector4& a, const Vector4& b, const Vector4& c) {
    return Vector4(a.z, b.z, c.z, 0.0f);
  }
  // A random unit direction from the engine's 15-bit rand: x, y, z each in [-0.5, 0.5], w = 1,
  // then all four scaled by 1 / length (so w holds that factor); drawn again while the length is 0.
  static Vector4 randomDirection();
  // Smooth interpolation through p1 (t = 0) and p2 (t = 1) bent by p0 and p3; x, y, z with w = 1,
  // or all four components in the ...4 form.
  static Vector4 cubic(const Vector4& p0, const Vector4& p1, const Vector4& p2, const Vector4& p3,
                       float t);
  static Vector4 cubic4(const Vector4& p0, const Vector4& p1, const Vector4& p2, const Vector4& p3,
                        float t);
  // (1 - t) * a + t * b; x, y, z with w = 1, or all four components in the ...4 form.
  static Vector4 lerp(const Vector4& a, const Vector4& b, float t) {
    float u = 1.0f - t;
    return Vector4(u * a.x + t * b.x, u * a.y + t * b.y, u * a.z + t * b.z);
  }
  static Vector4 lerp4(const Vector4& a, const Vector4& b, float t) {
    float u = 1.0f - t;
    return Vector4(u * a.x + t * b.x, u * a.y + t * b.y, u * a.z + t * b.z, u * a.w + t * b.w);
  }
};

struct Matrix4 {
  float m[16];  // column-major: m[4 * column + row]

  // The identity.
  Matrix4() : m{1, 0, 0, 0, 0, 1, 0, 0, 0, 0, 1, 0, 0, 0, 0, 1} {}

  float& operator[](int i) { return m[i]; }
  float operator[](int i) const { return m[i]; }
  float* data() { return m; }
  const float* data() const { return m; }

  static Matrix4 identity() { return Matrix4(); }
  static Matrix4 zero();
  static Matrix4 translation(float x, float y, float z);
  // Diagonal x, y, z, 1.
  static Matrix4 scaling(float x, float y, float z);
  // Right-handed rotations about one axis.
  static Matrix4 rotationX(float angle);
  static Matrix4 rotationY(float angle);
  static Matrix4 rotationZ(float angle);
  // Rotation about an axis in glRotate's orientation (unlike matRotate); a zero axis counts as
  // length 0.01, so it stays zero.
  static Matrix4 rotation(float angle, float x, float y, float z);
  // Columns 0, 1, 2 hold the x, y, z of a, b, c (row 3 zero); column 3 is (0, 0, 0, 1).
  static Matrix4 basis(const Vector4& a, const Vector4& b, const Vector4& c);

  Matrix4 transposed() const;
  Matrix4 operator*(const Matrix4& o) const;
  // All four components of v.
  Vector4 operator*(const Vector4& v) const;
};

// out = a * b: out[4k + r] = sum over j of a[4j + r] * b[4k + j]. out may be a or b: the product
// is formed from the values before the call.
void matMul(float* out, const float* a, const float* b);
// Identity with elements 12, 13, 14 = x, y, z.
void matTranslate(float* out, float x, float y, float z);
// Diagonal x, y, z, 1; all else 0.
void matScale(float* out, float x, float y, float z);
// Rotation by `angle` radians about the axis (x, y, z), normalised when its length is above 0
// (a zero axis stays zero, leaving cos(angle) on the upper-left diagonal). This is the transpose of
// glRotate's matrix: it turns in the opposite sense, which scene programs rely on.
void matRotate(float* out, float angle, float x, float y, float z);
void matIdentity(float* out);
// out = m * view * translation(-eye): the classic look-at view applied on top of m. Vectors that
// come out zero (up parallel to the viewing direction, eye == target) stay zero. out may be m.
void matLookAt(float* out, const float* m, const float* eye, const float* target, const float* up);
// Determinant of the upper-left 3x3 block (elements 0, 1, 2, 4, 5, 6, 8, 9, 10).
float matDeterminant3(const float* m);
// Keeps m's translation and bottom row (elements 3, 7, 11..15) and replaces its rotation and
// scale by a uniform scale of matDeterminant3(m) * factor. out may be m.
void matBillboard(float* out, const float* m, float factor);

// 0.5 raised to t / halfLife when t > 0, else 1.
float halfLifeDecay(float t, float halfLife);
