/*
 * Checks threadToken: current() gives each thread a nonzero token that it keeps, and isAlive()
 * holds only while the thread that got the token runs. Tokens of joined threads are not given
 * again, and zero is never alive. The last test holds a worker inside its body with a mutex and
 * condition variable while its token is checked, then releases and joins it.
 */
#include "platform/ThreadToken.h"

#include <gtest/gtest.h>

#include <condition_variable>
#include <mutex>
#include <set>
#include <thread>
#include <vector>

TEST(ThreadToken, EachThreadHasItsOwnAndKeepsIt) {
  const uint64_t mine = threadToken::current();
  EXPECT_NE(mine, 0u);
  EXPECT_EQ(threadToken::current(), mine);
  EXPECT_TRUE(threadToken::isAlive(mine));
  EXPECT_FALSE(threadToken::isAlive(0));
}

// Thread ids are handed out again once a thread has been joined; tokens never are, and an exited
// thread's token is no longer alive.
TEST(ThreadToken, AnExitedThreadIsNeverTakenForALiveOne) {
  std::set<uint64_t> seen{threadToken::current()};
  std::vector<uint64_t> exited;
  for (int i = 0; i < 64; ++i) {
    uint64_t token = 0;
    // Each thread is joined before the next one starts, so its id may be handed out again, yet
    // each of the 64 tokens must be new to the set.
    std::thread([&] { token = threadToken::current(); }).join();
    EXPECT_TRUE(seen.insert(token).second) << "token " << token << " given twice";
    exited.push_back(token);
  }
  for (uint64_t token : exited) EXPECT_FALSE(threadToken::isAlive(token));
  EXPECT_TRUE(threadToken::isAlive(threadToken::current()));
}

TEST(ThreadToken, AThreadIsAliveUntilItExits) {
  std::mutex lock;
  std::condition_variable changed;
  uint64_t token = 0;
  bool release = false;
  std::thread worker([&] {
    std::unique_lock<std::mutex> guard(lock);
    token = threadToken::current();
    changed.notify_all();
    // The worker waits here so that it is still running when the main thread checks isAlive.
    changed.wait(guard, [&] { return release; });
  });
  {
    std::unique_lock<std::mutex> guard(lock);
    changed.wait(guard, [&] { return token != 0; });
    EXPECT_TRUE(threadToken::isAlive(token));
    release = true;
    changed.notify_all();
  }
  worker.join();
  EXPECT_FALSE(threadToken::isAlive(token));
}
