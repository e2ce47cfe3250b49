// Stand-ins for the work thread's surroundings in tests: a user-interface
// invoker that runs calls at once, and a network that is never there.
#pragma once

#include <atomic>
#include <functional>
#include <stdexcept>
#include <string>

#include "fakes/FakeClock.h"
#include "platform/Network.h"
#include "platform/UiInvoker.h"

namespace vbx::fakes {

class InlineUiInvoker : public platform::IUiInvoker {
 public:
  void Invoke(const std::function<void()>& call) override { inline_.Invoke(call); }
  void Pump() override {}

 private:
  InlineInvoker inline_;
};

class OfflineNetwork : public platform::INetworkProbe {
 public:
  bool ConnectedState() override { return false; }
  bool HasListManager() override { return false; }
  bool ManagerIsConnected() override { return false; }
  bool ManagerIsConnectedToInternet() override { return false; }
  bool CheckerBusy() override { return false; }
  void StartChecker(const std::string&, std::function<void(bool)>) override {}
};

// A network whose answers the test sets (the captive-portal check is never used).
class ScriptedNetwork : public platform::INetworkProbe {
 public:
  bool manager = false, connected = true, managerConnected = true, internet = true, managerThrows = false;
  bool ConnectedState() override { return connected; }
  bool HasListManager() override { return manager; }
  bool ManagerIsConnected() override {
    if (managerThrows) throw std::runtime_error("manager");
    return managerConnected;
  }
  bool ManagerIsConnectedToInternet() override { return internet; }
  bool CheckerBusy() override { return false; }
  void StartChecker(const std::string&, std::function<void(bool)>) override {}
};

// Connected while `connected` holds, without a list manager; no captive-portal
// check ever starts.
class WiredNetwork : public platform::INetworkProbe {
 public:
  std::atomic<bool> connected{true};
  bool ConnectedState() override { return connected; }
  bool HasListManager() override { return false; }
  bool ManagerIsConnected() override { return false; }
  bool ManagerIsConnectedToInternet() override { return false; }
  bool CheckerBusy() override { return true; }
  void StartChecker(const std::string&, std::function<void(bool)>) override {}
};

}  // namespace vbx::fakes
