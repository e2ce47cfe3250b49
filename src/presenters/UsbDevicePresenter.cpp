/*
 * Holds the stick list and the choices of a page that makes, upgrades, resets and tests USB boot
 * disks, and posts the work to the engine. Each disk action first passes CheckedDisk, then asks
 * its question if it has one, and posts its request. Make, Upgrade and Reset disable the page
 * until a completion method enables it again; Test leaves it enabled, and Personalise uses a
 * separate flag.
 */
#include "presenters/UsbDevicePresenter.h"

#include "disk/DiskManager.h"

namespace vbx {

Prompt InformationPrompt(const std::string& text, const std::string& caption) {
  Prompt p;
  p.text = text;
  p.caption = caption;
  p.icon = PromptIcon::Information;
  return p;
}

void TUsbDevicePresenter::Inform(const std::string& text) { ask_(InformationPrompt(text)); }

void TUsbDevicePresenter::RebuildList() {
  items_.clear();
  int arrived = -1;
  for (const auto& d : engine_.UsbDisks()) {
    // Only the first new arrival counts: for an old stick followed by two new ones, index 1 is
    // selected.
    if (d.newlyArrived && arrived < 0) arrived = static_cast<int>(items_.size());
    items_.push_back({d.disk, d.text});
  }
  if (items_.empty()) {
    // The disk number -1 makes CheckedDisk refuse this entry and show its text as the message.
    items_.push_back({-1, kTextInsertStick});
    selected_ = 0;
    return;
  }
  selected_ = arrived >= 0 ? arrived : 0;
}

void TUsbDevicePresenter::Select(int index) {
  // An index outside the list leaves the selection as it was.
  if (index >= 0 && index < static_cast<int>(items_.size())) selected_ = index;
}

std::string TUsbDevicePresenter::SelectedText() const {
  if (selected_ < 0 || selected_ >= static_cast<int>(items_.size())) return kTextInsertStick;
  return items_[selected_].text;
}

bool TUsbDevicePresenter::ChooseFileSystem(int index) {
  if (index < 0 || index > 2) return false;
  // Only exFAT, index 1, can be refused by the engine. The return comes before fileSystem_ is
  // assigned, so the earlier choice survives.
  if (index == 1) {
    const std::string refusal = engine_.ExFatRefusal();
    if (!refusal.empty()) {
      Prompt p = InformationPrompt(refusal);
      p.icon = PromptIcon::Error;
      ask_(p);
      return false;
    }
  }
  fileSystem_ = index;
  return true;
}

int TUsbDevicePresenter::CheckedDisk() {
  if (engine_.IsBusy()) {
    Inform(kTextBusy);
    return -1;
  }
  // Covers both the placeholder and a list not built yet, where selected_ is -1; SelectedText
  // gives the insert-a-stick text in either case.
  if (selected_ < 0 || selected_ >= static_cast<int>(items_.size()) || items_[selected_].disk < 0) {
    Inform(SelectedText());
    return -1;
  }
  const int disk = items_[selected_].disk;
  const std::string refusal = engine_.CheckUsbRequest(disk);
  if (!refusal.empty()) {
    Inform(refusal);
    return -1;
  }
  return disk;
}

bool TUsbDevicePresenter::Make() {
  const int disk = CheckedDisk();
  if (disk < 0) return false;
  const int verdict = engine_.CheckMakeSpace(disk);
  PromptAnswer answer = PromptAnswer::Ok;
  // When the verdict needs no question the answer stays Ok. MakeAnswerEfi turns verdict and answer
  // into the EFI setting, and an empty result abandons the make.
  if (auto question = MakeQuestion(verdict, SelectedText())) answer = ask_(*question);
  const auto efi = MakeAnswerEfi(verdict, answer);
  if (!efi) return false;
  TMakeParameters parameters;
  parameters.disk = disk;
  parameters.usbMode = usbMode;
  parameters.method = engine_.DefaultMode();
  parameters.efi = *efi;
  parameters.fileSystem = fileSystem_;
  parameters.operationId = NewOperationId();
  // Disabled only after the questions, so a declined make leaves the page usable.
  enabled_ = false;
  engine_.RequestUSBMake(parameters);
  return true;
}

bool TUsbDevicePresenter::Upgrade() {
  const int disk = CheckedDisk();
  if (disk < 0) return false;
  enabled_ = false;
  engine_.RequestUpgradeCheck(disk, SelectedText());
  return true;
}

bool TUsbDevicePresenter::Reset() {
  const int disk = CheckedDisk();
  if (disk < 0) return false;
  // Any answer but Ok ends here, before the page is disabled or a request is posted.
  if (ask_(RestoreQuestion(SelectedText())) != PromptAnswer::Ok) return false;
  enabled_ = false;
  engine_.RequestUSBRestore(disk);
  return true;
}

bool TUsbDevicePresenter::Test(int option) {
  const int disk = CheckedDisk();
  if (disk < 0) return false;
  engine_.RequestSimBoot(disk, {}, option);
  return true;
}

bool TUsbDevicePresenter::Personalise() {
  if (engine_.IsBusy()) {
    Inform(kTextBusy);
    return false;
  }
  customEnabled_ = false;
  engine_.RequestPersonalise();
  return true;
}

bool TUsbDevicePresenter::MakeDone(const std::string& error, bool upgrade) {
  // Enabled before the message and on failure too, so that the user can try again.
  enabled_ = true;
  if (!error.empty()) {
    Inform(error);
    return false;
  }
  Prompt p;
  p.text = SuccessWithTutorial(upgrade ? kUpgradeSucceeded : kMakeSucceeded);
  p.buttons = PromptButtons::YesNo;
  p.icon = PromptIcon::Question;
  // No is the default, so the tutorial opens only on an explicit Yes.
  p.defaultAnswer = PromptAnswer::No;
  return ask_(p) == PromptAnswer::Yes;
}

void TUsbDevicePresenter::RestoreDone(const std::string& error) {
  enabled_ = true;
  Inform(error.empty() ? std::string(kRestoreSucceeded) : error);
}

void TUsbDevicePresenter::UpgradeCheckDone(bool upgradeStarted) {
  // A started upgrade keeps the page disabled; MakeDone enables it when the upgrade ends.
  if (!upgradeStarted) enabled_ = true;
}

void TUsbDevicePresenter::PersonaliseDone(const std::string& error) {
  customEnabled_ = true;
  if (!error.empty()) Inform(error);
}

}  // namespace vbx
