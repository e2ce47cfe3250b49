/*
 * Builds the boot-disk area: a banner that alternates between two pictures, four tab buttons and
 * four sub-pages, one of them visible at a time. Each sub-page passes the user's choices to its
 * presenter and then reads the state back in its Sync methods, so a refused choice is put right in
 * the control. TUSBBoot::Create makes the sub-pages and has to run before ShowSubPage. The ISO and
 * local pages send their personalise button to the top-level window as kIdCustom, while the device
 * page asks its own presenter.
 */
#include "ui/UsbPages.h"

#include <commdlg.h>

#include "core/AppConfig.h"
#include "core/Path.h"
#include "core/TextHelpers.h"
#include "images/QemuClass.h"
#include "platform/Platform.h"
#include "platform/win32/Win32Text.h"
#include "ui/Skin.h"

namespace vbx::ui {

namespace {
constexpr UINT_PTR kBannerTimer = 1;
constexpr int kBannerHeight = 200;
// From top to bottom: banner 0 to 200, tab buttons 208 to 242, sub-page 252 to 459, inside a page
// 551 high.
constexpr int kSubTop = 252;
constexpr int kPageW = 378, kSubH = 207;

void ShowControl(HWND hwnd, bool on) { ShowWindow(hwnd, on ? SW_SHOW : SW_HIDE); }
}  // namespace

// ---------------------------------------------------------------- shared

void TSubPage::ShowProgress(const TTaskProgress& progress) {
  // The text is written before the label is shown, so an old status does not flash up.
  SetText(status_, ProgressText(progress));
  ShowControl(status_, true);
  ShowControl(scanning_, true);
}

void TSubPage::HideStatus() {
  ShowControl(status_, false);
  ShowControl(scanning_, false);
}

// The button may not exist yet; then there is nothing to enable.
void TSubPage::SetCustomEnabled(bool on) {
  if (custom_) EnableWindow(custom_, on ? TRUE : FALSE);
}

LRESULT TSubPage::HandleMessage(UINT msg, WPARAM wParam, LPARAM lParam) {
  // Windows sends this message as the mouse moves. TRUE ends its handling; otherwise the default
  // would put the ordinary cursor back at once. Once busyCursor_ is cleared, the next move
  // restores the normal cursor.
  if (msg == WM_SETCURSOR && busyCursor_) {
    SetCursor(LoadCursorW(nullptr, IDC_APPSTARTING));
    return TRUE;
  }
  return TContainerForm::HandleMessage(msg, wParam, lParam);
}

void TSubPage::OnPaint(HDC dc, const RECT& rc) { FillRect(dc, &rc, background_); }

// Returns the chosen boot mode's index, or -1 when the menu is dismissed. TrackPopupMenu reports a
// dismissal as 0, so the entries are numbered from 1: the third has identifier 3 and gives 2.
int ShowTestMenu(HWND owner, HWND button) {
  HMENU menu = CreatePopupMenu();
  for (int i = 0; i < kBootModeCount; ++i)
    AppendMenuW(menu, MF_STRING, static_cast<UINT_PTR>(i + 1), win32::Widen(kBootModeCaptions[i]).c_str());
  RECT r;
  GetWindowRect(button, &r);
  const int chosen = TrackPopupMenu(menu, TPM_RETURNCMD | TPM_LEFTALIGN | TPM_TOPALIGN, r.left, r.bottom, 0, owner, nullptr);
  DestroyMenu(menu);
  return chosen - 1;
}

// ---------------------------------------------------------------- USB device

void TUSBDevice::Create(HWND parent, int x, int y) {
  CreatePage(parent, x, y, kPageW, kSubH);
  MakeLabel(hwnd_, 0, "请选择：", 12, 14, 60, 18);
  device_ = MakeCombo(hwnd_, kIdDevice, 74, 10, 292, false);
  MakeLabel(hwnd_, 0, "模式：", 12, 50, 60, 18);
  mode_ = MakeCombo(hwnd_, kIdUsbMode, 74, 46, 110, false);
  MakeLabel(hwnd_, 0, "格式：", 196, 50, 48, 18);
  fileSystem_ = MakeCombo(hwnd_, kIdFileSystem, 246, 46, 120, false);
  for (const char* m : kUsbModeNames) ComboAdd(mode_, m);
  for (const char* f : kFileSystemNames) ComboAdd(fileSystem_, f);
  ComboSelect(mode_, 0);
  // The third name in kFileSystemNames is preselected; reordering that list changes the default.
  ComboSelect(fileSystem_, 2);
  MakeImageButton(hwnd_, kIdUpdate, "升级启动U盘", ButtonLook::Push, 12, 84, 112, 30);
  MakeImageButton(hwnd_, kIdReset, "初始化U盘", ButtonLook::Push, 133, 84, 112, 30);
  test_ = MakeImageButton(hwnd_, kIdTest, "模拟启动", ButtonLook::Push, 254, 84, 112, 30);
  MakeImageButton(hwnd_, kIdMake, "一键制作成USB启动盘", ButtonLook::Push, 12, 124, 300, 44);
  custom_ = MakeImageButton(hwnd_, kIdCustom, "个性化", ButtonLook::Picture, 318, 124, 48, 44);
  scanning_ = MakeCircularProgress(hwnd_, kIdScanning, 12, 176, 22);
  status_ = MakeLabel(hwnd_, kIdStatus, "", 40, 180, 326, 18);
  ShowControl(status_, false);
  SyncList();
}

// Clears and refills the box in the order of the presenter's items, since OnCommand gives the
// box's index back to Select.
void TUSBDevice::SyncList() {
  ComboClear(device_);
  for (const auto& item : p_.Items()) ComboAdd(device_, item.text);
  ComboSelect(device_, p_.Selected());
}

// The order matters: EnablePage works on the whole page, and the personalise button is then set by
// its own, narrower condition. Reversed, the page-wide call could undo it.
void TUSBDevice::SyncEnabled() {
  EnablePage(hwnd_, p_.Enabled());
  SetCustomEnabled(p_.Enabled() && p_.CustomEnabled());
}

// The three boxes return early; the action buttons fall through to SyncEnabled, because an action
// may change what the presenter allows.
void TUSBDevice::OnCommand(int id, int code, HWND) {
  switch (id) {
    case kIdDevice:
      if (code == CBN_SELCHANGE) p_.Select(ComboIndex(device_));
      return;
    case kIdUsbMode:
      if (code == CBN_SELCHANGE) p_.usbMode = ComboIndex(mode_);
      return;
    case kIdFileSystem:
      // On a refusal the box already shows the new entry, so the presenter's current file system
      // is selected again.
      if (code == CBN_SELCHANGE && !p_.ChooseFileSystem(ComboIndex(fileSystem_))) ComboSelect(fileSystem_, p_.FileSystem());
      return;
    case kIdMake:
      p_.Make();
      break;
    case kIdUpdate:
      p_.Upgrade();
      break;
    case kIdReset:
      p_.Reset();
      break;
    case kIdTest: {
      // A negative index means the menu was dismissed, and no test is started.
      const int option = ShowTestMenu(hwnd_, test_);
      if (option >= 0) p_.Test(option);
      break;
    }
    case kIdCustom:
      // The busy cursor is turned on only when the presenter accepts the request.
      if (p_.Personalise()) SetBusyCursor(true);
      break;
    default:
      return;
  }
  SyncEnabled();
}

// ---------------------------------------------------------------- ISO

void TMakeISOFile::Create(HWND parent, int x, int y) {
  CreatePage(parent, x, y, kPageW, kSubH);
  MakeLabel(hwnd_, 0, "ISO文件路径：", 12, 14, 200, 18);
  // The suggested path comes from the folder in the configuration, which Browse updates after each
  // choice.
  path_ = MakeEdit(hwnd_, kIdIsoPath, TIsoPresenter::DefaultPath(config_.GetISOPath()), 12, 36, 286, 26);
  MakeImageButton(hwnd_, kIdIsoBrowse, "浏览", ButtonLook::Push, 306, 34, 60, 30);
  test_ = MakeImageButton(hwnd_, kIdIsoTest, "模拟启动", ButtonLook::Push, 12, 84, 112, 30);
  MakeImageButton(hwnd_, kIdIsoMake, "一键生成ISO文件", ButtonLook::Push, 12, 124, 300, 44);
  custom_ = MakeImageButton(hwnd_, kIdIsoCustom, "个性化", ButtonLook::Picture, 318, 124, 48, 44);
  scanning_ = MakeCircularProgress(hwnd_, kIdIsoScanning, 12, 176, 22);
  status_ = MakeLabel(hwnd_, kIdIsoStatus, "", 40, 180, 326, 18);
  ShowControl(status_, false);
}

void TMakeISOFile::SyncEnabled() { EnablePage(hwnd_, p_.Enabled()); }

// Opens the save dialog in a folder chosen by DialogFolder from the typed path, whether its folder
// exists, and the configured folder. The empty test comes first, so DirExists is not asked about
// an empty name.
void TMakeISOFile::Browse() {
  const std::string current = Trim(WindowTextUtf8(path_));
  const std::string folder = path::ExtractFileDir(current);
  const std::wstring initial = win32::Widen(
      TIsoPresenter::DialogFolder(current, !folder.empty() && platform::Files().DirExists(folder), config_.GetISOPath()));
  // The buffer works both ways: it brings the suggested name in and takes the full chosen path
  // out.
  wchar_t file[MAX_PATH] = L"Veltrobox.iso";
  // The filter is a list of caption and pattern pairs, each ended by a null, with one more null
  // closing the list; the literal's own terminator is that last one.
  static const wchar_t filter[] = L"ISO\x6620\x50CF\x6587\x4EF6(*.ISO)\0*.ISO\0";  // ISO映像文件(*.ISO)
  OPENFILENAMEW ofn{};
  ofn.lStructSize = sizeof ofn;
  // The top-level window is the owner, so the dialog blocks the whole program window and not just
  // this child page.
  ofn.hwndOwner = GetAncestor(hwnd_, GA_ROOT);
  ofn.lpstrFilter = filter;
  ofn.lpstrFile = file;
  ofn.nMaxFile = MAX_PATH;
  ofn.lpstrInitialDir = initial.c_str();
  ofn.lpstrDefExt = L"iso";
  ofn.Flags = OFN_PATHMUSTEXIST | OFN_HIDEREADONLY;
  // On cancel or failure the path box and the configuration keep their values.
  if (!GetSaveFileNameW(&ofn)) return;
  const std::string chosen = win32::Narrow(file);
  SetText(path_, chosen);
  // The folder alone is remembered, without the file name.
  config_.SetISOPath(path::ExtractFileDir(chosen));
}

// The path is read from the box at the moment of the click, so a typed path counts as much as a
// browsed one.
void TMakeISOFile::OnCommand(int id, int, HWND) {
  switch (id) {
    case kIdIsoBrowse:
      Browse();
      return;
    case kIdIsoTest: {
      const int option = ShowTestMenu(hwnd_, test_);
      if (option >= 0) p_.Test(WindowTextUtf8(path_), option);
      return;
    }
    case kIdIsoMake:
      p_.Make(WindowTextUtf8(path_));
      SyncEnabled();
      return;
    case kIdIsoCustom:
      // The personalisation request is the same for every page.
      SendMessageW(GetAncestor(hwnd_, GA_ROOT), WM_COMMAND, MAKEWPARAM(kIdCustom, BN_CLICKED), 0);
      return;
  }
}

// ---------------------------------------------------------------- local

void TLocalForm::Create(HWND parent, int x, int y) {
  CreatePage(parent, x, y, kPageW, kSubH);
  MakeLabel(hwnd_, 0, "安装路径：", 12, 12, 66, 18);
  partition_ = MakeCombo(hwnd_, kIdPartition, 80, 8, 286, false);
  MakeLabel(hwnd_, 0, "启动方式：", 12, 42, 66, 18);
  rbMenu_ = MakeRadio(hwnd_, kIdRbMenu, "系统菜单", 80, 40, 84, true);
  rbHotkey_ = MakeRadio(hwnd_, kIdRbHotkey, "热键启动", 168, 40, 84, false);
  hotkey_ = MakeCombo(hwnd_, kIdHotkey, 258, 38, 60, false);
  for (const char* k : kHotkeys) ComboAdd(hotkey_, k);
  ComboSelect(hotkey_, 4);
  // The starting state follows the rule in SyncEnabled: with the menu mode checked, the hotkey box
  // is disabled.
  SendMessageW(rbMenu_, BM_SETCHECK, BST_CHECKED, 0);
  EnableWindow(hotkey_, FALSE);
  MakeLabel(hwnd_, 0, "等待时间", 12, 74, 66, 18);
  wait_ = MakeCombo(hwnd_, kIdWaitTime, 80, 70, 70, true);
  for (const char* w : kWaitTimes) ComboAdd(wait_, w);
  // The wait time is set and later read as text, not as a list index, so a value outside
  // kWaitTimes can reach Install.
  SetText(wait_, "5");
  passwordLabel_ = MakeLabel(hwnd_, kIdPasswordLabel, "启动密码：", 162, 74, 70, 18);
  password_ = MakeEdit(hwnd_, kIdPassword, "", 232, 70, 134, 24, ES_PASSWORD);
  MakeLabel(hwnd_, 0, "启动标题：", 12, 106, 66, 18);
  title_ = MakeEdit(hwnd_, kIdMenuName, kDefaultMenuTitle, 80, 102, 286, 24);
  MakeImageButton(hwnd_, kIdInstall, "一键安装本地模式", ButtonLook::Push, 12, 136, 238, 40);
  uninstall_ = MakeImageButton(hwnd_, kIdUninstall, "卸载", ButtonLook::Push, 256, 136, 56, 40);
  custom_ = MakeImageButton(hwnd_, kIdLocalCustom, "个性化", ButtonLook::Picture, 318, 136, 48, 40);
  scanning_ = MakeCircularProgress(hwnd_, kIdLocalScanning, 12, 182, 22);
  status_ = MakeLabel(hwnd_, kIdLocalStatus, "", 40, 186, 326, 18);
  ShowControl(status_, false);
}

// Ends with SyncEnabled because a new list may also change whether the list and the uninstall
// button are available.
void TLocalForm::SyncList() {
  ComboClear(partition_);
  for (const auto& item : p_.Items()) ComboAdd(partition_, item.text);
  ComboSelect(partition_, p_.Selected());
  SyncEnabled();
}

// EnablePage sets everything alike, then the three controls with conditions of their own are
// corrected. While the page is disabled that step is skipped, as it could switch some of them back
// on during a task.
void TLocalForm::SyncEnabled() {
  EnablePage(hwnd_, p_.Enabled());
  if (p_.Enabled()) {
    EnableWindow(partition_, p_.ListEnabled());
    EnableWindow(uninstall_, p_.UninstallEnabled());
    EnableWindow(hotkey_, SendMessageW(rbHotkey_, BM_GETCHECK, 0, 0) == BST_CHECKED);
  }
}

// Selects the matching item in both the presenter and the box, which must stay in step. Without a
// match the selection stays; with several, the last one wins.
void TLocalForm::SelectLetter(const std::string& letter) {
  for (size_t i = 0; i < p_.Items().size(); ++i)
    if (path::SameText(p_.Items()[i].letter, letter)) {
      p_.Select(static_cast<int>(i));
      ComboSelect(partition_, static_cast<int>(i));
    }
}

LRESULT TLocalForm::HandleMessage(UINT msg, WPARAM wParam, LPARAM lParam) {
  if (msg == WM_CTLCOLORSTATIC) {
    HWND control = reinterpret_cast<HWND>(lParam);
    // Radio buttons also ask for their colours with WM_CTLCOLORSTATIC, so one test covers the
    // button and the label. The base class runs first to supply the brush; the grey is set
    // afterwards so that its own text colour cannot replace it.
    if ((control == rbHotkey_ || control == passwordLabel_) && p_.UefiGrey()) {
      LRESULT brush = TSubPage::HandleMessage(msg, wParam, lParam);
      SetTextColor(reinterpret_cast<HDC>(wParam), RGB(0x99, 0x99, 0x99));
      return brush;
    }
  }
  return TSubPage::HandleMessage(msg, wParam, lParam);
}

void TLocalForm::OnCommand(int id, int code, HWND) {
  switch (id) {
    case kIdPartition:
      if (code == CBN_SELCHANGE) p_.Select(ComboIndex(partition_));
      return;
    case kIdRbHotkey:
      // By now Windows has moved the check mark. BM_SETCHECK does not clear the other button of a
      // group, so a refusal has to set both by hand; SyncEnabled then disables the hotkey box
      // again.
      if (code == BN_CLICKED && !p_.ChooseHotkeyMode()) {
        SendMessageW(rbHotkey_, BM_SETCHECK, BST_UNCHECKED, 0);
        SendMessageW(rbMenu_, BM_SETCHECK, BST_CHECKED, 0);
      }
      SyncEnabled();
      return;
    case kIdRbMenu:
      SyncEnabled();
      return;
    case kIdPassword:
      // The focus moves away before the box is disabled, because a disabled window that holds the
      // focus swallows the keyboard input. SyncEnabled runs EnablePage over the whole page after
      // later clicks, so the refusal is also recorded on the control itself as a property.
      if (code == EN_SETFOCUS && !p_.PasswordFocus()) {
        SetFocus(title_);
        EnableWindow(password_, FALSE);
        SetPropW(password_, L"VbxKeepDisabled", reinterpret_cast<HANDLE>(1));
      }
      return;
    // The fields are collected at the moment of the click; until then the presenter is not told
    // about edits to them.
    case kIdInstall: {
      LocalInput input;
      input.hotkeyMode = SendMessageW(rbHotkey_, BM_GETCHECK, 0, 0) == BST_CHECKED;
      input.hotkey = ComboText(hotkey_);
      input.waitTime = WindowTextUtf8(wait_);
      input.password = WindowTextUtf8(password_);
      input.title = WindowTextUtf8(title_);
      // After a failure lastField names the field to correct and the focus goes there; None leaves
      // the focus alone, for a failure not tied to a field.
      if (!p_.Install(input)) {
        switch (p_.lastField) {
          case LocalField::Partition: SetFocus(partition_); break;
          case LocalField::WaitTime: SetFocus(wait_); break;
          case LocalField::Password: SetFocus(password_); break;
          case LocalField::Title: SetFocus(title_); break;
          case LocalField::None: break;
        }
      }
      SyncEnabled();
      return;
    }
    case kIdUninstall:
      p_.Uninstall();
      SyncEnabled();
      return;
    case kIdLocalCustom:
      SendMessageW(GetAncestor(hwnd_, GA_ROOT), WM_COMMAND, MAKEWPARAM(kIdCustom, BN_CLICKED), 0);
      return;
  }
}

// ---------------------------------------------------------------- hotkey

void THotkeyForm::Create(HWND parent, int x, int y) {
  CreatePage(parent, x, y, kPageW, kSubH);
  MakeLabel(hwnd_, 0, "电脑类型：", 12, 16, 80, 18);
  type_ = MakeCombo(hwnd_, kIdComputerType, 120, 12, 246, false);
  MakeLabel(hwnd_, 0, "品牌名称：", 12, 52, 80, 18);
  brand_ = MakeCombo(hwnd_, kIdBrandName, 120, 48, 246, false);
  keyCaption_ = MakeLabel(hwnd_, kIdHotkey3, kTextBrandHotkey, 12, 96, 180, 18);
  key_ = MakeLabel(hwnd_, kIdHotkey4, "", 196, 96, 170, 18);
  ownKeyCaption_ = MakeLabel(hwnd_, kIdHotkey1, kTextOwnHotkey, 12, 130, 180, 18);
  ownKey_ = MakeLabel(hwnd_, kIdHotkey2, "", 196, 130, 170, 18);
  // The look of both keys is attached to the controls as window properties. The colour is stored
  // plus 1, because black is 0 and GetProp returns null for a missing property as well: 0x2CB200
  // is kept as 0x2CB201, and a reader must take the 1 off.
  for (HWND key : {key_, ownKey_}) {
    SetPropW(key, L"VbxBold", reinterpret_cast<HANDLE>(1));
    SetPropW(key, L"VbxColour", reinterpret_cast<HANDLE>(static_cast<UINT_PTR>(RGB(0x00, 0xB2, 0x2C)) + 1));
    SendMessageW(key, WM_SETFONT, reinterpret_cast<WPARAM>(BoldFont()), FALSE);
  }
  // Both keys stay hidden until there is one to show.
  for (HWND label : {keyCaption_, key_, ownKeyCaption_, ownKey_}) ShowControl(label, false);
}

// Starts a chain: types, then the brands of the chosen type, then the keys of the chosen brand.
// Without a presenter the page stays empty.
void THotkeyForm::Fill() {
  if (!p_) return;
  p_->Fill();
  ComboClear(type_);
  for (const auto& type : p_->State().types) ComboAdd(type_, type);
  ComboSelect(type_, p_->State().type);
  SyncBrands();
}

// Requires a presenter; Fill and OnCommand check for one before they call this.
void THotkeyForm::SyncBrands() {
  ComboClear(brand_);
  for (const auto& brand : p_->State().brands) ComboAdd(brand_, brand);
  ComboSelect(brand_, p_->State().brand);
  SyncKeys();
}

// Also requires a presenter. Each key and its caption follow one flag, so a caption does not stand
// without its key.
void THotkeyForm::SyncKeys() {
  const auto& s = p_->State();
  SetText(key_, s.key);
  ShowControl(keyCaption_, s.keyShown);
  ShowControl(key_, s.keyShown);
  SetText(ownKey_, s.ownKey);
  ShowControl(ownKeyCaption_, s.ownKeyShown);
  ShowControl(ownKey_, s.ownKeyShown);
}

// Refreshes just the key labels, so the type and brand the user has chosen stay as they are.
void THotkeyForm::SetOwnHotkey(const std::string& key) {
  if (!p_) return;
  p_->OwnHotkeyFound(key);
  SyncKeys();
}

void THotkeyForm::OnCommand(int id, int code, HWND) {
  // Choosing a type changes the list of brands, so that is refilled along with the keys; choosing
  // a brand affects the keys alone.
  if (!p_ || code != CBN_SELCHANGE) return;
  if (id == kIdComputerType) {
    p_->ChooseType(ComboIndex(type_));
    SyncBrands();
  } else if (id == kIdBrandName) {
    p_->ChooseBrand(ComboIndex(brand_));
    SyncKeys();
  }
}

// ---------------------------------------------------------------- USB boot

void TUSBBoot::Create(HWND parent, int x, int y) {
  CreatePage(parent, x, y, kPageW, 551);
  // The position in this array gives a button's identifier offset, its place and its sub-page, so
  // it must match the order of pages[] in ShowSubPage. The buttons start at 6, 98, 190 and 282;
  // the last ends at 370, inside the width of 378.
  const char* captions[4] = {"U盘启动", "ISO模式", "本地模式", "快捷键查询"};
  for (int i = 0; i < 4; ++i)
    buttons_[i] = MakeImageButton(hwnd_, kIdSubUsb + i, captions[i], ButtonLook::Push, 6 + i * 92, 208, 88, 34);
  device.Create(hwnd_, 0, kSubTop);
  isoPage.Create(hwnd_, 0, kSubTop);
  localPage.Create(hwnd_, 0, kSubTop);
  hotkeyPage.Create(hwnd_, 0, kSubTop);
  SetTimer(hwnd_, kBannerTimer, 5000, nullptr);
}

// Expects an index from 0 to 3. A negative sub_ means no sub-page has been shown yet, so there is
// none to hide. The old page is hidden before the new one appears, as they share one place.
void TUSBBoot::ShowSubPage(int index) {
  if (index == sub_) return;
  for (int i = 0; i < 4; ++i) SetButtonDown(buttons_[i], i == index);
  TContainerForm* pages[4] = {&device, &isoPage, &localPage, &hotkeyPage};
  if (sub_ >= 0) pages[sub_]->Show(false);
  sub_ = index;
  // Filled before it is shown, and again each time the user comes back to it.
  if (index == 3) hotkeyPage.Fill();
  pages[index]->Show(true);
}

void TUSBBoot::OnCommand(int id, int, HWND control) {
  // Relies on the four identifiers being consecutive. Without an allowSwitch function each switch
  // is allowed; when it returns false, the current page and the pressed button stay.
  if (id >= kIdSubUsb && id <= kIdSubHotkey) {
    if (allowSwitch && !allowSwitch(control)) return;
    ShowSubPage(id - kIdSubUsb);
  }
}

void TUSBBoot::OnPaint(HDC dc, const RECT& rc) {
  FillRect(dc, &rc, background_);
  TBaseSkin::Banner(banner_).Draw(dc, 0, 0, kPageW, kBannerHeight);
}

LRESULT TUSBBoot::HandleMessage(UINT msg, WPARAM wParam, LPARAM lParam) {
  switch (msg) {
    case WM_TIMER:
      if (wParam == kBannerTimer) {
        // Flips between 0 and 1. Only the banner's rectangle is invalidated, and without erasing,
        // since the picture is drawn over it; this avoids flicker.
        banner_ = 1 - banner_;
        RECT r{0, 0, kPageW, kBannerHeight};
        InvalidateRect(hwnd_, &r, FALSE);
        return 0;
      }
      break;
    case WM_LBUTTONDOWN:
      // The y position is a signed 16-bit value, hence the cast. A click at 199 hits the banner,
      // one at 200 does not.
      if (static_cast<short>(HIWORD(lParam)) < kBannerHeight) {
        // A click on the picture switches at once and stops the alternation.
        KillTimer(hwnd_, kBannerTimer);
        banner_ = 1 - banner_;
        RECT r{0, 0, kPageW, kBannerHeight};
        InvalidateRect(hwnd_, &r, FALSE);
        return 0;
      }
      break;
    case WM_DESTROY:
      // The message still goes on to the base class, which may have its own work to do at the end.
      KillTimer(hwnd_, kBannerTimer);
      break;
  }
  return TContainerForm::HandleMessage(msg, wParam, lParam);
}

}  // namespace vbx::ui
