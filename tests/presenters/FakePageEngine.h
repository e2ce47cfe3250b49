// A page engine that answers from its fields and records the requests.
#pragma once

#include <deque>
#include <string>
#include <vector>

#include "presenters/PageEngine.h"

namespace vbx::testing {

// The defaults describe an idle machine without disks, where nothing is refused, so a test sets
// only the fields that differ. Queries ignore their disk number or path: one answer serves every
// argument. Requests carry nothing out; they only leave a record.
class FakePageEngine : public IPageEngine {
 public:
  bool busy = false;
  std::vector<UsbDiskEntry> usb;
  std::vector<LocalPartitionEntry> local;
  std::string usbRefusal;
  int verdict = 0;
  bool systemFree = true;
  std::string exFatRefusal;
  int defaultMode = 0;
  bool uefi = false;
  bool localInstalled = false;
  bool localChosen = false;
  bool taskPending = false;
  bool isoExists = false;
  bool pathExists = false;  // something other than an image (an image exists too)
  bool folderUsable = true;

  // Kept in call order, so comparing the whole vector also proves that no further request was
  // made.
  std::vector<std::string> requests;  // one line per request
  // The latest make request in full; its line in requests holds the disk alone, such as "make 2",
  // so other settings are checked here.
  TMakeParameters make;
  LocalInstallRequest localRequest;
  // The folder last passed to FolderUsable, the one query that keeps its argument.
  std::string lastFolder;

  bool IsBusy() override { return busy; }
  std::vector<UsbDiskEntry> UsbDisks() override { return usb; }
  std::vector<LocalPartitionEntry> LocalPartitions() override { return local; }
  std::string CheckUsbRequest(int) override { return usbRefusal; }
  int CheckMakeSpace(int) override { return verdict; }
  bool SystemDriveHasFree(uint64_t) override { return systemFree; }
  std::string ExFatRefusal() override { return exFatRefusal; }
  int DefaultMode() override { return defaultMode; }
  bool IsUefi() override { return uefi; }
  bool LocalModeInstalled() override { return localInstalled; }
  bool LocalModeChosen() override { return localChosen; }
  bool OneShotTaskPending() override { return taskPending; }
  bool IsIsoImage(const std::string&) override { return isoExists; }
  bool PathExists(const std::string&) override { return pathExists || isoExists; }
  bool FolderUsable(const std::string& folder) override {
    lastFolder = folder;
    return folderUsable;
  }
  void RequestUSBMake(const TMakeParameters& p) override {
    make = p;
    requests.push_back("make " + std::to_string(p.disk));
  }
  void RequestUpgradeCheck(int disk, const std::string& text) override {
    requests.push_back("upgrade " + std::to_string(disk) + " " + text);
  }
  void RequestUSBRestore(int disk) override { requests.push_back("restore " + std::to_string(disk)); }
  void RequestSimBoot(int disk, const std::string& image, int option) override {
    // Disk 1, image D:\a.iso and option 2 give "sim 1 D:\a.iso 2".
    requests.push_back("sim " + std::to_string(disk) + " " + image + " " + std::to_string(option));
  }
  void RequestPersonalise() override { requests.push_back("personalise"); }
  void RequestIsoMake(const std::string& path) override { requests.push_back("iso " + path); }
  void RequestLocalInstall(const LocalInstallRequest& r) override {
    localRequest = r;
    requests.push_back("local " + r.letter);
  }
  void RequestLocalRemove(int mode, bool flag) override {
    // Mode 2 with the flag set gives "remove 2 1".
    requests.push_back("remove " + std::to_string(mode) + (flag ? " 1" : " 0"));
  }
  void RequestAllComponents() override { requests.push_back("all"); }
};

// Answers prompts from a queue (the prompt's default when empty) and keeps them.
struct ScriptedAsker {
  std::deque<PromptAnswer> answers;
  std::vector<Prompt> asked;
  // The returned function holds a pointer to this asker, so the asker must outlive it and stay
  // where it is.
  PromptFunction Function() {
    return [this](const Prompt& p) {
      // Recorded before the answer is chosen, so prompts that fall back to their default are kept
      // too.
      asked.push_back(p);
      // With one answer queued and two prompts, the second prompt gets its own default.
      if (answers.empty()) return p.defaultAnswer;
      PromptAnswer a = answers.front();
      answers.pop_front();
      return a;
    };
  }
  // Empty when nothing was asked, so a test may compare it without checking first.
  std::string LastText() const { return asked.empty() ? std::string() : asked.back().text; }
};

}  // namespace vbx::testing
