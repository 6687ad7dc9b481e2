#include "platform/ThreadToken.h"

#include <atomic>
#include <mutex>
#include <unordered_set>

namespace threadToken {
namespace {

// The tokens of threads that have not started to exit. Never destroyed: a thread may exit (and
// leave the set) after the process's static objects are gone.
struct LiveTokens {
  std::mutex lock;
  std::unordered_set<uint64_t> tokens;
};
LiveTokens& live() {
  static LiveTokens* set = new LiveTokens;
  return *set;
}

std::atomic<uint64_t> lastToken{0};

// Plain storage, valid until the thread is gone, so that current() stays answerable while the
// thread's other thread-local objects are destroyed.
thread_local uint64_t myToken = 0;

// Leaves the live set when the thread's thread-local objects are destroyed.
struct Registration {
  explicit Registration(uint64_t token) : token(token) {
    std::lock_guard<std::mutex> guard(live().lock);
    live().tokens.insert(token);
  }
  ~Registration() {
    std::lock_guard<std::mutex> guard(live().lock);
    live().tokens.erase(token);
  }
  uint64_t token;
};

}  // namespace

uint64_t current() {
  if (myToken == 0) {
    myToken = ++lastToken;
    thread_local Registration registration(myToken);
  }
  return myToken;
}

bool isAlive(uint64_t token) {
  if (token == 0) return false;
  std::lock_guard<std::mutex> guard(live().lock);
  return live().tokens.count(token) != 0;
}

}  // namespace threadToken
