// The disk tool stand-ins treat a simulated disk as a device: they do not work
// from a partition table the inventory refuses, and nothing they do writes
// past the end of the disk image or makes it grow.
#include <functional>
#include <memory>

#include "payload/PayloadMembers.h"
#include "core/AppConfig.h"
#include "disk/BooticeClass.h"
#include "disk/FbinstClass.h"
#include "disk/GDiskClass.h"
#include "disk/PartAssistClass.h"
#include "disk/PartitionTable.h"
#include "disk/SimulatedDisks.h"
#include "disk/SimulatedMachine.h"
#include "platform/win32/SimulatedMachineTestSupport.h"

namespace vbx::testing {
namespace {

class DiskStandinsWin32 : public SimulatedMachineTest {
 protected:
  DiskStandinsWin32() : SimulatedMachineTest(1, false) {}

  void SetUp() override {
    SimulatedMachineTest::SetUp();
    // A failed assertion leaves only the function it stands in, so SetUp has to ask whether the
    // base class, and below each TrustTool call, got through.
    if (HasFatalFailure()) return;
    for (const char* tool : {"GDisk32.exe", "BOOTICEx86.exe", "fbinst.exe"}) {
      TrustTool(tool);
      if (HasFatalFailure()) return;
    }
    // PartAssist is placed below the work folder and not among the tools named above. WorkDir is
    // set before the wrappers are made from the configuration.
    config_->WorkDir = In("work") + "\\";
    MakeDir("work");
    MakeDir("work\\PACMDforUSB");
    ASSERT_TRUE(CopyFileW(win32::Widen(path::Join(ExeDir(), "standins\\PartAssist.exe")).c_str(),
                          win32::Widen(In("work\\PACMDforUSB\\PartAssist.exe")).c_str(), FALSE));
    gdisk_ = std::make_unique<disk::TGDiskClass>(*config_);
    bootice_ = std::make_unique<disk::TBooticeClass>(*config_);
    fbinst_ = std::make_unique<disk::TFbinstClass>(*config_);
    pa_ = std::make_unique<disk::TPartAssistClass>(*config_);
  }
  void TearDown() override {
    pa_.reset();
    SimulatedMachineTest::TearDown();
  }

  // Reads the part of the disk that holds the partition table and the space up to a partition at 1
  // MiB. EXPECT is used because an ASSERT cannot stand in a function that returns a value.
  std::string FirstMiB() {
    std::string bytes;
    EXPECT_TRUE(disk::ReadImage(stick_.image, 0, 1024 * 1024, bytes));
    return bytes;
  }

  std::unique_ptr<disk::TGDiskClass> gdisk_;
  std::unique_ptr<disk::TBooticeClass> bootice_;
  std::unique_ptr<disk::TFbinstClass> fbinst_;
  std::unique_ptr<disk::TPartAssistClass> pa_;
};

TEST_F(DiskStandinsWin32, NoToolWorksFromAGarbageTableNorWritesPastTheEndOfTheDisk) {
  const uint64_t size = ImageBytes(stick_.image);
  // Byte 446 is where the four partition entries of an MBR begin.
  PokeImage(stick_.image, 446, GarbageEntries());
  ASSERT_FALSE(disk::ReadSimulatedPartitions(stick_)) << "the inventory refuses the table";
  // Taken after the garbage is written: the tools have to leave the bad table as it is, not repair
  // it.
  const std::string before = FirstMiB();

  // The calls are kept as functions so that each runs inside the loop, followed by its own checks.
  // A change to the disk is then reported under the name of the tool that made it.
  struct Case {
    const char* name;
    std::function<bool()> call;
  } cases[] = {
      {"GDisk32 data partition on the rest", [&] { return gdisk_->CreatePartition(1, 0, 0); }},
      {"GDisk32 data partition of 100 MiB", [&] { return gdisk_->CreatePartition(1, 100, 2); }},
      {"GDisk32 EFI partition", [&] { return gdisk_->CreateEfiPartition(1, 100); }},
      {"BOOTICE first partition", [&] { return bootice_->SetFirstPartition(1, 1); }},
      {"BOOTICE activate", [&] { return bootice_->ActivatePartition(1); }},
      {"PartAssist EFI partition", [&] { return pa_->CreateEfiPartition(1); }},
      {"PartAssist resize", [&] { return pa_->ResizePartition(1, 0, -100, 1); }},
      {"PartAssist extend", [&] { return pa_->ResizePartition(1, 1, 0, 2); }},
      {"PartAssist delete", [&] { return pa_->DeletePartition(1, 0); }},
      {"fbinst format keeping the partitions", [&] { return fbinst_->Format(1, false, false, false, 0); }},
  };
  for (const Case& c : cases) {
    // A refusal has to reach the caller as false; leaving the disk alone while reporting success
    // would not pass.
    EXPECT_FALSE(c.call()) << c.name;
    EXPECT_EQ(ImageBytes(stick_.image), size) << c.name;
    EXPECT_TRUE(FirstMiB() == before) << c.name << " changed the disk";
  }
  // GDisk32 deletes without its result being judged: it must still leave the table alone.
  gdisk_->DeletePartition(1, 1);
  EXPECT_TRUE(FirstMiB() == before);

  // Tools that write a new table do not read the old one.
  ASSERT_TRUE(fbinst_->Format(1, false, true, false, 64)) << fbinst_->LastError;
  auto parts = disk::ReadSimulatedPartitions(stick_);
  ASSERT_TRUE(parts);
  ASSERT_EQ(parts->size(), 1u);
  // The division and multiplication round the size down to whole sectors: a last piece shorter
  // than 512 bytes cannot belong to the partition.
  EXPECT_EQ(parts->front().entry.Start() + parts->front().entry.Length(), size / 512 * 512);
  // fbinst has just written a good table, so the garbage goes back in for WipeDisk to meet it as
  // well.
  PokeImage(stick_.image, 446, GarbageEntries());
  ASSERT_TRUE(gdisk_->WipeDisk(1)) << gdisk_->LastError;
  // The same call was refused in the first case above; after the wipe there is a usable table and
  // it must succeed.
  ASSERT_TRUE(gdisk_->CreatePartition(1, 0, 0)) << gdisk_->LastError;
  parts = disk::ReadSimulatedPartitions(stick_);
  ASSERT_TRUE(parts);
  ASSERT_EQ(parts->size(), 1u);
  // GDisk32 may end its partition short of the disk's end, so this asks for no more than the size,
  // where fbinst had to match it exactly.
  EXPECT_LE(parts->front().entry.Start() + parts->front().entry.Length(), size);
  EXPECT_EQ(ImageBytes(stick_.image), size);
}

}  // namespace
}  // namespace vbx::testing
