// The windows' building blocks: a window base class, the skinned base form,
// hosted pages, and the skinned controls (image buttons, navigation buttons,
// links, a circular progress bar) next to standard edits, lists and boxes.
#pragma once

#include <windows.h>

#include <functional>
#include <optional>
#include <string>
#include <utility>
#include <vector>

namespace vbx::ui {

// Control identifiers of the main window and its pages.
enum ControlId : int {
  kIdMenu = 100, kIdMin, kIdClose,
  kIdNavUsb = 110, kIdNavReinstall, kIdNavSoft, kIdNavWebsite,
  kIdVersion = 120, kIdNewVersion, kIdDownNew,
  kIdSubUsb = 130, kIdSubIso, kIdSubLocal, kIdSubHotkey, kIdImage1, kIdImage2,
  kIdDevice = 150, kIdUsbMode, kIdFileSystem, kIdUpdate, kIdReset, kIdMake, kIdTest, kIdCustom, kIdStatus,
  kIdScanning,
  kIdIsoPath = 170, kIdIsoBrowse, kIdIsoTest, kIdIsoMake, kIdIsoCustom, kIdIsoStatus, kIdIsoScanning,
  kIdPartition = 190, kIdRbMenu, kIdRbHotkey, kIdHotkey, kIdWaitTime, kIdPassword, kIdMenuName,
  kIdInstall, kIdUninstall, kIdLocalCustom, kIdLocalStatus, kIdLocalScanning, kIdPasswordLabel,
  kIdComputerType = 210, kIdBrandName, kIdHotkey1, kIdHotkey2, kIdHotkey3, kIdHotkey4,
  kIdBackupPersonal = 230, kIdBackupSystem, kIdReinstallSystem, kIdBackupBack, kIdBackupCaption, kIdBackupList,
  kIdBackupStart, kIdBackupRestore, kIdBackupFolder,
  kIdDescription = 250, kIdCompression, kIdImageType, kIdProgressBar, kIdProgressStatus, kIdProgressStop,
  kIdProgressCircle,
  kIdTransferBack = 400, kIdTransferNext, kIdTransferCaption, kIdTransferAll, kIdTransferDefault,
  kIdTransferTarget, kIdTransferBrowse, kIdTransferStart, kIdTransferDriver, kIdTransferDriverStatus,
  kIdTransferFolder, kIdTransferTargetLabel,
  // The folder rows: check box, path and size of row n are these plus n.
  kIdTransferRowCheck = 420, kIdTransferRowPath = 440, kIdTransferRowSize = 460,
  // The reinstall wizard: its navigation bar, the environment check, the two
  // lists, the progress page and the dialogs.
  kIdWizardBack = 600, kIdWizardCaption,
  kIdPrepCpu = 610, kIdPrepMemory, kIdPrepDisk, kIdPrepSystem, kIdPrepNetwork, kIdPrepBusy, kIdPrepNext,
  kIdPrepCpuLabel = 620, kIdPrepMemoryLabel, kIdPrepDiskLabel, kIdPrepSystemLabel, kIdPrepNetworkLabel,
  kIdOnlineList = 630, kIdOnlineOwn, kIdOnlineHelp, kIdOnlineTransfer, kIdOnlineBackup, kIdOnlineSaveDir,
  kIdLocalList = 640, kIdLocalNext, kIdLocalOnline, kIdLocalSearch, kIdLocalSearching, kIdLocalDepth,
  kIdLocalDepthBefore, kIdLocalDepthAfter, kIdLocalTransfer, kIdLocalBackup,
  kIdWizardInstall = 660, kIdWizardReselect, kIdWizardStatus,
  // The progress rows: name, bar, status, time and line of row n are these plus n.
  kIdWizardRowName = 673, kIdWizardRowBar = 676, kIdWizardRowStatus = 679,
  kIdWizardRowTime = 682, kIdWizardRowLine = 685,
  kIdImageChoices = 700, kIdReselectList,
  // Rows of the scrolling lists and the rows' buttons: row n is the base plus n.
  kIdOnlineRow = 2000, kIdOnlineRowButton = 3000, kIdLocalRow = 4000, kIdReselectRow = 5000,
  // The software page: its list, the busy circle while the catalogue comes,
  // and its rows and their buttons (row n is the base plus n).
  kIdSoftList = 800, kIdSoftBusy, kIdSoftRow = 6000, kIdSoftRowButton = 7000,
};

// Loads the common controls library (list views, progress bars) once; it is
// loaded at run time so that the program needs no import of it.
void EnsureCommonControls();

// The program's font: "Tahoma" 9 points.
HFONT FormFont();
HFONT BoldFont();
// The window caption's font (Chinese text keeps its linked font at any weight).
HFONT CaptionFont();
// Sets the form font on the window and all its children.
void ApplyFont(HWND window);
// Enables or disables a page and every control on it.
void EnablePage(HWND page, bool enable);
std::wstring WindowText(HWND window);
std::string WindowTextUtf8(HWND window);
void SetText(HWND window, const std::string& utf8);

// State setters that touch a control only when it differs (no flicker, no
// needless paint): what the pages use to copy a presenter's state.
void PutText(HWND control, const std::string& text);
void PutCheck(HWND box, bool on);
bool IsChecked(HWND box);
void PutEnabled(HWND control, bool on);
void PutVisible(HWND control, bool on);

// Shown when a setting cannot be saved, followed by a blank line and the reason.
inline constexpr const char* kTextSettingsNotSaved = "设置无法保存，请检查程序所在目录是否可以写入。";

// Runs a call that may save settings. A ConfigError it raises is shown over
// the owner's top-level window instead of leaving the window procedure (which
// would end the program); true when the call finished.
bool RunSavingSettings(HWND owner, const std::function<void()>& call);

// A window whose messages go to a C++ object.
class TWindow {
 public:
  virtual ~TWindow();
  HWND Handle() const { return hwnd_; }

 protected:
  // Registers the class once; `shadow` asks for the system drop shadow.
  static void Register(const wchar_t* className, bool shadow, HBRUSH background);
  HWND CreateIn(const wchar_t* className, const std::wstring& caption, DWORD style, DWORD exStyle, int x,
                int y, int w, int h, HWND parent);
  virtual LRESULT HandleMessage(UINT msg, WPARAM wParam, LPARAM lParam);
  // Commands of child controls (buttons, lists, edits).
  virtual void OnCommand(int /*id*/, int /*code*/, HWND /*control*/) {}
  virtual void OnPaint(HDC /*dc*/, const RECT& /*client*/) {}

  HWND hwnd_ = nullptr;

 private:
  static LRESULT CALLBACK Proc(HWND hwnd, UINT msg, WPARAM wParam, LPARAM lParam);
};

// Borderless skinned top-level form: shrinks to the work area, moves when
// dragged by its background, closes on Escape, forwards the wheel to the
// scrollable control under the pointer, uses the system drop shadow.
class TBaseForm : public TWindow {
 protected:
  HWND CreateForm(const wchar_t* className, const std::string& caption, int clientW, int clientH,
                  DWORD exStyle);
  LRESULT HandleMessage(UINT msg, WPARAM wParam, LPARAM lParam) override;
  // The close check of the form; true lets it close.
  virtual bool CanClose() { return true; }
};

// A page hosted inside another window.
class TContainerForm : public TWindow {
 public:
  HWND CreatePage(HWND parent, int x, int y, int w, int h);
  void Show(bool on) { ShowWindow(hwnd_, on ? SW_SHOW : SW_HIDE); }

 protected:
  LRESULT HandleMessage(UINT msg, WPARAM wParam, LPARAM lParam) override;
  void OnPaint(HDC dc, const RECT& rc) override { FillRect(dc, &rc, background_); }
  HBRUSH background_ = nullptr;
  COLORREF backgroundColour_ = RGB(0xF3, 0xF6, 0xFA);
};

// Skinned controls. Every one sends WM_COMMAND/BN_CLICKED to its parent and
// takes BM_CLICK like a standard button.
enum class ButtonLook { Push, Nav, Glyph, Link, Picture };
// `enabled` false: the button is born disabled (no moment in which a button
// that waits for a result could be pressed).
HWND MakeImageButton(HWND parent, int id, const std::string& text, ButtonLook look, int x, int y, int w,
                     int h, int glyph = 0, bool enabled = true);
// Navigation buttons: the pressed one (Down) and whether clicks are taken.
void SetButtonDown(HWND button, bool down);
bool ButtonDown(HWND button);
void SetAllowClick(HWND button, bool allow);
void SetLinkColour(HWND button, COLORREF colour);

// A circular progress bar that turns while it is visible.
HWND MakeCircularProgress(HWND parent, int id, int x, int y, int size);

// Paints the window's client area into a bitmap first and copies it in one
// step: no flicker while a page or control redraws (inside WM_PAINT).
void PaintOffScreen(HWND hwnd, const std::function<void(HDC, const RECT&)>& paint);

// Registers a window class of the program's own controls once.
void RegisterControlClass(const wchar_t* className, WNDPROC proc);

// A report-style list view with one selectable row at a time, selected as a
// whole; its columns by caption and width.
HWND MakeReportList(HWND parent, int id, int x, int y, int w, int h,
                    const std::vector<std::pair<std::string, int>>& columns);
// Replaces the list view's rows: one text per column and row.
void SetReportRows(HWND list, const std::vector<std::vector<std::string>>& rows);

// A progress bar from 0 to 100, and its position set when it differs.
HWND MakeProgressBar(HWND parent, int id, int x, int y, int w, int h);
void PutProgress(HWND bar, int percent);
HWND MakeLabel(HWND parent, int id, const std::string& text, int x, int y, int w, int h, DWORD style = 0);
HWND MakeCombo(HWND parent, int id, int x, int y, int w, bool editable);
HWND MakeEdit(HWND parent, int id, const std::string& text, int x, int y, int w, int h, DWORD style = 0);
HWND MakeRadio(HWND parent, int id, const std::string& text, int x, int y, int w, bool group);
HWND MakeCheck(HWND parent, int id, const std::string& text, int x, int y, int w);
void ComboAdd(HWND combo, const std::string& text);
void ComboClear(HWND combo);
int ComboIndex(HWND combo);
void ComboSelect(HWND combo, int index);
std::string ComboText(HWND combo);

// The system's folder dialog; nothing when cancelled, an empty text when the
// pick is not a file-system folder.
std::optional<std::string> BrowseForFolder(HWND owner, const std::string& caption);

}  // namespace vbx::ui
