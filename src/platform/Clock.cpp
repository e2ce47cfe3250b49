/*
 * Supplies the program's time: a steady clock with waitable events, the replaceable clock pointer,
 * and calendar conversions between local time and UTC. Clock() gives the installed clock, or the
 * built-in steady one while none is installed; the pointer has no lock, so it must be set before
 * other threads use it. The conversions check the date first, then go through seconds since 1970,
 * using the C library for time-zone rules and day arithmetic for UTC. Milliseconds bypass that
 * path and are put back at the end.
 */
#include "platform/Clock.h"

#include <chrono>
#include <condition_variable>
#include <ctime>
#include <mutex>
#include <thread>

namespace vbx::platform {
namespace {

class SteadyEvent : public IWaitEvent {
 public:
  explicit SteadyEvent(bool manualReset) : manual_(manualReset) {}
  void Set() override {
    {
      // The flag changes under the mutex so that a waiter between testing it and going to sleep
      // can't miss the signal.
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
    // The predicate covers an event set before the wait and wake-ups without a signal. With 0 ms
    // this just reports the present state.
    bool signalled = cv_.wait_for(lock, std::chrono::milliseconds(ms), [this] { return set_; });
    // An automatic event is used up by the waiter that sees it, still under the lock. Set wakes
    // all waiters, but the others find the flag false and wait on.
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
    // Keeps the low 32 bits, so the count wraps after about 49.7 days; unsigned subtraction of two
    // readings stays right across one wrap.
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

namespace {

// Days since 1970-01-01 of a proleptic Gregorian date, and back.
int64_t DaysFromCivil(int64_t y, int m, int d) {
  // January and February count as months of the year before, which puts the leap day at the end of
  // the counted year. 1970-01-01 gives year 1969, era 4, yoe 369, doy 306 and doe 135080; 4 *
  // 146097 + 135080 - 719468 = 0.
  y -= m <= 2;
  const int64_t era = (y >= 0 ? y : y - 399) / 400;
  const int64_t yoe = y - era * 400;
  const int64_t doy = (153 * (m + (m > 2 ? -3 : 9)) + 2) / 5 + d - 1;
  const int64_t doe = yoe * 365 + yoe / 4 - yoe / 100 + doy;
  return era * 146097 + doe - 719468;
}

void CivilFromDays(int64_t z, int& y, int& m, int& d) {
  z += 719468;
  const int64_t era = (z >= 0 ? z : z - 146096) / 146097;
  const int64_t doe = z - era * 146097;
  // Takes out the leap days before dividing by 365; otherwise the last days of a year could land
  // in the next one.
  const int64_t yoe = (doe - doe / 1460 + doe / 36524 - doe / 146096) / 365;
  const int64_t doy = doe - (365 * yoe + yoe / 4 - yoe / 100);
  const int64_t mp = (5 * doy + 2) / 153;
  d = static_cast<int>(doy - (153 * mp + 2) / 5 + 1);
  m = static_cast<int>(mp < 10 ? mp + 3 : mp - 9);
  y = static_cast<int>(yoe + era * 400 + (m <= 2));
}

bool ValidDate(const DateTime& t) {
  if (t.year < 1970 || t.year > 9999 || t.month < 1 || t.month > 12 || t.day < 1 || t.hour < 0 ||
      t.hour > 23 || t.minute < 0 || t.minute > 59 || t.second < 0 || t.second > 59 || t.millisecond < 0 ||
      t.millisecond > 999)
    return false;
  static const int kDays[12] = {31, 28, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
  const bool leap = (t.year % 4 == 0 && t.year % 100 != 0) || t.year % 400 == 0;
  return t.day <= kDays[t.month - 1] + (t.month == 2 && leap ? 1 : 0);
}

DateTime FromUnixSeconds(int64_t seconds, int millisecond) {
  DateTime t;
  // Rounds down for negative seconds too, so rest stays within 0 to 86399: -1 gives day -1 and
  // 23:59:59.
  const int64_t days = seconds >= 0 ? seconds / 86400 : (seconds - 86399) / 86400;
  const int64_t rest = seconds - days * 86400;
  CivilFromDays(days, t.year, t.month, t.day);
  t.hour = static_cast<int>(rest / 3600);
  t.minute = static_cast<int>(rest / 60 % 60);
  t.second = static_cast<int>(rest % 60);
  t.millisecond = millisecond;
  return t;
}

bool ToLocal(std::time_t seconds, std::tm& out) {
#ifdef _WIN32
  // The runtime keeps a buffer per thread.
  const std::tm* got = std::localtime(&seconds);
  if (!got) return false;
  out = *got;
  return true;
#else
  return localtime_r(&seconds, &out) != nullptr;
#endif
}

DateTime FromTm(const std::tm& tm, int millisecond) {
  return {tm.tm_year + 1900, tm.tm_mon + 1, tm.tm_mday, tm.tm_hour, tm.tm_min, tm.tm_sec, millisecond};
}

}  // namespace

DateTime LocalNow() {
  const auto now = std::chrono::system_clock::now();
  const auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(now.time_since_epoch()).count();
  const std::time_t seconds = static_cast<std::time_t>(ms / 1000);
  std::tm tm{};
  if (!ToLocal(seconds, tm)) return FromUnixSeconds(ms / 1000, static_cast<int>(ms % 1000));
  return FromTm(tm, static_cast<int>(ms % 1000));
}

std::optional<DateTime> LocalToUtcTime(const DateTime& local) {
  // Must come before mktime, which would quietly turn 31 April into 1 May.
  if (!ValidDate(local)) return std::nullopt;
  std::tm tm{};
  tm.tm_year = local.year - 1900;
  tm.tm_mon = local.month - 1;
  tm.tm_mday = local.day;
  tm.tm_hour = local.hour;
  tm.tm_min = local.minute;
  tm.tm_sec = local.second;
  tm.tm_isdst = -1;  // the rules decide
  const std::time_t seconds = std::mktime(&tm);
  if (seconds == static_cast<std::time_t>(-1)) return std::nullopt;
  return FromUnixSeconds(static_cast<int64_t>(seconds), local.millisecond);
}

std::optional<DateTime> UtcToLocalTime(const DateTime& utc) {
  if (!ValidDate(utc)) return std::nullopt;
  const int64_t seconds = DaysFromCivil(utc.year, utc.month, utc.day) * 86400 + utc.hour * 3600 +
                          utc.minute * 60 + utc.second;
  std::tm tm{};
  if (!ToLocal(static_cast<std::time_t>(seconds), tm)) return std::nullopt;
  return FromTm(tm, utc.millisecond);
}

}  // namespace vbx::platform
