// The real media player library loaded with dlopen, its class factory, a player window in the test
// host and one block of sound levels, and a player's core: what the tests that drive effects as a
// player share.
#pragma once
#include <gtest/gtest.h>

#include <atomic>
#include <cstdint>
#include <cstdlib>
#include <functional>
#include <utility>

#include "WmpInterfaces.h"
#include "support/PluginLibrary.h"
#include "support/PluginTestHost.h"

// The player's core as the effect keeps it: counts its references and releases; its next AddRef or
// Release calls the hook once.
class CountingCore final : public IWMPCore {
public:
  HRESULT QueryInterface(REFIID, void** object) override {
    if (object) *object = nullptr;
    return E_NOINTERFACE;
  }
  ULONG AddRef() override {
    const ULONG now = ++refs;
    runOnce(onAddRef);
    return now;
  }
  ULONG Release() override {
    const ULONG left = --refs;
    ++releases;
    runOnce(onRelease);
    return left;
  }
  HRESULT GetTypeInfoCount(uint32_t*) override { return E_NOTIMPL; }
  HRESULT GetTypeInfo(uint32_t, LCID, ITypeInfo**) override { return E_NOTIMPL; }
  HRESULT GetIDsOfNames(REFIID, OLECHAR**, uint32_t, LCID, DISPID*) override { return E_NOTIMPL; }
  HRESULT Invoke(DISPID, REFIID, LCID, uint16_t, DISPPARAMS*, VARIANT*, EXCEPINFO*, uint32_t*) override {
    return E_NOTIMPL;
  }

  std::atomic<int> refs{1};  // the player's own
  std::atomic<int> releases{0};
  std::function<void()> onAddRef, onRelease;

private:
  static void runOnce(std::function<void()>& hook) {
    std::function<void()> once = std::move(hook);
    hook = nullptr;
    if (once) once();
  }
};

class WmpLoadedLibrary : public ::testing::Test {
protected:
  // `dataFolder`: the test's own data folder (XDG_DATA_HOME) for the engines it starts.
  explicit WmpLoadedLibrary(const char* dataFolder) : data{dataFolder} {}

  void SetUp() override {
    const char* display = std::getenv("DISPLAY");
    ASSERT_TRUE(display && *display) << "the effect's tests need an X server: run them under xvfb-run";
    ASSERT_NE(library.handle, nullptr) << PluginLibrary::error();
    auto getClassObject = library.symbol<HRESULT (*)(REFCLSID, REFIID, void**)>("DllGetClassObject");
    canUnload = library.symbol<HRESULT (*)()>("DllCanUnloadNow");
    ASSERT_TRUE(getClassObject && canUnload);
    ASSERT_EQ(getClassObject(CLSID_Zx7wmp, IID_IClassFactory, reinterpret_cast<void**>(&factory)), S_OK);
    windowsBefore = PluginTestHost::topLevelWindowCount();
    playerWindow = host.createWindow(160, 120);
    for (int i = 0; i < kSaSize; ++i) levels.waveform[0][i] = levels.waveform[1][i] = static_cast<uint8_t>(i * 7);
  }
  void TearDown() override { EXPECT_EQ(canUnload(), S_OK) << "every object and engine is gone"; }

  IWMPEffects2* newEffect() {
    IWMPEffects2* effect = nullptr;
    EXPECT_EQ(factory->CreateInstance(nullptr, IID_IWMPEffects2, reinterpret_cast<void**>(&effect)), S_OK);
    return effect;
  }

  DataFolderScope data;
  PluginTestHost host;
  PluginLibrary library{VIRELUMA_WMP_LIBRARY};
  IClassFactory* factory = nullptr;
  HRESULT (*canUnload)() = nullptr;
  HWND playerWindow{};
  TimedLevel levels{};
  int windowsBefore = 0;
};
