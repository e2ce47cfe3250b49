// Device path texts of disks and partitions, and a folder helper of the disk layer.
#pragma once

#include <string>

#include "core/Path.h"
#include "platform/Platform.h"

namespace vbx::disk {

// "\\.\PhysicalDrive%d"
inline std::string PhysicalDrivePath(int disk) {
  return "\\\\.\\PhysicalDrive" + std::to_string(disk);
}

// "\Device\Harddisk%d\Partition%d" with the disk number and volume number.
inline std::string HarddiskPartitionPath(int disk, int volumeNumber) {
  return "\\Device\\Harddisk" + std::to_string(disk) + "\\Partition" + std::to_string(volumeNumber);
}

// Creates a folder and its missing parents.
inline void MakeFolders(const std::string& folder) {
  const std::string f = path::ExcludeTrailingDelimiter(folder);
  if (f.empty() || platform::Files().DirExists(f)) return;
  const std::string parent = path::ExtractFileDir(f);
  if (parent != f && parent.size() < f.size()) MakeFolders(parent);
  platform::Files().MakeDir(f);
}

}  // namespace vbx::disk
