// What the usage statistics need of the system beside the platform seam: the
// parts of the machine fingerprint, the 64-bit registry values of the
// deployment report, and starting a program for the user at the console.
#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <string>

#include "platform/Platform.h"

namespace vbx::platform {

class IStatsSystem {
 public:
  virtual ~IStatsSystem() = default;
  // The four registers of CPUID leaf 0 (EAX, EBX, ECX, EDX); nullopt when the
  // processor has no CPUID.
  virtual std::optional<std::array<uint32_t, 4>> CpuidLeaf0() = 0;
  // The hardware address of the first network adapter (its bytes); empty when
  // there is none.
  virtual std::string FirstAdapterAddress() = 0;
  // A 64-bit registry value (REG_QWORD); nullopt when it is missing or of
  // another type.
  virtual std::optional<uint64_t> ReadQword(RegRoot root, const std::string& key,
                                            const std::string& name, bool view64) = 0;
  // True when this process runs under the account SYSTEM.
  virtual bool RunsAsSystem() = 0;
  // Starts the command line as the user logged on at the console (the user's
  // token and environment, desktop "winsta0\default", a new console); false
  // when it could not be started.
  virtual bool StartAsConsoleUser(const std::string& commandLine) = 0;
};

// The statistics' system access in use; without an installed one there is no
// CPUID, adapter, 64-bit value or console user.
IStatsSystem& StatsSystem();
// Installs it (null: none). Set once before any thread starts.
void InstallStatsSystem(IStatsSystem* system);

}  // namespace vbx::platform
