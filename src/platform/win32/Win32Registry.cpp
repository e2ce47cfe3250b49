// Read-only registry access, optionally in the 64-bit view.
#include <windows.h>

#include <memory>

#include "platform/win32/Win32Parts.h"
#include "platform/win32/Win32Text.h"
#include "platform/win32/Win32Util.h"

#ifndef KEY_WOW64_64KEY
// For SDK headers that do not define the flag.
#define KEY_WOW64_64KEY 0x0100
#endif

namespace vbx::win32 {
namespace {

// Owns one open key and closes it on destruction. A failed open shows only as a null get(), so
// callers test that before use.
class Key {
 public:
  Key(platform::RegRoot root, const std::string& path, bool view64, bool write = false) {
    // Writing also asks for read access. Without view64 no view flag is passed, and the process
    // gets its default view.
    REGSAM access = (write ? KEY_READ | KEY_WRITE : KEY_READ) | (view64 ? KEY_WOW64_64KEY : 0);
    // Opening for writing creates the key, and missing parents, when the path does not exist;
    // opening for reading never creates anything.
    LONG r = write ? RegCreateKeyExW(RootKey(root), Widen(path).c_str(), 0, nullptr, 0, access,
                                     nullptr, &key_, nullptr)
                   : RegOpenKeyExW(RootKey(root), Widen(path).c_str(), 0, access, &key_);
    // Keeps the destructor from closing a handle that was not opened.
    if (r != ERROR_SUCCESS) key_ = nullptr;
  }
  ~Key() {
    if (key_) RegCloseKey(key_);
  }
  HKEY get() const { return key_; }

 private:
  HKEY key_ = nullptr;
};

// Holds no state: calls that need an open key open their own and close it before returning.
// Failures appear as nullopt, false or an empty list, without the reason.
class Win32Registry : public platform::IRegistry {
 public:
  bool KeyExists(platform::RegRoot root, const std::string& path, bool view64) override {
    // The temporary closes the key at the end of the statement. A key that exists but may not be
    // read also gives false.
    return Key(root, path, view64).get() != nullptr;
  }

  // Asks for the size first, then for the data. REG_EXPAND_SZ text comes back with its variables
  // unexpanded, and other types give nullopt.
  std::optional<std::string> ReadString(platform::RegRoot root, const std::string& path,
                                        const std::string& name, bool view64) override {
    Key key(root, path, view64);
    if (!key.get()) return std::nullopt;
    std::wstring wname = Widen(name);
    DWORD type = 0, bytes = 0;
    if (RegQueryValueExW(key.get(), wname.c_str(), nullptr, &type, nullptr, &bytes) !=
            ERROR_SUCCESS ||
        (type != REG_SZ && type != REG_EXPAND_SZ))
      return std::nullopt;
    // Stored strings need not end in a null, so one zero character is added. "ab" stored without
    // one is 4 bytes and gets 4 / 2 + 1 = 3 characters, the last staying zero.
    std::wstring value(bytes / sizeof(wchar_t) + 1, L'\0');
    bytes = static_cast<DWORD>(value.size() * sizeof(wchar_t));
    // If the value has grown past the buffer since the first query, this fails and the result is
    // nullopt.
    if (RegQueryValueExW(key.get(), wname.c_str(), nullptr, &type,
                         reinterpret_cast<BYTE*>(value.data()), &bytes) != ERROR_SUCCESS)
      return std::nullopt;
    // Cuts at the first null, dropping the stored terminator and the spare character.
    value.resize(wcsnlen(value.c_str(), value.size()));
    return Narrow(value);
  }

  std::optional<uint32_t> ReadDword(platform::RegRoot root, const std::string& path,
                                    const std::string& name, bool view64) override {
    Key key(root, path, view64);
    if (!key.get()) return std::nullopt;
    DWORD type = 0, value = 0, bytes = sizeof value;
    // The buffer holds four bytes, so longer data fails the call; four bytes of another type, such
    // as REG_BINARY, are refused by the type check.
    if (RegQueryValueExW(key.get(), Widen(name).c_str(), nullptr, &type,
                         reinterpret_cast<BYTE*>(&value), &bytes) != ERROR_SUCCESS ||
        type != REG_DWORD)
      return std::nullopt;
    return value;
  }

  std::vector<std::string> SubKeys(platform::RegRoot root, const std::string& path,
                                   bool view64) override {
    std::vector<std::string> names;
    // Owns the key only when a path was opened. For an empty path the predefined root handle is
    // used, and that one is not closed here.
    std::unique_ptr<Key> opened;
    HKEY key = RootKey(root);
    if (!path.empty()) {
      opened = std::make_unique<Key>(root, path, view64);
      key = opened->get();
      if (!key) return names;
    }
    DWORD count = 0, longest = 0;
    if (RegQueryInfoKeyW(key, nullptr, nullptr, nullptr, &count, &longest, nullptr, nullptr,
                         nullptr, nullptr, nullptr, nullptr) != ERROR_SUCCESS)
      return names;
    // The longest length leaves out the terminator: for 8 characters the buffer needs 9.
    std::wstring name(longest + 1, L'\0');
    for (DWORD i = 0; i < count; ++i) {
      // Goes in as the capacity with terminator and comes out as the length without it, so it must
      // be set again for each key.
      DWORD length = static_cast<DWORD>(name.size());
      const LONG r = RegEnumKeyExW(key, i, name.data(), &length, nullptr, nullptr, nullptr, nullptr);
      if (r == ERROR_NO_MORE_ITEMS) break;
      // A key added meanwhile may be longer than the longest one counted: skip it.
      if (r != ERROR_SUCCESS) continue;
      names.push_back(Narrow(std::wstring(name.data(), length)));
    }
    return names;
  }

  // Works like SubKeys, but on the value counters; the null arguments to RegEnumValueW leave out
  // type and data, so only names are read.
  std::vector<std::string> ValueNames(platform::RegRoot root, const std::string& path,
                                      bool view64) override {
    std::vector<std::string> names;
    Key key(root, path, view64);
    if (!key.get()) return names;
    DWORD count = 0, longest = 0;
    if (RegQueryInfoKeyW(key.get(), nullptr, nullptr, nullptr, nullptr, nullptr, nullptr, &count,
                         &longest, nullptr, nullptr, nullptr) != ERROR_SUCCESS)
      return names;
    std::wstring name(longest + 1, L'\0');
    for (DWORD i = 0; i < count; ++i) {
      DWORD length = static_cast<DWORD>(name.size());
      const LONG r = RegEnumValueW(key.get(), i, name.data(), &length, nullptr, nullptr, nullptr, nullptr);
      if (r == ERROR_NO_MORE_ITEMS) break;
      if (r != ERROR_SUCCESS) continue;
      names.push_back(Narrow(std::wstring(name.data(), length)));
    }
    return names;
  }

  bool CreateKey(platform::RegRoot root, const std::string& path, bool view64) override {
    // Also true when the key was there already, since creating an existing key opens it.
    return Key(root, path, view64, true).get() != nullptr;
  }

  bool WriteString(platform::RegRoot root, const std::string& path, const std::string& name,
                   const std::string& value, bool view64) override {
    Key key(root, path, view64, true);
    if (!key.get()) return false;
    std::wstring w = Widen(value);
    // The size is in bytes and includes the terminator: "ab" is stored as (2 + 1) * 2 = 6 bytes.
    return RegSetValueExW(key.get(), Widen(name).c_str(), 0, REG_SZ,
                          reinterpret_cast<const BYTE*>(w.c_str()),
                          static_cast<DWORD>((w.size() + 1) * sizeof(wchar_t))) == ERROR_SUCCESS;
  }

  bool WriteExpandString(platform::RegRoot root, const std::string& path, const std::string& name,
                         const std::string& value, bool view64) override {
    Key key(root, path, view64, true);
    if (!key.get()) return false;
    std::wstring w = Widen(value);
    // Differs from WriteString only in the type, which tells readers that %NAME% references in the
    // text are to be expanded.
    return RegSetValueExW(key.get(), Widen(name).c_str(), 0, REG_EXPAND_SZ,
                          reinterpret_cast<const BYTE*>(w.c_str()),
                          static_cast<DWORD>((w.size() + 1) * sizeof(wchar_t))) == ERROR_SUCCESS;
  }

  bool WriteDword(platform::RegRoot root, const std::string& path, const std::string& name,
                  uint32_t value, bool view64) override {
    Key key(root, path, view64, true);
    if (!key.get()) return false;
    DWORD v = value;
    return RegSetValueExW(key.get(), Widen(name).c_str(), 0, REG_DWORD,
                          reinterpret_cast<const BYTE*>(&v), sizeof v) == ERROR_SUCCESS;
  }

  bool DeleteValue(platform::RegRoot root, const std::string& path, const std::string& name,
                   bool view64) override {
    Key key(root, path, view64, true);
    // False when the value does not exist, as well as when the key cannot be opened for writing.
    return key.get() && RegDeleteValueW(key.get(), Widen(name).c_str()) == ERROR_SUCCESS;
  }

  bool DeleteKey(platform::RegRoot root, const std::string& path, bool view64) override {
    // RegDeleteKeyExW (with the view) is newer than XP: look it up.
    using Fn = LONG(WINAPI*)(HKEY, LPCWSTR, REGSAM, DWORD);
    // The library is already loaded for the other registry calls, and GetModuleHandleW adds no
    // reference, so there is nothing to free.
    HMODULE advapi = GetModuleHandleW(L"advapi32.dll");
    auto deleteEx = advapi ? reinterpret_cast<Fn>(reinterpret_cast<void*>(
                                 GetProcAddress(advapi, "RegDeleteKeyExW")))
                           : nullptr;
    // Neither delete call removes a key that still has subkeys; callers must delete those first.
    if (deleteEx)
      return deleteEx(RootKey(root), Widen(path).c_str(), view64 ? KEY_WOW64_64KEY : 0, 0) ==
             ERROR_SUCCESS;
    return RegDeleteKeyW(RootKey(root), Widen(path).c_str()) == ERROR_SUCCESS;
  }

  // Mounts the hive file as a key directly under HKEY_LOCAL_MACHINE, where it stays until
  // UnloadHive. Windows requires the backup and restore privileges to be enabled, which is not
  // done here.
  bool LoadHive(const std::string& mountName, const std::string& file) override {
    return RegLoadKeyW(HKEY_LOCAL_MACHINE, Widen(mountName).c_str(), Widen(file).c_str()) ==
           ERROR_SUCCESS;
  }

  // Fails while any handle into the hive is open. The methods above close theirs before returning,
  // so they do not hold it.
  bool UnloadHive(const std::string& mountName) override {
    return RegUnLoadKeyW(HKEY_LOCAL_MACHINE, Widen(mountName).c_str()) == ERROR_SUCCESS;
  }
};

}  // namespace

// Built on the first call and shared by later callers, who must not delete it.
platform::IRegistry& RegistryPart() {
  static Win32Registry instance;
  return instance;
}

}  // namespace vbx::win32
