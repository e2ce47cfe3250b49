// Makes simulated disks: sparse image files with real partition tables and
// volume boot sectors, a folder per partition, drive letters for the folders,
// and the manifest that lists them. The base of the end-to-end tests and the
// demo; stand-in tools change the same images and folders afterwards.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "disk/DiskStructures.h"

namespace vbx::disk {

struct SimulatedPartitionPlan {
  uint64_t sizeMiB = 0;           // 0: the rest of the disk
  std::string fileSystem;         // "FAT32", "NTFS", "exFAT" or empty (unformatted)
  std::string label;
  uint8_t mbrType = 0x0C;         // MBR disks
  Guid gptType = gpt_type::kBasicData;  // GPT disks
  bool active = false;
  bool wantsLetter = false;       // give the folder a free drive letter
  std::string folder;             // empty: image + ".parts\" + start offset
  // A text in the boot code of the volume boot sector, as a system partition's
  // loader messages are ("BOOTMGR is missing", "NTLDR is missing").
  std::string bootMessage;
};

struct SimulatedDiskPlan {
  int number = 0;
  std::string fileName;           // inside the machine's folder
  uint64_t size = 0;              // bytes
  std::string vendor, product, serial;
  uint32_t busType = kBusUsb;
  bool removable = true;
  bool gpt = false;
  std::vector<SimulatedPartitionPlan> partitions;
};

struct SimulatedMachine {
  std::string folder;                // holds the images, their folders and the manifest
  std::string manifest;              // the file VBX_SIMULATED_DISKS names
  std::vector<std::string> letters;  // letters given to partition folders
  std::string dataLetter;            // the fixed disk's data partition ("W:"); empty without one
  std::string systemStore;           // the computer's BCD store; empty without one
  std::vector<std::string> created;  // files made outside the folder (the Windows drive's root)
};

// How the simulated computer boots: the layout of its fixed disk 0 and its
// own boot configuration.
enum class MachineBoot {
  // GPT: EFI system partition (EFI\Microsoft\Boot\BCD, bootmgfw.efi),
  // Microsoft reserved, Windows.
  Uefi,
  // MBR, Windows 7 on BIOS: the active 100 MiB "System Reserved" partition
  // (bootmgr, Boot\BCD; its boot sector names BOOTMGR), then Windows.
  Bios7,
  // MBR, Windows XP: the active Windows partition, whose root holds boot.ini,
  // NTDETECT.COM and ntldr; no BCD store anywhere.
  WindowsXp,
};

// Writes one disk: the sparse image (partitions 1 MiB aligned), its folders and
// letters, and its manifest section. False when a file or letter could not be made.
bool AddSimulatedDisk(SimulatedMachine& machine, const SimulatedDiskPlan& plan);

// The standard test machine in `folder`: disk 0 a fixed 64 GiB disk laid out
// for the boot kind (by default the UEFI GPT disk: EFI, Microsoft reserved,
// and the Windows partition shown as the Windows drive), disk 1 an 8 GB USB
// stick with one FAT32 partition that has a letter; optionally disk 2 a 2 GB
// stick and disk 3 a 3.8 GB stick. The boot files are written as the system
// keeps them; the manifest's [Machine] section names the BCD store and the
// files made outside the folder.
// withData: the fixed disk also carries a lettered NTFS data partition after
// a 32 GiB Windows partition (the drive a store of restore points goes to);
// its letter is machine.dataLetter.
bool MakeSimulatedMachine(const std::string& folder, bool withSmallSticks, SimulatedMachine& machine,
                          MachineBoot boot = MachineBoot::Uefi, bool withData = false);

// Releases the machine's letters, deletes the files it made outside its
// folder (as the manifest lists them) and deletes its folder.
void RemoveSimulatedMachine(SimulatedMachine& machine);

// Typical sizes of the standard sticks, in bytes.
inline constexpr uint64_t kStick8GB = 15633408ull * 512;
inline constexpr uint64_t kStick2GB = 3915776ull * 512;
inline constexpr uint64_t kStick38GB = 7579008ull * 512;

}  // namespace vbx::disk
