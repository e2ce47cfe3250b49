/*
 * Reports a finished deployment, and the extra programs installed with it, from values kept in the
 * registry, and removes those values once the receiver has accepted them. Run reads the values,
 * starts a sending client, queues everything under its lock and waits for the client's thread to
 * end. That thread calls Finished for each report, which deletes what was delivered and starts the
 * command stored for an extra program. When nothing is left, the key and the logon task go too; a
 * report that was given up keeps its values for a later run.
 */
#include "online/StatusCountNewHelper.h"

#include "core/EnvProbes.h"
#include "core/TextHelpers.h"
#include "platform/StatsSystem.h"

namespace vbx::online {

namespace {

using platform::RegRoot;

// Deletion goes by this list, so a deployment value missing from it would stay and keep
// RemoveKeyWhenEmpty from removing the key.
constexpr const char* kDeploymentValues[] = {"InstallID", "Mode",     "Version",  "Channel", "Type",
                                             "Serial",    "FileName", "FileSize", "File"};

std::string ReadText(const char* name) {
  return platform::Registry().ReadString(RegRoot::LocalMachine, kReportKey, name, true).value_or("");
}

int64_t ReadNumber(const char* name, int64_t fallback) {
  auto v = platform::Registry().ReadDword(RegRoot::LocalMachine, kReportKey, name, true);
  // The DWORD is read as signed: a stored 0xFFFFFFFF becomes -1, and an install id of -1 is left
  // out of the report.
  return v ? static_cast<int32_t>(*v) : fallback;
}

void DeleteDeploymentValues() {
  for (const char* name : kDeploymentValues)
    platform::Registry().DeleteValue(RegRoot::LocalMachine, kReportKey, name, true);
}

// Deletes a value and then the key when it holds no value any more.
void DeleteValueAndEmptyKey(const char* key, const std::string& name) {
  auto& reg = platform::Registry();
  reg.DeleteValue(RegRoot::LocalMachine, key, name, true);
  if (reg.KeyExists(RegRoot::LocalMachine, key, true) && reg.ValueNames(RegRoot::LocalMachine, key, true).empty())
    reg.DeleteKey(RegRoot::LocalMachine, key, true);
}

void StartExtraProgram(const std::string& command) {
  const auto [program, parameters] = SplitExtraCommand(command);
  if (program.empty()) return;
  const auto v = platform::Env().Version();
  // True from Windows 7 with Service Pack 1 on: 6.1 needs the service pack, 6.2 and later do not.
  const bool win7sp1 = v.major > 6 || (v.major == 6 && (v.minor > 1 || (v.minor == 1 && v.servicePackMajor >= 1)));
  if (win7sp1 && platform::StatsSystem().RunsAsSystem()) {
    // A process running as the system would pass its own account on to the program, so it is
    // started as the console user instead.
    platform::StatsSystem().StartAsConsoleUser(parameters.empty() ? program : program + " " + parameters);
    return;
  }
  platform::Shell().Execute("open", program, parameters, "", platform::kSwShowNormal);
}

}  // namespace

// Text after a second bar is ignored: "a.exe|/s|x" gives "a.exe" and "/s". Without a bar the whole
// text is the program.
std::pair<std::string, std::string> SplitExtraCommand(const std::string& command) {
  const size_t bar = command.find('|');
  if (bar == std::string::npos) return {command, ""};
  const size_t next = command.find('|', bar + 1);
  return {command.substr(0, bar), command.substr(bar + 1, next == std::string::npos ? std::string::npos : next - bar - 1)};
}

TStatusCountNewHelper::TStatusCountNewHelper(IHttpTransport& http, TStatusCountNewClass::NetworkFactory network,
                                             StatisticsEndpoint endpoint, std::string programVersion)
    : http_(http),
      network_(std::move(network)),
      endpoint_(std::move(endpoint)),
      programVersion_(std::move(programVersion)) {}

// The time limit covers only the wait for a connection; once reports are queued, the call lasts
// until each is delivered or given up.
void TStatusCountNewHelper::Run(uint32_t timeLimitMs) {
  auto& reg = platform::Registry();
  if (!reg.KeyExists(RegRoot::LocalMachine, kReportKey, true)) {
    DeleteLogonTask();
    return;
  }
  // Reporting turned off: nothing is sent, so nothing may be removed either.
  if (endpoint_.address.empty()) return;

  const std::string osText = OsTextOf(platform::Env().Version());
  const int64_t installId = ReadNumber("InstallID", 0);
  const int64_t mode = ReadNumber("Mode", 1);
  std::string version = ReadText("Version");
  if (version.empty()) version = programVersion_;
  const int64_t type = ReadNumber("Type", 1);
  const std::string fileName = ReadText("FileName");
  const int64_t fileSize =
      static_cast<int64_t>(platform::StatsSystem().ReadQword(RegRoot::LocalMachine, kReportKey, "FileSize", true).value_or(0));

  // The client is local, so each return below ends and joins its thread before the helper that its
  // callback points to can go.
  TStatusCountNewClass client(http_, network_, endpoint_);
  client.version = version;
  client.SetChannel(ReadText("Channel"));
  client.SetSerial(ReadText("Serial"));
  client.deployedByTool = ReadNumber("File", 0) != 0;
  client.stopWhenDrained = true;
  client.threadStarted = threadStarted;
  client.threadEnding = threadEnding;
  client.OnReportFinished = [this](const TCountTask& task) { Finished(task); };
  client.Start();

  if (!client.OnlineEvent().Wait(timeLimitMs)) return;  // no internet: nothing sent, nothing changed

  bool deploymentQueued = false;
  // The lock holds the sender back until the whole batch is queued. Otherwise it could finish the
  // deployment report, find the queue empty and stop before the extra programs were added.
  client.Lock();
  client.ReportDeployment(GetWindowsDir(), static_cast<int>(mode), fileSize, fileName, static_cast<int>(type),
                          installId, osText);
  // ReportDeployment returns nothing, so the queue shows whether it took the report.
  deploymentQueued = !client.Queue().empty();
  for (const auto& name : reg.ValueNames(RegRoot::LocalMachine, kReportSoftKey, true))
    client.ReportExtraProgram(name, reg.ReadString(RegRoot::LocalMachine, kReportSoftKey, name, true).value_or(""));
  const bool anything = !client.Queue().empty();
  // A deployment report without image name or size can never be sent: its
  // values go, or the key (and the logon task) would stay for ever. Done
  // before the sender may take the queued reports.
  if (!deploymentQueued) {
    DeleteDeploymentValues();
    if (!anything) RemoveKeyWhenEmpty();
  }
  client.Unlock();
  // With an empty queue the client never becomes drained, and this wait would not end; the
  // destructor stops the thread in that case.
  if (anything) client.WaitEnded(platform::kInfinite);
}

void TStatusCountNewHelper::Finished(const TCountTask& task) {
  if (task.type == kReportDeployment && task.accepted) DeleteDeploymentValues();
  if (task.type == kReportExtraProgram && task.accepted) {
    DeleteValueAndEmptyKey(kReportSoftKey, task.text2);
    // The command is read before its value is deleted and started after, so it is no longer
    // registered by the time the program runs.
    const auto command = platform::Registry().ReadString(RegRoot::LocalMachine, kReportRunOnceKey, task.text2, true);
    DeleteValueAndEmptyKey(kReportRunOnceKey, task.text2);
    if (command) StartExtraProgram(*command);
  }
  if (task.type == kReportDeployment || task.type == kReportExtraProgram) RemoveKeyWhenEmpty();
}

void TStatusCountNewHelper::RemoveKeyWhenEmpty() {
  auto& reg = platform::Registry();
  if (!reg.ValueNames(RegRoot::LocalMachine, kReportKey, true).empty()) return;
  // This key lasts as long as an extra program is still to be reported, and the main key must stay
  // with it.
  if (reg.KeyExists(RegRoot::LocalMachine, kReportSoftKey, true)) return;
  // Commands of programs that are no longer listed go with the key.
  if (reg.KeyExists(RegRoot::LocalMachine, kReportRunOnceKey, true)) {
    for (const auto& name : reg.ValueNames(RegRoot::LocalMachine, kReportRunOnceKey, true))
      reg.DeleteValue(RegRoot::LocalMachine, kReportRunOnceKey, name, true);
    reg.DeleteKey(RegRoot::LocalMachine, kReportRunOnceKey, true);
  }
  reg.DeleteKey(RegRoot::LocalMachine, kReportKey, true);
  DeleteLogonTask();
}

}  // namespace vbx::online
