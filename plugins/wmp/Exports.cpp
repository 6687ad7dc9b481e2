// The library's exported entry points, by the names the host looks up. The loader here calls no
// DllMain, so the library's load and unload run it for process attach and detach.
#include <dlfcn.h>

#include "Zx7wmp.h"

namespace {
constexpr uint32_t DLL_PROCESS_DETACH = 0;
constexpr uint32_t DLL_PROCESS_ATTACH = 1;

std::string thisLibraryPath() {
  Dl_info info{};
  if (dladdr(reinterpret_cast<void*>(&thisLibraryPath), &info) && info.dli_fname) return info.dli_fname;
  return "VirelumaWMP.so";
}
}  // namespace

extern "C" {

__attribute__((visibility("default"))) BOOL DllMain(HINSTANCE, uint32_t reason, void*) {
  if (reason == DLL_PROCESS_ATTACH) return wmpDllMain(true, thisLibraryPath());
  if (reason == DLL_PROCESS_DETACH) return wmpDllMain(false, std::string());
  return 1;
}

__attribute__((visibility("default"))) HRESULT DllCanUnloadNow() { return wmpDllCanUnloadNow(); }

__attribute__((visibility("default"))) HRESULT DllGetClassObject(REFCLSID clsid, REFIID iid, void** object) {
  return wmpGuard("DllGetClassObject", [&] { return wmpDllGetClassObject(clsid, iid, object); });
}

__attribute__((visibility("default"))) HRESULT DllRegisterServer() { return wmpDllRegisterServer(); }

__attribute__((visibility("default"))) HRESULT DllUnregisterServer() { return wmpDllUnregisterServer(); }

}  // extern "C"

namespace {
__attribute__((constructor)) void onLoad() { DllMain(HINSTANCE{}, DLL_PROCESS_ATTACH, nullptr); }
__attribute__((destructor)) void onUnload() { DllMain(HINSTANCE{}, DLL_PROCESS_DETACH, nullptr); }
}  // namespace
