#include "core/SoundInFake.h"

#include <cmath>

#include "platform/CRuntime.h"
#include "platform/Random.h"

SndIn_Fake::SndIn_Fake(float bpm) : bpm(bpm) {}

void SndIn_Fake::setBPM(float newBpm) { bpm = newBpm; }

int64_t SndIn_Fake::periodMicroseconds(float tempo) {
  if (!(tempo > 0.0f)) return 0;  // also not-a-number
  double period = 60000000.0 / tempo;
  if (!(period >= 1.0) || period > 2147483647.0) return 0;
  return static_cast<int64_t>(period);
}

void SndIn_Fake::update(int ms) {
  targetTime += int64_t{ms} * 1000;
  // More than a full queue behind (a caller handing a huge time step): what the queue would drop
  // at once is not made at all, so one call stays bounded.
  int64_t behind = (targetTime - producedTime) / SND_BLOCK_MICROSECONDS - SND_QUEUE_MAX_BLOCKS;
  if (behind > 0) producedTime += behind * SND_BLOCK_MICROSECONDS;

  while (producedTime + SND_BLOCK_MICROSECONDS < targetTime) {
    std::unique_ptr<SndBlock> block = sndAllocBlock();
    if (!block) break;
    fill(*block);
    push(std::move(block));
    producedTime += SND_BLOCK_MICROSECONDS;
  }
}

void SndIn_Fake::fill(SndBlock& block) const {
  int64_t period = periodMicroseconds(bpm);
  if (period == 0) {
    for (int i = 0; i < SND_BLOCK_FRAMES; ++i) block.left[i] = block.right[i] = 0;
    return;
  }
  double p = static_cast<double>(period);
  for (int i = 0; i < SND_BLOCK_FRAMES; ++i) {
    int64_t t = int64_t{i} * 1000000 / SND_SAMPLE_RATE + producedTime;
    double td = static_cast<double>(t);
    double h = (std::cos(td * 25.1327412 / p) + 1.0) * 0.5;
    double l = (std::cos(td * 6.2831853 / p) + 1.0) * 0.5;
    double n = engineRand() * 3.814813684499649e-6;
    double s = (n * h * h + std::sin(td * 0.00062831853) * l * l) * 16384.0;
    block.left[i] = block.right[i] = static_cast<int16_t>(truncToInt32(s));  // |s| <= 18432
  }
}
