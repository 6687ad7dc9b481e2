// The library's module: the class factory of the one class, the lock count that tells the host
// when the library may go, and the registration of the effect.
#include <atomic>
#include <exception>

#include "Zx7wmp.h"
#include "foundation/Log.h"
#include "graphics/GLWinProc.h"
#include "platform/Registry.h"
#include "platform/NoDestructor.h"

namespace {

// Set while the library loads, perhaps before this file's globals are built: made on first use,
// never destroyed.
std::string& modulePath() {
  static NoDestructor<std::string> path;
  return *path;
}

// The factory lives as long as the library; its references do not hold the module (LockServer does).
class CZx7wmpFactory final : public IClassFactory {
public:
  HRESULT QueryInterface(REFIID iid, void** object) override {
    if (!object) return E_POINTER;
    if (iid == IID_IUnknown || iid == IID_IClassFactory) {
      *object = static_cast<IClassFactory*>(this);
      return S_OK;
    }
    *object = nullptr;
    return E_NOINTERFACE;
  }
  ULONG AddRef() override { return 2; }
  ULONG Release() override { return 1; }
  HRESULT CreateInstance(IUnknown* outer, REFIID iid, void** object) override {
    if (!object) return E_POINTER;
    *object = nullptr;
    if (outer) return CLASS_E_NOAGGREGATION;
    try {
      auto* effect = new CZx7wmp();
      effect->AddRef();
      HRESULT hr = effect->QueryInterface(iid, object);
      effect->Release();
      return hr;
    } catch (const std::exception& e) {
      logPrint(LOG_WARN, "VirelumaWMP: CreateInstance failed: %s\n", e.what());
      return E_OUTOFMEMORY;
    }
  }
  // The server locks are counted apart from the live objects: an unbalanced LockServer(false)
  // releases no lock it never took and so takes nothing from an object's share.
  HRESULT LockServer(BOOL lock) override {
    if (lock) {
      serverLocks_.fetch_add(1);
      wmpModule().lock();
      return S_OK;
    }
    long held = serverLocks_.load();
    while (held > 0 && !serverLocks_.compare_exchange_weak(held, held - 1)) {
    }
    if (held > 0) wmpModule().unlock();
    return S_OK;
  }

private:
  std::atomic<long> serverLocks_{0};
};

CZx7wmpFactory g_factory;

std::string fileNameOf(const std::string& path) {
  const size_t slash = path.find_last_of("/\\");
  return slash == std::string::npos ? path : path.substr(slash + 1);
}

}  // namespace

HRESULT CZx7wmp::updateRegistry(bool reg, const std::string& modulePath) {
  const std::string clsidKey = "CLSID\\" + guidToString(CLSID_Zx7wmp);
  const std::string effectKey = std::string(kWmpEffectsKey) + "\\" + kWmpEffectName;
  bool ok = true;
  if (reg) {
    const std::string file = fileNameOf(modulePath);
    ok = regCreateKey(HKEY_CLASSES_ROOT, "CLSID") && regDeleteTree(HKEY_CLASSES_ROOT, clsidKey) &&
         regSetValue(HKEY_CLASSES_ROOT, clsidKey, "", "Vireluma Class") &&
         regSetValue(HKEY_CLASSES_ROOT, clsidKey + "\\InprocServer32", "", modulePath) &&
         regSetValue(HKEY_CLASSES_ROOT, clsidKey + "\\InprocServer32", "ThreadingModel", "Apartment") &&
         regSetValue(HKEY_CLASSES_ROOT, clsidKey + "\\TypeLib", "", guidToString(LIBID_Zx7WMPLib)) &&
         regCreateKey(HKEY_LOCAL_MACHINE, kWmpEffectsKey) && regDeleteTree(HKEY_LOCAL_MACHINE, effectKey) &&
         regSetValue(HKEY_LOCAL_MACHINE, effectKey + "\\Properties", "classid", guidToString(CLSID_Zx7wmp)) &&
         regSetValue(HKEY_LOCAL_MACHINE, effectKey + "\\Properties", "name",
                     "res://" + file + "/RT_STRING/#101") &&
         regSetValue(HKEY_LOCAL_MACHINE, effectKey + "\\Properties", "description",
                     "res://" + file + "/RT_STRING/#105");
  } else {
    ok = regDeleteTree(HKEY_CLASSES_ROOT, clsidKey);
    ok = regDeleteTree(HKEY_LOCAL_MACHINE, effectKey) && ok;
  }
  if (!ok) logPrint(LOG_WARN, "VirelumaWMP: the registry file %s could not be written\n", regFilePath().c_str());
  return ok ? S_OK : SELFREG_E_CLASS;
}

bool wmpDllMain(bool attach, const std::string& path) {
  if (attach) {
    modulePath() = path;
    glwinSetDeliverable(GLWIN_WMP);
  }
  return true;
}

ComModule& wmpModule() {
  static ComModule module;
  return module;
}

const std::string& wmpModulePath() { return modulePath(); }

// Nothing of ours may run when the library goes: no object, no server lock, no engine (not even
// one a thread left as it ended, whose workers may still run).
HRESULT wmpDllCanUnloadNow() {
  return pluginGuard("DllCanUnloadNow", S_FALSE,
                     [] { return wmpEngineLetGo() && wmpModule().lockCount() == 0 ? S_OK : S_FALSE; });
}

HRESULT wmpDllGetClassObject(REFCLSID clsid, REFIID iid, void** object) {
  if (!object) return E_POINTER;
  *object = nullptr;
  if (!(clsid == CLSID_Zx7wmp)) return CLASS_E_CLASSNOTAVAILABLE;
  return g_factory.QueryInterface(iid, object);
}

HRESULT wmpDllRegisterServer() {
  return wmpGuard("DllRegisterServer", [] {
    HRESULT hr = CZx7wmp::updateRegistry(true, modulePath());
    wmpNotifyPluginChange();
    return hr;
  });
}

HRESULT wmpDllUnregisterServer() {
  return wmpGuard("DllUnregisterServer", [] {
    HRESULT hr = CZx7wmp::updateRegistry(false, modulePath());
    wmpNotifyPluginChange();
    return hr;
  });
}
