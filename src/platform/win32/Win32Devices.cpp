/*
 * Lists the devices that SetupAPI reports as present and copies four registry properties of each
 * into a platform record. A driver information file, when given, narrows the list to its device
 * class; without one, all classes are taken. For each property, ReadProperty fetches the raw bytes
 * and sorts them by registry type into a DeviceProperty, which platform::DevicePropertyText turns
 * into the stored text. A property that cannot be read becomes a Failed value and does not end the
 * listing.
 */
#include "platform/win32/Win32Devices.h"

#include <windows.h>
#include <setupapi.h>

#include <algorithm>
#include <vector>

#include "platform/win32/Win32Text.h"

namespace vbx::win32 {
namespace {

using platform::DeviceProperty;

// Characters of a device class name (MAX_CLASS_NAME_LEN of the DDK).
constexpr DWORD kClassNameChars = 32;

// The wide characters of a property's data, without what follows its end.
std::wstring_view WideData(const std::vector<BYTE>& data, DWORD size) {
  // The division drops an odd trailing byte: 7 bytes give 3 characters.
  return std::wstring_view(reinterpret_cast<const wchar_t*>(data.data()), size / sizeof(wchar_t));
}

DeviceProperty ReadProperty(HDEVINFO set, SP_DEVINFO_DATA& device, DWORD property) {
  DeviceProperty result;
  std::vector<BYTE> data(512);
  DWORD type = 0, size = 0;
  // Starts with 512 bytes and grows to the size the call asks for, so a 700-byte value succeeds on
  // the second try. The size check makes each retry use a larger buffer; any other error ends as
  // Failed with its code in value.
  while (!SetupDiGetDeviceRegistryPropertyW(set, &device, property, &type, data.data(),
                                            static_cast<DWORD>(data.size()), &size)) {
    const DWORD error = GetLastError();
    if (error == ERROR_INSUFFICIENT_BUFFER && size > data.size()) {
      data.resize(size);
      continue;
    }
    result.kind = DeviceProperty::Kind::Failed;
    result.value = error;
    return result;
  }
  size = std::min<DWORD>(size, static_cast<DWORD>(data.size()));
  switch (type) {
    case REG_SZ:
    case REG_EXPAND_SZ: {
      std::wstring_view text = WideData(data, size);
      text = text.substr(0, text.find(L'\0'));
      result.kind = DeviceProperty::Kind::Text;
      result.items.push_back(Narrow(text));
      break;
    }
    case REG_MULTI_SZ: {
      // Items end with a NUL each; an empty item ends the list.
      std::wstring_view rest = WideData(data, size);
      result.kind = DeviceProperty::Kind::MultiText;
      while (!rest.empty() && rest.front() != L'\0') {
        const size_t end = rest.find(L'\0');
        result.items.push_back(Narrow(rest.substr(0, end)));
        // Without a closing NUL the item ran to the end of the data. Going on would compute npos +
        // 1, which wraps to 0, and the loop would never advance.
        if (end == std::wstring_view::npos) break;
        rest.remove_prefix(end + 1);
      }
      break;
    }
    case REG_DWORD:
      if (size >= sizeof(DWORD)) {
        result.kind = DeviceProperty::Kind::Number;
        result.value = *reinterpret_cast<const DWORD*>(data.data());
        break;
      }
      // Data shorter than a DWORD is reported as Unsupported, with the type code in value.
      [[fallthrough]];
    default:
      result.kind = DeviceProperty::Kind::Unsupported;
      result.value = type;
      break;
  }
  return result;
}

class SetupApiDevices : public platform::IDeviceSource {
 public:
  bool PresentDevices(const std::string& infFile, std::vector<platform::DeviceProperties>& devices,
                      std::string& error) override {
    devices.clear();
    GUID classGuid{};
    const bool byClass = !infFile.empty();
    if (byClass) {
      wchar_t className[kClassNameChars] = {};
      if (!SetupDiGetINFClassW(Widen(infFile).c_str(), &classGuid, className, kClassNameChars, nullptr)) {
        error = "Driver information file has no class: " + SystemMessage(GetLastError());
        return false;
      }
    }
    HDEVINFO set = SetupDiGetClassDevsW(byClass ? &classGuid : nullptr, nullptr, nullptr,
                                        DIGCF_PRESENT | (byClass ? 0 : DIGCF_ALLCLASSES));
    if (set == INVALID_HANDLE_VALUE) {
      error = "Device list unavailable: " + SystemMessage(GetLastError());
      return false;
    }
    SP_DEVINFO_DATA device{};
    // SetupAPI rejects the structure unless its size is set before the call.
    device.cbSize = sizeof device;
    for (DWORD index = 0; SetupDiEnumDeviceInfo(set, index, &device); ++index) {
      platform::DeviceProperties p;
      p.description = platform::DevicePropertyText(ReadProperty(set, device, SPDRP_DEVICEDESC));
      p.friendlyName = platform::DevicePropertyText(ReadProperty(set, device, SPDRP_FRIENDLYNAME));
      p.hardwareIds = platform::DevicePropertyText(ReadProperty(set, device, SPDRP_HARDWAREID));
      p.compatibleIds = platform::DevicePropertyText(ReadProperty(set, device, SPDRP_COMPATIBLEIDS));
      devices.push_back(std::move(p));
    }
    SetupDiDestroyDeviceInfoList(set);
    return true;
  }
};

}  // namespace

std::unique_ptr<platform::IDeviceSource> NewSetupApiDevices() { return std::make_unique<SetupApiDevices>(); }

}  // namespace vbx::win32
