// The shared library as the player meets it: loaded with dlopen, its five exports resolved by
// name, the class factory, the object's identities, the lock count that allows unloading, the
// metadata and the colour property, and the registry keys it writes and removes.
#include <gtest/gtest.h>

#include <dlfcn.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>

#include "WmpInterfaces.h"
#include "platform/Registry.h"

#if defined(__SANITIZE_ADDRESS__)
// This binary loads the plug-in and, through it, the GL driver with dlopen; both use dynamic TLS,
// handed out by __tls_get_addr. The leak checker of this toolchain (GCC 12) intercepts that call
// and guesses the block's bounds: a block at page offset 16 is taken for an old glibc mmap block
// and its "header" is read from the 16 bytes before it. glibc 2.36 allocates these blocks with
// plain malloc, so when one lands at that offset the allocator's chunk header is read as bounds
// and the checker's stop-the-world tracer faults scanning a range such as 0xe65-0x1800001f67 at
// exit ("Tracer caught signal 11"), depending on where the heap puts the block. Here only, the
// interception is off: the dynamic TLS blocks are not scanned as roots (in good runs their size
// was unknown, so they never were); heap, stacks and static TLS still are, so leaks are still
// found. Other binaries keep the default.
extern "C" const char* __lsan_default_options() { return "intercept_tls_get_addr=0"; }
#endif

namespace {

namespace fs = std::filesystem;

using CanUnloadFn = HRESULT (*)();
using GetClassObjectFn = HRESULT (*)(REFCLSID, REFIID, void**);
using RegisterFn = HRESULT (*)();
using DllMainFn = BOOL (*)(HINSTANCE, uint32_t, void*);

const std::string kClsidKey = "CLSID\\{6C1E3A52-0B7D-4F29-9A44-7D5E2C81B3F0}";
const std::string kEffectKey = "SOFTWARE\\Microsoft\\MediaPlayer\\Objects\\Effects\\Vireluma";

class WmpLibrary : public ::testing::Test {
protected:
  void SetUp() override {
    // The library keeps its registry in the data folder: a private one for the test.
    const char* old = std::getenv("XDG_DATA_HOME");
    hadXdg = old != nullptr;
    if (old) oldXdg = old;
    fs::remove_all(data);
    setenv("XDG_DATA_HOME", data.c_str(), 1);
    regSetFileForTests((data / "Vireluma" / "registry.txt").string());
    library = dlopen(VIRELUMA_WMP_LIBRARY, RTLD_NOW | RTLD_LOCAL);
    ASSERT_NE(library, nullptr) << dlerror();
    canUnload = reinterpret_cast<CanUnloadFn>(dlsym(library, "DllCanUnloadNow"));
    getClassObject = reinterpret_cast<GetClassObjectFn>(dlsym(library, "DllGetClassObject"));
    registerServer = reinterpret_cast<RegisterFn>(dlsym(library, "DllRegisterServer"));
    unregisterServer = reinterpret_cast<RegisterFn>(dlsym(library, "DllUnregisterServer"));
    dllMain = reinterpret_cast<DllMainFn>(dlsym(library, "DllMain"));
    ASSERT_TRUE(canUnload && getClassObject && registerServer && unregisterServer && dllMain);
  }
  void TearDown() override {
    if (library) dlclose(library);
    regSetFileForTests("");
    if (hadXdg) setenv("XDG_DATA_HOME", oldXdg.c_str(), 1);
    else unsetenv("XDG_DATA_HOME");
  }

  IClassFactory* factory() {
    void* object = nullptr;
    EXPECT_EQ(getClassObject(CLSID_Zx7wmp, IID_IClassFactory, &object), S_OK);
    return static_cast<IClassFactory*>(object);
  }
  IWMPEffects2* newEffect() {
    void* object = nullptr;
    EXPECT_EQ(factory()->CreateInstance(nullptr, IID_IWMPEffects2, &object), S_OK);
    return static_cast<IWMPEffects2*>(object);
  }

  fs::path data = fs::absolute("wmp_data");
  bool hadXdg = false;
  std::string oldXdg;
  void* library = nullptr;
  CanUnloadFn canUnload = nullptr;
  GetClassObjectFn getClassObject = nullptr;
  RegisterFn registerServer = nullptr, unregisterServer = nullptr;
  DllMainFn dllMain = nullptr;
};

TEST_F(WmpLibrary, ExportsOnlyTheFiveEntryPoints) {
  EXPECT_EQ(dllMain(HINSTANCE{}, 1, nullptr), 1);
  // The engine inside is the library's own: none of its names are visible.
  for (const char* hidden : {"g_wmpPlugin", "wmpDllGetClassObject", "logPrint", "_ZN7CZx7wmp11swapRedBlueEj"})
    EXPECT_EQ(dlsym(library, hidden), nullptr) << hidden;
}

TEST_F(WmpLibrary, ClassFactoryGivesOneObjectWithOneIdentityAndTheLockCountFollowsIt) {
  void* object = reinterpret_cast<void*>(1);
  const GUID otherClass = {1, 2, 3, {4, 5, 6, 7, 8, 9, 10, 11}};
  EXPECT_EQ(getClassObject(otherClass, IID_IClassFactory, &object), CLASS_E_CLASSNOTAVAILABLE);
  EXPECT_EQ(object, nullptr);
  EXPECT_EQ(getClassObject(CLSID_Zx7wmp, IID_IClassFactory, nullptr), E_POINTER);
  EXPECT_EQ(getClassObject(CLSID_Zx7wmp, IID_IWMPEffects, &object), E_NOINTERFACE);

  EXPECT_EQ(canUnload(), S_OK);
  IClassFactory* f = factory();
  ASSERT_NE(f, nullptr);
  EXPECT_EQ(f->CreateInstance(reinterpret_cast<IUnknown*>(f), IID_IUnknown, &object), CLASS_E_NOAGGREGATION);
  EXPECT_EQ(f->CreateInstance(nullptr, IID_IClassFactory, &object), E_NOINTERFACE);
  EXPECT_EQ(object, nullptr);
  EXPECT_EQ(canUnload(), S_OK) << "a refused object is gone";

  IUnknown* unknown = nullptr;
  ASSERT_EQ(f->CreateInstance(nullptr, IID_IUnknown, reinterpret_cast<void**>(&unknown)), S_OK);
  EXPECT_EQ(canUnload(), S_FALSE);
  const IID faces[] = {IID_IUnknown, IID_IDispatch, IID_IZx7wmp, IID_IWMPEffects,
                       IID_IWMPEffects2, IID_IWMPEvents, IID_IWMPEvents2};
  for (const IID& iid : faces) {
    SCOPED_TRACE(guidToString(iid));
    void* face = nullptr;
    ASSERT_EQ(unknown->QueryInterface(iid, &face), S_OK);
    IUnknown* again = nullptr;
    ASSERT_EQ(static_cast<IUnknown*>(face)->QueryInterface(IID_IUnknown, reinterpret_cast<void**>(&again)), S_OK);
    EXPECT_EQ(again, unknown) << "every face answers the same IUnknown";
    again->Release();
    static_cast<IUnknown*>(face)->Release();
  }
  void* none = reinterpret_cast<void*>(1);
  EXPECT_EQ(unknown->QueryInterface(IID_IClassFactory, &none), E_NOINTERFACE);
  EXPECT_EQ(none, nullptr);
  EXPECT_EQ(unknown->QueryInterface(IID_IUnknown, nullptr), E_POINTER);

  EXPECT_EQ(f->LockServer(1), S_OK);
  EXPECT_EQ(unknown->Release(), 0u);
  EXPECT_EQ(canUnload(), S_FALSE) << "LockServer still holds the module";
  EXPECT_EQ(f->LockServer(0), S_OK);
  EXPECT_EQ(canUnload(), S_OK);
}

TEST_F(WmpLibrary, MetadataAnswersAndPointerChecks) {
  IWMPEffects2* effect = newEffect();
  ASSERT_NE(effect, nullptr);
  BSTR text = nullptr;
  ASSERT_EQ(effect->GetTitle(&text), S_OK);
  EXPECT_EQ(comToUtf8(text), "Vireluma Visualizer");
  SysFreeString(text);
  ASSERT_EQ(effect->GetPresetTitle(0, &text), S_OK);
  EXPECT_EQ(comToUtf8(text), "Vireluma");
  SysFreeString(text);
  EXPECT_EQ(effect->GetPresetTitle(1, &text), E_INVALIDARG);
  EXPECT_EQ(effect->GetPresetTitle(0, nullptr), E_POINTER);
  EXPECT_EQ(effect->GetPresetTitle(7, nullptr), E_POINTER);
  EXPECT_EQ(effect->GetTitle(nullptr), E_POINTER);

  uint32_t caps = 0;
  int32_t count = 0, preset = -1;
  EXPECT_EQ(effect->GetCapabilities(&caps), S_OK);
  EXPECT_EQ(caps, 1u);
  EXPECT_EQ(effect->GetPresetCount(&count), S_OK);
  EXPECT_EQ(count, 1);
  EXPECT_EQ(effect->SetCurrentPreset(0), S_OK);
  EXPECT_EQ(effect->SetCurrentPreset(1), E_INVALIDARG);
  EXPECT_EQ(effect->SetCurrentPreset(-1), E_INVALIDARG);
  EXPECT_EQ(effect->GetCurrentPreset(&preset), S_OK);
  EXPECT_EQ(preset, 0);
  EXPECT_EQ(effect->GetCapabilities(nullptr), E_POINTER);
  EXPECT_EQ(effect->GetPresetCount(nullptr), E_POINTER);
  EXPECT_EQ(effect->GetCurrentPreset(nullptr), E_POINTER);
  EXPECT_EQ(effect->DisplayPropertyPage(HWND{}), E_NOTIMPL);
  EXPECT_EQ(effect->MediaInfo(2, 44100, nullptr), S_OK);
  EXPECT_EQ(effect->NotifyNewMedia(nullptr), S_OK);
  // Without an engine: nothing to render or toggle.
  TimedLevel levels{};
  EXPECT_EQ(effect->RenderWindowed(&levels, 0), S_FALSE);
  EXPECT_EQ(effect->RenderFullScreen(&levels), S_FALSE);
  EXPECT_EQ(effect->GoFullscreen(1), S_FALSE);
  EXPECT_EQ(effect->Destroy(), S_FALSE);
  EXPECT_EQ(effect->Release(), 0u);
  EXPECT_EQ(canUnload(), S_OK);
}

TEST_F(WmpLibrary, ForegroundColourIsHashAndSixDigitsRedFirst) {
  IWMPEffects2* effect = newEffect();
  IZx7wmp* colour = nullptr;
  ASSERT_EQ(effect->QueryInterface(IID_IZx7wmp, reinterpret_cast<void**>(&colour)), S_OK);
  auto get = [&] {
    BSTR text = nullptr;
    EXPECT_EQ(colour->get_foregroundColor(&text), S_OK);
    std::string out = comToUtf8(text);
    SysFreeString(text);
    return out;
  };
  EXPECT_EQ(get(), "#FF0000") << "starts pure red";
  const struct {
    const char* text;
    HRESULT result;
    const char* after;
  } cases[] = {
      {"#00ff80", S_OK, "#00FF80"},  {"x1A2B3C", S_OK, "#1A2B3C"}, {"#00FF8", E_INVALIDARG, "#1A2B3C"},
      {"#00FF800", E_INVALIDARG, "#1A2B3C"}, {"#00FG80", E_INVALIDARG, "#1A2B3C"}, {"", E_INVALIDARG, "#1A2B3C"},
      {"# 0FF80", E_INVALIDARG, "#1A2B3C"}, {"#-0FF80", E_INVALIDARG, "#1A2B3C"}, {"#ABCDEF", S_OK, "#ABCDEF"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    BSTR text = comAllocUtf8(c.text);
    EXPECT_EQ(colour->put_foregroundColor(text), c.result);
    SysFreeString(text);
    EXPECT_EQ(get(), c.after);
  }
  EXPECT_EQ(colour->put_foregroundColor(nullptr), E_POINTER);
  EXPECT_EQ(colour->get_foregroundColor(nullptr), E_POINTER);

  // Late-bound: the property by name, read and written through Invoke.
  OLECHAR name[] = u"ForegroundColor";
  OLECHAR* names[] = {name};
  DISPID id = 0;
  ASSERT_EQ(colour->GetIDsOfNames(IID_IUnknown, names, 1, 0, &id), S_OK);
  OLECHAR other[] = u"backgroundColor";
  OLECHAR* otherNames[] = {other};
  DISPID none = 0;
  EXPECT_EQ(colour->GetIDsOfNames(IID_IUnknown, otherNames, 1, 0, &none), DISP_E_UNKNOWNNAME);
  EXPECT_EQ(none, -1);
  VARIANT arg;
  arg.vt = VT_BSTR;
  arg.bstrVal = comAllocUtf8("#102030");
  DISPID named = DISPID_PROPERTYPUT;
  DISPPARAMS put{&arg, &named, 1, 1};
  EXPECT_EQ(colour->Invoke(id, IID_IUnknown, 0, DISPATCH_PROPERTYPUT, &put, nullptr, nullptr, nullptr), S_OK);
  VariantClear(&arg);
  VARIANT result;
  DISPPARAMS noArgs{};
  ASSERT_EQ(colour->Invoke(id, IID_IUnknown, 0, DISPATCH_PROPERTYGET, &noArgs, &result, nullptr, nullptr), S_OK);
  ASSERT_EQ(result.vt, VT_BSTR);
  EXPECT_EQ(comToUtf8(result.bstrVal), "#102030");
  VariantClear(&result);
  EXPECT_EQ(colour->Invoke(7, IID_IUnknown, 0, DISPATCH_PROPERTYGET, &noArgs, &result, nullptr, nullptr),
            DISP_E_MEMBERNOTFOUND);
  uint32_t typeInfos = 9;
  EXPECT_EQ(colour->GetTypeInfoCount(&typeInfos), S_OK);
  EXPECT_EQ(typeInfos, 0u);

  colour->Release();
  effect->Release();
}

TEST_F(WmpLibrary, RegistrationWritesThePlayersKeysAndRemovalKeepsTheSharedOnes) {
  ASSERT_EQ(regSetValue(HKEY_CLASSES_ROOT, kClsidKey + "\\Stale", "", "old"), true);
  ASSERT_EQ(registerServer(), S_OK);
  EXPECT_FALSE(regKeyExists(HKEY_CLASSES_ROOT, kClsidKey + "\\Stale")) << "the class key is replaced whole";
  EXPECT_EQ(regGetValue(HKEY_CLASSES_ROOT, kClsidKey, ""), "Vireluma Class");
  const std::string path = fs::canonical(VIRELUMA_WMP_LIBRARY).string();
  auto server = regGetValue(HKEY_CLASSES_ROOT, kClsidKey + "\\InprocServer32", "");
  ASSERT_TRUE(server.has_value());
  EXPECT_EQ(fs::canonical(*server).string(), path) << "the module's own path";
  EXPECT_EQ(regGetValue(HKEY_CLASSES_ROOT, kClsidKey + "\\InprocServer32", "ThreadingModel"), "Apartment");
  EXPECT_EQ(regGetValue(HKEY_CLASSES_ROOT, kClsidKey + "\\TypeLib", ""), guidToString(LIBID_Zx7WMPLib));
  EXPECT_EQ(regGetValue(HKEY_LOCAL_MACHINE, kEffectKey + "\\Properties", "classid"), guidToString(CLSID_Zx7wmp));
  EXPECT_EQ(regGetValue(HKEY_LOCAL_MACHINE, kEffectKey + "\\Properties", "name"),
            "res://VirelumaWMP.so/RT_STRING/#101");
  EXPECT_EQ(regGetValue(HKEY_LOCAL_MACHINE, kEffectKey + "\\Properties", "description"),
            "res://VirelumaWMP.so/RT_STRING/#105");
  ASSERT_EQ(registerServer(), S_OK) << "twice is the same";
  EXPECT_EQ(regSubKeys(HKEY_LOCAL_MACHINE, kEffectKey), (std::vector<std::string>{"Properties"}));

  ASSERT_TRUE(regSetValue(HKEY_LOCAL_MACHINE, "SOFTWARE\\Microsoft\\MediaPlayer\\Objects\\Effects\\Other", "x", "y"));
  ASSERT_EQ(unregisterServer(), S_OK);
  EXPECT_FALSE(regKeyExists(HKEY_CLASSES_ROOT, kClsidKey));
  EXPECT_FALSE(regKeyExists(HKEY_LOCAL_MACHINE, kEffectKey));
  EXPECT_TRUE(regKeyExists(HKEY_CLASSES_ROOT, "CLSID")) << "never removed";
  EXPECT_TRUE(regKeyExists(HKEY_LOCAL_MACHINE, "SOFTWARE\\Microsoft\\MediaPlayer\\Objects\\Effects"));
  EXPECT_TRUE(regKeyExists(HKEY_LOCAL_MACHINE, "SOFTWARE\\Microsoft\\MediaPlayer\\Objects\\Effects\\Other"));
  EXPECT_EQ(unregisterServer(), S_OK) << "removing what is not there succeeds";

  // A registry that cannot be written: the failure is reported.
  fs::remove_all(data);
  std::ofstream(data.string()) << "a file where the folder should be";
  EXPECT_EQ(registerServer(), SELFREG_E_CLASS);
  fs::remove(data);
}

}  // namespace
