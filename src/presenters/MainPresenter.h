// The main window's decisions: navigation while busy, the status line, the
// program menu, the PE-version sub-menu, the progress routing and the close.
#pragma once

#include <string>
#include <vector>

#include "presenters/PageEngine.h"
#include "tasks/Prompts.h"
#include "tasks/TaskKinds.h"

namespace vbx {

inline constexpr const char* kTextVersionPrefix = "程序版本：";
inline constexpr const char* kTextUpToDate = "目前为最新版";
inline constexpr const char* kTextUpdateNow = "立即更新";
inline constexpr const char* kTextNewVersion = "检测到新版本";
inline constexpr const char* kTextSinglePartition =
    "当前计算机只有一个分区，这样的分区结构无法存放系统备份数据，且本工具的部分功能不能正常使用。\r\n"
    "为了您的数据安全，建议您在PE模式下调整当前计算机的分区结构，以消除此隐患。\r\n\r\n"
    "注意：硬盘分区操作有一定风险，请查阅此方面的技术知识！";
inline constexpr const char* kTextAskAllComponents =
    "下载所有组件后，当系统没有网络时，可以正常使用所有功能。\r\n\r\n是否开始下载所有组件？";
inline constexpr const char* kTextNeedComponents =
    "此功能需要下载所需组件才能正常工作，点击“确定”即可开始下载。";
inline constexpr const char* kTextOnlineEdition =
    "本程序目前为在线版，为了您以后使用的方便，建议您下载核心组件以实现全部功能。\r\n\r\n"
    "您也可以稍后在右上角菜单中的“下载所有组件”执行本操作。\r\n\r\n点击确定立即下载。";
inline constexpr const char* kTextPeSetReinstall = "设置成功，请重新安装本地模式使其生效。";

// Pages of the navigation bar and the sub-pages of the USB page.
enum class MainPage { Usb = 0, Reinstall = 1, Soft = 2 };
enum class UsbSubPage { Device = 0, Iso = 1, Local = 2, Hotkey = 3 };

// The page that shows a progress record.
enum class ProgressTarget { None, UsbDevice, Local, Iso, Forwarded };
ProgressTarget ProgressTargetOf(int kind, int owner);

struct PeMenuEntry {
  int version = 0;
  std::string caption;
  bool checked = false;
};
std::string PeVersionName(int version);
// The PE-version sub-menu: the highest supported first with "(推荐)", then
// the others among 3 and 1; version 2 is never offered.
std::vector<PeMenuEntry> PeMenuEntries(int maxVersion, int currentVersion);

struct StatusLine {
  std::string text;
  bool red = false;
};
StatusLine NetworkStatusLine(int status);

// The program menu's visible items.
struct ProgramMenu {
  bool downloadAll = false;   // D1
  bool cancelTask = false;    // C1
  bool shortcuts = false;     // L1
  bool separator = false;     // N3
};
ProgramMenu ProgramMenuState(bool online, bool serviceEnabled, bool taskPending, bool busy,
                             bool shortcutsCurrent);

class TMainPresenter {
 public:
  TMainPresenter(IPageEngine& engine, PromptFunction ask) : engine_(engine), ask_(std::move(ask)) {}

  // A navigation or sub-page button; true when the page changes. `down`: the
  // button is already the pressed one.
  bool NavigationClick(bool down);
  // The reinstall button also refuses on a computer with a single partition.
  bool ReinstallClick(bool down, bool singleFixedVolume);
  // Navigation stops taking clicks while a request reports progress.
  bool AllowClick() const { return allowClick_; }
  void ProgressReported() { allowClick_ = false; }
  void RequestCompleted() { allowClick_ = true; }

  // The close check: true when the window may close now. `hide` is set when
  // the window hides and waits for the download engine.
  bool CloseQuery(bool restartPending, bool& hide);

  // A PE-version entry was chosen; returns the version to store, or 0.
  // `showLocalPage` asks the window to show the local sub-page.
  int ChoosePeVersion(int version, int maxVersion, bool& showLocalPage);

  // The "download all" menu item: true when posted.
  bool DownloadAll();
  // The all-components completion: the text shown, and whether to close.
  std::string AllComponentsText(const std::string& error, bool nothingMissing, bool updateStaged,
                                bool& close) const;
  // The download prompts: 1 needs components (returns the box's check state
  // through hideNext), 2 the online edition. True when the download goes on.
  Prompt DownloadPrompt(int prompt) const;

 private:
  void Inform(const std::string& text);
  IPageEngine& engine_;
  PromptFunction ask_;
  bool allowClick_ = true;
  bool closeChecked_ = false;
};

}  // namespace vbx
