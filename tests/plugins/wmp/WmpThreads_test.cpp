// The real library under a player with more than one thread: each effect answers only the thread
// that made it, whatever state the shared engine is in; a worker's stray call never takes the
// engine; the player's core is counted right whatever its AddRef and Release do; an engine whose
// thread ends without Destroy ends with that thread, and any thread may start the next one; one
// whose objects went on another thread ends when its thread's message loop turns; the library
// stays loaded while an engine runs. A process that ends with the effect running ends
// cleanly (a small player of its own, run as a child process).
// GoogleTest goes first and X11 last: X11's macros would break the headers before it.
#include <gtest/gtest.h>

#include <sys/wait.h>

#include <algorithm>
#include <array>
#include <chrono>
#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <condition_variable>
#include <functional>
#include <future>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "WmpInterfaces.h"
#include "WmpLoadedLibrary.h"
#include "platform/win/WinGDI.h"
#include "platform/win/WinMessages.h"
#include "platform/win/WinWindow.h"
#include "support/PluginLibrary.h"
#include "support/PluginTestHost.h"

namespace {

void onOtherThread(const std::function<void()>& fn) { std::thread(fn).join(); }

// A player's UI thread: runs the jobs it is handed, and between them sleeps until asked to turn
// its message loop once (every queued message dispatched) or to end.
class UiThread {
public:
  UiThread() : thread_([this] { run(); }) {}
  ~UiThread() {
    {
      std::lock_guard<std::mutex> guard(lock_);
      quit_ = true;
    }
    wake_.notify_all();
    thread_.join();
  }
  // Runs `job` on the thread and waits for it.
  void call(std::function<void()> job) {
    std::unique_lock<std::mutex> guard(lock_);
    job_ = std::move(job);
    wake_.notify_all();
    done_.wait(guard, [&] { return !job_; });
  }
  // The thread's message loop turns once: every message queued meanwhile is dispatched.
  void turnLoop() {
    call([] {
      WinMsg msg{};
      while (winPeekMessage(&msg, HWND{}, PM_REMOVE)) {
        winTranslateMessage(msg);
        winDispatchMessage(msg);
      }
    });
  }

private:
  void run() {
    std::unique_lock<std::mutex> guard(lock_);
    for (;;) {
      wake_.wait(guard, [&] { return quit_ || job_; });
      if (!job_) return;
      job_();
      job_ = nullptr;
      done_.notify_all();
    }
  }
  std::mutex lock_;
  std::condition_variable wake_, done_;
  std::function<void()> job_;
  bool quit_ = false;
  std::thread thread_;
};

class WmpThreads : public WmpLoadedLibrary {
protected:
  WmpThreads() : WmpLoadedLibrary("wmp-threads-xdg") {}
  // A full cycle on the calling thread: the engine starts in the player's window, draws, ends.
  void createDrawDestroy(IWMPEffects2* effect) {
    ASSERT_EQ(effect->Create(playerWindow), S_OK);
    ASSERT_EQ(effect->RenderWindowed(&levels, 0), S_OK);
    EXPECT_EQ(PluginTestHost::xChildCount(playerWindow), 1u) << "drawn in the player's window";
    ASSERT_EQ(effect->Destroy(), S_OK);
    EXPECT_EQ(PluginTestHost::xChildCount(playerWindow), 0u);
  }

};

// Every method of every interface, called from a thread that did not make the object, is refused
// with RPC_E_WRONG_THREAD whether no engine runs, the object's engine runs, or it has ended; the
// object's own answers and the core's count are untouched, and a worker's stray windowless
// Render never starts an engine: the player's next Create, render and Destroy are answered as
// usual after the worker has gone.
TEST_F(WmpThreads, EveryMethodFromAnotherThreadIsRefusedInEveryState) {
  const std::vector<std::pair<const char*, std::function<void(IWMPEffects2*)>>> states = {
      {"no engine", [](IWMPEffects2*) {}},
      {"engine running", [&](IWMPEffects2* e) {
         ASSERT_EQ(e->Create(playerWindow), S_OK);
         ASSERT_EQ(e->RenderWindowed(&levels, 0), S_OK);
       }},
      {"engine ended", [&](IWMPEffects2* e) {
         ASSERT_EQ(e->Create(playerWindow), S_OK);
         ASSERT_EQ(e->RenderWindowed(&levels, 0), S_OK);
         ASSERT_EQ(e->Destroy(), S_OK);
       }},
  };
  for (const auto& [name, enter] : states) {
    SCOPED_TRACE(name);
    IWMPEffects2* effect = newEffect();
    CountingCore core;
    ASSERT_EQ(effect->SetCore(&core), S_OK);
    enter(effect);
    const size_t childrenBefore = PluginTestHost::xChildCount(playerWindow);
    IZx7wmp* colour = nullptr;
    IWMPEvents* events = nullptr;
    ASSERT_EQ(effect->QueryInterface(IID_IZx7wmp, reinterpret_cast<void**>(&colour)), S_OK);
    ASSERT_EQ(effect->QueryInterface(IID_IWMPEvents, reinterpret_cast<void**>(&events)), S_OK);
    HostSurface surface(32, 32);
    RECT rect{0, 0, 32, 32};
    CountingCore otherCore;
    int32_t preset = -7, count = -7;
    uint32_t caps = 99, typeInfos = 99;
    BSTR text = nullptr;
    BSTR red = comAllocUtf8("#FF0000");
    OLECHAR memberName[] = u"foregroundColor";
    OLECHAR* names[] = {memberName};
    DISPID id = 77;
    DISPPARAMS noArgs{};
    VARIANT result{};
    ITypeInfo* info = nullptr;
    std::vector<HRESULT> answers;
    onOtherThread([&] {
      answers = {
          effect->Render(&levels, surface.dc, &rect),
          effect->RenderWindowed(&levels, 0),
          effect->RenderFullScreen(&levels),
          effect->GoFullscreen(1),
          effect->OnWindowMessage(0x0102, 's', 0, nullptr),
          effect->Create(playerWindow),
          effect->Destroy(),
          effect->SetCore(&otherCore),
          effect->SetCore(nullptr),
          effect->SetCurrentPreset(0),
          effect->GetCurrentPreset(&preset),
          effect->GetPresetCount(&count),
          effect->GetPresetTitle(0, &text),
          effect->GetTitle(&text),
          effect->GetCapabilities(&caps),
          effect->MediaInfo(2, 44100, nullptr),
          effect->NotifyNewMedia(nullptr),
          effect->DisplayPropertyPage(HWND{}),
          colour->put_foregroundColor(red),
          colour->get_foregroundColor(&text),
          colour->GetIDsOfNames(IID_IUnknown, names, 1, 0, &id),
          colour->Invoke(1, IID_IUnknown, 0, DISPATCH_PROPERTYGET, &noArgs, &result, nullptr, nullptr),
          colour->GetTypeInfoCount(&typeInfos),
          colour->GetTypeInfo(0, 0, &info),
      };
      events->KeyDown(70, 0);
      events->KeyPress('s');
      events->KeyUp(70, 0);
      events->MouseDown(1, 0, 5, 5);
      events->MouseMove(1, 0, 6, 6);
      events->MouseUp(1, 0, 6, 6);
    });
    SysFreeString(red);
    for (size_t i = 0; i < answers.size(); ++i) EXPECT_EQ(answers[i], RPC_E_WRONG_THREAD) << "call " << i;
    EXPECT_EQ(text, nullptr);
    EXPECT_EQ(preset, -7);
    EXPECT_EQ(count, -7);
    EXPECT_EQ(caps, 99u);
    EXPECT_EQ(typeInfos, 99u);
    EXPECT_EQ(id, 77);
    EXPECT_EQ(otherCore.refs, 1) << "no reference taken to the other thread's core";
    EXPECT_EQ(core.refs, 2) << "the owner's core is still held once";
    EXPECT_EQ(PluginTestHost::xChildCount(playerWindow), childrenBefore) << "no engine started, none stopped";
    EXPECT_EQ(PluginTestHost::topLevelWindowCount(), windowsBefore + 1) << "no windowless engine on the worker";

    // The owner's thread goes on as before.
    BSTR colourText = nullptr;
    ASSERT_EQ(colour->get_foregroundColor(&colourText), S_OK);
    EXPECT_EQ(comToUtf8(colourText), "#FF0000");
    SysFreeString(colourText);
    EXPECT_EQ(effect->GetCurrentPreset(&preset), S_OK);
    EXPECT_EQ(preset, 0);
    if (PluginTestHost::xChildCount(playerWindow) == 1) {
      EXPECT_EQ(effect->RenderWindowed(&levels, 0), S_OK);
      EXPECT_EQ(effect->Destroy(), S_OK);
    }
    createDrawDestroy(effect);
    colour->Release();
    events->Release();
    EXPECT_EQ(effect->Release(), 0u);
    EXPECT_EQ(core.refs, 1) << "released once with the effect";
  }
}

// A worker's render keeps racing the player's Create / render / Destroy cycles: it is refused
// every time, and every one of the player's calls is answered as usual.
TEST_F(WmpThreads, AWorkersRendersRacingThePlayersCyclesNeverTakeTheEngine) {
  IWMPEffects2* effect = newEffect();
  std::atomic<bool> stop{false};
  std::atomic<int> tries{0}, notRefused{0};
  std::thread worker([&] {
    HostSurface surface(16, 16);
    RECT rect{0, 0, 16, 16};
    while (!stop) {
      if (effect->Render(&levels, surface.dc, &rect) != RPC_E_WRONG_THREAD) ++notRefused;
      ++tries;
    }
  });
  for (int cycle = 0; cycle < 8; ++cycle) {
    const int seen = tries;
    while (tries < seen + 2) std::this_thread::yield();  // the worker calls between each pair of cycles
    createDrawDestroy(effect);
  }
  stop = true;
  worker.join();
  EXPECT_EQ(notRefused, 0);
  EXPECT_EQ(PluginTestHost::topLevelWindowCount(), windowsBefore + 1) << "no engine left behind";
  EXPECT_EQ(effect->Release(), 0u);
}

// Two threads setting the core at once: the other thread is refused every time, and every core
// ends with the player's own reference alone (none released twice, none kept).
TEST_F(WmpThreads, SetCoreFromTwoThreadsAtOnceKeepsEveryCountRight) {
  IWMPEffects2* effect = newEffect();
  CountingCore a, b, c;
  std::atomic<bool> stop{false};
  std::atomic<int> otherAnswersOk{0}, otherTries{0};
  std::thread other([&] {
    while (!stop) {
      if (effect->SetCore(&c) != RPC_E_WRONG_THREAD) ++otherAnswersOk;
      if (effect->SetCore(nullptr) != RPC_E_WRONG_THREAD) ++otherAnswersOk;
      ++otherTries;
    }
  });
  for (int i = 0; i < 2000 || otherTries < 100; ++i) {
    ASSERT_EQ(effect->SetCore(i % 2 ? &a : &b), S_OK);
    if (i > 200000) break;
  }
  stop = true;
  other.join();
  EXPECT_EQ(otherAnswersOk, 0);
  EXPECT_EQ(c.refs, 1);
  EXPECT_EQ(effect->Release(), 0u);
  EXPECT_EQ(a.refs, 1);
  EXPECT_EQ(b.refs, 1);
}

// The player's core drops the effect's last reference from inside its AddRef (called by SetCore):
// the effect lives until SetCore returns, and ends holding the core once, released once. A core
// whose Release (from the dying effect) sets itself as the core again is refused and not kept.
TEST_F(WmpThreads, TheEffectOutlivesTheCoresCallsAndCountsTheCoreRight) {
  {
    IWMPEffects2* effect = newEffect();
    CountingCore core;
    core.onAddRef = [&] { effect->Release(); };
    EXPECT_EQ(effect->SetCore(&core), S_OK);
    EXPECT_EQ(core.refs, 1) << "the effect went at the end of SetCore and gave the core back";
    EXPECT_EQ(canUnload(), S_OK);
  }
  {
    IWMPEffects2* effect = newEffect();
    CountingCore core;
    ASSERT_EQ(effect->SetCore(&core), S_OK);
    HRESULT inside = S_OK;
    core.onRelease = [&] {
      effect->AddRef();
      inside = effect->SetCore(&core);
      effect->Release();
    };
    EXPECT_EQ(effect->Release(), 0u);
    EXPECT_EQ(inside, E_UNEXPECTED) << "a core set on an effect being destroyed";
    EXPECT_EQ(core.refs, 1);
  }
}

// The last Release on another thread while the engine runs on the player's thread: the library
// stays loaded (DllCanUnloadNow S_FALSE) until the engine ends, and the player's thread starts
// the next engine as usual.
TEST_F(WmpThreads, TheLastReleaseOnAnotherThreadKeepsTheLibraryLoadedWhileTheEngineRuns) {
  IWMPEffects2* effect = newEffect();
  ASSERT_EQ(effect->Create(playerWindow), S_OK);
  ASSERT_EQ(effect->RenderWindowed(&levels, 0), S_OK);
  onOtherThread([&] { EXPECT_EQ(effect->Release(), 0u); });
  EXPECT_EQ(canUnload(), S_FALSE) << "the engine still runs";
  IWMPEffects2* next = newEffect();
  createDrawDestroy(next);
  EXPECT_EQ(next->Release(), 0u);
  EXPECT_EQ(PluginTestHost::topLevelWindowCount(), windowsBefore + 1) << "the first engine ended too";
}

// Objects released on another thread while the engine's thread lives on and runs a message loop,
// as a player's UI thread does: one that did not build the engine leaves it to the other's open
// Create; with the last one the engine ends on its own thread when that loop next turns, and then
// a new effect on a third thread creates and draws. Until the loop turns the third thread is
// refused, and nothing of the engine's is touched from the releasing thread.
TEST_F(WmpThreads, TheLastReleaseElsewhereEndsTheEngineWhenItsThreadsLoopTurns) {
  UiThread ui;
  IWMPEffects2 *first = nullptr, *second = nullptr;
  ui.call([&] {
    first = newEffect();
    second = newEffect();
    HostSurface surface(32, 32);
    RECT rect{0, 0, 32, 32};
    ASSERT_EQ(first->Create(HWND{}), S_OK);
    ASSERT_EQ(second->Create(HWND{}), S_OK) << "builds the engine afresh";
    EXPECT_EQ(second->Render(&levels, surface.dc, &rect), S_OK);
  });
  ASSERT_TRUE(first && second);
  ASSERT_EQ(PluginTestHost::topLevelWindowCount(), windowsBefore + 2) << "the engine's window";
  onOtherThread([&] { EXPECT_EQ(first->Release(), 0u); });
  ui.turnLoop();
  ui.call([&] { EXPECT_EQ(second->GoFullscreen(0), S_OK) << "the engine runs on for the other's Create"; });

  onOtherThread([&] { EXPECT_EQ(second->Release(), 0u); });
  // A third thread's effect, before and after the UI thread's loop turns.
  auto createAndDraw = [&](HRESULT& created, HRESULT& drawn) {
    onOtherThread([&] {
      IWMPEffects2* next = newEffect();
      HostSurface surface(32, 32);
      RECT rect{0, 0, 32, 32};
      created = next->Create(HWND{});
      drawn = next->Render(&levels, surface.dc, &rect);
      if (created == S_OK) {
        EXPECT_EQ(next->Destroy(), S_OK);
      }
      EXPECT_EQ(next->Release(), 0u);
    });
  };
  HRESULT created = S_OK, drawn = S_OK;
  createAndDraw(created, drawn);
  EXPECT_EQ(created, RPC_E_WRONG_THREAD) << "the engine still runs on the UI thread";
  EXPECT_EQ(drawn, RPC_E_WRONG_THREAD);
  EXPECT_EQ(canUnload(), S_FALSE);
  ui.turnLoop();
  EXPECT_EQ(PluginTestHost::topLevelWindowCount(), windowsBefore + 1) << "the engine ended on its thread";
  EXPECT_EQ(canUnload(), S_OK) << "nothing of the library's runs";
  createAndDraw(created, drawn);
  EXPECT_EQ(created, S_OK);
  EXPECT_EQ(drawn, S_OK);
}

// A UI thread pumps its messages without pause while its effect is released on another thread
// and the player's thread keeps calling Create: refused until the UI thread's loop has ended the
// engine, then started, never anything else; cycle after cycle.
TEST_F(WmpThreads, ACreateRacingAnEndAskedOfAPumpingThreadWaitsForIt) {
  for (int cycle = 0; cycle < 3; ++cycle) {
    SCOPED_TRACE(cycle);
    IWMPEffects2* mine = newEffect();
    std::atomic<IWMPEffects2*> theirs{nullptr};
    std::atomic<bool> stop{false};
    std::thread ui([&] {
      IWMPEffects2* effect = newEffect();
      HostSurface surface(16, 16);
      RECT rect{0, 0, 16, 16};
      EXPECT_EQ(effect->Create(HWND{}), S_OK);
      EXPECT_EQ(effect->Render(&levels, surface.dc, &rect), S_OK);
      theirs = effect;
      WinMsg msg{};
      while (!stop) {
        while (winPeekMessage(&msg, HWND{}, PM_REMOVE)) winDispatchMessage(msg);
        std::this_thread::yield();
      }
    });
    while (!theirs) std::this_thread::yield();
    std::thread releaser([&] { EXPECT_EQ(theirs.load()->Release(), 0u); });
    HRESULT answer = S_OK;
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
    do {
      answer = mine->Create(playerWindow);
    } while (answer == RPC_E_WRONG_THREAD && std::chrono::steady_clock::now() < deadline);
    releaser.join();
    EXPECT_EQ(answer, S_OK) << "refused until the engine ended, then started";
    EXPECT_EQ(mine->RenderWindowed(&levels, 0), S_OK);
    EXPECT_EQ(mine->Destroy(), S_OK);
    stop = true;
    ui.join();
    EXPECT_EQ(mine->Release(), 0u);
    EXPECT_EQ(PluginTestHost::topLevelWindowCount(), windowsBefore + 1);
  }
}

// The last Release comes on another thread, and the engine's thread then ends without its loop
// turning: the engine stops as that thread ends (its settings saved), and the library may be
// unloaded with no further call into it.
TEST_F(WmpThreads, AnEngineLeftToAThreadThatEndsWithoutItsLoopTurningEndsWithIt) {
  const std::filesystem::path settings = data.base() / "settings.js";
  std::filesystem::remove(settings);
  IWMPEffects2* effect = nullptr;
  {
    UiThread ui;
    ui.call([&] {
      effect = newEffect();
      HostSurface surface(32, 32);
      RECT rect{0, 0, 32, 32};
      ASSERT_EQ(effect->Create(HWND{}), S_OK);
      EXPECT_EQ(effect->Render(&levels, surface.dc, &rect), S_OK);
    });
    ASSERT_NE(effect, nullptr);
    onOtherThread([&] { EXPECT_EQ(effect->Release(), 0u); });
    EXPECT_EQ(canUnload(), S_FALSE) << "the engine runs";
  }
  EXPECT_TRUE(std::filesystem::exists(settings)) << "stopped on its thread, settings saved";
  EXPECT_EQ(PluginTestHost::topLevelWindowCount(), windowsBefore + 1);
  EXPECT_EQ(canUnload(), S_OK);
}

// The thread that made the effect and started its engine ends without Destroy (and the object
// is released later elsewhere): the engine ends with that thread, and a new effect on any thread
// creates and draws. Cycle after cycle, nothing is left behind.
TEST_F(WmpThreads, AnEngineWhoseThreadEndsWithoutDestroyEndsWithIt) {
  for (int cycle = 0; cycle < 3; ++cycle) {
    SCOPED_TRACE(cycle);
    IWMPEffects2* effect = nullptr;
    std::array<int, 3> drawn{};
    onOtherThread([&] {
      effect = newEffect();
      HostSurface surface(32, 32);
      RECT rect{0, 0, 32, 32};
      ASSERT_EQ(effect->Render(&levels, surface.dc, &rect), S_OK);
      drawn = surface.pixel(16, 16);
    });
    ASSERT_NE(effect, nullptr);
    EXPECT_EQ(PluginTestHost::topLevelWindowCount(), windowsBefore + 1) << "the engine ended with its thread";
    EXPECT_EQ(canUnload(), S_FALSE) << "the object lives";
    IWMPEffects2* next = newEffect();
    createDrawDestroy(next);
    EXPECT_EQ(next->Release(), 0u);
    EXPECT_EQ(effect->Release(), 0u) << "released on a thread of its own";
    EXPECT_EQ(canUnload(), S_OK);
  }
}

// The player's thread keeps calling Create while another thread's engine ends with that thread:
// refused while the other thread still runs, then started, never anything else.
TEST_F(WmpThreads, ACreateRacingTheEndOfAnotherThreadsEngineWaitsForIt) {
  for (int cycle = 0; cycle < 3; ++cycle) {
    SCOPED_TRACE(cycle);
    IWMPEffects2* mine = newEffect();
    IWMPEffects2* theirs = nullptr;
    std::atomic<bool> drawing{false};
    std::thread other([&] {
      theirs = newEffect();
      HostSurface surface(16, 16);
      RECT rect{0, 0, 16, 16};
      EXPECT_EQ(theirs->Render(&levels, surface.dc, &rect), S_OK);
      drawing = true;
    });
    while (!drawing) std::this_thread::yield();
    std::vector<HRESULT> answers;
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
    do {
      answers.push_back(mine->Create(playerWindow));
    } while (answers.back() == RPC_E_WRONG_THREAD && std::chrono::steady_clock::now() < deadline);
    other.join();
    EXPECT_EQ(answers.back(), S_OK);
    EXPECT_EQ(std::count(answers.begin(), answers.end(), RPC_E_WRONG_THREAD), std::ptrdiff_t(answers.size()) - 1);
    EXPECT_EQ(mine->RenderWindowed(&levels, 0), S_OK);
    EXPECT_EQ(mine->Destroy(), S_OK);
    EXPECT_EQ(mine->Release(), 0u);
    EXPECT_EQ(theirs->Release(), 0u);
  }
}

// Two threads, each with an effect of its own, call Create at the same moment: one engine starts,
// on the thread whose Create answers S_OK; the other is refused, and after the winner's Destroy it
// starts its own.
TEST_F(WmpThreads, TwoThreadsCreatingAtOnceGetOneEngine) {
  for (int cycle = 0; cycle < 4; ++cycle) {
    SCOPED_TRACE(cycle);
    std::atomic<int> ready{0};
    std::array<HRESULT, 2> first{}, second{};
    auto run = [&](int i) {
      IWMPEffects2* effect = newEffect();
      HostSurface surface(16, 16);
      RECT rect{0, 0, 16, 16};
      ++ready;
      while (ready < 2) std::this_thread::yield();
      first[i] = effect->Render(&levels, surface.dc, &rect);
      ++ready;
      // The winner ends its engine once both have tried; the loser then starts its own.
      while (ready < 4) std::this_thread::yield();
      if (first[i] == S_OK) {
        EXPECT_EQ(effect->Destroy(), S_OK) << "the windowless engine ends";
        EXPECT_EQ(effect->Release(), 0u);
        ++ready;
        return;
      }
      while (ready < 5) std::this_thread::yield();
      second[i] = effect->Render(&levels, surface.dc, &rect);
      EXPECT_EQ(effect->Release(), 0u);
    };
    std::thread a(run, 0), b(run, 1);
    a.join();
    b.join();
    std::array<HRESULT, 2> sorted = first;
    std::sort(sorted.begin(), sorted.end());
    EXPECT_EQ(sorted, (std::array<HRESULT, 2>{RPC_E_WRONG_THREAD, S_OK}));
    EXPECT_EQ(first[0] == S_OK ? second[1] : second[0], S_OK) << "the loser starts after the winner's end";
    EXPECT_EQ(PluginTestHost::topLevelWindowCount(), windowsBefore + 1);
  }
}

// A player that ends (returns from main, or unloads the library first, on its thread or another)
// while the effect runs, on its own thread or on one that has ended: the engine is stopped while
// everything it uses exists (its settings are saved, which only a stop does), and the process ends
// with status 0 and no sanitizer report. A thread that ends as main returns either stops its engine
// before the exit destroys anything or leaves it as it is.
TEST_F(WmpThreads, APlayerThatEndsWithTheEffectRunningEndsCleanly) {
  for (const char* how :
       {"return", "dlclose", "dlclose-elsewhere", "thread-gone", "released-elsewhere", "thread-ending"}) {
    SCOPED_TRACE(how);
    const std::filesystem::path settings = data.base() / "settings.js";
    std::filesystem::remove(settings);
    // A player that hangs as it ends is ended after two minutes (and the run fails).
    const std::string command =
        std::string("timeout -k 5 120 ") + VIRELUMA_WMP_EXIT_HOST + " " + VIRELUMA_WMP_LIBRARY + " " + how + " 2>&1";
    FILE* pipe = popen(command.c_str(), "r");
    ASSERT_NE(pipe, nullptr);
    std::string output;
    std::array<char, 4096> buffer{};
    while (size_t n = std::fread(buffer.data(), 1, buffer.size(), pipe)) output.append(buffer.data(), n);
    const int status = pclose(pipe);
    ASSERT_TRUE(WIFEXITED(status)) << output;
    EXPECT_EQ(WEXITSTATUS(status), 0) << output;
    EXPECT_NE(output.find("player done"), std::string::npos) << output;
    for (const char* report : {"AddressSanitizer", "LeakSanitizer", "runtime error"})
      EXPECT_EQ(output.find(report), std::string::npos) << output;
    if (std::string(how) != "thread-ending") {
      EXPECT_TRUE(std::filesystem::exists(settings)) << "the engine was stopped and saved its settings";
    }
  }
}

// A player that ends while its visualisation thread is drawing (main returns, or another thread
// calls exit), many rounds, four players at a time: the exit destroys nothing the frame uses, and
// the engine is left as it is (nothing saved).
TEST_F(WmpThreads, APlayerThatEndsWhileItsThreadDrawsEndsCleanly) {
  constexpr int kRounds = 8;
  for (const char* how : {"drawing", "drawing-exit-elsewhere"}) {
    SCOPED_TRACE(how);
    for (int first = 0; first < kRounds; first += 4) {
      std::vector<std::future<std::pair<int, std::string>>> runs;
      for (int round = first; round < first + 4; ++round) {
        const std::filesystem::path xdg = std::filesystem::absolute("wmp-drawing-xdg-" + std::to_string(round));
        std::filesystem::remove_all(xdg);
        std::filesystem::create_directories(xdg / "Vireluma");
        runs.push_back(std::async(std::launch::async, [how, xdg] {
          // A player that hangs as it ends is ended after a minute (and the run fails).
          const std::string command = "XDG_DATA_HOME='" + xdg.string() + "' timeout -k 5 60 " + VIRELUMA_WMP_EXIT_HOST +
                                      " " + VIRELUMA_WMP_LIBRARY + " " + how + " 2>&1";
          FILE* pipe = popen(command.c_str(), "r");
          std::string output;
          if (!pipe) return std::make_pair(-1, output);
          std::array<char, 4096> buffer{};
          while (size_t n = std::fread(buffer.data(), 1, buffer.size(), pipe)) output.append(buffer.data(), n);
          const int status = pclose(pipe);
          if (std::filesystem::exists(xdg / "Vireluma" / "settings.js")) output += "\n(settings.js was saved)";
          return std::make_pair(WIFEXITED(status) ? WEXITSTATUS(status) : -1, output);
        }));
      }
      for (auto& run : runs) {
        const auto [status, output] = run.get();
        EXPECT_EQ(status, 0) << output;
        EXPECT_NE(output.find("player done"), std::string::npos) << output;
        for (const char* report : {"AddressSanitizer", "LeakSanitizer", "runtime error", "settings.js was saved"})
          EXPECT_EQ(output.find(report), std::string::npos) << output;
      }
    }
  }
}

}  // namespace
