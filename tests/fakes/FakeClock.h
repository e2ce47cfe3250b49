// A clock for tests: time moves when a test advances it or when a timed wait
// runs out (the wait then returns at once), so waits of seconds cost nothing.
#pragma once

#include <atomic>
#include <condition_variable>
#include <functional>
#include <mutex>

#include "platform/Clock.h"

namespace vbx::fakes {

class FakeClock : public platform::IClock {
 public:
  FakeClock() { platform::InstallClock(this); }
  ~FakeClock() override { platform::InstallClock(nullptr); }

  std::atomic<uint32_t> now{1000};
  void Advance(uint32_t ms) { now += ms; }

  uint32_t Ticks() override { return now.load(); }
  std::unique_ptr<platform::IWaitEvent> NewEvent(bool manualReset) override;
  void Sleep(uint32_t ms) override { Advance(ms); }
};

// Runs every call at once on the calling thread, one call at a time, as a
// single user-interface thread would.
class InlineInvoker {
 public:
  void Invoke(const std::function<void()>& call) {
    std::lock_guard<std::recursive_mutex> lock(mutex_);
    call();
  }

 private:
  std::recursive_mutex mutex_;
};

}  // namespace vbx::fakes
