// The visualiser's JavaScript engine: one interpreter with the built-in functions and the
// visualiser's own functions (ScriptFunctions.cpp). Every text the engine runs (start-up scripts,
// settings, hooks, scene conditions, scene programs, update replies) goes through execute or
// evaluate, each a top-level run of the interpreter under its loop, depth and work limits and the
// time its thread's allowance gives (the frame's, the start's, the shutdown's; platform/RunAllowance.h);
// a script error is logged as a warning and reported as false or "", never raised further, and a run
// cut short by that time or a stop is reported as false or "" without a warning.
//
// Frame thread only.
#pragma once
#include <cstdint>
#include <cstdarg>
#include <string>
#include <string_view>

#include "core/ScriptHost.h"
#include "foundation/Log.h"
#include "core/VisMain.h"
#include "script/ScriptInterpreter.h"

class CScript;

// The script object that last started to run text; the functions reach the visualiser through it.
// Cleared when that object is destroyed.
extern CScript* currentScript;

// Thread.sleep: the milliseconds one top-level run (execute or evaluate, with the runs nested in
// it) may sleep in all, as long as its work budget lets it compute (about a second). A longer
// sleep is cut with a warning, so no script holds the frame thread for long.
inline constexpr uint32_t kScriptRunSleepMs = 1000;

// The head the frame step gives callWithString for a key press.
inline constexpr const char* kScriptKeyPressHead = "if (onKeyPress!=undefined) onKeyPress";

// At most Count calls in any PeriodMs milliseconds: the ticks of the last calls taken (a ring,
// `oldest` first once full), and the tick of the last refusal's warning (one a period at most).
template <int Count, uint32_t PeriodMs>
struct ScriptRateLimit {
  static constexpr int kCount = Count;
  uint32_t taken[Count] = {};
  int count = 0;
  int oldest = 0;
  bool warned = false;
  uint32_t warnedAt = 0;

  // Whether a call may go on at `now`; when so it is counted.
  bool admit(uint32_t now) {
    if (count < Count) {
      taken[(oldest + count++) % Count] = now;
      return true;
    }
    if (now - taken[oldest] < PeriodMs) return false;  // the last Count all within a period
    taken[oldest] = now;
    oldest = (oldest + 1) % Count;
    return true;
  }
  // Whether a refusal at `now` should be reported; when so it is noted.
  bool warnNow(uint32_t now) {
    if (warned && now - warnedAt < PeriodMs) return false;
    warned = true;
    warnedAt = now;
    return true;
  }
};

// The script functions that write pictures take at most ten calls a second.
using ScriptPerSecondLimit = ScriptRateLimit<10, 1000>;

// What the script function "screenshot" keeps between calls: its limit, the number the search for a
// free name goes on from, and the cause of the last failure said on screen and standard error.
struct ScriptScreenshots : ScriptPerSecondLimit {
  int nextNumber = 0;
  static constexpr int kLastNumber = 999999;
  std::string failureSaid;
};

// "restartUpdater": scripts start at most one update check a minute (an onFrame calling it every
// frame would otherwise post to the update server each time a check ends), and the calls in between
// are ignored with one warning a minute at most.
using ScriptUpdaterRestarts = ScriptRateLimit<1, 60000>;

// The same script error from the same text (a hook every frame) is logged once and then counted; the
// count is said at most once in this many milliseconds, and when the script object goes.
inline constexpr uint32_t kScriptErrorRepeatMs = 60000;
// The longest message a script's call may cause (the rest of a longer one is cut).
inline constexpr size_t kScriptMessageMaxBytes = 1023;
// Distinct errors remembered for counting; past it the longest quiet one is said and forgotten.
inline constexpr size_t kScriptErrorsRemembered = 256;

// Scenes reach it as their ISceneScript.
class CScript : public ISceneScript {
public:
  // Registers the built-in functions, then the visualiser's functions.
  explicit CScript(IScriptHost* vis);
  ~CScript() override;
  CScript(const CScript&) = delete;
  CScript& operator=(const CScript&) = delete;

  // Runs the text; false (with "JS Error: %s in %s" and a line naming the file and line) when it
  // raises a script error. `source` names the file the text comes from ("" for none).
  bool execute(const std::string& text) override { return execute(text, std::string()); }
  bool execute(const std::string& text, const std::string& source, bool endEndsStatement = false);
  bool executeProgramText(const std::string& text, const std::string& source = std::string()) override {
    return execute(text, source, true);
  }
  // Runs the text in a run of its own (CScriptInterpreter::executeApart), as execute otherwise;
  // `spent` receives the work it did. lastError() then gives a failure's message.
  bool executeApart(const std::string& text, const std::string& source, uint64_t* spent = nullptr);
  const std::string& lastError() const { return lastError_; }
  // The expression's result as text; "" (with the same warnings) on a script error.
  std::string evaluate(const std::string& expression) override { return evaluateFrom(expression, std::string()); }
  std::string evaluateFrom(const std::string& expression, const std::string& source) override;
  unsigned errorCount() const override { return errors; }
  std::vector<std::string> undefinedNames(const std::string& expression) const override;
  // `settings.favourites` and `settings.scene` for scene choice.
  bool readPickSettings(ScenePickSettings& out) override { return readScenePickSettings(interpreter.root, out); }
  // Runs a file of the virtual file system; a file that cannot be read is skipped.
  void executeFile(const std::string& path);
  // Runs head("argument"); the argument is quoted, so any text arrives as typed and never runs.
  bool callWithString(const std::string& head, std::string_view argument);

  void setGlobalString(const std::string& name, std::string_view text);
  void setGlobalNumber(const std::string& name, double value);
  // Every global whose name begins with the prefix becomes the string text.
  void setGlobalsWithPrefix(std::string_view prefix, std::string_view text);

  IScriptHost* getVis() const { return vis; }
  // Distinct errors being counted (at most kScriptErrorsRemembered).
  size_t rememberedErrors() const { return repeats_.size(); }
  // Bytes their keys and count lines hold.
  size_t rememberedErrorBytes() const { return repeats_.bytes(); }
  // A message a script's call causes (a visualiser function given an index or id that is not
  // there, a scene inserted that is already listed): logged once, then counted as script errors
  // are, so a hook making the same call every frame does not fill log.txt.
  // `kind`, when given, keys the message in place of its text (a text that carries a changing number).
  void logRepeatable(int level, const std::string& text, const std::string& kind = std::string());
  // Whether a run (execute, evaluate) is under way: what is logged now, a script's call caused.
  bool running() const { return runDepth_ > 0; }
  // A message a script's call caused (a warning of a script function, a render-list operation):
  // logRepeatable of the printf-style text through `script`, or a plain log line without one.
  static void logRepeatableV(CScript* script, int level, const char* fmt, va_list args)
      __attribute__((format(printf, 3, 0)));
  // The part of `millis` the current run may still sleep; the first cut of a run is logged.
  uint32_t grantSleep(int millis);

  IScriptHost* vis;
  unsigned errors = 0;  // script errors raised by execute and evaluate
  unsigned cuts = 0;    // runs cut short by their allowance or a stop (not errors)
  CScriptInterpreter interpreter;
  ScriptScreenshots screenshots;
  ScriptPerSecondLimit thumbnails;  // "createThumbnail"
  ScriptUpdaterRestarts updaterRestarts;

private:
  // Held by execute and evaluate: the outermost one starts a run's sleep allowance.
  class Run {
  public:
    explicit Run(CScript& script);
    ~Run() { --script_.runDepth_; }
    Run(const Run&) = delete;
    Run& operator=(const Run&) = delete;

  private:
    CScript& script_;
  };

  // Logs a script error of `text` once, or counts it when the same error was logged before.
  void reportError(const std::string& text, const std::string& message);

  int runDepth_ = 0;
  std::string lastError_;  // the message of the last script error
  uint32_t sleptMs_ = 0;
  bool sleepCut_ = false;
  bool frameSleepCut_ = false;  // a sleep of this run was cut by the frame's time or a stop
  // Script errors (keyed by the text's hash, the place, the loop line and the message) and the
  // messages of logRepeatable.
  LogRepeats repeats_{std::string(), kScriptErrorsRemembered, kScriptErrorRepeatMs};
};

// Argument and result accessors of the visualiser's functions. Without a scope they do nothing and
// read 0 or "". A missing argument reads as undefined: 0, 0.0 or "undefined".
int scriptGetInt(CScriptValue* scope, std::string_view name);
double scriptGetFloat(CScriptValue* scope, std::string_view name);
std::string scriptGetString(CScriptValue* scope, std::string_view name);
void scriptSetReturnInt(CScriptValue* scope, int value);
void scriptSetReturnFloat(CScriptValue* scope, double value);
void scriptSetReturnString(CScriptValue* scope, std::string_view text);

// The names an expression reads as globals that hold nothing (undefined), each once, in order: the
// first kScriptUndefinedNamesMax of them.
inline constexpr size_t kScriptUndefinedNamesMax = 16;
std::vector<std::string> scriptUndefinedNames(const CScriptInterpreter& interpreter, const std::string& expression);

// Binds the visualiser's 39 functions, in their fixed order.
void scriptRegisterVisFunctions(CScriptInterpreter& interpreter);
