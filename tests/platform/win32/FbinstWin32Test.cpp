// The boot-area driver against the fbinst stand-in on a simulated machine.
#include <memory>

#include "boot/PayloadDigest.h"
#include "boot/PayloadMembers.h"
#include "core/AppConfig.h"
#include "disk/FbinstClass.h"
#include "disk/SimulatedDisks.h"
#include "disk/SimulatedMachine.h"
#include "platform/win32/SimulatedMachineTestSupport.h"

namespace vbx::testing {
namespace {

constexpr uint64_t kMiB = 1024 * 1024;

class FbinstWin32 : public SimulatedMachineTest {
 protected:
  FbinstWin32() : SimulatedMachineTest(2, true) {}

  void SetUp() override {
    SimulatedMachineTest::SetUp();
    if (HasFatalFailure()) return;
    TrustTool("fbinst.exe");
    if (HasFatalFailure()) return;
    fb_ = std::make_unique<disk::TFbinstClass>(*config_);
  }
  void TearDown() override {
    fb_.reset();
    SimulatedMachineTest::TearDown();
  }

  std::vector<uint64_t> Starts() {
    std::vector<uint64_t> starts;
    auto parts = disk::ReadSimulatedPartitions(stick_);
    if (parts)
      for (const auto& p : *parts) starts.push_back(p.entry.Start());
    return starts;
  }

  std::unique_ptr<disk::TFbinstClass> fb_;
};

TEST_F(FbinstWin32, BootAreaLifecycle) {
  auto& fb = *fb_;
  uint32_t bytes = 1;
  EXPECT_FALSE(fb.GetDataSize(2, bytes)) << "a plain stick has no boot area";
  EXPECT_EQ(fb.LastError, "fb mbr not initialized");
  EXPECT_EQ(bytes, 0u);

  ASSERT_TRUE(fb.Format(2, false, true, false, 16)) << fb.LastError;
  EXPECT_EQ(Starts(), (std::vector<uint64_t>{24 * kMiB})) << "data partition behind 8M + 16M";
  ASSERT_TRUE(fb.GetDataSize(2, bytes)) << fb.LastError;
  EXPECT_EQ(bytes, 24 * kMiB);

  const std::string local = In("10PEx64.iso");
  WriteFileBytes(local, "a PE image");
  EXPECT_TRUE(fb.AddFile(2, local, false, "VORI\\10PEx64.iso")) << fb.LastError;
  EXPECT_TRUE(fb.AddFile(2, local, true, "VORI/big.iso")) << fb.LastError;
  EXPECT_EQ(ReadFileBytes(stick_.image + ".fbarea\\VORI\\10PEx64.iso"), "a PE image");
  const std::string menu = In("Fbinst.menu");
  WriteFileBytes(menu, "menu text");
  EXPECT_TRUE(fb.AddMenu(2, menu)) << fb.LastError;
  EXPECT_TRUE(fb.Load(2, "fb.cfg")) << fb.LastError;
  EXPECT_TRUE(fb.ExportFile(2, "fb.cfg", In("out.cfg"))) << fb.LastError;
  EXPECT_EQ(ReadFileBytes(In("out.cfg")), "menu text");
  EXPECT_TRUE(fb.RemoveFile(2, "VORI/big.iso")) << fb.LastError;
  EXPECT_FALSE(fb.RemoveFile(2, "VORI/big.iso"));
  EXPECT_NE(fb.LastError.find("file not found"), std::string::npos) << fb.LastError;
  EXPECT_FALSE(fb.AddFile(2, In("absent.iso"), false, "VORI/x.iso"));
  EXPECT_NE(fb.LastError.find("error:"), std::string::npos) << fb.LastError;
  EXPECT_TRUE(fb.Clear(2)) << fb.LastError;
  EXPECT_EQ(ReadFileBytes(stick_.image + ".fbarea\\VORI\\10PEx64.iso"), "<missing>");

  // A damaged boot-area MBR is restored once by Info.
  HANDLE h = CreateFileW(win32::Widen(stick_.image).c_str(), GENERIC_WRITE, FILE_SHARE_READ, nullptr,
                         OPEN_EXISTING, 0, nullptr);
  ASSERT_NE(h, INVALID_HANDLE_VALUE);
  DWORD written = 0;
  WriteFile(h, "\0\0\0\0\0\0\0\0", 8, &written, nullptr);
  CloseHandle(h);
  std::string info;
  EXPECT_TRUE(fb.Info(2, info)) << fb.LastError;
  EXPECT_NE(info.find("primary data size: 16384"), std::string::npos) << info;

  // Back to a plain drive.
  EXPECT_TRUE(fb.FormatRaw(2)) << fb.LastError;
  EXPECT_EQ(Starts(), (std::vector<uint64_t>{kMiB}));
  EXPECT_FALSE(fb.GetDataSize(2, bytes));
  EXPECT_EQ(fb.LastError, "fb mbr not initialized");
}

TEST_F(FbinstWin32, ToolFailures) {
  auto& fb = *fb_;
  SetEnvironmentVariableW(L"VBX_STANDIN_MODE", L"locked");
  EXPECT_FALSE(fb.Format(2, true, true, true, 0));
  EXPECT_TRUE(fb.DiskLocked) << fb.LastError;
  EXPECT_EQ(Starts(), (std::vector<uint64_t>{kMiB})) << "nothing written";

  SetEnvironmentVariableW(L"VBX_STANDIN_MODE", L"fail");
  EXPECT_FALSE(fb.Clear(2));
  EXPECT_FALSE(fb.DiskLocked);
  EXPECT_EQ(fb.LastError, "fbinst: error: told to fail\r\n");

  SetEnvironmentVariableW(L"VBX_STANDIN_MODE", L"junk");
  EXPECT_FALSE(fb.AddFile(2, In("x"), false, "x"));
  EXPECT_NE(fb.LastError.find("garbage"), std::string::npos);

  SetEnvironmentVariableW(L"VBX_STANDIN_MODE", L"flood");
  std::string info;
  EXPECT_FALSE(fb.Info(2, info));
  EXPECT_EQ(fb.LastError.size(), 65535u) << "capture keeps the first 64 KiB";

  SetEnvironmentVariableW(L"VBX_STANDIN_MODE", nullptr);
  // A disk the manifest does not list.
  EXPECT_FALSE(fb.Clear(9));
  EXPECT_NE(fb.LastError.find("no disk 9"), std::string::npos) << fb.LastError;
}

}  // namespace
}  // namespace vbx::testing
