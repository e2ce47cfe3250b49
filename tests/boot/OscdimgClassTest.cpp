// The ISO mastering driver: tool choice, verification, the three command
// forms, the "Done." rule, and the recognition of ISO image files.
#include "boot/OscdimgClass.h"

#include <gtest/gtest.h>

#include <deque>
#include <string>
#include <vector>

#include "payload/PayloadTestSupport.h"

namespace vbx::testing {
namespace {

// Must be the folder TOscdimgClass derives from Config(). The closing delimiter lets the tests
// append a bare file name.
constexpr const char* kFolder = "C:\\VBX\\Data\\Bin\\Oscdimg\\";

class OscdimgTest : public PayloadTest {
 protected:
  // Each process start takes the reply at the front of the queue, so a test queues its replies in
  // the order of its calls. A start that finds the queue empty gets a default FakeRun.
  OscdimgTest() {
    fake.processes.behaviour = [this](const platform::ProcessStart&) {
      fakes::FakeRun run;
      if (!replies.empty()) {
        run = replies.front();
        replies.pop_front();
      }
      return run;
    };
  }
  // Puts the tool and its boot images in place and lists their digests.
  void InstallTool(bool windows64 = true) {
    // Writing the good content again undoes what an earlier case broke, so this may be called
    // repeatedly within a test.
    for (const char* name : {windows64 ? kOscdimg64 : kOscdimg32, kEtfsBootName, kGrldrName,
                             kEfiBootName}) {
      fake.files.AddFile(std::string(kFolder) + name, std::string("content of ") + name);
      List(std::string(kFolder) + name);
    }
  }
  void Reply(const std::string& output) {
    fakes::FakeRun run;
    run.output = output;
    replies.push_back(run);
  }
  std::deque<fakes::FakeRun> replies;
};

TEST_F(OscdimgTest, ToolAndBootImagePaths) {
  TOscdimgClass x64(Config(), true);
  EXPECT_EQ(x64.ToolPath, "C:\\VBX\\Data\\Bin\\Oscdimg\\oscdimg_amd64.exe");
  EXPECT_EQ(x64.EtfsBootPath, "C:\\VBX\\Data\\Bin\\Oscdimg\\etfsboot.com");
  EXPECT_EQ(x64.GrldrPath, "C:\\VBX\\Data\\Bin\\Oscdimg\\grldr");
  EXPECT_EQ(x64.EfiBootPath, "C:\\VBX\\Data\\Bin\\Oscdimg\\efisys.bin");
  TOscdimgClass x86(Config(), false);
  EXPECT_EQ(x86.ToolPath, "C:\\VBX\\Data\\Bin\\Oscdimg\\oscdimg_x86.exe");
  // This test program runs on 64-bit Windows or Linux x86-64: the 64-bit tool.
  TOscdimgClass running(Config());
  EXPECT_EQ(running.ToolPath, x64.ToolPath);
}

TEST_F(OscdimgTest, VerificationCoversToolBootSectorAndEfiImageInOrder) {
  InstallTool();
  struct Case {
    const char* broken;
    // Tampering with the tool, etfsboot.com or efisys.bin fails the check. The altered grldr still
    // passes, because VerifyTool leaves that file out.
    bool ok;
  } cases[] = {{nullptr, true}, {kOscdimg64, false}, {kEtfsBootName, false},
               {kEfiBootName, false}, {kGrldrName, true}};
  for (const auto& c : cases) {
    InstallTool();
    if (c.broken) fake.files.AddFile(std::string(kFolder) + c.broken, "tampered");
    TOscdimgClass tool(Config(), true);
    EXPECT_EQ(tool.VerifyTool(), c.ok) << (c.broken ? c.broken : "none");
    EXPECT_EQ(tool.LastError, c.ok ? "" : "File verify error");
  }
  // A failed verification runs nothing.
  InstallTool();
  // A missing file ends in the same error text as an altered one.
  fake.files.RemoveFile(std::string(kFolder) + kEfiBootName);
  TOscdimgClass tool(Config(), true);
  EXPECT_FALSE(tool.MakeIsoDual("C:\\T\\DUAL\\", "C:\\T\\grldr_cd.bin", kIsoLabel, "D:\\a.iso"));
  EXPECT_EQ(tool.LastError, "File verify error");
  EXPECT_TRUE(fake.processes.started.empty());
}

TEST_F(OscdimgTest, TheThreeCommandForms) {
  InstallTool();
  TOscdimgClass tool(Config(), true);
  const std::string t = "\"C:\\VBX\\Data\\Bin\\Oscdimg\\oscdimg_amd64.exe\"";
  const std::string f = "C:\\VBX\\Data\\Bin\\Oscdimg\\";
  for (int i = 0; i < 3; ++i) Reply("Scanning source tree\r\nDone.\r\n");
  // The source folder is given with a closing backslash but appears in the command without it.
  // Directly before the closing quote, a backslash would escape that quote when Windows programs
  // split their command line.
  EXPECT_TRUE(tool.MakeIsoNT5("C:\\T\\BIOS\\NT5\\", "C:\\T\\DUAL\\VORI\\03PE.iso", ""));
  EXPECT_TRUE(tool.MakeIsoNT6("C:\\T\\PE", "C:\\VORI\\10PE.iso", ""));
  EXPECT_TRUE(tool.MakeIsoDual("C:\\T\\DUAL\\", "C:\\T\\grldr_cd.bin", kIsoLabel, "D:\\a.iso"));
  ASSERT_EQ(fake.processes.started.size(), 3u);
  EXPECT_EQ(fake.processes.started[0].commandLine,
            t + " -m -o -h -n -b\"" + f + "grldr\" -l\"\" \"C:\\T\\BIOS\\NT5\" "
                "\"C:\\T\\DUAL\\VORI\\03PE.iso\"");
  EXPECT_EQ(fake.processes.started[1].commandLine,
            t + " -m -o -h -u1 -udfver102 -b\"" + f + "etfsboot.com\" -l\"\" \"C:\\T\\PE\" "
                "\"C:\\VORI\\10PE.iso\"");
  // The two boot entries differ in origin: the first names the boot file passed by the caller, the
  // second the efisys.bin in the tool folder.
  EXPECT_EQ(fake.processes.started[2].commandLine,
            t + " -h -m -o -d -g -c -n -bootdata:2#p0,e,b\"C:\\T\\grldr_cd.bin\"#pEF,e,b\"" + f +
                "efisys.bin\" -l\"青柚子U盘\" \"C:\\T\\DUAL\" \"D:\\a.iso\"");
  for (const auto& start : fake.processes.started) {
    EXPECT_EQ(start.showState, platform::kSwHide);
    EXPECT_TRUE(start.captureOutput);
  }
  // The folders of the images were made.
  EXPECT_TRUE(fake.files.DirExists("C:\\T\\DUAL\\VORI"));
  EXPECT_TRUE(fake.files.DirExists("C:\\VORI"));
}

TEST_F(OscdimgTest, OutputRule) {
  InstallTool();
  TOscdimgClass tool(Config(), true);
  // One line that reads "done." after trimming, in any case, means success, even with further
  // lines behind it. Otherwise the last line with text becomes the error, and output without text
  // gives an empty error.
  struct Case {
    std::string output;
    bool ok;
    std::string error;
  } cases[] = {
      {"OSCDIMG 2.56\r\nScanning source tree\r\nDone.\r\n", true, ""},
      {"done.", true, ""},
      {"Writing\r\n  DONE.  \r\nWarning: something afterwards\r\n", true, ""},
      {"Scanning source tree\r\nERROR: Could not open boot sector file\r\n", false,
       "ERROR: Could not open boot sector file"},
      {"Done\r\n", false, "Done"},
      {"Done. but not alone", false, "Done. but not alone"},
      {"", false, ""},
      {"\r\n \r\n", false, ""},
  };
  for (const auto& c : cases) {
    // A preset error shows that a run which did start replaces the text, even with an empty one.
    tool.LastError = "previous";
    Reply(c.output);
    EXPECT_EQ(tool.MakeIsoNT6("C:\\T\\PE", "C:\\a.iso", ""), c.ok) << c.output;
    EXPECT_EQ(tool.LastError, c.error) << c.output;
  }
  // A tool that does not start keeps the previous error.
  tool.LastError = "previous";
  fakes::FakeRun fails;
  fails.startFails = true;
  replies.push_back(fails);
  EXPECT_FALSE(tool.MakeIsoNT5("C:\\T\\PE", "C:\\a.iso", ""));
  EXPECT_EQ(tool.LastError, "previous");
}

// ---------------------------------------------------------------- ISO recognition

std::string ImageWith(size_t size, size_t offset, const std::string& id) {
  std::string bytes(size, '\0');
  // An identifier that would run past the end is left out, and the image stays all zeros.
  if (offset + id.size() <= size) bytes.replace(offset, id.size(), id);
  return bytes;
}

TEST_F(OscdimgTest, IsoImagesAreRecognisedByTheirVolumeDescriptors) {
  // A sector has 2048 bytes and the identifier follows the descriptor's first byte: 16 * 2048 + 1
  // = 32769, 17 * 2048 + 1 = 34817 and 18 * 2048 + 1 = 36865. Five characters in sector 18 end at
  // 36870, the smallest size accepted. One byte less is refused even when sector 16 holds a valid
  // identifier.
  struct Case {
    const char* name;
    std::string content;
    bool iso;
  } cases[] = {
      {"CD001 in sector 16", ImageWith(40000, 32769, "CD001"), true},
      {"BEA01 in sector 17", ImageWith(40000, 34817, "BEA01"), true},
      {"CD001 in sector 18", ImageWith(40000, 36865, "CD001"), true},
      {"exactly the minimum", ImageWith(36870, 36865, "CD001"), true},
      {"36,869 bytes", ImageWith(36869, 32769, "CD001"), false},
      {"36,869 bytes, sector 17", ImageWith(36869, 34817, "BEA01"), false},
      {"wrong offset", ImageWith(40000, 32768, "CD001"), false},
      {"other identifier", ImageWith(40000, 32769, "CD002"), false},
      {"lower case", ImageWith(40000, 32769, "cd001"), false},
      {"empty", "", false},
  };
  for (const auto& c : cases) {
    fake.files.AddFile("C:\\img\\x.iso", c.content);
    EXPECT_EQ(IsIsoImage("C:\\img\\x.iso"), c.iso) << c.name;
  }
  // A file that is not there gives false rather than an exception.
  EXPECT_FALSE(IsIsoImage("C:\\img\\missing.iso"));
}

}  // namespace
}  // namespace vbx::testing
