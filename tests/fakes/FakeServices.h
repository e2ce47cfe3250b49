// A fake service control manager: start types by service name. Installs itself
// on construction and takes itself out on destruction.
#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "platform/Services.h"

namespace vbx::fakes {

class FakeServices : public platform::IServices {
 public:
  FakeServices() { platform::InstallServices(this); }
  ~FakeServices() override { platform::InstallServices(nullptr); }
  FakeServices(const FakeServices&) = delete;
  FakeServices& operator=(const FakeServices&) = delete;

  std::map<std::string, uint32_t> startTypes;  // services that exist
  bool refuseChanges = false;
  std::vector<std::pair<std::string, uint32_t>> changes;  // every change made

  std::optional<uint32_t> StartType(const std::string& service) override {
    auto it = startTypes.find(service);
    if (it == startTypes.end()) return std::nullopt;
    return it->second;
  }
  bool SetStartType(const std::string& service, uint32_t startType) override {
    auto it = startTypes.find(service);
    if (it == startTypes.end() || refuseChanges) return false;
    it->second = startType;
    changes.emplace_back(service, startType);
    return true;
  }
};

}  // namespace vbx::fakes
