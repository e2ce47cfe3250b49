// Stand-in for the personalisation editor. It takes the working copies from
// the user data folder (%APPDATA%\Veltrobox\) and writes what the make
// procedures read from its Custom\ folder: Desk.jpg (from Desk.tmp), MESSAGE
// (from MSG), MENU.LST and MYSET. Every item named in VBX_DIY_DESELECT
// (names separated by ",") is written into MYSET as de-selected ("=0").
//
// Grammar: Diy.exe with no arguments.
// Exit codes: 0 written; 2 bad command line or working copies missing;
// 1 when told to fail (VBX_STANDIN_MODE).

#include <windows.h>

#include <string>
#include <vector>

#include "common/DiskStandin.h"
#include "platform/win32/Win32Text.h"

using namespace vbx;
using namespace vbx::standin;

namespace {

std::string Variable(const wchar_t* name) {
  wchar_t buffer[4096] = {};
  const DWORD got = GetEnvironmentVariableW(name, buffer, 4096);
  if (got == 0 || got >= 4096) return {};
  return win32::Narrow(buffer);
}

int Fatal(const std::string& text) {
  Print("Diy: " + text + "\r\n");
  return 2;
}

// Writes `value` for every item named in `names` (separated by ",").
bool WriteSelection(const std::string& names, const wchar_t* value, const std::string& file) {
  size_t start = 0;
  while (start < names.size()) {
    size_t comma = names.find(',', start);
    if (comma == std::string::npos) comma = names.size();
    const std::string name = names.substr(start, comma - start);
    if (!name.empty() && !WritePrivateProfileStringW(L"Veltrobox", win32::Widen(name).c_str(), value,
                                                     win32::Widen(file).c_str()))
      return false;
    start = comma + 1;
  }
  return true;
}

}  // namespace

int wmain(int argc, wchar_t** argv) {
  Start("Diy");
  if (!Arguments(argc, argv).empty()) return Fatal("bad command line");
  const std::string appData = Variable(L"APPDATA");
  if (appData.empty()) return Fatal("no APPDATA folder");
  const std::string user = appData + "\\Veltrobox\\";
  const std::string custom = user + "Custom\\";

  const std::pair<const char*, const char*> copies[] = {
      {"Desk.tmp", "Desk.jpg"}, {"MSG", "MESSAGE"}, {"MENU.LST", "MENU.LST"}, {"MYSET", "MYSET"}};
  for (const auto& copy : copies) {
    if (GetFileAttributesW(win32::Widen(user + copy.first).c_str()) == INVALID_FILE_ATTRIBUTES)
      return Fatal(std::string("working copy missing: ") + copy.first);
  }
  CreateDirectoryW(win32::Widen(custom).c_str(), nullptr);
  for (const auto& [from, to] : copies) {
    if (!CopyFileW(win32::Widen(user + from).c_str(), win32::Widen(custom + to).c_str(), FALSE))
      return Fatal(std::string("cannot write ") + to);
  }
  if (!WriteSelection(Variable(L"VBX_DIY_DESELECT"), L"0", custom + "MYSET") ||
      !WriteSelection(Variable(L"VBX_DIY_SELECT"), L"1", custom + "MYSET"))
    return Fatal("cannot write MYSET");
  Print("Diy: personalisation saved\r\n");
  return 0;
}
