#include "platform/Clock.h"

#include <chrono>
#include <condition_variable>
#include <mutex>
#include <thread>

namespace vbx::platform {
namespace {

class SteadyEvent : public IWaitEvent {
 public:
  explicit SteadyEvent(bool manualReset) : manual_(manualReset) {}
  void Set() override {
    {
      std::lock_guard<std::mutex> lock(mutex_);
      set_ = true;
    }
    cv_.notify_all();
  }
  void Reset() override {
    std::lock_guard<std::mutex> lock(mutex_);
    set_ = false;
  }
  bool IsSet() override {
    std::lock_guard<std::mutex> lock(mutex_);
    return set_;
  }
  bool Wait(uint32_t ms) override {
    std::unique_lock<std::mutex> lock(mutex_);
    bool signalled = cv_.wait_for(lock, std::chrono::milliseconds(ms), [this] { return set_; });
    if (signalled && !manual_) set_ = false;
    return signalled;
  }

 private:
  const bool manual_;
  std::mutex mutex_;
  std::condition_variable cv_;
  bool set_ = false;
};

class SteadyClock : public IClock {
 public:
  uint32_t Ticks() override {
    auto now = std::chrono::steady_clock::now().time_since_epoch();
    return static_cast<uint32_t>(
        std::chrono::duration_cast<std::chrono::milliseconds>(now).count());
  }
  std::unique_ptr<IWaitEvent> NewEvent(bool manualReset) override {
    return std::make_unique<SteadyEvent>(manualReset);
  }
  void Sleep(uint32_t ms) override { std::this_thread::sleep_for(std::chrono::milliseconds(ms)); }
};

IClock* g_clock = nullptr;

}  // namespace

IClock& SystemClock() {
  static SteadyClock clock;
  return clock;
}

IClock& Clock() { return g_clock ? *g_clock : SystemClock(); }

void InstallClock(IClock* clock) { g_clock = clock; }

}  // namespace vbx::platform
