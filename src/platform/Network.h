// The network facts the program watches.
#pragma once

#include <functional>
#include <string>

namespace vbx::platform {

// The network facts the work thread watches.
class INetworkProbe {
 public:
  virtual ~INetworkProbe() = default;
  // The system's connected state; false when the call fails.
  virtual bool ConnectedState() = 0;
  virtual bool HasListManager() = 0;
  // The network-list manager's answers; may throw.
  virtual bool ManagerIsConnected() = 0;
  virtual bool ManagerIsConnectedToInternet() = 0;
  // The captive-portal check: true while a check runs.
  virtual bool CheckerBusy() = 0;
  // Starts a check; its result arrives later, on another thread.
  virtual void StartChecker(const std::string& address, std::function<void(bool online)> done) = 0;
};

}  // namespace vbx::platform
