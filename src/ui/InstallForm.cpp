/*
 * Runs the installer window as a modal step: Execute builds the form and its controls, pumps the
 * thread's messages itself and returns once the window is destroyed. The outcome travels through
 * members: the install button fills result_ and sets installed_, while WM_DESTROY sets done_,
 * which ends the loop whatever closed the window. Leaving by the close button goes through
 * WM_CLOSE and the CanClose question. The folder button changes only the text of the path field,
 * and that text is what the install button reads.
 */
#include "ui/InstallForm.h"

#include <shlobj.h>

#include "core/AppConfig.h"
#include "core/BuildSettings.h"
#include "core/EnvProbes.h"
#include "core/Path.h"
#include "core/ShellHelpers.h"
#include "core/TextHelpers.h"
#include "platform/win32/Win32Text.h"
#include "presenters/InstallPresenter.h"
#include "ui/MessageBoxEx.h"
#include "ui/Skin.h"

namespace vbx::ui {

namespace {
// These run from 300 to 306 and fit in the gap between ControlId's 256 and 400.
enum : int { kIdInstallButton = 300, kIdLabel1, kIdPath, kIdDir, kIdAgreement, kIdAgreementLink, kIdInstallClose };
constexpr COLORREF kBack = RGB(0x2A, 0x86, 0xD8);

std::optional<std::string> BrowseFolder(HWND owner, const std::string& caption) {
  // A pick that is not a file-system folder counts as cancelled here.
  auto chosen = BrowseForFolder(owner, caption);
  if (chosen && chosen->empty()) return std::nullopt;
  return chosen;
}
}  // namespace

std::optional<std::string> TInstallForm::Execute(const std::string& path) {
  if (!CreateForm(L"TInstallForm", kInstallerCaption, 600, 380, WS_EX_APPWINDOW)) return std::nullopt;
  brush_ = CreateSolidBrush(kBack);
  MakeImageButton(hwnd_, kIdInstallClose, "", ButtonLook::Glyph, 566, 10, 24, 24, 2);
  // Label1 and btnDir centred vertically on the path field, the link on its box.
  MakeLabel(hwnd_, kIdLabel1, "安装到", 60, 214, 50, 18);
  path_ = MakeEdit(hwnd_, kIdPath, Trim(path), 114, 210, 330, 26, ES_READONLY);
  MakeImageButton(hwnd_, kIdDir, "浏览", ButtonLook::Push, 452, 208, 80, 30);
  install_ = MakeImageButton(hwnd_, kIdInstallButton, "立即安装", ButtonLook::Push, 200, 262, 200, 44);
  agreement_ = MakeCheck(hwnd_, kIdAgreement, "", 210, 322, 18);
  SendMessageW(agreement_, BM_SETCHECK, BST_CHECKED, 0);
  HWND link = MakeImageButton(hwnd_, kIdAgreementLink, "我已阅读并同意用户许可协议", ButtonLook::Link, 230, 320, 200, 22);
  SetLinkColour(link, RGB(255, 255, 255));
  ApplyFont(hwnd_);
  ShowWindow(hwnd_, SW_SHOW);
  SetForegroundWindow(hwnd_);
  SetFocus(install_);
  MSG msg;
  while (!done_ && GetMessageW(&msg, nullptr, 0, 0) > 0) {
    // This has to come before IsDialogMessageW, which would take the Enter key for its own
    // default-button handling.
    if (msg.message == WM_KEYDOWN && msg.wParam == VK_RETURN && msg.hwnd == path_) {
      SendMessageW(install_, BM_CLICK, 0, 0);  // Enter in the path field installs
      continue;
    }
    if (IsDialogMessageW(hwnd_, &msg)) continue;
    TranslateMessage(&msg);
    DispatchMessageW(&msg);
  }
  if (brush_) DeleteObject(brush_);
  // installed_ decides, not result_: an empty path field would also leave result_ empty.
  if (!installed_) return std::nullopt;
  return result_;
}

void TInstallForm::ChooseDir() {
  for (;;) {
    auto chosen = BrowseFolder(hwnd_, ChooseFolderCaption());
    if (!chosen) return;
    std::string path;
    const std::string windowsDrive = path::ExtractFileDrive(GetWindowsDir());
    const auto ask = [this](const Prompt& p) { return ShowMessageBox(hwnd_, p); };
    // Accept is the one outcome that changes the field, and it uses the path the check wrote, not
    // the raw pick. Refused keeps the old text, and AskAgain opens the folder dialog once more.
    switch (CheckInstallDir(*chosen, config_.AppDir, config_.IsInstalledAt(), windowsDrive, ask, path)) {
      case DirChoice::Accept:
        SetText(path_, path);
        return;
      case DirChoice::Refused:
        return;
      case DirChoice::AskAgain:
        continue;
    }
  }
}

void TInstallForm::OnCommand(int id, int, HWND) {
  switch (id) {
    case kIdInstallButton:
      // Tested here as well as through the button's enabled state, because Enter in the path field
      // sends BM_CLICK straight to the button.
      if (SendMessageW(agreement_, BM_GETCHECK, 0, 0) != BST_CHECKED) return;
      // The text is read before DestroyWindow, since the edit goes with its parent. Destroying
      // directly, without WM_CLOSE, skips the CanClose question.
      result_ = Trim(WindowTextUtf8(path_));
      installed_ = true;
      DestroyWindow(hwnd_);
      return;
    case kIdDir:
      ChooseDir();
      return;
    case kIdAgreement:
      EnableWindow(install_, SendMessageW(agreement_, BM_GETCHECK, 0, 0) == BST_CHECKED);
      return;
    case kIdAgreementLink:
      ShellOpen(Settings().licencePage);
      return;
    case kIdInstallClose:
      PostMessageW(hwnd_, WM_CLOSE, 0, 0);
      return;
  }
}

bool TInstallForm::CanClose() { return ShowMessageBox(hwnd_, InstallerCloseQuestion()) == PromptAnswer::Ok; }

void TInstallForm::OnPaint(HDC dc, const RECT& rc) {
  TBaseSkin::Install().Draw(dc, 0, 0, rc.right, rc.bottom);
  TBaseSkin::Logo().Draw(dc, 190, 90, TBaseSkin::Logo().Width(), TBaseSkin::Logo().Height());
  SetBkMode(dc, TRANSPARENT);
  SetTextColor(dc, RGB(255, 255, 255));
  SelectObject(dc, CaptionFont());
  RECT tr{0, 150, rc.right, 176};
  DrawTextW(dc, win32::Widen(kInstallerCaption).c_str(), -1, &tr, DT_CENTER | DT_SINGLELINE | DT_VCENTER);
}

LRESULT TInstallForm::HandleMessage(UINT msg, WPARAM wParam, LPARAM lParam) {
  switch (msg) {
    case WM_CTLCOLORSTATIC:
    case WM_CTLCOLORBTN: {
      HDC dc = reinterpret_cast<HDC>(wParam);
      SetBkMode(dc, TRANSPARENT);
      SetBkColor(dc, kBack);
      SetTextColor(dc, RGB(255, 255, 255));
      // A read-only edit asks for its colours with WM_CTLCOLORSTATIC like a label, so the path
      // field is picked out by its handle and gets the default brush.
      if (reinterpret_cast<HWND>(lParam) == path_) return DefWindowProcW(hwnd_, msg, wParam, lParam);
      return reinterpret_cast<LRESULT>(brush_);
    }
    case WM_DESTROY:
      // Sets a flag instead of posting a quit message, so a message loop run later on this thread
      // is not ended by it.
      done_ = true;
      return 0;
  }
  return TBaseForm::HandleMessage(msg, wParam, lParam);
}

}  // namespace vbx::ui
