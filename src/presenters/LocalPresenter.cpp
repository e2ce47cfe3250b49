/*
 * Runs the page that puts local mode on the computer's own disk and takes it off again.
 * RebuildList takes a snapshot of the partitions and the firmware state, and Install later
 * resolves the selected index against that snapshot. Install and Uninstall refuse while the engine
 * is busy, ask for confirmation, disable the page and post a request. The page stays disabled
 * until InstallDone or RemoveDone is called, so a posted request needs its completion call.
 */
#include "presenters/LocalPresenter.h"

#include <cctype>

#include "core/Path.h"
#include "core/TextHelpers.h"
#include "presenters/UsbDevicePresenter.h"

namespace vbx {

namespace {
constexpr uint64_t kOneGiB = 1073741824ull;
constexpr const char* kNl = "\r\n";

Prompt Confirm(const std::string& text, const std::string& caption) {
  Prompt p;
  p.text = text;
  p.caption = caption;
  p.buttons = PromptButtons::OkCancel;
  p.icon = PromptIcon::Question;
  p.defaultAnswer = PromptAnswer::Cancel;
  return p;
}
}  // namespace

void TLocalPresenter::Inform(const std::string& text) { ask_(InformationPrompt(text)); }

void TLocalPresenter::RebuildList(int peVersion) {
  items_ = engine_.LocalPartitions();
  selected_ = items_.empty() ? -1 : 0;
  // The first partition is the fallback when none is flagged as the Windows drive; if several were
  // flagged, the last one would win. An empty list leaves -1, which Install refuses.
  for (size_t i = 0; i < items_.size(); ++i)
    if (items_[i].windowsDrive) selected_ = static_cast<int>(i);
  listEnabled_ = peVersion != 1;
  uninstallEnabled_ = engine_.LocalModeInstalled();
  uefi_ = engine_.IsUefi();
}

void TLocalPresenter::Select(int index) {
  if (index >= 0 && index < static_cast<int>(items_.size())) selected_ = index;
}

bool TLocalPresenter::ChooseHotkeyMode() {
  if (!engine_.IsUefi()) return true;
  Inform(kTextUefiHotkey);
  return false;
}

bool TLocalPresenter::PasswordFocus() {
  if (!engine_.IsUefi()) return true;
  // The notice appears once per presenter; later focus attempts on UEFI are refused silently.
  if (!passwordChecked_) {
    passwordChecked_ = true;
    Inform(kTextUefiPassword);
  }
  return false;
}

std::optional<int> TLocalPresenter::ParseWaitTime(const std::string& text) { return ParseLocalWaitTime(text); }

bool TLocalPresenter::PasswordAllowed(const std::string& password) { return LocalPasswordAllowed(password); }

bool TLocalPresenter::Install(const LocalInput& input) {
  lastField = LocalField::None;
  if (engine_.IsBusy()) {
    Inform(kTextBusy);
    return false;
  }
  // This refusal shows no message: lastField is the caller's sole hint.
  if (selected_ < 0 || selected_ >= static_cast<int>(items_.size())) {
    lastField = LocalField::Partition;
    return false;
  }
  if (!engine_.SystemDriveHasFree(kOneGiB)) {
    Inform(kTextSystemDriveLow);
    return false;
  }
  LocalInstallRequest request;
  request.letter = items_[selected_].letter;
  request.hotkeyMode = input.hotkeyMode;
  // In hotkey mode "f11" is stored as "F11"; in menu mode the text passes through unchanged.
  request.hotkey = input.hotkeyMode ? path::UpperAscii(input.hotkey) : input.hotkey;
  const auto wait = ParseWaitTime(input.waitTime);
  if (!wait) {
    lastField = LocalField::WaitTime;
    Inform(kTextWaitTime);
    return false;
  }
  request.waitTime = *wait;
  // Trimming comes before the check, so surrounding blanks neither cause a refusal nor reach the
  // request.
  request.password = Trim(input.password);
  if (!PasswordAllowed(request.password)) {
    lastField = LocalField::Password;
    Inform(kTextPasswordChars);
    return false;
  }
  request.title = Trim(input.title);
  if (request.title.empty()) {
    lastField = LocalField::Title;
    Inform(kTextTitleEmpty);
    return false;
  }
  const Prompt question = Confirm(std::string("即将安装到本地硬盘。") + kNl + "您确定要继续吗？",
                                  "即将开始安装到 " + request.letter);
  if (ask_(question) != PromptAnswer::Ok) return false;
  // Cleared before posting: if the completion ran inside the call, clearing it afterwards would
  // leave the page disabled.
  enabled_ = false;
  engine_.RequestLocalInstall(request);
  return true;
}

bool TLocalPresenter::Uninstall() {
  if (engine_.IsBusy()) {
    Inform(kTextBusy);
    return false;
  }
  if (!engine_.LocalModeInstalled()) {
    // The name in this text comes from the title field's hint, which is empty.
    Inform("本地硬盘未安装。");
    return false;
  }
  if (ask_(Confirm(std::string("即将开始从本地硬盘卸载。") + kNl + "您确定要继续吗？", "即将开始卸载")) !=
      PromptAnswer::Ok)
    return false;
  enabled_ = false;
  engine_.RequestLocalRemove(0, !engine_.OneShotTaskPending());
  return true;
}

void TLocalPresenter::InstallDone(const std::string& error) {
  enabled_ = true;
  uninstallEnabled_ = true;
  Inform(error.empty() ? std::string(kTextLocalInstalled) : error);
}

void TLocalPresenter::RemoveDone(const std::string& error) {
  enabled_ = true;
  uninstallEnabled_ = false;
  Inform(error.empty() ? std::string(kTextLocalRemoved) : error);
}

}  // namespace vbx
