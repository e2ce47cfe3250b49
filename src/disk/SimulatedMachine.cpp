/*
 * Builds a simulated computer inside one folder and takes it apart again. MakeSimulatedMachine
 * plans a fixed disk for the chosen boot style and one or three sticks, and passes each plan to
 * AddSimulatedDisk, which turns it into an image, partition folders, drive letters and a section
 * of disks.ini. The SimulatedMachine passed along collects the letters and outside files made on
 * the way. A failed build returns false and leaves its pieces in place, so RemoveSimulatedMachine
 * is what clears both finished and partial machines.
 */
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
  // The list is read afresh on each call, so a letter has to be mapped before the next one is
  // looked for. With D to Y all taken the result is empty, which AddSimulatedDisk treats as a
  // failure.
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

// Where a boot sector's loader messages lie: the boot code after the
// parameter block, before the boot mark.
constexpr size_t kBootMessageOffset = 0x180;

bool WriteText(const std::string& file, const std::string& text) {
  auto out = Files().Open(file, platform::OpenMode::CreateAlways);
  return out && out->Write(text.data(), text.size());
}

// A file that cannot be opened reads as empty text, and a read error ends the text at what was
// read so far.
std::string ReadText(const std::string& file) {
  std::string text;
  if (auto in = Files().Open(file, platform::OpenMode::ReadShared)) {
    char buffer[4096];
    for (int64_t n; (n = in->Read(buffer, sizeof buffer)) > 0;) text.append(buffer, static_cast<size_t>(n));
  }
  return text;
}

// Files the machine puts outside its folder carry this mark, so that one left
// behind by an earlier machine is known as such.
constexpr const char* kOwnMark = "Simulated machine of the Veltrobox tests";

// Writes a file outside the machine's folder, listed in the manifest before it
// is written so that removing the machine deletes it. A file that exists is
// replaced only when an earlier machine made it.
bool WriteOwnFile(SimulatedMachine& machine, const std::string& file, const std::string& text) {
  // A file that exists but cannot be read yields no mark and so counts as someone else's. Refusing
  // before it is recorded keeps RemoveSimulatedMachine from deleting it.
  if (Files().FileExists(file) && ReadText(file).find(kOwnMark) == std::string::npos) return false;
  // Added first because the list's new size numbers the manifest key: the first file becomes
  // Created1, as the keys count from 1.
  machine.created.push_back(file);
  if (!Files().IniWrite(machine.manifest, kMachineSection, "Created" + std::to_string(machine.created.size()), file))
    return false;
  return WriteText(file, text);
}

// The boot manager's and the running loader's objects in the boot
// configuration editor stand-in's store format ("regf", then one "name value"
// line per element, objects separated by blank lines; the running system's
// loader carries the element "current").
constexpr const char* kBootManagerId = "{9dea862c-5cdd-4e70-acc1-f32b344d4795}";
constexpr const char* kLoaderId = "{5e1c33a7-6b0d-4c2f-9a81-3f27d64ab0c5}";

// Returns two objects, the boot manager and the loader. An empty managerPath leaves out the
// manager's path line, as the Bios7 machine needs. bootDevice is a volume device name, since the
// boot partition has no letter, while windowsDrive is a letter with its colon.
std::string MachineStore(const std::string& bootDevice, const std::string& managerPath,
                         const std::string& windowsDrive, const std::string& loaderExtension,
                         const std::string& description) {
  std::string text = "regf\r\n";
  text += std::string("identifier ") + kBootManagerId + "\r\ntype bootmgr\r\n";
  text += "device partition=" + bootDevice + "\r\n";
  if (!managerPath.empty()) text += "path " + managerPath + "\r\n";
  text += "description Windows Boot Manager\r\nlocale en-US\r\n";
  // Both references must equal the identifier of the loader object below, or the manager would
  // point to an entry that the store does not hold.
  text += std::string("default ") + kLoaderId + "\r\ndisplayorder " + kLoaderId + "\r\ntimeout 30\r\n\r\n";
  text += std::string("identifier ") + kLoaderId + "\r\ntype osloader\r\ncurrent yes\r\n";
  text += "device partition=" + windowsDrive + "\r\n";
  text += "path \\Windows\\system32\\winload" + loaderExtension + "\r\n";
  text += "description " + description + "\r\nlocale en-US\r\n";
  text += "osdevice partition=" + windowsDrive + "\r\nsystemroot \\Windows\r\n\r\n";
  return text;
}

// Disk 0, volume 1 gives \Device\HarddiskVolume101, the number under which SimulatedDisks answers
// for that partition.
std::string VolumeDevice(int disk, int volumeNumber) {
  return "\\Device\\HarddiskVolume" + std::to_string(SimulatedVolumeIndex(disk, volumeNumber));
}

}  // namespace

// Needs machine.folder to exist and machine.manifest to be set. The table goes into the image
// before the boot sectors, and the section's Image key is written only after folders and letters
// have succeeded.
bool AddSimulatedDisk(SimulatedMachine& machine, const SimulatedDiskPlan& plan) {
  const std::string image = path::Join(machine.folder, plan.fileName);
  const uint64_t sectors = plan.size / 512;
  {
    // Extending an empty file leaves it sparse: only written pieces take room.
    auto file = Files().Open(image, platform::OpenMode::CreateAlways);
    // The image must have its full size before anything else is written, because WriteImage
    // refuses writes past the end. The block closes the file before the later calls open it by
    // path.
    if (!file || !file->Seek(plan.size) || !file->Truncate()) return false;
  }

  // Partitions one after another from 1 MiB, each 1 MiB aligned.
  const uint64_t end = plan.gpt ? sectors - 34 : sectors;
  std::vector<std::pair<uint64_t, uint64_t>> spans;  // start, count
  uint64_t start = kAlign;
  for (const auto& p : plan.partitions) {
    // Size 0 takes the rest of the disk in whole MiB, so it belongs to the last partition. On the
    // 64 GiB GPT disk, end is 134217694; after the 100 and 16 MiB partitions start is 239616,
    // which leaves 65418 whole MiB.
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
    // The GPT gets a new GUID on every build, while the MBR number below depends only on the disk
    // number: disk 1 always gets 0x56420001.
    writes = BuildGptTable(sectors, NewGuid(), parts);
  } else {
    std::vector<MbrPartition> parts;
    for (size_t i = 0; i < spans.size(); ++i)
      parts.push_back({spans[i].first, spans[i].second, plan.partitions[i].mbrType, plan.partitions[i].active});
    writes = BuildMbrTable(0x56420000u + static_cast<uint32_t>(plan.number), parts, {});
  }

  // A partial copy for this function only: PartitionFolder needs just the image path and the
  // overrides to work out a folder.
  SimulatedDisk manifestDisk;
  manifestDisk.image = image;
  std::string reason;
  if (!WriteImageTable(image, writes, reason)) return false;
  for (size_t i = 0; i < spans.size(); ++i) {
    const auto& p = plan.partitions[i];
    // A partition without a file system, such as the Microsoft reserved one, gets no boot sector,
    // but the loop further down still makes its folder.
    if (p.fileSystem.empty()) continue;
    // The disk number sits above the low 16 bits and the partition index within them, so serials
    // differ across the machine: the first partition of disk 1 gets 0x5A010000.
    const uint32_t serial = 0x5A000000u | (static_cast<uint32_t>(plan.number) << 16) | static_cast<uint32_t>(i);
    std::string sector = BuildBootSector(p.fileSystem, serial, p.label, spans[i].second);
    if (!p.bootMessage.empty())
      sector.replace(kBootMessageOffset, std::min(p.bootMessage.size(), 510 - kBootMessageOffset), p.bootMessage);
    if (!WriteImage(image, spans[i].first * 512, sector)) return false;
  }

  // Folders, labels and letters.
  const std::string section = "Disk" + std::to_string(plan.number);
  // Counts overrides, not partitions. On a Bios7 machine Windows is the second partition but gets
  // Folder1, with the value "105906176," and the drive root: sector 206848 times 512.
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
    // The Windows partition stands for the host's real drive, so no folder, label file or extra
    // letter is made for it.
    if (IsDriveRootFolder(folder)) continue;
    MakeFolders(folder);
    // Wine takes a drive's volume label from a file of this name in the drive's root.
    if (!p.label.empty()) {
      auto label = Files().Open(path::Join(folder, ".windows-label"), platform::OpenMode::CreateAlways);
      if (!label || !label->Write(p.label.data(), p.label.size())) return false;
    }
    if (p.wantsLetter) {
      const std::string letter = FreeLetterFromTop();
      if (letter.empty() || !platform::Disks().MapFolderLetter(letter, folder)) return false;
      // Recorded only after mapping succeeded, so that removal does not release a letter this
      // machine failed to get.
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

bool MakeSimulatedMachine(const std::string& folder, bool withSmallSticks, SimulatedMachine& machine,
                          MachineBoot boot, bool withData) {
  // Forgets whatever the struct held. An earlier machine has to go through RemoveSimulatedMachine
  // first, or its recorded letters and files are lost.
  machine = SimulatedMachine{};
  machine.folder = path::ExcludeTrailingDelimiter(folder);
  // RemoveSimulatedMachine falls back on this same name when it is given only a folder; change
  // both together.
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
  const std::string windowsRoot = path::DriveRoot(GetWindowsDir());  // the system's own Windows drive
  const std::string windowsDrive = path::ExcludeTrailingDelimiter(windowsRoot);
  if (windowsRoot.empty()) return false;
  SimulatedPartitionPlan windows;
  windows.fileSystem = "NTFS";
  windows.mbrType = 0x07;
  windows.folder = windowsRoot;
  if (boot == MachineBoot::Uefi) {
    fixed.gpt = true;
    SimulatedPartitionPlan efi;
    efi.sizeMiB = 100;
    efi.fileSystem = "FAT32";
    efi.gptType = gpt_type::kEfiSystem;
    SimulatedPartitionPlan reserved;
    reserved.sizeMiB = 16;
    reserved.gptType = gpt_type::kMicrosoftReserved;
    fixed.partitions = {efi, reserved, windows};
  } else if (boot == MachineBoot::Bios7) {
    SimulatedPartitionPlan reserved;
    reserved.sizeMiB = 100;
    reserved.fileSystem = "NTFS";
    reserved.label = "System Reserved";
    reserved.mbrType = 0x07;
    reserved.active = true;
    // The text shows which loader the sector starts, BOOTMGR here and NTLDR in the branch below.
    // It has 102 bytes; the room from 0x180 to the boot mark is 126, and a longer text must stay
    // within that.
    reserved.bootMessage =
        "A disk read error occurred\r\nBOOTMGR is missing\r\nBOOTMGR is compressed\r\n"
        "Press Ctrl+Alt+Del to restart\r\n";
    fixed.partitions = {reserved, windows};
  } else {
    // Without a separate boot partition, Windows itself is the first and active one, matching
    // partition(1) in boot.ini.
    windows.active = true;
    windows.bootMessage =
        "A disk read error occurred\r\nNTLDR is missing\r\nNTLDR is compressed\r\n"
        "Press Ctrl+Alt+Del to restart\r\n";
    fixed.partitions = {windows};
  }
  if (withData) {
    // Windows is last in each of the layouts above, so back() is the Windows partition. Fixing it
    // at 32 GiB leaves room for the data partition: on the NTLDR layout that one starts at 32769
    // MiB and takes the remaining 32767.
    fixed.partitions.back().sizeMiB = 32 * 1024;
    SimulatedPartitionPlan data;
    data.fileSystem = "NTFS";
    data.mbrType = 0x07;
    data.label = "Data";
    data.wantsLetter = true;
    fixed.partitions.push_back(data);
  }
  const size_t lettersBefore = machine.letters.size();
  if (!AddSimulatedDisk(machine, fixed)) return false;
  // Read before the sticks add their own letters. On the fixed disk only the data partition asks
  // for one, so the last letter is its.
  if (withData && machine.letters.size() > lettersBefore) machine.dataLetter = machine.letters.back();

  // The computer's own boot files on its boot partition (the first one).
  SimulatedDisk fixedDisk;
  // Carries no overrides, which is right for the UEFI and Bios7 layouts, whose first partition has
  // its folder under the image's .parts. The NTLDR branch does not use bootFolder and writes to
  // the Windows root.
  fixedDisk.image = path::Join(machine.folder, fixed.fileName);
  const std::string bootFolder = PartitionFolder(fixedDisk, kAlign * 512);
  if (boot == MachineBoot::Uefi) {
    const std::string bootDir = path::Join(bootFolder, "EFI\\Microsoft\\Boot");
    MakeFolders(bootDir);
    machine.systemStore = path::Join(bootDir, "BCD");
    if (!WriteText(machine.systemStore, MachineStore(VolumeDevice(0, 1), "\\EFI\\Microsoft\\Boot\\bootmgfw.efi",
                                                     windowsDrive, ".efi", "Windows 10")) ||
        !WriteText(path::Join(bootDir, "bootmgfw.efi"), "MZ simulated Windows Boot Manager (EFI)\r\n"))
      return false;
  } else if (boot == MachineBoot::Bios7) {
    MakeFolders(path::Join(bootFolder, "Boot"));
    machine.systemStore = path::Join(bootFolder, "Boot\\BCD");
    if (!WriteText(machine.systemStore, MachineStore(VolumeDevice(0, 1), "", windowsDrive, ".exe", "Windows 7")) ||
        !WriteText(path::Join(bootFolder, "bootmgr"), "simulated Windows Boot Manager\r\n"))
      return false;
  } else {
    // The mark is in all three files, so a later build can replace leftovers. A host file of the
    // same name without the mark makes the build fail and stays untouched.
    const std::string mark = std::string("; ") + kOwnMark + ": removed with the machine.\r\n";
    if (!WriteOwnFile(machine, windowsRoot + "boot.ini",
                      mark +
                          "[boot loader]\r\ntimeout=30\r\ndefault=multi(0)disk(0)rdisk(0)partition(1)\\WINDOWS\r\n"
                          "[operating systems]\r\nmulti(0)disk(0)rdisk(0)partition(1)\\WINDOWS="
                          "\"Microsoft Windows XP Professional\" /fastdetect\r\n") ||
        !WriteOwnFile(machine, windowsRoot + "NTDETECT.COM", std::string(kOwnMark) + ": NTDETECT.COM\r\n") ||
        !WriteOwnFile(machine, windowsRoot + "ntldr", std::string(kOwnMark) + ": ntldr\r\n"))
      return false;
  }
  // The NTLDR machine has no BCD, so its manifest gets no SystemStore key.
  if (!machine.systemStore.empty() &&
      !Files().IniWrite(machine.manifest, kMachineSection, "SystemStore", machine.systemStore))
    return false;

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
  // The sticks come after the fixed disk, so their letters are picked after the data partition's.
  if (!stick(1, "disk1-stick8g.img", kStick8GB, "Kingston", "DataTraveler 3.0", "KINGSTON")) return false;
  if (withSmallSticks) {
    if (!stick(2, "disk2-stick2g.img", kStick2GB, "SanDisk", "Cruzer Blade", "SANDISK")) return false;
    if (!stick(3, "disk3-stick3g8.img", kStick38GB, "Generic", "Flash Disk", "UDISK")) return false;
  }
  return true;
}

// Also works with a struct that holds only the folder, for a machine another process made. The
// manifest and the partition folders are read before the tree is deleted, because they tell which
// files and letters to release.
void RemoveSimulatedMachine(SimulatedMachine& machine) {
  // Files made outside the folder: those the machine knows and those its
  // manifest lists (a machine made by another process).
  std::vector<std::string> created = machine.created;
  if (!machine.folder.empty()) {
    const std::string manifest = machine.manifest.empty() ? path::Join(machine.folder, "disks.ini") : machine.manifest;
    // A file may now be listed twice; the second time it no longer exists and is skipped.
    for (const auto& file : ReadMachineSection(manifest).created) created.push_back(file);
  }
  for (const auto& file : created)
    if (Files().FileExists(file)) {
      // Windows refuses to delete a read-only file, so the attribute is cleared first.
      if (const auto attributes = Files().Attributes(file); attributes && (*attributes & platform::kAttrReadOnly))
        Files().SetAttributes(file, *attributes & ~platform::kAttrReadOnly);
      Files().RemoveFile(file);
    }
  machine.created.clear();
  auto& disks = platform::Disks();
  for (const auto& letter : machine.letters) disks.UnmapFolderLetter(letter);
  machine.letters.clear();
  // Letters the tools gave partitions later (the tools assign them too) stand
  // for partition folders of the machine: release them as well.
  if (!machine.folder.empty()) {
    std::vector<std::string> partitionFolders;
    // Only folders under the images' .parts are collected. The Windows drive is an override
    // outside them, so its letter finds no match below.
    for (const auto& parts : platform::Files().List(path::IncludeTrailingDelimiter(machine.folder), "*.parts")) {
      if (!parts.IsDir()) continue;
      const std::string base = path::Join(machine.folder, parts.name) + "\\";
      for (const auto& entry : platform::Files().List(base, "*"))
        if (entry.IsDir() && entry.name != "." && entry.name != "..") partitionFolders.push_back(base + entry.name);
    }
    for (char l = 'D'; l <= 'Y' && !partitionFolders.empty(); ++l) {
      const std::string letter = std::string(1, l) + ":";
      // Skips letters that lead to no folder, so SameFolder is asked only about those in use.
      if (!platform::Files().DirExists(letter + "\\")) continue;
      for (const auto& folder : partitionFolders) {
        if (disks.SameFolder(letter + "\\", folder)) {
          disks.UnmapFolderLetter(letter);
          break;
        }
      }
    }
  }
  // Comes last, once the letters no longer stand for folders inside the tree. An empty folder name
  // deletes nothing.
  if (!machine.folder.empty()) DeleteTree(machine.folder);
}

}  // namespace vbx::disk
