// Our component-object layer: the calls and records an in-process component server needs of the
// host's object system (reference-counted interfaces asked for by 128-bit identifiers, a class
// factory, late-bound property access by name, length-prefixed UTF-16 strings and the module's
// lock count). Interfaces are abstract classes whose virtual functions sit in the published slot
// order, so a table of function pointers looks the way a host expects it.
#pragma once
#include <atomic>
#include <cstdint>
#include <string>

// Results.
using HRESULT = int32_t;
inline constexpr HRESULT S_OK = 0;
inline constexpr HRESULT S_FALSE = 1;
inline constexpr HRESULT E_NOTIMPL = static_cast<HRESULT>(0x80004001u);
inline constexpr HRESULT E_NOINTERFACE = static_cast<HRESULT>(0x80004002u);
inline constexpr HRESULT E_POINTER = static_cast<HRESULT>(0x80004003u);
inline constexpr HRESULT E_FAIL = static_cast<HRESULT>(0x80004005u);
inline constexpr HRESULT E_UNEXPECTED = static_cast<HRESULT>(0x8000FFFFu);
inline constexpr HRESULT E_OUTOFMEMORY = static_cast<HRESULT>(0x8007000Eu);
inline constexpr HRESULT E_INVALIDARG = static_cast<HRESULT>(0x80070057u);
inline constexpr HRESULT RPC_E_WRONG_THREAD = static_cast<HRESULT>(0x8001010Eu);
inline constexpr HRESULT CLASS_E_NOAGGREGATION = static_cast<HRESULT>(0x80040110u);
inline constexpr HRESULT CLASS_E_CLASSNOTAVAILABLE = static_cast<HRESULT>(0x80040111u);
inline constexpr HRESULT SELFREG_E_CLASS = static_cast<HRESULT>(0x80040201u);
inline constexpr HRESULT DISP_E_MEMBERNOTFOUND = static_cast<HRESULT>(0x80020003u);
inline constexpr HRESULT DISP_E_PARAMNOTFOUND = static_cast<HRESULT>(0x80020004u);
inline constexpr HRESULT DISP_E_TYPEMISMATCH = static_cast<HRESULT>(0x80020005u);
inline constexpr HRESULT DISP_E_UNKNOWNNAME = static_cast<HRESULT>(0x80020006u);
inline constexpr HRESULT DISP_E_BADPARAMCOUNT = static_cast<HRESULT>(0x8002000Eu);
inline bool comSucceeded(HRESULT hr) { return hr >= 0; }

// A 128-bit identifier of a class, interface or type library.
struct GUID {
  uint32_t data1 = 0;
  uint16_t data2 = 0, data3 = 0;
  uint8_t data4[8] = {};
  bool operator==(const GUID&) const = default;
};
using IID = GUID;
using CLSID = GUID;
using REFIID = const IID&;
using REFCLSID = const CLSID&;
// "{XXXXXXXX-XXXX-XXXX-XXXX-XXXXXXXXXXXX}", upper-case digits.
std::string guidToString(const GUID& guid);

extern const IID IID_IUnknown;
extern const IID IID_IClassFactory;
extern const IID IID_IDispatch;

// Text of the object system: UTF-16 code units after a 4-byte byte count, closed by a 0 unit; the
// pointer is to the first unit. Null is a valid empty text.
using OLECHAR = char16_t;
using BSTR = OLECHAR*;
BSTR SysAllocString(const OLECHAR* text);
BSTR SysAllocStringLen(const OLECHAR* text, uint32_t length);
void SysFreeString(BSTR text);
// Length in units (the byte count over 2); 0 for null.
uint32_t SysStringLen(BSTR text);
// Conversions between the object system's text and UTF-8 (Latin-1 and the basic plane only).
BSTR comAllocUtf8(const std::string& text);
std::string comToUtf8(const OLECHAR* text, size_t length);
std::string comToUtf8(BSTR text);

using ULONG = uint32_t;
using LCID = uint32_t;
using DISPID = int32_t;
using VARIANT_BOOL = int16_t;
using BOOL = int32_t;

class IUnknown {
public:
  virtual HRESULT QueryInterface(REFIID iid, void** object) = 0;
  virtual ULONG AddRef() = 0;
  virtual ULONG Release() = 0;

protected:
  ~IUnknown() = default;
};

class IClassFactory : public IUnknown {
public:
  virtual HRESULT CreateInstance(IUnknown* outer, REFIID iid, void** object) = 0;
  virtual HRESULT LockServer(BOOL lock) = 0;

protected:
  ~IClassFactory() = default;
};

// Late-bound calls: the smallest form of the argument records, carrying the kinds our objects use.
using VARTYPE = uint16_t;
inline constexpr VARTYPE VT_EMPTY = 0;
inline constexpr VARTYPE VT_I4 = 3;
inline constexpr VARTYPE VT_BSTR = 8;
struct VARIANT {
  VARTYPE vt = VT_EMPTY;
  uint16_t reserved[3] = {};
  union {
    int32_t lVal;
    BSTR bstrVal;
    uint64_t raw = 0;
  };
};
void VariantClear(VARIANT* value);
struct DISPPARAMS {
  VARIANT* rgvarg = nullptr;
  DISPID* rgdispidNamedArgs = nullptr;
  uint32_t cArgs = 0;
  uint32_t cNamedArgs = 0;
};
struct EXCEPINFO;
class ITypeInfo;
inline constexpr uint16_t DISPATCH_METHOD = 1;
inline constexpr uint16_t DISPATCH_PROPERTYGET = 2;
inline constexpr uint16_t DISPATCH_PROPERTYPUT = 4;
inline constexpr DISPID DISPID_PROPERTYPUT = -3;

class IDispatch : public IUnknown {
public:
  virtual HRESULT GetTypeInfoCount(uint32_t* count) = 0;
  virtual HRESULT GetTypeInfo(uint32_t index, LCID lcid, ITypeInfo** info) = 0;
  virtual HRESULT GetIDsOfNames(REFIID iid, OLECHAR** names, uint32_t count, LCID lcid, DISPID* ids) = 0;
  virtual HRESULT Invoke(DISPID id, REFIID iid, LCID lcid, uint16_t flags, DISPPARAMS* params, VARIANT* result,
                         EXCEPINFO* exception, uint32_t* argError) = 0;

protected:
  ~IDispatch() = default;
};

// A module's lock count: its live objects and the server locks its factory holds. The module may
// be unloaded when it is 0. Each component library keeps its own. The factory passes on only the
// LockServer(false) calls that match a LockServer(true); an unlock without a lock still leaves the
// count at 0: below, no unload would ever be allowed again.
class ComModule {
public:
  void lock() { locks_.fetch_add(1); }
  void unlock() {
    long count = locks_.load();
    while (count > 0 && !locks_.compare_exchange_weak(count, count - 1)) {
    }
  }
  long lockCount() const { return locks_.load(); }

private:
  std::atomic<long> locks_{0};
};
