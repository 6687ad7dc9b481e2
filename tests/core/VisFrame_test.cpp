// The frame step's time: the three filters, the limit, the first frame, a wrapping tick counter and
// fixed frame rates on a table; and ten simulated minutes at 59.94 and 144 Hz, in which the
// milliseconds handed to the sound source and to the frame-buffer ageing keep pace with the clock.
#include <gtest/gtest.h>

#include <cmath>

#include "core/SoundIn.h"
#include "core/VisMain.h"

namespace {

struct FrameCase {
  const char* what;
  int filter;
  double fixedFPS;
  uint32_t firstTick;
  std::vector<uint32_t> gaps;  // milliseconds between frames after the first
  float timePass;              // after the last frame
  float dt;
};

class CountingSound : public SndIn {
public:
  void update(int ms) override { total += ms; }
  int64_t total = 0;
};

TEST(VisFrameTest, FilterTable) {
  const float tenth = 0.02f * 3 * 0.33333334f;
  const FrameCase cases[] = {
      {"first frame, raw", 0, -1, 1000, {}, 0.0f, 0.0f},
      {"first frame, median", 1, -1, 1000, {}, 0.0f, 0.0f},
      {"first frame, smoothed", 2, -1, 1000, {}, 0.0f, 0.0f},
      {"raw", 0, -1, 1000, {20, 30}, 0.03f, 0.03f},
      {"median after 3 frames", 1, -1, 1000, {20, 20, 20}, 0.0f, 0.02f},
      {"median after 7 frames", 1, -1, 1000, {20, 20, 20, 20, 20, 20, 20}, 0.02f, 0.02f},
      {"median of ten", 1, -1, 1000, {20, 20, 20, 20, 20, 20, 20, 20, 20, 20}, tenth, 0.02f},
      {"median keeps a 2 s spike out", 1, -1, 1000, {20, 20, 20, 20, 20, 20, 20, 20, 20, 2000}, tenth, 2.0f},
      {"raw spike limited", 0, -1, 1000, {2000}, 0.5f, 2.0f},
      {"smoothed spike", 2, -1, 1000, {20, 2000}, 0.8f * (0.2f * 0.02f) + 0.4f, 2.0f},
      {"tick counter wraps", 0, -1, 0xFFFFFFF0u, {0x20}, 0.032f, 0.032f},
      {"fixed 50 fps", 0, 50.0, 1000, {3, 700}, 0.02f, 0.02f},
  };
  for (const FrameCase& c : cases) {
    SCOPED_TRACE(c.what);
    CVisMain vis;
    vis.fixedFPS = c.fixedFPS;
    uint32_t now = c.firstTick;
    float dt = vis.measureFrameTime(now, c.filter);
    float smoothed = 0.1f * 0.95f + dt * 0.05f;
    EXPECT_FLOAT_EQ(vis.frameTimeSmoothed, smoothed);
    vis.lastFrameTick = now;
    for (uint32_t gap : c.gaps) {
      now += gap;
      dt = vis.measureFrameTime(now, c.filter);
      smoothed = smoothed * 0.95f + dt * 0.05f;
      vis.lastFrameTick = now;
    }
    EXPECT_NEAR(vis.timePass, c.timePass, 1e-6);
    EXPECT_NEAR(dt, c.dt, 1e-6);
    EXPECT_NEAR(vis.frameTimeSmoothed, smoothed, 1e-6);  // the raw time, never limited
  }
}

// Frames at `hz` on a millisecond tick for ten minutes; the sound source and the ageing must get the
// elapsed time within a millisecond (filter 2 lags by its fixed 4 x timePass).
void keepsPace(double hz, int filter) {
  SCOPED_TRACE(std::to_string(hz) + " Hz, filter " + std::to_string(filter));
  CVisMain vis;
  CountingSound sound;
  vis.sound = &sound;
  const uint32_t start = 5000;
  int64_t aged = 0;
  uint32_t now = start;
  vis.measureFrameTime(now, filter);
  vis.lastFrameTick = now;
  const int frames = int(600 * hz);
  for (int i = 1; i <= frames; ++i) {
    now = start + uint32_t(std::llround(i * 1000.0 / hz));
    vis.measureFrameTime(now, filter);
    vis.lastFrameTick = now;
    vis.updateSound();
    aged += vis.takeAgeingMilliseconds();
  }
  const double elapsed = now - start;
  const double lag = filter == 2 ? 4.0 * vis.timePass * 1000.0 : 0.0;
  EXPECT_NEAR(double(sound.total) + lag, elapsed, 1.0);
  EXPECT_NEAR(double(aged) + lag, elapsed, 1.0);
}

TEST(VisFrameTest, TenMinutesOfFramesHandOnTheWholeTime) {
  for (const double hz : {59.94, 144.0})
    for (const int filter : {0, 2}) keepsPace(hz, filter);
}

}  // namespace
