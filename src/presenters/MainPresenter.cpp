/*
 * Decides what the main window does on navigation, menu choices and close, without touching any
 * window itself. The free functions turn plain values into menu entries, a status line or a
 * progress target. TMainPresenter adds the engine's busy state and the user's answers, and hands
 * results back as return values and output flags for the caller to act on. Its two flags carry
 * state between calls: one blocks navigation between ProgressReported and RequestCompleted, the
 * other remembers that the close check has passed.
 */
#include "presenters/MainPresenter.h"

#include "presenters/UsbDevicePresenter.h"

namespace vbx {

ProgressTarget ProgressTargetOf(int kind, int owner) {
  // The owner is tested before the kind, so a local install started by the reinstall wizard goes
  // to Forwarded and not to the Local page.
  if (owner == kOwnerReinstall || owner == kOwnerBackup) return ProgressTarget::Forwarded;
  // The range test relies on the USB kinds being numbered without foreign kinds between these two.
  if (kind >= kTaskUSBRestore && kind <= kTaskUSBUpgrade) return ProgressTarget::UsbDevice;
  if (kind == kTaskLocalInstall || kind == kTaskLocalRemove) return ProgressTarget::Local;
  if (kind == kTaskIsoMake) return ProgressTarget::Iso;
  return ProgressTarget::Forwarded;
}

std::string PeVersionName(int version) {
  switch (version) {
    case 1: return "Windows 2003 PE";
    case 2: return "Windows 8 PE x86";
    case 3: return "Windows 10 PE x64";
    default: return {};
  }
}

std::vector<PeMenuEntry> PeMenuEntries(int maxVersion, int currentVersion) {
  std::vector<PeMenuEntry> out;
  // A maximum of 2 falls back to 1: the menu then lists 1 as recommended, followed by 3. A current
  // version of 2 leaves both entries unchecked.
  const int best = maxVersion >= 3 ? 3 : 1;
  out.push_back({best, PeVersionName(best) + "(推荐)", currentVersion == best});
  for (int v : {3, 1})
    if (v != best) out.push_back({v, PeVersionName(v), currentVersion == v});
  return out;
}

StatusLine NetworkStatusLine(int status) {
  const char* text = NetworkStatusText(status);
  return {text && *text ? text : kTextUpToDate, status == kNetOffline};
}

ProgramMenu ProgramMenuState(bool online, bool serviceEnabled, bool taskPending, bool busy,
                             bool shortcutsCurrent) {
  ProgramMenu m;
  m.downloadAll = online && serviceEnabled;
  m.cancelTask = taskPending && !busy;
  m.shortcuts = !shortcutsCurrent;
  // The shortcuts item alone does not bring up the separator.
  m.separator = m.downloadAll || m.cancelTask;
  return m;
}

void TMainPresenter::Inform(const std::string& text) { ask_(InformationPrompt(text)); }

bool TMainPresenter::NavigationClick(bool down) {
  if (down) return false;
  if (!allowClick_) return false;
  if (engine_.IsBusy()) {
    Inform(kTextBusy);
    return false;
  }
  return true;
}

bool TMainPresenter::ReinstallClick(bool down, bool singleFixedVolume) {
  // A button already pressed skips the warning and is then refused by NavigationClick.
  if (singleFixedVolume && !down) {
    Inform(kTextSinglePartition);
    return false;
  }
  return NavigationClick(down);
}

bool TMainPresenter::CloseQuery(bool restartPending, bool& hide) {
  hide = false;
  // Closing takes two queries. The first that passes sets closeChecked_, asks for hiding and
  // returns false; the next returns true without looking at the busy state again. A pending
  // restart lets the first query pass even while busy.
  if (closeChecked_) return true;
  if (engine_.IsBusy() && !restartPending) {
    Inform(kTextBusy);
    return false;
  }
  closeChecked_ = true;
  hide = true;
  return false;
}

int TMainPresenter::ChoosePeVersion(int version, int maxVersion, bool& showLocalPage) {
  showLocalPage = false;
  if (engine_.IsBusy()) {
    Inform(kTextBusy);
    return 0;
  }
  const std::string name = PeVersionName(version);
  if (version == 1 && engine_.IsUefi()) {
    Inform("当前是 UEFI 模式，只有在传统 BIOS 兼容性模式才可以使用 " + name + "。");
    return 0;
  }
  if (version > maxVersion) {
    Prompt p;
    p.text = "当前计算机硬件配置可能不满足使用 " + name + "。\r\n\r\n是否设置 PE 版本为 " + name + "？";
    p.buttons = PromptButtons::YesNo;
    p.icon = PromptIcon::Question;
    p.defaultAnswer = PromptAnswer::No;
    if (ask_(p) != PromptAnswer::Yes) return 0;
  }
  if (engine_.LocalModeInstalled()) {
    Inform(kTextPeSetReinstall);
    showLocalPage = true;
  }
  return version;
}

bool TMainPresenter::DownloadAll() {
  if (engine_.IsBusy()) return false;
  Prompt p;
  p.text = kTextAskAllComponents;
  p.buttons = PromptButtons::YesNo;
  p.icon = PromptIcon::Question;
  p.defaultAnswer = PromptAnswer::No;
  if (ask_(p) != PromptAnswer::Yes) return false;
  engine_.RequestAllComponents();
  return true;
}

std::string TMainPresenter::AllComponentsText(const std::string& error, bool nothingMissing,
                                              bool updateStaged, bool& close) const {
  close = false;
  // Nothing missing outranks an error, and an error outranks a staged update, so close is set just
  // for an error-free download with an update waiting.
  if (nothingMissing) return "程序所有组件已经存在，无需下载。";
  if (!error.empty()) return error;
  if (updateStaged) {
    close = true;
    return "程序所有组件下载完成，将关闭程序以进行组件更新。";
  }
  return "程序所有组件下载完成。";
}

Prompt TMainPresenter::DownloadPrompt(int prompt) const {
  Prompt p;
  if (prompt == 1) {
    p.text = kTextNeedComponents;
    p.buttons = PromptButtons::Ok;
    p.icon = PromptIcon::Information;
    return p;
  }
  p.text = kTextOnlineEdition;
  p.buttons = PromptButtons::OkCancel;
  p.icon = PromptIcon::Question;
  p.defaultAnswer = PromptAnswer::Ok;
  return p;
}

}  // namespace vbx
