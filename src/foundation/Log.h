// The engine's one reporting channel. Every subsystem but the script interpreter reports through
// logPrint with a level and a printf format. Lines go to "log.txt" as "%8d %s: %s" (milliseconds
// since the first log call, a four-character tag, the text). While a visualiser owns the log,
// level-4 texts are copied to its on-screen display and levels 2, 3 and 5 to its settings' message
// list. Level 3 is fatal: logPrint raises a VisException pointer after writing the line.
#pragma once
#include <cstdint>
#include <map>
#include <string>

enum LogLevel {
  LOG_SILENT = 0,
  LOG_INFO = 1,
  LOG_WARN = 2,
  LOG_ERROR = 3,
  LOG_OSD = 4,
  LOG_SEVERE = 5,
};

// The engine's fatal error. Always created on the heap and raised as a pointer; the handler that
// ends it deletes it.
class VisException {
public:
  VisException() = default;
  explicit VisException(const char* text) : message(text ? text : "") {}
  // Formats `fmt` with one int through a 65536-character buffer.
  VisException(const char* fmt, int arg);

  std::string message;
};

// The log's owner: the visualiser. Its two outlets belong to the frame thread; the log calls them
// only from the thread that made itself owner, and after releasing its own lock.
class ILogOwner {
public:
  virtual ~ILogOwner() = default;
  // The on-screen display's message list (level-4 texts, as formatted).
  virtual void logToDisplay(const std::string& text) = 0;
  // Whether the owner's settings object exists yet.
  virtual bool logHasSettings() const = 0;
  // The settings' message list: tag, ":" and the text.
  virtual void logToSettings(const std::string& entry) = 0;
};

using LogSink = void (*)(const char* text);

void logPrint(int level, const char* fmt, ...) __attribute__((format(printf, 2, 3)));

// One line whose first character is a level letter ("." 0, "W" 2, "E" 3, "S" 5, anything else 1);
// the rest is logged at that level. Null or empty does nothing.
void logCallback(const char* line);

// Sets or clears the owner. The calling thread becomes the frame thread: texts logged on other
// threads while an owner is set are queued and handed to the outlets by logDrainPending().
void logSetOwner(ILogOwner* owner);
ILogOwner* logGetOwner();
// For an engine given up (its thread ended inside a call): when `owner` owns the log, the log has
// no owner any more and the copies queued for it are dropped, so nothing reaches its outlets again,
// whichever thread later comes to carry its old thread's id. Nothing for any other owner.
void logReleaseOwner(const ILogOwner* owner);
void logSetFileEnabled(bool enabled);
// Directory of "log.txt" (normalised to end with "/"). Until set, "log.txt" is relative to the
// current directory.
void logSetDirectory(const std::string& directory);
void logSetCallback(LogSink sink);
// When on, each line of "log.txt" names the process that wrote it ("[pid 1234] " before the text):
// for a log.txt that two processes append to at once.
void logSetProcessTag(bool enabled);
// Bytes one run may append to "log.txt" (LOG_FILE_LIMIT unless changed); once the next line would
// pass it, one line says the file stops and nothing more is written to it this run. The display's
// and the settings' copies and the sink go on.
constexpr unsigned long long LOG_FILE_LIMIT = 64ull << 20;
void logSetFileLimit(unsigned long long bytes);

// The outlet for what the person running the program must see even without the window (the
// stand-alone program writes it to standard error): logAlert's texts and, once a run, the line
// saying that log.txt cannot be written (and why), which also reaches the owner's display at the
// next logDrainPending. None by default.
void logSetAlertSink(LogSink sink);
// One text for the alert sink, then logged at `level` as logPrint would (LOG_OSD shows it on screen).
void logAlert(int level, const char* fmt, ...) __attribute__((format(printf, 2, 3)));

// Frame thread: hands the owner the copies queued by other threads. The frame step calls it.
void logDrainPending();

// Test-only: back to the process's initial state (no owner, file off, no directory, no sinks,
// timer base not taken, nothing queued, nothing written this run, the file limit at its default).
void logResetForTests();

// For messages content causes again and again (a scene program's warning every frame): each text
// is logged the first time and then counted; the count is logged at most once a period, as
// prefix + "\"text\" repeated N times in the last S s", and when the object is flushed or goes.
// At most `capacity` texts are remembered; past it the quietest is flushed and forgotten. Uses the
// engine clock (sysTickCount). One thread.
class LogRepeats {
public:
  explicit LogRepeats(std::string prefix = std::string(), size_t capacity = 64, uint32_t periodMs = 60000)
      : prefix_(std::move(prefix)), capacity_(capacity), periodMs_(periodMs) {}
  ~LogRepeats() { flush(); }
  LogRepeats(const LogRepeats&) = delete;
  LogRepeats& operator=(const LogRepeats&) = delete;

  // Logs `text` at `level` the first time; afterwards counts it. `keyPrefix` keeps texts of
  // different kinds apart when one object counts both.
  void log(int level, const std::string& text, const std::string& keyPrefix = std::string());
  // For a message the caller logs itself (several lines, or a count line of its own): true when
  // `key` came before, and it is counted; otherwise false, and it is remembered with the count line
  // prefix + head + " repeated N times in the last S s" + tail.
  bool repeated(const std::string& key, int level, std::string head, std::string tail = std::string());
  // Says every count still open and forgets every text.
  void flush();
  // Texts remembered now (at most `capacity`).
  size_t size() const { return entries_.size(); }
  // Bytes of the remembered keys and count lines.
  size_t bytes() const;

private:
  struct Entry {
    int level;
    uint32_t saidAt;
    uint32_t lastAt;
    uint64_t count;
    std::string head, tail;
  };
  void say(Entry& e, uint32_t now);

  std::string prefix_;
  size_t capacity_;
  uint32_t periodMs_;
  std::map<std::string, Entry> entries_;
};

// The engine's assertion: a fatal "ASSERT FAILED AT file:line" when the condition is false.
#define VIS_ASSERT(cond)                                                   \
  do {                                                                     \
    if (!(cond)) logPrint(LOG_ERROR, "ASSERT FAILED AT %s:%d\n", __FILE__, __LINE__); \
  } while (0)

// Entry guard for threads other than the frame thread (texture loader, audio capture) and for
// other boundaries nothing may escape (destructors, exports): runs `fn`, and when it raises a
// VisException pointer, deletes it and returns false. The message is already in "log.txt".
template <class Fn>
bool logGuard(Fn&& fn) {
  try {
    fn();
    return true;
  } catch (VisException* e) {
    delete e;
    return false;
  }
}
