/*
 * Public operations build a command line, unpack the tool if needed, run it hidden through the
 * command interpreter and then empty the log folder. Those that go through RunChecked succeed only
 * when the run succeeds and a named log value holds the expected text; InitDisk, ClearPartition
 * and CopyToPartition go by the result of the run and read the log just to clear it. ToolPath and
 * LogFolder are shared by all of them and set in ChooseToolPath, so EnsureTool has to come before
 * a run.
 */
#include "disk/PartAssistClass.h"

#include "payload/PayloadDigest.h"
#include "payload/SevenZip.h"
#include "core/AppConfig.h"
#include "core/FileHelpers.h"
#include "core/Path.h"
#include "core/Runner.h"
#include "core/TextHelpers.h"
#include "disk/VolumeOperations.h"

namespace vbx::disk {

namespace {

constexpr const char* kToolFolder = "PACMDforUSB";
constexpr const char* kToolFolderNt5 = "PACMDforUSB_NT5";
constexpr const char* kToolName = "PartAssist.exe";

// A file that cannot be opened gives an empty string, and a read error ends the text like the end
// of the file. The conversion waits until all bytes are in, since a multibyte character may lie
// across two 4096-byte reads.
std::string ReadText(const std::string& file) {
  auto f = platform::Files().Open(file, platform::OpenMode::ReadShared);
  std::string bytes;
  if (!f) return bytes;
  char buffer[4096];
  for (;;) {
    const int64_t n = f->Read(buffer, sizeof buffer);
    if (n <= 0) break;
    bytes.append(buffer, static_cast<size_t>(n));
  }
  return platform::Env().AnsiToUtf8(bytes);
}

// Name and value part at the first colon, so a value may hold colons itself. A line without a
// colon has an empty name and an empty value.
std::string NameOf(const std::string& line) {
  const size_t colon = line.find(':');
  return colon == std::string::npos ? std::string() : line.substr(0, colon);
}

std::string ValueOf(const std::string& line) {
  const size_t colon = line.find(':');
  return colon == std::string::npos ? std::string() : line.substr(colon + 1);
}

// The command text for the command interpreter. "cmd /C" keeps the quotes of
// a line only when it holds a single quoted part; otherwise it removes the
// first and the last quote of the line. The pair around the whole line is the
// one it removes, so the quotes of the tool path and its arguments arrive.
std::string ForInterpreter(const std::string& commandLine) { return "\"" + commandLine + "\""; }

// The expected text may stand anywhere in the value, in any ASCII case: "=> NTFS" is found in
// "FAT32 => NTFS".
bool Matches(const std::string& value, const std::string& expected) {
  return path::SameText(value, expected) ||
         path::UpperAscii(value).find(path::UpperAscii(expected)) != std::string::npos;
}

}  // namespace

std::vector<std::string> NormalizeLogLines(const std::string& text) {
  std::vector<std::string> lines;
  const std::string trimmed = Trim(text);
  if (trimmed.empty()) return lines;
  size_t from = 0;
  // "A : 1\r\nB" has 8 characters: the first line ends at 6 and becomes "A:1", the second runs
  // from 7 to 8, and `from` = 9 ends the loop. Blank lines in the middle stay as empty entries.
  while (from <= trimmed.size()) {
    size_t end = trimmed.find('\n', from);
    if (end == std::string::npos) end = trimmed.size();
    std::string line = trimmed.substr(from, end - from);
    if (!line.empty() && line.back() == '\r') line.pop_back();
    if (line.find(':') != std::string::npos) line = Trim(NameOf(line)) + ":" + Trim(ValueOf(line));
    lines.push_back(line);
    from = end + 1;
  }
  return lines;
}

bool LogValue(const std::vector<std::string>& lines, const std::string& name, std::string& value) {
  for (const auto& line : lines) {
    // The colon is tested apart from the name, because an empty `name` would otherwise match a
    // line that has none. On false, `value` keeps what the caller put in.
    if (line.find(':') != std::string::npos && path::SameText(NameOf(line), name)) {
      value = ValueOf(line);
      return true;
    }
  }
  return false;
}

std::string QuotedArgument(const std::string& text) {
  // As the C runtime reads arguments back: backslashes count double only
  // where a quote follows them; single there, they would escape the quote.
  std::string out = "\"";
  size_t backslashes = 0;
  for (char c : text) {
    if (c == '\\') {
      ++backslashes;
      continue;
    }
    // The run of backslashes is written only once the next character is known. In C:\a the single
    // one goes out as it is; in a\"b it becomes three, two for the backslash itself and one to
    // escape the quote.
    out.append(c == '"' ? 2 * backslashes + 1 : backslashes, '\\');
    backslashes = 0;
    out += c;
  }
  // The closing quote follows a trailing run, so that run is doubled as well.
  out.append(2 * backslashes, '\\');
  return out + "\"";
}

std::string ResizeOption(int changeMiB, int side) {
  static const char* const kSides[] = {"left", "right", "auto"};
  const std::string sideName = side >= 0 && side <= 2 ? kSides[side] : "auto";
  // Widened before the sign is turned, as the lowest int has no positive counterpart: -2147483648
  // gives 2147483648.
  if (changeMiB < 0) return "/reduce-" + sideName + ":" + std::to_string(-static_cast<int64_t>(changeMiB));
  if (changeMiB > 0) return "/extend:" + std::to_string(changeMiB);
  // A change of 0 puts the side name where the size would stand. A positive change has no use for
  // the side.
  return "/extend:" + sideName;
}

bool IsStarredInList(const std::vector<std::string>& lines, int disk, int position) {
  // The disk is recognised by one leading digit, so numbers above 9 cannot be looked up.
  if (disk < 0 || disk > 9) return false;
  const char digit = static_cast<char>('0' + disk);
  int count = 0;
  for (const auto& line : lines) {
    const std::string name = NameOf(line);
    if (name.size() != 6 || name[0] != digit || ValueOf(line).find("Unallocated") != std::string::npos)
      continue;
    // Only rows that pass the filter are counted, so unallocated space does not shift the
    // positions. For position 1 the first such row raises `count` to 1 and the second one answers.
    if (count++ == position) return name.back() == '*';
  }
  return false;
}

TPartAssistClass::TPartAssistClass(TAppConfig& config)
    : ArchivePath(config.ToolDir + "PACmd.7z"), config_(config) {
  // Sets the paths without unpacking anything. The configuration is held by reference and must
  // outlive this object, whose destructor still reads WorkDir.
  ChooseToolPath();
}

TPartAssistClass::~TPartAssistClass() {
  // Only a folder inside the work folder is ever deleted.
  const std::string work = config_.WorkDir;
  const std::string folder = path::ExtractFilePath(ToolPath);
  // An empty work folder would be a prefix of every path, and an equal length would mean the work
  // folder itself; both are ruled out before the tree is deleted.
  if (!work.empty() && folder.size() > work.size() &&
      path::SameText(folder.substr(0, work.size()), work))
    DeleteTree(folder);
}

void TPartAssistClass::ChooseToolPath() {
  const std::string work = path::IncludeTrailingDelimiter(config_.WorkDir);
  ToolPath = work + kToolFolder + "\\" + kToolName;
  const std::string nt5 = work + kToolFolderNt5 + "\\" + kToolName;
  // The folder for older systems counts only once its file exists. Until then ToolPath names the
  // regular one, which is what EnsureTool asks the archive for.
  if (platform::Env().Version().major < 6 && platform::Files().FileExists(nt5)) ToolPath = nt5;
  LogFolder = path::ExtractFilePath(ToolPath) + "log\\";
}

bool TPartAssistClass::EnsureTool() {
  ChooseToolPath();
  if (platform::Files().FileExists(ToolPath)) return true;
  std::string error;
  // The qualifier is needed: inside the class the plain name would find this method and not the
  // function of the namespace.
  if (!vbx::EnsureTool(config_, ArchivePath, ToolPath, config_.WorkDir, error)) {
    LastError = error;
    return false;
  }
  ChooseToolPath();  // the archive may carry the tool for older systems too
  return true;
}

// Arguments are appended as they stand, so a caller with blanks in a value has to quote it first.
bool TPartAssistClass::Run(const std::string& arguments) {
  return ShellRun(ForInterpreter("\"" + ToolPath + "\" " + arguments), platform::kSwHide,
                  path::ExtractFilePath(ToolPath));
}

std::vector<std::string> TPartAssistClass::TakeLog() {
  std::vector<std::string> logs;
  ListFiles(LogFolder, logs, "*.log");
  std::vector<std::string> lines;
  // The last name ListFiles returns is taken as the newest log, and it must be read before the
  // loop below removes it.
  if (!logs.empty()) lines = NormalizeLogLines(ReadText(logs.back()));
  for (const auto& log : logs) platform::Files().RemoveFile(log);
  return lines;
}

bool TPartAssistClass::RunChecked(const std::string& arguments, const std::string& name,
                                  const std::string& expected, const std::string& error) {
  const bool ran = Run(arguments);
  // The log is read (and cleared) whatever the exit code, so that it never
  // speaks for a later command.
  const auto lines = TakeLog();
  std::string value;
  if (ran && LogValue(lines, name, value) && Matches(value, expected)) {
    LastError.clear();
    return true;
  }
  // With a last line "Error:Disk busy" the message becomes "Partition resize error: Disk busy"; a
  // last line without a colon adds nothing.
  const std::string detail = lines.empty() ? std::string() : ValueOf(lines.back());
  LastError = detail.empty() ? error : error + ": " + detail;
  return false;
}

bool TPartAssistClass::CreateEfiPartition(int disk) {
  return EnsureTool() &&
         RunChecked("/hd:" + std::to_string(disk) + " /cre /pri /size:auto /end /fs:fat32 /hide /align /label:EFI",
                    "Partition Label", "EFI", "Partition create error");
}

bool TPartAssistClass::DeleteAllPartitions(int disk) {
  if (!EnsureTool()) return false;
  // The command takes the 0-based disk number, while the log is checked for the number plus one:
  // disk 0 is confirmed by "1".
  if (RunChecked("/hd:" + std::to_string(disk) + " /del:all", "Hard Disk", std::to_string(disk + 1),
                 "Partition delete error"))
    return true;
  LastError = "Partition delete error";
  return false;
}

bool TPartAssistClass::DeletePartition(int disk, int position) {
  if (!EnsureTool()) return false;
  if (RunChecked("/hd:" + std::to_string(disk) + " /del:" + std::to_string(position), "Hard Disk",
                 std::to_string(disk + 1), "Partition delete error"))
    return true;
  LastError = "Partition delete error";
  return false;
}

bool TPartAssistClass::FormatPartition(const std::string& drive, int fileSystem, const std::string& label) {
  if (fileSystem != 0 && fileSystem != 2) return false;
  // Only the first character counts, so "E:" and " E:\" both give "E".
  const std::string letter = Trim(drive).substr(0, 1);
  if (letter.empty()) return false;
  if (!EnsureTool()) return false;
  const std::string name = fileSystem == 0 ? "FAT32" : "NTFS";
  // The label as FORMAT would take it: no blanks to split the command line,
  // and no longer than the file system holds.
  return RunChecked("/fmt:" + letter + " /fs:" + path::LowerAscii(name) + " /label:" + FitLabel(label, fileSystem),
                    "File System", "=> " + name, "Partition format error");
}

bool TPartAssistClass::ResizePartition(int disk, int position, int changeMiB, int side) {
  return EnsureTool() &&
         RunChecked("/hd:" + std::to_string(disk) + " /resize:" + std::to_string(position) + " " +
                        ResizeOption(changeMiB, side) + " /align",
                    "Size", "=>", "Partition resize error");
}

bool TPartAssistClass::InitDisk(int disk) {
  if (!EnsureTool()) return false;
  const bool ok = Run("/init:" + std::to_string(disk));
  // Cleared on success and failure alike, or a later RunChecked could read this command's log as
  // its own.
  TakeLog();
  if (!ok) LastError = "Partition initialize error";
  return ok;
}

bool TPartAssistClass::ClearPartition(int disk, int position) {
  if (!EnsureTool()) return false;
  const bool ok = Run("/hd:" + std::to_string(disk) + " /whide:" + std::to_string(position) + " /delfiles");
  TakeLog();
  if (!ok) LastError = "Partition clear error";
  return ok;
}

bool TPartAssistClass::CopyToPartition(int disk, int position, uint32_t timeLimitMs,
                                       const std::string& target, const std::string& source) {
  auto& fs = platform::Files();
  std::string src = Trim(source);
  const bool isFile = fs.FileExists(src);
  if (!isFile && !fs.DirExists(src)) {
    // A mask ("C:\Files\*.*") stands for its folder. Any other missing
    // source fails: walking further up would copy whatever folder lies above.
    const std::string name = path::ExtractFileName(src);
    if (name.find_first_of("*?") == std::string::npos) return false;
    src = path::ExcludeTrailingDelimiter(path::ExtractFileDir(src));
    if (src.empty() || !fs.DirExists(src)) return false;
  }
  std::string dest;
  if (!target.empty()) {
    std::string t = path::ExcludeTrailingDelimiter(target);
    // For a single file, a target with an extension is taken as a file name and cut to its folder:
    // "\boot\a.cfg" becomes "\boot". Without an extension it is the folder itself.
    if (isFile && !path::ExtractFileExt(t).empty()) t = path::ExcludeTrailingDelimiter(path::ExtractFileDir(t));
    dest = " /dest:" + QuotedArgument(t);
  }
  // Comes after the source checks, so a missing source does not unpack the archive.
  if (!EnsureTool()) return false;
  uint32_t exitCode = 0;
  // Paths go in quotes: the work folder of older systems (and many a user's
  // folder) holds blanks, which would split an unquoted path.
  const std::string command = "\"" + ToolPath + "\" /hd:" + std::to_string(disk) + " /whide:" +
                              std::to_string(position) + " /src:" + QuotedArgument(src) + dest;
  const bool ok = ShellRunAndWait(ForInterpreter(command), exitCode, platform::kSwHide, timeLimitMs,
                                  path::ExtractFilePath(ToolPath));
  TakeLog();
  if (!ok) LastError = "File copy error";
  return ok;
}

bool TPartAssistClass::IsPartitionStarred(int disk, int position) {
  if (!EnsureTool()) return false;
  Run("/list:" + std::to_string(disk));
  // With no log there are no rows and the answer is false, so false can also mean that the
  // partition was not listed.
  return IsStarredInList(TakeLog(), disk, position);
}

}  // namespace vbx::disk
