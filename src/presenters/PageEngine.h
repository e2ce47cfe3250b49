// What the pages ask of the engine: the disk lists, the checks, the requests
// and the busy state. The main window binds it to the real engine; tests use
// a recording fake.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "tasks/UsbRequests.h"

namespace vbx {

class TEngine;

struct UsbDiskEntry {
  int disk = -1;
  std::string text;  // the USB list text
  bool newlyArrived = false;
};

struct LocalPartitionEntry {
  std::string letter;  // "C:"
  std::string text;    // the local partition list text
  bool windowsDrive = false;
};

struct LocalInstallRequest {
  std::string letter;
  bool hotkeyMode = false;
  int waitTime = 5;
  std::string hotkey, password, title;
};

class IPageEngine {
 public:
  virtual ~IPageEngine() = default;
  // A request is running or a download is in progress.
  virtual bool IsBusy() = 0;
  virtual std::vector<UsbDiskEntry> UsbDisks() = 0;
  virtual std::vector<LocalPartitionEntry> LocalPartitions() = 0;
  virtual std::string CheckUsbRequest(int disk) = 0;
  virtual int CheckMakeSpace(int disk) = 0;
  virtual bool SystemDriveHasFree(uint64_t bytes) = 0;
  // Empty when exFAT can be used, else the reason.
  virtual std::string ExFatRefusal() = 0;
  virtual int DefaultMode() = 0;
  virtual bool IsUefi() = 0;
  // A PE boot entry of local mode is in place (or the user installed it).
  virtual bool LocalModeInstalled() = 0;
  // The user installed local mode from the local page (the entry stays after a task).
  virtual bool LocalModeChosen() = 0;
  virtual bool OneShotTaskPending() = 0;
  // ISO paths.
  virtual bool IsIsoImage(const std::string& path) = 0;
  virtual bool PathExists(const std::string& path) = 0;  // a file or a folder
  virtual bool FolderUsable(const std::string& folder) = 0;  // exists or creatable, and writable

  virtual void RequestUSBMake(const TMakeParameters& parameters) = 0;
  virtual void RequestUpgradeCheck(int disk, const std::string& listText) = 0;
  virtual void RequestUSBRestore(int disk) = 0;
  virtual void RequestSimBoot(int disk, const std::string& image, int option) = 0;
  virtual void RequestPersonalise() = 0;
  virtual void RequestIsoMake(const std::string& path) = 0;
  virtual void RequestLocalInstall(const LocalInstallRequest& request) = 0;
  virtual void RequestLocalRemove(int mode, bool flag) = 0;
  virtual void RequestAllComponents() = 0;
};

// The page engine over the real engine.
class TEnginePages : public IPageEngine {
 public:
  explicit TEnginePages(TEngine& engine) : engine_(engine) {}
  bool IsBusy() override;
  std::vector<UsbDiskEntry> UsbDisks() override;
  std::vector<LocalPartitionEntry> LocalPartitions() override;
  std::string CheckUsbRequest(int disk) override;
  int CheckMakeSpace(int disk) override;
  bool SystemDriveHasFree(uint64_t bytes) override;
  std::string ExFatRefusal() override;
  int DefaultMode() override;
  bool IsUefi() override;
  bool LocalModeInstalled() override;
  bool LocalModeChosen() override;
  bool OneShotTaskPending() override;
  bool IsIsoImage(const std::string& path) override;
  bool PathExists(const std::string& path) override;
  bool FolderUsable(const std::string& folder) override;
  void RequestUSBMake(const TMakeParameters& parameters) override;
  void RequestUpgradeCheck(int disk, const std::string& listText) override;
  void RequestUSBRestore(int disk) override;
  void RequestSimBoot(int disk, const std::string& image, int option) override;
  void RequestPersonalise() override;
  void RequestIsoMake(const std::string& path) override;
  void RequestLocalInstall(const LocalInstallRequest& request) override;
  void RequestLocalRemove(int mode, bool flag) override;
  void RequestAllComponents() override;

 private:
  TEngine& engine_;
};

inline constexpr const char* kTextBusy = "程序正在工作，请稍候...";

}  // namespace vbx
