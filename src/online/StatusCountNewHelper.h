// The logon-report mode: sends the deployment report that the PE side left in
// the registry (HKLM\SOFTWARE\Veltrobox, 64-bit view) and the extra programs it
// lists, starts each extra program once its report was accepted, and removes
// what was sent; the key and the logon task go once nothing is left.
#pragma once

#include <cstdint>
#include <functional>
#include <string>

#include "core/Startup.h"
#include "online/StatusCountNewClass.h"

namespace vbx::online {

inline constexpr const char* kReportSoftKey = "SOFTWARE\\Veltrobox\\Soft";
inline constexpr const char* kReportRunOnceKey = "SOFTWARE\\Veltrobox\\RunOnce";

class TStatusCountNewHelper : public IInstallReport {
 public:
  // programVersion: reported when the registry names none.
  TStatusCountNewHelper(IHttpTransport& http, TStatusCountNewClass::NetworkFactory network,
                        StatisticsEndpoint endpoint, std::string programVersion);
  // Waits up to the time limit for the network; without it nothing is sent
  // and the registry stays as it is.
  void Run(uint32_t timeLimitMs) override;
  // Run on the sender's thread first and last (COM on Windows).
  std::function<void()> threadStarted;
  std::function<void()> threadEnding;

 private:
  void Finished(const TCountTask& task);
  void RemoveKeyWhenEmpty();

  IHttpTransport& http_;
  TStatusCountNewClass::NetworkFactory network_;
  StatisticsEndpoint endpoint_;
  std::string programVersion_;
};

// The extra program's command as the RunOnce value holds it: the program,
// then after "|" its parameters.
std::pair<std::string, std::string> SplitExtraCommand(const std::string& command);

}  // namespace vbx::online
