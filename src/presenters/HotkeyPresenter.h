// The hotkey sub-page: the computer types, the brands of the chosen type, the
// key of the chosen brand, and this computer's own key once it is known.
#pragma once

#include <string>
#include <vector>

#include "online/HotkeyClass.h"

namespace vbx {

using online::kTextBrandHotkey;
using online::kTextOwnHotkey;

struct HotkeyPageState {
  std::vector<std::string> types;   // "台式机", "笔记本"
  int type = -1;                    // selected index, -1: none
  std::vector<std::string> brands;  // the brands of the selected type
  int brand = -1;
  // The chosen brand's key, shown with its caption; both hidden without a key.
  bool keyShown = false;
  std::string key;
  // This computer's key, shown with its caption once one came back.
  bool ownKeyShown = false;
  std::string ownKey;
};

class THotkeyPresenter {
 public:
  explicit THotkeyPresenter(online::THotkeyClass& hotkeys) : hotkeys_(hotkeys) {}

  // The page is shown: the type list refilled, the first type chosen.
  void Fill();
  // A type chosen: its brands listed, the first brand chosen.
  void ChooseType(int index);
  // A brand chosen: its key looked up for the chosen type.
  void ChooseBrand(int index);
  // This computer's key as the start-up lookup found it (empty: none known).
  void OwnHotkeyFound(const std::string& key);

  const HotkeyPageState& State() const { return state_; }

 private:
  online::TComputerType ChosenType() const;
  online::THotkeyClass& hotkeys_;
  HotkeyPageState state_;
};

}  // namespace vbx
