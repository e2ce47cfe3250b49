// Stand-in for grubinst on simulated disks. Installing writes a grub4dos-like
// MBR into the image: boot code in sector 0 (the partition table kept), the
// previous MBR in sector 1, and in sectors 2-4 the texts the loader code
// carries ("Missing MBR-helper." and "No <boot file>"). Prints nothing on
// success, like the real tool.
//
// Grammar:
//   grubinst --mbr-disable-floppy --boot-prevmbr-first --time-out=<n>
//            [--hot-key=<key> --key-name=<<key>>] --boot-file=<name> [--save=<file>]
//            (hdN) --skip-mbr-test
//   grubinst --restore=<file> (hdN)
//   grubinst --restore-prevmbr (hdN)

#include <windows.h>

#include <cstdlib>
#include <optional>
#include <string>
#include <vector>

#include "common/DiskStandin.h"
#include "platform/win32/Win32Text.h"

using namespace vbx;
using namespace vbx::standin;

namespace {

// Install writes this mark at the very start of sector 0 and GrubInstalled looks for it there. The
// two must stay in step, as the mark decides whether sector 1 may be overwritten and whether
// --restore-prevmbr is accepted.
const std::string kCode = "GRUB4DOS-VBX";
// Writes of boot code stop at this length, so bytes 440 to 511 of sector 0 stay as the disk has
// them on install and on restore.
constexpr size_t kCodeArea = 440;  // boot code before the disk signature and table

int Fail(const std::string& text) {
  Print("grubinst: error: " + text + "\r\n");
  return 1;
}

int Usage(const std::string& why) {
  Print("grubinst: error: bad command line: " + why + "\r\n");
  return 2;
}

bool StartsWith(const std::string& s, const std::string& prefix) {
  return s.compare(0, prefix.size(), prefix) == 0;
}

// At most three digits keeps atoi well inside int, and signs or spaces are refused. On false, n
// keeps its old value.
bool Decimal(const std::string& s, int& n) {
  if (s.empty() || s.size() > 3 || s.find_first_not_of("0123456789") != std::string::npos) return false;
  n = std::atoi(s.c_str());
  return true;
}

std::optional<disk::SimulatedDisk> Disk(const std::string& hd, std::string& error) {
  int n = 0;
  // The length test comes first because back() and size() - 4 need it. For "(hd12)" the size is 6,
  // so substr(3, 2) yields "12".
  if (hd.size() < 5 || !StartsWith(hd, "(hd") || hd.back() != ')' || !Decimal(hd.substr(3, hd.size() - 4), n)) {
    error = "disk must be (hdN): " + hd;
    return std::nullopt;
  }
  return DiskOfNumber(n, error);
}

bool ReadFileBytes(const std::string& file, std::string& out) {
  HANDLE h = CreateFileW(win32::Widen(file).c_str(), GENERIC_READ, FILE_SHARE_READ, nullptr,
                         OPEN_EXISTING, 0, nullptr);
  if (h == INVALID_HANDLE_VALUE) return false;
  out.assign(512, '\0');
  DWORD got = 0;
  // A file shorter than one sector is refused; of a longer one only the first 512 bytes count.
  const bool ok = ReadFile(h, out.data(), 512, &got, nullptr) && got == 512;
  CloseHandle(h);
  return ok;
}

bool WriteFileBytes(const std::string& file, const std::string& bytes) {
  HANDLE h = CreateFileW(win32::Widen(file).c_str(), GENERIC_WRITE, 0, nullptr, CREATE_ALWAYS, 0, nullptr);
  if (h == INVALID_HANDLE_VALUE) return false;
  DWORD written = 0;
  const bool ok = WriteFile(h, bytes.data(), static_cast<DWORD>(bytes.size()), &written, nullptr) &&
                  written == bytes.size();
  CloseHandle(h);
  return ok;
}

// A GPT header starts in sector 1, the same place where Install keeps the previous MBR, so Install
// must ask this before it writes. An image that can't be read there counts as not GPT.
bool IsGpt(const std::string& image) {
  std::string header;
  return disk::ReadImage(image, 512, 8, header) && header == "EFI PART";
}

bool GrubInstalled(const std::string& mbr) { return StartsWith(mbr, kCode); }

// Puts the code of `source` (first 440 bytes) into the disk's MBR.
int PutBackCode(const disk::SimulatedDisk& d, const std::string& source) {
  if (!WriteImageBytes(d.image, 0, source.substr(0, kCodeArea))) return Fail("write failed");
  return 0;
}

int Install(const std::vector<std::string>& args) {
  size_t i = 0;
  // Past the end this gives an empty string, which matches none of the expected words, so a line
  // that is too short ends in Usage without an index check at each step.
  const auto next = [&]() -> std::string { return i < args.size() ? args[i++] : std::string(); };
  if (next() != "--mbr-disable-floppy") return Usage("--mbr-disable-floppy first");
  if (next() != "--boot-prevmbr-first") return Usage("--boot-prevmbr-first expected");
  std::string a = next();
  int timeout = 0;
  // Three digits reach 999, so the upper limit of 255 needs its own test.
  if (!StartsWith(a, "--time-out=") || !Decimal(a.substr(11), timeout) || timeout > 255)
    return Usage("--time-out=<0-255> expected");
  a = next();
  std::string hotkey;
  if (StartsWith(a, "--hot-key=")) {
    hotkey = a.substr(10);
    // "--hot-key=F9" must be followed by exactly "--key-name=<F9>".
    if (hotkey.empty() || next() != "--key-name=<" + hotkey + ">")
      return Usage("--hot-key=K needs --key-name=<K>");
    a = next();
  }
  if (!StartsWith(a, "--boot-file=") || a.size() == 12) return Usage("--boot-file=<name> expected");
  const std::string bootFile = a.substr(12);
  if (bootFile.find_first_of("\\/:") != std::string::npos) return Usage("boot file is a bare name");
  a = next();
  std::string saveFile;
  if (StartsWith(a, "--save=")) {
    saveFile = a.substr(7);
    if (saveFile.empty()) return Usage("--save=<file> expected");
    a = next();
  }
  const std::string hd = a;
  if (next() != "--skip-mbr-test" || i != args.size()) return Usage("(hdN) --skip-mbr-test must end the line");
  std::string error;
  const auto d = Disk(hd, error);
  if (!d) return Fail(error);
  if (IsGpt(d->image)) return Fail("GPT disk not supported");
  std::string mbr;
  if (!disk::ReadImage(d->image, 0, 512, mbr)) return Fail("can't read " + hd);
  // The copy is saved before the first write to the disk, so a failure here leaves the disk as it
  // was.
  if (!saveFile.empty() && !WriteFileBytes(saveFile, mbr)) return Fail("can't write " + saveFile);
  // The previous MBR is kept only when it is not ours already.
  if (!GrubInstalled(mbr) && !WriteImageBytes(d->image, 512, mbr)) return Fail("write failed");
  std::string code = kCode + " timeout=" + std::to_string(timeout) + " hotkey=" + hotkey;
  // The zeros wipe what is left of older boot code, and a text that is too long is cut before it
  // reaches the disk signature.
  code.resize(kCodeArea, '\0');
  // Each text ends in a zero that is added as a char, because a zero inside a literal would end
  // the string there.
  std::string texts = std::string("Missing MBR-helper.") + '\0' + "No " + bootFile + '\0' +
                      "Press " + (hotkey.empty() ? "any key" : hotkey) + '\0';
  // Filling all three sectors (bytes 1024 to 2559) also removes the tail of longer texts from an
  // earlier install.
  texts.resize(3 * 512, '\0');
  if (!WriteImageBytes(d->image, 0, code) || !WriteImageBytes(d->image, 1024, texts))
    return Fail("write failed");
  return 0;
}

int Run(const std::vector<std::string>& args) {
  if (args.empty()) return Usage("nothing to do");
  if (args[0] == "--restore-prevmbr" || StartsWith(args[0], "--restore=")) {
    if (args.size() != 2) return Usage("--restore... (hdN)");
    std::string error;
    const auto d = Disk(args[1], error);
    if (!d) return Fail(error);
    std::string mbr, previous;
    if (!disk::ReadImage(d->image, 0, 512, mbr)) return Fail("can't read " + args[1]);
    if (args[0] == "--restore-prevmbr") {
      // Without our mark in sector 0, sector 1 can't be taken for a saved MBR, so nothing is
      // restored from it.
      if (!GrubInstalled(mbr) || !disk::ReadImage(d->image, 512, 512, previous))
        return Fail("no previous MBR on " + args[1]);
    } else if (!ReadFileBytes(args[0].substr(10), previous)) {
      return Fail("can't read " + args[0].substr(10));
    }
    // Only the boot code of `previous` goes back. Its partition table is ignored, so partitions
    // changed since the install survive.
    if (int e = PutBackCode(*d, previous)) return e;
    // The loader texts go with the grub4dos code.
    WriteImageBytes(d->image, 1024, std::string(3 * 512, '\0'));
    return 0;
  }
  return Install(args);
}

}  // namespace

int wmain(int argc, wchar_t** argv) {
  Start("grubinst");
  return Run(Arguments(argc, argv));
}
