// Zx7: the stand-alone visualiser. The current folder is the base folder (archives, settings.js,
// log.txt, screenshots). Sound comes from the sound card's capture ("default"), or from the
// synthetic 140 bpm beat when there is none. Closing the window, the script's exit(), Ctrl+C,
// SIGTERM and SIGHUP (the terminal closing; unless started under nohup) end the loop the same way,
// so the settings are saved. A stop signal cuts every script and scene-program run at its next time
// test; it is answered within a few seconds even when a frame does not end (a native or GL call that
// does not return): the program then ends with status 1, without saving, as when its X connection
// is lost. No arguments are read.
#include <atomic>
#include <climits>
#include <csignal>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <memory>
#include <string>
#include <string_view>

#include <unistd.h>

#include "core/SoundInFake.h"
#include "core/SoundInWave.h"
#include "core/VisMain.h"
#include "foundation/Log.h"
#include "foundation/fileSystem.h"
#include "graphics/GLWin_win.h"
#include "graphics/OSD.h"
#include "platform/DataFolder.h"
#include "platform/FolderClaim.h"
#include "platform/win/WinWindow.h"
#include "vm/VM.h"

namespace {

volatile std::sig_atomic_t stopRequested = 0;

// What the program is waiting for, for the stop signal's last word when it does not end in time.
std::atomic<const char*> waitingFor{"the start"};
static_assert(std::atomic<const char*>::is_always_lock_free, "read in a signal handler");
// Set once the visualiser's shutdown, which saves the settings, is over.
std::atomic<bool> shutdownDone{false};
static_assert(std::atomic<bool>::is_always_lock_free, "read in a signal handler");

// Seconds the frame loop has to notice a stop signal, and then again the shutdown to end.
constexpr unsigned kStopGraceSeconds = 2;

extern "C" void onStopSignal(int) {
  if (stopRequested) return;
  stopRequested = 1;
  // Scene programs and scripts still running end at their next time test, and the frame's later
  // ones at their first: the frame ends soon, and the shutdown saves the settings.
  vmStopAllRuns();
  alarm(kStopGraceSeconds);
}

void writeError(const char* text) {
  size_t length = 0;
  while (text[length]) ++length;
  ssize_t written = write(STDERR_FILENO, text, length);
  (void)written;
}

// The start, a frame or the shutdown did not end in time: end here, as on a lost X connection (the
// settings of a run stuck half-way are not saved), naming what it waited for. Only
// async-signal-safe calls.
extern "C" void onStopOverdue(int) {
  static_assert(kStopGraceSeconds == 2, "the message names the grace period");
  writeError("Zx7: no answer within 2 s of the stop signal (waiting for ");
  writeError(waitingFor.load());
  writeError(shutdownDone.load() ? " to end); the program ends after its shutdown, which saved the settings (or said "
                                   "above why it could not)\n"
                                 : " to end); the program ends without saving the settings\n");
  _exit(1);
}

// What must be seen without the window: standard error, once each, without the display's style marks.
void alertOnStandardError(const char* text) {
  std::fprintf(stderr, "Zx7: %s", osdPlainText(text).c_str());
  std::fflush(stderr);
}

// The log's last line when the X connection goes (the platform layer then ends the program).
void onConnectionLost(const char* display) {
  logPrint(LOG_SEVERE, "X connection to %s lost (the X server ended or closed it); the program ends\n", display);
}

// The base folder: the whole current folder with a final "/". Empty, after a message on standard
// error (there is no log yet), when the current folder cannot be read, when its path holds a "\",
// or when its path leaves no room under the system's path limit for the names of the files in it:
// the program then refuses to start rather than use another folder.
std::string currentFolder() {
  std::error_code error;
  std::string folder = std::filesystem::current_path(error).string();
  if (error || folder.empty()) {
    std::fprintf(stderr, "Zx7: cannot read the current folder: %s\n", error.message().c_str());
    return std::string();
  }
  // The log takes every "\" of its folder for a separator, as on Windows: log.txt would go to
  // another folder.
  if (folder.find('\\') != std::string::npos) {
    std::fprintf(stderr, "Zx7: the current folder's path holds a \"\\\" (%s), which would name another folder for "
                 "log.txt; start Zx7 in a folder without one\n", folder.c_str());
    return std::string();
  }
  if (folder.size() + 1 + NAME_MAX >= PATH_MAX) {
    std::fprintf(stderr, "Zx7: the current folder's path is too long for the base folder (%zu characters, at most %d)\n",
                 folder.size(), PATH_MAX - NAME_MAX - 2);
    return std::string();
  }
  return folder.back() == '/' ? folder : folder + "/";
}

// The files of the folder that are written through a temporary (sysReplaceFile's, named
// "<name>.tmp-vireluma-XXXXXX"): the settings, screenshots and downloaded archives.
bool isWrittenInBaseFolder(std::string_view name) {
  return name == "settings.js" || (name.starts_with("screenshot") && name.ends_with(".png")) ||
         name.ends_with(".lumarch");
}

bool isThumbnail(std::string_view name) { return name.ends_with(".png"); }

// Two programs may run in one folder. The one that finds no other there removes the temporary files
// a save cut short by a kill left there (only the engine's own form of name, only those no writer
// holds locked, never through a link); one that starts while another runs (the first or a later
// one) says that another holds the folder, names itself on each of its log lines, and leaves the
// temporaries alone (the other may be writing them). The claim lasts as long as the returned hold.
FolderHold claimBaseFolder(const std::string& base) {
  const auto removeStale = [&] {
    for (const std::string& name : sysRemoveStaleTemporaries(base, "", isWrittenInBaseFolder))
      logPrint(LOG_INFO, "Removed %s, left by a save that did not end\n", name.c_str());
    for (const std::string& name : sysRemoveStaleTemporaries(base, "thumbnails", isThumbnail))
      logPrint(LOG_INFO, "Removed thumbnails/%s, left by a save that did not end\n", name.c_str());
  };
  FolderHold hold(base, removeStale);
  switch (hold.claim()) {
    case FolderClaim::Claimed: break;
    case FolderClaim::HeldByAnother: {
      logSetProcessTag(true);
      const std::string text = "Another program holds the folder " + base + ": its lines in log.txt and this one's "
                               "(marked [pid " + std::to_string(getpid()) + "]) are mixed, and settings.js is "
                               "saved by each as it ends";
      logPrint(LOG_WARN, "%s\n", text.c_str());
      std::fprintf(stderr, "Zx7: %s\n", text.c_str());
      break;
    }
    case FolderClaim::Unknown: break;  // no lock there: nothing is said, nothing removed
  }
  return hold;
}

// Answers `signal` with onStopSignal, unless it was ignored when the program started (nohup): then
// it stays ignored.
void stopOn(int signal) {
  if (std::signal(signal, onStopSignal) == SIG_IGN) std::signal(signal, SIG_IGN);
}

}  // namespace

int main() {
  std::signal(SIGALRM, onStopOverdue);
  // Ctrl+C, the session's end and the terminal closing all end the loop as closing the window does.
  std::signal(SIGINT, onStopSignal);
  std::signal(SIGTERM, onStopSignal);
  stopOn(SIGHUP);
  // A closed X connection is reported by Xlib as such, not by SIGPIPE ending the program unseen.
  std::signal(SIGPIPE, SIG_IGN);
  // A file that would pass the process's size limit fails to write (reported as such: the settings
  // not saved, the log cut) instead of the signal ending the program unsaved.
  std::signal(SIGXFSZ, SIG_IGN);

  const std::string base = currentFolder();
  if (base.empty()) return 1;
  // The folder itself is held from here until the program returns: the log, the claim and its
  // clean-up, the settings, archives, thumbnails and downloads are all of this folder, even when it
  // is renamed while the program runs (a folder made meanwhile at its old path is never touched).
  const DataFolderHold baseFolder(base);
  logSetDirectory(base);
  logSetAlertSink(&alertOnStandardError);
  winSetConnectionLostHook(&onConnectionLost);
  // The sound source reports before the visualiser reads the "LOG" setting: file logging starts on
  // (the setting's default), so a missing capture device shows in log.txt.
  logSetFileEnabled(true);
  FolderHold folderHold = claimBaseFolder(base);
  auto window = std::make_unique<CGLWin_win>();
  window->showCursor = true;
  std::unique_ptr<SndIn> sound;
  {
    waitingFor = "opening the sound card's capture device";
    auto capture = std::make_unique<SndIn_WaveIn>();
    if (capture->ok) {
      sound = std::move(capture);
    } else {
      logPrint(LOG_WARN, "SoundIn failed - replacing with Fake sound\n");
      capture.reset();
      sound = std::make_unique<SndIn_Fake>(140.0f);
    }
  }

  std::unique_ptr<CVisMain> vis;
  try {
    waitingFor = "the start (settings, archives, scripts, window)";
    vis = std::make_unique<CVisMain>(base, window.get(), sound.get(), 0);
    vis->fixedFPS = -1.0;
    vis->queueXMLFiles(vfileList("scenes/"));
    waitingFor = "a frame";
    while (!vis->quitRequested) {
      if (stopRequested) {
        vis->quitRequested = 1;
        alarm(kStopGraceSeconds);  // the shutdown gets its own grace
        break;
      }
      folderHold.retry();  // a share the start could not take (another held the folder alone)
      vis->doFrame();
    }
    waitingFor = "the shutdown";
    vis.reset();  // the shutdown
    shutdownDone = true;
    waitingFor = "the window and the sound card's capture device to close";
  } catch (VisException* e) {
    // A fatal error (already in log.txt): free what exists, say what happened.
    std::string message = e->message;  // a log line: it ends with its own line feed
    while (!message.empty() && message.back() == '\n') message.pop_back();
    std::fprintf(stderr, "Zx7: %s\n", message.c_str());
    delete e;
    const std::string noDisplay = winDisplayProblem();
    if (!noDisplay.empty())
      std::fprintf(stderr, "Zx7: %s; scripts/run runs Zx7 under a virtual X server (xvfb-run)\n", noDisplay.c_str());
    try {
      vis.reset();
    } catch (VisException* again) {
      delete again;
    }
    window.reset();
    sound.reset();
    return 1;
  }
  window.reset();
  sound.reset();
  return 0;
}
