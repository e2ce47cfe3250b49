/*
 * Drives the reinstall wizard as a state machine: an environment check, a choice between catalogue
 * entries and local image files, then a progress page that ends with the install task being
 * written. User actions change the state and hand long work to IReinstallEngine, which
 * EngineReinstall maps onto TEngine; results come back later through TaskProgress, Completed and
 * the download callbacks. Both the online and the local choice lead to ContinueToProgress, and
 * InstallNow goes on once InstallEnabled holds. Flags such as searching_, preparing_ and
 * cancelling_ record which work is awaited, so late results can be dropped. Visible changes are
 * announced through Changed.
 */
#include "presenters/ReinstallPresenter.h"

#include <algorithm>
#include <cstdio>
#include <set>

#include "core/AppConfig.h"
#include "core/FileHelpers.h"
#include "core/Path.h"
#include "core/ShellHelpers.h"
#include "core/TextHelpers.h"
#include "images/ISOClass.h"
#include "images/WinImagingClass.h"
#include "online/DriverOnlineClass.h"
#include "platform/Platform.h"
#include "presenters/PageEngine.h"
#include "presenters/RestorePointPresenter.h"
#include "tasks/DriverWiring.h"
#include "tasks/Engine.h"

namespace vbx {

namespace {

// Formats a duration as HH:MM:SS. Negative input counts as 0 and the top is 359999 seconds, shown
// as 99:59:59, so the hours never need a third digit. For example, 3725 gives 01:02:05.
std::string ClockText(int64_t seconds) {
  if (seconds < 0) seconds = 0;
  if (seconds > 99 * 3600 + 3599) seconds = 99 * 3600 + 3599;
  char text[16];
  std::snprintf(text, sizeof text, "%02d:%02d:%02d", static_cast<int>(seconds / 3600),
                static_cast<int>(seconds / 60 % 60), static_cast<int>(seconds % 60));
  return text;
}

// A file name cut at the end with "..." so that the row's name stays short.
std::string EllipsisEnd(const std::string& text, size_t limit) {
  // One element is stored per character, taken from its lead byte alone. Only the number of
  // elements matters here, so the code points are not decoded.
  std::u32string wide;
  for (size_t i = 0; i < text.size();) {
    const unsigned char c = static_cast<unsigned char>(text[i]);
    const size_t n = c < 0x80 ? 1 : c < 0xE0 ? 2 : c < 0xF0 ? 3 : 4;
    wide.push_back(c);
    i += n;
  }
  if (wide.size() <= limit) return text;
  // Cut by characters, not bytes, so a UTF-8 sequence is never split.
  size_t bytes = 0;
  // Three places are kept for the dots: with a limit of 40 the loop keeps 37 characters, and the
  // result is 40 characters long however many bytes that takes.
  for (size_t chars = 0; chars + 3 < limit && bytes < text.size(); ++chars) {
    const unsigned char c = static_cast<unsigned char>(text[bytes]);
    bytes += c < 0x80 ? 1 : c < 0xE0 ? 2 : c < 0xF0 ? 3 : 4;
  }
  return text.substr(0, bytes) + "...";
}

constexpr size_t kNameLimit = 40;

// The adapter between the presenter and the running program. It keeps only a reference to TEngine,
// so the engine must outlive it, and requests made through it return before the work is done; the
// outcome reaches the presenter through its callbacks.
class EngineReinstall : public IReinstallEngine {
 public:
  explicit EngineReinstall(TEngine& e) : e_(e) {}
  bool IsBusy() override { return e_.work.IsBusy(); }
  bool Online() override { return e_.work.IsOnline(); }
  online::TComputerInfo& Computer() override { return e_.computerInfo; }
  std::string ProcessorText() override { return e_.hotkeys.ProcessorText(); }
  std::vector<std::string> MemoryModules() override { return e_.hotkeys.MemoryModules(); }
  std::vector<std::string> FixedDisks() override {
    std::vector<std::string> names;
    // Only disks of kind kKindLocal are listed. A disk without a name is shown by its number, such
    // as "Disk 0", followed by its size in brackets.
    for (const auto& disk : e_.disks.Items())
      if (disk->kind == disk::kKindLocal)
        names.push_back((disk->name.empty() ? "Disk " + std::to_string(disk->diskNumber) : disk->name) + " (" +
                        FormatByteSize(static_cast<int64_t>(disk->size)) + ")");
    return names;
  }
  std::string ImageDownloadDir() override { return e_.config.IsoDir; }
  // Returns -1 when the folder has no drive part or the drive does not answer. EnoughSpace reads a
  // negative value as unknown and lets the download go on.
  int64_t FreeBytes(const std::string& folder) override {
    const std::string drive = path::ExtractFileDrive(folder);
    if (drive.empty()) return -1;
    const auto space = platform::Drives().FreeSpace(path::DriveRoot(drive));
    return space ? static_cast<int64_t>(space->freeForCaller) : -1;
  }
  void OpenFolder(const std::string& folder) override { vbx::OpenFolder(folder); }
  bool FileExists(const std::string& file) override { return platform::Files().FileExists(file); }
  int64_t FileSize(const std::string& file) override { return GetFileSize64(file); }
  // The checks run in a fixed order and the first match wins. kInstallNone means that none of the
  // formats matched, which the callers treat as a file that cannot be installed.
  uint8_t ImageFileType(const std::string& file) override {
    if (IsWimFile(file)) return kInstallWim;
    if (IsGhostImage(file)) return kInstallGhost;
    if (TISOClass::IsIsoImage(file)) return kInstallIso;
    return kInstallNone;
  }
  // Fills error only when the image list cannot be read. An empty result without an error is
  // therefore possible, and callers need a text of their own for it.
  std::vector<ImageChoice> ListImages(const std::string& file, std::string& error) override {
    std::vector<ImageChoice> images;
    TWinImagingClass reader;
    if (!reader.ReadImageList(file)) {
      error = reader.LastError;
      return images;
    }
    for (size_t i = 0; i < reader.Count(); ++i) {
      const TWimImageInfo* info = reader.Get(i);
      ImageChoice c;
      c.index = info->Index;
      // An image without a name is shown by its index, so the user still has something to choose
      // by.
      c.name = info->Name.empty() ? std::to_string(info->Index) : info->Name;
      c.bytes = info->TotalBytes;
      // A year of 0 means that no time is known; the time text then stays empty instead of showing
      // a row of zeros.
      if (info->Modified.year > 0) {
        char text[32];
        std::snprintf(text, sizeof text, "%04d-%02d-%02d %02d:%02d", info->Modified.year, info->Modified.month,
                      info->Modified.day, info->Modified.hour, info->Modified.minute);
        c.time = text;
      }
      c.versionMajor = info->VersionMajor;
      c.versionMinor = info->VersionMinor;
      c.is64Bit = info->Is64Bit;
      images.push_back(c);
    }
    return images;
  }
  void RequestReinstallPrep() override { e_.work.RequestReinstallPrep(); }
  void RequestImagingToolPrep() override { e_.RequestImagingToolPrepOnce(); }
  void RequestImageSearch(int depth) override {
    e_.work.RequestImageSearch({"x.gho", "x.wim", "x.swm", "x.esd", "x.iso"}, kOwnerReinstall, false, depth);
  }
  void StopImageSearch() override { e_.work.CancelTasks({kTaskImageSearch}); }
  void RequestIsoScan(const std::string& file) override { e_.work.RequestIsoScan(file); }
  bool StartDownload(const online::TOnlineOSItem& item) override { return e_.computerInfo.StartDownload(item); }
  void StopDownload() override {
    if (e_.updateLinks) e_.updateLinks->RequestCancelAll();
  }
  bool Downloaded() override { return e_.computerInfo.Downloaded.load(); }
  void RequestSystemBackup() override { e_.work.RequestPreReinstallBackup(); }
  void RequestReinstallCancel() override { e_.work.RequestReinstallCancel(); }
  // Drivers() may return null, so the pointer is tested before use here and in
  // QueueNetworkDrivers.
  bool DriverServiceReachable() override { return e_.Drivers() && e_.Drivers()->IsReachable(); }
  void QueueNetworkDrivers(bool is64Bit) override {
    if (!e_.Drivers()) return;
    e_.Drivers()->ResetDrained();
    e_.Drivers()->QueueFindDevices(kNetworkDeviceClasses, is64Bit);
  }
  bool RequestLocalInstallForTask() override { return e_.work.RequestLocalInstallForTask(false, kOwnerReinstall); }
  OneShotOutcome FinishOneShot(const std::string& installError, const PromptFunction& ask,
                               const std::function<bool(bool)>& writeTask) override {
    // TakeBackOneShot is passed along as a callback, so undoing the start from there uses the same
    // removal request that Completed makes after a cancelled run.
    return FinishOneShotPE(installError, e_.localPE, ask, writeTask, [this] { TakeBackOneShot(); });
  }
  void TakeBackOneShot() override { e_.work.RequestLocalRemove(4, !e_.localPE.GetInstalled(), kOwnerReinstall); }
  bool WriteInstallTask(uint8_t type, const std::string& file, bool downloaded, bool autoRun, int index) override {
    return e_.localPE.WriteRestoreTask(type, file, downloaded, autoRun, index);
  }

 private:
  TEngine& e_;
};

}  // namespace

// The returned object refers to engine without owning it; the caller must destroy the object
// before the engine.
std::unique_ptr<IReinstallEngine> MakeReinstallEngine(TEngine& engine) {
  return std::make_unique<EngineReinstall>(engine);
}

TReinstallPresenter::TReinstallPresenter(IReinstallEngine& engine, PromptFunction ask)
    : engine_(engine), ask_(std::move(ask)) {}

// Shows a message with the wizard's caption. beforeMessage runs first, so the front end can get
// ready before the prompt takes over. Without an ask_ function the text is dropped and the wizard
// carries on.
void TReinstallPresenter::Inform(const std::string& text, PromptIcon icon) {
  if (beforeMessage) beforeMessage();
  Prompt p;
  p.text = text;
  p.caption = kTextReinstallCaption;
  p.icon = icon;
  if (ask_) ask_(p);
}

void TReinstallPresenter::Changed() {
  if (changed) changed();
}

// ---------------------------------------------------------------------------
// The environment check.

void TReinstallPresenter::Open() {
  // The state is reset before the check is requested, so that its first record meets a clean view.
  // prepStage_ starts at -1, which means that no stage has been reported yet.
  page_ = WizardPage::Prep;
  prep_ = PrepView();
  prep_.busy = true;
  prepStage_ = -1;
  prepDone_ = false;
  restart_ = false;
  taskWritten_ = false;
  transferDone_ = false;
  engine_.RequestReinstallPrep();
  Changed();
}

void TReinstallPresenter::TaskProgress(const TTaskProgress& record) {
  if (record.owner != kOwnerReinstall) return;
  switch (record.kind) {
    case kTaskReinstallPrep: {
      // Positions above 3 are cut to 3, the last stage handled below.
      const int stage = static_cast<int>(std::min<int64_t>(record.position, 3));
      // Walks through each stage between the last one seen and the reported one. If records are
      // skipped, say from 0 straight to 3, stages 1 and 2 are still filled in; a repeated or older
      // position does nothing.
      while (prepStage_ < stage) {
        ++prepStage_;
        auto& c = engine_.Computer();
        if (prepStage_ == 1) {
          // The hardware stage is over: its findings are in.
          const std::string cpu = engine_.ProcessorText();
          prep_.cpu = cpu.empty() ? "-" : cpu;
          prep_.memory = engine_.MemoryModules();
          // With no module list the total memory is shown instead, and a dash when that is unknown
          // too, so the view always has at least one line.
          if (prep_.memory.empty()) prep_.memory.push_back(c.MemoryMB > 0 ? std::to_string(c.MemoryMB) + " MB" : "-");
          prep_.disks = engine_.FixedDisks();
          if (prep_.disks.empty()) prep_.disks.push_back("-");
          prep_.system = kTextChecking;
        } else if (prepStage_ == 2) {
          prep_.system = c.BootCheckOk ? kTextPassed : kTextNotPassed;
          prep_.network = kTextChecking;
        } else if (prepStage_ == 3) {
          prepDone_ = true;
          const bool enabled = c.OnlineOsEnabled, online = engine_.Online();
          // A missing catalogue counts as not passed only when the online feature is enabled and
          // the computer is online. Enabled but offline shows the offline text, and a disabled
          // feature shows passed, as no catalogue is needed then.
          prep_.network = c.CatalogueLoaded    ? kTextPassed
                          : online && enabled ? kTextNotPassed
                          : enabled           ? kTextOfflineEdition
                                              : kTextPassed;
          // The system information and the boot check must both be good. A missing catalogue
          // blocks the next step only when enabled and online; offline the user may go on, and
          // ChooseSystem then switches to local files.
          prep_.nextEnabled = c.OsInfoOk && c.BootCheckOk && !(!c.CatalogueLoaded && enabled && online);
          prep_.busy = false;
          // The tool is requested as soon as the check passes, while the user is still choosing,
          // and not at all when the wizard cannot go on.
          if (prep_.nextEnabled) engine_.RequestImagingToolPrep();
        }
      }
      break;
    }
    case kTaskImageDigest: {
      if (!downloading_) return;
      // A maximum of 0 becomes 1 to avoid dividing by zero. Position 50 of 200 shows 25 percent,
      // and reaching the maximum ends the verifying state.
      const int64_t max = record.maximum > 0 ? record.maximum : 1;
      verifying_ = record.position < max;
      rows_[kRowDownload].percent = static_cast<int>(record.position * 100 / max);
      rows_[kRowDownload].status = verifying_ ? kTextVerifying : kTextVerified;
      break;
    }
    case kTaskPreReinstallBackup:
      if (!record.stage.empty()) rows_[kRowSystemBackup].status = record.stage;
      break;
    case kTaskLocalInstall:
      // Records that arrive when no preparation is awaited return without a redraw, as there is
      // nothing to show for them.
      if (!preparing_) return;
      status_ = ProgressText(record);
      break;
    default:
      return;
  }
  Changed();
}

void TReinstallPresenter::ChooseSystem() {
  if (page_ != WizardPage::Prep || !prep_.nextEnabled) return;
  // Without a catalogue the online list would be empty, so the wizard goes to the local files;
  // mode_ is 0 for online and 1 for local.
  if (!engine_.Computer().CatalogueLoaded) mode_ = 1;
  ShowList();
}

// ---------------------------------------------------------------------------
// The lists.

void TReinstallPresenter::ShowList() {
  page_ = mode_ == 0 ? WizardPage::Online : WizardPage::Local;
  if (page_ == WizardPage::Online) BuildOnlineRows(selectedKey_);
  if (page_ == WizardPage::Local && !searched_) StartSearch();
  Changed();
}

void TReinstallPresenter::ToggleMode() {
  // The mode cannot change while a search runs; the user must stop it first or let it end.
  if (searching_) return;
  if (mode_ == 1) {
    auto& c = engine_.Computer();
    if (!c.OnlineOsEnabled) return;  // the button opens a file instead
    // Going online needs a loaded catalogue. The reason it failed is shown if there is one,
    // otherwise a general text, and the local list stays open.
    if (!c.CatalogueLoaded) {
      Inform(c.ErrorText.empty() ? std::string(online::kTextCatalogueFailed) : c.ErrorText);
      return;
    }
  }
  mode_ = mode_ == 0 ? 1 : 0;
  ShowList();
}

// Joins the name of the topmost family and the entry's own name; levels between them are left out.
// For a chain A, B, C the caption of C is "A C".
std::string TReinstallPresenter::ImageCaption(const online::TOnlineOSItem& item) const {
  if (!item.Parent) return item.Name;
  const online::TOnlineOSItem* root = item.Parent;
  while (root->Parent) root = root->Parent;
  return root->Name + " " + item.Name;
}

// Rebuilds onlineRows_ from the catalogue. keepSelection holds if its key still exists; otherwise
// a recommended entry is looked for, and when there is none the selection stays empty and
// SelectedItem returns null. Row numbers from before the call are no longer valid afterwards, but
// keys are.
void TReinstallPresenter::BuildOnlineRows(const std::string& keepSelection) {
  auto& c = engine_.Computer();
  const std::vector<online::TOnlineOSItem*> order = c.DisplayOrder();
  std::string selected = keepSelection;
  if (selected.empty() || !c.Find(selected)) {
    // The recommended image first; else the first installable one.
    selected.clear();
    // Collects the entries that others name as their parent. Such an entry is a family, so it
    // cannot be the preselected image even when it is marked as recommended.
    std::set<const online::TOnlineOSItem*> parents;
    for (const auto* item : order)
      if (item->Parent) parents.insert(item->Parent);
    for (const auto* item : order)
      if (item->Recommended && !parents.count(item) && !item->Url.empty()) {
        selected = item->Key;
        break;
      }
  }
  // Only the first build opens the family of the selected image. Later builds leave
  // expandedGroups_ alone, so a group the user has closed stays closed.
  if (!onlineBuilt_ && !selected.empty()) {
    const auto* item = c.Find(selected);
    while (item && item->Parent) item = item->Parent;
    if (item) expandedGroups_.push_back(item->Key);
  }
  onlineBuilt_ = true;
  selectedKey_ = selected;
  auto expanded = [this](const std::string& key) {
    return std::find(expandedGroups_.begin(), expandedGroups_.end(), key) != expandedGroups_.end();
  };
  auto imageRow = [&](const online::TOnlineOSItem& item) {
    OnlineRow row;
    row.key = item.Key;
    row.caption = ImageCaption(item);
    row.description = item.Info;
    if (item.Size > 0) row.sizeText = std::string(kTextImageSizeLine) + FormatByteSize(item.Size);
    if (!item.Time.empty()) row.timeText = std::string(kTextUpdatedLine) + item.Time;
    // An unsupported image stays in the list with its button disabled, so the user can see that it
    // exists. InstallOnline and ContinueToProgress check the support again.
    row.buttonEnabled = item.Support != online::kSupportNone;
    row.button = row.buttonEnabled ? kTextInstallThis : kTextNotSupported;
    row.selected = item.Key == selectedKey_;
    return row;
  };
  // Images are the entries without entries of their own, listed under the
  // family they belong to; a family without editions is an image itself.
  std::set<const online::TOnlineOSItem*> parents;
  for (const auto* item : order)
    if (item->Parent) parents.insert(item->Parent);
  auto rootOf = [](const online::TOnlineOSItem* item) {
    while (item->Parent) item = item->Parent;
    return item;
  };
  onlineRows_.clear();
  // Each top entry gives one group row, and its images follow only when the group is expanded.
  // Images at any depth go directly under the top entry, and those without a Url are left out.
  for (const auto* root : order) {
    if (root->Parent) continue;
    OnlineRow group;
    group.group = true;
    group.key = root->Key;
    group.caption = root->Name;
    group.description = root->Info;
    group.expanded = expanded(root->Key);
    onlineRows_.push_back(group);
    if (!group.expanded) continue;
    for (const auto* item : order)
      if (!parents.count(item) && rootOf(item) == root && !item->Url.empty()) onlineRows_.push_back(imageRow(*item));
  }
}

void TReinstallPresenter::ToggleGroup(size_t row) {
  if (row >= onlineRows_.size() || !onlineRows_[row].group) return;
  // The key is copied because BuildOnlineRows clears the rows it comes from.
  const std::string key = onlineRows_[row].key;
  auto it = std::find(expandedGroups_.begin(), expandedGroups_.end(), key);
  if (it == expandedGroups_.end())
    expandedGroups_.push_back(key);
  else
    expandedGroups_.erase(it);
  BuildOnlineRows(selectedKey_);
  Changed();
}

void TReinstallPresenter::SelectOnline(size_t row) {
  if (row >= onlineRows_.size() || onlineRows_[row].group) return;
  selectedKey_ = onlineRows_[row].key;
  // Only the flags change and the rows are not rebuilt, so the row number the caller holds stays
  // valid.
  for (auto& r : onlineRows_) r.selected = !r.group && r.key == selectedKey_;
  Changed();
}

void TReinstallPresenter::InstallOnline(size_t row) {
  if (row >= onlineRows_.size() || onlineRows_[row].group) return;
  SelectOnline(row);
  const auto* item = SelectedItem();
  if (item && item->Support != online::kSupportNone) ContinueToProgress();
}

// Picks an image for a user who cannot decide: it opens the last group in the list, rebuilds the
// rows and selects the last image row. The download is not started; the user still has to confirm.
void TReinstallPresenter::HelpMe() {
  // The row count serves as the mark for "no group found", since it can never be a valid index.
  size_t last = onlineRows_.size();
  for (size_t r = 0; r < onlineRows_.size(); ++r)
    if (onlineRows_[r].group) last = r;
  if (last == onlineRows_.size()) return;
  const std::string key = onlineRows_[last].key;
  if (std::find(expandedGroups_.begin(), expandedGroups_.end(), key) == expandedGroups_.end())
    expandedGroups_.push_back(key);
  BuildOnlineRows(selectedKey_);
  // The index is tested before it is lowered, so the unsigned counter still visits row 0 and the
  // loop then ends.
  for (size_t r = onlineRows_.size(); r-- > 0;)
    if (!onlineRows_[r].group) {
      SelectOnline(r);
      return;
    }
  Changed();
}

const online::TOnlineOSItem* TReinstallPresenter::SelectedItem() const {
  return selectedKey_.empty() ? nullptr : engine_.Computer().Find(selectedKey_);
}

// Chooses a catalogue entry by key without a click, by putting the wizard into the state a click
// would find. It returns false for an unknown key, a family or an entry without a Url. True means
// that the row was found and passed to InstallOnline, not that the download has started.
bool TReinstallPresenter::ChooseOnlineEntry(const std::string& key) {
  auto& c = engine_.Computer();
  const auto* item = c.Find(key);
  if (!item) return false;
  // A family with editions is not an image.
  for (size_t i = 0; i < c.Count(); ++i)
    if (c.Item(i)->Parent == item) return false;
  if (item->Url.empty()) return false;
  mode_ = 0;
  page_ = WizardPage::Online;
  const online::TOnlineOSItem* root = item;
  while (root->Parent) root = root->Parent;
  const std::string group = root->Key;
  if (std::find(expandedGroups_.begin(), expandedGroups_.end(), group) == expandedGroups_.end())
    expandedGroups_.push_back(group);
  // The group is already open at this point; marking the list as built keeps BuildOnlineRows from
  // adding the same key to expandedGroups_ a second time.
  onlineBuilt_ = true;
  BuildOnlineRows(key);
  for (size_t r = 0; r < onlineRows_.size(); ++r)
    if (!onlineRows_[r].group && onlineRows_[r].key == key) {
      InstallOnline(r);
      return true;
    }
  return false;
}

void TReinstallPresenter::ChooseLocalFile(const std::string& file) {
  mode_ = 1;
  page_ = WizardPage::Local;
  // Marking the search as done keeps LocalShown from scanning the disks when the file is already
  // known.
  searched_ = true;
  AddFile(file);
}

std::string TReinstallPresenter::DownloadDirText() const {
  return std::string(kTextSaveDirLabel) + engine_.ImageDownloadDir();
}

void TReinstallPresenter::SelectFile(size_t row) {
  if (row >= fileRows_.size()) return;
  for (size_t r = 0; r < fileRows_.size(); ++r) fileRows_[r].selected = r == row;
  Changed();
}

void TReinstallPresenter::LocalShown() {
  if (!searched_) StartSearch();
}

// Out of range values are moved to the nearest limit, so a depth of 0 becomes 1.
void TReinstallPresenter::SetSearchDepth(int depth) { depth_ = std::clamp(depth, 1, kMaxSearchDepth); }

void TReinstallPresenter::StartSearch() {
  searched_ = true;
  // The flag is set before the request so that results arriving early are not dropped by
  // Completed.
  searching_ = true;
  engine_.RequestImageSearch(depth_);
  Changed();
}

void TReinstallPresenter::SearchClicked() {
  if (searching_) {
    // A stopped search does not complete: what it found so far stays listed.
    engine_.StopImageSearch();
    searching_ = false;
    Changed();
    return;
  }
  StartSearch();
}

// Goes together with LocalOnlineOpensFile: without the online feature the same button carries the
// open text and opens a file, which is why ToggleMode does nothing in that case.
std::string TReinstallPresenter::LocalOnlineCaption() const {
  return engine_.Computer().OnlineOsEnabled ? kTextOnlineImages : kTextOpenButton;
}

bool TReinstallPresenter::LocalOnlineOpensFile() const { return !engine_.Computer().OnlineOsEnabled; }

// Adds a file once, comparing paths with path::SameText, and can make it the only selected row.
// With select false the user's selection is left as it is, so files found by a search do not move
// it.
void TReinstallPresenter::AddFileRow(const std::string& path, bool select) {
  auto it = std::find_if(fileRows_.begin(), fileRows_.end(),
                         [&](const FileRow& r) { return path::SameText(r.path, path); });
  if (it == fileRows_.end()) {
    FileRow row;
    row.path = path;
    const int64_t size = engine_.FileSize(path);
    // A negative size, as for a file that cannot be read, is shown as 0.
    row.caption = path::ExtractFileName(path) + " (" + FormatByteSize(size < 0 ? 0 : size) + ")";
    row.folderLine = std::string(kTextFolderLine) + path::ExtractFileDir(path);
    const uint8_t type = engine_.ImageFileType(path);
    row.icon = type == kInstallGhost ? "icon_gho" : type == kInstallIso ? "icon_iso" : "icon_wim";
    fileRows_.push_back(row);
    // Adding a row can move the vector's storage, so the iterator is taken again before it is used
    // for the index.
    it = fileRows_.end() - 1;
  }
  if (select) {
    const size_t index = static_cast<size_t>(it - fileRows_.begin());
    for (size_t r = 0; r < fileRows_.size(); ++r) fileRows_[r].selected = r == index;
  }
}

void TReinstallPresenter::AddFile(const std::string& path) {
  if (path.empty()) return;
  AddFileRow(path, true);
  Changed();
}

void TReinstallPresenter::ImageFound(const std::string& path) {
  AddFileRow(path, false);
  Changed();
}

void TReinstallPresenter::SearchDone(const std::vector<std::string>& paths) {
  // Paths already reported through ImageFound may come again here; AddFileRow skips them, so no
  // row appears twice.
  for (const auto& p : paths) AddFileRow(p, false);
  searching_ = false;
  Changed();
}

// Checks the selected file and finds out which image in it to install. chooseImage gets the list
// and returns a position counted from 0, or a negative number to give up; without it the first
// image is taken. An ISO must be opened first, so for that type the rest happens in IsoScanned.
void TReinstallPresenter::NextLocal(const std::function<int(const std::vector<ImageChoice>&)>& chooseImage) {
  if (scanningIso_) return;
  const FileRow* chosen = nullptr;
  for (const auto& r : fileRows_)
    if (r.selected) chosen = &r;
  if (!chosen || !engine_.FileExists(chosen->path)) {
    Inform(kTextChooseImageFile);
    return;
  }
  // The path is copied, since chosen points into fileRows_ and adding a row may move the elements.
  const std::string file = chosen->path;
  const uint8_t type = engine_.ImageFileType(file);
  // The findings of an earlier choice are cleared, because a Ghost file sets none of them and
  // would otherwise inherit the old ones.
  imageIsWin7_ = false;
  imageIs64Bit_ = false;
  imageIndex_ = 1;
  if (type == kInstallIso) {
    // The work thread opens the ISO; IsoScanned goes on.
    scanningIso_ = true;
    // The chooser is kept for IsoScanned, which runs after this method has returned.
    pendingChooser_ = chooseImage;
    imageFile_ = file;
    engine_.RequestIsoScan(file);
    Changed();
    return;
  }
  if (type == kInstallWim) {
    std::string error;
    const std::vector<ImageChoice> images = engine_.ListImages(file, error);
    if (images.empty()) {
      Inform(error.empty() ? std::string(kTextChooseImageFile) : error);
      return;
    }
    const int position = chooseImage ? chooseImage(images) : 0;
    if (position < 0 || position >= static_cast<int>(images.size())) return;
    const ImageChoice& image = images[static_cast<size_t>(position)];
    // The position in the list and the image's own index are different numbers, and the install
    // task needs the latter.
    imageIndex_ = image.index;
    // Version 6.1 is Windows 7; InstallNow queues network drivers only for this case.
    imageIsWin7_ = image.versionMajor == 6 && image.versionMinor == 1;
    imageIs64Bit_ = image.is64Bit;
  } else if (type != kInstallGhost) {
    Inform(kTextChooseImageFile);
    return;
  }
  imageType_ = type;
  imageFile_ = file;
  ContinueToProgress();
}

// Second half of NextLocal for an ISO. The first result is the image found inside; without one the
// wizard stays on the list with a message. If that image cannot be listed, index 1 is used and no
// question is asked.
void TReinstallPresenter::IsoScanned(const std::vector<std::string>& results, const std::string& error) {
  scanningIso_ = false;
  if (results.empty() || results.front().empty()) {
    Inform(error.empty() ? std::string(kTextIsoWithoutImage) : error + "\r\n" + kTextIsoWithoutImage);
    Changed();
    return;
  }
  // The image inside is listed for its edition when it is a WIM image; the
  // task names the ISO itself.
  std::string listError;
  const std::vector<ImageChoice> images = engine_.ListImages(results.front(), listError);
  imageIndex_ = 1;
  if (!images.empty()) {
    const int position = pendingChooser_ ? pendingChooser_(images) : 0;
    if (position < 0 || position >= static_cast<int>(images.size())) {
      Changed();
      return;
    }
    const ImageChoice& image = images[static_cast<size_t>(position)];
    imageIndex_ = image.index;
    imageIsWin7_ = image.versionMajor == 6 && image.versionMinor == 1;
    imageIs64Bit_ = image.is64Bit;
  }
  imageType_ = kInstallIso;
  ContinueToProgress();
}

// Continues after the transfer page that ContinueToProgress opened. transferDone_ is set first,
// otherwise the call would open that page again; a second return is ignored.
void TReinstallPresenter::TransferReturned() {
  if (!transferFirst_ || transferDone_) return;
  transferDone_ = true;
  ContinueToProgress();
}

// ---------------------------------------------------------------------------
// On to the progress page.

bool TReinstallPresenter::EnoughSpace(const online::TOnlineOSItem& item) {
  const std::string folder = path::ExtractFileDir(item.File);
  const int64_t free = engine_.FreeBytes(folder.empty() ? engine_.ImageDownloadDir() : folder);
  // A file already downloaded in part needs only the rest; the check keeps
  // to the whole size, as the user sees it.
  if (free >= 0 && free < item.Size) {
    Inform(kTextTargetNoSpace, PromptIcon::Warning);
    engine_.OpenFolder(folder);
    return false;
  }
  return true;
}

// The common way from both lists to the progress page. It may stop at the transfer page first,
// then ends a running search, clears the rows and starts the download or accepts the local file,
// and last starts the backup. The page changes only at the end, so a refused choice leaves the
// user on the list.
void TReinstallPresenter::ContinueToProgress() {
  if (transferFirst_ && !transferDone_ && openTransfer) {
    openTransfer();
    return;
  }
  if (searching_) {
    // The search has done its part: the image is chosen.
    engine_.StopImageSearch();
    searching_ = false;
  }
  for (auto& row : rows_) row = ProgressRow();
  status_.clear();
  downloadFailed_ = false;
  verifying_ = false;
  taskWritten_ = false;
  restart_ = false;
  if (mode_ == 0) {
    const auto* item = SelectedItem();
    if (!item || item->Support == online::kSupportNone) {
      Inform(kTextChooseImageFile);
      return;
    }
    if (!EnoughSpace(*item)) return;
    // The wizard keeps its own copy of the entry, so its data stays available while the download
    // runs. Parent is cleared because it would point to an entry the copy does not own.
    downloading_ = std::make_unique<online::TOnlineOSItem>(*item);
    downloading_->Parent = nullptr;
    if (!engine_.StartDownload(*downloading_)) {
      downloading_.reset();
      Inform(kTextBadAddress, PromptIcon::Warning);
      return;
    }
    downloadState_ = 1;
    reselectEnabled_ = false;
    rows_[kRowDownload].name = EllipsisEnd(path::ExtractFileName(item->File), kNameLimit);
    imageFile_ = item->File;
    // While the type is kInstallNone, InstallEnabled stays false. DownloadFinished sets the real
    // type from the file itself.
    imageType_ = kInstallNone;  // known once the file is in
    imageIndex_ = item->ImageIndex > 0 ? item->ImageIndex : 1;
  } else {
    downloading_.reset();
    // A local file needs no download, so its row is shown as finished at once; this also sets
    // downloadState_ to 2, which InstallEnabled requires.
    DownloadComplete(path::ExtractFileName(imageFile_));
  }
  rows_[kRowDownload].visible = true;
  // State 0 means no backup, 1 running, 2 done and 3 failed. A backup that is done is shown as
  // finished and not requested again.
  if (backupFirst_ && systemBackupState_ != 2) {
    systemBackupState_ = 1;
    rows_[kRowSystemBackup].visible = true;
    rows_[kRowSystemBackup].name = kTextSystemBackupRow;
    rows_[kRowSystemBackup].status = kTextBackingUp;
    engine_.RequestSystemBackup();
  } else if (systemBackupState_ == 2) {
    rows_[kRowSystemBackup].visible = true;
    rows_[kRowSystemBackup].name = kTextSystemBackupRow;
    rows_[kRowSystemBackup].status = kTextBackupDone;
    rows_[kRowSystemBackup].percent = 100;
  }
  page_ = WizardPage::Progress;
  Changed();
}

void TReinstallPresenter::DownloadComplete(const std::string& name) {
  downloadState_ = 2;
  rows_[kRowDownload].name = EllipsisEnd(name, kNameLimit);
  rows_[kRowDownload].percent = 100;
  rows_[kRowDownload].status = kTextDownloadDone;
  rows_[kRowDownload].timeText = ClockText(0);
}

// The install can start when the image is complete and of a known type and no other work is under
// way. A failed system backup, state 3, blocks it as well as a running one. taskWritten_ keeps a
// second task from being prepared after the first.
bool TReinstallPresenter::InstallEnabled() const {
  return page_ == WizardPage::Progress && downloadState_ == 2 && !downloadFailed_ && systemBackupState_ != 1 &&
         systemBackupState_ != 3 && fileBackupState_ != 1 && !preparing_ && !cancelling_ && !taskWritten_ &&
         imageType_ != kInstallNone;
}

// True while any awaited work is open. Back uses it to decide whether leaving the progress page
// needs a question and a cancel, or just a reset.
bool TReinstallPresenter::Working() const {
  return downloadState_ == 1 || systemBackupState_ == 1 || fileBackupState_ == 1 || preparing_ || searching_ ||
         scanningIso_ || cancelling_ || (page_ == WizardPage::Prep && prep_.busy);
}

void TReinstallPresenter::DownloadProgress(const online::DownloadView& view) {
  if (view.owner != kOwnerReinstall || !downloading_ || downloadState_ != 1) return;
  auto& row = rows_[kRowDownload];
  const std::string name = EllipsisEnd(path::ExtractFileName(downloading_->File), kNameLimit);
  // With several downloads the number comes first, as in "2/3 - name".
  row.name = view.total > 1 ? std::to_string(view.number) + "/" + std::to_string(view.total) + " - " + name : name;
  row.percent = std::clamp(view.percent, 0, 100);
  row.status = FormatByteSize(view.speed < 0 ? 0 : view.speed) + "/s";
  if (view.speed > 0 && downloading_->Size > 0)
    row.timeText = ClockText((downloading_->Size * (100 - row.percent) / 100) / view.speed);
  if (row.percent > 0) reselectEnabled_ = true;
  Changed();
}

void TReinstallPresenter::DownloadFailed(const online::DownloadView& view) {
  if (view.owner != kOwnerReinstall || !downloading_) return;
  verifying_ = false;
  downloadFailed_ = true;
  downloadState_ = 0;
  reselectEnabled_ = true;
  // Two fail codes have fixed texts of their own. Other codes show the text that came with the
  // failure, or a general one when it is empty.
  rows_[kRowDownload].status = view.failCode == 6    ? kTextDigestFailed
                               : view.failCode == 16 ? kTextBadAddress
                               : !view.failText.empty() ? view.failText
                                                        : kTextDownloadFailed;
  Changed();
}

// Accepts the downloaded file only while the wizard waits for it, then finds its type from the
// file and, for a WIM image, the version and bitness of the image with the chosen index.
// InstallNow needs these for the network drivers.
void TReinstallPresenter::DownloadFinished(const online::DownloadView& view) {
  if (view.owner != kOwnerReinstall || !downloading_ || downloadState_ != 1) return;
  verifying_ = false;
  if (!engine_.Downloaded()) return;  // not the entry this wizard asked for
  const std::string file = downloading_->File;
  DownloadComplete(path::ExtractFileName(file));
  rows_[kRowDownload].status = kTextVerified;
  imageFile_ = file;
  imageType_ = engine_.ImageFileType(file);
  if (imageType_ == kInstallWim) {
    std::string error;
    for (const auto& image : engine_.ListImages(file, error))
      if (image.index == imageIndex_) {
        imageIsWin7_ = image.versionMajor == 6 && image.versionMinor == 1;
        imageIs64Bit_ = image.is64Bit;
      }
  }
  if (imageType_ == kInstallNone) {
    // A file of no known type counts as a failed download, so the install button stays off
    // although all of it has arrived.
    downloadFailed_ = true;
    rows_[kRowDownload].status = kTextChooseImageFile;
  } else {
    rows_[kRowDownload].status = kTextDownloadDone;
  }
  Changed();
}

void TReinstallPresenter::DownloadsCancelled() {
  if (!downloading_ || downloadState_ != 1) return;
  verifying_ = false;
  downloadFailed_ = true;
  downloadState_ = 0;
  reselectEnabled_ = true;
  rows_[kRowDownload].status = kTextDownloadCancelled;
  Changed();
}

void TReinstallPresenter::BackupProgress(int percent) {
  if (systemBackupState_ != 1) return;
  rows_[kRowSystemBackup].percent = std::clamp(percent, 0, 100);
  Changed();
}

// Starts the preparation of the one-shot start; the task itself is written later, when Completed
// receives kTaskLocalInstall. Network drivers are queued first, and only for a Windows 7 WIM image
// while the driver service can be reached.
void TReinstallPresenter::InstallNow() {
  if (!InstallEnabled()) return;
  if (imageType_ == kInstallWim && imageIsWin7_ && engine_.DriverServiceReachable())
    engine_.QueueNetworkDrivers(imageIs64Bit_);
  // preparing_ is set only after the request is accepted. A refused request thus leaves the button
  // usable for another try.
  if (!engine_.RequestLocalInstallForTask()) {
    Inform(kTextNoWindowsPartition, PromptIcon::Warning);
    return;
  }
  preparing_ = true;
  status_.clear();
  Changed();
}

// Replaces the running or failed download with another entry picked through chooseEntry, which
// returns a key, or an empty string to give up. A finished or running backup is not touched.
void TReinstallPresenter::Reselect(const std::function<std::string(const std::vector<OnlineRow>&)>& chooseEntry) {
  if (mode_ != 0 || !ReselectEnabled() || !chooseEntry) return;
  const std::string key = chooseEntry(onlineRows_);
  if (key.empty()) return;
  const auto* item = engine_.Computer().Find(key);
  if (!item || item->Support == online::kSupportNone || item->Url.empty()) {
    Inform(kTextChooseImageFile);
    return;
  }
  // The checks come before any state is changed, so a refused choice leaves the current download
  // as it was.
  if (!EnoughSpace(*item)) return;
  // Starting the new download stops and drops the running one first.
  selectedKey_ = key;
  BuildOnlineRows(selectedKey_);
  const bool backupShown = rows_[kRowSystemBackup].visible;
  const ProgressRow backupRow = rows_[kRowSystemBackup];
  downloading_ = std::make_unique<online::TOnlineOSItem>(*item);
  downloading_->Parent = nullptr;
  rows_[kRowDownload] = ProgressRow();
  rows_[kRowDownload].visible = true;
  rows_[kRowDownload].name = EllipsisEnd(path::ExtractFileName(item->File), kNameLimit);
  if (backupShown) rows_[kRowSystemBackup] = backupRow;
  downloadFailed_ = false;
  reselectEnabled_ = false;
  imageFile_ = item->File;
  imageType_ = kInstallNone;
  imageIndex_ = item->ImageIndex > 0 ? item->ImageIndex : 1;
  imageIsWin7_ = false;
  if (!engine_.StartDownload(*downloading_)) {
    // With downloading_ empty, late reports from the old download are ignored by the download
    // callbacks.
    downloading_.reset();
    downloadState_ = 0;
    downloadFailed_ = true;
    rows_[kRowDownload].status = kTextBadAddress;
  } else {
    downloadState_ = 1;
  }
  Changed();
}

// Brings the wizard back to the state before the progress page. A running download is stopped
// before its state is cleared, since the state tells whether there is one to stop.
void TReinstallPresenter::ResetStates() {
  if (downloadState_ == 1) engine_.StopDownload();
  downloadState_ = 0;
  downloadFailed_ = false;
  // A finished system backup stays finished: it is not made twice.
  if (systemBackupState_ != 2) systemBackupState_ = 0;
  fileBackupState_ = 0;
  verifying_ = false;
  preparing_ = false;
  cancelling_ = false;
  cancelDone_ = false;
  undoing_ = false;
  // The transfer page is offered again the next time the user goes on.
  transferDone_ = false;
  taskWritten_ = false;
  restart_ = false;
  downloading_.reset();
  for (auto& row : rows_) row = ProgressRow();
  status_.clear();
}

// Only asks for the cancel; the page stays until the engine has answered. Completed records that
// answer in cancelDone_, and EndCancel then leaves the page.
void TReinstallPresenter::Cancel() {
  if (page_ != WizardPage::Progress || cancelling_) return;
  cancelling_ = true;
  cancelDone_ = false;
  if (downloadState_ == 1) engine_.StopDownload();
  engine_.RequestReinstallCancel();
  Changed();
}

// Called after each event that may complete a cancel. It waits until the cancel is confirmed, the
// preparation has ended and a prepared start has been taken back; these can arrive in different
// orders, and the last one brings back the list.
void TReinstallPresenter::EndCancel() {
  if (!cancelling_ || !cancelDone_ || preparing_ || undoing_) return;
  ResetStates();
  if (page_ == WizardPage::Progress) ShowList();
}

// Returns true only when the wizard may be left altogether. On the progress page it returns false
// in every case: running work is cancelled after a question, and idle work is reset and the list
// shown.
bool TReinstallPresenter::Back() {
  if (page_ == WizardPage::Progress) {
    if (cancelling_) return false;
    if (Working()) {
      if (beforeMessage) beforeMessage();
      Prompt p;
      p.text = kTextAskCancelTask;
      p.caption = kTextReinstallCaption;
      p.buttons = PromptButtons::YesNo;
      p.icon = PromptIcon::Question;
      p.defaultAnswer = PromptAnswer::No;
      // Without a prompt function, or with any answer but Yes, the work goes on.
      if (!ask_ || ask_(p) != PromptAnswer::Yes) return false;
      Cancel();
      return false;
    }
    ResetStates();
    ShowList();
    return false;
  }
  if (searching_) {
    engine_.StopImageSearch();
    searching_ = false;
  }
  if (engine_.IsBusy()) {
    Inform(kTextBusy);
    return false;
  }
  page_ = WizardPage::None;
  Changed();
  return true;
}

// Receives the end of each task. A kind the wizard is not waiting for is dropped by its flag or
// state, so a late answer after a reset or a stopped search changes nothing.
void TReinstallPresenter::Completed(int kind, const std::string& error, const std::vector<std::string>& results) {
  switch (kind) {
    case kTaskReinstallPrep: {
      if (!error.empty()) {
        // The component check refused the task: the check cannot go on.
        prep_.busy = false;
        prep_.system = prep_.system == kTextWaitCheck ? kTextNotPassed : prep_.system;
        Changed();
        Inform(error);
        return;
      }
      TTaskProgress done;
      done.kind = kTaskReinstallPrep;
      done.owner = kOwnerReinstall;
      // A successful end is passed on as a record at the last stage, so stages whose own record
      // did not arrive are filled in as well.
      done.position = 3;
      TaskProgress(done);
      return;
    }
    case kTaskPreReinstallBackup:
      if (systemBackupState_ != 1) return;
      // State 3 keeps InstallEnabled false. Going back resets it to 0, so the backup can then be
      // tried again.
      systemBackupState_ = error.empty() ? 2 : 3;
      rows_[kRowSystemBackup].status = error.empty() ? kTextBackupDone : kTextBackupRowFailed;
      if (error.empty()) rows_[kRowSystemBackup].percent = 100;
      Changed();
      if (!error.empty()) Inform(error, PromptIcon::Warning);
      return;
    case kTaskReinstallCancel:
      if (!cancelling_) return;
      cancelDone_ = true;
      EndCancel();
      Changed();
      return;
    case kTaskLocalRemove:
      if (!undoing_) return;
      undoing_ = false;
      // The start could not be taken back: the user must know it is still there.
      if (!error.empty()) Inform(error, PromptIcon::Warning);
      EndCancel();
      Changed();
      return;
    case kTaskImageSearch:
      if (!searching_) return;
      if (!error.empty()) {
        searching_ = false;
        Changed();
        Inform(error);
        return;
      }
      SearchDone(results);
      return;
    case kTaskIsoScan:
      if (!scanningIso_) return;
      IsoScanned(results, error);
      return;
    case kTaskLocalInstall: {
      if (!preparing_) return;
      preparing_ = false;
      status_.clear();
      if (cancelling_) {
        // Cancelled while it ran: a start it prepared does not stay.
        if (error.empty()) {
          undoing_ = true;
          engine_.TakeBackOneShot();
        }
        EndCancel();
        Changed();
        return;
      }
      if (imageType_ != kInstallWim && imageType_ != kInstallGhost && imageType_ != kInstallIso) {
        Changed();
        return;
      }
      // The values are copied before the questions are asked, so the task written describes the
      // image prepared here even if a member changes meanwhile.
      const uint8_t type = imageType_;
      const std::string file = imageFile_;
      const bool downloaded = mode_ == 0;
      const int index = imageIndex_;
      if (beforeMessage) beforeMessage();
      // An error is passed on and not handled here, so failure and success go through the same
      // method. The task is written by the callback, with autoRun as its argument.
      const OneShotOutcome outcome = engine_.FinishOneShot(error, ask_, [&](bool autoRun) {
        return engine_.WriteInstallTask(type, file, downloaded, autoRun, index);
      });
      // Every outcome but Failed counts as a written task and turns the install button off; only
      // RestartNow asks for the restart.
      taskWritten_ = outcome != OneShotOutcome::Failed;
      restart_ = outcome == OneShotOutcome::RestartNow;
      Changed();
      return;
    }
    default:
      return;
  }
}

}  // namespace vbx
