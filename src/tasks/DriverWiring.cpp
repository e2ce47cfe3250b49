/*
 * Carries a network driver from detection to an unpacked folder as a chain of service jobs. Each
 * finished job queues its successor through the job-done handler, so a step that yields nothing
 * ends the chain. The download step blocks its caller while polling the shared queue, which holds
 * only a raw pointer to the item. Cleanup therefore settles who owns that item before returning.
 * The handlers are set first, and the work thread's hook starts the service later.
 */
#include "tasks/DriverWiring.h"

#include <algorithm>

#include "core/FileHelpers.h"
#include "core/Path.h"
#include "online/DriverOnlineClass.h"
#include "online/XunleiClass.h"
#include "payload/SevenZip.h"
#include "platform/Clock.h"
#include "platform/Platform.h"
#include "tasks/WorkThread.h"

namespace vbx {

using online::TDriverOnlineClass;
using online::TTask;

namespace {

constexpr uint32_t kPollMs = 100;

// The queue's task for the item: present, and whether it failed.
bool FindTask(online::TXunleiClass& downloads, const online::TDownloadFileItem* item, bool& failed) {
  bool present = false;
  // Reset here because the caller reuses one flag across passes; if several tasks share the item,
  // one failure is enough to set it.
  failed = false;
  downloads.ForEachTask([&](online::TMyDownTaskInfo& task) {
    if (task.Item == item) {
      present = true;
      failed = failed || task.Failed;
    }
  });
  return present;
}

}  // namespace

// Defined here because the header only forward-declares the item type, and destroying the parked
// pointers needs its full definition.
DriverServiceLinks::~DriverServiceLinks() = default;

void DriverServiceLinks::Park(std::unique_ptr<online::TDownloadFileItem> item) {
  std::lock_guard<std::mutex> guard(lock_);
  parked_.push_back(std::move(item));
}

void ChainDriverJobs(TDriverOnlineClass& service, TTask& job, const std::string& driverFolder) {
  switch (job.Kind) {
    case online::kJobFindDevices:
      if (!job.Devices.empty()) service.QueueLookup(job.Devices, job.Target, job.Is64Bit);
      break;
    case online::kJobLookup:
      if (service.AnyDriver(job.Devices)) service.QueueDownload(job.Devices, job.Target, job.Is64Bit);
      break;
    case online::kJobDownload: {
      // Without a backup store there is no driver folder: nothing to unpack into.
      if (driverFolder.empty()) break;
      const std::string folder = path::Join(driverFolder, "Net");
      if (platform::Files().DirExists(folder)) DeleteTree(folder);
      service.QueueUnpack(job.Devices, folder);
      break;
    }
    default:
      break;
  }
}

bool DownloadDriverPackage(online::TXunleiClass& downloads, DriverServiceLinks& links, const std::string& url,
                           const std::string& file, uint32_t limitMs, const std::function<bool()>& stop) {
  auto item = std::make_unique<online::TDownloadFileItem>();
  item->Name = path::ExtractFileName(file);
  item->Url = url;
  item->LocalFile = file;
  auto& clock = platform::Clock();
  // Cleared before the task is added, so a signal raised by the new task is not wiped out.
  downloads.WaitEvent().Reset();
  if (!downloads.AddTask(item.get(), online::kDownDriver, 0, 0)) return false;
  const uint32_t start = clock.Ticks();
  bool failed = false;
  while (!item->Done) {
    // A failed download ends the wait at once: the job is retried later.
    if (!FindTask(downloads, item.get(), failed) || failed) break;
    if (stop && stop()) break;
    // Unsigned subtraction stays right when the tick counter wraps: start 0xFFFFFFF0 and now 0x10
    // give 32 ms.
    const uint32_t waited = clock.Ticks() - start;
    if (waited >= limitMs) {
      downloads.CancelAll();
      break;
    }
    // The last wait is shortened to the time left: with a limit of 300000 and 299950 waited, it is
    // 50 ms. The check above keeps the subtraction from going below zero.
    downloads.WaitEvent().Wait(std::min(kPollMs, limitMs - waited));
    // A signal lost between the wait and this reset costs at most one poll, since each pass reads
    // the state again.
    downloads.WaitEvent().Reset();
  }
  // Read once, so the marking below and the result agree; the item may also have been moved away
  // by the return.
  const bool done = item->Done.load();
  // The item must outlive the queue's task for it: the task is dropped now,
  // a running one stopped first. An arrived file is the caller's from here on.
  downloads.ForEachTask([&](online::TMyDownTaskInfo& task) {
    if (task.Item == item.get() && done) task.Consumed = true;
  });
  downloads.CancelItem(item.get(), true);
  online::TMyDownTaskInfo* running = nullptr;
  downloads.ForEachTask([&](online::TMyDownTaskInfo& task) {
    if (task.Item == item.get()) running = &task;
  });
  if (running) downloads.StopTasks(running);
  if (FindTask(downloads, item.get(), failed)) links.Park(std::move(item));
  return done && platform::Files().FileExists(file);
}

std::shared_ptr<DriverServiceLinks> InstallDriverService(TWorkThread& work, TDriverOnlineClass& service,
                                                         online::TXunleiClass* downloads, TAppConfig& config,
                                                         std::function<std::string()> driverFolder) {
  auto links = std::make_shared<DriverServiceLinks>();
  service.OnJobDone = [driverFolder](TDriverOnlineClass& s, TTask& job) {
    ChainDriverJobs(s, job, driverFolder ? driverFolder() : std::string());
  };
  // The handler holds a plain pointer, so the caller must keep the returned links for as long as
  // the service can download.
  DriverServiceLinks* l = links.get();
  service.OnDownload = [downloads, l, &service](const std::string& url, const std::string& file) {
    if (!downloads) return false;
    return DownloadDriverPackage(*downloads, *l, url, file, kDriverDownloadLimitMs,
                                 [&service] { return service.Stopping(); });
  };
  service.OnUnpack = [&config](const std::string& archive, const std::string& password, const std::string& folder) {
    std::string error;
    return TSevenZipClass::ExtractArchive(ArchiveLibraryPath(config), archive, folder, {}, &error, password);
  };
  work.hooks.startDriverService = [&service] { service.Start(); };
  return links;
}

}  // namespace vbx
