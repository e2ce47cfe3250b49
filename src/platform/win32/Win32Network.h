// The network facts through WinINet and, on Vista and later, the network-list
// manager; the captive-portal check is a GET of a known address.
#pragma once

#include <memory>

#include "platform/Network.h"

namespace vbx::win32 {

class Win32Network : public platform::INetworkProbe {
 public:
  Win32Network();  // on the thread that will probe (COM must be initialised there)
  ~Win32Network() override;
  Win32Network(const Win32Network&) = delete;
  Win32Network& operator=(const Win32Network&) = delete;

  bool ConnectedState() override;
  bool HasListManager() override;
  bool ManagerIsConnected() override;
  bool ManagerIsConnectedToInternet() override;
  bool CheckerBusy() override;
  void StartChecker(const std::string& address, std::function<void(bool online)> done) override;

 private:
  struct State;
  std::unique_ptr<State> state_;
};

}  // namespace vbx::win32
