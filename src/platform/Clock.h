// Time and waiting, as a seam: the program uses the steady system clock; tests
// use a clock whose time moves only when a wait runs out, so waits of seconds
// take no wall-clock time.
#pragma once

#include <cstdint>
#include <memory>

namespace vbx::platform {

class IWaitEvent {
 public:
  virtual ~IWaitEvent() = default;
  virtual void Set() = 0;
  virtual void Reset() = 0;
  virtual bool IsSet() = 0;
  // True when the event is signalled, or becomes so within the time.
  virtual bool Wait(uint32_t milliseconds) = 0;
};

class IClock {
 public:
  virtual ~IClock() = default;
  // Milliseconds since some start, wrapping like the system tick count.
  virtual uint32_t Ticks() = 0;
  virtual std::unique_ptr<IWaitEvent> NewEvent(bool manualReset) = 0;
  virtual void Sleep(uint32_t milliseconds) = 0;
};

// The steady system clock (portable: standard threads and condition variables).
IClock& SystemClock();

// The clock in use; tests may replace it before any thread starts.
IClock& Clock();
void InstallClock(IClock* clock);  // nullptr: back to the system clock

}  // namespace vbx::platform
