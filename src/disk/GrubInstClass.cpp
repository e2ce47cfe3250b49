/*
 * Edits the boot menu held at the end of a loader file, and runs grubinst to install or restore a
 * disk's MBR. A menu edit reads the text from its mark to the end of the file into lines, changes
 * the lines and writes them back at the same offset, so the bytes before the mark stay as they
 * were. The MBR check reads the disk itself and does not need the tool.
 */
#include "disk/GrubInstClass.h"

#include "payload/PayloadDigest.h"
#include "core/AppConfig.h"
#include "core/Path.h"
#include "core/Runner.h"
#include "core/TextHelpers.h"
#include "platform/Disks.h"
#include "platform/Platform.h"

namespace vbx::disk {

namespace {

constexpr const char* kMenuMark = "timeout 0";
// The length of kMenuMark; the two must change together.
constexpr size_t kMenuMarkLength = 9;
// Five sectors of 512 bytes, a whole number of sectors as raw disk reads need.
constexpr size_t kMbrAreaBytes = 2560;

bool IsTitleLine(const std::string& line) {
  // The blank after "title" counts: "  TITLE Windows" starts an entry, while "titles" or a bare
  // "title" does not.
  return path::LowerAscii(Trim(line)).rfind("title ", 0) == 0;
}

bool ReadWhole(platform::IFile& file, uint64_t from, uint64_t count, std::string& out) {
  out.assign(static_cast<size_t>(count), '\0');
  if (!file.Seek(from)) return false;
  size_t done = 0;
  // One Read may return fewer bytes than asked, so reading goes on until the buffer is full; an
  // end of file before that is a failure.
  while (done < out.size()) {
    const int64_t n = file.Read(out.data() + done, out.size() - done);
    if (n <= 0) return false;
    done += static_cast<size_t>(n);
  }
  return true;
}

bool ContainsNoCase(const std::string& text, const std::string& part) {
  return path::LowerAscii(text).find(path::LowerAscii(part)) != std::string::npos;
}

}  // namespace

bool ReadEmbeddedMenu(const std::string& file, EmbeddedMenu& menu) {
  menu = {};
  auto f = platform::Files().Open(file, platform::OpenMode::ReadShared);
  if (!f) return false;
  const auto size = f->Size();
  if (!size || *size < kMenuMarkLength) return false;
  std::string whole;
  if (!ReadWhole(*f, 0, *size, whole)) return false;
  // The first match counting back from the end: the last occurrence.
  const size_t at = whole.rfind(kMenuMark);
  if (at == std::string::npos) return false;
  menu.start = at;
  const std::string text = whole.substr(at);
  size_t from = 0;
  while (true) {
    const size_t end = text.find('\n', from);
    // "timeout 0\ntitle A\n" and the same text without its final newline both give two lines. A
    // "\r" stays at the end of its line, so it is written back unchanged.
    if (end == std::string::npos) {
      // Text after the last "\n" is a line too; a final "\n" ends the last line.
      if (from < text.size()) menu.lines.push_back(text.substr(from));
      break;
    }
    menu.lines.push_back(text.substr(from, end - from));
    from = end + 1;
  }
  return true;
}

// menu.start must come from ReadEmbeddedMenu on the same file. Each line gets a "\n", so a last
// line that had none gains one. Pass cut when the menu may have become shorter: otherwise the end
// of the old text would remain after the new one.
bool WriteEmbeddedMenu(const std::string& file, const EmbeddedMenu& menu, bool cut) {
  auto f = platform::Files().Open(file, platform::OpenMode::ReadWriteExisting);
  if (!f || !f->Seek(menu.start)) return false;
  std::string text;
  for (const auto& line : menu.lines) text += line + "\n";
  if (!f->Write(text.data(), text.size())) return false;
  return !cut || f->Truncate();
}

void RemoveEntryLines(std::vector<std::string>& lines, int entry) {
  // Entries count from 1: the header (seen as "entry 0") is never removed.
  if (entry < 1) return;
  int seen = 0;
  size_t i = 0;
  while (i < lines.size()) {
    if (IsTitleLine(lines[i])) {
      ++seen;
      if (seen > entry) break;
    }
    // Drops the entry's title and all lines up to the next title. With "timeout 0", "title A",
    // "x", "title B" and entry 1, "timeout 0" and "title B" remain. The index stays put after an
    // erase because the next line has moved into its place.
    if (seen == entry)
      lines.erase(lines.begin() + static_cast<std::ptrdiff_t>(i));
    else
      ++i;
  }
}

void InsertPasswordLines(std::vector<std::string>& lines, const std::string& password, int entry) {
  // Goes second, so that the line with the mark stays first and the menu is still found at the
  // same offset next time.
  lines.insert(lines.begin() + (lines.empty() ? 0 : 1), "password=" + password);
  int seen = 0;
  for (size_t i = 0; i < lines.size(); ++i) {
    if (!IsTitleLine(lines[i])) continue;
    // Entries count from 1, as in RemoveEntryLines. With 0, or a number past the last title, only
    // the password near the top is added.
    if (++seen == entry) {
      lines.insert(lines.begin() + static_cast<std::ptrdiff_t>(i) + 1, "\tpassword=" + password);
      return;
    }
  }
}

bool MbrAreaHasGrub(const std::string& bytes, const std::string& loaderName) {
  // Both texts must be present, in any case; one alone is not taken as a match.
  return ContainsNoCase(bytes, "Missing MBR-helper.") && ContainsNoCase(bytes, "No " + loaderName);
}

TGrubInstClass::TGrubInstClass(TAppConfig& config)
    : ToolPath(config.ToolDir + "grubinst.exe"), config_(config) {}

bool TGrubInstClass::VerifyTool() {
  if (VerifyFile(config_, ToolPath)) return true;
  LastError = "File verify error";
  return false;
}

bool TGrubInstClass::RunTool(const std::string& commandLine) {
  std::string output;
  const bool ran = RunCaptured(commandLine, output, "");
  // Success means silence: any output at all counts as a failure and becomes the error text.
  if (ran && output.empty()) return true;
  LastError = output;
  return false;
}

bool TGrubInstClass::InstallMBR(int disk, const std::string& bootFile, const std::string& saveFile,
                                const std::string& hotkey, uint8_t timeoutSeconds) {
  if (!VerifyTool()) return false;
  std::string hotkeyPart;
  // A hotkey of F9 gives --hot-key=F9 --key-name="<F9>"; when empty, both switches are left out.
  if (!hotkey.empty()) hotkeyPart = " --hot-key=" + hotkey + " --key-name=\"<" + hotkey + ">\"";
  std::string savePart;
  if (!saveFile.empty() && platform::Files().FileExists(saveFile))
    savePart = " --save=\"" + saveFile + "\"";
  const std::string line = "\"" + ToolPath + "\" --mbr-disable-floppy --boot-prevmbr-first --time-out=" +
                           std::to_string(timeoutSeconds) + hotkeyPart +
                           " --boot-file=" + path::ExtractFileName(bootFile) + savePart + " (hd" +
                           std::to_string(disk) + ") --skip-mbr-test";
  return RunTool(line);
}

bool TGrubInstClass::RestoreMBR(int disk, const std::string& saveFile) {
  if (!VerifyTool()) return false;
  const std::string hd = "(hd" + std::to_string(disk) + ")";
  // The saved copy is used if it exists; otherwise the tool is told to restore the previous MBR by
  // itself.
  if (!saveFile.empty() && platform::Files().FileExists(saveFile))
    return RunTool("\"" + ToolPath + "\" --restore=\"" + saveFile + "\" " + hd);
  return RunTool("\"" + ToolPath + "\" --restore-prevmbr " + hd);
}

bool TGrubInstClass::IsGrubMBRInstalled(int bootDisk) {
  if (bootDisk < 0) return false;
  // Through the disk seam, so that a simulated disk answers like a real one.
  uint32_t error = 0;
  auto device = platform::Disks().Open("\\\\.\\PhysicalDrive" + std::to_string(bootDisk),
                                       platform::DeviceAccess::Read, error);
  if (!device) return false;
  const auto bytes = device->ReadBytes(0, kMbrAreaBytes, error);
  if (!bytes || bytes->size() < kMbrAreaBytes) return false;
  return MbrAreaHasGrub(*bytes, config_.GrubLoaderName);
}

bool TGrubInstClass::RemoveMenuEntry(const std::string& loaderFile, int entry) {
  EmbeddedMenu menu;
  if (!ReadEmbeddedMenu(loaderFile, menu)) return false;
  RemoveEntryLines(menu.lines, entry);
  // Removing lines shortens the menu, so the file is cut after it. An entry that does not exist
  // changes no line, yet the file is still rewritten and the result is true.
  return WriteEmbeddedMenu(loaderFile, menu, /*cut=*/true);
}

bool TGrubInstClass::SetMenuPassword(const std::string& loaderFile, const std::string& password,
                                     int entry) {
  // Refused before the file is opened, so no bare "password=" line is ever written.
  if (password.empty()) return false;
  EmbeddedMenu menu;
  if (!ReadEmbeddedMenu(loaderFile, menu)) return false;
  InsertPasswordLines(menu.lines, password, entry);
  // Needs no cut: lines are only added, so the new text covers the whole old menu and runs past
  // its end.
  return WriteEmbeddedMenu(loaderFile, menu, /*cut=*/false);
}

}  // namespace vbx::disk
