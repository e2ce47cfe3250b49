// Stand-in for Windows' DISM. Accepts exactly the command lines its driver and
// the driver backup build (always with /English first):
//   /English /?                                    the tool's help
//   /English /online /Export-Driver /?             the export option's help
//   /English /online /Export-Driver /Destination:<folder>
// The export writes a few driver packages into the existing folder, one
// sub-folder each, and prints "Exporting N of M - <inf>: ..." lines as the
// real tool does. Anything else fails with error 87 as the real tool does.
// VBX_STANDIN_MODE: fail (two lines of error 50 at once), hang (the export stops after the
// first package and never ends).
#include <windows.h>

#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include "common/StandinArgs.h"
#include "platform/win32/Win32Text.h"

namespace {

using vbx::win32::Narrow;
using vbx::win32::Widen;
using vbx::standin::PrintOem;

const char* const kBanner =
    "\r\nDeployment Image Servicing and Management tool\r\nVersion: 10.0.26100.1\r\n\r\n";

[[noreturn]] void Error(int code, const std::string& text) {
  PrintOem(std::string(kBanner) + "\r\nError: " + std::to_string(code) + "\r\n\r\n" + text +
           "\r\n\r\nThe DISM log file can be found at C:\\Windows\\Logs\\DISM\\dism.log\r\n");
  std::exit(code);
}

bool Same(const std::string& a, const std::string& b) {
  return CompareStringA(LOCALE_INVARIANT, NORM_IGNORECASE, a.c_str(), -1, b.c_str(), -1) == CSTR_EQUAL;
}

bool WriteText(const std::string& path, const std::string& text) {
  HANDLE h = CreateFileW(Widen(path).c_str(), GENERIC_WRITE, 0, nullptr, CREATE_ALWAYS, 0, nullptr);
  if (h == INVALID_HANDLE_VALUE) return false;
  DWORD written = 0;
  const bool ok = WriteFile(h, text.data(), static_cast<DWORD>(text.size()), &written, nullptr) && written == text.size();
  CloseHandle(h);
  return ok;
}

}  // namespace

int wmain(int argc, wchar_t** argv) {
  vbx::standin::BinaryStdout();
  const std::vector<std::string> a = vbx::standin::Arguments(argc, argv);
  vbx::standin::LogArguments("dism", a);
  const std::string mode = vbx::standin::ModeAsSet();
  if (mode == "fail") {
    // As a DISM that cannot work on this system: two lines only.
    PrintOem("Error: 50\r\nDISM does not support servicing this system (told to fail).\r\n");
    return 50;
  }
  if (a.empty() || !Same(a[0], "/English")) Error(87, "The options must begin with /English.");

  if (a.size() == 2 && a[1] == "/?") {
    PrintOem(std::string(kBanner) +
             "DISM.exe [dism_options] {Imaging_command} [<Imaging_arguments>]\r\n"
             "DISM.exe {/Image:<path_to_offline_image> | /Online} [dism_options]\r\n"
             " {servicing_command} [<servicing_arguments>]\r\n\r\n"
             "DESCRIPTION:\r\n\r\n"
             "  DISM enumerates, installs, uninstalls, configures, and updates features\r\n"
             "  and packages in Windows images.\r\n");
    return 0;
  }
  if (a.size() == 4 && Same(a[1], "/online") && Same(a[2], "/Export-Driver") && a[3] == "/?") {
    PrintOem(std::string(kBanner) +
             "/Export-Driver /Destination:<path_to_destination_folder>\r\n\r\n"
             "  Exports all third-party driver packages from a Windows image to a\r\n"
             "  destination path.\r\n\r\n"
             "    Example:\r\n      DISM.exe /Online /Export-Driver /Destination:C:\\destpath\r\n");
    return 0;
  }
  const std::string destinationOption = "/Destination:";
  if (a.size() == 4 && Same(a[1], "/online") && Same(a[2], "/Export-Driver") &&
      Same(a[3].substr(0, destinationOption.size()), destinationOption)) {
    std::string folder = a[3].substr(destinationOption.size());
    const DWORD attributes = GetFileAttributesW(Widen(folder).c_str());
    if (folder.empty() || attributes == INVALID_FILE_ATTRIBUTES || !(attributes & FILE_ATTRIBUTE_DIRECTORY))
      Error(3, "The system cannot find the path specified.");
    if (folder.back() != '\\') folder += '\\';
    const char* const drivers[] = {"oem0.inf", "oem1.inf", "oem2.inf", "oem3.inf"};
    const char* const classes[] = {"Net", "Display", "MEDIA", "System"};
    const int total = 4;
    PrintOem(std::string(kBanner) + "Image Version: 10.0.19045.1\r\n\r\n");
    for (int i = 0; i < total; ++i) {
      const std::string name = drivers[i];
      const std::string package = folder + name.substr(0, name.size() - 4) + ".inf_amd64_" +
                                  std::to_string(1000 + i) + "\\";
      if (!CreateDirectoryW(Widen(package).c_str(), nullptr) && GetLastError() != ERROR_ALREADY_EXISTS)
        Error(5, "Access is denied.");
      WriteText(package + name, "[Version]\r\nSignature=\"$WINDOWS NT$\"\r\nClass=" + std::string(classes[i]) + "\r\n");
      WriteText(package + name.substr(0, name.size() - 4) + ".sys", "driver binary placeholder\r\n");
      PrintOem("Exporting " + std::to_string(i + 1) + " of " + std::to_string(total) + " - " + name +
               ": The driver package successfully exported.\r\n");
      if (mode == "hang") {
        for (;;) Sleep(1000);
      }
      Sleep(15);
    }
    PrintOem("The operation completed successfully.\r\n");
    return 0;
  }
  std::string options;
  for (size_t i = 1; i < a.size(); ++i) options += (i > 1 ? " " : "") + a[i];
  Error(87, "The " + options + " option is unknown.\r\nFor more information, refer to the help by running DISM.exe /?.");
}
