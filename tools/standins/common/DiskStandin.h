// Shared pieces of the disk tool stand-ins: the test's orders (VBX_STANDIN_MODE),
// printing, and the simulated disk a tool addresses by its number.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "disk/PartitionTable.h"
#include "disk/SimulatedDisks.h"
#include "StandinArgs.h"

namespace vbx::standin {

// Starts a tool: installs the Win32 platform (the disk code reads images
// through it), then carries out VBX_STANDIN_MODE before the tool's work:
//   fail  - prints "<tool>: error: told to fail" and exits with 1
//   hang  - never ends
//   junk  - prints a line of junk and exits with 0
//   flood - prints 70,000 bytes and exits with 0
//   dots-then-error - prints 70,000 progress dots, then "<tool>: error: told
//           to fail after the dots", and exits with 0
//   dots-exit-1 - prints 70,000 progress dots and exits with 1
// Any other value (or none) returns and the tool goes on.
void Start(const std::string& tool);

// The mode text (lower case); empty when none.
std::string Mode();

// The simulated disk of that number; nullopt (with a reason) when the manifest
// is not set or does not list it.
std::optional<disk::SimulatedDisk> DiskOfNumber(int number, std::string& reason);

// Writes into the image like a write to the device: refused whole when it
// would reach past the end of the disk (the image never grows).
bool WriteImageBytes(const std::string& image, uint64_t offset, const std::string& bytes);

// Makes the folder and every folder above it.
bool MakeFolders(const std::string& folder);
// Deletes what the folder holds (the folder stays, or is made).
bool EmptyFolder(const std::string& folder);

bool CopyOneFile(const std::string& from, const std::string& to);
bool FileThere(const std::string& file);

// Lays out the disk as one FAT32 partition from `startLba` to the end: a fresh
// MBR (with `bootCode` bytes placed at the start of the code area), the
// partition's boot sector, and an empty partition folder.
bool WriteSingleFat32(const disk::SimulatedDisk& disk, uint64_t startLba, const std::string& bootCode);

// The MBR's four slots in table order (empty slots left out); nullopt, with
// the reason, when the image has no MBR signature, is a GPT disk, or holds a
// table that is not consistent (entries past the end of the disk, overlapping
// entries ...): a tool does not work from a table it cannot trust.
std::optional<std::vector<disk::MbrPartition>> ReadMbrSlots(const std::string& image,
                                                            std::string* reason = nullptr);
// Rewrites the table with these primaries (in slot order), keeping the boot
// code and the disk signature. Refused (nothing written) when an entry would
// reach past the end of the disk or overlap another.
bool WriteMbrSlots(const std::string& image, const std::vector<disk::MbrPartition>& slots);
// Writes the boot sector of a fresh file system at the partition's start,
// empties the partition's folder and writes its label.
bool FormatPartitionArea(const disk::SimulatedDisk& disk, const disk::MbrPartition& partition,
                         const std::string& fileSystem, const std::string& label);

}  // namespace vbx::standin
