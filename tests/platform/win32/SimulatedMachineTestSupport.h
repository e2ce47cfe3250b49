// A test fixture with a simulated machine: the fixed disk and the sticks,
// listed through VBX_SIMULATED_DISKS, the stand-in tools trusted, and a
// configuration to hand to the drivers. Tests with simulated machines take
// turns (the drive letters of the prefix are shared between test processes).
#pragma once

#include <memory>

#include "payload/PayloadDigest.h"
#include "payload/PayloadMembers.h"
#include "core/AppConfig.h"
#include "disk/SimulatedDisks.h"
#include "disk/SimulatedMachine.h"
#include "platform/win32/Win32TestSupport.h"

namespace vbx::testing {

class SimulatedMachineTest : public Win32Test {
 protected:
  // stickNumber: the disk the test works on; extraSticks: the 2 GB and 3.8 GB sticks too.
  // boot: how the simulated computer boots (its fixed disk's layout and boot files).
  SimulatedMachineTest(int stickNumber, bool extraSticks, disk::MachineBoot boot = disk::MachineBoot::Uefi)
      : stickNumber_(stickNumber), extraSticks_(extraSticks), boot_(boot) {}

  void SetUp() override {
    Win32Test::SetUp();
    turn_ = CreateMutexW(nullptr, FALSE, L"VeltroboxSimulatedMachineTests");
    ASSERT_TRUE(turn_);
    WaitForSingleObject(turn_, INFINITE);
    ASSERT_TRUE(disk::MakeSimulatedMachine(In("sim"), extraSticks_, machine_, boot_, withData_));
    SetEnvironmentVariableW(L"VBX_SIMULATED_DISKS", win32::Widen(machine_.manifest).c_str());
    for (auto& d : disk::ReadManifest(machine_.manifest))
      if (d.number == stickNumber_) stick_ = d;
    ASSERT_FALSE(stick_.image.empty());
    config_ = std::make_unique<TAppConfig>(std::make_unique<PayloadMembers>());
    config_->ToolDir = path::Join(ExeDir(), "standins") + "\\";
  }

  void TearDown() override {
    SetEnvironmentVariableW(L"VBX_STANDIN_MODE", nullptr);
    SetEnvironmentVariableW(L"VBX_SIMULATED_DISKS", nullptr);
    config_.reset();
    disk::RemoveSimulatedMachine(machine_);
    if (turn_) {
      ReleaseMutex(turn_);
      CloseHandle(turn_);
    }
    Win32Test::TearDown();
  }

  // Lists the stand-in's digest so that the driver's verification passes.
  void TrustTool(const std::string& name) {
    const std::string tool = config_->ToolDir + name;
    ASSERT_NE(GetFileAttributesW(win32::Widen(tool).c_str()), INVALID_FILE_ATTRIBUTES) << tool;
    config_->Hashes.Set(DigestKey(config_->ProgramDir, tool), FileDigest(tool));
  }

  // Puts these bytes over the image as they stand, whatever they mean.
  static void PokeImage(const std::string& image, uint64_t offset, const std::string& bytes) {
    HANDLE h = CreateFileW(win32::Widen(image).c_str(), GENERIC_WRITE, FILE_SHARE_READ | FILE_SHARE_WRITE, nullptr,
                           OPEN_EXISTING, 0, nullptr);
    ASSERT_NE(h, INVALID_HANDLE_VALUE) << image;
    LARGE_INTEGER at;
    at.QuadPart = static_cast<LONGLONG>(offset);
    DWORD written = 0;
    EXPECT_TRUE(SetFilePointerEx(h, at, nullptr, FILE_BEGIN) &&
                WriteFile(h, bytes.data(), static_cast<DWORD>(bytes.size()), &written, nullptr));
    CloseHandle(h);
  }
  static uint64_t ImageBytes(const std::string& image) {
    WIN32_FILE_ATTRIBUTE_DATA data{};
    GetFileAttributesExW(win32::Widen(image).c_str(), GetFileExInfoStandard, &data);
    return (static_cast<uint64_t>(data.nFileSizeHigh) << 32) | data.nFileSizeLow;
  }
  // Garbage over the four table entries of the stick's MBR (the boot mark
  // stays): two entries far past the end of the 8 GB stick, the first ending
  // at sector 0x1A1A1A1A (208.8 GiB), the second starting at 0xF0F0F0F0.
  static std::string GarbageEntries() {
    std::string entries(64, '\0');
    const auto put = [&](int slot, uint8_t type, uint32_t start, uint32_t count) {
      char* e = entries.data() + 16 * slot;
      e[1] = e[2] = e[3] = e[5] = e[6] = e[7] = '\x5A';
      e[4] = static_cast<char>(type);
      for (int i = 0; i < 4; ++i) {
        e[8 + i] = static_cast<char>(start >> (8 * i));
        e[12 + i] = static_cast<char>(count >> (8 * i));
      }
    };
    put(0, 0x0C, 0x0C0C0C0Cu, 0x0E0E0E0Eu);
    put(1, 0x83, 0xF0F0F0F0u, 0x01010101u);
    return entries;
  }

  disk::SimulatedMachine machine_;
  disk::SimulatedDisk stick_;
  std::unique_ptr<TAppConfig> config_;
  // Set by a test's constructor: the fixed disk gets a lettered data partition.
  bool withData_ = false;

 private:
  const int stickNumber_;
  const bool extraSticks_;
  const disk::MachineBoot boot_;
  HANDLE turn_ = nullptr;
};

}  // namespace vbx::testing
