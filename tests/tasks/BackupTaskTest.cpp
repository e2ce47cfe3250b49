// The image search's results: only real images stay, newest first within a
// folder, folders in alphabetical order, each file once.
#include "tasks/BackupTask.h"

#include <gtest/gtest.h>

#include "fakes/FakePlatform.h"
#include "images/WimTestSupport.h"

namespace vbx::testing {
namespace {

TEST(ImageSearch, FoundFilesAreImagesGroupedByFolderNewestFirst) {
  fakes::FakePlatform fake;
  const std::string wim = MakeWimOf({{"Windows 10 Pro", 1000}});
  const std::string ghost = std::string("\xFE\xEF", 2) + std::string(1022, 'g');
  std::string iso(40000, '\0');
  iso.replace(32769, 5, "CD001");
  auto day = [](int d) { return fakes::FileTimeOf(2026, 12, d, 8, 0, 0); };
  fake.files.AddFile("D:\\Images\\old.wim", wim, day(1));
  fake.files.AddFile("D:\\Images\\new.esd", wim, day(9));
  fake.files.AddFile("D:\\Images\\mid.gho", ghost, day(5));
  fake.files.AddFile("D:\\Images\\tiny.gho", "\xFE\xEF", day(7));          // too short for a Ghost image
  fake.files.AddFile("D:\\Images\\renamed.wim", "plain text", day(8));     // no image at all
  fake.files.AddFile("C:\\Backups\\system.iso", iso, day(2));
  fake.files.AddFile("D:\\a.iso", iso, day(3));

  const std::vector<std::string> found = SortFoundImages(
      {"D:\\Images\\old.wim", "D:\\Images\\tiny.gho", "D:\\a.iso", "D:\\Images\\mid.gho", "C:\\Backups\\system.iso",
       "D:\\Images\\renamed.wim", "D:\\Images\\new.esd", "d:\\images\\OLD.wim", "D:\\Images\\gone.wim"});
  const std::vector<std::string> expected = {"C:\\Backups\\system.iso", "D:\\a.iso", "D:\\Images\\new.esd",
                                             "D:\\Images\\mid.gho", "D:\\Images\\old.wim"};
  EXPECT_EQ(found, expected);
}

}  // namespace
}  // namespace vbx::testing
