#include "disk/FbinstClass.h"

#include <cstdlib>

#include "payload/PayloadDigest.h"
#include "core/AppConfig.h"
#include "core/FileHelpers.h"
#include "core/Path.h"
#include "core/Runner.h"
#include "core/TextHelpers.h"
#include "platform/Clock.h"

namespace vbx::disk {

namespace {

constexpr const char* kVerifyError = "File verify error";

bool ContainsNoCase(const std::string& text, const std::string& part) {
  return path::LowerAscii(text).find(path::LowerAscii(part)) != std::string::npos;
}

// The value of the first "name: value" line whose name is `name` (any case).
bool FindValue(const std::string& text, const std::string& name, std::string& value) {
  size_t at = 0;
  while (at <= text.size()) {
    size_t end = text.find('\n', at);
    if (end == std::string::npos) end = text.size();
    const std::string line = text.substr(at, end - at);
    const size_t colon = line.find(':');
    if (colon != std::string::npos && path::SameText(Trim(line.substr(0, colon)), name)) {
      value = Trim(line.substr(colon + 1));
      return true;
    }
    at = end + 1;
  }
  return false;
}

// The value as an integer; 0 when it is not wholly a decimal number.
uint64_t NumberOr0(const std::string& text) {
  if (text.empty() || text.size() > 19) return 0;
  uint64_t n = 0;
  for (char c : text) {
    if (c < '0' || c > '9') return 0;
    n = n * 10 + static_cast<uint64_t>(c - '0');
  }
  return n;
}

// The key of a name in the area: forward slashes, any case.
std::string AreaKey(const std::string& name) {
  std::string key = path::LowerAscii(name);
  for (char& c : key)
    if (c == '\\') c = '/';
  return key;
}

// Whole 512-byte sectors a local file takes in the area; 0 when it cannot be read.
uint64_t SectorsOf(const std::string& file) {
  const int64_t bytes = GetFileSize64(file);
  return bytes > 0 ? (static_cast<uint64_t>(bytes) + 511) / 512 : 0;
}

}  // namespace

uint32_t BootAreaBytes(const std::string& infoOutput, bool& found) {
  std::string primary, extended;
  found = FindValue(infoOutput, "primary data size", primary) &&
          FindValue(infoOutput, "extended data size", extended);
  if (!found) return 0;
  // Bytes = sectors x 512. An area of 4 GiB or more does not fit the 32-bit
  // result: it reads as the largest value instead of wrapping to a small one.
  const uint64_t sectors = NumberOr0(primary) + NumberOr0(extended);
  if (sectors >= (uint64_t{1} << 23)) return UINT32_MAX;
  return static_cast<uint32_t>(sectors << 10) >> 1;
}

TFbinstClass::TFbinstClass(TAppConfig& config)
    : ToolPath(config.ToolDir + "fbinst.exe"), config_(config) {}

bool TFbinstClass::EnsureTool() {
  DiskLocked = false;
  if (VerifyFile(config_, ToolPath)) return true;
  LastError = kVerifyError;
  return false;
}

bool TFbinstClass::Run(int disk, const std::string& arguments, std::string& output) {
  LastError.clear();
  output.clear();
  const std::string line =
      "\"" + ToolPath + "\" (hd" + std::to_string(disk) + ") " + arguments;
  return RunCaptured(line, output, "");
}

// fbinst prints nothing on success but progress dots (while adding files).
// A run succeeds when the tool ended with exit code 0 and neither the start
// nor the end of its output holds anything else: an error printed after more
// dots than the capture keeps is still seen at the end.
bool TFbinstClass::RunQuiet(int disk, const std::string& arguments, bool dotsAllowed) {
  LastError.clear();
  const std::string line = "\"" + ToolPath + "\" (hd" + std::to_string(disk) + ") " + arguments;
  CapturedRun run;
  const bool ran = RunCapturedWhole(line, run, "");
  auto rest = [dotsAllowed](const std::string& text) {
    if (!dotsAllowed) return text;  // nothing at all
    std::string kept;
    for (char c : text)
      if (c != '.') kept += c;
    return Trim(kept);
  };
  const std::string head = rest(run.output);
  const std::string tail = rest(run.tail);
  if (ran && run.exitCode == 0u && head.empty() && tail.empty()) return true;
  // A long output's start is dots; its last lines tell what went wrong.
  LastError = run.truncated ? tail : run.output;
  if (ran && LastError.empty())
    LastError = "Fbinst: exit code " + std::to_string(run.exitCode.value_or(0));
  return false;
}

bool TFbinstClass::HasRoom(int disk, const std::string& localFile, bool extended,
                           const std::string& areaName) {
  const auto it = rooms_.find(disk);
  if (it == rooms_.end() || it->second.primary == 0) return true;  // sizes unknown: fbinst decides
  const AreaRoom& room = it->second;
  const std::string key = AreaKey(areaName);
  uint64_t used = 0;
  if (room.contentsKnown)
    for (const auto& [name, file] : room.files)
      if (file.first == extended && name != key) used += file.second;  // a file of the same name is replaced
  const uint64_t size = extended ? room.extended : room.primary;
  const uint64_t need = SectorsOf(localFile);
  if (used + need <= size) return true;
  LastError = std::string(kNoRoomText) + ": " + areaName + " needs " + std::to_string(need * 512) +
              " bytes, " + std::to_string(size > used ? (size - used) * 512 : 0) + " bytes are free";
  return false;
}

void TFbinstClass::Added(int disk, const std::string& localFile, bool extended, const std::string& areaName) {
  const auto it = rooms_.find(disk);
  if (it != rooms_.end() && it->second.contentsKnown)
    it->second.files[AreaKey(areaName)] = {extended, SectorsOf(localFile)};
}

bool TFbinstClass::AddFile(int disk, const std::string& localFile, bool extended,
                           const std::string& areaName) {
  if (!EnsureTool() || !HasRoom(disk, localFile, extended, areaName)) return false;
  std::string name = areaName;
  for (char& c : name)
    if (c == '\\') c = '/';
  if (!RunQuiet(disk, "add \"" + name + "\" \"" + localFile + "\"" + (extended ? " --extended" : ""), true))
    return false;
  Added(disk, localFile, extended, name);
  return true;
}

bool TFbinstClass::AddMenu(int disk, const std::string& menuFile) {
  // The menu is kept in the primary data area as fb.cfg.
  if (!EnsureTool() || !HasRoom(disk, menuFile, false, "fb.cfg")) return false;
  if (!RunQuiet(disk, "add-menu fb.cfg \"" + menuFile + "\"")) return false;
  Added(disk, menuFile, false, "fb.cfg");
  return true;
}

bool TFbinstClass::Clear(int disk) {
  if (!EnsureTool() || !RunQuiet(disk, "clear")) return false;
  AreaRoom& room = rooms_[disk];
  room.files.clear();
  room.contentsKnown = true;
  return true;
}

bool TFbinstClass::RemoveFile(int disk, const std::string& areaName) {
  if (!EnsureTool() || !RunQuiet(disk, "remove \"" + areaName + "\"")) return false;
  if (auto it = rooms_.find(disk); it != rooms_.end()) it->second.files.erase(AreaKey(areaName));
  return true;
}

bool TFbinstClass::ExportFile(int disk, const std::string& areaName, const std::string& localFile) {
  return EnsureTool() && RunQuiet(disk, "export \"" + areaName + "\" \"" + localFile + "\"");
}

bool TFbinstClass::Restore(int disk) {
  rooms_.erase(disk);
  return EnsureTool() && RunQuiet(disk, "restore");
}

bool TFbinstClass::Load(int disk, const std::string& argument) {
  return EnsureTool() && RunQuiet(disk, "load " + argument);
}

bool TFbinstClass::Format(int disk, bool zip, bool force, bool chs, int extendedMiB) {
  if (!EnsureTool()) return false;
  std::string arguments = "format";
  if (force) arguments += " --force";
  arguments += " --fat32";
  if (zip) arguments += " --zip";
  arguments += " --align --primary 8M";
  if (extendedMiB > 0) arguments += " --extended " + std::to_string(extendedMiB) + "M";
  if (chs) arguments += " --chs";
  rooms_.erase(disk);
  if (RunQuiet(disk, arguments)) {
    // A fresh, empty area. The primary data area is always 8M; the extended
    // one is the size asked for, except that without --force it takes what
    // lies before the first partition (learnt from the next info).
    AreaRoom& room = rooms_[disk];
    room.contentsKnown = true;
    if (force || extendedMiB > 0) {
      room.primary = 8 * 2048;
      room.extended = extendedMiB > 0 ? static_cast<uint64_t>(extendedMiB) * 2048 : 0;
    }
    return true;
  }
  if (path::SameText(Trim(LastError), kLockedText)) DiskLocked = true;
  return false;
}

bool TFbinstClass::FormatRaw(int disk) {
  rooms_.erase(disk);  // no boot area afterwards
  if (!EnsureTool()) return false;
  for (uint32_t attempt = 1;; ++attempt) {
    if (RunQuiet(disk, "format --raw --force --fat32 --align")) return true;
    if (attempt == 4) return false;
    platform::Clock().Sleep(attempt * 500);
  }
}

bool TFbinstClass::Info(int disk, std::string& info) {
  info.clear();
  if (!EnsureTool()) return false;
  std::string output;
  for (int run = 1;; ++run) {
    if (!Run(disk, "info", output)) {
      LastError = output;
      return false;
    }
    const size_t marker = output.find("error:");
    if (marker == std::string::npos) break;
    LastError = Trim(output.substr(marker + 6));
    if (run > 1 || !ContainsNoCase(LastError, "fb mbr corrupted")) break;
    const std::string corrupted = LastError;
    Restore(disk);
    LastError = corrupted;
  }
  bool found = false;
  BootAreaBytes(output, found);
  if (!found) {
    if (LastError.empty()) LastError = output;
    return false;
  }
  info = output;
  std::string primary, extended;
  FindValue(output, "primary data size", primary);
  FindValue(output, "extended data size", extended);
  AreaRoom& room = rooms_[disk];
  room.primary = NumberOr0(primary);
  room.extended = NumberOr0(extended);
  return true;
}

bool TFbinstClass::GetDataSize(int disk, uint32_t& bytes) {
  bytes = 0;
  std::string info;
  if (!Info(disk, info)) return false;
  bool found = false;
  bytes = BootAreaBytes(info, found);
  return found;
}

}  // namespace vbx::disk
