#include "core/SoundIn.h"

#include <gtest/gtest.h>

#include <cmath>
#include <cstdio>
#include <fstream>
#include <limits>
#include <thread>
#include <vector>

#include "core/SoundInFake.h"
#include "core/SoundInFile.h"
#include "platform/Random.h"
#include "support/LogCapture.h"

namespace {

std::unique_ptr<SndBlock> blockWith(int16_t value) {
  auto b = sndAllocBlock();
  for (int i = 0; i < SND_BLOCK_FRAMES; ++i) b->left[i] = b->right[i] = value;
  return b;
}

std::vector<std::unique_ptr<SndBlock>> drain(SndIn& in) {
  std::vector<std::unique_ptr<SndBlock>> out;
  while (auto b = in.pop()) out.push_back(std::move(b));
  return out;
}

}  // namespace

TEST(SndIn, QueueIsFirstInFirstOut) {
  SndIn q;
  EXPECT_EQ(q.pop(), nullptr);
  EXPECT_EQ(q.count(), 0);
  auto b1 = blockWith(1);
  SndBlock* raw = b1.get();
  EXPECT_EQ(q.push(std::move(b1)), raw);
  EXPECT_EQ(q.count(), 1);
  auto back = q.pop();  // the only block was head and tail: both clear
  EXPECT_EQ(back.get(), raw);
  EXPECT_EQ(q.count(), 0);
  EXPECT_EQ(q.pop(), nullptr);

  for (int v = 1; v <= 3; ++v) q.push(blockWith(static_cast<int16_t>(v)));
  auto taken = q.pop();
  EXPECT_EQ(taken->left[0], 1);
  q.push(blockWith(4));  // the tail is still right after a pop
  std::vector<int> order;
  for (auto& b : drain(q)) order.push_back(b->left[0]);
  EXPECT_EQ(order, (std::vector<int>{2, 3, 4}));
  EXPECT_EQ(q.push(nullptr), nullptr);
  EXPECT_EQ(q.count(), 0);
}

TEST(SndIn, QueueDropsTheOldestBeyondOneSecond) {
  SndIn q;
  for (int v = 0; v < SND_QUEUE_MAX_BLOCKS + 10; ++v) q.push(blockWith(static_cast<int16_t>(v)));
  EXPECT_EQ(q.count(), SND_QUEUE_MAX_BLOCKS);
  auto blocks = drain(q);
  ASSERT_EQ(blocks.size(), static_cast<size_t>(SND_QUEUE_MAX_BLOCKS));
  EXPECT_EQ(blocks.front()->left[0], 10);
  EXPECT_EQ(blocks.back()->left[0], SND_QUEUE_MAX_BLOCKS + 9);
}

// A producer thread pushes numbered blocks while this thread counts and pops; every block arrives
// once, in order (the sanitizer build checks the memory side).
TEST(SndIn, PushAndPopAcrossThreads) {
  SndIn q;
  constexpr int kBlocks = 20000;
  std::thread producer([&] {
    for (int v = 0; v < kBlocks; ++v) {
      auto b = sndAllocBlock();
      b->left[0] = static_cast<int16_t>(v & 0x7FFF);
      b->right[0] = static_cast<int16_t>(v >> 15);
      q.push(std::move(b));
      while (q.count() > SND_QUEUE_MAX_BLOCKS / 2) std::this_thread::yield();  // never let the bound drop
    }
  });
  int expected = 0;
  while (expected < kBlocks) {
    if (auto b = q.pop()) {
      int v = b->left[0] | (b->right[0] << 15);
      ASSERT_EQ(v, expected);
      ++expected;
    } else {
      std::this_thread::yield();
    }
  }
  producer.join();
  EXPECT_EQ(q.count(), 0);
}

TEST(SndIn_Fake, MakesOneBlockPer5804MicrosecondsHanded) {
  SndIn_Fake fake(140);
  fake.update(16);  // blocks at 0 and 5804 end before 16000; the one at 11608 would end at 17412
  EXPECT_EQ(fake.count(), 2);
  EXPECT_EQ(fake.producedTime, 2 * 5804);

  SndIn_Fake slow(140);
  slow.update(5);  // 5000 < 5804: nothing yet
  EXPECT_EQ(slow.count(), 0);
  slow.update(1);  // 6000 > 5804: the first block
  EXPECT_EQ(slow.count(), 1);
  for (int i = 0; i < 1000; ++i) slow.update(5);  // 5.006 s in all: 862 blocks, bounded queue
  EXPECT_EQ(slow.producedTime, 862 * 5804);
  EXPECT_EQ(slow.count(), SND_QUEUE_MAX_BLOCKS);
}

TEST(SndIn_Fake, FirstSampleIsTheNoiseOnly) {
  engineSrand(1234);
  int r = engineRand();
  engineSrand(1234);
  SndIn_Fake fake(140);
  fake.update(6);
  auto b = fake.pop();
  ASSERT_TRUE(b);
  int16_t expected = static_cast<int16_t>(static_cast<int>(r * 3.814813684499649e-6 * 16384));
  EXPECT_EQ(b->left[0], expected);
  EXPECT_EQ(b->right[0], expected);
  for (int i = 0; i < SND_BLOCK_FRAMES; ++i) EXPECT_EQ(b->left[i], b->right[i]);
}

TEST(SndIn_Fake, SameSeedSameStream) {
  std::vector<int16_t> runs[2];
  for (auto& run : runs) {
    engineSrand(0xDEADBEEF);
    SndIn_Fake fake(140);
    fake.update(100);
    for (auto& b : drain(fake)) run.insert(run.end(), b->left, b->left + SND_BLOCK_FRAMES);
  }
  EXPECT_EQ(runs[0], runs[1]);
  EXPECT_EQ(runs[0].size(), 17u * SND_BLOCK_FRAMES);
}

// The tone follows the tempo: at 60 BPM the once-per-beat envelope l is 1 at t = 0 and 0 half a
// beat later, so the 100 Hz tone (amplitude 16384) is loud at the start and gone in the middle.
TEST(SndIn_Fake, ToneFollowsTheBeat) {
  engineSrand(1);
  SndIn_Fake fake(60);
  fake.update(1000);
  auto blocks = drain(fake);
  ASSERT_EQ(blocks.size(), 172u);
  auto peak = [](const SndBlock& b) {
    int m = 0;
    for (int i = 0; i < SND_BLOCK_FRAMES; ++i) m = std::max(m, std::abs(static_cast<int>(b.left[i])));
    return m;
  };
  EXPECT_GT(peak(*blocks[2]), 12000);   // around 12 ms: the tone at full swing
  EXPECT_LT(peak(*blocks[86]), 2100);   // around 0.5 s: only the noise (at most 0.125 x 16384)
}

TEST(SndIn_Fake, TempoExtremesGiveSilenceAtTheNormalRate) {
  const float cases[] = {0.0f,
                         -140.0f,
                         std::numeric_limits<float>::quiet_NaN(),
                         std::numeric_limits<float>::infinity(),
                         -std::numeric_limits<float>::infinity(),
                         1e30f,   // period under a microsecond
                         6.1e7f,  // period 0.98 microseconds
                         1e-30f,  // period far beyond 2^31 microseconds
                         std::numeric_limits<float>::denorm_min()};
  for (float bpm : cases) {
    SCOPED_TRACE(bpm);
    SndIn_Fake fake(140);
    fake.setBPM(bpm);
    fake.update(100);
    auto blocks = drain(fake);
    ASSERT_EQ(blocks.size(), 17u);
    for (auto& b : blocks)
      for (int i = 0; i < SND_BLOCK_FRAMES; ++i) ASSERT_TRUE(b->left[i] == 0 && b->right[i] == 0);
    EXPECT_EQ(SndIn_Fake::periodMicroseconds(bpm), 0);
  }
  // The edges of the usable range still make a tone.
  EXPECT_EQ(SndIn_Fake::periodMicroseconds(6e7f), 1);
  EXPECT_EQ(SndIn_Fake::periodMicroseconds(140.0f), 428571);
  EXPECT_EQ(SndIn_Fake::periodMicroseconds(0.028f), 2142857076);  // 0.028f is a little above 0.028
}

// 32-bit microsecond counters wrap after about 35 minutes; ours go on.
TEST(SndIn_Fake, CountersDoNotWrapInALongRun) {
  SndIn_Fake fake(140);
  const int64_t hours = int64_t{3} * 3600 * 1000000;
  fake.targetTime = hours;
  fake.producedTime = hours / SND_BLOCK_MICROSECONDS * SND_BLOCK_MICROSECONDS;
  int64_t before = fake.producedTime;
  fake.update(16);
  EXPECT_GT(fake.producedTime, INT32_MAX);
  EXPECT_EQ(fake.count(), static_cast<int>((fake.producedTime - before) / SND_BLOCK_MICROSECONDS));
  EXPECT_GE(fake.count(), 2);
}

TEST(SndIn_Fake, AHugeTimeStepStaysBounded) {
  SndIn_Fake fake(140);
  fake.update(std::numeric_limits<int>::max());  // 24 days at once
  EXPECT_EQ(fake.count(), SND_QUEUE_MAX_BLOCKS);
  EXPECT_LT(fake.targetTime - fake.producedTime, (SND_QUEUE_MAX_BLOCKS + 2) * SND_BLOCK_MICROSECONDS);
  EXPECT_EQ(fake.producedTime % SND_BLOCK_MICROSECONDS, 0);
}

TEST(SndIn_File, PlaysWholeBlocksAndDropsThePartialOne) {
  const char* path = "sound.raw";
  {
    std::ofstream out(path, std::ios::binary);
    for (int i = 0; i < SND_BLOCK_FRAMES * 2 + 100; ++i) {  // two blocks and a partial third
      int16_t l = static_cast<int16_t>(i - 300), r = static_cast<int16_t>(-i * 7);
      const unsigned char bytes[4] = {static_cast<unsigned char>(l & 0xFF), static_cast<unsigned char>((l >> 8) & 0xFF),
                                      static_cast<unsigned char>(r & 0xFF), static_cast<unsigned char>((r >> 8) & 0xFF)};
      out.write(reinterpret_cast<const char*>(bytes), 4);
    }
  }
  SndIn_File file(path);
  EXPECT_TRUE(file.isOpen());
  file.update(5);
  EXPECT_EQ(file.count(), 0);
  file.update(1000);
  auto blocks = drain(file);
  ASSERT_EQ(blocks.size(), 2u);
  EXPECT_EQ(blocks[0]->left[0], -300);
  EXPECT_EQ(blocks[0]->right[1], -7);
  EXPECT_EQ(blocks[1]->left[255], 511 - 300);
  EXPECT_EQ(blocks[1]->right[255], -511 * 7);
  file.update(1000);
  EXPECT_EQ(file.count(), 0);
  std::remove(path);
}

TEST(SndIn_File, AMissingFileIsReportedNotFatal) {
  LogCapture log;
  SndIn_File file("no/such/sound.raw");
  EXPECT_FALSE(file.isOpen());
  EXPECT_TRUE(log.contains("warn: Unable to open sound file 'no/such/sound.raw'"));
  file.update(1000);
  EXPECT_EQ(file.count(), 0);
}
