// The texts the log hands its sink while a test runs. The sink is called from whatever thread logs
// (the texture cache's loader too) and outside the log's own lock, so the list and the pointer to
// the collecting object are kept under one lock: a late call from the loader after the collector
// is gone finds no collector instead of a freed one.
#pragma once
#include <mutex>
#include <string>
#include <vector>

#include "foundation/Log.h"

class LogSinkLines {
public:
  LogSinkLines() = default;
  ~LogSinkLines() { detach(); }
  LogSinkLines(const LogSinkLines&) = delete;
  LogSinkLines& operator=(const LogSinkLines&) = delete;

  // Becomes the log's sink target, until detach() or destruction.
  void attach() {
    {
      std::lock_guard<std::mutex> guard(lock());
      current() = this;
    }
    logSetCallback(&sink);
  }
  void detach() {
    std::lock_guard<std::mutex> guard(lock());
    if (current() == this) current() = nullptr;
  }

  // A copy of what was collected so far, safe while other threads still log.
  std::vector<std::string> lines() const {
    std::lock_guard<std::mutex> guard(lock());
    return lines_;
  }
  void clear() {
    std::lock_guard<std::mutex> guard(lock());
    lines_.clear();
  }

private:
  static std::mutex& lock() {
    static std::mutex m;
    return m;
  }
  static LogSinkLines*& current() {
    static LogSinkLines* c = nullptr;
    return c;
  }
  static void sink(const char* text) {
    std::lock_guard<std::mutex> guard(lock());
    if (current()) current()->lines_.push_back(text);
  }

  std::vector<std::string> lines_;
};
