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
#include <fcntl.h>
#include <io.h>
#include <windows.h>

#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include "platform/win32/Win32Text.h"

namespace {

using vbx::win32::Narrow;
using vbx::win32::Widen;

// Console output in the OEM code page, as a console tool's output reaches a pipe.
void Print(const std::string& text) {
  const std::wstring wide = Widen(text);
  std::string bytes;
  if (!wide.empty()) {
    const int size = WideCharToMultiByte(CP_OEMCP, 0, wide.data(), static_cast<int>(wide.size()), nullptr, 0, nullptr, nullptr);
    bytes.resize(size > 0 ? size : 0);
    if (size > 0)
      WideCharToMultiByte(CP_OEMCP, 0, wide.data(), static_cast<int>(wide.size()), bytes.data(), size, nullptr, nullptr);
  }
  std::fwrite(bytes.data(), 1, bytes.size(), stdout);
  std::fflush(stdout);
}

const char* const kBanner =
    "\r\nDeployment Image Servicing and Management tool\r\nVersion: 10.0.26100.1\r\n\r\n";

[[noreturn]] void Error(int code, const std::string& text) {
  Print(std::string(kBanner) + "\r\nError: " + std::to_string(code) + "\r\n\r\n" + text +
        "\r\n\r\nThe DISM log file can be found at C:\\Windows\\Logs\\DISM\\dism.log\r\n");
  std::exit(code);
}

std::string Mode() {
  wchar_t buffer[64] = {};
  if (!GetEnvironmentVariableW(L"VBX_STANDIN_MODE", buffer, 64)) return {};
  return Narrow(buffer);
}

void AppendLog(const std::string& line) {
  wchar_t file[1024] = {};
  if (!GetEnvironmentVariableW(L"VBX_STANDIN_LOG", file, 1024)) return;
  HANDLE h = CreateFileW(file, FILE_APPEND_DATA, FILE_SHARE_READ, nullptr, OPEN_ALWAYS, 0, nullptr);
  if (h == INVALID_HANDLE_VALUE) return;
  const std::string text = line + "\r\n";
  DWORD written = 0;
  WriteFile(h, text.data(), static_cast<DWORD>(text.size()), &written, nullptr);
  CloseHandle(h);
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
  _setmode(_fileno(stdout), _O_BINARY);
  std::vector<std::string> a;
  for (int i = 1; i < argc; ++i) a.push_back(Narrow(argv[i]));
  std::string line = "dism";
  for (const auto& arg : a) line += " [" + arg + "]";
  AppendLog(line);
  const std::string mode = Mode();
  if (mode == "fail") {
    // As a DISM that cannot work on this system: two lines only.
    Print("Error: 50\r\nDISM does not support servicing this system (told to fail).\r\n");
    return 50;
  }
  if (a.empty() || !Same(a[0], "/English")) Error(87, "The options must begin with /English.");

  if (a.size() == 2 && a[1] == "/?") {
    Print(std::string(kBanner) +
          "DISM.exe [dism_options] {Imaging_command} [<Imaging_arguments>]\r\n"
          "DISM.exe {/Image:<path_to_offline_image> | /Online} [dism_options]\r\n"
          " {servicing_command} [<servicing_arguments>]\r\n\r\n"
          "DESCRIPTION:\r\n\r\n"
          "  DISM enumerates, installs, uninstalls, configures, and updates features\r\n"
          "  and packages in Windows images.\r\n");
    return 0;
  }
  if (a.size() == 4 && Same(a[1], "/online") && Same(a[2], "/Export-Driver") && a[3] == "/?") {
    Print(std::string(kBanner) +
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
    Print(std::string(kBanner) + "Image Version: 10.0.19045.1\r\n\r\n");
    for (int i = 0; i < total; ++i) {
      const std::string name = drivers[i];
      const std::string package = folder + name.substr(0, name.size() - 4) + ".inf_amd64_" +
                                  std::to_string(1000 + i) + "\\";
      if (!CreateDirectoryW(Widen(package).c_str(), nullptr) && GetLastError() != ERROR_ALREADY_EXISTS)
        Error(5, "Access is denied.");
      WriteText(package + name, "[Version]\r\nSignature=\"$WINDOWS NT$\"\r\nClass=" + std::string(classes[i]) + "\r\n");
      WriteText(package + name.substr(0, name.size() - 4) + ".sys", "driver binary placeholder\r\n");
      Print("Exporting " + std::to_string(i + 1) + " of " + std::to_string(total) + " - " + name +
            ": The driver package successfully exported.\r\n");
      if (mode == "hang") {
        for (;;) Sleep(1000);
      }
      Sleep(15);
    }
    Print("The operation completed successfully.\r\n");
    return 0;
  }
  std::string options;
  for (size_t i = 1; i < a.size(); ++i) options += (i > 1 ? " " : "") + a[i];
  Error(87, "The " + options + " option is unknown.\r\nFor more information, refer to the help by running DISM.exe /?.");
}
