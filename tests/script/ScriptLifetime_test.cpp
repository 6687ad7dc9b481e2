// When values are freed: cycles that nothing outside them reaches are collected, while everything a
// script, the interpreter or its owner still holds stays; and values may be freed at any point of a
// thread's or the process's end.
#include <gtest/gtest.h>

#include <memory>
#include <thread>

#include "ScriptTestUtil.h"

namespace {

// Owns an interpreter from thread-local storage, as a plug-in's engine may when a player ends its
// thread without stopping it: the interpreter goes while the thread's other storage is torn down.
struct ThreadExitHolder {
  std::unique_ptr<ScriptFixture> fixture;
  std::string lastText;
  ~ThreadExitHolder() {
    if (!fixture) return;
    // A late hook: it makes values, frees a long chain of them and reads the shared texts.
    lastText = fixture->eval("onKill()");
    fixture.reset();
  }
};

}  // namespace

// The interpreter's own per-thread state may be gone when the last values are freed (ASan reported a
// heap-use-after-free WRITE in the queue of values to free, destroyed before the holder).
TEST(ScriptLifetime, ValuesFreedWhileTheThreadEnds) {
  for (int round = 0; round < 3; ++round) {
    std::thread([] {
      thread_local ThreadExitHolder holder;
      holder.fixture = std::make_unique<ScriptFixture>();
      // Frees nested values at once, so the queue of values to free exists before the thread ends.
      ASSERT_EQ(holder.fixture->run("var chain = 0; for (var i = 0; i < 100; i++) chain = {next: chain, n: null};"
                                    "chain = 0; var keep = [[1, [2, [3]]], {a: {b: {}}}];"
                                    "function onKill() { var t = {x: [keep, null]}; keep = 0; return t.x[1]; }"),
                "");
    }).join();
  }
}
