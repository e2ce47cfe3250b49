#include "presenters/InstallPresenter.h"

#include "core/Path.h"
#include "core/TextHelpers.h"

namespace vbx {

namespace {
constexpr const char* kFullName = "青柚子U盘启动装机工具";

std::string UninstallCaption() { return std::string("卸载 ") + kFullName; }

Prompt Ask(const std::string& text, const std::string& caption, PromptButtons buttons, PromptAnswer def) {
  Prompt p;
  p.text = text;
  p.caption = caption;
  p.buttons = buttons;
  p.icon = PromptIcon::Question;
  p.defaultAnswer = def;
  return p;
}
}  // namespace

std::string ChooseFolderCaption() { return std::string("选择") + kShortName + "程序安装分区"; }

Prompt InstallerCloseQuestion() {
  return Ask(std::string("你确实要退出 ") + kShortName + " 安装程序吗？", kInstallerCaption,
             PromptButtons::OkCancel, PromptAnswer::Ok);
}

DirChoice CheckInstallDir(const std::string& chosen, const std::string& appDir, bool installedAtAppDir,
                          const std::string& windowsDrive, const PromptFunction& ask, std::string& path) {
  const std::string drive = path::ExtractFileDrive(chosen);
  if (drive.empty()) return DirChoice::Refused;
  if (installedAtAppDir && !path::SameText(drive, path::ExtractFileDrive(appDir))) {
    Prompt p;
    p.text = "安装程序检测 " + appDir + " 目录中已经存在" + kShortName + "程序，\r\n\r\n推荐您把程序安装到该目录。";
    p.caption = kInstallerCaption;
    p.icon = PromptIcon::Information;
    ask(p);
    return DirChoice::Refused;
  }
  if (!windowsDrive.empty() && path::SameText(drive, windowsDrive)) {
    const Prompt p = Ask(drive + " 是系统分区，建议您把程序安装到非系统分区。\r\n\r\n您确定要把程序安装到 " +
                             drive + " 吗？",
                         kInstallerCaption, PromptButtons::YesNo, PromptAnswer::No);
    if (ask(p) != PromptAnswer::Yes) return DirChoice::AskAgain;
  }
  path = drive + "\\" + kInstallFolderName;
  return DirChoice::Accept;
}

bool IsFirstUninstallRun(const UninstallPaths& paths) {
  return !path::SameText(path::ExtractFileDir(paths.program), path::ExtractFileDir(paths.copy));
}

void UninstallFirstRun(const UninstallPaths& paths, IUninstallSystem& system, const PromptFunction& ask) {
  if (ask(Ask(std::string("你确定要卸载 ") + kFullName + " 吗？", UninstallCaption(), PromptButtons::OkCancel,
              PromptAnswer::Cancel)) != PromptAnswer::Ok)
    return;
  system.SendInstallReport(3000);
  if (!system.CopyOver(paths.program, paths.copy)) return;
  system.StartCopy(paths.copy, path::ExtractFileDir(paths.program));
}

bool IsRootFolder(const std::string& folder) {
  const std::string clean = path::ExcludeTrailingDelimiter(folder);
  return clean.empty() || path::SameText(clean, path::ExtractFileDrive(clean));
}

bool IsOwnInstallFolder(const std::string& folder) {
  return !IsRootFolder(folder) &&
         path::SameText(path::ExtractFileName(path::ExcludeTrailingDelimiter(folder)), kInstallFolderName);
}

void UninstallSecondRun(const UninstallPaths& paths, IUninstallSystem& system, const PromptFunction& ask) {
  const std::string folder = paths.workFolder;
  const std::string expected = path::Join(folder, "Veltrobox.exe");
  const std::string registered = system.DisplayIcon().value_or(expected);
  const auto own = system.FileSize(paths.program);
  const auto target = system.FileSize(registered);
  // A copy that is not the registered program removes nothing; nor does one
  // whose working folder is not the folder of the registered program.
  if (!own || !target || *own != *target) return;
  if (!path::SameText(path::ExcludeTrailingDelimiter(path::ExtractFileDir(registered)),
                      path::ExcludeTrailingDelimiter(folder)))
    return;

  for (const auto& link : {paths.desktopShortcut, paths.programsShortcut})
    if (!link.empty() && system.FileExists(link)) system.RemoveFile(link);

  // A folder made for the program ("...\Veltrobox") goes with its Data tree. A
  // drive root or a folder the program merely ran from (Downloads, Desktop)
  // keeps everything but the program's own files.
  const bool ownFolder = IsOwnInstallFolder(folder);
  const std::string data = path::Join(folder, "Data");
  if (ownFolder) {
    system.DeleteTree(data);
  } else if (system.FileExists(path::Join(data, "Hash"))) {
    for (const char* file : {"Config", "Hash"}) {
      const std::string entry = path::Join(data, file);
      if (system.FileExists(entry)) system.RemoveFile(entry);
    }
    for (const char* tree : {"Bin", "File"}) system.DeleteTree(path::Join(data, tree));
    system.RemoveDir(data);  // only when nothing else is in it
  }
  system.RemoveFile(registered);

  if (ownFolder) {
    bool removeTree = true;
    if (!system.RemoveDir(folder)) {
      const Prompt p = Ask("程序所在目录并不是空目录，是否删除该目录？\r\n\r\n" + folder, UninstallCaption(),
                           PromptButtons::YesNo, PromptAnswer::No);
      removeTree = ask(p) == PromptAnswer::Yes;
      if (removeTree) system.DeleteTree(folder);
    }
    if (removeTree) {
      // Parent folders go while they are empty; a drive root never.
      std::string parent = path::ExtractFileDir(folder);
      while (!IsRootFolder(parent) && system.RemoveDir(parent)) parent = path::ExtractFileDir(parent);
    }
  }
  if (system.UninstallKeyExists()) system.DeleteUninstallKey();

  Prompt done;
  done.text = std::string(kFullName) + " 已从你的计算机卸载。";
  done.caption = UninstallCaption();
  done.icon = PromptIcon::Information;
  ask(done);
  system.DeleteAtRestart(paths.program);
}

}  // namespace vbx
