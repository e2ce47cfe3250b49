#include "presenters/HotkeyPresenter.h"

namespace vbx {

using online::TComputerType;

void THotkeyPresenter::Fill() {
  state_.types = {online::kComputerTypeNames[online::ctDesktop], online::kComputerTypeNames[online::ctNotebook]};
  ChooseType(0);
}

TComputerType THotkeyPresenter::ChosenType() const {
  return state_.type == 1 ? online::ctNotebook : online::ctDesktop;
}

void THotkeyPresenter::ChooseType(int index) {
  state_.type = index >= 0 && index < static_cast<int>(state_.types.size()) ? index : -1;
  state_.brands.clear();
  if (state_.type >= 0) hotkeys_.BrandNames(ChosenType(), state_.brands);
  ChooseBrand(0);
}

void THotkeyPresenter::ChooseBrand(int index) {
  state_.brand = index >= 0 && index < static_cast<int>(state_.brands.size()) ? index : -1;
  state_.key = state_.brand >= 0 ? hotkeys_.GetHotkey(state_.brands[state_.brand], ChosenType()) : std::string();
  state_.keyShown = !state_.key.empty();
}

void THotkeyPresenter::OwnHotkeyFound(const std::string& key) {
  state_.ownKey = key;
  state_.ownKeyShown = !key.empty();
}

}  // namespace vbx
