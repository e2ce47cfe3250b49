/*
 * Supplies events whose timed waits do not sleep out their timeout: an unset event moves the
 * owning clock forward and reports a timeout. Only an endless wait really blocks, until another
 * thread calls Set.
 */
#include "fakes/FakeClock.h"

namespace vbx::fakes {
namespace {

constexpr uint32_t kForever = 0xFFFFFFFFu;

class FakeEvent : public platform::IWaitEvent {
 public:
  FakeEvent(FakeClock& clock, bool manual) : clock_(clock), manual_(manual) {}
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
    if (ms == kForever) cv_.wait(lock, [this] { return set_; });
    if (set_) {
      // An auto-reset event is cleared under the lock by the wait that sees it, so one Set
      // releases one waiter.
      if (!manual_) set_ = false;
      return true;
    }
    clock_.Advance(ms);  // the wait runs out at once
    return false;
  }

 private:
  FakeClock& clock_;
  const bool manual_;
  std::mutex mutex_;
  std::condition_variable cv_;
  bool set_ = false;
};

}  // namespace

std::unique_ptr<platform::IWaitEvent> FakeClock::NewEvent(bool manualReset) {
  return std::make_unique<FakeEvent>(*this, manualReset);
}

}  // namespace vbx::fakes
