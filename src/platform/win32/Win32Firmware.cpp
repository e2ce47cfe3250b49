/*
 * Fills SmbiosData from one of two sources, which ReadSmbios tries in turn: the firmware-table
 * call, looked up at run time, and then a WMI query. Each source resets the output before it
 * starts, so nothing from a failed first try reaches the second. The WMI path goes through COM
 * stage by stage, with null pointers marking the stages not reached, and BytesOfVariant turns its
 * array into plain bytes. Failures come back as false with a text in error.
 */
#include "platform/win32/Win32Firmware.h"

#include <windows.h>
#include <oleauto.h>
#include <wbemcli.h>

#include <cstdio>
#include <vector>

#include "platform/win32/Win32Util.h"

namespace vbx::win32 {

namespace {

// {4590F811-1D3A-11D0-891F-00AA004B2E24}, {DC12A687-737F-11CF-884D-00AA004B2E24}
const CLSID kClsidWbemLocator = {0x4590f811, 0x1d3a, 0x11d0, {0x89, 0x1f, 0x00, 0xaa, 0x00, 0x4b, 0x2e, 0x24}};
const IID kIidWbemLocator = {0xdc12a687, 0x737f, 0x11cf, {0x88, 0x4d, 0x00, 0xaa, 0x00, 0x4b, 0x2e, 0x24}};

constexpr DWORD kRsmb = 0x52534D42;  // 'RSMB'
// Milliseconds that Next may wait for the one row; the earlier connection step is not covered by
// it.
constexpr long kWmiWaitMs = 10000;

using GetSystemFirmwareTableFn = UINT(WINAPI*)(DWORD, DWORD, PVOID, DWORD);

// Accepts null and clears the caller's pointer, so the WMI cleanup can run over stages that were
// never reached.
template <typename T>
void Release(T*& p) {
  if (p) p->Release();
  p = nullptr;
}

// COM for the duration of a call; a thread that already has its apartment keeps it.
class ComForCall {
 public:
  ComForCall() : hr_(CoInitializeEx(nullptr, COINIT_MULTITHREADED)) {}
  ~ComForCall() {
    // S_FALSE (COM already initialised in this mode) also counts as success and needs its own
    // CoUninitialize. RPC_E_CHANGED_MODE took no reference, so nothing is given back for it.
    if (SUCCEEDED(hr_)) CoUninitialize();
  }
  bool Usable() const { return SUCCEEDED(hr_) || hr_ == RPC_E_CHANGED_MODE; }
  // A copy would call CoUninitialize a second time for one initialisation.
  ComForCall(const ComForCall&) = delete;
  ComForCall& operator=(const ComForCall&) = delete;

 private:
  HRESULT hr_;
};

std::string HexError(const char* what, HRESULT hr) {
  char text[96];
  std::snprintf(text, sizeof text, "%s (0x%08lX)", what, static_cast<unsigned long>(hr));
  return text;
}

// Gives 0 when the property is missing, null or does not fit a byte: 3 stored as a wider integer
// yields 3, while 300 fails the conversion and yields 0.
uint8_t ByteProperty(IWbemClassObject* object, const wchar_t* name) {
  VARIANT v;
  VariantInit(&v);
  uint8_t out = 0;
  if (SUCCEEDED(object->Get(name, 0, &v, nullptr, nullptr)) &&
      SUCCEEDED(VariantChangeType(&v, &v, 0, VT_UI1)))
    out = v.bVal;
  VariantClear(&v);
  return out;
}

class Win32Firmware : public platform::IFirmware {
 public:
  bool ReadSmbios(platform::SmbiosData& data, std::string& error) override {
    std::string first;
    if (ReadSmbiosFromFirmwareTable(data, first)) return true;
    if (ReadSmbiosFromWmi(data, error)) return true;
    // Both reasons are kept, the firmware call's first, since either source alone could have
    // served.
    error = first + "; " + error;
    return false;
  }
};

}  // namespace

bool ReadSmbiosFromFirmwareTable(platform::SmbiosData& data, std::string& error) {
  data = {};
  auto call = Kernel32Function<GetSystemFirmwareTableFn>("GetSystemFirmwareTable");
  if (!call) {
    error = "GetSystemFirmwareTable not available";
    return false;
  }
  // The table may change size between the two calls (it does not in
  // practice); ask again with the larger size a few times.
  std::vector<uint8_t> block;
  // With no buffer the call returns the size needed, or 0 on failure, which skips the loop.
  UINT size = call(kRsmb, 0, nullptr, 0);
  for (int tries = 0; size > 0 && tries < 3; ++tries) {
    block.assign(size, 0);
    const UINT got = call(kRsmb, 0, block.data(), size);
    if (got == 0) break;
    // A result above the buffer size is the size now needed, not a count of bytes written. With
    // 3000 offered and 3200 returned, the next round allocates 3200; with 2900 returned, the block
    // is cut to 2900.
    if (got <= size) {
      block.resize(got);
      if (platform::SplitRawSmbiosBlock(block.data(), block.size(), data)) return true;
      error = "SMBIOS firmware table malformed";
      return false;
    }
    size = got;
  }
  error = "SMBIOS firmware table not available (" + std::to_string(GetLastError()) + ")";
  return false;
}

bool ReadSmbiosFromWmi(platform::SmbiosData& data, std::string& error) {
  data = {};
  // Declared before the interface pointers and destroyed on return, after the Release calls below,
  // so COM outlives the objects made through it.
  ComForCall com;
  if (!com.Usable()) {
    error = "COM not available";
    return false;
  }
  IWbemLocator* locator = nullptr;
  IWbemServices* services = nullptr;
  IEnumWbemClassObject* rows = nullptr;
  IWbemClassObject* row = nullptr;
  bool ok = false;
  HRESULT hr = CoCreateInstance(kClsidWbemLocator, nullptr, CLSCTX_INPROC_SERVER, kIidWbemLocator,
                                reinterpret_cast<void**>(&locator));
  if (FAILED(hr)) {
    error = HexError("WMI not available", hr);
  } else {
    BSTR space = SysAllocString(L"root\\WMI");
    hr = locator->ConnectServer(space, nullptr, nullptr, nullptr, 0, nullptr, nullptr, &services);
    SysFreeString(space);
    if (FAILED(hr)) error = HexError("WMI namespace root\\WMI not available", hr);
  }
  if (services) {
    // WMI impersonates the caller when it serves the query, so the proxy must allow that level.
    CoSetProxyBlanket(services, RPC_C_AUTHN_WINNT, RPC_C_AUTHZ_NONE, nullptr, RPC_C_AUTHN_LEVEL_CALL,
                      RPC_C_IMP_LEVEL_IMPERSONATE, nullptr, EOAC_NONE);
    BSTR language = SysAllocString(L"WQL");
    BSTR query = SysAllocString(L"SELECT SMBiosData, SmbiosMajorVersion, SmbiosMinorVersion FROM MSSmBios_RawSMBiosTables");
    // Returns before the query has run, so an error in it may only show up at Next.
    hr = services->ExecQuery(language, query, WBEM_FLAG_FORWARD_ONLY | WBEM_FLAG_RETURN_IMMEDIATELY, nullptr,
                             &rows);
    SysFreeString(query);
    SysFreeString(language);
    if (FAILED(hr)) error = HexError("WMI query of the SMBIOS tables failed", hr);
  }
  if (rows) {
    ULONG count = 0;
    hr = rows->Next(kWmiWaitMs, 1, &row, &count);
    // A time-out or an empty result is a success code, hence the checks of count and row besides
    // FAILED.
    if (FAILED(hr) || count == 0 || !row) error = "WMI has no SMBIOS tables";
  }
  if (row) {
    VARIANT v;
    VariantInit(&v);
    hr = row->Get(L"SMBiosData", 0, &v, nullptr, nullptr);
    // Taken before VariantClear, which resets the type to VT_EMPTY, so that the error text can
    // name it.
    const VARTYPE found = v.vt;
    ok = SUCCEEDED(hr) && BytesOfVariant(v, data.table);
    VariantClear(&v);
    if (ok) {
      data.majorVersion = ByteProperty(row, L"SmbiosMajorVersion");
      data.minorVersion = ByteProperty(row, L"SmbiosMinorVersion");
    } else {
      char text[96];
      std::snprintf(text, sizeof text, "WMI SMBIOS data not readable (0x%08lX, type %u)",
                    static_cast<unsigned long>(hr), static_cast<unsigned>(found));
      error = text;
    }
  }
  Release(row);
  Release(rows);
  Release(services);
  Release(locator);
  return ok;
}

bool BytesOfVariant(const VARIANT& value, std::vector<uint8_t>& bytes) {
  bytes.clear();
  if (value.vt != (VT_ARRAY | VT_UI1) || !value.parray || SafeArrayGetDim(value.parray) != 1) return false;
  LONG low = 0, high = -1;
  // An empty array has its upper bound one below its lower and is refused here.
  if (FAILED(SafeArrayGetLBound(value.parray, 1, &low)) || FAILED(SafeArrayGetUBound(value.parray, 1, &high)) ||
      high < low)
    return false;
  void* data = nullptr;
  if (FAILED(SafeArrayAccessData(value.parray, &data))) return false;
  const auto* p = static_cast<const uint8_t*>(data);
  // Bounds are inclusive: 0 to 3 gives 4 bytes. Subtracting as size_t also holds for a negative
  // lower bound, where -2 to 1 gives 4.
  bytes.assign(p, p + (static_cast<size_t>(high) - static_cast<size_t>(low) + 1));
  SafeArrayUnaccessData(value.parray);
  return true;
}

platform::IFirmware& FirmwarePart() {
  static Win32Firmware part;
  return part;
}

}  // namespace vbx::win32
