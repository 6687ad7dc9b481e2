// The engine clock and its test seam.
#include <gtest/gtest.h>

#include <thread>

#include "platform/Clock.h"

namespace {

TEST(Clock, FakeClockDrivesTheTickUntilItGoes) {
  {
    FakeClock clock(500);
    EXPECT_EQ(sysTickCount(), 500u);
    clock.advance(25);
    EXPECT_EQ(sysTickCount(), 525u);
    clock.set(7);
    EXPECT_EQ(sysTickCount(), 7u);
    // Other threads see the same fake time.
    uint32_t seen = 0;
    std::thread([&] { seen = sysTickCount(); }).join();
    EXPECT_EQ(seen, 7u);
  }
  // Back on the steady clock: it never runs backwards.
  uint32_t a = sysTickCount();
  uint32_t b = sysTickCount();
  EXPECT_LT(b - a, 1000u);
}

TEST(Clock, TicksCompareByUnsignedDifferenceAcrossTheWrap) {
  FakeClock clock(0xFFFFFFF0u);
  uint32_t then = sysTickCount();
  clock.advance(0x20);
  uint32_t now = sysTickCount();
  EXPECT_LT(now, then);
  EXPECT_EQ(now - then, 0x20u);
}

TEST(Clock, CustomTickSource) {
  static uint32_t calls = 0;
  static uint32_t value = 99;
  sysSetTickSource([](void* user) { ++calls; return *static_cast<uint32_t*>(user); }, &value);
  EXPECT_EQ(sysTickCount(), 99u);
  EXPECT_EQ(calls, 1u);
  sysSetTickSource(nullptr, nullptr);
}

}  // namespace
