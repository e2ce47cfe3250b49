// The personal-data engine over the fake platform: the categories' copies and
// their times, files that fail, profile-folder discovery, relocation and the
// driver export's progress.
#include "reinstall/BackupRestoreClass.h"

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "core/AppConfig.h"
#include "core/Path.h"
#include "fakes/FakePlatform.h"
#include "reinstall/BackupRestoreOSClass.h"

namespace vbx::testing {
namespace {

using nlohmann::json;
using platform::RegRoot;

// Values under this key keep their variables unexpanded, while its twin below holds finished
// paths. After the move back to the default place, the Desktop value reads %USERPROFILE%\Desktop
// here and C:\Users\Ann\Desktop there.
constexpr const char* kUsf = "Software\\Microsoft\\Windows\\CurrentVersion\\Explorer\\User Shell Folders";
constexpr const char* kSf = "Software\\Microsoft\\Windows\\CurrentVersion\\Explorer\\Shell Folders";
// The Downloads folder has no plain value name in the registry, so this text serves as its value
// name and also as its key among the fake's known folders. The engine still lists the folder under
// the key "Downloads".
constexpr const char* kDownloadsGuid = "{374DE290-123F-4565-9164-39C4925E467B}";

// Runs a real engine on a fake platform with one user, Ann, and a store on D:. The engine sees
// later changes to config, so a test may move BackupDir after construction and expect the next
// call to use the new place.
class BackupEngineTest : public ::testing::Test {
 protected:
  BackupEngineTest() {
    config.BackupDir = "D:\\Store\\Backup\\";
    fake.files.AddDir("C:\\");
    fake.files.AddDir("D:\\");
    fake.env.variables["USERPROFILE"] = "C:\\Users\\Ann";
    fake.env.variables["PUBLIC"] = "C:\\Users\\Public";
    // Fixes the Windows drive without asking the system. The loose files that the brtFiles tests
    // expect to be copied all lie below this root.
    engine.hooks.windowsRoot = [] { return std::string("C:\\"); };
  }
  // The file is JSON despite its ending. The path is the constructor's BackupDir written out, so a
  // test that changes config.BackupDir must not read its times through here.
  std::string Times() { return fake.files.Content("D:\\Store\\Backup\\Config.ini"); }
  // The registry of a user whose Desktop, Documents and Downloads folders are
  // at Windows' default places, and the public Desktop.
  void AddProfileRegistry() {
    // Discovery takes the templates of the user's folders from this default profile, not from the
    // user's own values. Documents ends in a backslash here and has none below, so both spellings
    // occur.
    const std::string defaults = std::string(".DEFAULT\\") + kUsf;
    fake.registry.SetString(RegRoot::Users, defaults, "Desktop", "%USERPROFILE%\\Desktop");
    fake.registry.SetString(RegRoot::Users, defaults, "Personal", "%USERPROFILE%\\Documents\\");
    // A counterexample: the folder lies two levels below the profile, so discovery must leave it
    // out although it is registered just like the others.
    fake.registry.SetString(RegRoot::Users, defaults, "AppData", "%USERPROFILE%\\AppData\\Roaming");
    fake.registry.SetString(RegRoot::CurrentUser, kUsf, "Desktop", "%USERPROFILE%\\Desktop");
    fake.registry.SetString(RegRoot::CurrentUser, kUsf, "Personal", "%USERPROFILE%\\Documents");
    fake.registry.SetString(RegRoot::CurrentUser, kUsf, "AppData", "%USERPROFILE%\\AppData\\Roaming");
    fake.registry.SetString(RegRoot::CurrentUser, kUsf, kDownloadsGuid, "%USERPROFILE%\\Downloads");
    fake.env.knownFolders[kDownloadsGuid] = "C:\\Users\\Ann\\Downloads";
    // The public Desktop comes from the machine's part of the registry and expands through PUBLIC.
    // Discovery attaches it to the user's Desktop item as a second path instead of making an item
    // of its own.
    fake.registry.SetString(RegRoot::LocalMachine, kUsf, "Common Desktop", "%PUBLIC%\\Desktop");
    fake.files.AddFile("C:\\Users\\Ann\\Desktop\\note.txt", "note");
    fake.files.AddFile("C:\\Users\\Ann\\Desktop\\Trip\\Day 1\\beach.jpg", std::string(300, 'j'));
    fake.files.AddFile("C:\\Users\\Ann\\Documents\\report.docx", "report");
    fake.files.AddFile("C:\\Users\\Ann\\Downloads\\setup.exe", "exe");
    fake.files.AddFile("C:\\Users\\Public\\Desktop\\shared.lnk", "lnk");
  }
  // The result points into engine.Items, so it must not be kept across a call that rebuilds that
  // list. An unknown key gives nullptr.
  const TUserProfileItem* Item(const std::string& key) {
    for (const auto& item : engine.Items)
      if (item.Key == key) return &item;
    return nullptr;
  }

  // The order of these members matters: the fake platform has to stand before the engine is built
  // and outlive it, and the engine takes config in its constructor.
  fakes::FakePlatform fake;
  TAppConfig config;
  TBackupRestore engine{config};
};

TEST_F(BackupEngineTest, FilesKeepTheirFoldersAndOnlyFoldersThatReceiveFilesAreMade) {
  fake.files.AddFile("C:\\Photos\\2025\\sea.JPG", "sea");
  fake.files.AddFile("C:\\Photos\\2025\\list.ini", "x");
  fake.files.AddFile("C:\\Work\\plan.pdf", "plan");
  fake.files.AddDir("C:\\Empty\\Deeper");
  // An .exe matches no mask of this category, so the Tools folder must not appear in the store,
  // not even empty.
  fake.files.AddFile("C:\\Tools\\tool.exe", "exe");
  // The store on the Windows drive is never copied into itself.
  config.BackupDir = "C:\\Store\\Backup\\";
  fake.files.AddFile("C:\\Store\\Backup\\File\\Files\\old.txt", "old");

  // The argument is a bit mask with one bit for a category, so several categories can be joined
  // with |.
  ASSERT_TRUE(engine.BackupFiles(1u << brtFiles)) << engine.LastError;
  const std::string files = "C:\\Store\\Backup\\File\\Files\\";
  EXPECT_EQ(fake.files.Content(files + "Photos\\2025\\sea.JPG"), "sea");
  EXPECT_EQ(fake.files.Content(files + "Work\\plan.pdf"), "plan");
  EXPECT_EQ(fake.files.Find(files + "Photos\\2025\\list.ini"), nullptr);
  EXPECT_EQ(fake.files.Find(files + "Tools"), nullptr);
  EXPECT_EQ(fake.files.Find(files + "Empty"), nullptr);
  EXPECT_EQ(fake.files.Find(files + "Store"), nullptr);
  EXPECT_TRUE(engine.Failures.empty());
  // Only the two matching files count: "sea" has 3 bytes and "plan" 4, which makes 7. The skipped
  // list.ini, tool.exe and the store's own old.txt must not enter the total, or progress could not
  // reach its end.
  EXPECT_EQ(engine.TotalBytes, 7);
  EXPECT_EQ(engine.CopiedBytes, 7);
  EXPECT_TRUE(engine.GetTimestamp(brtFiles).has_value());
}

TEST_F(BackupEngineTest, ACategoryWithoutMatchingFilesMakesNoFolderAndGetsNoTime) {
  fake.files.AddFile("C:\\Tools\\tool.exe", "exe");
  int categoriesDone = 0;
  engine.OnCategoryDone = [&](TBackupRestore&) { ++categoriesDone; };
  // Finding nothing to copy is a success, and the done event still comes once for both requested
  // categories. No time is written, because a time would claim a copy that does not exist; hence
  // Config.ini is not created either.
  EXPECT_TRUE(engine.BackupFiles((1u << brtFiles) | (1u << brtBrowsers)));
  EXPECT_EQ(categoriesDone, 2);
  EXPECT_EQ(fake.files.Find("D:\\Store\\Backup\\File"), nullptr);
  EXPECT_FALSE(engine.GetTimestamp(brtFiles).has_value());
  EXPECT_EQ(fake.files.Find("D:\\Store\\Backup\\Config.ini"), nullptr);
}

TEST_F(BackupEngineTest, AFileThatFailsIsNamedKeepsTheTimeAndTheRestIsCopied) {
  fake.files.AddFile("C:\\Docs\\a.txt", "a");
  fake.files.AddFile("C:\\Docs\\locked.doc", "locked");
  fake.files.AddFile("C:\\Docs\\z.txt", "z");
  // The fake looks up its copy errors by lower-case path. The number comes back unchanged as the
  // error of the failure entry.
  fake.files.copyErrors["c:\\docs\\locked.doc"] = 32;  // a sharing violation
  // A time from an earlier, complete backup stays as it was.
  const platform::DateTime earlier{2026, 1, 2, 3, 4, 5, 6};
  ASSERT_TRUE(engine.SetTimestamp(brtFiles, earlier));

  // One bad file makes the whole call return false, yet the walk goes on: z.txt must still arrive.
  EXPECT_FALSE(engine.BackupFiles(1u << brtFiles));
  ASSERT_EQ(engine.Failures.size(), 1u);
  EXPECT_EQ(engine.Failures[0].path, "C:\\Docs\\locked.doc");
  EXPECT_EQ(engine.Failures[0].error, 32u);
  EXPECT_NE(engine.LastError.find("C:\\Docs\\locked.doc"), std::string::npos) << engine.LastError;
  EXPECT_NE(engine.LastError.find("1 个文件"), std::string::npos) << engine.LastError;
  EXPECT_EQ(fake.files.Content("D:\\Store\\Backup\\File\\Files\\Docs\\z.txt"), "z");
  EXPECT_EQ(engine.GetTimestamp(brtFiles), earlier);
  // The three files hold 1 + 6 + 1 = 8 bytes. The 6 bytes of locked.doc do not arrive, so the
  // copied count has to stay below the total.
  EXPECT_LT(engine.CopiedBytes, engine.TotalBytes);
}

TEST_F(BackupEngineTest, TimesAreUtcTextsWithUnpaddedMillisecondsReadBackAsLocalTime) {
  const platform::DateTime local{2026, 12, 16, 9, 30, 0, 5};
  ASSERT_TRUE(engine.SetTimestamp(brtDriver, local));
  const json document = json::parse(Times());
  // Times are stored under the category's number as text: "3" for brtDriver, and "1" for brtFiles
  // at the end of this test.
  ASSERT_TRUE(document.contains("3"));
  const auto utc = platform::LocalToUtcTime(local);
  ASSERT_TRUE(utc);
  EXPECT_EQ(document["3"], FormatListTime(*utc));
  // Date, T and time to the second take 19 characters, so the rest is the fraction and the zone
  // mark. 5 milliseconds give ".5Z", not ".005Z"; a reader that took it for a decimal fraction
  // would get 500.
  EXPECT_EQ(document["3"].get<std::string>().substr(19), ".5Z");
  EXPECT_NE(Times().find("\n  \"3\""), std::string::npos) << "written indented";
  // A new engine has only the file to go by, so this checks the written text and not something the
  // first engine remembered. The value must come back in local time although the file holds UTC.
  TBackupRestore again{config};
  EXPECT_EQ(again.GetTimestamp(brtDriver), local);
  EXPECT_FALSE(again.GetTimestamp(brtFiles).has_value());

  // A damaged file reads as no times at all, and the next update rewrites it.
  fake.files.AddFile("D:\\Store\\Backup\\Config.ini", "{not json");
  TBackupRestore damaged{config};
  EXPECT_FALSE(damaged.GetTimestamp(brtDriver).has_value());
  // Writing must succeed over the damaged text and replace it whole; leftovers of it would make
  // the parse below throw.
  ASSERT_TRUE(damaged.SetTimestamp(brtFiles, local));
  EXPECT_TRUE(json::parse(Times()).contains("1"));
}

TEST_F(BackupEngineTest, ProfileFoldersAreFoundMergedAndNamed) {
  AddProfileRegistry();
  // The user moved Documents to D:; its template still comes from the defaults.
  fake.registry.SetString(RegRoot::CurrentUser, kUsf, "Personal", "D:\\Mine\\Documents\\");
  fake.files.AddFile("C:\\Users\\Ann\\Desktop\\desktop.ini",
                     "[.ShellClassInfo]\r\nLocalizedResourceName=@%SystemRoot%\\system32\\shell32.dll,-21769\r\n");
  fake.env.variables["SYSTEMROOT"] = "C:\\Windows";
  fake.files.AddFile("C:\\Windows\\system32\\shell32.dll", "MZ");
  // The fake's key is the expanded path in lower case, a bar and the resource number without its
  // minus sign: "-21769" in desktop.ini is looked up as 21769.
  fake.env.moduleStrings["c:\\windows\\system32\\shell32.dll|21769"] = "桌面";

  ASSERT_TRUE(engine.DiscoverProfiles());
  std::vector<std::pair<std::string, std::string>> expected = {
      {"Desktop", "C:\\Users\\Ann\\Desktop"},
      {"Personal", "D:\\Mine\\Documents"},
      {"Downloads", "C:\\Users\\Ann\\Downloads"},
      {"Common Desktop", "C:\\Users\\Public\\Desktop"},
  };
  // The comparison includes the order: the user's folders first, then the public one. Paths are
  // expanded and have lost their trailing backslash.
  EXPECT_EQ(engine.ProfileFolders, expected);
  // Four folders give three items, since the public Desktop is merged into the Desktop item.
  ASSERT_EQ(engine.Items.size(), 3u);
  const auto* desktop = Item("Desktop");
  ASSERT_NE(desktop, nullptr);
  EXPECT_EQ(desktop->DisplayName, "桌面");
  // The template must keep its variable, because relocation to the default place writes this text
  // back to the registry.
  EXPECT_EQ(desktop->TemplatePath, "%USERPROFILE%\\Desktop");
  EXPECT_EQ(desktop->Key2, "Common Desktop");
  EXPECT_EQ(desktop->CurrentPath2, "C:\\Users\\Public\\Desktop");
  EXPECT_EQ(desktop->TemplatePath2, "%PUBLIC%\\Desktop");
  ASSERT_NE(Item("Personal"), nullptr);
  // Without a desktop.ini to name it, a folder is shown by the last part of its path, so the key
  // Personal appears as "Documents".
  EXPECT_EQ(Item("Personal")->DisplayName, "Documents");
  EXPECT_EQ(Item("Personal")->CurrentPath, "D:\\Mine\\Documents");
  ASSERT_NE(Item("Downloads"), nullptr);
  EXPECT_EQ(Item("Downloads")->ValueName, kDownloadsGuid);
  EXPECT_EQ(Item("AppData"), nullptr) << "two levels below the profile";
}

TEST_F(BackupEngineTest, AMovedProfileFolderIsSavedFromAndRestoredToItsCurrentPlace) {
  AddProfileRegistry();
  fake.registry.SetString(RegRoot::CurrentUser, kUsf, "Personal", "D:\\Mine\\Documents");
  fake.files.AddFile("D:\\Mine\\Documents\\thesis.docx", "v1");
  // No discovery is called first: the backup finds the profile folders itself, at the places the
  // registry names now.
  ASSERT_TRUE(engine.BackupFiles(1u << brtUserProfile)) << engine.LastError;
  const std::string saved = "D:\\Store\\Backup\\File\\Profiles\\";
  // The copy is filed under the folder's key, not under its old path. That is what lets the
  // restore below send the same file to E:\Docs.
  EXPECT_EQ(fake.files.Content(saved + "Personal\\thesis.docx"), "v1");
  EXPECT_EQ(fake.files.Content(saved + "Desktop\\Trip\\Day 1\\beach.jpg"), std::string(300, 'j'));
  EXPECT_EQ(fake.files.Content(saved + "Common Desktop\\shared.lnk"), "lnk");

  // After a reinstall the folder is at yet another place: the file follows it.
  fake.files.nodes.erase(fakes::FakeFileSystem::Key("D:\\Mine\\Documents\\thesis.docx"));
  // With the originals gone, the contents checked after the restore can only have come from the
  // store.
  fake.files.nodes.erase(fakes::FakeFileSystem::Key("C:\\Users\\Ann\\Desktop\\Trip\\Day 1\\beach.jpg"));
  fake.registry.SetString(RegRoot::CurrentUser, kUsf, "Personal", "E:\\Docs");
  fake.files.AddDir("E:\\Docs");
  // A read-only copy in the way is replaced too.
  fake.files.AddFile("C:\\Users\\Ann\\Desktop\\note.txt", "changed", 0, platform::kAttrReadOnly);
  ASSERT_TRUE(engine.RestoreFiles(1u << brtUserProfile)) << engine.LastError;
  EXPECT_EQ(fake.files.Content("E:\\Docs\\thesis.docx"), "v1");
  EXPECT_EQ(fake.files.Content("C:\\Users\\Ann\\Desktop\\note.txt"), "note");
  EXPECT_EQ(fake.files.Content("C:\\Users\\Ann\\Desktop\\Trip\\Day 1\\beach.jpg"), std::string(300, 'j'));
}

TEST_F(BackupEngineTest, RelocationPointsTheFolderAtItsCopyOnlyWhenEveryFileArrived) {
  AddProfileRegistry();
  ASSERT_TRUE(engine.DiscoverProfiles());
  // Relocation works on the selected items. Downloads stays unselected and takes no part.
  for (auto& item : engine.Items) item.Selected = item.Key == "Desktop" || item.Key == "Personal";
  // One file of the Documents folder cannot be read.
  fake.files.copyErrors["c:\\users\\ann\\documents\\report.docx"] = 5;
  std::vector<std::string> progressItems;
  // Collects the items whose copying reached its total. Documents cannot get there with its one
  // file failing, so the list must hold Desktop once and nothing else.
  engine.OnProgress = [&](TBackupRestore& e, uint8_t, int64_t total, int64_t copied) {
    if (total == copied) progressItems.push_back(e.CurrentItem);
  };

  // The result is false as soon as one folder fails, but folders are settled one by one: Desktop
  // has moved completely and its registry values already point to D:.
  EXPECT_FALSE(engine.RelocateProfiles("D:\\Personal", false));
  EXPECT_EQ(fake.files.Content("D:\\Personal\\Desktop\\Trip\\Day 1\\beach.jpg"), std::string(300, 'j'));
  EXPECT_EQ(fake.registry.Get(RegRoot::CurrentUser, kUsf, "Desktop"), "D:\\Personal\\Desktop");
  EXPECT_EQ(fake.registry.Get(RegRoot::CurrentUser, kSf, "Desktop"), "D:\\Personal\\Desktop");
  // The value must be written as an expandable string, otherwise Windows would not resolve a
  // template such as %USERPROFILE%\Desktop. The fake records such values by lower-case hive, key
  // and name.
  EXPECT_TRUE(fake.registry.expandStrings.count("hkcu\\" + path::LowerAscii(std::string(kUsf)) + "\\desktop"));
  EXPECT_EQ(Item("Desktop")->CurrentPath, "D:\\Personal\\Desktop");
  // The folder with the failed file keeps its place and its value.
  EXPECT_EQ(fake.registry.Get(RegRoot::CurrentUser, kUsf, "Personal"), "%USERPROFILE%\\Documents");
  EXPECT_EQ(Item("Personal")->CurrentPath, "C:\\Users\\Ann\\Documents");
  EXPECT_NE(engine.LastError.find("Documents"), std::string::npos) << engine.LastError;
  EXPECT_EQ(progressItems, std::vector<std::string>{"Desktop"});
  // The originals stay where they were.
  EXPECT_EQ(fake.files.Content("C:\\Users\\Ann\\Desktop\\note.txt"), "note");

  // Back to Windows' default place: the template is written again.
  fake.files.copyErrors.clear();
  for (auto& item : engine.Items) item.Selected = item.Key == "Desktop";
  // The empty target goes with the flag for the default place. The files come back from
  // D:\Personal\Desktop, where the first move left the folder, and land on the originals that were
  // kept.
  ASSERT_TRUE(engine.RelocateProfiles("", true)) << engine.LastError;
  EXPECT_EQ(fake.registry.Get(RegRoot::CurrentUser, kUsf, "Desktop"), "%USERPROFILE%\\Desktop");
  EXPECT_EQ(fake.registry.Get(RegRoot::CurrentUser, kSf, "Desktop"), "C:\\Users\\Ann\\Desktop");
}

TEST_F(BackupEngineTest, TheDriverExportMovesProgressFromDismLinesAndFailsOnItsErrors) {
  std::string arguments;
  // The line "Some other words of text" contains "of" without numbers around it and must not count
  // as progress.
  std::string output = "Exporting 1 of 3 - oem0.inf: The driver package was exported.\r\n"
                       "Exporting 2 of 3 - oem1.inf: ok\r\nSome other words of text\r\n"
                       "Exporting 3 of 3 - oem2.inf: ok\r\nThe operation completed successfully.\r\n";
  // Stands in for the DISM run. It captures output by reference, so assigning a new text further
  // down changes what the next run prints.
  engine.hooks.runDism = [&](const std::string& args, std::string& out,
                             const std::function<void(const std::string&)>& onLine) {
    arguments = args;
    // Output arrives in pieces that split lines.
    for (size_t i = 0; i < output.size(); i += 17) onLine(output.substr(i, 17));
    out = output;
    return true;
  };
  std::vector<std::pair<int64_t, int64_t>> progress;
  engine.OnProgress = [&](TBackupRestore&, uint8_t, int64_t total, int64_t done) { progress.push_back({total, done}); };
  // The blank in the path makes the quotes around the destination necessary. The expected argument
  // also drops the final backslash, since by the usual Windows argument rules a backslash before
  // the closing quote would escape it.
  config.BackupDir = "D:\\My Store\\Backup\\";
  ASSERT_TRUE(engine.BackupFiles(1u << brtDriver)) << engine.LastError;
  EXPECT_EQ(arguments, "/online /Export-Driver /Destination:\"D:\\My Store\\Backup\\Driver\"");
  // Three counted lines give 1, 2 and 3 of 3; the last pair repeats the full count once more than
  // the output has such lines.
  const std::vector<std::pair<int64_t, int64_t>> expected = {{3, 1}, {3, 2}, {3, 3}, {3, 3}};
  EXPECT_EQ(progress, expected);
  EXPECT_TRUE(engine.GetTimestamp(brtDriver).has_value());

  // The hook still returns true here, so the failure has to be recognised from the text alone.
  // LastError takes the first line of it.
  output = "Error: 87\r\n\r\nThe export-driver option is unknown.\r\n";
  EXPECT_FALSE(engine.BackupFiles(1u << brtDriver));
  EXPECT_EQ(engine.LastError, "DISM: Error: 87");
}

TEST_F(BackupEngineTest, ChatHistoriesAreFoundWhereTheClientsKeepThem) {
  fake.env.specialFolders[0x2e] = "C:\\Users\\Public\\Documents";  // common documents
  fake.env.specialFolders[0x05] = "C:\\Users\\Ann\\Documents";     // the user's documents
  const std::string ini = "C:\\Users\\Public\\Documents\\Tencent\\QQ\\UserDataInfo.ini";
  // The three sources hold different texts, so the content of the saved copy tells which of them
  // the backup chose.
  fake.files.AddFile("C:\\Users\\Ann\\Documents\\Tencent Files\\12345\\Msg3.0.db", "chat-in-documents");
  fake.files.AddFile("E:\\QQData\\12345\\Msg3.0.db", "chat-elsewhere");
  fake.files.AddFile("C:\\Program Files\\Tencent\\QQ\\Users\\12345\\Msg3.0.db", "chat-installed");
  fake.registry.SetString(RegRoot::LocalMachine, "SOFTWARE\\Tencent\\QQ2009", "Install",
                          "C:\\Program Files\\Tencent\\QQ");
  const std::string saved = "D:\\Store\\Backup\\File\\QQChat\\12345\\Msg3.0.db";
  // The type in the ini selects the source: 1 the user's documents, 2 the folder named by
  // UserDataSavePath, 0 the Users folder beside the installed program. An unknown value such as 7
  // finds nothing.
  struct Case {
    const char* type;
    const char* expected;  // what the backup holds
  } cases[] = {{"1", "chat-in-documents"}, {"2", "chat-elsewhere"}, {"0", "chat-installed"}, {"7", "<none>"}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.type);
    fake.files.AddFile(ini, std::string("[UserDataSet]\r\nUserDataSavePathType=") + c.type +
                                "\r\nUserDataSavePath=E:\\QQData\r\n");
    // Removes the copy of the previous round; otherwise case 7 would find the one left by case 0.
    fake.files.nodes.erase(fakes::FakeFileSystem::Key(saved));
    // Success is expected for type 7 as well: a missing history is not a failure.
    EXPECT_TRUE(engine.BackupFiles(1u << brtQQChat)) << engine.LastError;
    EXPECT_EQ(fake.files.Find(saved) ? fake.files.Content(saved) : "<none>", c.expected);
  }

  // The other client: its profiles beside the program named by its URL handler.
  fake.registry.SetString(RegRoot::ClassesRoot, "aliim\\Shell\\Open\\Command", "",
                          "\"C:\\Program Files\\AliWangWang\\9.0\\AliIM.exe\" %1");
  // The handler's command names a program inside a version folder, 9.0, and the profiles lie
  // beside that folder. The path therefore has to go up past both the file name and 9.0.
  fake.files.AddFile("C:\\Program Files\\AliWangWang\\profiles\\shop\\history.db", "ww");
  ASSERT_TRUE(engine.BackupFiles(1u << brtWangwangChat)) << engine.LastError;
  EXPECT_EQ(fake.files.Content("D:\\Store\\Backup\\File\\WangwangChat\\shop\\history.db"), "ww");
}

TEST(BackupMasks, MaskTextsGiveLowerCaseExtensions) {
  // The star and surrounding blanks go, letters become lower case, and the empty piece after the
  // last bar is dropped.
  EXPECT_EQ(MaskExtensions("*.jpg|*.PNG| *.raw |"), (std::vector<std::string>{".jpg", ".png", ".raw"}));
  // The result may hold an entry that is no extension, such as ":emails:", and callers have to be
  // ready for it.
  EXPECT_EQ(MaskExtensions(kMasksMail), (std::vector<std::string>{".eml", ".pst", ":emails:"}));
  EXPECT_TRUE(MaskExtensions("").empty());
}

}  // namespace
}  // namespace vbx::testing
