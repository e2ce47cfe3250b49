/*
 * Gives callers the installed statistics access, or an object that answers every question with
 * "not there", so they need no null check. The shared pointer is not owned, so whatever is
 * installed must outlive its last use.
 */
#include "platform/StatsSystem.h"

namespace vbx::platform {

namespace {

class NoStatsSystem : public IStatsSystem {
 public:
  std::optional<std::array<uint32_t, 4>> CpuidLeaf0() override { return std::nullopt; }
  std::string FirstAdapterAddress() override { return {}; }
  std::optional<uint64_t> ReadQword(RegRoot, const std::string&, const std::string&, bool) override {
    return std::nullopt;
  }
  bool RunsAsSystem() override { return false; }
  bool StartAsConsoleUser(const std::string&) override { return false; }
};

IStatsSystem*& Installed() {
  static IStatsSystem* installed = nullptr;
  return installed;
}

}  // namespace

IStatsSystem& StatsSystem() {
  static NoStatsSystem none;
  IStatsSystem* installed = Installed();
  return installed ? *installed : none;
}

void InstallStatsSystem(IStatsSystem* system) { Installed() = system; }

}  // namespace vbx::platform
