/*
 * Ties the main window to the engine behind it. Create builds the host, the presenters and the
 * pages in that order, then fills the engine's slots with callbacks that route progress and
 * results to the page owning the task. Progress locks the navigation and a task's completion
 * handler releases it, after which the pages copy their presenter's state again. Run shows the
 * window, and only then does FirstShow start the host and request the first tasks. Closing may
 * take two rounds: CanClose can hide the window and stop the downloads first, and the answer to
 * that posts WM_CLOSE again.
 */
#include "ui/MainWindow.h"

#include <windows.h>
#include <shlwapi.h>

#include <cstdlib>

#include "core/AppConfig.h"
#include "core/BuildSettings.h"
#include "core/EnvProbes.h"
#include "core/ShellHelpers.h"
#include "disk/SimulatedDisks.h"
#include "online/UpdateClass.h"
#include "platform/Platform.h"
#include "platform/win32/Win32Text.h"
#include "presenters/ReinstallPresenter.h"
#include "tasks/UsbRequests.h"
#include "ui/MessageBoxEx.h"
#include "ui/Skin.h"

namespace vbx::ui {

namespace {
constexpr int kClientW = 384, kClientH = 732;
// Pages are 378 by 551, so they span 3 to 381 of the 384 wide client area and end at 701, just
// above the version line at 706.
constexpr int kContainerX = 3, kContainerY = 150;
// Numbering starts at 1 because TrackPopupMenu returns 0 when nothing is chosen. PE entries are
// the base plus their version, so version 2 has id 12 and stays clear of the fixed commands.
constexpr UINT kMenuDownloadAll = 1, kMenuCancelTask = 2, kMenuShortcuts = 3, kMenuExit = 9, kMenuPeBase = 10;
// These belong to a menu of their own, so they may reuse the numbers above.
constexpr UINT kMenuPlainDownload = 1, kMenuOwnDownload = 2;
constexpr COLORREF kBandColour = RGB(0x1F, 0x5F, 0xA8);

// The pages of other parts of the program until they exist.
class TPlaceholderPage : public TContainerForm {};
}  // namespace

// The constructing thread is remembered as the UI thread. Ask compares against it, so the object
// has to be made on the thread that runs the message loop.
TVeltrobox::TVeltrobox(TAppConfig& config, EngineHostFactory makeHost)
    : config_(config), makeHost_(std::move(makeHost)), uiThread_(GetCurrentThreadId()) {}

TVeltrobox::~TVeltrobox() {
  if (band_) DeleteObject(band_);
}

// Shows a prompt from whichever thread calls it. On the UI thread the box opens directly; another
// thread hands the same call to the UI thread, where it takes the first branch.
PromptAnswer TVeltrobox::Ask(const Prompt& prompt) {
  if (GetCurrentThreadId() == uiThread_) {
    // A hidden window is not used as owner. The plain box then gets MB_TOPMOST, so that it does
    // not open behind other windows.
    HWND owner = hwnd_ && IsWindowVisible(hwnd_) ? hwnd_ : nullptr;
    if (!prompt.captions.empty() || !prompt.checkBox.empty()) {
      TMessageBoxExOptions options;
      options.captions = prompt.captions;
      if (!prompt.checkBox.empty()) {
        options.options = {prompt.checkBox};
        // checked may be null: the box then starts unticked and its final state is not written
        // back below.
        options.states = {prompt.checked && *prompt.checked};
      }
      const PromptAnswer answer = TMessageBoxEx(owner, prompt, options);
      if (prompt.checked && !options.states.empty()) *prompt.checked = options.states.front();
      return answer;
    }
    return ShowMessageBox(owner, prompt, owner ? 0 : MB_TOPMOST);
  }
  // The lambda writes into this stack frame, so Invoke must not return while the call is still
  // pending. Until the call has run, the answer is the prompt's own default.
  PromptAnswer answer = prompt.defaultAnswer;
  host_->Ui().Invoke([&] { answer = Ask(prompt); });
  return answer;
}

TEngine& TVeltrobox::Engine() { return host_->Engine(); }

// The order matters: presenters need the engine's pages, child controls need the window handle,
// and the slots installed near the end use the pages. False means that the window could not be
// created.
bool TVeltrobox::Create() {
  host_ = makeHost_(config_);
  TEngine& engine = host_->Engine();
  pages_ = std::make_unique<TEnginePages>(engine);
  auto ask = [this](const Prompt& p) { return Ask(p); };
  main_ = std::make_unique<TMainPresenter>(*pages_, ask);
  usb_ = std::make_unique<TUsbDevicePresenter>(*pages_, ask);
  iso_ = std::make_unique<TIsoPresenter>(*pages_, ask);
  local_ = std::make_unique<TLocalPresenter>(*pages_, ask);
  hotkey_ = std::make_unique<THotkeyPresenter>(engine.hotkeys);
  usb_->RebuildList();

  if (!CreateForm(L"TVeltrobox", kMainCaption, kClientW, kClientH, WS_EX_APPWINDOW)) return false;
  band_ = CreateSolidBrush(kBandColour);

  MakeImageButton(hwnd_, kIdMenu, "", ButtonLook::Glyph, 292, 8, 24, 24, 0);
  MakeImageButton(hwnd_, kIdMin, "", ButtonLook::Glyph, 320, 8, 24, 24, 1);
  MakeImageButton(hwnd_, kIdClose, "", ButtonLook::Glyph, 348, 8, 24, 24, 2);
  const char* captions[4] = {"U盘启动", "系统重装", "软件下载", "在线帮助"};
  // Button i gets the id kIdNavUsb + i, which OnCommand turns back into a page index. The left
  // edges are 6, 100, 194 and 288.
  for (int i = 0; i < 4; ++i)
    nav_[i] = MakeImageButton(hwnd_, kIdNavUsb + i, captions[i], ButtonLook::Nav, 6 + i * 94, 100, 90, 44);
  if (IsRunningInPE() || !config_.FixedInstall) {
    // The help button takes the software button's place.
    ShowWindow(nav_[2], SW_HIDE);
    // 6 + 2 * 94 is 194, the left edge of the button just hidden. SWP_NOSIZE makes the two zero
    // sizes ignored.
    SetWindowPos(nav_[3], nullptr, 6 + 2 * 94, 100, 0, 0, SWP_NOSIZE | SWP_NOZORDER);
  }

  usbPage_ = std::make_unique<TUSBBoot>(*usb_, *iso_, *local_, config_);
  usbPage_->Create(hwnd_, kContainerX, kContainerY);
  // The sub-page buttons ask the same question as the navigation buttons, so one rule decides
  // about both.
  usbPage_->allowSwitch = [this](HWND button) { return AllowNavigation(button); };
  usbPage_->hotkeyPage.SetPresenter(hotkey_.get());
  // These two pages are only hosts: the software form and the backup page are created inside them,
  // so their handles must exist first.
  for (TContainerForm* page : {&reinstallPage_, &softPage_}) page->CreatePage(hwnd_, kContainerX, kContainerY, 378, 551);
  softEngine_ = std::make_unique<TEngineSoftware>(engine);
  soft_ = std::make_unique<TSoftwarePresenter>(*softEngine_, ask);
  softForm_ = std::make_unique<TSoftwareForm>(*soft_);
  softForm_->Create(softPage_.Handle(), 378, 551);
  backupPage_ = std::make_unique<TBackupRestoreForm>(engine, ask);
  backupPage_->ui = &host_->Ui();
  backupPage_->Create(reinstallPage_.Handle());
  // A completion of the backup page asked for a restart: the window closes
  // and the computer restarts when it is destroyed.
  backupPage_->restart = [this] {
    restartRequested_ = true;
    PostMessageW(hwnd_, WM_CLOSE, 0, 0);
  };

  version_ = MakeLabel(hwnd_, kIdVersion, std::string(kTextVersionPrefix) + config_.FileVersion(), 8, 708, 150, 18);
  newVersion_ = MakeLabel(hwnd_, kIdNewVersion, kTextUpToDate, 160, 708, 170, 18);
  downNew_ = MakeImageButton(hwnd_, kIdDownNew, kTextUpdateNow, ButtonLook::Link, 330, 706, 52, 22);
  SetLinkColour(downNew_, RGB(0xFF, 0xFF, 0x80));
  ShowWindow(downNew_, SW_HIDE);

  // Set once the window and its pages exist, as the callbacks use them. The host itself is started
  // later, in FirstShow.
  engine.prompts = [this](const Prompt& p) { return Ask(p); };
  engine.hideMainWindow = [this] { ShowWindow(hwnd_, SW_HIDE); };
  InstallSlots();
  InstallUpdateSlots();
  ApplySimulatedPayloadSizes();
  // Applied after the controls are made, because it reaches only the children that exist at the
  // time of the call.
  ApplyFont(hwnd_);
  RebuildLists();
  return true;
}

void TVeltrobox::ApplySimulatedPayloadSizes() {
  // On a simulated machine the payload sizes may be given as "UD,EFI" in MiB,
  // so that every size verdict can be shown without the update service.
  auto& env = platform::Env();
  if (!env.Variable(disk::kSimulationVariable)) return;
  auto sizes = env.Variable("VBX_SIMULATED_PAYLOAD_SIZES");
  if (!sizes) return;
  const auto comma = sizes->find(',');
  if (comma == std::string::npos) return;
  // "700,40" gives 700 and 40. A part that does not start with a number is read as 0, while a text
  // without a comma has already left the sizes alone.
  const unsigned long ud = std::strtoul(sizes->substr(0, comma).c_str(), nullptr, 10);
  const unsigned long efi = std::strtoul(sizes->substr(comma + 1).c_str(), nullptr, 10);
  host_->Engine().disks.SetPayloadSizes(static_cast<uint32_t>(ud), static_cast<uint32_t>(efi));
}

// Connects the engine's notifications to the pages. Most completion handlers follow one pattern:
// tell the main presenter that the request is over, allow navigation clicks again, then pass the
// result to the page that owns the task.
void TVeltrobox::InstallSlots() {
  auto& slots = host_->Engine().work.slots;
  slots.OnProgress = [this](const TTaskProgress& progress) {
    main_->ProgressReported();
    // Each progress report locks the page switching, so a task that reports progress needs a
    // completion handler that unlocks it, or the navigation would stay blocked.
    SetNavigationClicks(false);
    switch (ProgressTargetOf(progress.kind, progress.owner)) {
      case ProgressTarget::UsbDevice: usbPage_->device.ShowProgress(progress); break;
      case ProgressTarget::Local: usbPage_->localPage.ShowProgress(progress); break;
      case ProgressTarget::Iso: usbPage_->isoPage.ShowProgress(progress); break;
      default: break;  // the reinstall and backup pages show their own
    }
    // The switch above covers the three boot pages. Backup and reinstall tasks are recognised by
    // their owner alone, whatever their kind.
    if (progress.owner == kOwnerBackup) backupPage_->TaskProgress(progress);
    if (progress.owner == kOwnerReinstall) backupPage_->Reinstall().TaskProgress(progress);
  };
  // Each image file the search finds is listed at once.
  slots.OnImageFound = [this](int owner, const std::string& path) {
    if (owner == kOwnerReinstall) backupPage_->Reinstall().ImageFound(path);
  };
  slots.OnImageProgress = [this](int owner, int percent) {
    if (owner == kOwnerBackup) backupPage_->ImageProgress(percent);
    if (owner == kOwnerReinstall) backupPage_->Reinstall().BackupProgress(percent);
  };
  // The reinstall wizard's tasks: the environment check, the system backup
  // before the install, the cancel, the image search and the ISO scan.
  for (int kind : {kTaskReinstallPrep, kTaskPreReinstallBackup, kTaskReinstallCancel, kTaskImageSearch,
                   kTaskIsoScan}) {
    // kind is captured by value, because the loop variable is gone by the time a task ends.
    slots.completed[kind] = [this, kind](TTaskThread& task) {
      main_->RequestCompleted();
      SetNavigationClicks(true);
      backupPage_->ReinstallCompleted(kind, task);
    };
  }
  slots.OnRestorePointsChanged = [this] { backupPage_->PointsChanged(); };
  for (int kind : {kTaskSystemBackup, kTaskSystemRestore, kTaskRestorePointDelete, kTaskRestorePointChange}) {
    slots.completed[kind] = [this, kind](TTaskThread& task) {
      main_->RequestCompleted();
      SetNavigationClicks(true);
      backupPage_->Completed(kind, task);
    };
  }
  // The transfer page's driver backup and move.
  for (int kind : {kTaskDriverBackup, kTaskFileTransfer}) {
    slots.completed[kind] = [this, kind](TTaskThread& task) {
      main_->RequestCompleted();
      SetNavigationClicks(true);
      backupPage_->TransferCompleted(kind, task);
    };
  }
  // DISM's check for the driver backup runs beside the user's tasks: its end
  // changes nothing but the transfer page's driver button.
  slots.completed[kTaskImagingToolPrep] = [this](TTaskThread& task) {
    backupPage_->TransferCompleted(kTaskImagingToolPrep, task);
  };
  slots.OnBackupFile = [this](int owner, const std::string& path) {
    if (owner == kOwnerTransfer) backupPage_->TransferFile(path);
  };
  slots.OnBackupProgress = [this](int owner, const std::string& item, int64_t total, int64_t copied) {
    if (owner == kOwnerTransfer) backupPage_->TransferProgress(item, total, copied);
  };
  // The default handler for tasks that need just their result text. The local install, local
  // remove and start-up entries are assigned again further down, so those assignments must stay
  // after this loop.
  for (int kind : {kTaskDiskRefresh, kTaskStartupInfo, kTaskUSBRestore, kTaskUSBMake, kTaskUSBUpgrade,
                   kTaskLocalInstall, kTaskLocalRemove, kTaskSimBoot, kTaskPersonalise, kTaskIsoMake}) {
    slots.completed[kind] = [this, kind](TTaskThread& task) { Completed(kind, task.Result()); };
  }
  // Local-mode tasks of the one-shot PE start and of cancelling a PE task
  // belong to the reinstall and backup pages, not to the local page.
  for (int kind : {kTaskLocalInstall, kTaskLocalRemove}) {
    // The owner is tested first, so that a local task begun by the backup or reinstall page never
    // reaches the local page's handling.
    slots.completed[kind] = [this, kind](TTaskThread& task) {
      if (task.params.owner == kOwnerBackup) {
        main_->RequestCompleted();
        SetNavigationClicks(true);
        backupPage_->Completed(kind, task);
        return;
      }
      if (task.params.owner == kOwnerReinstall) {
        main_->RequestCompleted();
        SetNavigationClicks(true);
        backupPage_->ReinstallCompleted(kind, task);
        return;
      }
      // A nonzero number marks a task that bypasses Completed: the local presenter's InstallDone
      // or RemoveDone is not called, and the result text, if there is one, is shown as it is.
      if (task.params.number == 0) {
        Completed(kind, task.Result());
        return;
      }
      main_->RequestCompleted();
      SetNavigationClicks(true);
      usbPage_->localPage.HideStatus();
      if (!task.Result().empty()) Ask(InformationPrompt(task.Result()));
    };
  }
  // The start-up information brings this computer's boot hotkey.
  slots.completed[kTaskStartupInfo] = [this](TTaskThread& task) {
    // The common ending runs first, then the first result is handed on as the hotkey, or an empty
    // text when the task brought none.
    Completed(kTaskStartupInfo, task.Result());
    usbPage_->hotkeyPage.SetOwnHotkey(task.results.empty() ? std::string() : task.results.front());
  };
  // The local-mode state is read after the first listing of the disks and
  // after every install or uninstall: the uninstall button follows it.
  host_->Engine().localStateChanged = [this] {
    local_->SetUninstallEnabled(pages_->LocalModeInstalled());
    usbPage_->localPage.SyncEnabled();
  };
  slots.completed[kTaskUpdateCheck] = [this](TTaskThread& task) { UpdateTaskEnded(task, false); };
  slots.completed[kTaskAllComponents] = [this](TTaskThread& task) { UpdateTaskEnded(task, true); };
  // The upgrade check has its own handler because the presenter needs the task's yes or no besides
  // the error text.
  slots.completed[kTaskUpgradeCheck] = [this](TTaskThread& task) {
    main_->RequestCompleted();
    SetNavigationClicks(true);
    usbPage_->device.HideStatus();
    // With an error (the check could not run) the upgrade did not start either.
    const std::string error = task.Result();
    usb_->UpgradeCheckDone(task.answer && error.empty());
    if (!error.empty()) Ask(InformationPrompt(error));
    SyncPages();
  };
  // The software page's catalogue and icons.
  slots.completed[kTaskSoftwareList] = [this](TTaskThread&) { softForm_->ListDone(); };
  slots.completed[kTaskSoftwareAction] = [this](TTaskThread&) { softForm_->IconDone(); };
  slots.OnNetworkState = [this](int status) { ShowStatus(status); };
  slots.OnUpdateFound = [this] {
    // Called while the checking thread waits: the findings are copied now and
    // the question is asked outside the notification.
    if (auto* update = host_->Engine().Update()) {
      updateProgram_ = update->ProgramItem;
      updateHistory_ = update->HistoryText();
    }
    // Kept before the label is overwritten; the update presenter's finished callback puts it back.
    statusBeforeUpdate_ = WindowTextUtf8(newVersion_);
    SetText(newVersion_, kTextNewVersion);
    RECT r;
    GetWindowRect(newVersion_, &r);
    // The two points of the rectangle are converted together from screen to client coordinates,
    // which SetWindowPos expects for a child window.
    MapWindowPoints(nullptr, hwnd_, reinterpret_cast<POINT*>(&r), 2);
    HDC dc = GetDC(newVersion_);
    // A fresh device context carries the system font, so the label's font is selected before
    // measuring; otherwise the link would be placed for the wrong text width.
    SelectObject(dc, FormFont());
    SIZE size{};
    const std::wstring text = win32::Widen(kTextNewVersion);
    GetTextExtentPoint32W(dc, text.c_str(), static_cast<int>(text.size()), &size);
    ReleaseDC(newVersion_, dc);
    // The link follows the text, not the label's full width: with the label at 160 and a text 70
    // wide it goes to 160 + 70 + 6 = 236.
    SetWindowPos(downNew_, nullptr, r.left + size.cx + 6, r.top - 2, 0, 0, SWP_NOSIZE | SWP_NOZORDER);
    ShowWindow(downNew_, SW_SHOW);
    PostMessageW(hwnd_, kAskUpdateMessage, 0, 0);
  };
  slots.OnAskDownload = [this](int prompt) {
    if (prompt == online::kAskNeedComponents) {
      TMessageBoxExOptions options;
      options.captions = {"确定(&O)"};
      options.options = {"不再显示(&S)"};
      // The box "do not show again" starts ticked, and its state on closing is what gets saved.
      options.states = {true};
      TMessageBoxEx(IsWindowVisible(hwnd_) ? hwnd_ : nullptr, main_->DownloadPrompt(1), options);
      // Called through the invoker's window, not through this window's procedure.
      RunSavingSettings(hwnd_, [&] { config_.SetHideDownInfo(options.states[0]); });
    } else if (prompt == online::kAskOnlineEdition) {
      // In BranchMode the answer is no without a question. Either way the answer is passed on, so
      // the asking side always hears one if the links exist.
      const bool proceed = !config_.BranchMode && Ask(main_->DownloadPrompt(2)) == PromptAnswer::Ok;
      if (auto links = host_->Engine().updateLinks) links->AnswerDownload(proceed);
    }
  };
}

// Asks whether to fetch the update that was found, or requests it without a question when the
// update is marked silent. It works on the copies made in OnUpdateFound, not on the live update
// object.
void TVeltrobox::UpdatePrompt() {
  if (updateProgram_.Silent) {
    host_->Engine().work.RequestUpdateCheck(false);
    return;
  }
  Prompt p;
  p.text = online::UpdateFoundText(updateProgram_, updateHistory_);
  p.caption = online::kUpdateFoundCaption;
  p.buttons = PromptButtons::YesNo;
  p.icon = PromptIcon::Question;
  p.defaultAnswer = PromptAnswer::No;
  if (Ask(p) == PromptAnswer::Yes) host_->Engine().work.RequestUpdateCheck(false);
}

// x and y are screen coordinates. With TPM_RETURNCMD the choice comes back as the return value
// instead of a WM_COMMAND, so these ids never meet the control ids in OnCommand.
void TVeltrobox::ShowDownNewMenu(int x, int y) {
  HMENU menu = CreatePopupMenu();
  AppendMenuW(menu, MF_STRING, kMenuPlainDownload, L"普通下载");
  AppendMenuW(menu, MF_STRING, kMenuOwnDownload, L"迅雷下载");
  const UINT chosen = TrackPopupMenu(menu, TPM_RETURNCMD | TPM_LEFTALIGN | TPM_TOPALIGN, x, y, 0, hwnd_, nullptr);
  DestroyMenu(menu);
  if (chosen == kMenuPlainDownload) {
    if (!updateProgram_.Url.empty()) ShellOpen(updateProgram_.Url);
  } else if (chosen == kMenuOwnDownload) {
    // The program's own download engine fetches the update.
    host_->Engine().work.RequestUpdateCheck(false);
  }
}

void TVeltrobox::CloseAfterUpdate() {
  // Posted rather than destroyed, so the close still passes through CanClose. Nothing is posted
  // when a close is already under way.
  if (!closing_) PostMessageW(hwnd_, WM_CLOSE, 0, 0);
}

// Ends both the update check and the download of all components. The navigation is released before
// the early return, so a silent end unlocks it too.
void TVeltrobox::UpdateTaskEnded(TTaskThread& task, bool allComponents) {
  main_->RequestCompleted();
  SetNavigationClicks(true);
  SyncPages();
  // A check of its own (at start-up) ends silently; so does every end while closing.
  if (closing_ || (task.params.checkOnly && !allComponents)) return;
  auto links = host_->Engine().updateLinks;
  const bool staged = links && links->ProgramStaged();
  const std::string error = task.Result();
  // An error overrides the task's answer: a failed task never counts as "nothing needed".
  const bool nothingNeeded = task.answer && error.empty();
  Ask(InformationPrompt(online::UpdateTaskEndText(nothingNeeded, error, staged)));
  // Closes only after the message was dismissed. No answer, no error and a staged program close
  // the window; a positive answer or an error keeps it open, even with something staged.
  if (!nothingNeeded && error.empty() && staged) CloseAfterUpdate();
}

// Wires the update progress window and the download notifications. Without update links nothing is
// created, which is why users of updateForm_ test it first.
void TVeltrobox::InstallUpdateSlots() {
  auto links = host_->Engine().updateLinks;
  if (!links) return;
  updatePresenter_ = std::make_unique<online::TUpdateFormPresenter>();
  auto& p = *updatePresenter_;
  p.retryFailed = [links] { links->RequestRetryFailed(); };
  p.cancelAll = [links] { links->RequestCancelAll(); };
  p.networkReachable = [this] { return host_->Engine().work.IsOnline(); };
  // Formats the way the shell does, for example 1536 bytes as "1.50 KB".
  p.formatSize = [](int64_t bytes) {
    wchar_t text[64] = {};
    StrFormatByteSizeW(bytes, text, 64);
    return win32::Narrow(text);
  };
  p.confirm = [this](const std::string& question) {
    Prompt prompt;
    prompt.text = question;
    prompt.buttons = PromptButtons::OkCancel;
    prompt.icon = PromptIcon::Question;
    prompt.defaultAnswer = PromptAnswer::Cancel;
    return Ask(prompt) == PromptAnswer::Ok;
  };
  // Hidden as finished: after a program update the link goes and the status
  // line comes back. The update task is still to end: its end text is shown
  // first and then a staged program closes the window (the restart follows at exit).
  p.finished = [this](uint8_t title) {
    if (title != 1) return;
    ShowWindow(downNew_, SW_HIDE);
    if (!statusBeforeUpdate_.empty()) SetText(newVersion_, statusBeforeUpdate_);
  };
  updateForm_ = std::make_unique<TUpdateForm>(p);
  if (!updateForm_->Create(reinterpret_cast<uintptr_t>(hwnd_))) {
    // A null updateForm_ is how the rest of the window knows that there is no progress window to
    // open.
    updateForm_.reset();
    return;
  }
  auto refresh = [this] {
    if (updateForm_) updateForm_->Refresh();
  };
  auto& slots = links->slots;
  // Owner 2 is the reinstall wizard's image download; its digest check
  // reported progress, so its end lets the navigation go again.
  auto wizardDownload = [this](const online::DownloadView& view, bool ended) {
    // Returns whether the download is the wizard's, so each slot can use it as its condition. With
    // ended set it also releases the navigation first.
    if (view.owner != kOwnerReinstall) return false;
    if (ended) {
      main_->RequestCompleted();
      SetNavigationClicks(true);
    }
    return true;
  };
  // Owner 1 is the update service: its downloads show in the progress window.
  slots.OnDownloadStarted = [this, refresh](uint8_t owner, uint8_t title) {
    // Downloads that start while the window is closing must not open the progress window again.
    if (owner != 1 || closing_) return;
    updatePresenter_->Show(title);
    refresh();
    // Opened modally outside this notification.
    PostMessageW(hwnd_, kShowUpdateMessage, 0, 0);
  };
  // The owner in the view selects the receiver: the wizard, the software page or the update
  // window. The progress window is refreshed for owner 1 alone.
  slots.OnDownloadProgress = [this, refresh, wizardDownload](const online::DownloadView& view) {
    if (wizardDownload(view, false)) backupPage_->Reinstall().DownloadProgress(view);
    if (view.owner == online::kSoftwareDownloadOwner) softForm_->DownloadProgress(view);
    if (view.owner != 1) return;
    updatePresenter_->Progress(view);
    refresh();
  };
  slots.OnDownloadFailed = [this, refresh, wizardDownload](const online::DownloadView& view) {
    if (wizardDownload(view, true)) backupPage_->Reinstall().DownloadFailed(view);
    if (view.owner == online::kSoftwareDownloadOwner) softForm_->DownloadFailed(view);
    if (view.owner != 1) return;
    updatePresenter_->Failed(view);
    refresh();
  };
  // Has no branch for owner 1: the update window learns of its end from OnDownloadsDone, once for
  // the whole queue.
  slots.OnDownloadFinished = [this, wizardDownload](const online::DownloadView& view) {
    if (wizardDownload(view, true)) backupPage_->Reinstall().DownloadFinished(view);
    if (view.owner == online::kSoftwareDownloadOwner) softForm_->DownloadFinished(view);
  };
  slots.OnDownloadsDone = [this, refresh](uint8_t owner) {
    if (owner != 1) return;
    updatePresenter_->QueueDone();
    refresh();
  };
  // The notification names no owner, so both the wizard and the update window are told.
  slots.OnDownloadsCancelled = [this, refresh] {
    backupPage_->Reinstall().DownloadsCancelled();
    updatePresenter_->QueueDone();
    refresh();
  };
  // Closing: the downloads have stopped, the window closes now.
  slots.OnDownloadsStopped = [this] {
    if (closing_) PostMessageW(hwnd_, WM_CLOSE, 0, 0);
  };
}

// The shared ending of a task. It releases the request and the navigation, lets the presenter
// react to the error text, and copies the presenters' state to the pages last, so that they show
// what the presenter decided.
void TVeltrobox::Completed(int kind, const std::string& error) {
  main_->RequestCompleted();
  SetNavigationClicks(true);
  switch (kind) {
    case kTaskDiskRefresh:
      RebuildLists();
      backupPage_->PointsChanged();
      break;
    case kTaskUSBRestore:
      usbPage_->device.HideStatus();
      usb_->RestoreDone(error);
      break;
    case kTaskUSBMake:
    case kTaskUSBUpgrade:
      usbPage_->device.HideStatus();
      // MakeDone's return value decides whether the tutorial page is opened; the second argument
      // tells it an upgrade from a first make.
      if (usb_->MakeDone(error, kind == kTaskUSBUpgrade)) ShellOpen(Settings().tutorialPage);
      break;
    case kTaskLocalInstall:
      usbPage_->localPage.HideStatus();
      local_->InstallDone(error);
      // The presenter's list is rebuilt before SyncList, because the page only copies what the
      // presenter holds.
      local_->RebuildList(config_.PEVersion);
      usbPage_->localPage.SyncList();
      break;
    case kTaskLocalRemove:
      usbPage_->localPage.HideStatus();
      local_->RemoveDone(error);
      local_->RebuildList(config_.PEVersion);
      usbPage_->localPage.SyncList();
      break;
    case kTaskIsoMake:
      usbPage_->isoPage.HideStatus();
      iso_->MakeDone(error);
      break;
    case kTaskSimBoot:
      if (!error.empty()) Ask(InformationPrompt(error));
      break;
    case kTaskPersonalise:
      usbPage_->device.SetBusyCursor(false);
      usbPage_->isoPage.SetBusyCursor(false);
      usbPage_->localPage.SetBusyCursor(false);
      // The window is visible again before PersonaliseDone runs, since Ask takes it as owner only
      // while it is visible.
      ShowWindow(hwnd_, SW_SHOW);
      ForceForeground(reinterpret_cast<uintptr_t>(hwnd_));
      usb_->PersonaliseDone(error);
      break;
    default:
      break;
  }
  SyncPages();
}

void TVeltrobox::RebuildLists() {
  usb_->RebuildList();
  local_->RebuildList(config_.PEVersion);
  // The presenters can be refreshed without the pages, so a missing page ends the work here
  // instead of being dereferenced.
  if (!usbPage_) return;
  usbPage_->device.SyncList();
  usbPage_->localPage.SyncList();
}

void TVeltrobox::SyncPages() {
  usbPage_->device.SyncEnabled();
  usbPage_->isoPage.SyncEnabled();
  usbPage_->localPage.SyncEnabled();
  // The personalisation button needs two conditions: the USB presenter's general permission and
  // the page's own enabled state. One busy page therefore does not grey the button on the others.
  const bool customOn = usb_->CustomEnabled();
  usbPage_->device.SetCustomEnabled(customOn && usb_->Enabled());
  usbPage_->isoPage.SetCustomEnabled(customOn && iso_->Enabled());
  usbPage_->localPage.SetCustomEnabled(customOn && local_->Enabled());
}

void TVeltrobox::ShowStatus(int status) {
  const StatusLine line = NetworkStatusLine(status);
  // The colour is looked up when the label paints, in WM_CTLCOLORSTATIC, so the flag is set before
  // the text, and the repaint is requested even if the text stays the same.
  statusRed_ = line.red;
  SetText(newVersion_, line.text);
  ShowWindow(downNew_, SW_HIDE);
  InvalidateRect(newVersion_, nullptr, TRUE);
}

void TVeltrobox::SetNavigationClicks(bool allow) {
  // Leaves out the fourth button, the help link, which opens a web page and switches nothing.
  for (int i = 0; i < 3; ++i) SetAllowClick(nav_[i], allow);
  for (int i = 0; i < 4; ++i) SetAllowClick(usbPage_->SubButton(i), allow);
}

// The reinstall button has its own check, which also considers whether there is just a single
// fixed volume. Everything else, the sub-page buttons included, takes the general one.
bool TVeltrobox::AllowNavigation(HWND button) {
  const bool down = ButtonDown(button);
  if (button == nav_[1]) return main_->ReinstallClick(down, config_.SingleFixedVolume);
  return main_->NavigationClick(down);
}

// Switches the visible page. Showing the current page again does nothing, so the per-page steps at
// the end run only on a real change.
void TVeltrobox::ShowPage(int index) {
  if (index == page_) return;
  for (int i = 0; i < 3; ++i) SetButtonDown(nav_[i], i == index);
  TContainerForm* pages[3] = {usbPage_.get(), &reinstallPage_, &softPage_};
  // A negative page_ means that no page has been shown yet, so there is nothing to hide.
  if (page_ >= 0) pages[page_]->Show(false);
  page_ = index;
  pages[index]->Show(true);
  if (index == 1) backupPage_->ChooserShown();
  if (index == 2) softForm_->Open();
  // Opens the first sub-page only if none was chosen; returning to this page keeps the earlier
  // one.
  if (index == 0 && usbPage_->SubPage() < 0) usbPage_->ShowSubPage(0);
}

void TVeltrobox::ShowMenu() {
  TEngine& engine = host_->Engine();
  const bool busy = engine.work.IsBusy();
  // Update() may give null, which counts as the service being off.
  const bool serviceOn = engine.Update() && engine.Update()->ServiceEnabled;
  // The menu is built anew at each click, so its entries follow the state of this moment.
  const ProgramMenu state = ProgramMenuState(engine.work.IsOnline(), serviceOn, pages_->OneShotTaskPending(), busy,
                                             config_.ShortcutsCurrent);
  HMENU menu = CreatePopupMenu();
  auto add = [&](HMENU m, UINT id, const std::string& text, UINT flags = MF_STRING) {
    AppendMenuW(m, flags, id, win32::Widen(text).c_str());
  };
  if (state.downloadAll) add(menu, kMenuDownloadAll, "下载所有组件(&D)");
  if (state.cancelTask) add(menu, kMenuCancelTask, "取消任务(&C)");
  if (state.shortcuts) add(menu, kMenuShortcuts, "创建快捷方式(&L)");
  HMENU pe = CreatePopupMenu();
  for (const auto& entry : PeMenuEntries(config_.MaxPEVersion, config_.PEVersion))
    add(pe, kMenuPeBase + entry.version, entry.caption, MF_STRING | (entry.checked ? MF_CHECKED : 0));
  // Once attached, the submenu belongs to the main menu, and the single DestroyMenu below frees
  // both.
  AppendMenuW(menu, MF_POPUP, reinterpret_cast<UINT_PTR>(pe), win32::Widen("本地模式PE版本(&P)").c_str());
  if (state.separator) AppendMenuW(menu, MF_SEPARATOR, 0, nullptr);
  add(menu, kMenuExit, "退出(&X)");
  RECT r;
  GetWindowRect(GetDlgItem(hwnd_, kIdMenu), &r);
  // r holds screen coordinates, as TrackPopupMenu needs. The menu's right edge lines up with the
  // button's, so it opens to the left.
  const UINT chosen = TrackPopupMenu(menu, TPM_RETURNCMD | TPM_RIGHTALIGN | TPM_TOPALIGN, r.right, r.bottom, 0, hwnd_,
                                     nullptr);
  DestroyMenu(menu);
  switch (chosen) {
    case kMenuDownloadAll:
      main_->DownloadAll();
      break;
    case kMenuCancelTask:
      pages_->RequestLocalRemove(4, !pages_->LocalModeChosen());
      break;
    case kMenuShortcuts:
      config_.MakeDesktopShortcut(config_.ProgramPath);
      config_.MakeProgramsShortcut(config_.ProgramPath);
      config_.CheckShortcuts();
      break;
    case kMenuExit:
      PostMessageW(hwnd_, WM_CLOSE, 0, 0);
      break;
    default:
      // Id 12 becomes version 2. A dismissed menu returns 0, which also lands here and is ignored.
      if (chosen > kMenuPeBase) ChoosePe(static_cast<int>(chosen - kMenuPeBase));
      break;
  }
}

// Applies a choice of PE version. The presenter has the last word: it may return 0 to leave
// everything as it was, and it decides through showLocal whether the local page opens.
void TVeltrobox::ChoosePe(int version) {
  bool showLocal = false;
  const int chosen = main_->ChoosePeVersion(version, config_.MaxPEVersion, showLocal);
  if (!chosen) return;
  config_.SetPEVersion(chosen);
  local_->RebuildList(chosen);
  usbPage_->localPage.SyncList();
  if (chosen == 1) {
    // Done after SyncList, so the selection is made in the new list. Without a boot partition the
    // selection stays as the list left it.
    if (auto boot = host_->Engine().disks.FindBootPartition()) usbPage_->localPage.SelectLetter(boot->letter);
  }
  if (showLocal) {
    ShowPage(0);
    // ShowPage may itself open sub-page 0, so the local page, index 2, is requested after it.
    usbPage_->ShowSubPage(2);
  }
}

void TVeltrobox::OnCommand(int id, int code, HWND control) {
  switch (id) {
    case kIdMenu:
      ShowMenu();
      break;
    case kIdMin:
      ShowWindow(hwnd_, SW_MINIMIZE);
      break;
    case kIdClose:
      // Posted, so the button's click handling is finished before the window can be destroyed.
      PostMessageW(hwnd_, WM_CLOSE, 0, 0);
      break;
    case kIdNavUsb:
    case kIdNavReinstall:
    case kIdNavSoft:
      // The page changes only with permission. The index is the distance from the first id: 112 -
      // 110 gives 2, the software page.
      if (AllowNavigation(control)) ShowPage(id - kIdNavUsb);
      break;
    case kIdNavWebsite:
      ShellOpen(Settings().helpPage);
      break;
    case kIdDownNew:
      UpdatePrompt();
      break;
    case kIdCustom:
      // The personalisation button of the ISO and local pages.
      if (usb_->Personalise()) {
        usbPage_->isoPage.SetBusyCursor(true);
        usbPage_->localPage.SetBusyCursor(true);
      }
      SyncPages();
      break;
    case IDOK:
      // Enter on a focused skinned button presses it; elsewhere nothing.
      if (HWND focus = GetFocus(); focus && IsChild(hwnd_, focus)) SendMessageW(focus, BM_CLICK, 0, 0);
      break;
    default:
      (void)code;
      break;
  }
}

void TVeltrobox::OnPaint(HDC dc, const RECT& rc) {
  TBaseSkin::Main().Draw(dc, 0, 0, rc.right, rc.bottom);
  TBaseSkin::Logo().Draw(dc, 12, 12, TBaseSkin::Logo().Width(), TBaseSkin::Logo().Height());
  SetBkMode(dc, TRANSPARENT);
  SetTextColor(dc, RGB(255, 255, 255));
  SelectObject(dc, CaptionFont());
  RECT tr{16, 64, 370, 86};
  DrawTextW(dc, win32::Widen(kMainCaption).c_str(), -1, &tr, DT_LEFT | DT_SINGLELINE | DT_VCENTER);
}

bool TVeltrobox::CanClose() {
  bool hide = false;
  // The presenter either allows the close at once or refuses it, and on a refusal hide tells a
  // plain "stay open" from "close once the downloads have stopped".
  if (main_->CloseQuery(restartRequested_, hide)) return true;
  if (hide) {
    // Hidden at once; the work thread stops the downloads and answers, and the
    // window closes then. Nothing here waits for another thread.
    closing_ = true;
    ShowWindow(hwnd_, SW_HIDE);
    // The answer arrives in OnDownloadsStopped, which posts WM_CLOSE, so this check runs a second
    // time. Without links nobody would answer, so the message is posted directly.
    if (auto links = host_->Engine().updateLinks) links->RequestStop();
    else PostMessageW(hwnd_, WM_CLOSE, 0, 0);
  }
  return false;
}

LRESULT TVeltrobox::HandleMessage(UINT msg, WPARAM wParam, LPARAM lParam) {
  switch (msg) {
    case WM_CTLCOLORSTATIC: {
      HDC dc = reinterpret_cast<HDC>(wParam);
      SetBkMode(dc, TRANSPARENT);
      SetBkColor(dc, kBandColour);
      // Only the status label can turn red; the other labels stay white on the band.
      const bool red = reinterpret_cast<HWND>(lParam) == newVersion_ && statusRed_;
      SetTextColor(dc, red ? RGB(0xFF, 0x40, 0x40) : RGB(255, 255, 255));
      return reinterpret_cast<LRESULT>(band_);
    }
    case WM_CTLCOLORBTN:
      return reinterpret_cast<LRESULT>(band_);
    case kShowUpdateMessage:
      // ShowModal pumps messages itself, so a second posted request can arrive while the form is
      // open; the flag keeps it from being opened twice. The visible test drops a request whose
      // downloads ended before it was handled.
      if (updateForm_ && updatePresenter_->State().visible && !updateFormModal_ && !closing_) {
        updateFormModal_ = true;
        updateForm_->ShowModal();
        updateFormModal_ = false;
      }
      return 0;
    case kAskUpdateMessage:
      // The question was posted earlier, so the window may have begun to close in the meantime.
      if (!closing_) UpdatePrompt();
      return 0;
    case WM_CONTEXTMENU:
      // For this message wParam is the window that was clicked, so only the update link gets the
      // download menu.
      if (reinterpret_cast<HWND>(wParam) == downNew_ && IsWindowVisible(downNew_)) {
        RECT r;
        GetWindowRect(downNew_, &r);
        ShowDownNewMenu(r.left, r.bottom);
        return 0;
      }
      break;
    case WM_DESTROY:
      // The host is stopped before the loop is told to quit and before a restart is requested, so
      // the engine's work has been told to end by then.
      host_->Stop();
      PostQuitMessage(0);
      if (restartRequested_) platform::Shell().RestartComputer();
      return 0;
  }
  return TBaseForm::HandleMessage(msg, wParam, lParam);
}

// The work that must happen once, with the window already on screen. The first page is shown
// before the host starts, so the requested tasks report to a visible page.
void TVeltrobox::FirstShow() {
  if (shown_) return;
  shown_ = true;
  if (platform::Env().Arguments().size() == 1) ForceForeground(reinterpret_cast<uintptr_t>(hwnd_));
  ShowPage(0);
  host_->Start();
  host_->Engine().work.RequestDiskRefresh(false, false);
  host_->Engine().work.RequestStartupInfo();
}

void TVeltrobox::Run() {
  ShowWindow(hwnd_, SW_SHOW);
  UpdateWindow(hwnd_);
  FirstShow();
  MSG msg;
  // Returns when WM_DESTROY has posted the quit message; a GetMessageW error, -1, ends the loop as
  // well.
  while (GetMessageW(&msg, nullptr, 0, 0) > 0) {
    // Gives the form dialog-style keys: Tab moves the focus, and Enter arrives in OnCommand as
    // IDOK.
    if (IsDialogMessageW(hwnd_, &msg)) continue;
    TranslateMessage(&msg);
    DispatchMessageW(&msg);
  }
}

}  // namespace vbx::ui
