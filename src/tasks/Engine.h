// Everything the work thread owns, assembled once for the life of the main
// window (or of a console run): the disk inventory, the tool drivers, the work
// thread and the task procedures of every kind that exists.
#pragma once

#include <atomic>
#include <functional>
#include <memory>
#include <mutex>

#include "boot/BCDEditClass.h"
#include "boot/CustomDiyClass.h"
#include "boot/OscdimgClass.h"
#include "payload/SevenZip.h"
#include "disk/BooticeClass.h"
#include "disk/DiskManager.h"
#include "disk/FbinstClass.h"
#include "disk/GDiskClass.h"
#include "disk/GrubInstClass.h"
#include "disk/PartAssistClass.h"
#include "disk/PartitionManager.h"
#include "disk/VolumeOperations.h"
#include "images/DismClass.h"
#include "images/ISOClass.h"
#include "images/WimlibClass.h"
#include "images/WinImagingClass.h"
#include "images/QemuClass.h"
#include "online/ComputerInfo.h"
#include "online/HotkeyClass.h"
#include "online/SoftwareClass.h"
#include "online/StatusCountNewClass.h"
#include "platform/Download.h"
#include "tasks/UpdateWiring.h"
#include "platform/Network.h"
#include "platform/UiInvoker.h"
#include "platform/VolumeTools.h"
#include "reinstall/BackupRestoreClass.h"
#include "reinstall/BackupRestoreOSClass.h"
#include "reinstall/LocalPEManagerClass.h"
#include "tasks/BackupTask.h"
#include "tasks/IsoMakeTask.h"
#include "tasks/LocalModeTask.h"
#include "tasks/ReinstallPrepTask.h"
#include "tasks/Prompts.h"
#include "tasks/RestorePointTask.h"
#include "tasks/UsbMakeTask.h"
#include "tasks/WorkThread.h"

namespace vbx {

namespace online {
class TUpdateClass;
class TXunleiClass;
class TDriverOnlineClass;
}  // namespace online
namespace platform {
class IDeviceSource;
}
class DriverServiceLinks;

class TEngine {
 public:
  // The invoker runs calls on the user-interface thread; the network probe and
  // the volume tools are the platform's.
  TEngine(TAppConfig& config, platform::IUiInvoker& ui, platform::INetworkProbe& network,
          platform::IVolumeTools& volumeTools);
  // Stops the work thread (and every task) first.
  ~TEngine();
  TEngine(const TEngine&) = delete;
  TEngine& operator=(const TEngine&) = delete;

  TAppConfig& config;
  disk::TPartitionManager partitions;
  disk::TDiskManager disks;
  disk::TVolumeOperations volumes;
  disk::TFbinstClass fbinst;
  disk::TGDiskClass gdisk;
  disk::TBooticeClass bootice;
  disk::TPartAssistClass partAssist;
  disk::TGrubInstClass grubinst;
  TSevenZipClass sevenZip;
  TOscdimgClass oscdimg;
  TCustomDiyClass diy;
  TBCDEditClass bcd;
  TWinImagingClass wimInfo;
  TISOClass iso;
  TQemuClass qemu;
  TWimlibClass wimlib;
  TDismClass dism;
  online::THotkeyClass hotkeys;
  TLocalPEManagerClass localPE;
  TBackupRestoreOSClass restorePoints;
  TBackupRestore backup;
  // The computer and the online image catalogue (fetches once the update
  // service is attached).
  online::TComputerInfo computerInfo;
  // The software catalogue (fetches once the update service is attached).
  online::TSoftwareClass software;
  TWorkThread work;

  // Set by the main window: hides it before the personalisation editor runs
  // (called on the user-interface thread).
  std::function<void()> hideMainWindow;
  // Set by the front end: asks the user (callable from any thread; the main
  // window shows its message box on the user-interface thread). Unset, every
  // question is answered with its default.
  PromptFunction prompts;
  PromptAnswer Ask(const Prompt& prompt) { return prompts ? prompts(prompt) : prompt.defaultAnswer; }

  // Joins the update service and the download queue over the given transport
  // and file operations (before Start). Without it the engine runs offline:
  // no component check, no downloads.
  void AttachUpdateService(std::unique_ptr<online::IHttpTransport> http,
                           std::unique_ptr<online::IFileOps> fileOps);
  online::TUpdateClass* Update() { return update_.get(); }
  online::TXunleiClass* Downloads() { return downloads_.get(); }
  // The slots and requests of the update service (null without it).
  std::shared_ptr<online::UpdateServiceLinks> updateLinks;

  // Makes the network driver service (after AttachUpdateService, whose
  // download queue fetches its packages; before Start): its own HTTP client,
  // the device list, and the network probe made on its thread, whose set-up
  // and tear-down the two calls do (COM on Windows). Started when the work
  // thread first sees the network.
  void AttachDriverService(std::unique_ptr<online::IHttpTransport> http,
                           std::unique_ptr<platform::IDeviceSource> devices,
                           std::function<std::unique_ptr<platform::INetworkProbe>()> network,
                           std::function<void()> threadStarted = {}, std::function<void()> threadEnding = {});
  // The driver service the reinstall queues its device search on (null without it).
  online::TDriverOnlineClass* Drivers() { return drivers_.get(); }

  // Makes the usage statistics sender over its own HTTP client and the network
  // probe made on its thread (set-up and tear-down by the two calls) and wires
  // every report: the start online, USB makes and upgrades, ISOs, backups, the
  // local install and the image downloads (after AttachUpdateService for the
  // last). With an empty address in the endpoint nothing is ever queued.
  void AttachStatistics(std::unique_ptr<online::IHttpTransport> http,
                        std::function<std::unique_ptr<platform::INetworkProbe>()> network,
                        online::StatisticsEndpoint endpoint, std::function<void()> threadStarted = {},
                        std::function<void()> threadEnding = {});
  online::TStatusCountNewClass* Statistics() { return stats_.get(); }

  // What the pages show of local mode: kept as a snapshot so that the
  // user-interface thread never waits for the boot configuration editor.
  struct LocalModeState {
    bool known = false;     // read once the disks were listed
    int installState = 0;   // 0 none, 1 installed, 2 installed and the default
    // Something of local mode is in the boot configuration: the state above,
    // or a grub4dos entry or MBR (which the state does not count).
    bool present = false;
    bool chosen = false;    // installed by the user from the local page
    bool pending = false;   // a one-shot PE task waits for the next start
  };
  LocalModeState LocalState();
  // Reads the state again (on a worker thread) and tells the front end.
  void RefreshLocalState();
  // Called on the user-interface thread after the local-mode state changed.
  std::function<void()> localStateChanged;

  // The imaging tool runs for a task of the restore-point page and can be
  // told to stop (its task then completes as stopped).
  bool ImagingToolStoppable();
  void StopImagingTool();
  // Stops the running task of the personal-data engine (the driver backup's
  // cancel button); the task then completes as stopped.
  void StopBackup();

  // The DISM driver-export probe (kind 25), sent at most once per program run
  // by whichever page needs it first.
  void RequestImagingToolPrepOnce() {
    if (!imagingToolPrepSent_.exchange(true)) work.RequestImagingToolPrep();
  }

  // What the last environment check found wrong with the system or its boot
  // configuration (lines separated by CR LF); empty when nothing.
  std::string EnvironmentError();

  void Start() { work.Start(); }
  // Shuts the update service down, then stops the work thread.
  void Stop();

 private:
  void InstallDiskHooks();
  void InstallProcedures(platform::IUiInvoker& ui);
  void ApplyPayloadSizes();
  void InstallBootProbes();
  IsoMakeDeps isoDeps_;
  // DISM's check runs from the start-up task and from the imaging-tool task.
  std::mutex dismLock_;
  std::atomic<bool> imagingToolPrepSent_{false};
  std::mutex localLock_;
  LocalModeState local_;
  UsbTaskDeps usbDeps_;
  LocalModeDeps localDeps_;
  std::mutex toolLock_;
  RestorePointDeps pointDeps_;
  std::mutex backupStopLock_;
  BackupTaskDeps backupDeps_;
  std::mutex prepLock_;
  std::mutex envErrorLock_;
  std::string envError_;
  ReinstallPrepDeps prepDeps_;
  platform::IUiInvoker& ui_;
  std::unique_ptr<online::IHttpTransport> http_;
  std::unique_ptr<online::IFileOps> fileOps_;
  // The driver service: stopped and freed before the download queue.
  std::unique_ptr<online::IHttpTransport> driverHttp_;
  std::unique_ptr<platform::IDeviceSource> deviceSource_;
  std::shared_ptr<DriverServiceLinks> driverLinks_;
  std::unique_ptr<online::TDriverOnlineClass> drivers_;
  // The statistics sender: freed before its HTTP client.
  std::unique_ptr<online::IHttpTransport> statsHttp_;
  std::unique_ptr<online::TStatusCountNewClass> stats_;
  void ReportOutcome(TTaskThread& task, bool success, int mode);
  // Destroyed queue first: its tasks point at the service's items.
  std::unique_ptr<online::TUpdateClass> update_;
  std::unique_ptr<online::TXunleiClass> downloads_;
};

}  // namespace vbx
