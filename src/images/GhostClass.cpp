/*
 * Judges a file by its length and first two bytes; a failed open, an unknown size or a short read
 * counts as no match.
 */
#include "images/GhostClass.h"

#include "platform/Platform.h"

namespace vbx {

bool TGhostClass::IsGhostFile(const std::string& path) {
  auto file = platform::Files().Open(path, platform::OpenMode::ReadShared);
  if (!file) return false;
  const auto size = file->Size();
  if (!size || *size < kGhostMinimumSize) return false;
  unsigned char magic[2] = {};
  if (file->Read(magic, sizeof magic) != 2) return false;
  return magic[0] == 0xFE && magic[1] == 0xEF;
}

}  // namespace vbx
