/*
 * Runs TAppConfig, HashList and the helper functions around them against a simulated machine, so
 * that drives, files, registry, shell calls and process exits can be set up and inspected. The
 * fixture owns the FakePlatform and a PayloadLog, and RecordingPayload carries calls from the
 * configuration into that log. A test first arranges the machine and then calls Make, because
 * creation already reads the configuration file, the hash file, memory, firmware and the command
 * prompt policy. Destroying the object is part of what is tested too: it clears the work folder
 * and puts the policy back. Many tests loop over a table on one shared machine, so each round must
 * first undo what the round before left.
 */
#include "core/AppConfig.h"

#include <gtest/gtest.h>

#include <atomic>
#include <functional>
#include <memory>
#include <optional>
#include <stdexcept>
#include <string>
#include <thread>
#include <tuple>
#include <utility>
#include <vector>

#include "core/BuildSettings.h"
#include "core/FileHelpers.h"
#include "core/Path.h"
#include "core/ShellHelpers.h"
#include "fakes/FakePlatform.h"

namespace vbx {
namespace {

using platform::DriveType;
using platform::MessageIcon;
using platform::RegRoot;
using Strings = std::vector<std::string>;

// The 64-bit literal matters: 500 * kGiB, used for drive E:, does not fit into 32 bits.
constexpr uint64_t kGiB = 1ull << 30;
constexpr uint64_t kMiB = 1ull << 20;
constexpr const char* kProgram = "D:\\Tools\\Veltrobox.exe";
// The configuration and hash files have no extension and lie in the Data folder beside kProgram.
// These constants have to change together with it.
constexpr const char* kConfig = "D:\\Tools\\Data\\Config";
constexpr const char* kHash = "D:\\Tools\\Data\\Hash";
constexpr const char* kAppData = "C:\\Users\\Ann\\AppData\\Roaming";
constexpr const char* kPrograms = "C:\\ProgramData\\Microsoft\\Windows\\Start Menu\\Programs";
constexpr const char* kDesktop = "C:\\Users\\Public\\Desktop";
constexpr const char* kPolicyKey = "Software\\Policies\\Microsoft\\Windows\\System";
constexpr const char* kLink = "青柚子U盘启动装机工具.lnk";

// What the recording payload members saw, and how they behave.
struct PayloadLog {
  // The answer VerifyFile gives for any file. False makes the installed copy record its own
  // digest.
  bool verified = false;
  bool repairThrows = false;
  int repairs = 0;
  Strings recorded;
  std::vector<std::pair<std::string, std::string>> digestsSet;
  Strings cleared;
};

// Keeps a reference to the log, not a copy, so the log has to outlive the configuration that owns
// this object. The fixture ensures that by declaring the log before the configuration.
class RecordingPayload : public IPayloadMembers {
 public:
  explicit RecordingPayload(PayloadLog& log) : log_(log) {}
  std::string CreateWorkDir() override {
    // The folder is the same on each call, so that tests can spell out the paths below it.
    platform::Files().MakeDir("C:\\Temp\\work");
    return "C:\\Temp\\work\\";
  }
  void ClearWorkDir(const std::string& dir) override { log_.cleared.push_back(dir); }
  // Sets one known entry. Tests use it to see that the merge takes place without a hash file and
  // that it overrides an entry of the same name from the file.
  void MergeBuiltIns(HashList& list) override { list.Set("BuiltIn.7z", "B1"); }
  std::string FileDigest(const std::string& file) override { return FileDigestHex(file); }
  bool VerifyFile(TAppConfig&, const std::string&) override { return log_.verified; }
  void SetDigest(TAppConfig&, const std::string& file, const std::string& digest) override {
    log_.digestsSet.emplace_back(file, digest);
  }
  void RecordDigest(TAppConfig&, const std::string& file) override { log_.recorded.push_back(file); }
  void RepairToolFiles(TAppConfig&) override {
    // Counted before the throw, so a repair that fails still shows up as attempted.
    ++log_.repairs;
    if (log_.repairThrows) throw std::runtime_error("tool archive unreadable");
  }

 private:
  PayloadLog& log_;
};

// A machine with the Windows drive C:, two more fixed drives and the program
// in D:\Tools.
class AppConfigTest : public ::testing::Test {
 public:
  AppConfigTest() {
    os.env.programPath = kProgram;
    os.env.specialFolders = {{0x1A, kAppData}, {0x17, kPrograms}, {0x19, kDesktop}};
    // E: has the most free space of the three drives and is the data drive that the ChooseAppDir
    // cases expect.
    os.drives.Add('C', DriveType::Fixed, 50 * kGiB, 100 * kGiB);
    os.drives.Add('D', DriveType::Fixed, 100 * kGiB, 200 * kGiB);
    os.drives.Add('E', DriveType::Fixed, 300 * kGiB, 500 * kGiB);
    os.files.AddDir("D:\\");
    os.files.AddDir("E:\\");
    os.files.AddDir(kPrograms);
    os.files.AddDir(kDesktop);
    SetProgram(kProgram);
  }

  // Replaces the program file and its version together. Versions are keyed by the lower-case path,
  // hence the conversion; content and version serve as the reference for the copy and digest
  // tests.
  void SetProgram(const std::string& program, const std::string& content = "PROGRAM 2.1") {
    os.env.programPath = program;
    os.files.AddFile(program, content);
    os.files.versions[path::LowerAscii(program)] = "2.1.0.5";
  }
  // The "Config" section of the program folder's configuration file.
  void Config(const std::string& lines, const std::string& file = kConfig) {
    // Replaces the whole file, so keys from an earlier call do not survive.
    os.files.AddFile(file, "[Config]\r\n" + lines);
  }
  TAppConfig& Make() {
    // The new object is built before the one held here is destroyed. When a loop calls Make again,
    // the old destructor therefore runs after the new constructor. Tests that watch the effects of
    // destruction reset the pointer themselves first.
    config = std::make_unique<TAppConfig>(std::make_unique<RecordingPayload>(payload));
    return *config;
  }
  // Looks into the file itself rather than at the values held by the configuration. A missing key
  // gives nullopt, which is distinct from an empty value.
  std::optional<std::string> Stored(const std::string& file, const std::string& key) {
    return os.files.IniRead(file, "Config", key);
  }

  fakes::FakePlatform os;
  PayloadLog payload;
  std::unique_ptr<TAppConfig> config;  // destroyed before the platform
};

// ---------------------------------------------------------------- creation

TEST_F(AppConfigTest, CreationFillsTheFolderValues) {
  TAppConfig& c = Make();
  EXPECT_EQ(c.ProgramPath, kProgram);
  EXPECT_EQ(c.ProgramDir, "D:\\Tools\\");
  // Until SetAppDir or ChooseAppDir changes it, the installation folder is the program's own
  // folder.
  EXPECT_EQ(c.AppDir, "D:\\Tools\\");
  EXPECT_EQ(c.ConfigFile, kConfig);
  EXPECT_EQ(c.HashFile, kHash);
  EXPECT_EQ(c.WorkDir, "C:\\Temp\\work\\");
  EXPECT_EQ(c.UserDataDir, std::string(kAppData) + "\\Veltrobox\\");
  EXPECT_EQ(c.CustomDir, std::string(kAppData) + "\\Veltrobox\\Custom\\");
  EXPECT_EQ(c.ToolDir, "D:\\Tools\\Data\\Bin\\");
  EXPECT_EQ(c.PayloadDir, "D:\\Tools\\Data\\File\\");
  EXPECT_EQ(c.ExToolsImage, "D:\\Tools\\Data\\File\\ExTools.wim");
  EXPECT_EQ(c.DriverArchive, "D:\\Tools\\Data\\File\\Driver.7z");
  // These two lie in the work folder and so disappear with it, unlike the tool and payload folders
  // beside the program.
  EXPECT_EQ(c.PEToolsDir, "C:\\Temp\\work\\PETools\\");
  EXPECT_EQ(c.OtherDir, "C:\\Temp\\work\\Other\\");
  EXPECT_EQ(c.DesktopShortcut, std::string(kDesktop) + "\\" + kLink);
  EXPECT_EQ(c.ProgramsShortcut, std::string(kPrograms) + "\\" + kLink);
  // Stays empty until SetStoreRoot or ChooseAppDir fills it.
  EXPECT_EQ(c.StoreRoot, "");
  EXPECT_EQ(c.GrubLoaderName, "grvbx");
  EXPECT_STREQ(TAppConfig::BackupMarker, "\\Backup\\System\\Config.ini");
  EXPECT_STREQ(TAppConfig::UninstallKey,
               "SOFTWARE\\Microsoft\\Windows\\CurrentVersion\\Uninstall\\Veltrobox");
  EXPECT_EQ(c.FileVersion(), "2.1.0.5");
  EXPECT_TRUE(c.ShortcutsCurrent);
  EXPECT_FALSE(c.Silent);
  EXPECT_EQ(c.DefaultMode, 0);

  // The work folder goes with the object.
  config.reset();
  EXPECT_EQ(payload.cleared, Strings{"C:\\Temp\\work\\"});
}

TEST_F(AppConfigTest, ConfigAndHashFilesFollowAppDirWhileToolFoldersStay) {
  TAppConfig& c = Make();
  // Given without the closing delimiter, which SetAppDir adds. The derived file paths depend on
  // it.
  c.SetAppDir("E:\\Veltrobox");
  EXPECT_EQ(c.AppDir, "E:\\Veltrobox\\");
  EXPECT_EQ(c.ConfigFile, "E:\\Veltrobox\\Data\\Config");
  EXPECT_EQ(c.HashFile, "E:\\Veltrobox\\Data\\Hash");
  EXPECT_EQ(c.ToolDir, "D:\\Tools\\Data\\Bin\\");
  EXPECT_EQ(c.PayloadDir, "D:\\Tools\\Data\\File\\");
  EXPECT_TRUE(os.files.DirExists("E:\\Veltrobox"));  // made while looking for a blocking file
}

TEST_F(AppConfigTest, PlainPayloadMakesAPerRunFolderAndRemovesItAtTheEnd) {
  // The default constructor uses the real payload members instead of the recording ones, so the
  // folder name is not known in advance and only its position can be checked.
  config = std::make_unique<TAppConfig>();
  const std::string work = config->WorkDir;
  // Finding the prefix at position 0 is a test for "starts with".
  EXPECT_EQ(work.rfind("C:\\Temp\\", 0), 0u) << work;
  EXPECT_NE(work, "C:\\Temp\\");
  EXPECT_EQ(work.back(), '\\');
  EXPECT_TRUE(os.files.DirExists(work));
  config.reset();
  // The folder is removed through the shell, and its path is passed without the closing delimiter.
  EXPECT_EQ(os.shell.deletes, Strings{path::ExcludeTrailingDelimiter(work)});
}

TEST_F(AppConfigTest, HashListAndBranch) {
  struct Case {
    std::optional<std::string> hashFile;  // nullopt: no file
    std::string branch;
    bool branchMode;
  };
  // The branch is trimmed and its key is found in any case. When read from the file, it switches
  // branch mode on from three characters: "abc" does, while "xy", left after trimming "  xy ",
  // does not, although the text itself is kept in Branch.
  const Case cases[] = {
      {"\xEF\xBB\xBF" "Branch=abc\r\nSetup.7z=AA\r\n", "abc", true},  // mark skipped
      {"Branch=ab\r\nSetup.7z=AA\r\n", "ab", false},                    // two characters: off
      {"\xEF\xBB\xBF" "Setup.7z=AA\nbranch=  xyz \n", "xyz", true},     // trimmed, LF lines
      {"\xEF\xBB\xBF" "Setup.7z=AA\r\nBranch=  xy \r\n", "xy", false},
      {"Setup.7z=AA\r\n", "", false},
      {std::nullopt, "", false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.hashFile.value_or("<no file>"));
    os.files.RemoveFile(kHash);
    if (c.hashFile) os.files.AddFile(kHash, *c.hashFile);
    TAppConfig& made = Make();
    EXPECT_EQ(made.Branch, c.branch);
    EXPECT_EQ(made.BranchMode, c.branchMode);
    EXPECT_EQ(made.Hashes.Get("Setup.7z"), c.hashFile ? std::optional<std::string>("AA")
                                                      : std::nullopt);
    // Holds without a hash file as well: the built-in entries do not depend on one.
    EXPECT_EQ(made.Hashes.Get("BuiltIn.7z"), "B1");
  }
}

// Loading skips a byte order mark at the start of the text. An entry whose name begins with the
// same bytes could lose them when it is saved first, so such names have to survive the round trip.
// The last entry shows that only the first "=" separates name and value.
TEST(HashListTest, SavedEntriesReadBackUnchanged) {
  const std::string mark = "\xEF\xBB\xBF";
  struct Case {
    std::string name, value;
  } cases[] = {
      {"Setup.7z", "AA"},
      {mark + "Setup.7z", "AA"},  // a name that starts with the mark's bytes
      {mark + mark, ""},
      {"Branch", "{\"a\":\"=\"}"},
  };
  for (const auto& c : cases) {
    HashList list;
    list.Set(c.name, c.value);
    HashList back;
    back.LoadText(list.SaveText());
    EXPECT_EQ(back.Get(c.name), c.value) << c.name;
    EXPECT_EQ(back.Count(), 1u) << c.name;
    // Saving again must give the same text, so repeated load and save cycles do not let the file
    // grow.
    EXPECT_EQ(back.SaveText(), list.SaveText()) << c.name;
  }
}

// A task thread verifies a tool while others record digests (one rewriting
// the whole list, one setting an entry): the reader always finds its entry
// and no recorded entry is lost.
TEST(HashListThreads, ReadersAndWritersMeetWithoutLosingEntries) {
  HashList list;
  list.LoadText("Tool.exe=AA\r\n");
  constexpr int kWrites = 1500;
  std::atomic<bool> stop{false};
  std::atomic<int> misses{0};
  std::thread reader([&] {
    while (!stop.load())
      if (list.Get("Tool.exe") != "AA") ++misses;
  });
  std::thread rewriter([&] {
    for (int i = 0; i < kWrites; ++i)
      list.Rewrite([&](const std::string& saved) {
        // The change is made in a separate list and handed back as text. An entry set by the other
        // thread survives only if nothing can come between taking the saved text and putting the
        // result back.
        HashList copy;
        copy.LoadText(saved);
        copy.Set("a" + std::to_string(i), "1");
        return copy.SaveText();
      });
  });
  std::thread setter([&] {
    for (int i = 0; i < kWrites; ++i) list.Set("b" + std::to_string(i), "2");
  });
  // Both writers finish before the reader is told to stop, so the reader covers the whole time of
  // writing.
  rewriter.join();
  setter.join();
  stop = true;
  reader.join();
  EXPECT_EQ(misses.load(), 0);
  // The entry loaded at the start plus 1500 from each writer, 3001 in all. A lost update would
  // make the count smaller.
  EXPECT_EQ(list.Count(), 1u + 2u * kWrites);
  EXPECT_EQ(list.Get("a0"), "1");
  EXPECT_EQ(list.Get("b" + std::to_string(kWrites - 1)), "2");
}

TEST_F(AppConfigTest, BuiltInEntriesWinOverTheHashFile) {
  // The file names the built-in entry with another value. The merge has to replace that entry, not
  // add a second one, which is why the count stays at two.
  os.files.AddFile(kHash, "BuiltIn.7z=OLD\r\nOwn.7z=O\r\n");
  TAppConfig& c = Make();
  EXPECT_EQ(c.Hashes.Get("BuiltIn.7z"), "B1");
  EXPECT_EQ(c.Hashes.Get("Own.7z"), "O");
  EXPECT_EQ(c.Hashes.Count(), 2u);
}

TEST_F(AppConfigTest, FixedInstallAndVersionChanged) {
  struct Case {
    std::optional<std::string> lines;  // nullopt: no configuration file
    bool fixedInstall;
    bool versionChanged;
  };
  // The version is a free text with a suffix, so this also shows that the stored value is compared
  // as a whole and not just by its numbers.
  os.files.versions[path::LowerAscii(kProgram)] = "2.1.0.5 Beta";
  // General switches the fixed installation on with "1" here, while "yes" leaves it off. A version
  // that is empty or absent counts as changed, which covers the first run without a configuration.
  const Case cases[] = {
      {"General=1\r\nVersion=2.1.0.5 Beta\r\n", true, false},
      {"General=0\r\nVersion=2.1.0.5 BETA\r\n", false, false},  // case does not count
      {"General=1\r\nVersion=2.1.0.4 Beta\r\n", true, true},
      {"Version=\r\n", false, true},
      {"General=yes\r\n", false, true},
      {std::nullopt, false, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.lines.value_or("<no file>"));
    os.files.RemoveFile(kConfig);
    if (c.lines) Config(*c.lines);
    TAppConfig& made = Make();
    EXPECT_EQ(made.FixedInstall, c.fixedInstall);
    EXPECT_EQ(made.VersionChanged, c.versionChanged);
  }
}

TEST(AppConfigChannelFromFileName, LettersAndDigitsAfterTheFirstLowerL) {
  // The channel is the run of ASCII letters and digits behind the first "_l". In
  // "Setup_l2024x-beta.exe" it stops at the hyphen and gives "2024x". If nothing usable follows,
  // the result is empty.
  const std::pair<const char*, const char*> cases[] = {
      {"Setup_l2024x-beta.exe", "2024x"},
      {"Setup_L2024.exe", ""},  // case-sensitive
      {"Veltrobox_lAb9.exe", "Ab9"},
      {"a_lX1_l2.exe", "X1"},  // the first "_l" counts
      {"Veltrobox_l.exe", ""},
      {"Veltrobox.exe", ""},
      {"x_l中文.exe", ""},  // not ASCII
  };
  for (const auto& [name, channel] : cases) EXPECT_EQ(ChannelFromFileName(name), channel) << name;
}

TEST_F(AppConfigTest, ChannelFromTheFileNameElseFromTheConfiguration) {
  struct Case {
    const char* program;
    std::optional<std::string> stored;
    const char* channel;
  };
  // A channel in the file name wins over the stored one. The stored value steps in when the name
  // gives none and is trimmed, so "  qq9 " becomes "qq9".
  const Case cases[] = {
      {"D:\\Tools\\Setup_l2024x-beta.exe", "other", "2024x"},
      {"D:\\Tools\\Setup_L2024.exe", "  qq9 ", "qq9"},
      {"D:\\Tools\\Setup_L2024.exe", std::nullopt, ""},
      {"D:\\Tools\\Veltrobox_l.exe", "abc", "abc"},
      {"D:\\x_l7\\Veltrobox.exe", "abc", "abc"},  // only the file name counts
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.program);
    SetProgram(c.program);
    // Built from the program path of the case, because the last case runs from another folder and
    // its configuration lies there.
    const std::string config = path::ExtractFilePath(c.program) + "Data\\Config";
    os.files.RemoveFile(config);
    if (c.stored) Config("Channel=" + *c.stored + "\r\n", config);
    EXPECT_EQ(Make().Channel, c.channel);
  }
}

TEST(AppConfigChoosePEVersions, Table) {
  struct Case {
    uint64_t memory;
    bool uefi;
    int stored;
    // The maximum is 1 on a legacy BIOS with at most 1024 MiB, and 3 otherwise. Memory counts in
    // whole MiB: 1024 MiB plus 1 MiB less one byte still divides to 1024. A stored edition outside
    // 1 to the maximum gives the maximum, so 7 and -1 become 3, and a stored 2 on the small
    // machine becomes 1.
    int max, version;
  };
  const Case cases[] = {
      {1024 * kMiB, false, 0, 1, 1},
      {1024 * kMiB + kMiB - 1, false, 0, 1, 1},  // the remainder is dropped
      {1025 * kMiB, false, 0, 3, 3},
      {1024 * kMiB, true, 0, 3, 3},
      {512 * kMiB, true, 0, 3, 3},
      {4 * kGiB, true, 1, 3, 3},  // 03PE does not start on UEFI
      {4 * kGiB, false, 1, 3, 1},
      {4 * kGiB, false, 2, 3, 2},
      {4 * kGiB, true, 2, 3, 2},
      {4 * kGiB, false, 7, 3, 3},
      {4 * kGiB, false, -1, 3, 3},
      {1024 * kMiB, false, 2, 1, 1},  // above the maximum
      {1024 * kMiB, false, 1, 1, 1},
  };
  for (const Case& c : cases) {
    auto [max, version] = ChoosePEVersions(c.memory, c.uefi, c.stored);
    EXPECT_EQ(max, c.max) << c.memory / kMiB << " MiB uefi " << c.uefi << " stored " << c.stored;
    EXPECT_EQ(version, c.version) << c.memory / kMiB << " MiB uefi " << c.uefi << " stored "
                                  << c.stored;
  }
}

// Repeats the rules of ChoosePEVersions with the inputs taken from the machine. It shows that
// creation passes memory, firmware type and the stored text on correctly; a text that is no
// number, such as "x", acts like a missing one.
TEST_F(AppConfigTest, PEEditionFromMemoryFirmwareAndWinPEVer) {
  struct Case {
    uint64_t memory;
    std::optional<uint32_t> firmwareError;  // nullopt or 1: legacy BIOS
    std::optional<std::string> stored;
    int max, version;
  };
  const Case cases[] = {
      {1024 * kMiB, std::nullopt, std::nullopt, 1, 1},
      {1025 * kMiB, std::nullopt, std::nullopt, 3, 3},
      {1024 * kMiB, 1u, std::nullopt, 1, 1},
      {1024 * kMiB, 998u, std::nullopt, 3, 3},  // UEFI
      {8 * kGiB, 998u, "1", 3, 3},
      {8 * kGiB, std::nullopt, "1", 3, 1},
      {8 * kGiB, std::nullopt, "7", 3, 3},
      {8 * kGiB, std::nullopt, "x", 3, 3},
      {1024 * kMiB, std::nullopt, "2", 1, 1},
      {8 * kGiB, 998u, "2", 3, 2},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::Message() << c.memory / kMiB << " MiB, WinPEVer "
                                    << c.stored.value_or("-"));
    // Memory and firmware have to be set before Make, since the editions are worked out during
    // creation.
    os.env.totalMemory = c.memory;
    os.env.firmwareError = c.firmwareError;
    os.files.RemoveFile(kConfig);
    if (c.stored) Config("WinPEVer=" + *c.stored + "\r\n");
    TAppConfig& made = Make();
    EXPECT_EQ(made.MaxPEVersion, c.max);
    EXPECT_EQ(made.PEVersion, c.version);
  }
}

TEST(AppConfigPEEditions, NamesAndImages) {
  EXPECT_STREQ(PEEditionName(1), "03PE");
  EXPECT_STREQ(PEEditionName(2), "8PE32");
  EXPECT_STREQ(PEEditionName(3), "10PE64");
  EXPECT_STREQ(PEImageFile(1), "03PE.wim");
  EXPECT_STREQ(PEImageFile(2), "8PE32.wim");
  EXPECT_STREQ(PEImageFile(3), "10PE64.wim");
  EXPECT_STREQ(PEEditionName(4), "");
}

TEST_F(AppConfigTest, CommandPromptPolicyIsLiftedForTheRun) {
  struct Case {
    std::optional<uint32_t> stored;
    bool lifted;
    std::optional<uint32_t> during, after;
    // Two writes are one to lift the policy and one to restore it. Only the stored value 1 is
    // lifted; 2 stays in force, and an absent value is not created.
    int writes;
  };
  const Case cases[] = {
      {1u, true, 0u, 1u, 2},
      {0u, false, 0u, 0u, 0},
      {2u, false, 2u, 2u, 0},
      {std::nullopt, false, std::nullopt, std::nullopt, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.stored ? std::to_string(*c.stored) : "absent");
    os.registry.dwords.clear();
    // The counter covers what the configuration writes. Preparing the value with SetDword does not
    // count, as the case that stores 0 and expects no writes shows.
    os.registry.writes = 0;
    if (c.stored) os.registry.SetDword(RegRoot::CurrentUser, kPolicyKey, "DisableCMD", *c.stored);
    Make();
    EXPECT_EQ(config->CmdPolicyLifted, c.lifted);
    EXPECT_EQ(os.registry.ReadDword(RegRoot::CurrentUser, kPolicyKey, "DisableCMD", false), c.during);
    // Destroying the configuration is what puts the stored value back.
    config.reset();
    EXPECT_EQ(os.registry.ReadDword(RegRoot::CurrentUser, kPolicyKey, "DisableCMD", false), c.after);
    EXPECT_EQ(os.registry.writes, c.writes);
  }
}

// The policy lifted for the run is put back however the run ends, before a
// program started in its place reads it.
TEST_F(AppConfigTest, ThePolicyIsPutBackOnEveryWayOut) {
  struct Case {
    const char* name;
    // With major version 5 LaunchAndExit starts the program and returns to the caller, so that
    // case expects a launch but no exit.
    uint32_t windowsMajor;
    std::function<void(TAppConfig&)> end;
    bool exits;
    bool launches;  // starts the installed copy
  };
  const Case cases[] = {
      {"relaunch", 6, [](TAppConfig&) { LaunchAndExit("E:\\Veltrobox\\Veltrobox.exe", ""); }, true, true},
      {"relaunch on XP", 5, [](TAppConfig&) { LaunchAndExit("E:\\Veltrobox\\Veltrobox.exe", ""); }, false, true},
      {"a file blocks the installation folder", 6,
       [this](TAppConfig& c) {
         os.files.AddFile("E:\\Veltrobox", "not a folder");
         c.SetAppDir("E:\\Veltrobox\\");
       },
       true, false},
      {"ended at once", 6, [](TAppConfig&) { ExitProcessNow(0); }, true, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    os.registry.dwords.clear();
    os.registry.writes = 0;
    os.env.version.major = c.windowsMajor;
    os.registry.SetDword(RegRoot::CurrentUser, kPolicyKey, "DisableCMD", 1);
    TAppConfig& made = Make();
    // Without this the later checks would prove nothing, as the value 1 could simply never have
    // been touched.
    ASSERT_EQ(os.registry.ReadDword(RegRoot::CurrentUser, kPolicyKey, "DisableCMD", false), 0u);
    std::optional<uint32_t> atLaunch;
    // Reads the policy at the moment of the launch. Checking after the call could not tell whether
    // the value was restored before or after the new program started.
    os.shell.onExecute = [&](const auto& call) {
      if (call.file == "E:\\Veltrobox\\Veltrobox.exe")
        atLaunch = os.registry.ReadDword(RegRoot::CurrentUser, kPolicyKey, "DisableCMD", false);
    };
    bool exited = false;
    try {
      c.end(made);
    } catch (const fakes::FakeExit&) {
      // The fake throws where a real process would end, so the test can go on and look at the
      // registry the process leaves behind.
      exited = true;
    }
    EXPECT_EQ(exited, c.exits);
    // The process is gone at this point; the configuration never ends.
    EXPECT_EQ(os.registry.ReadDword(RegRoot::CurrentUser, kPolicyKey, "DisableCMD", false), 1u);
    if (c.launches) {
      EXPECT_EQ(atLaunch, 1u) << "the program started finds the administrator's policy";
    }
    config.reset();
    // The destructor runs after the policy was already restored on the way out and must not write
    // it a second time.
    EXPECT_EQ(os.registry.writes, 2) << "lifted once, put back once";
    // The hook refers to local variables of this round, so it must be gone before they are.
    os.shell.onExecute = nullptr;
  }
}

// ---------------------------------------------------------------- INI access

TEST_F(AppConfigTest, AConfigPathWithDotDotIsReadThroughATemporaryCopy) {
  // The path names the folder D:\Tools by way of "..". Reads of such a path go through a copy in
  // the temporary folder, and ConfigFile still keeps the path as it was given.
  const std::string program = "D:\\Apps\\..\\Tools\\Veltrobox.exe";
  const std::string config = "D:\\Apps\\..\\Tools\\Data\\Config";
  SetProgram(program);
  Config("General=1\r\nChannel=viaCopy\r\nWinPEVer=2\r\n", config);
  TAppConfig& c = Make();
  EXPECT_EQ(c.ConfigFile, config);
  EXPECT_TRUE(c.FixedInstall);
  EXPECT_EQ(c.Channel, "viaCopy");
  EXPECT_EQ(c.PEVersion, 2);

  ASSERT_FALSE(os.files.iniReads.empty());
  for (const auto& read : os.files.iniReads) {
    EXPECT_EQ(read.rfind("C:\\Temp\\", 0), 0u) << read;  // never the original path
    EXPECT_FALSE(os.files.Exists(read)) << read << " left behind";
  }
  EXPECT_EQ(os.files.List("C:\\Temp\\", "*.tmp").size(), 0u);
  // The copy serves reading only; the file itself stays byte for byte the same.
  EXPECT_EQ(os.files.Content(config), "[Config]\r\nGeneral=1\r\nChannel=viaCopy\r\nWinPEVer=2\r\n");

  // A path without ".." is read in place; a missing file gives nothing.
  os.files.iniReads.clear();
  EXPECT_EQ(ReadIniValue("D:\\Tools\\Missing.ini", "Config", "General"), std::nullopt);
  EXPECT_EQ(ReadIniValue("D:\\Apps\\..\\Missing.ini", "Config", "General"), std::nullopt);
  // Just one read is recorded for the two calls. The path with ".." has no file to copy, so it
  // ends before any INI read.
  EXPECT_EQ(os.files.iniReads, Strings{"D:\\Tools\\Missing.ini"});
}

TEST_F(AppConfigTest, AWriteMakesTheFolderAndClearsTheReadOnlyAttribute) {
  // Two folder levels are missing here and both are made.
  EXPECT_TRUE(WriteIniValue("E:\\New\\Deep\\Config", "Config", "A", "1"));
  EXPECT_EQ(os.files.IniRead("E:\\New\\Deep\\Config", "Config", "A"), "1");

  os.files.AddFile("E:\\Ro\\Config", "[Config]\r\nA=0\r\n",
                   0, platform::kAttrReadOnly | platform::kAttrArchive);
  EXPECT_TRUE(WriteIniValue("E:\\Ro\\Config", "Config", "A", "2"));
  EXPECT_EQ(os.files.IniRead("E:\\Ro\\Config", "Config", "A"), "2");
  // Only the read-only bit is taken away. The archive bit, checked next, has to remain.
  EXPECT_EQ(*os.files.Attributes("E:\\Ro\\Config") & platform::kAttrReadOnly, 0u);
  EXPECT_NE(*os.files.Attributes("E:\\Ro\\Config") & platform::kAttrArchive, 0u);
}

TEST_F(AppConfigTest, AWriteWhoseFolderCannotBeMadeRaises) {
  os.files.unwritableDirs.insert("e:");
  EXPECT_THROW(WriteIniValue("E:\\Locked\\Config", "Config", "A", "1"), ConfigError);
  EXPECT_FALSE(os.files.Exists("E:\\Locked"));

  // Through the configuration: its folder cannot be made either.
  TAppConfig& c = Make();
  // Setting the folder does not fail here. The error comes up later, when a setting has to be
  // stored below it.
  c.SetAppDir("E:\\Veltrobox\\");  // not made, and no file in the way
  EXPECT_FALSE(os.files.Exists("E:\\Veltrobox"));
  EXPECT_THROW(c.SetHideDownInfo(true), ConfigError);
  EXPECT_THROW(c.WriteConfig("ISOFilePath", "E:\\iso"), ConfigError);
}

// ---------------------------------------------------------------- SetAppDir, SetStoreRoot

TEST_F(AppConfigTest, SetAppDirActsOnlyOnAChange) {
  TAppConfig& c = Make();
  os.files.AddFile("E:\\Blocked", "a file");
  // AppDir already names it: nothing is looked at, nothing happens.
  c.AppDir = "E:\\Blocked\\";
  EXPECT_NO_THROW(c.SetAppDir("E:\\Blocked\\"));
  EXPECT_TRUE(os.shell.messages.empty());
  EXPECT_TRUE(os.shell.executes.empty());
  // The same folder spelt differently is a change (the text is compared exactly).
  EXPECT_THROW(c.SetAppDir("E:\\Blocked"), fakes::FakeExit);
}

// Branch mode turns SetAppDir into a call without effect, so the configuration and hash files keep
// following the program folder too.
TEST_F(AppConfigTest, BranchModeKeepsAppDirAtTheProgramFolder) {
  os.files.AddFile(kHash, "Branch=beta\r\n");
  TAppConfig& c = Make();
  ASSERT_TRUE(c.BranchMode);
  c.SetAppDir("E:\\Veltrobox\\");
  EXPECT_EQ(c.AppDir, "D:\\Tools\\");
  EXPECT_EQ(c.ConfigFile, kConfig);
  EXPECT_EQ(c.HashFile, kHash);
}

TEST_F(AppConfigTest, AFileWhereTheFolderMustGoEndsTheProcess) {
  for (bool silent : {false, true}) {
    SCOPED_TRACE(silent ? "silent" : "not silent");
    os.shell.messages.clear();
    os.shell.executes.clear();
    os.files.AddFile("E:\\Veltrobox", "not a folder");
    TAppConfig& c = Make();
    c.Silent = silent;
    try {
      c.SetAppDir("E:\\Veltrobox\\");
      // Reached only if SetAppDir returns, which would let the program go on without a usable
      // folder.
      ADD_FAILURE() << "the process went on";
    } catch (const fakes::FakeExit& exit) {
      EXPECT_EQ(exit.code, 0u);
    }
    // Silent mode suppresses the message alone. Explorer still opens with the blocking file
    // selected, and the process still ends.
    if (silent) {
      EXPECT_TRUE(os.shell.messages.empty());
    } else {
      ASSERT_EQ(os.shell.messages.size(), 1u);
      EXPECT_EQ(os.shell.messages[0].text,
                "程序的工作目录因为存在同名文件无法创建，请重命名后再重试。");
      EXPECT_EQ(os.shell.messages[0].caption, "");
      EXPECT_EQ(os.shell.messages[0].icon, MessageIcon::Warning);
    }
    ASSERT_EQ(os.shell.executes.size(), 1u);
    EXPECT_EQ(os.shell.executes[0].verb, "open");
    EXPECT_EQ(os.shell.executes[0].file, "explorer");
    EXPECT_EQ(os.shell.executes[0].params, "/n, /e, /select, E:\\Veltrobox");
    // The file may belong to the user, so it is shown but neither deleted nor renamed.
    EXPECT_EQ(os.files.Content("E:\\Veltrobox"), "not a folder");
  }
}

TEST_F(AppConfigTest, OtherFailuresToMakeTheFolderAreLeftToLaterSteps) {
  struct Case {
    const char* name;
    std::function<void(fakes::FakePlatform&)> setup;
    const char* folder;
  };
  const Case cases[] = {
      {"blocking file, parent not writable",
       [](fakes::FakePlatform& os) {
         os.files.AddFile("E:\\Veltrobox", "x");
         os.files.readOnlyDirs.insert("e:");
       },
       "E:\\Veltrobox\\"},
      {"a file further up", [](fakes::FakePlatform& os) { os.files.AddFile("E:\\Up", "x"); },
       "E:\\Up\\Veltrobox\\"},
      {"access denied", [](fakes::FakePlatform& os) { os.files.unwritableDirs.insert("e:"); },
       "E:\\Veltrobox\\"},
      {"drive missing", [](fakes::FakePlatform&) {}, "Q:\\Veltrobox\\"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Each case gets a machine of its own, so a blocking file or a locked drive does not reach the
    // next one. The configuration is declared after it and is therefore destroyed before it.
    fakes::FakePlatform fresh;
    fresh.env.programPath = kProgram;
    fresh.files.AddFile(kProgram, "P");
    fresh.files.AddDir("E:\\");
    c.setup(fresh);
    TAppConfig made;
    EXPECT_NO_THROW(made.SetAppDir(c.folder));
    // The folder is taken over although it does not exist. PrepareAppDir is the step that reports
    // it as unusable.
    EXPECT_EQ(made.AppDir, c.folder);
    EXPECT_TRUE(fresh.shell.messages.empty());
    EXPECT_TRUE(fresh.shell.executes.empty());
  }
}

TEST_F(AppConfigTest, SetStoreRootFillsTheStoreFolders) {
  TAppConfig& c = Make();
  c.SetStoreRoot("E:\\Store");
  // StoreRoot keeps the text as given, with or without the closing delimiter. The folders below it
  // get exactly one delimiter either way.
  EXPECT_EQ(c.StoreRoot, "E:\\Store");
  EXPECT_EQ(c.BackupDir, "E:\\Store\\Backup\\");
  EXPECT_EQ(c.IsoDir, "E:\\Store\\ISO\\");
  EXPECT_EQ(c.SoftDir, "E:\\Store\\Soft\\");
  c.SetStoreRoot("F:\\S\\");
  EXPECT_EQ(c.StoreRoot, "F:\\S\\");
  EXPECT_EQ(c.BackupDir, "F:\\S\\Backup\\");
}

// ---------------------------------------------------------------- ChooseAppDir

TEST_F(AppConfigTest, ChooseAppDirScenarios) {
  using Setup = std::function<void(AppConfigTest&)>;
  struct Case {
    const char* name;
    Setup setup;
    // What ChooseAppDir returns. When it is false, AppDir stays at the program folder and
    // StoreRoot stays empty.
    bool found;
    const char* appDir;
    const char* storeRoot;
  };
  // Marks the installation as fixed. Without this mark a writable program folder is kept as it is;
  // with it, the folder must be \Veltrobox on its drive or a drive root that holds a store.
  const auto fixed = [](AppConfigTest& t) { t.Config("General=1\r\n"); };
  const Case cases[] = {
      {"own folder, no fixed installation", [](AppConfigTest&) {}, true, "D:\\Tools\\",
       "E:\\Veltrobox\\"},
      {"fixed installation, program in \\Veltrobox of its drive",
       [](AppConfigTest& t) {
         // The spelling differs from the usual one to show that folder and file names are matched
         // in any case.
         t.SetProgram("D:\\VELTROBOX\\veltrobox.EXE");
         t.Config("General=1\r\n", "D:\\VELTROBOX\\Data\\Config");
       },
       true, "D:\\VELTROBOX\\", "E:\\Veltrobox\\"},
      {"fixed installation, program elsewhere: the data drive", fixed, true, "E:\\Veltrobox\\",
       "E:\\Veltrobox\\"},
      {"own folder not writable: the data drive",
       [](AppConfigTest& t) { t.os.files.readOnlyDirs.insert("d:\\tools"); }, true,
       "E:\\Veltrobox\\", "E:\\Veltrobox\\"},
      {"fixed installation in \\Veltrobox but not writable",
       [](AppConfigTest& t) {
         t.SetProgram("D:\\Veltrobox\\Veltrobox.exe");
         t.Config("General=1\r\n", "D:\\Veltrobox\\Data\\Config");
         t.os.files.readOnlyDirs.insert("d:\\veltrobox");
       },
       true, "E:\\Veltrobox\\", "E:\\Veltrobox\\"},
      {"drive root holding a store",
       [](AppConfigTest& t) {
         t.SetProgram("D:\\Veltrobox.exe");
         t.Config("General=1\r\n", "D:\\Data\\Config");
         // The backup marker in the root is what makes the root acceptable. The next case is the
         // same without it and moves to the data drive.
         t.os.files.AddFile("D:\\Backup\\System\\Config.ini");
       },
       true, "D:\\", "E:\\Veltrobox\\"},
      {"drive root without a store",
       [](AppConfigTest& t) {
         t.SetProgram("D:\\Veltrobox.exe");
         t.Config("General=1\r\n", "D:\\Data\\Config");
       },
       true, "E:\\Veltrobox\\", "E:\\Veltrobox\\"},
      {"drive root holding a store, not writable",
       [](AppConfigTest& t) {
         t.SetProgram("D:\\Veltrobox.exe");
         t.Config("General=1\r\n", "D:\\Data\\Config");
         t.os.files.AddFile("D:\\Backup\\System\\Config.ini");
         t.os.files.readOnlyDirs.insert("d:");
       },
       true, "E:\\Veltrobox\\", "E:\\Veltrobox\\"},
      {"store found by its folder name",
       [&](AppConfigTest& t) {
         fixed(t);
         // The marker file is empty here, so the folder name alone identifies the store.
         t.os.files.AddFile("D:\\MyVeltroboxBackup\\Backup\\System\\Config.ini");
       },
       true, "E:\\Veltrobox\\", "D:\\MyVeltroboxBackup\\"},
      {"store found by its INI section",
       [&](AppConfigTest& t) {
         fixed(t);
         // The folder name says nothing here. The section identifies the store, and it need not be
         // the first one in the file.
         t.os.files.AddFile("D:\\Keep\\Backup\\System\\Config.ini", "[Other]\r\n[Veltrobox]\r\nA=1\r\n");
       },
       true, "E:\\Veltrobox\\", "D:\\Keep\\"},
      {"marker without the name or the section is no store",
       [&](AppConfigTest& t) {
         fixed(t);
         t.os.files.AddFile("D:\\Keep\\Backup\\System\\Config.ini", "[Other]\r\nA=1\r\n");
       },
       true, "E:\\Veltrobox\\", "E:\\Veltrobox\\"},
      {"an earlier installation found by the scan",
       [&](AppConfigTest& t) {
         fixed(t);
         t.os.files.AddFile("E:\\Old\\Veltrobox.exe");
         // An installation is recognised by the program together with Data\Hash. It changes AppDir
         // only; the store is looked for separately and falls back to the data drive.
         t.os.files.AddFile("E:\\Old\\Data\\Hash");
       },
       true, "E:\\Old\\", "E:\\Veltrobox\\"},
      {"Veltrobox.exe without Data\\Hash is no installation",
       [&](AppConfigTest& t) {
         fixed(t);
         t.os.files.AddFile("E:\\Old\\Veltrobox.exe");
       },
       true, "E:\\Veltrobox\\", "E:\\Veltrobox\\"},
      {"store and installation both found",
       [&](AppConfigTest& t) {
         fixed(t);
         t.os.files.AddFile("D:\\Old\\Veltrobox.exe");
         t.os.files.AddFile("D:\\Old\\Data\\Hash");
         // The section name is in lower case and still counts.
         t.os.files.AddFile("E:\\Keep\\Backup\\System\\Config.ini", "[veltrobox]\r\n");
       },
       true, "D:\\Old\\", "E:\\Keep\\"},
      {"a store ends the look at the folders of its drive",
       [&](AppConfigTest& t) {
         fixed(t);
         // Finding this store stops the look at the other folders of D:, so the complete
         // installation in D:\Old goes unnoticed and AppDir falls back to the data drive.
         t.os.files.AddFile("D:\\Keep\\Backup\\System\\Config.ini", "[Veltrobox]\r\n");
         t.os.files.AddFile("D:\\Old\\Veltrobox.exe");
         t.os.files.AddFile("D:\\Old\\Data\\Hash");
       },
       true, "E:\\Veltrobox\\", "D:\\Keep\\"},
      {"every drive read-only",
       [](AppConfigTest& t) {
         for (const char* d : {"c:", "d:", "e:", "d:\\tools"}) t.os.files.readOnlyDirs.insert(d);
       },
       false, "D:\\Tools\\", ""},
      {"every drive read-only, fixed installation",
       [&](AppConfigTest& t) {
         fixed(t);
         // D:\Tools itself is not in this list. The result is false all the same, because a fixed
         // installation does not accept that folder and no drive root can take a new one.
         for (const char* d : {"c:", "d:", "e:"}) t.os.files.readOnlyDirs.insert(d);
       },
       false, "D:\\Tools\\", ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    os.files.readOnlyDirs.clear();
    // The cases share one machine. Files left by an earlier case would be found by the scan and
    // change the result, so a new case that adds a store or an installation needs its files listed
    // here.
    for (const char* f : {"D:\\Backup\\System\\Config.ini", "D:\\Data\\Config",
                          "D:\\MyVeltroboxBackup\\Backup\\System\\Config.ini",
                          "D:\\Keep\\Backup\\System\\Config.ini", "E:\\Old\\Veltrobox.exe",
                          "E:\\Old\\Data\\Hash", "D:\\Old\\Veltrobox.exe", "D:\\Old\\Data\\Hash",
                          "E:\\Keep\\Backup\\System\\Config.ini", kConfig})
      os.files.RemoveFile(f);
    // Has to come before the setup of the case, which may put the program somewhere else.
    SetProgram(kProgram);
    c.setup(*this);
    TAppConfig& made = Make();
    EXPECT_EQ(made.ChooseAppDir(), c.found);
    EXPECT_EQ(made.AppDir, c.appDir);
    EXPECT_EQ(made.StoreRoot, c.storeRoot);
    // The folder may have been made on the data drive during the choice and must not exist when
    // the next case starts.
    os.files.RemoveDir("E:\\Veltrobox");
  }
}

TEST_F(AppConfigTest, SingleFixedVolumeCountsReadyFixedDrives) {
  struct Case {
    // The last element is the free space. nullopt means a drive that is not ready and is not
    // counted; 0 means a full one, which is.
    std::vector<std::tuple<char, DriveType, std::optional<uint64_t>>> drives;
    bool single;
  };
  const Case cases[] = {
      {{{'C', DriveType::Fixed, kGiB}}, true},
      {{{'C', DriveType::Fixed, kGiB}, {'D', DriveType::Fixed, kGiB}}, false},
      {{{'C', DriveType::Fixed, kGiB}, {'D', DriveType::Fixed, std::nullopt}}, true},
      {{{'C', DriveType::Fixed, kGiB}, {'E', DriveType::Removable, kGiB}}, true},
      {{{'C', DriveType::Fixed, kGiB}, {'D', DriveType::Fixed, 0}}, false},  // full but ready
      {{}, true},
  };
  for (const Case& c : cases) {
    os.drives.drives.clear();
    for (const auto& [letter, type, free] : c.drives) os.drives.Add(letter, type, free, 2 * kGiB);
    TAppConfig& made = Make();
    // The flag is checked after this call, as the drives are looked at when the folder is chosen.
    made.ChooseAppDir();
    EXPECT_EQ(made.SingleFixedVolume, c.single) << c.drives.size() << " drives";
  }
}

// ---------------------------------------------------------------- PrepareAppDir

class AppConfigPrepareTest : public AppConfigTest {
 protected:
  // Where the copy goes once AppDir is E:\Veltrobox. The name is fixed, whatever the running file
  // is called.
  static constexpr const char* kInstalled = "E:\\Veltrobox\\Veltrobox.exe";
  // The names in a folder, without "." and "..".
  Strings FileNames(const std::string& folder) {
    Strings names;
    for (const auto& entry : os.files.List(folder, "*"))
      if (entry.name != "." && entry.name != "..") names.push_back(entry.name);
    return names;
  }
};

TEST_F(AppConfigPrepareTest, CopiesTheProgramIntoTheInstallationFolder) {
  TAppConfig& c = Make();
  c.SetAppDir("E:\\Veltrobox\\");
  EXPECT_TRUE(c.PrepareAppDir(false));
  EXPECT_EQ(os.files.Content(kInstalled), "PROGRAM 2.1");
  // The running program is the launcher here, not the installed copy, so repairing the tool files
  // is left to the copy.
  EXPECT_EQ(payload.repairs, 0);
  EXPECT_TRUE(os.shell.messages.empty());
}

TEST_F(AppConfigPrepareTest, AnInstalledCopyIsReplacedUnlessItIsNewer) {
  struct Case {
    const char* installedVersion;
    bool replaced;
  };
  const Case cases[] = {
      {"2.2.0.0", false}, {"2.1.0.10", false}, {"2.1.0.5", true}, {"2.0.9.9", true}, {"", true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.installedVersion);
    // The read-only attribute must not stop the replacement.
    os.files.AddFile(kInstalled, "OLD COPY", 0, platform::kAttrReadOnly);
    os.files.versions[path::LowerAscii(kInstalled)] = c.installedVersion;
    TAppConfig& made = Make();
    made.SetAppDir("E:\\Veltrobox\\");
    EXPECT_TRUE(made.PrepareAppDir(true));
    EXPECT_EQ(os.files.Content(kInstalled), c.replaced ? "PROGRAM 2.1" : "OLD COPY");
  }
}

// A copy that breaks off (a full disk) never costs the installed program.
TEST_F(AppConfigPrepareTest, AFailedCopyLeavesTheInstalledProgramAndIsReported) {
  for (bool silent : {false, true}) {
    SCOPED_TRACE(silent ? "silent" : "not silent");
    os.shell.messages.clear();
    // Lifted at the start of each round, because the old copy has to be written in full before the
    // limit applies.
    os.files.fileSizeLimit = static_cast<size_t>(-1);
    os.files.AddFile(kInstalled, "OLD COPY", 0, platform::kAttrReadOnly);
    os.files.versions[path::LowerAscii(kInstalled)] = "2.0.0.0";
    TAppConfig& c = Make();
    c.SetAppDir("E:\\Veltrobox\\");
    // The program has 11 bytes, so copying breaks off after 4. The limit is set after SetAppDir
    // and affects the copy made by PrepareAppDir.
    os.files.fileSizeLimit = 4;
    EXPECT_FALSE(c.PrepareAppDir(silent));
    os.files.fileSizeLimit = static_cast<size_t>(-1);
    // The old bytes are still there, so the copy cannot have been written straight over the
    // installed file.
    EXPECT_EQ(os.files.Content(kInstalled), "OLD COPY");
    EXPECT_EQ(FileNames("E:\\Veltrobox"), Strings{"Veltrobox.exe"}) << "no partial copy is left beside it";
    if (silent) {
      EXPECT_TRUE(os.shell.messages.empty());
    } else {
      ASSERT_EQ(os.shell.messages.size(), 1u);
      EXPECT_EQ(os.shell.messages[0].text,
                "E:\\Veltrobox\\Veltrobox.exe 复制失败，原有程序保持不变。请检查磁盘空间或是否被安全软件拦截。");
      EXPECT_EQ(os.shell.messages[0].icon, MessageIcon::Information);
    }
  }
  // Room again: the copy replaces the old program and nothing else stays.
  TAppConfig& c = Make();
  c.SetAppDir("E:\\Veltrobox\\");
  EXPECT_TRUE(c.PrepareAppDir(true));
  EXPECT_EQ(os.files.Content(kInstalled), "PROGRAM 2.1");
  EXPECT_EQ(FileNames("E:\\Veltrobox"), Strings{"Veltrobox.exe"});
}

TEST_F(AppConfigPrepareTest, AnInstallationFolderThatCannotBeMadeIsReported) {
  for (bool silent : {false, true}) {
    SCOPED_TRACE(silent ? "silent" : "not silent");
    os.shell.messages.clear();
    os.files.unwritableDirs.insert("e:");
    TAppConfig& c = Make();
    // Accepts the folder without complaint although it cannot be made; the message comes from
    // PrepareAppDir.
    c.SetAppDir("E:\\Veltrobox\\");
    EXPECT_FALSE(c.PrepareAppDir(silent));
    EXPECT_FALSE(os.files.Exists(kInstalled));
    if (silent) {
      EXPECT_TRUE(os.shell.messages.empty());
    } else {
      ASSERT_EQ(os.shell.messages.size(), 1u);
      EXPECT_EQ(os.shell.messages[0].text, "E:\\Veltrobox\\ 目录不可用，请检查。");
      EXPECT_EQ(os.shell.messages[0].caption, "");
      EXPECT_EQ(os.shell.messages[0].icon, MessageIcon::Information);
    }
  }
}

TEST_F(AppConfigPrepareTest, TheChannelIsWrittenOrDeleted) {
  const std::string target = "E:\\Veltrobox\\Data\\Config";
  {  // a channel from the file name goes into the new configuration
    // The name is only needed for its channel. The block after this one goes back to the plain
    // name, which has none.
    SetProgram("D:\\Tools\\Setup_l2024x.exe");
    TAppConfig& c = Make();
    c.SetAppDir("E:\\Veltrobox\\");
    EXPECT_TRUE(c.PrepareAppDir(true));
    EXPECT_EQ(Stored(target, "Channel"), "2024x");
  }
  {  // no channel: the key goes, the rest stays
    SetProgram(kProgram);
    os.files.AddFile(target, "[Config]\r\nChannel=old\r\nGeneral=1\r\n");
    TAppConfig& c = Make();
    c.SetAppDir("E:\\Veltrobox\\");
    EXPECT_TRUE(c.PrepareAppDir(true));
    // The key is removed, not set to an empty value.
    EXPECT_EQ(Stored(target, "Channel"), std::nullopt);
    EXPECT_EQ(Stored(target, "General"), "1");
  }
  {  // no channel and no configuration: none is made
    os.files.RemoveFile(target);
    TAppConfig& c = Make();
    c.SetAppDir("E:\\Veltrobox\\");
    EXPECT_TRUE(c.PrepareAppDir(true));
    // Deleting the key of a missing file must not create that file.
    EXPECT_FALSE(os.files.Exists(target));
  }
}

TEST_F(AppConfigPrepareTest, TheInstalledCopyTidiesUpAfterItsLauncher) {
  // The launcher passes its path as the argument. It is deleted when it lies in the installation
  // folder and left alone elsewhere. Independently of that, the digest of the installed program is
  // set when both files have the same content, so all four combinations occur.
  struct Case {
    const char* launcher;
    const char* content;
    bool deleted;
    bool digestSet;
  };
  const Case cases[] = {
      {"D:\\Tools\\Setup_l1.exe", "PROGRAM 2.1", true, true},
      {"D:\\Tools\\Setup_l1.exe", "SOMETHING ELSE", true, false},
      {"C:\\Downloads\\Setup.exe", "PROGRAM 2.1", false, true},
      {"C:\\Downloads\\Setup.exe", "SOMETHING ELSE", false, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::Message() << c.launcher << " holding " << c.content);
    // Assigned in place, since the payload members hold a reference to this object. It drops the
    // digests and repairs of the round before.
    payload = {};
    os.files.AddFile(c.launcher, c.content);
    os.env.arguments = {c.launcher};
    TAppConfig& made = Make();
    EXPECT_TRUE(made.PrepareAppDir(false));
    EXPECT_EQ(os.files.Exists(c.launcher), !c.deleted);
    if (c.digestSet) {
      ASSERT_EQ(payload.digestsSet.size(), 1u);
      EXPECT_EQ(payload.digestsSet[0].first, kProgram);
      EXPECT_EQ(payload.digestsSet[0].second, FileDigestHex(kProgram));
    } else {
      EXPECT_TRUE(payload.digestsSet.empty());
    }
    EXPECT_EQ(payload.repairs, 1);
    // The launcher is in the same folder as the program, so this makes sure the clean-up removed
    // the right file.
    EXPECT_TRUE(os.files.Exists(kProgram));
    os.files.RemoveFile(c.launcher);
  }
}

TEST_F(AppConfigPrepareTest, TheInstalledCopyRecordsItsDigestWhenNotVerified) {
  for (bool verified : {false, true}) {
    payload = {};
    payload.verified = verified;
    // AppDir is left at the program folder, which is what makes this the installed copy.
    Make();
    EXPECT_TRUE(config->PrepareAppDir(false));
    // A digest that already verifies is not recorded again.
    EXPECT_EQ(payload.recorded, verified ? Strings{} : Strings{kProgram});
    EXPECT_EQ(payload.repairs, 1);
  }
}

TEST_F(AppConfigPrepareTest, UninstallModeNeitherCopiesNorRepairs) {
  // The single argument puts the run into uninstall mode. PrepareAppDir then succeeds without
  // touching the installation that is about to go.
  os.env.arguments = {"/uninst"};
  TAppConfig& c = Make();
  c.SetAppDir("E:\\Veltrobox\\");
  EXPECT_TRUE(c.PrepareAppDir(false));
  EXPECT_FALSE(os.files.Exists(kInstalled));
  EXPECT_EQ(payload.repairs, 0);
  EXPECT_TRUE(payload.recorded.empty());  // not the installed copy
}

TEST_F(AppConfigPrepareTest, BranchModeDoesNotCopy) {
  os.files.AddFile(kHash, "Branch=beta\r\n");
  TAppConfig& c = Make();
  // Assigned directly, because SetAppDir has no effect in branch mode.
  c.AppDir = "E:\\Veltrobox\\";  // set before the branch took over
  EXPECT_TRUE(c.PrepareAppDir(false));
  EXPECT_FALSE(os.files.Exists(kInstalled));
  // Only the copying is skipped. The tool files beside the program are still repaired.
  EXPECT_EQ(payload.repairs, 1);
}

TEST_F(AppConfigPrepareTest, AnErrorWhilePreparingIsReported) {
  for (bool silent : {false, true}) {
    SCOPED_TRACE(silent ? "silent" : "not silent");
    os.shell.messages.clear();
    payload = {};
    payload.repairThrows = true;
    TAppConfig& c = Make();
    // The exception from the repair does not reach the caller. It becomes a false result and,
    // unless silent, one message.
    EXPECT_FALSE(c.PrepareAppDir(silent));
    EXPECT_EQ(payload.repairs, 1);
    if (silent) {
      EXPECT_TRUE(os.shell.messages.empty());
    } else {
      ASSERT_EQ(os.shell.messages.size(), 1u);
      EXPECT_EQ(os.shell.messages[0].text, "程序初始化失败，请检查是否被安全软件拦截。");
      EXPECT_EQ(os.shell.messages[0].caption, "");
      EXPECT_EQ(os.shell.messages[0].icon, MessageIcon::Information);
    }
  }
}

// ---------------------------------------------------------------- uninstall entry

class AppConfigUninstallEntryTest : public AppConfigTest {
 protected:
  static constexpr const char* kKey =
      "SOFTWARE\\Microsoft\\Windows\\CurrentVersion\\Uninstall\\Veltrobox";
  // A missing value is returned as the text "<absent>", so tests can compare without a separate
  // check for existence.
  std::string Value(const char* name) { return os.registry.Get(RegRoot::LocalMachine, kKey, name); }
};

TEST_F(AppConfigUninstallEntryTest, WritesAllSixValues) {
  TAppConfig& c = Make();
  // Taken after creation, so that registry writes made before this point do not count.
  const int before = os.registry.writes;
  EXPECT_TRUE(c.RegisterUninstall());
  EXPECT_EQ(os.registry.writes - before, 6);
  EXPECT_EQ(Value("DisplayIcon"), kProgram);
  EXPECT_EQ(Value("DisplayName"), "青柚子U盘启动装机工具");
  EXPECT_EQ(Value("DisplayVersion"), "2.1.0.5");
  EXPECT_EQ(Value("InstallLocation"), "D:\\Tools\\");
  // The program path is quoted so that a folder with spaces is not split at the space when the
  // command runs.
  EXPECT_EQ(Value("UninstallString"), "\"D:\\Tools\\Veltrobox.exe\" /uninst");
  EXPECT_EQ(Value("URLInfoAbout"), Settings().webSite);
  EXPECT_FALSE(Settings().webSite.empty());
}

TEST_F(AppConfigUninstallEntryTest, WritesOnlyWhatDiffers) {
  TAppConfig& c = Make();
  ASSERT_TRUE(c.RegisterUninstall());
  int before = os.registry.writes;
  EXPECT_TRUE(c.RegisterUninstall());
  // The second call finds all values in place and writes nothing.
  EXPECT_EQ(os.registry.writes, before);

  // A stored text that differs only in case stays; a different one is rewritten.
  os.registry.SetString(RegRoot::LocalMachine, kKey, "DisplayIcon", "d:\\TOOLS\\veltrobox.exe");
  os.registry.SetString(RegRoot::LocalMachine, kKey, "DisplayVersion", "2.0.0.0");
  before = os.registry.writes;
  EXPECT_TRUE(c.RegisterUninstall());
  // Two values were changed but only the version is written: the icon path differs in case alone
  // and counts as equal.
  EXPECT_EQ(os.registry.writes - before, 1);
  EXPECT_EQ(Value("DisplayIcon"), "d:\\TOOLS\\veltrobox.exe");
  EXPECT_EQ(Value("DisplayVersion"), "2.1.0.5");
}

TEST_F(AppConfigUninstallEntryTest, FalseWhenTheKeyCannotBeOpened) {
  TAppConfig& c = Make();
  // Refused after creation, so the failure hits RegisterUninstall itself and shows up as false,
  // not as an exception.
  os.registry.refuseWrites = true;
  EXPECT_FALSE(c.RegisterUninstall());
  EXPECT_EQ(Value("DisplayName"), "<absent>");
}

// ---------------------------------------------------------------- settings

TEST_F(AppConfigTest, ISOPathFallsBackToTheDefaultAndIsWrittenOnlyOnChange) {
  struct Case {
    std::optional<std::string> stored;
    std::string expected;
  };
  // A stored path whose drive is not ready is passed over for the default, just like an empty or
  // absent one.
  const Case cases[] = {
      {std::nullopt, "D:\\青柚子ISO"},
      {"E:\\My ISO", "E:\\My ISO"},
      {"Q:\\Gone", "D:\\青柚子ISO"},  // drive not ready
      {"", "D:\\青柚子ISO"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.stored.value_or("<absent>"));
    os.files.RemoveFile(kConfig);
    if (c.stored) Config("ISOFilePath=" + *c.stored + "\r\n");
    TAppConfig& made = Make();
    EXPECT_EQ(made.GetISOPath(), c.expected);
    const int writes = os.files.iniWrites;
    const std::string before = os.files.Content(kConfig);
    // Setting the value just returned must leave the file alone. Otherwise the default would be
    // stored and would replace a path on a drive that is only away for the moment.
    made.SetISOPath(made.GetISOPath());
    EXPECT_EQ(os.files.iniWrites, writes);
    EXPECT_EQ(os.files.Content(kConfig), before);
  }
  TAppConfig& made = Make();
  made.SetISOPath("E:\\Images");
  EXPECT_EQ(Stored(kConfig, "ISOFilePath"), "E:\\Images");
  EXPECT_EQ(made.GetISOPath(), "E:\\Images");
}

TEST_F(AppConfigTest, SetPEVersionWritesWhenTheStoredValueDiffers) {
  struct Case {
    uint64_t memory;
    std::optional<std::string> stored;
    int set;
    int peVersion;
    std::optional<std::string> after;
    int writes;
  };
  // Nothing is written if the wanted edition is already in force or already stored. With 1024 MiB
  // and a stored 2 the edition in force is 1; setting 2 changes PEVersion, and the file already
  // says so.
  const Case cases[] = {
      {8 * kGiB, std::nullopt, 2, 2, "2", 1},
      {8 * kGiB, std::nullopt, 3, 3, std::nullopt, 0},  // already in force
      {8 * kGiB, "2", 2, 2, "2", 0},
      {1024 * kMiB, "2", 2, 2, "2", 0},  // in force 1, stored 2 already
      {8 * kGiB, "1", 3, 3, "3", 1},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::Message() << c.stored.value_or("-") << " -> " << c.set);
    os.env.totalMemory = c.memory;
    os.files.RemoveFile(kConfig);
    if (c.stored) Config("WinPEVer=" + *c.stored + "\r\n");
    TAppConfig& made = Make();
    // Counts from here, so each case sees the writes of SetPEVersion alone.
    const int writes = os.files.iniWrites;
    made.SetPEVersion(c.set);
    EXPECT_EQ(made.PEVersion, c.peVersion);
    EXPECT_EQ(Stored(kConfig, "WinPEVer"), c.after);
    EXPECT_EQ(os.files.iniWrites - writes, c.writes);
  }
}

TEST_F(AppConfigTest, SetHideDownInfoWritesOnlyOnChange) {
  TAppConfig& c = Make();
  EXPECT_FALSE(c.GetHideDownInfo());
  c.SetHideDownInfo(false);
  EXPECT_EQ(os.files.iniWrites, 0);
  // Off is the value of a missing key, so switching it off does not even create the file.
  EXPECT_FALSE(os.files.Exists(kConfig));
  c.SetHideDownInfo(true);
  EXPECT_EQ(os.files.iniWrites, 1);
  EXPECT_EQ(Stored(kConfig, "HideDownInfoMsgBox"), "1");
  EXPECT_TRUE(c.GetHideDownInfo());
  c.SetHideDownInfo(true);
  EXPECT_EQ(os.files.iniWrites, 1);
  c.SetHideDownInfo(false);
  // Once the key exists, switching off stores "0" and does not delete it.
  EXPECT_EQ(Stored(kConfig, "HideDownInfoMsgBox"), "0");
}

TEST_F(AppConfigTest, SetVersionChangedStoresTheProgramVersion) {
  Config("Version=1.0.0.0\r\n");
  TAppConfig& c = Make();
  ASSERT_TRUE(c.VersionChanged);
  // The flag is already true, so nothing happens. Only switching it off stores the running
  // version, which makes the next start see no change.
  c.SetVersionChanged(true);
  EXPECT_EQ(os.files.iniWrites, 0);
  c.SetVersionChanged(false);
  EXPECT_FALSE(c.VersionChanged);
  EXPECT_EQ(Stored(kConfig, "Version"), "2.1.0.5");
  EXPECT_EQ(os.files.iniWrites, 1);
}

TEST_F(AppConfigTest, SetBranchSavesTheHashListAndSetBranchModeOffClearsIt) {
  // The file begins with blank lines, lacks a final line break and is read-only. Saving has to
  // cope with all three.
  os.files.AddFile(kHash, "\r\n\r\nSetup.7z=AA", 0, platform::kAttrReadOnly);
  TAppConfig& c = Make();
  ASSERT_FALSE(c.BranchMode);

  c.SetBranch("ab");
  EXPECT_EQ(c.Branch, "ab");
  // The minimum of three characters applies to a branch read from the hash file. SetBranch turns
  // the mode on with two.
  EXPECT_TRUE(c.BranchMode);
  // The order is that of arrival: entries of the file, then the built-in ones, then the branch.
  // The leading blank lines are gone and each line ends with a line break.
  EXPECT_EQ(os.files.Content(kHash), "Setup.7z=AA\r\nBuiltIn.7z=B1\r\nBranch=ab\r\n");
  EXPECT_EQ(*os.files.Attributes(kHash) & platform::kAttrReadOnly, 0u);

  // A foreign text makes a save visible: if the file were written again, this text would be
  // replaced.
  os.files.AddFile(kHash, "untouched");
  c.SetBranch("ab");  // no change: not saved
  EXPECT_EQ(os.files.Content(kHash), "untouched");

  c.SetBranchMode(false);
  EXPECT_FALSE(c.BranchMode);
  EXPECT_EQ(c.Branch, "");
  EXPECT_EQ(c.Hashes.Get("Branch"), std::nullopt);
  // Switching the mode off removes the branch entry and saves at once, which also replaces the
  // foreign text.
  EXPECT_EQ(os.files.Content(kHash), "Setup.7z=AA\r\nBuiltIn.7z=B1\r\n");

  c.SetBranchMode(true);  // on by itself: no branch, nothing saved
  EXPECT_TRUE(c.BranchMode);
  EXPECT_EQ(os.files.Content(kHash), "Setup.7z=AA\r\nBuiltIn.7z=B1\r\n");
}

TEST_F(AppConfigTest, SetBranchMakesTheDataFolderWhenMissing) {
  TAppConfig& c = Make();
  c.SetBranch("nightly");
  // No hash file was set up, so neither the file nor its Data folder exists before the call.
  EXPECT_EQ(os.files.Content(kHash), "BuiltIn.7z=B1\r\nBranch=nightly\r\n");
}

// ---------------------------------------------------------------- questions

TEST_F(AppConfigTest, IsUninstallMode) {
  // The switch has to be the sole argument. It may start with "/" or "-" and be in any case, but
  // nothing may be appended to it.
  const std::pair<Strings, bool> cases[] = {
      {{"/uninst"}, true},           {{"-UNINST"}, true},         {{"/uninst", "x"}, false},
      {{"x", "/uninst"}, false},     {{}, false},                 {{"/uninst:1"}, false},
      {{"uninst"}, false},
  };
  TAppConfig& c = Make();
  for (const auto& [args, expected] : cases) {
    // One configuration serves all cases, so the arguments are read at each call and not
    // remembered from creation.
    os.env.arguments = args;
    EXPECT_EQ(c.IsUninstallMode(), expected) << (args.empty() ? "" : args[0]) << " +"
                                             << (args.size() > 1 ? args[1] : "");
  }
}

TEST_F(AppConfigTest, IsInstalledAt) {
  struct Case {
    const char* file;
    bool installed;
  };
  // Either the program or the backup marker is enough. The last case has the marker on the same
  // drive but outside the folder, which does not count.
  const Case cases[] = {
      {"E:\\Target\\Veltrobox.exe", true},
      {"E:\\Target\\Backup\\System\\Config.ini", true},
      {"E:\\Target\\Other.exe", false},
      {"E:\\Backup\\System\\Config.ini", false},
  };
  for (const Case& c : cases) {
    os.files.AddFile(c.file);
    TAppConfig& made = Make();
    // Assigned directly so that the question is asked about the folder without SetAppDir creating
    // it.
    made.AppDir = "E:\\Target\\";
    EXPECT_EQ(made.IsInstalledAt(), c.installed) << c.file;
    os.files.RemoveFile(c.file);
  }
}

TEST_F(AppConfigTest, ShortcutsAreWrittenOnlyWhenTheyPointElsewhere) {
  const std::string programs = std::string(kPrograms) + "\\" + kLink;
  const std::string desktop = std::string(kDesktop) + "\\" + kLink;
  TAppConfig& c = Make();
  // The link already leads to the program, spelt in another case, and is therefore not written
  // again.
  os.shell.linkTargets[programs] = "d:\\tools\\VELTROBOX.exe";
  c.MakeProgramsShortcut(kProgram);
  EXPECT_TRUE(os.shell.linksCreated.empty());
  c.MakeDesktopShortcut(kProgram);
  ASSERT_EQ(os.shell.linksCreated.size(), 1u);
  EXPECT_EQ(os.shell.linksCreated[0].linkPath, desktop);
  EXPECT_EQ(os.shell.linksCreated[0].target, kProgram);
  // The working folder of the link is passed without the closing delimiter.
  EXPECT_EQ(os.shell.linksCreated[0].workDir, "D:\\Tools");
  EXPECT_EQ(os.shell.linksCreated[0].arguments, "");
  EXPECT_EQ(os.shell.linksCreated[0].iconFile, "");

  c.CheckShortcuts();
  EXPECT_TRUE(c.ShortcutsCurrent);
  // One link that leads to another program is enough to clear the flag, even though the other is
  // still right.
  os.shell.linkTargets[desktop] = "E:\\Elsewhere\\Veltrobox.exe";
  c.CheckShortcuts();
  EXPECT_FALSE(c.ShortcutsCurrent);
}

// ---------------------------------------------------------------- hash list

TEST(AppConfigHashList, LoadGetSetRemoveSave) {
  HashList list;
  // Mixes what a hash file may contain: the mark, a blank first line, both kinds of line break, a
  // value with "=" and a line without one.
  list.LoadText("\xEF\xBB\xBF\r\nA=1\r\nb=2=3\nnoequals\r\n\r\n");
  EXPECT_EQ(list.Get("a"), "1");
  EXPECT_EQ(list.Get("B"), "2=3");
  EXPECT_EQ(list.Get("noequals"), std::nullopt);
  // Set changes the entry where it stands, while a new name goes to the end.
  list.Set("A", "9");
  list.Set("C", "3");
  EXPECT_TRUE(list.Remove("b"));
  // The second call finds nothing to remove and says so.
  EXPECT_FALSE(list.Remove("b"));
  // The line without "=" and the blank line after it are kept although they hold no entry; the
  // blank line at the start is dropped. All line breaks come out as CR LF.
  EXPECT_EQ(list.SaveText(), "A=9\r\nnoequals\r\n\r\nC=3\r\n");
}

}  // namespace
}  // namespace vbx
