// Recognition of Ghost image files.
#pragma once

#include <cstdint>
#include <string>

namespace vbx {

// The shortest Ghost image file.
inline constexpr uint64_t kGhostMinimumSize = 512;

class TGhostClass {
 public:
  // True when the file opens for reading (sharing read and write), is at least
  // 512 bytes long and starts with the bytes FE EF.
  static bool IsGhostFile(const std::string& path);
};

}  // namespace vbx
