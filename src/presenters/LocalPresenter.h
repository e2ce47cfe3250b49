// The local-mode sub-page: the partition list, the boot options, their
// validation and the install and uninstall buttons.
#pragma once

#include <optional>
#include <string>
#include <vector>

#include "presenters/PageEngine.h"
#include "tasks/LocalModeTask.h"
#include "tasks/Prompts.h"

namespace vbx {

inline constexpr const char* kWaitTimes[4] = {"3", "5", "10", "30"};

// Which field a refusal sends the focus to.
enum class LocalField { None, Partition, WaitTime, Password, Title };

struct LocalInput {
  bool hotkeyMode = false;
  std::string hotkey = "F11";
  std::string waitTime = "5";
  std::string password;
  std::string title = kDefaultMenuTitle;
};

class TLocalPresenter {
 public:
  TLocalPresenter(IPageEngine& engine, PromptFunction ask) : engine_(engine), ask_(std::move(ask)) {}

  // The partition list; the Windows drive's entry is selected.
  void RebuildList(int peVersion);
  const std::vector<LocalPartitionEntry>& Items() const { return items_; }
  int Selected() const { return selected_; }
  void Select(int index);
  // The partition list takes choices (not with the 2003 PE).
  bool ListEnabled() const { return listEnabled_; }
  // On UEFI computers the hotkey choice and the password caption are grey.
  bool UefiGrey() const { return uefi_; }

  // Choosing the hotkey mode; false when refused (UEFI), the menu mode stays.
  bool ChooseHotkeyMode();
  // The first focus on the password field; false when the field must be disabled.
  bool PasswordFocus();

  // Checks the input and asks; true when the request was posted. The field
  // to focus after a refusal is in lastField.
  bool Install(const LocalInput& input);
  bool Uninstall();
  LocalField lastField = LocalField::None;

  void InstallDone(const std::string& error);
  void RemoveDone(const std::string& error);

  bool Enabled() const { return enabled_; }
  bool UninstallEnabled() const { return uninstallEnabled_; }
  void SetUninstallEnabled(bool on) { uninstallEnabled_ = on; }

  // The wait time when the text is a whole number from 0 to 30.
  static std::optional<int> ParseWaitTime(const std::string& text);
  // The password keeps only characters a file name may hold.
  static bool PasswordAllowed(const std::string& password);

 private:
  void Inform(const std::string& text);

  IPageEngine& engine_;
  PromptFunction ask_;
  std::vector<LocalPartitionEntry> items_;
  int selected_ = -1;
  bool listEnabled_ = true;
  bool enabled_ = true;
  bool uninstallEnabled_ = false;
  bool passwordChecked_ = false;
  bool uefi_ = false;
};

}  // namespace vbx
