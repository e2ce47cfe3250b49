// The 7-Zip archive library: listing and extracting password-protected archives.
#pragma once

#include "platform/Platform.h"

namespace vbx::platform {

class IArchives {
 public:
  virtual ~IArchives() = default;
};

}  // namespace vbx::platform
