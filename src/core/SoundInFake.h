// SndIn_Fake: a synthetic beat source. Each block of 5804 microseconds of real time handed to
// update() becomes a 100 Hz tone enveloped once per beat plus noise enveloped four times per beat,
// the same in both channels. The noise comes from the engine's rand, so a seeded run repeats.
#pragma once
#include <cstdint>

#include "core/SoundIn.h"

class SndIn_Fake : public SndIn {
public:
  explicit SndIn_Fake(float bpm);

  // Makes every block whose end lies before the time handed so far (up to one block of lag).
  void update(int ms) override;
  // Takes effect from the next block made.
  void setBPM(float bpm) override;

  // The beat period in whole microseconds, or 0 when the tempo gives no usable period (0, negative,
  // not a number, or so fast or slow that the period falls outside 1 .. 2^31 - 1): such blocks are
  // silent.
  static int64_t periodMicroseconds(float bpm);

  float bpm;
  int64_t targetTime = 0;    // microseconds of real time handed to update so far
  int64_t producedTime = 0;  // microseconds of sound made so far, a multiple of 5804

private:
  void fill(SndBlock& block) const;
};
