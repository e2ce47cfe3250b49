// Joins the network driver service to the work thread: started the first time
// the network comes up, its jobs chained in the job-done handler, packages
// downloaded through the download queue and unpacked with the archive library.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

namespace vbx {
class TAppConfig;
class TWorkThread;
namespace online {
class TDriverOnlineClass;
class TXunleiClass;
struct TTask;
struct TDownloadFileItem;
}  // namespace online

// How long one package download may take before every download is stopped.
inline constexpr uint32_t kDriverDownloadLimitMs = 300000;

// The classes of the network adapters the reinstall looks for.
inline const std::vector<std::string> kNetworkDeviceClasses = {"CC_02", "CC_08"};

// What the wiring keeps alive beside the service.
class DriverServiceLinks {
 public:
  ~DriverServiceLinks();
  // A package download the queue did not let go of: its item stays here,
  // never freed while the queue may still point at it.
  void Park(std::unique_ptr<online::TDownloadFileItem> item);

 private:
  std::mutex lock_;
  std::vector<std::unique_ptr<online::TDownloadFileItem>> parked_;
};

// The job-done handler's chaining: after finding devices (at least one), look
// them up; after the look-up (a device got a package), download; after the
// download, empty driverFolder + "Net" and unpack into it (nothing when there
// is no driver folder).
void ChainDriverJobs(online::TDriverOnlineClass& service, online::TTask& job, const std::string& driverFolder);

// A one-off download of a driver package through the queue (kind "driver"),
// waiting at most limitMs for it to end and stopping all downloads on time-out;
// true when the package arrived in `file`. `stop` ends the wait early.
bool DownloadDriverPackage(online::TXunleiClass& downloads, DriverServiceLinks& links, const std::string& url,
                           const std::string& file, uint32_t limitMs, const std::function<bool()>& stop);

// Sets the service's handlers and the work thread's hook that starts it.
// driverFolder gives the install task's driver folder; downloads may be null
// (no update service: every download fails).
std::shared_ptr<DriverServiceLinks> InstallDriverService(TWorkThread& work, online::TDriverOnlineClass& service,
                                                         online::TXunleiClass* downloads, TAppConfig& config,
                                                         std::function<std::string()> driverFolder);

}  // namespace vbx
