#include "disk/SimulatedMachine.h"

#include <algorithm>

#include "core/EnvProbes.h"
#include "core/FileHelpers.h"
#include "core/Path.h"
#include "disk/DiskPaths.h"
#include "disk/PartitionTable.h"
#include "disk/SimulatedDisks.h"
#include "platform/Disks.h"

namespace vbx::disk {

using platform::Files;

namespace {

constexpr uint64_t kAlign = 2048;  // sectors: 1 MiB

// The highest letter from Y down that no drive uses, so that temporary
// letters (taken from C up) stay clear of it.
std::string FreeLetterFromTop() {
  const auto roots = ListLogicalDrives();
  for (char c = 'Y'; c >= 'D'; --c) {
    const std::string root = std::string(1, c) + ":\\";
    if (std::none_of(roots.begin(), roots.end(), [&](const std::string& r) { return path::SameText(r, root); }))
      return root.substr(0, 2);
  }
  return {};
}

bool IsDriveRootFolder(const std::string& folder) {
  const std::string f = path::ExcludeTrailingDelimiter(folder);
  return f.size() == 2 && f[1] == ':';
}

}  // namespace

bool AddSimulatedDisk(SimulatedMachine& machine, const SimulatedDiskPlan& plan) {
  const std::string image = path::Join(machine.folder, plan.fileName);
  const uint64_t sectors = plan.size / 512;
  {
    // Extending an empty file leaves it sparse: only written pieces take room.
    auto file = Files().Open(image, platform::OpenMode::CreateAlways);
    if (!file || !file->Seek(plan.size) || !file->Truncate()) return false;
  }

  // Partitions one after another from 1 MiB, each 1 MiB aligned.
  const uint64_t end = plan.gpt ? sectors - 34 : sectors;
  std::vector<std::pair<uint64_t, uint64_t>> spans;  // start, count
  uint64_t start = kAlign;
  for (const auto& p : plan.partitions) {
    uint64_t count = p.sizeMiB ? p.sizeMiB * kAlign : (end - start) / kAlign * kAlign;
    if (start + count > end) return false;
    spans.emplace_back(start, count);
    start += count;
  }

  std::vector<ImageWrite> writes;
  if (plan.gpt) {
    std::vector<GptPartition> parts;
    for (size_t i = 0; i < spans.size(); ++i)
      parts.push_back({spans[i].first, spans[i].second, plan.partitions[i].gptType, {}, 0, u""});
    writes = BuildGptTable(sectors, NewGuid(), parts);
  } else {
    std::vector<MbrPartition> parts;
    for (size_t i = 0; i < spans.size(); ++i)
      parts.push_back({spans[i].first, spans[i].second, plan.partitions[i].mbrType, plan.partitions[i].active});
    writes = BuildMbrTable(0x56420000u + static_cast<uint32_t>(plan.number), parts, {});
  }

  SimulatedDisk manifestDisk;
  manifestDisk.image = image;
  std::string reason;
  if (!WriteImageTable(image, writes, reason)) return false;
  for (size_t i = 0; i < spans.size(); ++i) {
    const auto& p = plan.partitions[i];
    if (p.fileSystem.empty()) continue;
    const uint32_t serial = 0x5A000000u | (static_cast<uint32_t>(plan.number) << 16) | static_cast<uint32_t>(i);
    if (!WriteImage(image, spans[i].first * 512, BuildBootSector(p.fileSystem, serial, p.label, spans[i].second)))
      return false;
  }

  // Folders, labels and letters.
  const std::string section = "Disk" + std::to_string(plan.number);
  int overrides = 0;
  for (size_t i = 0; i < spans.size(); ++i) {
    const auto& p = plan.partitions[i];
    const uint64_t offset = spans[i].first * 512;
    if (!p.folder.empty()) {
      manifestDisk.folders[offset] = p.folder;
      Files().IniWrite(machine.manifest, section, "Folder" + std::to_string(++overrides),
                       std::to_string(offset) + "," + p.folder);
    }
    const std::string folder = PartitionFolder(manifestDisk, offset);
    if (IsDriveRootFolder(folder)) continue;
    MakeFolders(folder);
    if (!p.label.empty()) {
      auto label = Files().Open(path::Join(folder, ".windows-label"), platform::OpenMode::CreateAlways);
      if (!label || !label->Write(p.label.data(), p.label.size())) return false;
    }
    if (p.wantsLetter) {
      const std::string letter = FreeLetterFromTop();
      if (letter.empty() || !platform::Disks().MapFolderLetter(letter, folder)) return false;
      machine.letters.push_back(letter);
    }
  }

  auto write = [&](const char* key, const std::string& value) {
    return Files().IniWrite(machine.manifest, section, key, value);
  };
  return write("Image", image) && write("Vendor", plan.vendor) && write("Product", plan.product) &&
         write("Serial", plan.serial) && write("Bus", BusTypeName(plan.busType)) &&
         write("Removable", plan.removable ? "1" : "0");
}

bool MakeSimulatedMachine(const std::string& folder, bool withSmallSticks, SimulatedMachine& machine) {
  machine = SimulatedMachine{};
  machine.folder = path::ExcludeTrailingDelimiter(folder);
  machine.manifest = path::Join(machine.folder, "disks.ini");
  MakeFolders(machine.folder);

  SimulatedDiskPlan fixed;
  fixed.number = 0;
  fixed.fileName = "disk0-fixed.img";
  fixed.size = 64ull << 30;
  fixed.vendor = "ATA";
  fixed.product = "VBX Virtual SSD";
  fixed.serial = "VBX0000001";
  fixed.busType = kBusSata;
  fixed.removable = false;
  fixed.gpt = true;
  SimulatedPartitionPlan efi;
  efi.sizeMiB = 100;
  efi.fileSystem = "FAT32";
  efi.gptType = gpt_type::kEfiSystem;
  SimulatedPartitionPlan reserved;
  reserved.sizeMiB = 16;
  reserved.gptType = gpt_type::kMicrosoftReserved;
  SimulatedPartitionPlan windows;
  windows.fileSystem = "NTFS";
  windows.folder = path::DriveRoot(GetWindowsDir());  // the system's own Windows drive
  fixed.partitions = {efi, reserved, windows};
  if (!AddSimulatedDisk(machine, fixed)) return false;

  auto stick = [&](int number, const char* file, uint64_t size, const char* vendor, const char* product,
                   const char* label) {
    SimulatedDiskPlan s;
    s.number = number;
    s.fileName = file;
    s.size = size;
    s.vendor = vendor;
    s.product = product;
    s.serial = "VBXSTICK" + std::to_string(number);
    SimulatedPartitionPlan data;
    data.fileSystem = "FAT32";
    data.label = label;
    data.wantsLetter = true;
    s.partitions = {data};
    return AddSimulatedDisk(machine, s);
  };
  if (!stick(1, "disk1-stick8g.img", kStick8GB, "Kingston", "DataTraveler 3.0", "KINGSTON")) return false;
  if (withSmallSticks) {
    if (!stick(2, "disk2-stick2g.img", kStick2GB, "SanDisk", "Cruzer Blade", "SANDISK")) return false;
    if (!stick(3, "disk3-stick3g8.img", kStick38GB, "Generic", "Flash Disk", "UDISK")) return false;
  }
  return true;
}

void RemoveSimulatedMachine(SimulatedMachine& machine) {
  auto& disks = platform::Disks();
  for (const auto& letter : machine.letters) disks.UnmapFolderLetter(letter);
  machine.letters.clear();
  // Letters the tools gave partitions later (the tools assign them too) stand
  // for partition folders of the machine: release them as well.
  if (!machine.folder.empty()) {
    std::vector<std::string> partitionFolders;
    for (const auto& parts : platform::Files().List(path::IncludeTrailingDelimiter(machine.folder), "*.parts")) {
      if (!parts.IsDir()) continue;
      const std::string base = path::Join(machine.folder, parts.name) + "\\";
      for (const auto& entry : platform::Files().List(base, "*"))
        if (entry.IsDir() && entry.name != "." && entry.name != "..") partitionFolders.push_back(base + entry.name);
    }
    for (char l = 'D'; l <= 'Y' && !partitionFolders.empty(); ++l) {
      const std::string letter = std::string(1, l) + ":";
      if (!platform::Files().DirExists(letter + "\\")) continue;
      for (const auto& folder : partitionFolders) {
        if (disks.SameFolder(letter + "\\", folder)) {
          disks.UnmapFolderLetter(letter);
          break;
        }
      }
    }
  }
  if (!machine.folder.empty()) DeleteTree(machine.folder);
}

}  // namespace vbx::disk
