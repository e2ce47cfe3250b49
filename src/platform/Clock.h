// Time and waiting, as a seam: the program uses the steady system clock; tests
// use a clock whose time moves only when a wait runs out, so waits of seconds
// take no wall-clock time.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>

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

// A calendar date and time to the millisecond; local time or UTC as the
// caller says.
struct DateTime {
  int year = 0, month = 0, day = 0, hour = 0, minute = 0, second = 0, millisecond = 0;
  bool operator==(const DateTime&) const = default;
};

// The wall clock's local time now.
DateTime LocalNow();
// Conversions by the system's time-zone rules; nullopt for a date that is
// not a valid calendar date (years 1970-9999).
std::optional<DateTime> LocalToUtcTime(const DateTime& local);
std::optional<DateTime> UtcToLocalTime(const DateTime& utc);

}  // namespace vbx::platform
