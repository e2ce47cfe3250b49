// Stand-in for the ISO mastering tool. Accepts exactly the three command forms
// its driver builds (boot image paths must exist, the source must be a folder),
// writes a small image whose primary volume descriptor carries "CD001" in
// sector 16 followed by the boot form, the label and the source's file names,
// and prints "Done." as the real tool does at its end.
#include <windows.h>

#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <string>
#include <vector>

#include "common/StandinArgs.h"
#include "platform/win32/Win32Text.h"

namespace {

using vbx::win32::Narrow;
using vbx::win32::Widen;

using vbx::standin::Print;

[[noreturn]] void Fail(const std::string& reason) {
  Print("OSCDIMG stand-in\r\n\r\nERROR: " + reason + "\r\n");
  std::exit(1);
}

bool StartsWith(const std::string& s, const std::string& prefix) { return s.rfind(prefix, 0) == 0; }

bool IsFile(const std::string& path) {
  const DWORD a = GetFileAttributesW(Widen(path).c_str());
  return a != INVALID_FILE_ATTRIBUTES && !(a & FILE_ATTRIBUTE_DIRECTORY);
}

bool IsFolder(const std::string& path) {
  const DWORD a = GetFileAttributesW(Widen(path).c_str());
  return a != INVALID_FILE_ATTRIBUTES && (a & FILE_ATTRIBUTE_DIRECTORY);
}

void ListTree(const std::string& folder, const std::string& prefix, std::string& out) {
  WIN32_FIND_DATAW data;
  HANDLE h = FindFirstFileW(Widen(folder + "\\*").c_str(), &data);
  if (h == INVALID_HANDLE_VALUE) return;
  do {
    const std::string name = Narrow(data.cFileName);
    if (name == "." || name == "..") continue;
    if (data.dwFileAttributes & FILE_ATTRIBUTE_DIRECTORY)
      ListTree(folder + "\\" + name, prefix + name + "\\", out);
    else
      out += prefix + name + "\n";
  } while (FindNextFileW(h, &data));
  FindClose(h);
}

}  // namespace

int wmain(int argc, wchar_t** argv) {
  vbx::standin::BinaryStdout();  // lines end in CR LF as written
  const std::vector<std::string> a = vbx::standin::Arguments(argc, argv);
  if (vbx::standin::ModeAsSet() == "fail") Fail("told to fail");

  // The switches of each form, in the driver's order; then -b / -bootdata,
  // -l, source, image.
  const std::vector<std::string> nt5 = {"-m", "-o", "-h", "-n"};
  const std::vector<std::string> nt6 = {"-m", "-o", "-h", "-u1", "-udfver102"};
  const std::vector<std::string> dual = {"-h", "-m", "-o", "-d", "-g", "-c", "-n"};
  std::string form, boot;
  size_t k = 0;
  auto matches = [&](const std::vector<std::string>& switches) {
    if (a.size() != switches.size() + 4) return false;
    for (size_t i = 0; i < switches.size(); ++i)
      if (a[i] != switches[i]) return false;
    k = switches.size();
    return true;
  };
  if (matches(dual) && StartsWith(a[k], "-bootdata:2#p0,e,b")) {
    const std::string entries = a[k].substr(18);
    const size_t efi = entries.find("#pEF,e,b");
    if (efi == std::string::npos) Fail("Invalid -bootdata option");
    const std::string bios = entries.substr(0, efi), uefi = entries.substr(efi + 8);
    if (!IsFile(bios)) Fail("Could not open boot file " + bios);
    if (!IsFile(uefi)) Fail("Could not open boot file " + uefi);
    form = "dual";
    boot = bios + "|" + uefi;
  } else if ((matches(nt6) || matches(nt5)) && StartsWith(a[k], "-b") && a[k].size() > 2 &&
             !StartsWith(a[k], "-bootdata")) {
    form = a.size() == nt6.size() + 4 ? "nt6" : "nt5";
    boot = a[k].substr(2);
    if (!IsFile(boot)) Fail("Could not open boot sector file " + boot);
  } else {
    Fail("Unknown or misplaced option");
  }
  if (!StartsWith(a[k + 1], "-l")) Fail("Missing label option");
  const std::string label = a[k + 1].substr(2);
  const std::string source = a[k + 2], image = a[k + 3];
  if (!source.empty() && source.back() == '\\') Fail("Source path must not end with a backslash");
  if (!IsFolder(source)) Fail("Could not open source directory " + source);

  std::string files;
  ListTree(source, "", files);
  std::string bytes(36870, '\0');
  std::string descriptor = std::string("\x01") + "CD001";
  bytes.replace(32768, descriptor.size(), descriptor);
  const std::string info = "form=" + form + "\nboot=" + boot + "\nlabel=" + label + "\n" + files;
  bytes += info;
  std::ofstream out(Widen(image).c_str(), std::ios::binary | std::ios::trunc);
  out << bytes;
  if (!out) Fail("Could not create image file " + image);
  out.close();
  Print("OSCDIMG stand-in\r\n\r\nScanning source tree\r\nWriting " + image + "\r\n\r\nDone.\r\n");
  return 0;
}
