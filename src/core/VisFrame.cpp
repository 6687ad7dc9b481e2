// CVisMain: the frame step's time.
#include <algorithm>
#include <functional>

#include "core/VisMain.h"

float CVisMain::measureFrameTime(uint32_t now, int filter) {
  float dt;
  if (fixedFPS > 0) {
    dt = static_cast<float>(1.0 / fixedFPS);
    timePass = dt;
  } else {
    // The tick difference modulo 2^32, read as signed: a wrapping counter does not disturb it.
    dt = lastFrameTick != 0 ? static_cast<float>(static_cast<int32_t>(now - lastFrameTick)) * 0.001f : 0.0f;
    if (filter == 0) {
      timePass = dt;
    } else if (filter == 1) {
      frameTimeRingIndex = (frameTimeRingIndex + 1) % 10;
      frameTimeRing[size_t(frameTimeRingIndex)] = dt;
      std::array<float, 10> sorted = frameTimeRing;
      std::sort(sorted.begin(), sorted.end(), std::greater<float>());
      timePass = (sorted[4] + sorted[5] + sorted[6]) * 0.33333334f;
    } else {
      timePass = timePass * 0.8f + dt * 0.2f;
    }
  }
  timePass = std::clamp(timePass, 0.0f, 0.5f);
  frameTimeSmoothed = frameTimeSmoothed * 0.95f + dt * 0.05f;
  return dt;
}

int CVisMain::takeAgeingMilliseconds() {
  ageingMsCarry += double(timePass) * 1000.0;
  const int ms = static_cast<int>(ageingMsCarry);
  ageingMsCarry -= ms;
  return ms;
}
