// A statistics receiver of the tests' own on a loopback server: the program
// pointed at it through its configuration, the reports it got decoded and
// their signatures checked with the build's token.
#pragma once

#include <windows.h>

#include <string>
#include <vector>

#include "core/BuildSettings.h"
#include "online/StatsReceiverSupport.h"
#include "platform/win32/LoopbackServer.h"
#include "platform/win32/Win32Text.h"

namespace vbx::testing {

inline constexpr const char* kReceiverPath = "/api/vbx/v1/setData";

// Every report is answered with this code (-1: refused).
inline void AcceptReports(LoopbackServer& server, int code = 0) {
  server.Set(kReceiverPath,
             {200, "{\"code\":" + std::to_string(code) + ",\"msg\":\"ok\",\"data\":\"5\"}", "application/json"});
}

// The program in that folder sends its reports to the server, which also
// answers the online probe at its base address and accepts every report.
inline bool PointAtReceiver(LoopbackServer& server, const std::string& program) {
  server.Set("/", {200, "ok", "text/plain"});
  AcceptReports(server);
  const std::wstring config = win32::Widen(program + "\\Data\\Config");
  return WritePrivateProfileStringW(L"Config", L"StatisticsServer", win32::Widen(server.Root()).c_str(),
                                    config.c_str()) != FALSE;
}

// The reports received so far, in order; only those of the type when given.
inline std::vector<ReceivedReport> ReportsReceived(LoopbackServer& server, const std::string& type = "") {
  std::vector<ReceivedReport> out;
  for (const auto& r : server.RequestsOf(kReceiverPath)) {
    ReceivedReport report = ParseReport(r.body, Settings().statisticsToken);
    if (type.empty() || report.fields["type"] == type) out.push_back(std::move(report));
  }
  return out;
}

}  // namespace vbx::testing
