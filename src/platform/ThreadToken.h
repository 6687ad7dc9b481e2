// A token that names one thread for the life of the process. std::thread::id values are reused once
// a thread has exited, so an object that remembers its owner by id can take a new thread for the
// old one; a token is a serial number that no other thread is ever given, and the token's thread
// can be asked whether it still runs.
#pragma once
#include <cstdint>

namespace threadToken {

// The calling thread's token: never 0, never the token of another thread, past or future.
uint64_t current();

// Whether the thread named by `token` still runs. False for 0 and for a thread whose thread-local
// storage is being torn down (it is exiting), including the main thread once the process exits.
bool isAlive(uint64_t token);

}  // namespace threadToken
