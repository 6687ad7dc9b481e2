// NoDestructor<T>: an object of static storage duration that is built where it is declared (or on
// first use, as a function's static) and never destroyed. The engine's process-wide state is kept
// in these, so that a process's exit, which runs on whichever thread calls exit() (or returns from
// main), destroys nothing an engine on another thread still uses. The object lives in the static
// storage of the library that declares it, so a library that is unloaded leaves no heap block of
// its own behind (what the object owns is for its owner to release).
#pragma once
#include <mutex>
#include <new>
#include <type_traits>
#include <utility>

template <class T>
class NoDestructor {
public:
  template <class... Args>
  explicit NoDestructor(Args&&... args) {
    new (storage_) T(std::forward<Args>(args)...);
  }
  // Trivial on purpose: nothing is registered to run at exit.
  ~NoDestructor() = default;
  NoDestructor(const NoDestructor&) = delete;
  NoDestructor& operator=(const NoDestructor&) = delete;

  T& operator*() { return *get(); }
  const T& operator*() const { return *get(); }
  T* operator->() { return get(); }
  const T* operator->() const { return get(); }
  T* get() { return std::launder(reinterpret_cast<T*>(storage_)); }
  const T* get() const { return std::launder(reinterpret_cast<const T*>(storage_)); }

private:
  alignas(T) unsigned char storage_[sizeof(T)];
};

static_assert(std::is_trivially_destructible_v<NoDestructor<std::pair<int, int>>>);
// A lock of static storage duration needs no NoDestructor: this platform's is trivially
// destructible (the engine's process-wide locks rely on it).
static_assert(std::is_trivially_destructible_v<std::mutex>);
