#include "tasks/Engine.h"

#include "core/AppConfig.h"
#include "core/EnvProbes.h"
#include "core/Path.h"
#include "core/EnvProbes.h"
#include "core/TextHelpers.h"
#include "online/DownloadEngine.h"
#include "online/DriverOnlineClass.h"
#include "platform/Devices.h"
#include "tasks/DriverWiring.h"
#include "payload/PayloadDigest.h"
#include "platform/Platform.h"
#include "online/UpdateClass.h"
#include "online/XunleiClass.h"
#include "tasks/IsoScanTask.h"
#include "tasks/PersonaliseTask.h"
#include "tasks/SimBootTask.h"
#include "tasks/SoftwareTask.h"
#include "tasks/TaskKinds.h"

namespace vbx {

namespace {
// How long the start-up information waits for the first listing of the disks.
constexpr int kLocalStateWaitMs = 30000;
}  // namespace

TEngine::TEngine(TAppConfig& cfg, platform::IUiInvoker& ui, platform::INetworkProbe& network,
                 platform::IVolumeTools& volumeTools)
    : config(cfg),
      disks(partitions),
      volumes(volumeTools),
      fbinst(cfg),
      gdisk(cfg),
      bootice(cfg),
      partAssist(cfg),
      grubinst(cfg),
      sevenZip(cfg),
      oscdimg(cfg),
      diy(cfg),
      bcd(cfg),
      wimInfo(cfg.ToolDir + "wimgapi.dll"),
      iso(cfg),
      qemu(cfg),
      wimlib(cfg),
      dism(cfg),
      localPE(cfg, disks, bcd),
      restorePoints(cfg, [this](const std::string& file) { return localPE.IsPendingTaskFile(file); }),
      backup(cfg),
      computerInfo(cfg, nullptr, nullptr),
      software(cfg, disks, partitions, nullptr, nullptr),
      work(cfg, disks, ui, network),
      isoDeps_{cfg, sevenZip, oscdimg, diy, {}},
      usbDeps_{cfg,   disks,   volumes, fbinst, gdisk, bootice, partAssist,
               sevenZip, oscdimg, diy,   bcd,    [this](const Prompt& p) { return Ask(p); }},
      localDeps_{cfg, disks, grubinst, sevenZip, oscdimg, diy, bcd, localPE,
                 [this](const Prompt& p) { return Ask(p); }, {}, [this] { RefreshLocalState(); }},
      pointDeps_{cfg, wimlib, localPE, restorePoints, toolLock_,
                 [] { return path::DriveRoot(GetWindowsDir()); }},
      backupDeps_{backup, pointDeps_, disks, partitions, backupStopLock_,
                  [this] { return std::vector<std::string>{restorePoints.ListFolder(), config.IsoDir}; },
                  {}},
      prepDeps_{computerInfo, hotkeys, prepLock_,
                [this](const std::string& text) {
                  std::lock_guard<std::mutex> guard(envErrorLock_);
                  envError_ = text;
                }},
      ui_(ui) {
  InstallDiskHooks();
  InstallBootProbes();
  InstallProcedures(ui);
}

TEngine::~TEngine() {
  Stop();
  drivers_.reset();
  downloads_.reset();
  update_.reset();
}

std::string TEngine::EnvironmentError() {
  std::lock_guard<std::mutex> guard(envErrorLock_);
  return envError_;
}

void TEngine::Stop() {
  // Its package download waits on the queue, which the work thread polls.
  if (drivers_) drivers_->Stop();
  computerInfo.Cancel();
  software.Cancel();
  if (update_ && downloads_) online::ShutdownUpdateService(*update_, *downloads_);
  work.Stop();
  // An ISO the image search left mounted goes with the work thread.
  iso.UnmountIso();
}

void TEngine::AttachUpdateService(std::unique_ptr<online::IHttpTransport> http,
                                  std::unique_ptr<online::IFileOps> fileOps) {
  http_ = std::move(http);
  fileOps_ = std::move(fileOps);
  downloads_ = std::make_unique<online::TXunleiClass>(
      [this] { return std::make_unique<online::TDownloadEngine>(*http_, *fileOps_); });
  update_ = std::make_unique<online::TUpdateClass>(config, *downloads_, *http_, *fileOps_);
  updateLinks = online::InstallUpdateService(work, *update_, *downloads_, ui_);
  // The image catalogue: its address from the update document (which vouches
  // for its bytes), its downloads through the queue.
  computerInfo.Attach(http_.get(), downloads_.get());
  computerInfo.RequireDigest = !update_->server.publicKey.empty();
  update_->hooks.imageCatalogue = [this](const std::string& url, bool enabled, const std::string& sha256) {
    computerInfo.SetCatalogue(url, enabled, sha256);
  };
  computerInfo.hooks.addressNeeded = [this] {
    const online::CheckMask check = online::ComponentMask(kTaskReinstallPrep, config.PEVersion);
    update_->CheckUpdate(check.mask, true, check.mode, 1);
  };
  updateLinks->slots.imageDownloaded = [this](online::TDownloadFileItem& item) {
    computerInfo.ImageDownloaded(item);
  };
  // The software catalogue: its address from the update document (asked for
  // without component work when missing), its programs through the queue and,
  // once verified, onto every plugged-in boot drive.
  software.Attach(http_.get(), downloads_.get());
  software.RequireDigest = !update_->server.publicKey.empty();
  update_->hooks.softwareCatalogue = [this](const std::string& url, const std::string& sha256) {
    software.SetCatalogue(url, sha256);
  };
  software.hooks.addressNeeded = [this] { update_->CheckUpdate(0, true, 0, 1); };
  updateLinks->slots.softwareDownloaded = [this](online::TDownloadFileItem& item) {
    if (online::PSoftItem entry = software.ItemOfDownload(&item)) entry->CopiedTo = software.CopyToBootDrives(*entry);
  };
  // The boot-area and EFI sizes of the current branch reach the disk layer
  // whenever the document was read: before a task and after an update check.
  auto check = work.hooks.componentCheck;
  work.hooks.componentCheck = [this, check](TTaskThread& task) {
    const bool go = check ? check(task) : true;
    ApplyPayloadSizes();
    return go;
  };
  auto updateCheck = work.procedures[kTaskUpdateCheck];
  work.procedures[kTaskUpdateCheck] = [this, updateCheck](TTaskThread& task) {
    if (updateCheck) updateCheck(task);
    ApplyPayloadSizes();
  };
}

void TEngine::AttachDriverService(std::unique_ptr<online::IHttpTransport> http,
                                  std::unique_ptr<platform::IDeviceSource> devices,
                                  std::function<std::unique_ptr<platform::INetworkProbe>()> network,
                                  std::function<void()> threadStarted, std::function<void()> threadEnding) {
  driverHttp_ = std::move(http);
  deviceSource_ = std::move(devices);
  drivers_ = std::make_unique<online::TDriverOnlineClass>(*driverHttp_, *deviceSource_, ui_, std::move(network));
  drivers_->threadStarted = std::move(threadStarted);
  drivers_->threadEnding = std::move(threadEnding);
  driverLinks_ = InstallDriverService(work, *drivers_, downloads_.get(), config,
                                      [this] { return backup.CategoryFolder(brtDriver); });
  // The one-shot PE preparation of a reinstall waits for the network drivers
  // it queued (the queue is drained from the start).
  localDeps_.driverDownloadRunning = [this] { return drivers_ && !drivers_->Drained(); };
}

void TEngine::AttachStatistics(std::unique_ptr<online::IHttpTransport> http,
                               std::function<std::unique_ptr<platform::INetworkProbe>()> network,
                               online::StatisticsEndpoint endpoint, std::function<void()> threadStarted,
                               std::function<void()> threadEnding) {
  statsHttp_ = std::move(http);
  stats_ = std::make_unique<online::TStatusCountNewClass>(*statsHttp_, std::move(network), std::move(endpoint));
  stats_->version = config.FileVersion();
  stats_->SetChannel(config.Channel);
  stats_->threadStarted = std::move(threadStarted);
  stats_->threadEnding = std::move(threadEnding);
  work.hooks.startStatistics = [this] {
    stats_->Start();
    stats_->ReportEvent(online::kEventOnline);
  };
  work.hooks.reportOutcome = [this](TTaskThread& task, bool success, int mode) { ReportOutcome(task, success, mode); };
  isoDeps_.countEvent = [this] { stats_->ReportEvent(online::kEventIsoMake); };
  backupDeps_.countBackup = [this] { stats_->ReportEvent(online::kEventPersonalBackup); };
  auto systemBackup = work.procedures[kTaskSystemBackup];
  work.procedures[kTaskSystemBackup] = [this, systemBackup](TTaskThread& task) {
    stats_->ReportEvent(online::kEventSystemBackup);
    if (systemBackup) systemBackup(task);
  };
  if (updateLinks) {
    // Online images: the firmware class of this computer goes with each report.
    const int firmware = IsUEFIFirmware() ? 2 : 1;
    updateLinks->slots.reportImageFailure = [this, firmware](const std::string& name, const std::string& text) {
      stats_->ReportImageDownload(1, name, text, false, firmware);
    };
    auto downloaded = updateLinks->slots.imageDownloaded;
    updateLinks->slots.imageDownloaded = [this, downloaded, firmware](online::TDownloadFileItem& item) {
      if (downloaded) downloaded(item);
      stats_->ReportImageDownload(1, item.Name, "", true, firmware);
    };
  }
}

void TEngine::ReportOutcome(TTaskThread& task, bool success, int mode) {
  if (!stats_) return;
  const std::string failure = success ? std::string() : task.Result();
  switch (task.kind) {
    case kTaskUSBMake: {
      auto record = std::static_pointer_cast<TMakeParameters>(task.params.record);
      if (record) stats_->ReportUSBMake(success, record->usbMode, record->operationId, failure, mode);
      break;
    }
    case kTaskUSBUpgrade:
      stats_->ReportUSBMake(success, 0, task.params.textA, failure, mode);
      break;
    case kTaskLocalInstall:
      stats_->ReportLocalInstall(success, mode, failure);
      break;
    default:
      break;
  }
}

void TEngine::ApplyPayloadSizes() {
  if (!update_) return;
  update_->LockService();
  const uint16_t ud = update_->CurrentBranch.UDSize, efi = update_->CurrentBranch.EFISize;
  update_->UnlockService();
  if (ud && efi) disks.SetPayloadSizes(ud, efi);
}

void TEngine::InstallDiskHooks() {
  auto& h = disks.hooks;
  h.formatDrive = [this](const std::string& letter, int fileSystem, const std::string& label) {
    return volumes.FormatDrive(letter, fileSystem, label);
  };
  h.formatPartition = [this](const std::string& letter, int fileSystem, const std::string& label) {
    return partAssist.FormatPartition(letter, fileSystem, label);
  };
  h.restoreDisk = [this](int disk) {
    // A disk whose boot area was never made needs no removal of it: the
    // size query fails with the tool's "not initialized" error.
    uint32_t bytes = 0;
    const bool fresh = !fbinst.GetDataSize(disk, bytes) &&
                       path::SameText(Trim(fbinst.LastError), disk::TFbinstClass::kNotInitialized);
    if (!fresh && !fbinst.FormatRaw(disk)) return false;
    return partAssist.InitDisk(disk);
  };
  h.createEfiPartition = [this](int disk) { return partAssist.CreateEfiPartition(disk); };
  h.deletePartition = [this](int disk, int position) { return partAssist.DeletePartition(disk, position); };
  h.resizePartition = [this](int disk, int partition, int change, int side) {
    return partAssist.ResizePartition(disk, partition, change, side);
  };
  h.addBootFile = [this](int disk, const std::string& file, bool extended, const std::string& name) {
    return fbinst.AddFile(disk, file, extended, name);
  };
  h.addBootMenu = [this](int disk, const std::string& menu) { return fbinst.AddMenu(disk, menu); };
  h.clearBootArea = [this](int disk) { return fbinst.Clear(disk); };
  h.formatBootArea = [this](int disk, const disk::BootAreaFormat& o) {
    return fbinst.Format(disk, o.zip, o.force, o.chs, o.extendedMiB);
  };
  h.getBootAreaSize = [this](int disk, uint32_t& bytes) { return fbinst.GetDataSize(disk, bytes); };
  h.clearPartition = [this](int disk, int position) { return partAssist.ClearPartition(disk, position); };
  h.copyToPartition = [this](int disk, int position, uint32_t limit, const std::string& target,
                             const std::string& source) {
    return partAssist.CopyToPartition(disk, position, limit, target, source);
  };
  // Whether this computer boots through a BCD store: a store loaded in the
  // registry, else its boot partition tells (the disks are listed first).
  // The probe's answer is kept for the run: it looks at a complete list, not
  // at one the start-up's refresh is still filling.
  bcd.UsesBcdProbe = [this](TBCDEditClass& editor) {
    return disks.WithScannedList([&] {
      return ProbeUsesBCD(editor, disks,
                          platform::Registry().SubKeys(platform::RegRoot::LocalMachine, "", false));
    });
  };
  // Without BCD: boot.ini of the boot partition (lettered until it was read)
  // and the local loader file in the root of the Windows drive.
  bcd.BootIniFiles = [this] {
    std::string letter;
    if (!disks.MountBootPartition(true, letter)) return std::pair<std::string, std::string>();
    const std::string windowsRoot = path::DriveRoot(GetWindowsDir());
    return std::make_pair(path::Join(letter, "boot.ini"),
                          windowsRoot.empty() ? std::string() : windowsRoot + config.GrubLoaderName);
  };
  bcd.BootIniDone = [this] {
    std::string rest;
    disks.MountBootPartition(false, rest);
  };
}

void TEngine::InstallBootProbes() {
  bcd.SetPreviousDefault = [this](const std::string& identifier) { localPE.SetPreviousDefault(identifier); };
}

bool TEngine::ImagingToolStoppable() {
  std::lock_guard<std::mutex> guard(toolLock_);
  return wimlib.Cancel != nullptr;
}

void TEngine::StopImagingTool() {
  std::lock_guard<std::mutex> guard(toolLock_);
  if (wimlib.Cancel) wimlib.Cancel->store(true);
}

void TEngine::StopBackup() {
  std::lock_guard<std::mutex> guard(backupStopLock_);
  if (backup.Stop) backup.Stop->store(true);
}

TEngine::LocalModeState TEngine::LocalState() {
  std::lock_guard<std::mutex> guard(localLock_);
  return local_;
}

void TEngine::RefreshLocalState() {
  LocalModeState now;
  now.known = true;
  now.installState = localPE.InstallState();
  now.present = now.installState != 0;
  if (!now.present && bcd.UsesBCD()) now.present = bcd.EntryExists("", kLocalPeEntryId);
  if (!now.present) {
    const int disk = disks.BootPartitionDisk();
    now.present = disk >= 0 && grubinst.IsGrubMBRInstalled(disk);
  }
  now.chosen = localPE.GetInstalled();
  now.pending = localPE.HasPendingTask();
  {
    std::lock_guard<std::mutex> guard(localLock_);
    local_ = now;
  }
  // Set once by the front end before the work thread starts.
  if (localStateChanged) ui_.Invoke([this] { localStateChanged(); });
}

void TEngine::InstallProcedures(platform::IUiInvoker& ui) {
  work.procedures[kTaskPersonalise] = [this, &ui](TTaskThread& task) {
    PersonaliseProcedure(task, diy, [this, &ui] {
      ui.Invoke([this] {
        if (hideMainWindow) hideMainWindow();
      });
    });
  };
  work.procedures[kTaskIsoScan] = [this](TTaskThread& task) { IsoScanProcedure(task, iso); };
  work.procedures[kTaskReinstallPrep] = [this](TTaskThread& task) { ReinstallPrepProcedure(task, prepDeps_); };
  computerInfo.hooks.bootConfigurationHealthy = [this] { return BootConfigurationHealthy(bcd, disks); };
  computerInfo.hooks.systemDiskGpt = [this] {
    bcd.UsesBCD();  // finds the boot device and marks the system disk
    return disks.WithScannedList([&] {
      const auto boot = disks.FindBootPartition();
      return boot && boot->style == disk::kStyleGpt;
    });
  };
  // The start-up information: this computer's boot hotkey (empty when none is
  // known), then the local-mode state once the disks are listed (the boot
  // partition decides how the computer boots).
  work.procedures[kTaskStartupInfo] = [this](TTaskThread& task) {
    task.results = {hotkeys.GetHotkey("", online::ctAuto)};
    for (int waited = 0; !LocalState().known && waited < kLocalStateWaitMs; waited += 100)
      if (task.WakeEvent().Wait(100) || task.Terminated()) return;
    if (!LocalState().known) RefreshLocalState();
    // After the completion call: the imaging-tool check, whose answer is kept.
    task.Complete();
    std::lock_guard<std::mutex> guard(dismLock_);
    dism.Cancel = task.cancel.get();
    dism.IsDismAvailable();
    dism.Cancel = nullptr;
  };
  // The imaging-tool preparation: DISM is checked again; the answer is whether
  // it can export drivers.
  work.procedures[kTaskImagingToolPrep] = [this](TTaskThread& task) {
    std::lock_guard<std::mutex> guard(dismLock_);
    dism.Cancel = task.cancel.get();
    task.answer = dism.RecheckDism() && dism.ExportDriverSupported;
    dism.Cancel = nullptr;
  };
  // The imaging tool's lines and percentages go to the pages on their thread.
  wimlib.OnMessage = [this, &ui](TWimlibClass&, uint8_t owner, const std::string& text) {
    ui.Invoke([this, owner, &text] {
      if (work.slots.OnImageMessage) work.slots.OnImageMessage(owner, text);
    });
  };
  wimlib.OnProgress = [this, &ui](TWimlibClass&, uint8_t owner, int percent) {
    ui.Invoke([this, owner, percent] {
      if (work.slots.OnImageProgress) work.slots.OnImageProgress(owner, percent);
    });
  };
  // After a full disk refresh: the local-mode state and the restore points.
  work.hooks.refreshLocalState = [this] {
    RefreshLocalState();
    restorePoints.Refresh();
  };
  restorePoints.OnChange = [this, &ui] {
    ui.Invoke([this] {
      if (work.slots.OnRestorePointsChanged) work.slots.OnRestorePointsChanged();
    });
  };
  work.procedures[kTaskSystemBackup] = [this](TTaskThread& task) { SystemBackupProcedure(task, pointDeps_); };
  // The restore itself is the PE environment's: the request completes at once
  // and the page prepares the one-shot start.
  work.procedures[kTaskSystemRestore] = [](TTaskThread&) {};
  work.procedures[kTaskRestorePointDelete] = [this](TTaskThread& task) {
    RestorePointDeleteProcedure(task, pointDeps_);
  };
  work.procedures[kTaskRestorePointChange] = [this](TTaskThread& task) {
    RestorePointChangeProcedure(task, pointDeps_);
  };
  // The personal-data engine: its file and byte counts go to the pages on
  // their thread; DISM exports the drivers under the task's stop flag.
  backup.OnFile = [this, &ui](TBackupRestore&, uint8_t owner, const std::string& path) {
    ui.Invoke([this, owner, &path] {
      if (work.slots.OnBackupFile) work.slots.OnBackupFile(owner, path);
    });
  };
  backup.OnProgress = [this, &ui](TBackupRestore& engine, uint8_t owner, int64_t total, int64_t copied) {
    const std::string item = engine.CurrentItem;
    ui.Invoke([this, owner, &item, total, copied] {
      if (work.slots.OnBackupProgress) work.slots.OnBackupProgress(owner, item, total, copied);
    });
  };
  backup.hooks.runDism = [this](const std::string& arguments, std::string& output,
                                const std::function<void(const std::string&)>& onLine) {
    std::lock_guard<std::mutex> guard(dismLock_);
    dism.Cancel = backup.Stop;
    const bool ran = dism.RunDism(arguments, output, onLine);
    dism.Cancel = nullptr;
    return ran;
  };
  work.procedures[kTaskPreReinstallBackup] = [this](TTaskThread& task) {
    ReinstallSystemBackupProcedure(task, backupDeps_);
  };
  work.procedures[kTaskPreReinstallFiles] = [this](TTaskThread& task) { ReinstallFilesProcedure(task, backupDeps_); };
  work.procedures[kTaskDriverBackup] = [this](TTaskThread& task) { FileBackupProcedure(task, backupDeps_); };
  work.procedures[kTaskRestoreFiles] = [this](TTaskThread& task) { FileRestoreProcedure(task, backupDeps_); };
  work.procedures[kTaskFileTransfer] = [this](TTaskThread& task) { FileTransferProcedure(task, backupDeps_); };
  work.procedures[kTaskImageSearch] = [this](TTaskThread& task) { ImageSearchProcedure(task, backupDeps_); };
  work.procedures[kTaskLocalInstall] = [this](TTaskThread& task) { LocalInstallProcedure(task, localDeps_); };
  work.procedures[kTaskLocalRemove] = [this](TTaskThread& task) { LocalRemoveProcedure(task, localDeps_); };
  work.procedures[kTaskIsoMake] = [this](TTaskThread& task) { IsoMakeProcedure(task, isoDeps_); };
  work.procedures[kTaskUSBMake] = [this](TTaskThread& task) { UsbMakeProcedure(task, usbDeps_); };
  work.procedures[kTaskUSBUpgrade] = [this](TTaskThread& task) { UsbUpgradeProcedure(task, usbDeps_); };
  work.procedures[kTaskUSBRestore] = [this](TTaskThread& task) { UsbRestoreProcedure(task, usbDeps_); };
  work.procedures[kTaskUpgradeCheck] = [this](TTaskThread& task) { UpgradeCheckProcedure(task, usbDeps_); };
  work.procedures[kTaskSimBoot] = [this](TTaskThread& task) { SimBootProcedure(task, qemu); };
  work.procedures[kTaskSoftwareList] = [this](TTaskThread& task) { SoftwareListProcedure(task, software); };
  work.procedures[kTaskSoftwareAction] = [this](TTaskThread& task) { SoftwareIconProcedure(task, software); };
  work.hooks.makeRetry = [this](TTaskThread& task) { return MakeRetryRule(work, task, config); };
  // Once before the loop: a branch payload whose files fail their check is left.
  work.hooks.checkDataFiles = [this] { return CheckDataFiles(config); };
}

}  // namespace vbx
