// The engine's generator is shared by every thread: concurrent draws never lose or repeat a step.
#include <gtest/gtest.h>

#include <algorithm>
#include <thread>
#include <vector>

#include "platform/Random.h"

namespace {

TEST(Random, ConcurrentDrawsTakeDistinctStepsOfOneSequence) {
  constexpr int kPerThread = 20000;
  engineSrand(777);
  std::vector<int> sequential(2 * kPerThread);
  for (int& v : sequential) v = engineRand();

  engineSrand(777);
  std::vector<int> a(kPerThread), b(kPerThread);
  std::thread ta([&] { for (int& v : a) v = engineRand(); });
  std::thread tb([&] { for (int& v : b) v = engineRand(); });
  ta.join();
  tb.join();
  std::vector<int> together = a;
  together.insert(together.end(), b.begin(), b.end());
  std::sort(together.begin(), together.end());
  std::sort(sequential.begin(), sequential.end());
  EXPECT_EQ(together, sequential);
}

}  // namespace
