// Test helper: comparing pictures read back from the screen (bytes of any layout, the same for
// both sides).
#pragma once
#include <cstdlib>
#include <vector>

namespace testsupport {

using Picture = std::vector<unsigned char>;

// Mean absolute difference per byte, 0..255; 255 when the sizes differ or both are empty.
inline double pictureDifference(const Picture& a, const Picture& b) {
  if (a.size() != b.size() || a.empty()) return 255.0;
  double sum = 0;
  for (size_t i = 0; i < a.size(); ++i) sum += std::abs(int(a[i]) - int(b[i]));
  return sum / double(a.size());
}

// Mean byte value, 0..255 (0 for an empty picture).
inline double pictureBrightness(const Picture& p) {
  double sum = 0;
  for (unsigned char c : p) sum += c;
  return p.empty() ? 0.0 : sum / double(p.size());
}

}  // namespace testsupport
