// The USB device sub-page: the stick list, mode and file system, and the make,
// upgrade, reset and test buttons with their checks and questions.
#pragma once

#include <string>
#include <vector>

#include "presenters/PageEngine.h"
#include "tasks/Prompts.h"

namespace vbx {

inline constexpr const char* kTextInsertStick = "请插入需要制作启动盘的U盘";

struct DeviceItem {
  int disk = -1;  // -1: the placeholder
  std::string text;
};

class TUsbDevicePresenter {
 public:
  TUsbDevicePresenter(IPageEngine& engine, PromptFunction ask) : engine_(engine), ask_(std::move(ask)) {}

  // Rebuilds the list: the newly arrived stick is selected, else the first;
  // with no stick the placeholder is the only item.
  void RebuildList();
  const std::vector<DeviceItem>& Items() const { return items_; }
  int Selected() const { return selected_; }
  void Select(int index);

  int usbMode = 0;     // 0 USB-HDD, 1 USB-ZIP
  int FileSystem() const { return fileSystem_; }
  // false: the choice was refused (and the previous one stays).
  bool ChooseFileSystem(int index);

  // Each returns true when a request was posted.
  bool Make();
  bool Upgrade();
  bool Reset();
  bool Test(int option);
  bool Personalise();

  // Completions. MakeDone returns true when the user wants the tutorial.
  bool MakeDone(const std::string& error, bool upgrade);
  void RestoreDone(const std::string& error);
  void UpgradeCheckDone(bool upgradeStarted);
  void PersonaliseDone(const std::string& error);

  // The page (all its controls) is enabled.
  bool Enabled() const { return enabled_; }
  bool CustomEnabled() const { return customEnabled_; }

 private:
  // The selected disk after the checks, or -1 (the user has been told why).
  int CheckedDisk();
  void Inform(const std::string& text);
  std::string SelectedText() const;

  IPageEngine& engine_;
  PromptFunction ask_;
  std::vector<DeviceItem> items_;
  int selected_ = -1;
  int fileSystem_ = 2;
  bool enabled_ = true;
  bool customEnabled_ = true;
};

// An information box with the main caption.
Prompt InformationPrompt(const std::string& text, const std::string& caption = {});

}  // namespace vbx
