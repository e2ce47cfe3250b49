// The boot-area driver against the fbinst stand-in on a simulated machine.
#include <memory>

#include "payload/PayloadDigest.h"
#include "payload/PayloadMembers.h"
#include "core/AppConfig.h"
#include "core/Runner.h"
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
    // A fatal assertion inside a called function returns only from that function, so SetUp has to
    // ask whether one failed; otherwise it would go on with a half-prepared machine.
    if (HasFatalFailure()) return;
    TrustTool("fbinst.exe");
    if (HasFatalFailure()) return;
    fb_ = std::make_unique<disk::TFbinstClass>(*config_);
  }
  void TearDown() override {
    // The driver was built from the inherited config_, so it is released before the base class
    // tears down.
    fb_.reset();
    SimulatedMachineTest::TearDown();
  }

  std::vector<uint64_t> Starts() {
    std::vector<uint64_t> starts;
    auto parts = disk::ReadSimulatedPartitions(stick_);
    // Offsets are in bytes. An unreadable table gives an empty list, just as a disk without
    // partitions does.
    if (parts)
      for (const auto& p : *parts) starts.push_back(p.entry.Start());
    return starts;
  }

  std::unique_ptr<disk::TFbinstClass> fb_;
};

TEST_F(FbinstWin32, BootAreaLifecycle) {
  auto& fb = *fb_;
  // Starts at 1 so that the zero expected below proves a failed call resets the size instead of
  // leaving it alone.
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
  // AddMenu was given no name for the area, yet the text comes back under fb.cfg: the menu is
  // stored by that name, whatever the local file is called.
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
  // Writing starts at offset 0 of the newly opened file, so this damages the first eight bytes of
  // sector 0 and leaves the partition table near its end intact.
  WriteFile(h, "\0\0\0\0\0\0\0\0", 8, &written, nullptr);
  // The handle shares reading only, so it has to be closed before another process can open the
  // image for writing.
  CloseHandle(h);
  std::string info;
  EXPECT_TRUE(fb.Info(2, info)) << fb.LastError;
  // Counted in 512-byte sectors: 16384 * 512 bytes are the 8 MiB of the primary area.
  EXPECT_NE(info.find("primary data size: 16384"), std::string::npos) << info;

  // Back to a plain drive.
  EXPECT_TRUE(fb.FormatRaw(2)) << fb.LastError;
  EXPECT_EQ(Starts(), (std::vector<uint64_t>{kMiB}));
  EXPECT_FALSE(fb.GetDataSize(2, bytes));
  EXPECT_EQ(fb.LastError, "fb mbr not initialized");
}

// Each data area holds only its size: a file that does not fit the room left
// in its area is refused by the tool, and the driver, knowing the sizes, does
// not run the tool for it at all.
TEST_F(FbinstWin32, BootAreaRoom) {
  auto& fb = *fb_;
  ASSERT_TRUE(fb.Format(2, false, true, false, 1)) << fb.LastError;  // primary 8M, extended 1M
  const auto file = [&](const std::string& name, size_t bytes) {
    WriteFileBytes(In(name), std::string(bytes, 'x'));
    return In(name);
  };
  const std::string k600 = file("600k", 600 * 1024), k500 = file("500k", 500 * 1024),
                    k400 = file("400k", 400 * 1024), m8 = file("8m", 8 * kMiB), one = file("1", 1);

  // The stand-in itself, run directly.
  struct Step {
    std::string arguments;
    bool fits;
  } steps[] = {
      {"add \"x/a\" \"" + k600 + "\" --extended", true},    // 1200 of 2048 sectors
      {"add \"x/b\" \"" + k500 + "\" --extended", false},   // 1000 more do not fit
      {"add \"x/a\" \"" + k500 + "\" --extended", true},    // the same name gives its room back
      {"add \"x/b\" \"" + k500 + "\" --extended", true},    // 2000 of 2048
      {"add \"x/c\" \"" + one + "\" --extended", true},     // 2001
      {"add \"x/d\" \"" + k400 + "\" --extended", false},
      {"remove \"x/b\"", true},
      {"add \"x/d\" \"" + k400 + "\" --extended", true},    // 1801
      {"add \"x/m\" \"" + m8 + "\"", true},                 // the whole primary area
      {"add-menu fb.cfg \"" + one + "\"", false},
      {"remove \"x/m\"", true},
      {"add-menu fb.cfg \"" + one + "\"", true},
  };
  // The steps are cumulative, so their order matters. Files take whole 512-byte sectors: 600 KiB
  // is 1200, 500 KiB 1000, 400 KiB 800 and one byte 1. The first try at x/d would reach 2001 + 800
  // = 2801 of 2048; removing x/b leaves 1001, and the same file then brings the total to 1801.
  for (const Step& step : steps) {
    std::string output;
    // RunCaptured has to return true for refused steps as well, so the verdict is taken from the
    // printed text.
    ASSERT_TRUE(RunCaptured("\"" + fb.ToolPath + "\" (hd2) " + step.arguments, output, ""));
    const bool refused = output.find("not enough room") != std::string::npos;
    EXPECT_EQ(refused, !step.fits) << step.arguments << ": " << output;
    if (step.fits) {
      EXPECT_EQ(output.find("error"), std::string::npos) << step.arguments << ": " << output;
    }
  }
  EXPECT_EQ(ReadFileBytes(stick_.image + ".fbarea\\x\\a").size(), 500u * 1024);

  // The driver: after its own format it knows the room and keeps count.
  ASSERT_TRUE(fb.Format(2, false, true, false, 1)) << fb.LastError;
  EXPECT_TRUE(fb.AddFile(2, k600, true, "VORI\\a.iso")) << fb.LastError;
  SetEnvironmentVariableW(L"VBX_STANDIN_MODE", L"fail");  // a run of the tool would fail
  EXPECT_FALSE(fb.AddFile(2, k500, true, "VORI\\b.iso"));
  // Of the 2048 extended sectors k600 takes 1200, and the 848 left are 434176 bytes. Had the tool
  // been started, its own failure text would stand here.
  EXPECT_EQ(fb.LastError, std::string("Not enough room in the boot area") +
                              ": VORI\\b.iso needs 512000 bytes, 434176 bytes are free");
  SetEnvironmentVariableW(L"VBX_STANDIN_MODE", nullptr);
  // Succeeds only if VORI/a.iso and VORI\a.iso count as one name and the old 1200 sectors are
  // given back first; as a second file it would need 2200 of 2048.
  EXPECT_TRUE(fb.AddFile(2, k500, true, "VORI/a.iso")) << "replaces the file of that name";
  EXPECT_TRUE(fb.AddFile(2, k500, true, "VORI/b.iso")) << fb.LastError;
  EXPECT_TRUE(fb.AddMenu(2, one)) << fb.LastError;
  // m8 needs 16384 sectors, the whole primary area, and the menu leaves 16383.
  EXPECT_FALSE(fb.AddFile(2, m8, false, "VORI/m")) << "the menu takes a sector of the primary area";
  EXPECT_NE(fb.LastError.find("Not enough room in the boot area"), std::string::npos) << fb.LastError;
  EXPECT_TRUE(fb.RemoveFile(2, "VORI/b.iso")) << fb.LastError;
  EXPECT_TRUE(fb.AddFile(2, k400, true, "VORI/c.iso")) << fb.LastError;
  EXPECT_TRUE(fb.Clear(2)) << fb.LastError;
  // Fits now because Clear also took the menu's sector out of the driver's count.
  EXPECT_TRUE(fb.AddFile(2, m8, false, "VORI/m")) << fb.LastError;

  // A driver that did not make the area learns its sizes from info; what the
  // area holds is then the tool's to judge.
  disk::TFbinstClass other(*config_);
  uint32_t bytes = 0;
  ASSERT_TRUE(other.GetDataSize(2, bytes)) << other.LastError;
  SetEnvironmentVariableW(L"VBX_STANDIN_MODE", L"fail");
  EXPECT_FALSE(other.AddFile(2, file("2m", 2 * kMiB), true, "VORI/huge.iso"));
  // The capital N marks the driver's own message, found at position 0; the tool writes "not enough
  // room" in lower case, as expected further down.
  EXPECT_EQ(other.LastError.rfind("Not enough room in the boot area", 0), 0u) << other.LastError;
  SetEnvironmentVariableW(L"VBX_STANDIN_MODE", nullptr);
  EXPECT_FALSE(other.AddFile(2, one, false, "VORI/more")) << "the tool finds the primary area full";
  EXPECT_NE(other.LastError.find("not enough room"), std::string::npos) << other.LastError;
}

TEST_F(FbinstWin32, ToolFailures) {
  auto& fb = *fb_;
  SetEnvironmentVariableW(L"VBX_STANDIN_MODE", L"locked");
  EXPECT_FALSE(fb.Format(2, true, true, true, 0));
  EXPECT_TRUE(fb.DiskLocked) << fb.LastError;
  EXPECT_EQ(Starts(), (std::vector<uint64_t>{kMiB})) << "nothing written";

  SetEnvironmentVariableW(L"VBX_STANDIN_MODE", L"fail");
  EXPECT_FALSE(fb.Clear(2));
  // The flag describes the latest call: the locked run set it, and this other kind of failure has
  // to clear it.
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
