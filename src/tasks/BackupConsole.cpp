// The console commands of the personal-data engine: save and put back the
// user's files, move the profile folders and search the drives for images.
#include <cstdio>
#include <map>

#include "core/AppConfig.h"
#include "core/FileHelpers.h"
#include "core/Path.h"
#include "core/Switches.h"
#include "core/TextHelpers.h"
#include "platform/Clock.h"
#include "platform/Platform.h"
#include "reinstall/BackupRestoreClass.h"
#include "tasks/ConsoleFront.h"
#include "tasks/Engine.h"

namespace vbx {

namespace {

constexpr const char* kNl = "\r\n";
// The category names of the command line, by category value.
constexpr const char* kCategoryWords[6] = {"profiles", "files", "browsers", "drivers", "qq", "wangwang"};
// Both arrays run in the same order, and the index is also the bit number in the category mask:
// index 3 is "drivers" in the words above, "驱动程序" here and bit 0x08 in the mask. A new category
// has to be added at the same place in both, and the loops over 6 and the value 0x3F have to grow
// with it.
constexpr const char* kCategoryNames[6] = {"个人文件夹", "文档和图片等文件", "浏览器", "驱动程序", "QQ聊天记录",
                                           "旺旺聊天记录"};
// What the image search looks for.
const std::vector<std::string> kImageFileNames = {"x.gho", "x.wim", "x.swm", "x.esd", "x.iso"};

// Turns a comma-separated list into a bit mask, one bit per category: "profiles,drivers" gives
// 1<<0 | 1<<3 = 0x09. Letter case and blanks around the pieces don't matter, and naming a category
// twice is harmless because bits are only set. After a false return the mask may hold part of the
// list, so callers must go by the return value.
bool ParseCategories(const std::string& text, uint32_t& mask) {
  mask = 0;
  for (const auto& piece : SplitTrimmed(text, ',')) {
    const std::string word = path::LowerAscii(piece);
    if (word == "all") {
      // All six category bits at once. The loop goes on after it, so an unknown word behind "all"
      // still fails the list.
      mask |= 0x3F;
      continue;
    }
    bool known = false;
    for (int i = 0; i < 6; ++i)
      if (word == kCategoryWords[i] || (word == "driver" && i == brtDriver)) {
        mask |= 1u << i;
        known = true;
      }
    if (!known) return false;
  }
  // An empty list leaves the mask at 0 and counts as an error, so no task is requested with
  // nothing to do.
  return mask != 0;
}

// Carries out one personal-data command. It holds references to the caller's options, engine and
// console, and hangs callbacks that capture `this` into the engine's slots, so each method that
// sets such a slot has to clear it before it returns.
class BackupConsole {
 public:
  BackupConsole(const ConsoleOptions& o, TEngine& e, platform::IUiInvoker& ui, IConsoleIo& io)
      : o_(o), e_(e), ui_(ui), io_(io) {}

  int Run() {
    // These two commands leave before the backup folder is touched: relocate uses the same
    // `folder` option as its target, and it must not become the backup folder.
    if (o_.command == "find-images") return FindImages();
    if (o_.command == "relocate") return Relocate();
    // A folder given on the command line replaces the configured one before the check below, so
    // the command also works where no store folder could be found.
    if (!o_.folder.empty()) e_.config.BackupDir = path::IncludeTrailingDelimiter(o_.folder);
    if (e_.backup.BackupDir().empty()) {
      Line("没有可用的备份目录：本机没有可以存放备份的数据分区（可用 /to:<文件夹> 指定）。");
      return kExitRefused;
    }
    return o_.command == "backup-files" ? Backup() : Restore();
  }

 private:
  void Line(const std::string& text) { io_.Write(text + kNl); }

  // The engine's byte counts as percentage lines, one per tenth.
  void ShowProgress(uint8_t owner) {
    // The file callback only remembers the name. The progress callback prints it when its own item
    // text is empty.
    e_.work.slots.OnBackupFile = [this, owner](int from, const std::string& file) {
      if (from == owner) lastFile_ = file;
    };
    e_.work.slots.OnBackupProgress = [this, owner](int from, const std::string& item, int64_t total, int64_t copied) {
      // Reports of other owners are ignored, and a total of 0 must not reach the division below.
      if (from != owner || total <= 0) return;
      const int percent = static_cast<int>(copied * 100 / total);
      // lastPercent_ starts at -1, so the first line appears at 9 percent or more; after a line at
      // 9, 18 is skipped and 19 is printed. 100 passes this test whatever was printed before.
      if (percent < lastPercent_ + 10 && percent != 100) return;
      // A repeated 100 without an item text would only print the last file again, so it is
      // dropped.
      if (percent == 100 && lastPercent_ == 100 && item.empty()) return;
      lastPercent_ = percent;
      char line[32];
      std::snprintf(line, sizeof line, "[%3d%%] ", percent);
      io_.Write(line + (item.empty() ? lastFile_ : item) + kNl);
    };
  }
  // The callbacks capture this object, while the slots belong to the engine, which outlives it.
  // Left in place they would run on a dead object.
  void StopShowing() {
    e_.work.slots.OnBackupFile = nullptr;
    e_.work.slots.OnBackupProgress = nullptr;
  }

  void ListCategories(uint32_t mask) {
    std::string names;
    for (int i = 0; i < 6; ++i)
      if (mask & (1u << i)) names += (names.empty() ? "" : "、") + std::string(kCategoryNames[i]);
    Line("内容: " + names);
  }

  // The files that did not arrive, as the task listed them.
  void ListFailures(const std::vector<std::string>& results) {
    for (const auto& r : results) {
      // Each entry is the path, a tab and the reason, as Finish in BackupTask.cpp builds it.
      // Without a tab, substr(0, npos) yields the whole text and the brackets are left out.
      const size_t tab = r.find('\t');
      Line("  未能复制: " + r.substr(0, tab) + (tab == std::string::npos ? "" : "（" + r.substr(tab + 1) + "）"));
    }
  }

  // Runs one engine task from request to exit code. `kind` must be the kind that `request` queues,
  // since the waiter listens on that kind's completion slot alone. Files that were not copied are
  // listed after a success as well as after a failure; a cancelled run has none to list, because
  // the results arrive with the completion call.
  int RunTask(uint8_t kind, uint8_t owner, const char* success, const std::function<void()>& request) {
    ShowProgress(owner);
    TaskWaiter waiter(e_, ui_, io_);
    std::vector<std::string> results;
    request();
    const int code = waiter.Outcome(kind, &results);
    StopShowing();
    ListFailures(results);
    if (code == kExitOk) Line(success);
    return code;
  }

  int Backup() {
    Line("备份目录: " + e_.backup.BackupDir());
    ListCategories(o_.categories);
    return RunTask(kTaskDriverBackup, kOwnerTransfer, "个人数据备份完成。",
                   [this] { e_.work.RequestDriverBackup(o_.categories, kOwnerTransfer); });
  }

  int Restore() {
    Line("备份目录: " + e_.backup.BackupDir());
    ListCategories(o_.categories);
    return RunTask(kTaskRestoreFiles, kOwnerTransfer, "个人数据还原完成。",
                   [this] { e_.work.RequestRestoreFiles(o_.categories, kOwnerTransfer); });
  }

  // Without /only each folder is chosen. Otherwise one name has to equal the key, the registry
  // value name or the trimmed display name.
  bool Chosen(const TUserProfileItem& item) const {
    if (o_.only.empty()) return true;
    for (const auto& name : o_.only)
      if (path::SameText(name, item.Key) || path::SameText(name, item.ValueName) ||
          path::SameText(name, Trim(item.DisplayName)))
        return true;
    return false;
  }

  // Works in two passes: the first marks the items that have to move and prints the plan, then one
  // task moves the marked ones. The target folder never reaches the backup configuration.
  int Relocate() {
    auto& backup = e_.backup;
    if (!backup.DiscoverProfiles()) {
      Line("没有找到个人文件夹。");
      return kExitFailed;
    }
    std::string target;
    if (!o_.toDefault) {
      target = path::ExcludeTrailingDelimiter(o_.folder);
      // The folder must exist or be creatable.
      if (!platform::Files().DirExists(target) && ForceDirectories(target) != 0) {
        Line("该目录不可用，请重新选择。");
        return kExitRefused;
      }
    }
    // Two separate outcomes: `named` says that the filter matched something, `any` that something
    // really has to move. A wrong name is thus a usage error, while folders already in place end
    // as a success.
    bool any = false, named = false;
    for (auto& item : backup.Items) {
      item.Selected = false;
      if (!Chosen(item)) continue;
      named = true;
      // In a new target a folder keeps the last part of its default path: a template ending in
      // "\Desktop" and the target "D:\Me" give "D:\Me\Desktop".
      const std::string destination =
          o_.toDefault ? item.TemplatePath : target + "\\" + path::ExtractFileName(item.TemplatePath);
      // For the default place the raw registry text is compared with the template; for a chosen
      // folder the current path is compared with the destination.
      const bool already = o_.toDefault ? path::SameText(CurrentTemplate(item), item.TemplatePath)
                                        : path::SameText(item.CurrentPath, destination);
      Line("  " + Trim(item.DisplayName) + ": " + item.CurrentPath + (already ? "（无需转移）" : " -> " + destination));
      if (already) continue;
      item.Selected = true;
      any = true;
    }
    if (!named) {
      Line("没有名为 " + o_.only.front() + " 的个人文件夹。");
      return kExitUsage;
    }
    if (!any) {
      Line("选中的项目已经在目标目录内，无需转移。");
      return kExitOk;
    }
    // The old paths are noted before the task runs, because the comparison afterwards reads the
    // same items' CurrentPath.
    std::map<std::string, std::string> before;
    for (const auto& item : backup.Items) before[item.Key] = item.CurrentPath;
    const int code = RunTask(kTaskFileTransfer, kOwnerTransfer, "个人数据转移完成！",
                             [&] { e_.work.RequestFileTransfer(target, o_.toDefault, kOwnerTransfer); });
    // The desktop shell reads the new places when it starts again.
    bool moved = false;
    for (const auto& item : backup.Items)
      if (item.Selected && !path::SameText(item.CurrentPath, before[item.Key])) moved = true;
    // Decided by the items and not by the exit code, so a run that failed after moving some
    // folders still restarts the shell.
    if (moved) platform::Shell().RestartDesktopShell();
    return code;
  }

  // The folder's registry value as it stands (a template when at the default).
  static std::string CurrentTemplate(const TUserProfileItem& item) {
    // A missing value gives an empty text, which differs from a filled-in template, so that the
    // folder is transferred and not taken as already in place.
    return platform::Registry()
        .ReadString(platform::RegRoot::CurrentUser,
                    "Software\\Microsoft\\Windows\\CurrentVersion\\Explorer\\User Shell Folders", item.ValueName, false)
        .value_or("");
  }

  int FindImages() {
    e_.disks.RefreshAndScan();
    Line(o_.depth == 0 ? std::string("搜索全部目录...") : "搜索到第 " + std::to_string(o_.depth) + " 级目录...");
    TaskWaiter waiter(e_, ui_, io_);
    std::vector<std::string> found;
    // Each file as the search meets it; the ordered list once it is done.
    e_.work.slots.OnImageFound = [this](int owner, const std::string& file) {
      if (owner == kOwnerReinstall) Line("发现: " + file);
    };
    e_.work.RequestImageSearch(kImageFileNames, kOwnerReinstall, false, o_.depth);
    const int code = waiter.Outcome(kTaskImageSearch, &found);
    e_.work.slots.OnImageFound = nullptr;
    // A failed or cancelled search ends here without a total; the files met so far were already
    // printed by the callback.
    if (code != kExitOk) return code;
    for (const auto& file : found) Line("  " + file);
    Line("找到 " + std::to_string(found.size()) + " 个映像文件。");
    return kExitOk;
  }

  const ConsoleOptions& o_;
  TEngine& e_;
  platform::IUiInvoker& ui_;
  IConsoleIo& io_;
  std::string lastFile_;
  int lastPercent_ = -1;
};

}  // namespace

bool IsBackupCommand(const std::string& command) {
  return command == "backup-files" || command == "restore-files" || command == "relocate" ||
         command == "find-images";
}

// Checks the words and options of the four commands; words[0] is the command itself. `fail` keeps
// the first message, and one left by the option parsing stays too, so later checks can run on
// without hiding the real cause.
void ParseBackupArguments(ConsoleOptions& o, const std::vector<std::string>& words) {
  auto fail = [&](const std::string& text) {
    if (o.error.empty()) o.error = text;
  };
  if (o.command == "backup-files" || o.command == "restore-files") {
    if (words.size() < 2 || !ParseCategories(words[1], o.categories))
      fail("请指定要" + std::string(o.command == "backup-files" ? "备份" : "还原") +
           "的内容：all，或 profiles,files,browsers,drivers,qq,wangwang。");
    if (words.size() > 2) fail("多余的参数: " + words.back());
    if (o.toDefault || !o.only.empty()) fail("该选项只用于 relocate");
  } else if (o.command == "relocate") {
    // True when both or neither are given: "/default D:\Me" and a bare "relocate" are refused, and
    // exactly one of the two passes.
    if (o.toDefault == (words.size() >= 2)) fail("请指定目标文件夹，或用 /default 转移回 Windows 默认位置。");
    if (words.size() >= 2) o.folder = Trim(words[1]);
    if (words.size() > 2) fail("多余的参数: " + words.back());
    if (!o.folder.empty()) {
      if (const std::string problem = CommandLinePathProblem(o.folder); !problem.empty())
        fail("目标文件夹无效：" + problem);
    }
  } else {
    // Without a number the search goes two levels deep. ParseNumber leaves the variable alone when
    // it fails.
    long long depth = 2;
    if (words.size() >= 2 && (!ParseNumber(words[1], depth) || depth < 0 || depth > 99))
      fail("搜索深度应为 0 到 99 的数字（0 表示不限）。");
    o.depth = static_cast<int>(depth);
    if (words.size() > 2) fail("多余的参数: " + words.back());
    if (!o.folder.empty() || o.toDefault || !o.only.empty()) fail("该选项不用于 find-images");
  }
  if (o.command != "relocate" && o.command != "find-images" && !o.folder.empty())
    if (const std::string problem = CommandLinePathProblem(o.folder); !problem.empty()) fail("备份目录无效：" + problem);
}

// Builds a fresh object for each call, so the last percentage and file name start empty.
int RunBackupConsole(const ConsoleOptions& options, TEngine& engine, platform::IUiInvoker& ui, IConsoleIo& io) {
  return BackupConsole(options, engine, ui, io).Run();
}

}  // namespace vbx
