/*
 * Formats log messages under one process-wide lock, appends them to log.txt in the set directory
 * with a millisecond stamp and a level tag, and passes copies to an owner's outlets, a plain sink
 * and an alert sink. The owner's outlets run only on the thread that registered the owner; copies
 * made on other threads wait in a bounded queue until logDrainPending runs on that thread. Every
 * callback runs after the lock is released, so it may log in turn. A LOG_ERROR message is written
 * and handed out first, then thrown as a heap-allocated VisException. LogRepeats folds repeated
 * messages into periodic summary lines.
 */
#include "foundation/Log.h"

#include <algorithm>
#include <cerrno>
#include <cstdarg>
#include <cstdio>
#include <cstring>
#include <mutex>
#include <thread>
#include <vector>

#include <unistd.h>

#include "foundation/Strings.h"
#include "platform/CRuntime.h"
#include "platform/Clock.h"
#include "platform/Files.h"

namespace {

// One formatted message holds at most this many characters; vsnprintf cuts longer ones.
constexpr size_t kMaxText = 32767;
// Copies waiting for the frame thread; beyond this the oldest are dropped so a thread that logs
// while no frame drains cannot grow the queue without limit.
constexpr size_t kMaxPending = 256;

struct Copy {
  int level;
  std::string text;
};

struct LogState {
  std::mutex lock;  // guards everything below; always the last lock taken
  // Shared by every caller but used only under the lock, which keeps a 32 KB array off each
  // caller's stack.
  char buffer[kMaxText + 1];
  ILogOwner* owner = nullptr;
  std::thread::id ownerThread;
  bool fileEnabled = false;
  std::string directory;
  LogSink sink = nullptr;
  bool timerTaken = false;
  // The tick of the first message; file stamps count milliseconds from it.
  uint32_t timerBase = 0;
  unsigned long long fileLimit = LOG_FILE_LIMIT;
  unsigned long long fileWritten = 0;  // bytes appended to "log.txt" by this run
  bool fileStopped = false;            // the limit was reached: nothing more goes to the file
  std::string processTag;              // "[pid N] " before each line's text, or empty
  std::vector<Copy> pending;  // outlet copies made on other threads, for the frame thread
  LogSink alertSink = nullptr;
  std::string fileProblem;        // why log.txt cannot be written, once found this run
  bool fileProblemShown = false;  // handed to an owner's display
};

// Never destroyed: process-wide tables may still report from their destructors at exit.
LogState& state() {
  static LogState* s = new LogState;
  return *s;
}

// Four characters each, so the file's columns line up; LOG_INFO, LOG_SILENT and unknown levels get
// blanks.
const char* tagFor(int level) {
  switch (level) {
    case LOG_WARN: return "warn";
    case LOG_ERROR: return "ERR ";
    case LOG_OSD: return "OSD ";
    case LOG_SEVERE: return "!!! ";
    default: return "    ";
  }
}

bool copiedToSettings(int level) { return level == LOG_WARN || level == LOG_ERROR || level == LOG_SEVERE; }

// Hands one text to the owner's outlets. Frame thread only, log lock not held.
void deliver(ILogOwner* owner, int level, const std::string& text) {
  if (!owner) return;
  if (level == LOG_OSD) owner->logToDisplay(text);
  // The settings copy carries its tag, e.g. a warning "x" becomes "warn:x".
  if (copiedToSettings(level) && owner->logHasSettings())
    owner->logToSettings(std::string(tagFor(level)) + ":" + text);
}

void dispatch(int level, const char* fmt, va_list ap) {
  LogState& s = state();
  std::string text;
  ILogOwner* owner = nullptr;
  LogSink sink = nullptr;
  std::string alert;  // the one line that says log.txt cannot be written
  LogSink alertSink = nullptr;
  {
    std::lock_guard<std::mutex> guard(s.lock);
    alertSink = s.alertSink;
    int n = vsnprintf(s.buffer, sizeof s.buffer, fmt, ap);
    // A negative result is a formatting error: the message becomes empty rather than whatever the
    // buffer last held.
    if (n < 0) s.buffer[0] = '\0';
    text.assign(s.buffer);  // vsnprintf already cut it to kMaxText characters

    if (!s.timerTaken) {
      s.timerTaken = true;
      s.timerBase = sysTickCount();
    }
    // Unsigned subtraction keeps the difference right across a wrap of the tick counter.
    int elapsed = static_cast<int>(sysTickCount() - s.timerBase);

    // A silent message reaches neither the file, nor the sink, nor the owner.
    if (level != LOG_SILENT) {
      if (s.fileEnabled && !s.fileStopped) {
        std::string line = strFormat("%8d %s: ", elapsed, tagFor(level)) + s.processTag + text;
        if (!text.empty() && text.back() != '\n') line += "\nERR  : LAST LOG STRING HAD NO NEWLINE AT THE END\n";
        // A run that would pass the limit writes one last line instead, so a script printing
        // without end cannot fill the disk.
        if (line.size() > s.fileLimit - std::min(s.fileLimit, s.fileWritten)) {
          s.fileStopped = true;
          line = strFormat("%8d %s: log.txt stops here: this run has written its limit of %llu bytes\n", elapsed,
                           tagFor(LOG_SEVERE), s.fileLimit);
        }
        // Only a regular file: a FIFO or device named log.txt is never written to or waited on.
        std::string path = s.directory + "log.txt";
        std::string why;
        if (FILE* f = sysOpenForAppending(path, &why)) {
          const size_t wrote = std::fwrite(line.data(), 1, line.size(), f);
          // errno is read right after the short write, before fclose can change it; a short write
          // without errno is reported as EIO.
          int code = wrote < line.size() ? errno : 0;
          s.fileWritten += wrote;
          if (std::fclose(f) != 0 && !code) code = errno;
          if (wrote < line.size() && !code) code = EIO;
          if (code) why = std::strerror(code);
        } else if (why.rfind("not a regular file", 0) == 0) {
          why = "'" + path + "' is " + why;
        } else {
          why = "'" + path + "': " + why;
        }
        // Only the run's first file problem is kept and sent to the alert sink; later failures add
        // nothing.
        if (!why.empty() && s.fileProblem.empty()) {
          s.fileProblem = "log.txt cannot be written: " + why + "\n";
          alert = s.fileProblem;
        }
      }
      sink = s.sink;
      bool wantsCopy = level == LOG_OSD || copiedToSettings(level);
      if (s.owner && wantsCopy) {
        // On the owner's thread the copy is delivered right after the lock is released; any other
        // thread queues it for logDrainPending.
        if (std::this_thread::get_id() == s.ownerThread)
          owner = s.owner;
        else {
          if (s.pending.size() >= kMaxPending) s.pending.erase(s.pending.begin());
          s.pending.push_back({level, text});
        }
      }
    }
  }
  // Outlets and sink run outside the lock: they may log themselves.
  if (owner) deliver(owner, level, text);
  if (sink) sink(text.c_str());
  if (!alert.empty() && alertSink) alertSink(alert.c_str());
  // Comes last so the text reaches the file and the sinks first; the catcher receives a pointer
  // made with new.
  if (level == LOG_ERROR) throw new VisException(text.c_str());
}

}  // namespace

// Formats with the single int argument into a 64 KB buffer; a null format gives an empty message.
VisException::VisException(const char* fmt, int arg) {
  std::vector<char> buf(65536);
  std::snprintf(buf.data(), buf.size(), fmt ? fmt : "", arg);
  message = buf.data();
}

void logPrint(int level, const char* fmt, ...) {
  va_list ap;
  va_start(ap, fmt);
  // dispatch throws on LOG_ERROR, so va_end must run on that path too.
  try {
    dispatch(level, fmt, ap);
  } catch (...) {
    va_end(ap);
    throw;
  }
  va_end(ap);
}

// The first character picks the level, and the rest goes through "%s", so a '%' in the text is
// never read as a format. Letters other than '.', W, E and S log as info.
void logCallback(const char* line) {
  if (!line || !*line) return;
  int level;
  switch (line[0]) {
    case '.': level = LOG_SILENT; break;
    case 'W': level = LOG_WARN; break;
    case 'E': level = LOG_ERROR; break;
    case 'S': level = LOG_SEVERE; break;
    default: level = LOG_INFO; break;
  }
  logPrint(level, "%s", line + 1);
}

void logSetOwner(ILogOwner* owner) {
  LogState& s = state();
  std::lock_guard<std::mutex> guard(s.lock);
  s.owner = owner;
  // Clearing with null leaves the old thread id; logDrainPending then returns without an owner.
  if (owner) s.ownerThread = std::this_thread::get_id();
}

void logReleaseOwner(const ILogOwner* owner) {
  LogState& s = state();
  std::lock_guard<std::mutex> guard(s.lock);
  // Only the registered owner can release itself; any other pointer, or null, changes nothing. The
  // queued copies are dropped with it.
  if (!owner || s.owner != owner) return;
  s.owner = nullptr;
  s.ownerThread = std::thread::id();
  s.pending.clear();
}

ILogOwner* logGetOwner() {
  LogState& s = state();
  std::lock_guard<std::mutex> guard(s.lock);
  return s.owner;
}

void logSetFileEnabled(bool enabled) {
  LogState& s = state();
  std::lock_guard<std::mutex> guard(s.lock);
  s.fileEnabled = enabled;
}

void logSetDirectory(const std::string& directory) {
  // Normalised outside the lock; an empty directory makes the path a bare "log.txt", relative to
  // the working directory.
  std::string normalised = directory.empty() ? std::string() : pathNormalise(directory);
  LogState& s = state();
  std::lock_guard<std::mutex> guard(s.lock);
  s.directory = normalised;
}

void logSetCallback(LogSink sink) {
  LogState& s = state();
  std::lock_guard<std::mutex> guard(s.lock);
  s.sink = sink;
}

void logSetProcessTag(bool enabled) {
  std::string tag = enabled ? strFormat("[pid %d] ", static_cast<int>(getpid())) : std::string();
  LogState& s = state();
  std::lock_guard<std::mutex> guard(s.lock);
  s.processTag = std::move(tag);
}

void logSetFileLimit(unsigned long long bytes) {
  LogState& s = state();
  std::lock_guard<std::mutex> guard(s.lock);
  s.fileLimit = bytes;
}

void logDrainPending() {
  LogState& s = state();
  std::vector<Copy> copies;
  ILogOwner* owner;
  {
    std::lock_guard<std::mutex> guard(s.lock);
    owner = s.owner;
    // On any other thread the queue is left waiting for the owner's thread.
    if (!owner || std::this_thread::get_id() != s.ownerThread) return;
    copies.swap(s.pending);
    // The file problem is shown on the display once per run, as an OSD copy.
    if (!s.fileProblem.empty() && !s.fileProblemShown) {
      s.fileProblemShown = true;
      copies.push_back({LOG_OSD, s.fileProblem});
    }
  }
  for (const Copy& c : copies) deliver(owner, c.level, c.text);
}

// A zero count means no repeats since the last summary: nothing is said. Seconds are rounded, e.g.
// 2600 ms prints 3 s.
void LogRepeats::say(Entry& e, uint32_t now) {
  if (e.count == 0) return;
  // 7886 as "7,886".
  const std::string digits = std::to_string(e.count);
  std::string count;
  for (size_t i = 0; i < digits.size(); ++i) {
    // For "7886", i = 1 leaves 3 digits, so the comma goes before the 8.
    if (i && (digits.size() - i) % 3 == 0) count += ',';
    count += digits[i];
  }
  logPrint(e.level, "%s%s repeated %s times in the last %u s%s\n", prefix_.c_str(), e.head.c_str(), count.c_str(),
           (now - e.saidAt + 500) / 1000, e.tail.c_str());
  e.count = 0;
  e.saidAt = now;
}

// The first sighting returns false so the caller prints the line; later ones only count, and one
// summary goes out whenever a full period has passed since the last.
bool LogRepeats::repeated(const std::string& key, int level, std::string head, std::string tail) {
  const uint32_t now = sysTickCount();
  auto it = entries_.find(key);
  if (it != entries_.end()) {
    Entry& e = it->second;
    ++e.count;
    e.lastAt = now;
    if (now - e.saidAt >= periodMs_) say(e, now);
    return true;
  }
  // When full, the entry quiet longest (largest time since lastAt) has its count said and is
  // removed.
  if (entries_.size() >= capacity_ && !entries_.empty()) {
    auto quiet = std::min_element(entries_.begin(), entries_.end(), [now](const auto& a, const auto& b) {
      return now - a.second.lastAt > now - b.second.lastAt;
    });
    say(quiet->second, now);
    entries_.erase(quiet);
  }
  // The count starts at zero because the caller prints this first sighting itself.
  entries_.emplace(key, Entry{level, now, now, 0, std::move(head), std::move(tail)});
  return false;
}

void LogRepeats::log(int level, const std::string& text, const std::string& keyPrefix) {
  std::string line = text;
  while (!line.empty() && line.back() == '\n') line.pop_back();
  // The key keeps trailing newlines; the summary quotes the text without them.
  if (!repeated(keyPrefix + text, level, "\"" + line + "\"")) logPrint(level, "%s", text.c_str());
}

// Counts only the stored strings' characters, not the map's own overhead.
size_t LogRepeats::bytes() const {
  size_t n = 0;
  for (const auto& [key, e] : entries_) n += key.size() + e.head.size() + e.tail.size();
  return n;
}

// Says every outstanding count, then forgets all keys, so the next sighting of each is printed
// again.
void LogRepeats::flush() {
  const uint32_t now = sysTickCount();
  for (auto& [key, e] : entries_) say(e, now);
  entries_.clear();
}

// Back to start-up defaults, including the file limit and the one-time file problem.
void logResetForTests() {
  LogState& s = state();
  std::lock_guard<std::mutex> guard(s.lock);
  s.owner = nullptr;
  s.ownerThread = {};
  s.fileEnabled = false;
  s.directory.clear();
  s.sink = nullptr;
  s.timerTaken = false;
  s.timerBase = 0;
  s.pending.clear();
  s.fileLimit = LOG_FILE_LIMIT;
  s.fileWritten = 0;
  s.fileStopped = false;
  s.processTag.clear();
  s.alertSink = nullptr;
  s.fileProblem.clear();
  s.fileProblemShown = false;
}

void logSetAlertSink(LogSink sink) {
  LogState& s = state();
  std::lock_guard<std::mutex> guard(s.lock);
  s.alertSink = sink;
}

// Formats into its own buffer before taking the lock, so the alert sink gets the text before
// logPrint sees it, even for LOG_ERROR, which throws.
void logAlert(int level, const char* fmt, ...) {
  va_list ap;
  va_start(ap, fmt);
  std::vector<char> buffer(kMaxText + 1);
  int n = vsnprintf(buffer.data(), buffer.size(), fmt, ap);
  va_end(ap);
  if (n < 0) buffer[0] = '\0';
  LogSink alertSink;
  {
    LogState& s = state();
    std::lock_guard<std::mutex> guard(s.lock);
    alertSink = s.alertSink;
  }
  if (alertSink) alertSink(buffer.data());
  logPrint(level, "%s", buffer.data());
}
