// The reinstall wizard behind "我要重装系统": the environment check, the list
// of online images (the catalogue) or of the user's own image files, the
// download and verification of the chosen image (with an optional system
// backup first), and the end: the one-shot PE start prepared and the install
// task written. The pages copy this state to their controls and forward the
// work thread's notifications; the console runs the same logic.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "online/ComputerInfo.h"
#include "online/UpdateFormPresenter.h"
#include "tasks/OneShotPE.h"
#include "tasks/Prompts.h"
#include "tasks/TaskKinds.h"

namespace vbx {

class TEngine;

inline constexpr const char* kTextReinstallCaption = "重装系统";
inline constexpr const char* kTextBackToMenu = "返回主菜单";
inline constexpr const char* kTextCpuLabel = "CPU：";
inline constexpr const char* kTextMemoryLabel = "内存：";
inline constexpr const char* kTextDiskLabel = "硬盘：";
inline constexpr const char* kTextSystemLabel = "系统：";
inline constexpr const char* kTextNetworkLabel = "网络：";
inline constexpr const char* kTextGetting = "正在获取";
inline constexpr const char* kTextWaitCheck = "等待检测";
inline constexpr const char* kTextChecking = "正在检测...";
inline constexpr const char* kTextPassed = "已通过";
inline constexpr const char* kTextNotPassed = "未通过";
inline constexpr const char* kTextOfflineEdition = "离线版";
inline constexpr const char* kTextChooseSystem = "好了，我要选择系统";
inline constexpr const char* kTextInstallThis = "安装此系统";
inline constexpr const char* kTextNotSupported = "本机不支持";
inline constexpr const char* kTextOwnImage = "我要安装自己的系统";
inline constexpr const char* kTextHelpMe = "我不了解我的电脑适合哪个系统，请帮帮我";
inline constexpr const char* kTextTransferFirstBox = "安装前先转移本系统的重要数据";
// Beyond the page's own controls: a system image of this Windows is made
// before the reinstall, as a restore point.
inline constexpr const char* kTextBackupFirstBox = "安装前先备份系统";
inline constexpr const char* kTextSaveDirLabel = "保存目录: ";
inline constexpr const char* kTextNextStep = "下一步";
inline constexpr const char* kTextMsdnImage = "我要安装MSDN原版系统";
inline constexpr const char* kTextSearchButton = "搜索";
inline constexpr const char* kTextStopSearch = "停止(&S)";
inline constexpr const char* kTextSearchTo = "搜索到第";
inline constexpr const char* kTextSearchLevels = "级目录";
inline constexpr const char* kTextOnlineImages = "在线镜像";
inline constexpr const char* kTextOpenButton = "打开";
inline constexpr const char* kTextImageFilter =
    "映像文件(*.GHO;*.WIM;*.SWM;*.ESD;*.ISO)|*.GHO;*.WIM;*.SWM;*.ESD;*.ISO|所有文件(*.*)|*.*";
inline constexpr const char* kTextInstallNow = "立即安装";
inline constexpr const char* kTextReselect = "重选系统";
inline constexpr const char* kTextImageSizeLine = "镜像大小: ";
inline constexpr const char* kTextUpdatedLine = "更新时间: ";
inline constexpr const char* kTextFolderLine = "所在目录: ";
inline constexpr const char* kTextChooseImageFile = "请选择需要安装的镜像文件。";
inline constexpr const char* kTextIsoWithoutImage = "ISO镜像文件中没有找到有效的映像文件。";
inline constexpr const char* kTextWimChooserCaption = "WIM文件镜像";
inline constexpr const char* kTextChooseImage = "请选择需要安装的镜像。";
inline constexpr const char* kTextTargetNoSpace = "目标目录空间不足，请清理后重试。";
inline constexpr const char* kTextVerifying = "正在校验";
inline constexpr const char* kTextVerified = "校验成功";
inline constexpr const char* kTextDownloadDone = "下载完成";
inline constexpr const char* kTextDigestFailed = "文件全文校验失败";
inline constexpr const char* kTextBadAddress = "无效的下载地址";
inline constexpr const char* kTextDownloadFailed = "下载失败";
inline constexpr const char* kTextDownloadCancelled = "下载已取消";
inline constexpr const char* kTextAskCancelTask = "任务正在进行，是否取消？";
inline constexpr const char* kTextSystemBackupRow = "系统备份";
inline constexpr const char* kTextFileBackupRow = "文件备份";
inline constexpr const char* kTextBackingUp = "正在备份";
inline constexpr const char* kTextBackupDone = "备份完成";
inline constexpr const char* kTextBackupRowFailed = "备份失败";
// The install task names the keep-the-entry check box with this boot entry.
inline constexpr const char* kPeEntryTitle = "Veltrobox_WinPE";
inline constexpr int kDefaultSearchDepth = 2;
inline constexpr int kMaxSearchDepth = 99;

// The image format the install task records.
enum ReinstallImageType : uint8_t { kInstallWim = 0, kInstallGhost = 1, kInstallIso = 2, kInstallNone = 255 };

// One image inside a WIM/ESD/SWM file, as the image chooser lists it.
struct ImageChoice {
  int index = 0;  // 1-based
  std::string name;
  uint64_t bytes = 0;
  std::string time;  // "yyyy-mm-dd hh:mm"; empty when the file gives none
  uint8_t versionMajor = 0, versionMinor = 0;
  bool is64Bit = false;
};

// What the wizard asks of the engine; bound to the real engine by default,
// a recording fake in tests. Requests complete through the presenter's
// notification methods.
class IReinstallEngine {
 public:
  virtual ~IReinstallEngine() = default;
  virtual bool IsBusy() = 0;
  virtual bool Online() = 0;
  // The catalogue and the computer (read after the environment check's stages).
  virtual online::TComputerInfo& Computer() = 0;
  virtual std::string ProcessorText() = 0;
  virtual std::vector<std::string> MemoryModules() = 0;
  virtual std::vector<std::string> FixedDisks() = 0;  // display names
  virtual std::string ImageDownloadDir() = 0;
  // Free bytes on the drive of a path; -1 when unknown.
  virtual int64_t FreeBytes(const std::string& path) = 0;
  virtual void OpenFolder(const std::string& folder) = 0;
  virtual bool FileExists(const std::string& path) = 0;
  virtual int64_t FileSize(const std::string& path) = 0;
  // 0 WIM/ESD/SWM, 1 Ghost, 2 ISO, 255 none of them (by content, then name).
  virtual uint8_t ImageFileType(const std::string& path) = 0;
  // The images of a WIM/ESD/SWM file; empty with the reason when unreadable.
  virtual std::vector<ImageChoice> ListImages(const std::string& path, std::string& error) = 0;

  virtual void RequestReinstallPrep() = 0;
  // The DISM probe, at most once per program run (the engine keeps the flag).
  virtual void RequestImagingToolPrep() = 0;
  virtual void RequestImageSearch(int depth) = 0;
  virtual void StopImageSearch() = 0;
  virtual void RequestIsoScan(const std::string& path) = 0;
  virtual bool StartDownload(const online::TOnlineOSItem& item) = 0;
  // Stops the image download (the queue lets go of it).
  virtual void StopDownload() = 0;
  // The chosen entry was downloaded and its whole-file digest matched.
  virtual bool Downloaded() = 0;
  virtual void RequestSystemBackup() = 0;  // kind 13
  virtual void RequestReinstallCancel() = 0;
  // Network drivers for a Windows 7 image: the service's queue-drained event
  // is reset and a device search queued (the PE preparation waits for it).
  virtual bool DriverServiceReachable() = 0;
  virtual void QueueNetworkDrivers(bool is64Bit) = 0;
  // The one-shot PE start for the install task; false when no partition
  // holds Windows.
  virtual bool RequestLocalInstallForTask() = 0;
  virtual OneShotOutcome FinishOneShot(const std::string& installError, const PromptFunction& ask,
                                       const std::function<bool(bool autoRun)>& writeTask) = 0;
  // Takes a prepared one-shot PE start back (kind 6, its cancel form, owner 2).
  virtual void TakeBackOneShot() = 0;
  virtual bool WriteInstallTask(uint8_t imageType, const std::string& file, bool downloaded, bool autoRun,
                                int index) = 0;
};

std::unique_ptr<IReinstallEngine> MakeReinstallEngine(TEngine& engine);

// The environment check page.
struct PrepView {
  std::string cpu = kTextGetting;
  std::vector<std::string> memory{kTextGetting};
  std::vector<std::string> disks{kTextGetting};
  std::string system = kTextWaitCheck;
  std::string network = kTextWaitCheck;
  bool busy = false;  // the busy animation runs
  bool nextEnabled = false;
};

// A row of the online list: a group (a root entry of the catalogue) or an
// image under its group.
struct OnlineRow {
  bool group = false;
  std::string key;  // the catalogue entry's key
  std::string caption, description;
  std::string sizeText, timeText;  // image rows; empty lines are hidden
  std::string button;              // image rows: "安装此系统" or "本机不支持"
  bool buttonEnabled = false;
  bool expanded = false;  // group rows
  bool selected = false;  // image rows
};

// A row of the own-image list.
struct FileRow {
  std::string path;
  std::string caption;  // "name (size)"
  std::string folderLine;
  std::string icon;  // "icon_gho", "icon_iso", "icon_wim"
  bool selected = false;
};

// A row of the progress page.
struct ProgressRow {
  bool visible = false;
  std::string name;
  int percent = 0;
  std::string status;
  std::string timeText = "00:00:00";
};

enum class WizardPage { None, Prep, Online, Local, Progress };
enum WizardRow { kRowDownload = 0, kRowSystemBackup = 1, kRowFileBackup = 2 };

class TReinstallPresenter {
 public:
  TReinstallPresenter(IReinstallEngine& engine, PromptFunction ask);

  // --- Opening and the environment check ---
  // The wizard was opened: the check page and the environment check.
  void Open();
  WizardPage Page() const { return page_; }
  const PrepView& Prep() const { return prep_; }
  // Progress records of owner 2 (the check's stages, the digest check).
  void TaskProgress(const TTaskProgress& record);
  // "好了，我要选择系统".
  void ChooseSystem();

  // --- The lists ---
  int Mode() const { return mode_; }  // 0 online, 1 own image
  // "我要安装自己的系统" / "我要安装MSDN原版系统" / "在线镜像": switch lists.
  void ToggleMode();
  const std::vector<OnlineRow>& OnlineRows() const { return onlineRows_; }
  void ToggleGroup(size_t row);  // a group row was clicked
  void SelectOnline(size_t row);  // an image row was clicked
  // "安装此系统" on an image row: selects it and goes on when installable.
  void InstallOnline(size_t row);
  void HelpMe();  // "我不了解我的电脑适合哪个系统，请帮帮我"
  const online::TOnlineOSItem* SelectedItem() const;
  std::string DownloadDirText() const;  // "保存目录: " + folder

  const std::vector<FileRow>& FileRows() const { return fileRows_; }
  void SelectFile(size_t row);
  // The own-image list was shown (the first time the search starts).
  void LocalShown();
  int SearchDepth() const { return depth_; }
  void SetSearchDepth(int depth);  // clamped to 1..99
  bool Searching() const { return searching_; }
  std::string SearchCaption() const { return searching_ ? kTextStopSearch : kTextSearchButton; }
  void SearchClicked();  // "搜索" / "停止(&S)"
  // The online button of the own-image list: "在线镜像" when online images
  // are enabled, else "打开" (the caller shows the file dialog and passes
  // the chosen file to AddFile).
  std::string LocalOnlineCaption() const;
  bool LocalOnlineEnabled() const { return !searching_; }
  bool LocalOnlineOpensFile() const;
  // A file the user chose: added (unless listed) and selected.
  void AddFile(const std::string& path);
  // The image search's results: one row per path, equal paths (letter case
  // aside) once.
  void ImageFound(const std::string& path);
  void SearchDone(const std::vector<std::string>& paths);
  // "下一步" on the own-image list. chooseImage shows the image chooser for a
  // WIM file (its rows) and gives the chosen position, or -1 when cancelled.
  void NextLocal(const std::function<int(const std::vector<ImageChoice>&)>& chooseImage);
  // The ISO scan's answer: the image found inside (empty: none).
  void IsoScanned(const std::vector<std::string>& results, const std::string& error);

  // "安装前先转移本系统的重要数据" and "安装前先备份系统".
  void SetTransferFirst(bool on) { transferFirst_ = on; }
  bool TransferFirstChecked() const { return transferFirst_; }
  void SetBackupFirst(bool on) { backupFirst_ = on; }
  bool BackupFirstChecked() const { return backupFirst_; }
  // Asked to open the personal-data page before the reinstall goes on; the
  // page calls TransferReturned when the user leaves it.
  std::function<void()> openTransfer;
  void TransferReturned();

  // --- The progress page ---
  const ProgressRow& Row(WizardRow row) const { return rows_[row]; }
  bool InstallEnabled() const;
  bool ReselectVisible() const { return mode_ == 0; }
  bool ReselectEnabled() const { return reselectEnabled_ && !preparing_ && !verifying_; }
  bool BackEnabled() const { return !verifying_ && !cancelling_; }
  // The download queue's view of the image download (owner 2).
  void DownloadProgress(const online::DownloadView& view);
  void DownloadFailed(const online::DownloadView& view);
  void DownloadFinished(const online::DownloadView& view);
  // The download queue cancelled its downloads (this one too).
  void DownloadsCancelled();
  // The imaging tool's percentage during the system backup (owner 2).
  void BackupProgress(int percent);
  // The line under the rows: what the PE preparation is doing (empty: nothing).
  const std::string& Status() const { return status_; }
  // "立即安装".
  void InstallNow();
  // "重选系统": chooseEntry shows the modal list (the online rows) and gives
  // the chosen entry's key, or empty when cancelled.
  void Reselect(const std::function<std::string(const std::vector<OnlineRow>&)>& chooseEntry);
  // The back button / "返回主菜单" of the page. True when the wizard may
  // leave to the chooser (from the check page or a list); on the progress
  // page it goes back to the list (or asks to cancel what runs) and false.
  bool Back();
  // Cancels what runs on the progress page (the back button's "是"): the
  // downloads and the backups stop; a PE preparation under way is let finish
  // and its one-shot start taken back. The list comes once all that ended.
  void Cancel();

  // Completions of owner 2: the check (11), the system backup (13), the
  // cancel (15), the search (22), the ISO scan (23), the PE preparation (5),
  // taking its start back (6).
  void Completed(int kind, const std::string& error, const std::vector<std::string>& results);
  // The PE preparation ended and the user answered: the computer restarts.
  bool RestartRequested() const { return restart_; }
  // The install task was written (the last outcome of InstallNow).
  bool TaskWritten() const { return taskWritten_; }
  // Something the wizard asked of the work thread is running.
  bool Working() const;

  // What will be installed: type, file, index (valid once on the progress page).
  uint8_t ImageType() const { return imageType_; }
  const std::string& ImageFile() const { return imageFile_; }
  int ImageIndex() const { return imageIndex_; }

  // Console use: choose an online entry by key, or a local file (and its
  // image index for a WIM file, 0 = ask chooseImage).
  bool ChooseOnlineEntry(const std::string& key);
  // The own-image list with this file chosen (no search is started).
  void ChooseLocalFile(const std::string& file);
  // Called before every message box, so that the page shows its state behind it.
  std::function<void()> beforeMessage;
  // Called when the state changed outside a user action (rows, the page).
  std::function<void()> changed;

 private:
  void Inform(const std::string& text, PromptIcon icon = PromptIcon::Information);
  void Changed();
  void ShowList();
  void BuildOnlineRows(const std::string& keepSelection);
  void AddFileRow(const std::string& path, bool select);
  bool EnoughSpace(const online::TOnlineOSItem& item);
  void ContinueToProgress();
  void StartSearch();
  void DownloadComplete(const std::string& name);
  void ResetStates();
  // Ends a cancel once its request, the PE preparation and the take-back ended.
  void EndCancel();
  std::string ImageCaption(const online::TOnlineOSItem& item) const;

  IReinstallEngine& engine_;
  PromptFunction ask_;
  WizardPage page_ = WizardPage::None;
  PrepView prep_;
  int prepStage_ = -1;
  bool prepDone_ = false;
  int mode_ = 0;
  std::vector<OnlineRow> onlineRows_;
  std::vector<std::string> expandedGroups_;
  bool onlineBuilt_ = false;  // the first build expands the selected entry's group
  std::string selectedKey_;
  std::vector<FileRow> fileRows_;
  int depth_ = kDefaultSearchDepth;
  bool searching_ = false;
  bool searched_ = false;
  bool transferFirst_ = false;
  bool backupFirst_ = false;
  bool scanningIso_ = false;
  // The image chooser of the last "下一步", for the image inside an ISO.
  std::function<int(const std::vector<ImageChoice>&)> pendingChooser_;
  // The progress page.
  ProgressRow rows_[3];
  int downloadState_ = 0;      // 0 nothing, 1 running, 2 done
  int systemBackupState_ = 0;  // 0 none, 1 running, 2 done, 3 failed
  int fileBackupState_ = 0;
  bool reselectEnabled_ = false;
  bool verifying_ = false;
  bool preparing_ = false;
  bool cancelling_ = false;
  bool cancelDone_ = false;  // the cancel request (15) of this cancel ended
  bool undoing_ = false;     // a cancelled preparation's start is being taken back
  bool transferDone_ = false;  // the personal-data page was left for this reinstall
  bool downloadFailed_ = false;
  std::string status_;
  bool restart_ = false;
  bool taskWritten_ = false;
  uint8_t imageType_ = kInstallNone;
  std::string imageFile_;
  int imageIndex_ = 1;
  bool imageIs64Bit_ = false;
  bool imageIsWin7_ = false;
  std::unique_ptr<online::TOnlineOSItem> downloading_;  // the entry being downloaded
};

}  // namespace vbx
