// Task kinds, their parameters and the progress record they report.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

namespace vbx {

enum TaskKind : uint8_t {
  kTaskDiskRefresh = 0,
  kTaskStartupInfo = 1,
  kTaskUSBRestore = 2,
  kTaskUSBMake = 3,
  kTaskUSBUpgrade = 4,
  kTaskLocalInstall = 5,
  kTaskLocalRemove = 6,
  kTaskSimBoot = 7,
  kTaskUpdateCheck = 8,
  kTaskPersonalise = 9,
  kTaskUpgradeCheck = 10,
  kTaskReinstallPrep = 11,
  kTaskImageDigest = 12,  // progress records only: the full digest of a downloaded image
  kTaskPreReinstallBackup = 13,
  kTaskPreReinstallFiles = 14,
  kTaskReinstallCancel = 15,
  kTaskDriverBackup = 16,
  kTaskRestoreFiles = 17,
  kTaskSystemBackup = 18,
  kTaskSystemRestore = 19,
  kTaskRestorePointDelete = 20,
  kTaskRestorePointChange = 21,
  kTaskImageSearch = 22,
  kTaskIsoScan = 23,
  kTaskAllComponents = 24,
  kTaskImagingToolPrep = 25,
  kTaskIsoMake = 26,
  kTaskFileTransfer = 27,
  kTaskSoftwareList = 28,
  kTaskSoftwareAction = 29,
};
inline constexpr int kTaskKindCount = 30;

// Background kinds run beside a busy one and never make the system busy.
bool IsBackgroundKind(int kind);
// Kinds whose reports reach the progress slot.
bool HasProgressSlot(int kind);
// Kinds whose shown percentage moves on between reports.
bool IsInterpolatedKind(int kind);
// Kinds that run the component check before their procedure.
bool NeedsComponentCheck(int kind);
// Kinds of the task table (12 names no task).
bool IsTaskKind(int kind);

// Who shows a progress record.
enum ProgressOwner : uint8_t { kOwnerMakePages = 0, kOwnerReinstall = 2, kOwnerTransfer = 3, kOwnerBackup = 4 };

struct TTaskProgress {
  uint8_t kind = 0;
  int disk = -1;              // the task's disk, -1 for none
  std::string stage;          // at most 255 characters
  int64_t maximum = 100;
  int64_t position = 0;
  int64_t target = 0;
  uint32_t receivedTick = 0;
  int64_t startPosition = 0;
  uint32_t expectedDuration = 0;  // ms
  uint8_t owner = kOwnerMakePages;
};

// What the percentage line shows for a record: "%d%% %s" while below the
// maximum, else the stage text alone.
std::string ProgressText(const TTaskProgress& progress);

// Parameters a task carries; each kind uses the fields its procedure needs.
struct TaskParams {
  int disk = -1;
  uint8_t owner = kOwnerMakePages;  // who shows the task's progress
  bool singlePass = false;   // kind 0
  bool waitFirst = false;    // kind 0
  bool checkOnly = false;    // kinds 8, 24
  bool flagA = false;
  bool flagB = false;
  bool taskPending = false;  // kind 5
  int number = 0;            // mode, operation id, option …
  std::string path;          // ISO path, image path, partition …
  std::string textA, textB;
  std::vector<std::string> names;
  std::shared_ptr<void> record;  // a kind's own parameter record (make parameters …)
};

// Network status values of the status line.
enum NetworkStatus : uint8_t {
  kNetChecking = 1,
  kNetOnlineFetching = 2,
  kNetOnlineComplete = 3,
  kNetOffline = 4,
  kNetOfflineLocal = 5,
  kNetComponentsComplete = 6,
  kNetServerMaintenance = 7,
};
const char* NetworkStatusText(int status);

inline constexpr const char* kTextNotAvailable = "该功能暂不可用。";

}  // namespace vbx
