// A test fixture with a simulated machine: the fixed disk and the sticks,
// listed through VBX_SIMULATED_DISKS, the stand-in tools trusted, and a
// configuration to hand to the drivers. Tests with simulated machines take
// turns (the drive letters of the prefix are shared between test processes).
#pragma once

#include <memory>

#include "boot/PayloadDigest.h"
#include "boot/PayloadMembers.h"
#include "core/AppConfig.h"
#include "disk/SimulatedDisks.h"
#include "disk/SimulatedMachine.h"
#include "platform/win32/Win32TestSupport.h"

namespace vbx::testing {

class SimulatedMachineTest : public Win32Test {
 protected:
  // stickNumber: the disk the test works on; extraSticks: the 2 GB and 3.8 GB sticks too.
  SimulatedMachineTest(int stickNumber, bool extraSticks)
      : stickNumber_(stickNumber), extraSticks_(extraSticks) {}

  void SetUp() override {
    Win32Test::SetUp();
    turn_ = CreateMutexW(nullptr, FALSE, L"VeltroboxSimulatedMachineTests");
    ASSERT_TRUE(turn_);
    WaitForSingleObject(turn_, INFINITE);
    ASSERT_TRUE(disk::MakeSimulatedMachine(In("sim"), extraSticks_, machine_));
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

  disk::SimulatedMachine machine_;
  disk::SimulatedDisk stick_;
  std::unique_ptr<TAppConfig> config_;

 private:
  const int stickNumber_;
  const bool extraSticks_;
  HANDLE turn_ = nullptr;
};

}  // namespace vbx::testing
