// A device list the test sets, in place of the system's.
#pragma once

#include <mutex>
#include <string>
#include <vector>

#include "platform/Devices.h"

namespace vbx::fakes {

class FakeDevices : public platform::IDeviceSource {
 public:
  std::vector<platform::DeviceProperties> devices;
  bool fails = false;                 // the list cannot be made
  std::vector<std::string> asked;     // the driver-information file of every call

  bool PresentDevices(const std::string& infFile, std::vector<platform::DeviceProperties>& out,
                      std::string& error) override {
    std::lock_guard<std::mutex> guard(lock_);
    asked.push_back(infFile);
    if (fails) {
      error = "device list refused";
      return false;
    }
    out = devices;
    return true;
  }

 private:
  std::mutex lock_;
};

}  // namespace vbx::fakes
