/*
 * Hands out the service access that was installed, read from one shared unowned pointer at each
 * call, or a stand-by object whose answers mean that nothing could be opened.
 */
#include "platform/Services.h"

namespace vbx::platform {

namespace {

class NoServices : public IServices {
 public:
  std::optional<uint32_t> StartType(const std::string&) override { return std::nullopt; }
  bool SetStartType(const std::string&, uint32_t) override { return false; }
};

IServices*& Installed() {
  static IServices* installed = nullptr;
  return installed;
}

}  // namespace

IServices& Services() {
  static NoServices none;
  IServices* installed = Installed();
  return installed ? *installed : none;
}

void InstallServices(IServices* services) { Installed() = services; }

}  // namespace vbx::platform
