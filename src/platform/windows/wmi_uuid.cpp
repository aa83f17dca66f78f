#include "platform/windows/wmi_uuid.h"

#include <objbase.h>
#include <oleauto.h>
#include <wbemidl.h>
#include <windows.h>

#include <utility>
#include <vector>

#include "platform/uuid_text.h"
#include "platform/windows/wide_text.h"

namespace corvane::platform {

namespace {

// One reference to a COM object, released when the owner goes away.
template <class T>
class ComRef {
 public:
  ComRef() = default;
  ComRef(const ComRef&) = delete;
  ComRef& operator=(const ComRef&) = delete;
  ~ComRef() {
    if (ptr_ != nullptr) ptr_->Release();
  }
  T* operator->() const { return ptr_; }
  T* Get() const { return ptr_; }
  T** Out() { return &ptr_; }

 private:
  T* ptr_ = nullptr;
};

class Bstr {
 public:
  explicit Bstr(const wchar_t* text) : value_(::SysAllocString(text)) {}
  Bstr(const Bstr&) = delete;
  Bstr& operator=(const Bstr&) = delete;
  ~Bstr() { ::SysFreeString(value_); }
  BSTR Get() const { return value_; }

 private:
  BSTR value_;
};

class Variant {
 public:
  Variant() { ::VariantInit(&value_); }
  Variant(const Variant&) = delete;
  Variant& operator=(const Variant&) = delete;
  ~Variant() { ::VariantClear(&value_); }
  VARIANT* Out() { return &value_; }
  const VARIANT& Get() const { return value_; }

 private:
  VARIANT value_;
};

// COM for the calling thread, for as long as the query runs. A thread already in a
// single-threaded apartment keeps it (RPC_E_CHANGED_MODE): COM is usable there too, and
// it was not ours to initialise, so it is not ours to end.
class ComScope {
 public:
  ComScope() : result_(::CoInitializeEx(nullptr, COINIT_MULTITHREADED)) {}
  ComScope(const ComScope&) = delete;
  ComScope& operator=(const ComScope&) = delete;
  ~ComScope() {
    if (SUCCEEDED(result_)) ::CoUninitialize();
  }
  HRESULT Status() const { return result_ == RPC_E_CHANGED_MODE ? S_OK : result_; }

 private:
  HRESULT result_;
};

Error hresultError(HRESULT hr, std::string_view context) {
  return Error::FromCode(ErrorCode(static_cast<int>(hr), boost::system::system_category()), context);
}

// Every row's "UUID" (empty when it is not a text), in the order WMI returns the rows.
Result<std::vector<std::string>> queryUUIDs() {
  ComScope com;
  if (FAILED(com.Status())) return hresultError(com.Status(), "CoInitializeEx");
  ComRef<IWbemLocator> locator;
  HRESULT hr = ::CoCreateInstance(CLSID_WbemLocator, nullptr, CLSCTX_INPROC_SERVER, IID_IWbemLocator,
                                  reinterpret_cast<void**>(locator.Out()));
  if (FAILED(hr)) return hresultError(hr, "create WbemLocator");
  ComRef<IWbemServices> services;
  Bstr space(L"ROOT\\CIMV2");
  hr = locator->ConnectServer(space.Get(), nullptr, nullptr, nullptr, 0, nullptr, nullptr, services.Out());
  if (FAILED(hr)) return hresultError(hr, "connect to ROOT\\CIMV2");
  // The process-wide COM security may be set by someone else (or not at all); the proxy
  // gets the identification WMI needs explicitly.
  hr = ::CoSetProxyBlanket(services.Get(), RPC_C_AUTHN_WINNT, RPC_C_AUTHZ_NONE, nullptr, RPC_C_AUTHN_LEVEL_CALL,
                           RPC_C_IMP_LEVEL_IMPERSONATE, nullptr, EOAC_NONE);
  if (FAILED(hr)) return hresultError(hr, "CoSetProxyBlanket");
  ComRef<IEnumWbemClassObject> rows;
  Bstr language(L"WQL");
  Bstr query(L"SELECT UUID FROM Win32_ComputerSystemProduct");
  hr = services->ExecQuery(language.Get(), query.Get(), WBEM_FLAG_FORWARD_ONLY | WBEM_FLAG_RETURN_IMMEDIATELY, nullptr,
                           rows.Out());
  if (FAILED(hr)) return hresultError(hr, "ExecQuery");
  std::vector<std::string> uuids;
  for (;;) {
    ComRef<IWbemClassObject> row;
    ULONG returned = 0;
    hr = rows->Next(static_cast<LONG>(WBEM_INFINITE), 1, row.Out(), &returned);
    if (FAILED(hr)) return hresultError(hr, "IEnumWbemClassObject::Next");
    if (hr != WBEM_S_NO_ERROR || returned == 0) break;
    // A row without a textual UUID still counts as a row, one that holds no valid UUID.
    Variant value;
    const bool text = SUCCEEDED(row->Get(L"UUID", 0, value.Out(), nullptr, nullptr)) && value.Get().vt == VT_BSTR &&
                      value.Get().bstrVal != nullptr;
    uuids.push_back(text ? Narrow(std::wstring_view(value.Get().bstrVal, ::SysStringLen(value.Get().bstrVal)))
                         : std::string());
  }
  return uuids;
}

}  // namespace

Result<std::string> WMIUUID(const re2::RE2& uuidPattern) {
  auto uuids = queryUUIDs();
  if (!uuids) return Wrapf(uuids.error(), "failed to get UUID via WMI query");
  if (uuids->empty()) return Error::New("WMI query returned no UUID");
  for (const auto& text : *uuids) {
    if (auto uuid = NormalizeUUID(uuidPattern, text)) return std::move(*uuid);
  }
  return Error::New("WMI UUID output invalid");
}

}  // namespace corvane::platform
