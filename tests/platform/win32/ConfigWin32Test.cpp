// Configuration storage on real Windows calls: registry writes, INI files,
// the instance mutex, and the program's own version resource.
#include "core/AppConfig.h"
#include "core/Startup.h"
#include "platform/win32/Win32TestSupport.h"

namespace vbx::testing {
namespace {

// The tests drive the real Windows calls through the platform objects, with files placed under
// paths from In(). The fixture adds no state of its own to Win32Test.
class ConfigWin32 : public Win32Test {};

TEST_F(ConfigWin32, RegistryWriteRoundTrip) {
  using platform::RegRoot;
  auto& reg = platform::Registry();
  // Two levels below Software, so that the parent still has a sub-key when its deletion is first
  // tried.
  const std::string key = "Software\\VeltroboxTest\\Uninstall";
  ASSERT_TRUE(reg.CreateKey(RegRoot::CurrentUser, key, false));
  ASSERT_TRUE(reg.WriteString(RegRoot::CurrentUser, key, "DisplayName", "青柚子U盘启动装机工具", false));
  ASSERT_TRUE(reg.WriteDword(RegRoot::CurrentUser, key, "DisableCMD", 1, false));
  EXPECT_EQ(reg.ReadString(RegRoot::CurrentUser, key, "DisplayName", false), "青柚子U盘启动装机工具");
  EXPECT_EQ(reg.ReadDword(RegRoot::CurrentUser, key, "DisableCMD", false), 1u);
  // After the deletion the read must give nullopt, so a caller can tell an absent value from a
  // stored 0.
  ASSERT_TRUE(reg.DeleteValue(RegRoot::CurrentUser, key, "DisableCMD", false));
  EXPECT_EQ(reg.ReadDword(RegRoot::CurrentUser, key, "DisableCMD", false), std::nullopt);
  EXPECT_FALSE(reg.DeleteKey(RegRoot::CurrentUser, "Software\\VeltroboxTest", false))
      << "a key with sub-keys stays";
  // The child has to go first; with it gone, the same DeleteKey on the parent that failed above
  // succeeds.
  ASSERT_TRUE(reg.DeleteKey(RegRoot::CurrentUser, key, false));
  ASSERT_TRUE(reg.DeleteKey(RegRoot::CurrentUser, "Software\\VeltroboxTest", false));
  EXPECT_FALSE(reg.KeyExists(RegRoot::CurrentUser, "Software\\VeltroboxTest", false));
}

TEST_F(ConfigWin32, IniRoundTripAndAccessRules) {
  auto& fs = platform::Files();
  const std::string file = In("Data\\Config");
  // The folder is made on the first write.
  ASSERT_TRUE(WriteIniValue(file, "Config", "ISOFilePath", "D:\\青柚子ISO"));
  ASSERT_TRUE(WriteIniValue(file, "Config", "Empty", ""));
  EXPECT_EQ(fs.IniRead(file, "Config", "ISOFilePath"), "D:\\青柚子ISO");
  // Section and key names match without regard to case, while the value comes back as it was
  // written.
  EXPECT_EQ(fs.IniRead(file, "config", "isofilepath"), "D:\\青柚子ISO");
  EXPECT_EQ(fs.IniRead(file, "Config", "Empty"), "") << "empty is not absent";
  EXPECT_EQ(fs.IniRead(file, "Config", "Missing"), std::nullopt);
  // Two writes to the same section must give one section name, not one for each write.
  EXPECT_EQ(fs.IniSections(file), std::vector<std::string>{"Config"});

  // A read-only file is written all the same.
  SetFileAttributesW(win32::Widen(file).c_str(), FILE_ATTRIBUTE_READONLY);
  ASSERT_TRUE(WriteIniValue(file, "Config", "WinPEVer", "2"));
  EXPECT_EQ(fs.IniRead(file, "Config", "WinPEVer"), "2");

  // A path with ".." reads through a copy, and the copy is gone afterwards.
  MakeDir("sub");
  const std::string viaParent = In("sub\\..\\Data\\Config");
  // The copies are counted in the system's temp folder, which may already hold files of that
  // pattern. Comparing the counts before and after shows that the read left none of its own.
  const std::string temp = platform::Env().TempDir();
  std::vector<std::string> before, after;
  ListFiles(temp, before, "ini*.tmp");
  EXPECT_EQ(ReadIniValue(viaParent, "Config", "WinPEVer"), "2");
  ListFiles(temp, after, "ini*.tmp");
  EXPECT_EQ(after.size(), before.size());

  ASSERT_TRUE(fs.IniDeleteKey(file, "Config", "WinPEVer"));
  EXPECT_EQ(fs.IniRead(file, "Config", "WinPEVer"), std::nullopt);

  // An ANSI file (as older copies and other programs leave them) keeps its
  // values and takes one its code page cannot hold: it becomes UTF-16.
  const std::string ansi = In("Data\\Task.ini");
  // Plain bytes without a byte order mark, so Windows reads the file in the ANSI code page.
  WriteFileBytes(ansi, "[Task]\r\nTask=1\r\nFile=D:\\old.wim\r\n");
  ASSERT_TRUE(fs.IniWrite(ansi, "Task", "Index", "2"));
  // A byte order mark or two-byte characters would change these first six bytes.
  EXPECT_EQ(ReadFileBytes(ansi).substr(0, 6), "[Task]") << "a value that fits keeps the file as it was";
  const std::string chinese = "D:\\映像\\我的系统.wim";
  ASSERT_TRUE(fs.IniWrite(ansi, "Task", "File", chinese));
  // FF FE is the byte order mark of little-endian UTF-16. The values read below must survive the
  // conversion, including Task, which was never rewritten.
  EXPECT_EQ(ReadFileBytes(ansi).substr(0, 2), "\xFF\xFE");
  EXPECT_EQ(fs.IniRead(ansi, "Task", "File"), chinese);
  EXPECT_EQ(fs.IniRead(ansi, "Task", "Task"), "1");
  EXPECT_EQ(fs.IniRead(ansi, "Task", "Index"), "2");
  // No ".new" file may stay beside the INI file once the conversion is finished.
  EXPECT_EQ(GetFileAttributesW(win32::Widen(ansi + ".new").c_str()), INVALID_FILE_ATTRIBUTES);
}

TEST_F(ConfigWin32, InstanceMutexIsSeenTwice) {
  // Starts as true so that the EXPECT_FALSE below proves the call set it.
  bool existed = true;
  // The process id keeps two runs of the tests at the same time from meeting on one name.
  const std::string name = "{vbx-test-" + std::to_string(GetCurrentProcessId()) + "}";
  uintptr_t first = platform::Processes().CreateNamedMutex(name, existed);
  ASSERT_NE(first, 0u);
  EXPECT_FALSE(existed);
  uintptr_t second = platform::Processes().CreateNamedMutex(name, existed);
  EXPECT_TRUE(existed);
  // Windows keeps a named object while a handle to it is open, so both handles must be released
  // before the name is free again.
  platform::Processes().ReleaseNamedMutex(second);
  platform::Processes().ReleaseNamedMutex(first);
  // existed is still true from the second call; creating the mutex afresh must turn it back to
  // false.
  platform::Processes().ReleaseNamedMutex(platform::Processes().CreateNamedMutex(name, existed));
  EXPECT_FALSE(existed) << "released handles free the name";
}

TEST_F(ConfigWin32, ProgramVersionResource) {
  EXPECT_EQ(platform::Files().FileVersion(path::Join(ExeDir(), "Veltrobox.exe")), "1.0.0.0");
  // A program that yields no version gives an empty string, which callers can compare like any
  // other result.
  EXPECT_EQ(platform::Files().FileVersion(ChildPath()), "");
}

}  // namespace
}  // namespace vbx::testing
