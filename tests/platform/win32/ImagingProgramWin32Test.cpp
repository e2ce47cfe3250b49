// The installed program with the stand-in tools: once its main window has
// asked for the start-up information, the imaging-tool check asks the shipped
// DISM (newer than the system's copy) for its help and its driver export.
#include <string>

#include "platform/win32/GuiTestSupport.h"
#include "platform/win32/ProgramConsoleTestSupport.h"

namespace vbx::testing {
namespace {

class ImagingProgramWin32 : public ProgramConsoleTest {
 protected:
  ImagingProgramWin32() : ProgramConsoleTest(1, false) {}
  void SetUp() override {
    ProgramConsoleTest::SetUp();
    log_ = In("standin.log");
    SetEnvironmentVariableW(L"VBX_STANDIN_LOG", win32::Widen(log_).c_str());
  }
  void TearDown() override {
    program.Stop();
    SetEnvironmentVariableW(L"VBX_STANDIN_LOG", nullptr);
    ProgramConsoleTest::TearDown();
  }
  bool Logged(const std::string& line) { return ReadFileBytes(log_).find(line + "\r\n") != std::string::npos; }

  std::string log_;
  TProgramUnderTest program;
};

TEST_F(ImagingProgramWin32, StartupChecksTheShippedDism) {
  ASSERT_TRUE(program.Start(program_ + "\\Veltrobox.exe")) << "the main window appears";
  EXPECT_TRUE(WaitFor([&] { return Logged("dism [/English] [/online] [/Export-Driver] [/?]"); }, 120000))
      << ReadFileBytes(log_);
  EXPECT_TRUE(Logged("dism [/English] [/?]"));
}

}  // namespace
}  // namespace vbx::testing
