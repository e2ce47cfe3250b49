// The restore-point list: List.dat as written and read back, its
// reconciliation with the image files, and the relocation of a store kept
// inside the program's folder.
#include "reinstall/BackupRestoreOSClass.h"

#include <gtest/gtest.h>

#include <chrono>
#include <future>
#include <memory>
#include <thread>

#include <nlohmann/json.hpp>

#include "core/AppConfig.h"
#include "fakes/FakePlatform.h"
#include "images/WimTestSupport.h"

namespace vbx::testing {
namespace {

using nlohmann::json;

// 2026-12-01 10:00:00 UTC as a FILETIME.
constexpr uint64_t kTicks = (1796119200ull + 11644473600ull) * 10000000ull;

// Drives a real restore-point list over fake files. The store lies on D:, outside the program's
// folder on C:, so List.dat holds full paths here; the test that moves the program sets up the
// other arrangement itself.
class RestorePointsTest : public ::testing::Test {
 protected:
  RestorePointsTest() {
    fake.env.version = {10, 0, 19045, 0, false, false, true};  // Windows 10: "10.wim"
    config.AppDir = "C:\\Program\\";
    config.BackupDir = "D:\\Veltrobox\\Backup\\";
    fake.files.AddDir("D:\\");
  }
  // The path is fixed and does not follow config.BackupDir, so a test that moves the store has to
  // build its own folder text.
  std::string Folder() const { return "D:\\Veltrobox\\Backup\\System\\"; }
  void WriteList(const json& list) { fake.files.AddFile(Folder() + "List.dat", list.dump(2)); }
  json ReadList() { return json::parse(fake.files.Content(Folder() + "List.dat")); }
  // Builds one list element in the file's own form. Type 0 is an image with an index counted from
  // 1, type 1 a Ghost file with index 0. The default time and the size of 1 differ from those of
  // the test images, so a refresh that corrects them can be seen.
  static json Element(const std::string& name, const std::string& file, int type, int index,
                      const std::string& time = "2026-11-30T08:00:00.0Z") {
    return {{"name", name}, {"os", "Windows 10"}, {"time", time}, {"size", 1},
            {"filename", file}, {"type", type}, {"index", index}};
  }
  std::vector<std::string> Names() {
    std::vector<std::string> names;
    for (const auto& item : points.Items()) names.push_back(item.Name);
    return names;
  }

  fakes::FakePlatform fake;
  TAppConfig config;
  std::string pendingFile;
  // Answers whether a file is the target of a task that has yet to run. The lambda reads
  // pendingFile, which is therefore declared before the list; an empty pendingFile means nothing
  // is pending.
  TBackupRestoreOSClass points{config, [this](const std::string& f) { return !pendingFile.empty() && f == pendingFile; }};
};

TEST(RestorePointTimes, ListTimeTextRoundTrips) {
  struct Case {
    platform::DateTime time;
    const char* text;
  } cases[] = {
      {{2026, 12, 16, 3, 4, 5, 5}, "2026-12-16T03:04:05.5Z"},
      {{2026, 1, 2, 13, 14, 15, 0}, "2026-01-02T13:14:15.0Z"},
      {{2026, 1, 2, 13, 14, 15, 999}, "2026-01-02T13:14:15.999Z"},
      {{2026, 1, 2, 13, 14, 15, 50}, "2026-01-02T13:14:15.50Z"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(FormatListTime(c.time), c.text);
    auto back = ParseListTime(c.text);
    ASSERT_TRUE(back) << c.text;
    EXPECT_EQ(*back, c.time) << c.text;
  }
  // Padded milliseconds (another writer) read as the number they are.
  EXPECT_EQ(ParseListTime("2026-01-02T13:14:15.005Z")->millisecond, 5);
  // A missing fraction is accepted and means 0 milliseconds, unlike a dot with no digits after it,
  // which is refused below.
  EXPECT_EQ(ParseListTime("2026-01-02T13:14:15Z")->millisecond, 0);
  // Besides the empty text and the plain word, these have a blank in place of the T, a month 13,
  // no closing Z, and a dot without digits.
  for (const char* bad : {"", "2026-01-02 13:14:15.0Z", "2026-13-02T13:14:15.0Z", "2026-01-02T13:14:15.0",
                          "2026-01-02T13:14:15.Z", "yesterday"})
    EXPECT_FALSE(ParseListTime(bad)) << bad;
  // Seconds and milliseconds are cut off, not rounded.
  EXPECT_EQ(FormatMinuteTime({2026, 3, 4, 5, 6, 7, 8}), "2026-03-04 05:06");
}

TEST(RestorePointTimes, LocalAndUtcConvertBothWays) {
  const platform::DateTime local{2026, 7, 1, 12, 30, 45, 123};
  auto utc = platform::LocalToUtcTime(local);
  ASSERT_TRUE(utc);
  EXPECT_EQ(utc->millisecond, 123);
  auto back = platform::UtcToLocalTime(*utc);
  ASSERT_TRUE(back);
  EXPECT_EQ(*back, local);
  // A day or hour that does not exist is refused instead of rolling over: 30 February does not
  // become 2 March, nor 24:00 the next day.
  EXPECT_FALSE(platform::LocalToUtcTime({2026, 2, 30, 0, 0, 0, 0}));
  EXPECT_FALSE(platform::UtcToLocalTime({2026, 1, 1, 24, 0, 0, 0}));
}

TEST_F(RestorePointsTest, AddWritesTheListAsTheStoreKeepsIt) {
  const platform::DateTime time{2026, 12, 16, 3, 4, 5, 5};
  // The blanks around the description are trimmed before it is stored and compared, while the one
  // inside stays.
  EXPECT_TRUE(points.AddRestorePoint("  周一 备份  ", "Windows 10", 1, Folder() + "10.wim", kPointWim, 4096, time));
  const std::string text = fake.files.Content(Folder() + "List.dat");
  ASSERT_FALSE(text.empty());
  EXPECT_NE(text.substr(0, 3), "\xEF\xBB\xBF") << "no byte-order mark";
  EXPECT_NE(text.find("\n  {"), std::string::npos) << "indented";
  const json list = json::parse(text);
  ASSERT_EQ(list.size(), 1u);
  const json& e = list[0];
  std::vector<std::string> keys;
  for (auto it = e.begin(); it != e.end(); ++it) keys.push_back(it.key());
  EXPECT_EQ(e["name"], "周一 备份");
  EXPECT_EQ(e["size"], 4096);
  EXPECT_EQ(e["filename"], Folder() + "10.wim");
  EXPECT_EQ(e["index"], 1);
  const auto utc = platform::LocalToUtcTime(time);
  // The caller passes local time, but the file holds UTC.
  EXPECT_EQ(e["time"], FormatListTime(*utc));
  EXPECT_EQ(e["time"].get<std::string>().substr(19), ".5Z");

  // The same description of the same type adds nothing; of the other type it does.
  EXPECT_FALSE(points.AddRestorePoint("周一 备份 ", "Windows 10", 2, Folder() + "10.wim", kPointWim, 1, time));
  EXPECT_FALSE(points.NameExists("周一 备份", kPointGhost));
  EXPECT_TRUE(points.NameExists(" 周一 备份", kPointWim));
  EXPECT_TRUE(points.AddRestorePoint("周一 备份", "Windows 10", 0, Folder() + "a.gho", kPointGhost, 1,
                                     {2026, 12, 16, 3, 4, 6, 0}));
  // The first point and the Ghost point count; the refused duplicate left nothing behind.
  EXPECT_EQ(points.Count(), 2);
}

TEST_F(RestorePointsTest, RefreshReconcilesTheListWithTheImageFiles) {
  const std::string wim = Folder() + "10.wim";
  // An image's index is its position, so these are 1, 2 and 3. The list below names 1, 2 and 7,
  // which leaves 3 to be added.
  fake.files.AddFile(wim, MakeWimOf({{"Alpha", 100, 10, 0, false, kTicks},
                                     {"Beta", 200, 10, 0, false, kTicks},
                                     {"Server image", 300, 6, 3, true, kTicks}}));
  // A Ghost file has to start with these two bytes and be long enough. The short file further down
  // has the same start but only 11 bytes, and its point is dropped.
  std::string ghost(600, 'g');
  ghost[0] = '\xFE';
  ghost[1] = '\xEF';
  fake.files.AddFile(Folder() + "10_a.gho", ghost, static_cast<int64_t>(kTicks));
  fake.files.AddFile(Folder() + "10_short.gho", std::string("\xFE\xEF", 2) + "too short");
  // This file is not created, just like 10_none.gho. What keeps its point in the list is the
  // pending check alone.
  pendingFile = Folder() + "10_pending.gho";
  // Of these eight, Alpha, the renamed Beta, Ghost and Pending stay. Dropped are index 7 in a file
  // of three images, the two missing files and the short one. With the added third image the list
  // ends at 4 + 1 = 5.
  WriteList(json::array({
      Element("Alpha", wim, 0, 1),
      Element("old name", wim, 0, 2),          // the image's name replaces it
      Element("Gone", wim, 0, 7),              // index past the image count
      Element("Missing file", Folder() + "8.wim", 0, 1),
      Element("Ghost", Folder() + "10_a.gho", 1, 0),
      Element("Ghost too short", Folder() + "10_short.gho", 1, 0),
      Element("Ghost missing", Folder() + "10_none.gho", 1, 0),
      Element("Pending", pendingFile, 1, 0),  // not made yet: kept unchecked
  }));
  int changes = 0;
  // The handler hands over to another thread (the user-interface thread),
  // which reads the list while the refreshing thread waits for it: the list
  // must not be locked then.
  bool readable = false;
  points.OnChange = [&] {
    ++changes;
    // The promise is shared because the thread is detached: if the wait below runs out, the thread
    // may still set its value after this handler has returned.
    auto done = std::make_shared<std::promise<int>>();
    std::future<int> count = done->get_future();
    std::thread([this, done] { done->set_value(points.Count()); }).detach();
    // The time limit turns a deadlock into a failed expectation instead of a test that hangs.
    readable = count.wait_for(std::chrono::seconds(10)) == std::future_status::ready;
  };
  ASSERT_TRUE(points.Refresh());
  // All corrections of one refresh are told as one change, after which the handler can read the
  // finished list.
  EXPECT_EQ(changes, 1);
  EXPECT_TRUE(readable) << "the list was locked while its change was told";
  // Image 3 had no element: it is put first, with its own name, size and version.
  EXPECT_EQ(Names(), (std::vector<std::string>{"Server image", "Alpha", "Beta", "Ghost", "Pending"}));
  const auto items = points.Items();
  // The name is put together from the image's version 6.3 and its server mark, since no list
  // element supplied one.
  EXPECT_EQ(items[0].OS, "Windows Server 2012 R2");
  EXPECT_EQ(items[0].Size, 300);
  EXPECT_EQ(items[0].Index, 3);
  EXPECT_EQ(items[2].Size, 200);
  // The image's and the Ghost file's times (the fake zone is UTC+8).
  EXPECT_EQ(items[1].Time, (platform::DateTime{2026, 12, 1, 18, 0, 0, 0}));
  EXPECT_EQ(items[3].Time, (platform::DateTime{2026, 12, 1, 18, 0, 0, 0}));
  // The file holds what the list now says.
  const json saved = ReadList();
  ASSERT_EQ(saved.size(), 5u);
  EXPECT_EQ(saved[0]["name"], "Server image");
  EXPECT_EQ(saved[0]["index"], 3);
  EXPECT_EQ(saved[2]["name"], "Beta");
  EXPECT_EQ(saved[4]["filename"], pendingFile);

  // A second refresh finds nothing to change and keeps the file as it is.
  const std::string before = fake.files.Content(Folder() + "List.dat");
  // The first refresh wrote its corrections to the file, so the second must agree with it.
  // Comparing the whole text also catches a rewrite that changed nothing but its layout.
  ASSERT_TRUE(points.Refresh());
  EXPECT_EQ(fake.files.Content(Folder() + "List.dat"), before);
  EXPECT_EQ(Names().size(), 5u);
}

TEST_F(RestorePointsTest, AListThatCannotBeReadEmptiesTheListWithoutTellingThePage) {
  // One point is put in first, so that an empty list after the refresh shows that it was cleared.
  ASSERT_TRUE(points.AddRestorePoint("A", "Windows 10", 0, Folder() + "a.gho", kPointGhost, 1, {2026, 1, 1, 0, 0, 0, 0}));
  // Broken syntax, an object in place of the array, numbers in place of objects, and an index that
  // is text: one wrong element makes the whole list unreadable.
  for (const char* bad : {"{ not json", "{\"name\": 1}", "[1, 2]", "[{\"index\": \"x\", \"type\": 0}]"}) {
    fake.files.AddFile(Folder() + "List.dat", bad);
    int changes = 0;
    points.OnChange = [&] { ++changes; };
    EXPECT_FALSE(points.Refresh()) << bad;
    EXPECT_EQ(points.Count(), 0) << bad;
    // The handler stays silent, so whoever shows the list has to go by the false result.
    EXPECT_EQ(changes, 0) << bad;
    EXPECT_EQ(fake.files.Content(Folder() + "List.dat"), bad) << "the unreadable file is left as it was";
  }
}

TEST_F(RestorePointsTest, NoListFileKeepsTheListInMemory) {
  ASSERT_TRUE(points.AddRestorePoint("A", "Windows 10", 0, Folder() + "a.gho", kPointGhost, 1, {2026, 1, 1, 0, 0, 0, 0}));
  fake.files.RemoveFile(Folder() + "List.dat");
  // A missing file is no error, unlike an unreadable one. The point stays although a.gho was never
  // created, so its image file is not held against it here.
  EXPECT_TRUE(points.Refresh());
  EXPECT_EQ(Names(), std::vector<std::string>{"A"});
}

TEST_F(RestorePointsTest, DeleteAndRenameFindThePointByItsTime) {
  // The times differ by one millisecond, so the lookup must compare them down to that.
  const platform::DateTime t1{2026, 1, 1, 0, 0, 0, 1}, t2{2026, 1, 1, 0, 0, 0, 2};
  ASSERT_TRUE(points.AddRestorePoint("one", "Windows 10", 0, Folder() + "1.gho", kPointGhost, 1, t1));
  ASSERT_TRUE(points.AddRestorePoint("two", "Windows 10", 0, Folder() + "2.gho", kPointGhost, 1, t2));
  TLocalOSItem copy = points.Items()[1];
  // The point is found by the time in the passed copy. The new name goes into the list, the file
  // and the copy itself.
  EXPECT_TRUE(points.RenameRestorePoint(copy, "zwei"));
  EXPECT_EQ(copy.Name, "zwei");
  EXPECT_EQ(Names(), (std::vector<std::string>{"one", "zwei"}));
  EXPECT_EQ(ReadList()[1]["name"], "zwei");
  TLocalOSItem unknown = copy;
  unknown.Time.millisecond = 9;
  // A time that matches no point changes nothing and still returns true, so the result does not
  // tell whether a point was found.
  EXPECT_TRUE(points.RenameRestorePoint(unknown, "x"));
  EXPECT_EQ(Names(), (std::vector<std::string>{"one", "zwei"}));
  EXPECT_TRUE(points.DeleteRestorePoint(points.Items()[0]));
  EXPECT_EQ(Names(), std::vector<std::string>{"zwei"});
  EXPECT_EQ(ReadList().size(), 1u);
  EXPECT_EQ(points.GetItems(0)->Name, "zwei");
  // An index outside the list, past the end or negative, gives nullptr.
  EXPECT_EQ(points.GetItems(1), nullptr);
  EXPECT_EQ(points.GetItems(-1), nullptr);
}

TEST_F(RestorePointsTest, AStoreInsideTheProgramFolderSurvivesMovingIt) {
  config.AppDir = "C:\\Program\\";
  config.BackupDir = "C:\\Program\\Backup\\";
  const std::string folder = "C:\\Program\\Backup\\System\\";
  fake.files.AddFile(folder + "10.wim", MakeWimOf({{"Alpha", 100, 10, 0, false, kTicks}}));
  ASSERT_TRUE(points.AddRestorePoint("Alpha", "Windows 10", 1, folder + "10.wim", kPointWim, 100,
                                     {2026, 1, 1, 0, 0, 0, 0}));
  // Inside the program's folder the path is stored relative to AppDir. A full path would still
  // name C:\Program after the move.
  EXPECT_EQ(json::parse(fake.files.Content(folder + "List.dat"))[0]["filename"], "Backup\\System\\10.wim");

  // The whole folder moves; the program now runs from there.
  fake.files.AddFile("E:\\Moved\\Backup\\System\\10.wim", fake.files.Content(folder + "10.wim"));
  fake.files.AddFile("E:\\Moved\\Backup\\System\\List.dat", fake.files.Content(folder + "List.dat"));
  config.AppDir = "E:\\Moved\\";
  config.BackupDir = "E:\\Moved\\Backup\\";
  ASSERT_TRUE(points.Refresh());
  ASSERT_EQ(points.Count(), 1);
  EXPECT_EQ(points.Items()[0].FileName, "E:\\Moved\\Backup\\System\\10.wim");
  EXPECT_EQ(points.Items()[0].Name, "Alpha");
}

TEST_F(RestorePointsTest, NewImagePathsFollowTheWindowsVersion) {
  EXPECT_EQ(points.NewImagePath(kPointWim), Folder() + "10.wim");
  const std::string ghost = points.NewImagePath(kPointGhost);
  // The name contains the current time, so only its length, the version prefix and the ending can
  // be checked.
  ASSERT_EQ(ghost.size(), Folder().size() + std::string("10_2026-12-16_03-04.gho").size());
  EXPECT_EQ(ghost.substr(0, Folder().size() + 3), Folder() + "10_");
  EXPECT_EQ(ghost.substr(ghost.size() - 4), ".gho");
  // Without a backup folder there is nowhere to keep the list: its path is empty and adding a
  // point is refused.
  config.BackupDir.clear();
  EXPECT_EQ(points.ListFile(), "");
  EXPECT_FALSE(points.AddRestorePoint("x", "y", 0, "z.gho", kPointGhost, 1, {2026, 1, 1, 0, 0, 0, 0}));
}

}  // namespace
}  // namespace vbx::testing
