// The effect inside the plug-in test host under Xvfb, with the test engine: windowed renders with
// the player's levels, the windowless render into a memory device context, keys and the mouse,
// and the shared engine's life across several objects.
// GoogleTest goes first: X11's macros would break its headers.
#include <gtest/gtest.h>

#include <sys/resource.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <filesystem>

#include "Zx7wmp.h"
#include "graphics/GLWinProc.h"
#include "graphics/GLWin_win.h"
#include "graphics/LogCapture.h"
#include "graphics/glib.h"
#include "platform/win/WinMessages.h"
#include "platform/win/WinWindow.h"
#include "plugin/BaseDir.h"
#include "plugin/WindowsPlugin.h"
#include "support/PluginTestEngine.h"
#include "support/PluginTestHost.h"

namespace {

namespace fs = std::filesystem;

// Waveform rows that rise by one step per sample (left) and fall (right).
TimedLevel rampLevels() {
  // The uint8_t cast wraps every 256 samples, so each 256-sample block repeats the same ramp:
  // sample 300 gives left 44 and right 211, since 255 - 300 = -45 wraps to 211.
  TimedLevel levels{};
  for (int i = 0; i < kSaSize; ++i) {
    levels.waveform[0][i] = static_cast<uint8_t>(i);
    levels.waveform[1][i] = static_cast<uint8_t>(255 - i);
  }
  return levels;
}

// Substring match on any captured line, so a prefix such as a message followed by an error code
// matches whatever code follows.
bool logged(const LogCapture& log, const std::string& part) {
  for (const std::string& line : log.lines())
    if (line.find(part) != std::string::npos) return true;
  return false;
}

// getpriority with PRIO_PROCESS and a thread id from SYS_gettid reads the calling thread's own
// nice value on Linux, not the process's; a lower value means a higher priority.
int threadNice() { return getpriority(PRIO_PROCESS, static_cast<id_t>(syscall(SYS_gettid))); }

TEST(WmpWaveform, ThreeBlocksFromTheFirst768SamplesCentredAndScaled) {
  TimedLevel levels = rampLevels();
  // Sample 800 lies past the 768 samples the three blocks cover, so changing it must not show up
  // in any block.
  levels.waveform[0][800] = 0;  // beyond the three blocks
  for (int index = 0; index < 3; ++index) {
    SCOPED_TRACE(index);
    SndBlock block;
    wmpWaveformBlock(levels, index, block);
    for (int i : {0, 1, 127, 128, 255}) {
      // Worked case: index 1, i 127 gives sample 383; left is (127 - 128) * 256 = -256, and right
      // is ((255 - 383) & 0xFF) * 256 - 32768 = 128 * 256 - 32768 = 0.
      const int sample = index * 256 + i;
      EXPECT_EQ(block.left[i], ((sample & 0xFF) - 128) * 256);
      EXPECT_EQ(block.right[i], ((255 - sample) & 0xFF) * 256 - 128 * 256);
    }
  }
  SndBlock block;
  TimedLevel extremes{};
  std::fill(&extremes.waveform[0][0], &extremes.waveform[0][0] + kSaSize, uint8_t{255});
  wmpWaveformBlock(extremes, 0, block);
  // Left samples of 255 give (255 - 128) * 256 = 32512; right samples are left at 0 and give
  // -32768, the two ends of the scaled range.
  EXPECT_EQ(block.left[0], 32512);
  EXPECT_EQ(block.right[0], -32768);
}

class WmpEffect : public ::testing::Test {
protected:
  // Each test starts from reset window, graphics and thread state, with the test engine factory
  // installed and fresh engine controls, so counts such as built and destroyed start from zero.
  void SetUp() override {
    const char* display = std::getenv("DISPLAY");
    ASSERT_TRUE(display && *display) << "the effect tests need an X server: run them under xvfb-run";
    ASSERT_NE(winGetDesktopWindow(), HWND{}) << "cannot open DISPLAY " << display;
    glwinResetForTests();
    glibResetForTests();
    winResetThreadForTests();
    wmpDllMain(true, "/opt/vireluma/VirelumaWMP.so");
    pluginSetEngineFactory(&testPluginEngineFactory);
    testEngineControl() = TestEngineControl{};
    fs::create_directories("default");
    setDefaultBaseDirForTests(fs::absolute("default").string());
    // Recorded so TearDown can require that every test's objects give back exactly the locks they
    // took.
    lockBefore = wmpModule().lockCount();
  }
  void TearDown() override {
    // Releasing every object still held is how a test's engine ends when the test never called
    // Destroy; g_wmpPlugin must then be gone.
    for (CZx7wmp* e : effects) e->Release();
    EXPECT_EQ(g_wmpPlugin, nullptr) << "the last object took the engine along";
    EXPECT_EQ(wmpModule().lockCount(), lockBefore);
    pluginSetEngineFactory(nullptr);
    setDefaultBaseDirForTests("");
    glwinSetDeliverable(GLWIN_STANDALONE);
    glwinResetForTests();
  }

  // Goes through the class factory as a player would, and keeps the object in effects so TearDown
  // releases it; the static_cast lets tests read members such as hwndParent.
  CZx7wmp* newEffect() {
    IClassFactory* factory = nullptr;
    EXPECT_EQ(wmpDllGetClassObject(CLSID_Zx7wmp, IID_IClassFactory, reinterpret_cast<void**>(&factory)), S_OK);
    IWMPEffects2* effect = nullptr;
    EXPECT_EQ(factory->CreateInstance(nullptr, IID_IWMPEffects2, reinterpret_cast<void**>(&effect)), S_OK);
    effects.push_back(static_cast<CZx7wmp*>(effect));
    return effects.back();
  }
  // Takes the object out of effects before releasing it, so TearDown does not release it a second
  // time; it must be an object newEffect returned and not yet released.
  void release(CZx7wmp* effect) {
    effects.erase(std::find(effects.begin(), effects.end(), effect));
    effect->Release();
  }
  // Both accessors dereference g_wmpPlugin, so they may only be used while an engine exists.
  CGLWin_win& window() { return *g_wmpPlugin->window; }
  TestPluginEngine& engine() { return *PluginTestHost::engine(*g_wmpPlugin); }
  // Pops until EVENT_NONE, which empties the queue so the next check sees only the events of its
  // own call.
  std::vector<CGLWinEvent> drain() {
    std::vector<CGLWinEvent> out;
    for (CGLWinEvent e = window().popEvent(); e.type != EVENT_NONE; e = window().popEvent()) out.push_back(e);
    return out;
  }

  LogCapture log;
  PluginTestHost host;
  std::vector<CZx7wmp*> effects;
  long lockBefore = 0;
};

TEST_F(WmpEffect, CreateThenRenderWindowedPutsTheEngineInThePlayersWindowWithThreeBlocksPerCall) {
  HWND player = host.createWindow(320, 200);
  CZx7wmp* effect = newEffect();
  TimedLevel levels = rampLevels();
  // Before Create there is no engine, and a windowed render is answered S_FALSE, not an error.
  EXPECT_EQ(effect->RenderWindowed(&levels, 1), S_FALSE) << "no engine before Create";
  ASSERT_EQ(effect->Create(player), S_OK);
  ASSERT_NE(g_wmpPlugin, nullptr);
  EXPECT_EQ(g_wmpCreateCount, 1);
  EXPECT_EQ(window().keyHost, player);
  EXPECT_EQ(effect->hwndParent, player);
  EXPECT_TRUE(engine().processAllBlocks);

  ASSERT_EQ(effect->RenderWindowed(&levels, 0), S_OK);
  HWND engineWindow = PluginTestHost::engineWindow(*g_wmpPlugin);
  EXPECT_EQ(winGetParent(engineWindow), player);
  EXPECT_EQ(PluginTestHost::xParent(engineWindow), winHandleValue(player));
  EXPECT_EQ(PluginTestHost::style(engineWindow), 0x16000000u);
  EXPECT_EQ(engine().frames, 1);
  // One windowed render takes three blocks; after the full-screen render the total is 6, three
  // more for that call.
  EXPECT_EQ(engine().blocksTaken, 3);
  EXPECT_EQ(engine().silentBlocks, 0);
  ASSERT_EQ(effect->RenderFullScreen(&levels), S_OK);
  EXPECT_EQ(engine().blocksTaken, 6);
  WinRect rect{};
  winGetClientRect(engineWindow, &rect);
  // The engine window takes the player's width, 320, as its client width.
  EXPECT_EQ(rect.width(), 320);

  // Full screen sets WS_CHILD on the engine window, windowed clears it.
  EXPECT_EQ(effect->GoFullscreen(1), S_OK);
  EXPECT_TRUE(PluginTestHost::style(engineWindow) & WS_CHILD);
  EXPECT_EQ(effect->GoFullscreen(0), S_OK);
  EXPECT_FALSE(PluginTestHost::style(engineWindow) & WS_CHILD);
  EXPECT_TRUE(log.contains("GoFullscreen fFullScreen=1\n"));

  EXPECT_EQ(effect->Destroy(), S_OK);
  EXPECT_EQ(g_wmpPlugin, nullptr);
  EXPECT_EQ(g_wmpCreateCount, 0);
  // A second Destroy finds no open Create and is answered S_FALSE.
  EXPECT_EQ(effect->Destroy(), S_FALSE);
}

TEST_F(WmpEffect, RenderBeforeCreateStartsAWindowlessEngineAndCopiesAnUprightPicture) {
  CZx7wmp* effect = newEffect();
  HostSurface surface(96, 64);
  std::fill(surface.bits, surface.bits + size_t(96 * 3) * 64, uint8_t{0x55});
  TimedLevel levels = rampLevels();
  // A 64 x 48 rectangle at (8, 4) inside a 96 x 64 surface filled with 0x55, so the pixels just
  // outside it can show that nothing leaked over the edges.
  RECT rect{8, 4, 8 + 64, 4 + 48};
  ASSERT_EQ(effect->Render(&levels, surface.dc, &rect), S_OK);
  ASSERT_NE(g_wmpPlugin, nullptr);
  // A windowless start is not counted as a player's Create, so g_wmpCreateCount stays 0.
  EXPECT_EQ(g_wmpCreateCount, 0) << "not a Create of the player's: its next Create and Destroy end it";
  EXPECT_EQ(effect->hwndParent, HWND{});
  EXPECT_EQ(engine().framesIntoTarget, 1);
  EXPECT_EQ(engine().blocksTaken, 3);
  EXPECT_FALSE(winIsWindowVisible(PluginTestHost::engineWindow(*g_wmpPlugin))) << "no window of its own shows";
  // Green grows towards the top and red towards the right, as drawn.
  auto topLeft = surface.pixel(8, 4), bottomLeft = surface.pixel(8, 4 + 47), topRight = surface.pixel(8 + 63, 4);
  EXPECT_GT(topLeft[1], 200);
  EXPECT_LT(bottomLeft[1], 50);
  EXPECT_LT(topLeft[0], 50);
  EXPECT_GT(topRight[0], 200);
  EXPECT_EQ(surface.pixel(7, 4), (std::array<int, 3>{0x55, 0x55, 0x55})) << "nothing outside the rectangle";
  EXPECT_EQ(surface.pixel(8, 4 + 48), (std::array<int, 3>{0x55, 0x55, 0x55}));
  EXPECT_EQ(effect->Render(&levels, surface.dc, nullptr), E_POINTER);
  // Windowed and full-screen renders need the window Create gives.
  EXPECT_EQ(effect->RenderWindowed(&levels, 0), E_UNEXPECTED);
  EXPECT_EQ(effect->RenderFullScreen(&levels), E_UNEXPECTED);
  EXPECT_EQ(effect->Render(&levels, surface.dc, &rect), S_OK);
  EXPECT_EQ(testEngineControl().built, 1) << "the second windowless render uses the same engine";
}

TEST_F(WmpEffect, TypedCharactersTheEngineKeepsAreTakenTheOthersGoOnToThePlayer) {
  HWND player = host.createWindow(100, 80);
  CZx7wmp* effect = newEffect();
  // Preset to 77 before each call, so a result of 0 shows that the call wrote it.
  LRESULT result = 77;
  EXPECT_EQ(effect->OnWindowMessage(WM_CHAR, 's', 0, &result), S_FALSE) << "no engine yet";
  ASSERT_EQ(effect->Create(player), S_OK);
  // answer says whether the engine keeps the character (S_OK) or passes it on to the player
  // (S_FALSE); 'x' and '7' are still pushed as key events while being passed on.
  const struct {
    UINT message;
    WPARAM code;
    HRESULT answer;
    const char* pushed;  // null: nothing
  } cases[] = {
      {WM_CHAR, 's', S_OK, "s"},        {WM_CHAR, 'x', S_FALSE, "x"},   {WM_CHAR, ' ', S_OK, " "},
      {WM_CHAR, '6', S_OK, "6"},        {WM_CHAR, '7', S_FALSE, "7"},   {WM_CHAR, 13, S_FALSE, nullptr},
      {WM_CHAR, 0, S_FALSE, nullptr},   {WM_CHAR, 0x173, S_FALSE, nullptr},
      {WM_KEYDOWN, 's', S_FALSE, nullptr},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.code);
    result = 77;
    EXPECT_EQ(effect->OnWindowMessage(c.message, c.code, 0x1F0001, &result), c.answer);
    EXPECT_EQ(result, 0) << "the result is written";
    std::vector<CGLWinEvent> events = drain();
    if (c.pushed) {
      ASSERT_EQ(events.size(), 1u);
      EXPECT_EQ(events[0].type, EVENT_KEY);
      EXPECT_EQ(events[0].key, c.pushed);
    } else {
      EXPECT_TRUE(events.empty());
    }
  }
  EXPECT_EQ(effect->OnWindowMessage(WM_CHAR, 'l', 0, nullptr), S_OK);
  // Parameters are logged at their full width.
  effect->OnWindowMessage(WM_KEYUP, WPARAM{0x123456789A}, LPARAM{-1}, nullptr);
  EXPECT_TRUE(log.contains("ONWINDOWMESSAGE 0x0101 0x123456789A 0xFFFFFFFFFFFFFFFF\n"));
  // The earlier 's' case, with lParam 0x1F0001, is logged padded to eight hex digits.
  EXPECT_TRUE(log.contains("ONWINDOWMESSAGE 0x0102 0x00000073 0x001F0001\n"));
}

TEST_F(WmpEffect, KeyAndMouseNotificationsBecomeEngineEvents) {
  CZx7wmp* effect = newEffect();
  IWMPEvents* events = effect;
  // Without an engine the notification only reaches the log; the Create below is what makes later
  // ones into events.
  events->KeyDown(112, 0);  // no engine: only logged
  EXPECT_TRUE(log.contains("KeyDown 112 0\n"));
  ASSERT_EQ(effect->Create(host.createWindow(100, 80)), S_OK);
  events->KeyDown(112, 0);
  events->KeyUp(27, 1);
  events->KeyDown(200, 0);
  events->KeyPress('q');
  events->MouseDown(3, 0, 10, 20);
  events->MouseUp(2, 0, 11, 21);
  events->MouseDown(4, 0, 1, 2);
  events->MouseDown(8, 0, 1, 2);
  events->MouseMove(1, 0, 30, 40);
  events->Click(1, 0, 5, 5);  // not listened to
  // Expected events in call order: KeyDown 200 yields a bare "+", button 8 yields a mouse event
  // with an empty name, and Click yields none, so there are nine events for ten calls.
  const struct {
    int type;
    const char* key;
    int x, y;
  } want[] = {{EVENT_KEY, "F1+", 0, 0},          {EVENT_KEY, "escape-", 0, 0},       {EVENT_KEY, "+", 0, 0},
              {EVENT_KEY, "q", 0, 0},            {EVENT_MOUSE_DOWN, "left", 10, 20}, {EVENT_MOUSE_UP, "right", 11, 21},
              {EVENT_MOUSE_DOWN, "middle", 1, 2}, {EVENT_MOUSE_DOWN, "", 1, 2},       {EVENT_MOUSE_MOVE, "", 30, 40}};
  std::vector<CGLWinEvent> got = drain();
  ASSERT_EQ(got.size(), std::size(want));
  for (size_t i = 0; i < got.size(); ++i) {
    SCOPED_TRACE(i);
    EXPECT_EQ(got[i].type, want[i].type);
    EXPECT_EQ(got[i].key, want[i].key);
    EXPECT_EQ(got[i].x, want[i].x);
    EXPECT_EQ(got[i].y, want[i].y);
  }
  EXPECT_TRUE(log.contains("KeyUp 27 1\n"));
  EXPECT_TRUE(log.contains("KeyPress 113\n"));
}

TEST_F(WmpEffect, TwoObjectsShareOneEngineThatLastsUntilTheLastDestroy) {
  HWND player = host.createWindow(200, 150);
  CZx7wmp* first = newEffect();
  CZx7wmp* second = newEffect();
  TimedLevel levels = rampLevels();
  ASSERT_EQ(first->Create(player), S_OK);
  ASSERT_EQ(second->Create(player), S_OK);
  // The second Create builds a new engine and destroys the first, yet both Creates stay open in
  // g_wmpCreateCount.
  EXPECT_EQ(testEngineControl().built, 2) << "every Create starts the engine afresh";
  EXPECT_EQ(testEngineControl().destroyed, 1);
  EXPECT_EQ(g_wmpCreateCount, 2);
  EXPECT_EQ(first->Destroy(), S_OK);
  ASSERT_NE(g_wmpPlugin, nullptr) << "one Create is still open";
  // After the first object's Destroy, the engine left by the second Create still takes keys from
  // the player's window.
  EXPECT_EQ(window().keyHost, player) << "the creator's window still takes the keys";
  ASSERT_EQ(second->RenderWindowed(&levels, 0), S_OK);
  EXPECT_EQ(engine().frames, 1) << "the picture goes on";

  // An object the player makes only to read the title comes and goes: the engine stays.
  CZx7wmp* titleReader = newEffect();
  BSTR title = nullptr;
  titleReader->GetTitle(&title);
  SysFreeString(title);
  release(titleReader);
  ASSERT_NE(g_wmpPlugin, nullptr);
  ASSERT_EQ(second->RenderWindowed(&levels, 0), S_OK);
  EXPECT_EQ(engine().frames, 2);

  EXPECT_EQ(second->Destroy(), S_OK);
  EXPECT_EQ(g_wmpPlugin, nullptr);
  EXPECT_EQ(testEngineControl().destroyed, 2);
  // After the last Destroy, a windowed render is back to S_FALSE.
  EXPECT_EQ(second->RenderWindowed(&levels, 0), S_FALSE);
}

TEST_F(WmpEffect, TheEngineEndsWithTheObjectThatBuiltItOrWithItsOwnCreatesOnly) {
  HWND player = host.createWindow(200, 150);
  // The creator goes without Destroy: the engine goes with it.
  CZx7wmp* other = newEffect();
  CZx7wmp* creator = newEffect();
  ASSERT_EQ(other->Create(player), S_OK);
  ASSERT_EQ(creator->Create(player), S_OK);
  // The creator is released with its Create still open and the engine goes too, which also settles
  // the other object's open Create: the count drops to 0.
  release(creator);
  EXPECT_EQ(g_wmpPlugin, nullptr);
  EXPECT_EQ(g_wmpCreateCount, 0);

  // An object whose Create is open goes: only its own count goes.
  CZx7wmp* next = newEffect();
  ASSERT_EQ(other->Create(player), S_OK);
  ASSERT_EQ(next->Create(player), S_OK);
  EXPECT_EQ(g_wmpCreateCount, 2);
  // Releasing a non-creator takes back only its own open Create, 2 to 1, and the engine keeps
  // running until the last object holding a Create goes.
  release(other);
  ASSERT_NE(g_wmpPlugin, nullptr);
  EXPECT_EQ(g_wmpCreateCount, 1);
  release(next);
  EXPECT_EQ(g_wmpPlugin, nullptr);
}

TEST_F(WmpEffect, CreateRaisesTheThreadAndTheLastDestroyPutsItBack) {
  const int before = threadNice();
  CZx7wmp* effect = newEffect();
  ASSERT_EQ(effect->Create(host.createWindow(64, 64)), S_OK);
  // When the log shows the priority change was refused, the nice value must be unchanged;
  // otherwise it must have dropped.
  if (logged(log, "SetThreadPriority failed, Error code ")) EXPECT_EQ(threadNice(), before) << "refused: unchanged";
  else EXPECT_LT(threadNice(), before);
  // Two Creates on one object need two Destroys: the first Destroy leaves the engine running, and
  // only the second restores the thread's priority.
  ASSERT_EQ(effect->Create(host.createWindow(64, 64)), S_OK);
  EXPECT_EQ(effect->Destroy(), S_OK);
  EXPECT_NE(g_wmpPlugin, nullptr);
  EXPECT_EQ(effect->Destroy(), S_OK);
  EXPECT_EQ(g_wmpPlugin, nullptr);
  EXPECT_EQ(threadNice(), before);
}

TEST_F(WmpEffect, AnEngineThatCannotStartIsAFailedCreate) {
  CZx7wmp* effect = newEffect();
  // A non-zero failAt makes the test engine fail its start, so Create answers E_FAIL and leaves no
  // engine and no open Create; set back to 0, the next Create succeeds.
  testEngineControl().failAt = 2;
  EXPECT_EQ(effect->Create(host.createWindow(64, 64)), E_FAIL);
  EXPECT_EQ(g_wmpPlugin, nullptr);
  EXPECT_EQ(g_wmpCreateCount, 0);
  EXPECT_TRUE(logged(log, "Create failed"));
  testEngineControl().failAt = 0;
  ASSERT_EQ(effect->Create(host.createWindow(64, 64)), S_OK);
  // A fatal error inside a frame stops the engine but never reaches the player.
  testEngineControl().fatalInFrame = true;
  TimedLevel levels = rampLevels();
  // A fatal error in a frame comes back as E_FAIL and leaves the engine uninitialised, while the
  // later Destroy still answers S_OK.
  EXPECT_EQ(effect->RenderWindowed(&levels, 0), E_FAIL) << "reported, not thrown";
  EXPECT_FALSE(g_wmpPlugin->initialised);
  EXPECT_EQ(effect->Destroy(), S_OK);
}

// A Create whose engine cannot start has ended the engine it replaced: the Create calls made for
// that one are settled, so the next Create's Destroy ends the next engine.
TEST_F(WmpEffect, AFailedCreateSettlesTheCreatesOfTheEngineItReplaced) {
  // The failed Create ends the engine the first Create started and sets the count to 0, so a
  // single Create and Destroy afterwards is enough to end the new engine.
  CZx7wmp* effect = newEffect();
  ASSERT_EQ(effect->Create(host.createWindow(64, 64)), S_OK);
  testEngineControl().failAt = 2;
  EXPECT_EQ(effect->Create(host.createWindow(64, 64)), E_FAIL);
  EXPECT_EQ(g_wmpPlugin, nullptr);
  EXPECT_EQ(g_wmpCreateCount, 0) << "no Create is left open for an engine that is gone";
  testEngineControl().failAt = 0;
  ASSERT_EQ(effect->Create(host.createWindow(64, 64)), S_OK);
  EXPECT_EQ(effect->Destroy(), S_OK);
  EXPECT_EQ(g_wmpPlugin, nullptr) << "the Destroy that matches the one open Create ends the engine";
}

}  // namespace
