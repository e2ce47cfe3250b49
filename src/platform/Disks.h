// Physical disks and volumes: the device queries the disk inventory needs.
#pragma once

#include "platform/Platform.h"

namespace vbx::platform {

class IDisks {
 public:
  virtual ~IDisks() = default;
};

}  // namespace vbx::platform
