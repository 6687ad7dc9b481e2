// The real library under awkward players: pictures larger than the card or a bitmap takes, an
// unbalanced LockServer, a windowless render before Create, a core whose Release calls back into a
// dying effect, and calls from another thread. Each is answered with the interface's code for
// it, and the engine ends when the player's Create and Destroy calls say so.
// GoogleTest goes first and X11 last: X11's macros would break the headers before it.
#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <cstdlib>
#include <functional>
#include <thread>
#include <vector>

#include "WmpInterfaces.h"
#include "WmpLoadedLibrary.h"
#include "platform/win/WinGDI.h"
#include "platform/win/WinWindow.h"
#include "support/PluginLibrary.h"
#include "support/PluginTestHost.h"

namespace {

// Runs `fn` on a thread of its own and waits for it.
void onOtherThread(const std::function<void()>& fn) { std::thread(fn).join(); }

class WmpAwkwardPlayer : public WmpLoadedLibrary {
protected:
  WmpAwkwardPlayer() : WmpLoadedLibrary("wmp-awkward-xdg") {}
};

// Rectangles beyond what a render target or a bitmap can be: refused at once with
// E_OUTOFMEMORY, nothing kept, and the next ordinary picture is drawn.
TEST_F(WmpAwkwardPlayer, APictureThatCannotBeMadeIsAnsweredWithOutOfMemory) {
  IWMPEffects2* effect = newEffect();
  HDC dc = winCreateCompatibleDC(HDC{});
  for (auto [w, h] : {std::pair{20000, 20000}, std::pair{5000, 5000}, std::pair{32767, 16}, std::pair{16, 40000}}) {
    SCOPED_TRACE(w);
    RECT rect{0, 0, w, h};
    EXPECT_EQ(effect->Render(&levels, dc, &rect), E_OUTOFMEMORY);
  }
  winDeleteDC(dc);
  HostSurface surface(64, 48);
  std::fill(surface.bits, surface.bits + size_t(64 * 3) * 48, uint8_t{0x55});
  RECT small{0, 0, 64, 48};
  EXPECT_EQ(effect->Render(&levels, surface.dc, &small), S_OK);
  EXPECT_NE(surface.pixel(10, 10), (std::array<int, 3>{0x55, 0x55, 0x55})) << "drawn";
  RECT empty{10, 10, 10, 40};
  EXPECT_EQ(effect->Render(&levels, surface.dc, &empty), S_OK) << "a minimised player: nothing to draw, no failure";
  EXPECT_EQ(effect->Release(), 0u);
}

// A windowless picture is drawn at the size of the player's context, whatever size the engine's
// hidden window has: the display's lines stand at the context's top, as in a window, and the whole
// context is the picture (the engine's 640 x 480 once filled only its bottom-left corner, the
// display's lines 240 rows down).
TEST_F(WmpAwkwardPlayer, AWindowlessPictureIsDrawnAtTheContextsSize) {
  IWMPEffects2* effect = newEffect();
  for (auto [w, h] : {std::pair{1280, 720}, std::pair{200, 150}}) {
    SCOPED_TRACE(w);
    HostSurface surface(w, h);
    RECT rect{0, 0, w, h};
    for (int i = 0; i < 5; ++i) ASSERT_EQ(effect->Render(&levels, surface.dc, &rect), S_OK);
    int topRowLit = -1;
    for (int y = 0; y < h && topRowLit < 0; ++y)
      for (int x = 0; x < w && topRowLit < 0; ++x)
        if (surface.pixel(x, y)[0] > 128) topRowLit = y;
    EXPECT_GE(topRowLit, 0) << "the display's message is drawn";
    EXPECT_LT(topRowLit, 24) << "the display's first line at the context's top";
  }
  EXPECT_EQ(effect->Release(), 0u);
}

// LockServer(false) more often than LockServer(true) leaves the count at 0: the library can still
// be unloaded once its objects are gone.
TEST_F(WmpAwkwardPlayer, AnUnbalancedUnlockLeavesTheLockCountAtZero) {
  EXPECT_EQ(factory->LockServer(0), S_OK);
  EXPECT_EQ(factory->LockServer(0), S_OK);
  EXPECT_EQ(canUnload(), S_OK);
  IWMPEffects2* effect = newEffect();
  EXPECT_EQ(canUnload(), S_FALSE) << "an object lives";
  EXPECT_EQ(factory->LockServer(1), S_OK);
  EXPECT_EQ(effect->Release(), 0u);
  EXPECT_EQ(canUnload(), S_FALSE) << "locked";
  EXPECT_EQ(factory->LockServer(0), S_OK);
  EXPECT_EQ(canUnload(), S_OK);
}

// An unbalanced LockServer(false) while an object lives takes nothing from the object's share:
// the library stays loaded until the object is gone.
TEST_F(WmpAwkwardPlayer, AnUnbalancedUnlockDoesNotCancelALiveObject) {
  IWMPEffects2* effect = newEffect();
  EXPECT_EQ(factory->LockServer(0), S_OK);
  EXPECT_EQ(canUnload(), S_FALSE) << "an object lives";
  EXPECT_EQ(factory->LockServer(1), S_OK);
  EXPECT_EQ(factory->LockServer(0), S_OK);
  EXPECT_EQ(factory->LockServer(0), S_OK);
  EXPECT_EQ(canUnload(), S_FALSE) << "an object lives";
  EXPECT_EQ(effect->Release(), 0u);
  EXPECT_EQ(canUnload(), S_OK);
}

// A windowless render before Create starts an engine the player did not create: its Create and
// Destroy pair afterwards ends it.
TEST_F(WmpAwkwardPlayer, AnEngineStartedByARenderBeforeCreateEndsWithThePlayersDestroy) {
  IWMPEffects2* effect = newEffect();
  HostSurface surface(32, 32);
  RECT rect{0, 0, 32, 32};
  ASSERT_EQ(effect->Render(&levels, surface.dc, &rect), S_OK);
  ASSERT_EQ(effect->Create(playerWindow), S_OK);
  ASSERT_EQ(effect->RenderWindowed(&levels, 0), S_OK);
  EXPECT_EQ(PluginTestHost::xChildCount(playerWindow), 1u);
  ASSERT_EQ(effect->Destroy(), S_OK);
  EXPECT_EQ(PluginTestHost::xChildCount(playerWindow), 0u) << "the engine window left with the engine";
  EXPECT_EQ(effect->RenderWindowed(&levels, 0), S_FALSE) << "no engine any more";
  EXPECT_EQ(effect->Release(), 0u);
  EXPECT_EQ(PluginTestHost::topLevelWindowCount(), windowsBefore + 1) << "only the player's window";
}

// The player's core, released last by the dying effect, calls Create on it (and takes and gives
// back a reference): refused, no engine or window is left behind, nothing is freed twice.
TEST_F(WmpAwkwardPlayer, ACreateFromTheCoresReleaseInsideTheEffectsDestructionIsRefused) {
  IWMPEffects2* effect = newEffect();
  CountingCore core;
  ASSERT_EQ(effect->SetCore(&core), S_OK);
  ASSERT_EQ(effect->Create(playerWindow), S_OK);
  ASSERT_EQ(effect->RenderWindowed(&levels, 0), S_OK);
  HRESULT inside = S_OK;
  core.onRelease = [&] {
    effect->AddRef();
    inside = effect->Create(playerWindow);
    effect->Release();
  };
  EXPECT_EQ(effect->Release(), 0u);
  EXPECT_EQ(inside, E_UNEXPECTED);
  EXPECT_EQ(core.refs, 1) << "the effect's reference was given back once";
  EXPECT_EQ(PluginTestHost::xChildCount(playerWindow), 0u);
  EXPECT_EQ(PluginTestHost::topLevelWindowCount(), windowsBefore + 1) << "no orphan engine window";

  // The next object starts and ends its own engine normally.
  IWMPEffects2* next = newEffect();
  ASSERT_EQ(next->Create(playerWindow), S_OK);
  ASSERT_EQ(next->RenderWindowed(&levels, 0), S_OK);
  ASSERT_EQ(next->Destroy(), S_OK);
  EXPECT_EQ(next->Release(), 0u);
  EXPECT_EQ(PluginTestHost::topLevelWindowCount(), windowsBefore + 1);
}

// A core whose Release sets the core again (to none) is released once, not twice.
TEST_F(WmpAwkwardPlayer, ACoreReleasedBySetCoreMayCallSetCoreAgain) {
  IWMPEffects2* effect = newEffect();
  CountingCore first, second;
  ASSERT_EQ(effect->SetCore(&first), S_OK);
  first.onRelease = [&] { effect->SetCore(nullptr); };
  ASSERT_EQ(effect->SetCore(&second), S_OK);
  EXPECT_EQ(first.refs, 1);
  EXPECT_EQ(first.releases, 1);
  EXPECT_EQ(second.refs, 1) << "released by the inner SetCore(nullptr)";
  EXPECT_EQ(effect->Release(), 0u);
  EXPECT_EQ(second.refs, 1);
}

// Calls from a thread other than the one that created the engine are refused with
// RPC_E_WRONG_THREAD and change nothing; the engine's own thread goes on as before.
TEST_F(WmpAwkwardPlayer, CallsFromAnotherThreadAreRefusedWithWrongThread) {
  IWMPEffects2* effect = newEffect();
  ASSERT_EQ(effect->Create(playerWindow), S_OK);
  ASSERT_EQ(effect->RenderWindowed(&levels, 0), S_OK);
  HostSurface surface(32, 32);
  RECT rect{0, 0, 32, 32};
  void* events = nullptr;
  ASSERT_EQ(effect->QueryInterface(IID_IWMPEvents, &events), S_OK);
  std::vector<HRESULT> answers;
  onOtherThread([&] {
    answers.push_back(effect->RenderWindowed(&levels, 0));
    answers.push_back(effect->RenderFullScreen(&levels));
    answers.push_back(effect->Render(&levels, surface.dc, &rect));
    answers.push_back(effect->GoFullscreen(1));
    answers.push_back(effect->OnWindowMessage(0x0102, 's', 0, nullptr));
    static_cast<IWMPEvents*>(events)->KeyDown(70, 0);
    answers.push_back(effect->Destroy());
    answers.push_back(effect->Create(playerWindow));
  });
  EXPECT_EQ(answers, std::vector<HRESULT>(7, RPC_E_WRONG_THREAD));
  EXPECT_EQ(PluginTestHost::xChildCount(playerWindow), 1u) << "the engine still runs";
  EXPECT_EQ(effect->RenderWindowed(&levels, 0), S_OK);
  EXPECT_EQ(effect->Render(&levels, surface.dc, &rect), S_OK);
  EXPECT_EQ(effect->Destroy(), S_OK);
  EXPECT_EQ(PluginTestHost::xChildCount(playerWindow), 0u);
  static_cast<IUnknown*>(events)->Release();
  EXPECT_EQ(effect->Release(), 0u);
}

// While another thread keeps calling in (and is refused), every call on the engine's own thread
// is answered as usual: a refusal never holds the engine from its own thread.
TEST_F(WmpAwkwardPlayer, TheEnginesThreadIsNeverRefusedWhileAnotherThreadIsRefused) {
  IWMPEffects2* effect = newEffect();
  HostSurface surface(32, 32);
  RECT rect{0, 0, 32, 32};
  ASSERT_EQ(effect->Render(&levels, surface.dc, &rect), S_OK);
  std::atomic<bool> stop{false};
  std::atomic<int> refused{0};
  std::thread other([&] {
    while (!stop)
      if (effect->OnWindowMessage(0x0102, 's', 0, nullptr) == RPC_E_WRONG_THREAD) ++refused;
  });
  while (refused < 10) std::this_thread::yield();
  int answeredOk = 0;
  for (int i = 0; i < 300; ++i)
    if (effect->Render(&levels, surface.dc, &rect) == S_OK) ++answeredOk;
  const HRESULT created = effect->Create(playerWindow);
  const HRESULT rendered = effect->RenderWindowed(&levels, 0);
  const HRESULT destroyed = effect->Destroy();
  stop = true;
  other.join();
  EXPECT_EQ(answeredOk, 300);
  EXPECT_EQ(created, S_OK);
  EXPECT_EQ(rendered, S_OK);
  EXPECT_EQ(destroyed, S_OK);
  EXPECT_EQ(PluginTestHost::xChildCount(playerWindow), 0u) << "the engine ended";
  EXPECT_EQ(effect->Release(), 0u);
}

}  // namespace
