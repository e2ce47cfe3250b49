// Stand-ins for the work thread's surroundings in tests: user-interface
// invokers, networks, and volume tools that are not there.
#pragma once

#include <atomic>
#include <condition_variable>
#include <deque>
#include <functional>
#include <mutex>
#include <stdexcept>
#include <string>
#include <thread>

#include "fakes/FakeClock.h"
#include "platform/Network.h"
#include "platform/UiInvoker.h"
#include "platform/VolumeTools.h"

namespace vbx::fakes {

class InlineUiInvoker : public platform::IUiInvoker {
 public:
  void Invoke(const std::function<void()>& call) override { inline_.Invoke(call); }
  void Pump() override {}

 private:
  InlineInvoker inline_;
};

// The user-interface thread as Windows has it: the thread that made the
// invoker. Its own calls run at once; another thread's call waits until that
// thread pumps. A pump runs the calls that were waiting when it began.
class PumpedUiInvoker : public platform::IUiInvoker {
 public:
  void Invoke(const std::function<void()>& call) override {
    if (std::this_thread::get_id() == owner_) {
      call();
      return;
    }
    Waiting waiting{&call};
    std::unique_lock<std::mutex> lock(mutex_);
    queue_.push_back(&waiting);
    changed_.wait(lock, [&] { return waiting.done; });
  }
  void Pump() override {
    std::deque<Waiting*> now;
    {
      std::lock_guard<std::mutex> lock(mutex_);
      now.swap(queue_);
    }
    for (Waiting* waiting : now) {
      (*waiting->call)();
      std::lock_guard<std::mutex> lock(mutex_);
      waiting->done = true;
      changed_.notify_all();
    }
  }

 private:
  struct Waiting {
    const std::function<void()>* call;
    bool done = false;
  };
  const std::thread::id owner_ = std::this_thread::get_id();
  std::mutex mutex_;
  std::condition_variable changed_;
  std::deque<Waiting*> queue_;
};

// Volume tools that are not there (the engine then formats with the partition tool).
class NoVolumeTools : public platform::IVolumeTools {
 public:
  bool CheckAvailable() override { return false; }
  bool Check(const std::string&, const std::string&, const platform::CheckOptions&,
             const platform::CheckCallback&) override {
    return false;
  }
  bool CanOpenExclusive(const std::string&) override { return true; }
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
