// Archive extraction through the real 7-Zip library, with archives made by the
// payload generator (7zz, AES, encrypted headers).
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "payload/PayloadDigest.h"
#include "payload/PayloadMembers.h"
#include "payload/SevenZip.h"
#include "core/BuildSettings.h"
#include "platform/Archives.h"
#include "platform/win32/Win32TestSupport.h"

namespace vbx::testing {
namespace {

// Extracts generated archives with the 7-Zip library that the payload generator leaves beside the
// test executable, then judges the result by what is on disk and by the error text. The fixture
// stops a test early when that library is absent, and its Extract wrapper uses the settings'
// password unless a test passes another. The small helpers look at attributes, write times and
// file lists directly through Windows, so they do not depend on the code under test. Failure cases
// check two things together: the call reports false, and no partial or misplaced file remains.
std::string PayloadDir() { return path::Join(ExeDir(), "payload"); }
std::string TestArchive(const std::string& name) { return PayloadDir() + "\\archives\\" + name; }
std::string Library() { return PayloadDir() + "\\program\\Data\\Bin\\7za.dll"; }
const std::string& Password() { return Settings().archivePassword; }

// True for folders as well as files, so a test can also check that a destination folder was never
// made.
bool Exists(const std::string& p) {
  return GetFileAttributesW(win32::Widen(p).c_str()) != INVALID_FILE_ATTRIBUTES;
}
bool IsFolder(const std::string& p) {
  DWORD a = GetFileAttributesW(win32::Widen(p).c_str());
  // INVALID_FILE_ATTRIBUTES has every bit set, the directory bit included, so it must be ruled out
  // first or a missing path would count as a folder.
  return a != INVALID_FILE_ATTRIBUTES && (a & FILE_ATTRIBUTE_DIRECTORY);
}

int64_t FileTimeUtc(int y, int mo, int d, int h, int mi, int s) {
  SYSTEMTIME st{};
  st.wYear = static_cast<WORD>(y);
  st.wMonth = static_cast<WORD>(mo);
  st.wDay = static_cast<WORD>(d);
  st.wHour = static_cast<WORD>(h);
  st.wMinute = static_cast<WORD>(mi);
  st.wSecond = static_cast<WORD>(s);
  FILETIME ft{};
  // No time zone is applied here, so the arguments are UTC, as the stored archive times are.
  SystemTimeToFileTime(&st, &ft);
  // The high half is widened before the shift, because shifting a 32-bit value by 32 is undefined.
  // The result counts 100 ns steps since 1601: 2019-11-02 08:15:43 gives 132171561430000000.
  return static_cast<int64_t>((static_cast<uint64_t>(ft.dwHighDateTime) << 32) | ft.dwLowDateTime);
}

int64_t LastWrite(const std::string& file) {
  WIN32_FILE_ATTRIBUTE_DATA data{};
  // FileTimeUtc gives no negative value for the dates used here, so -1 for an unreadable file
  // fails the comparison.
  if (!GetFileAttributesExW(win32::Widen(file).c_str(), GetFileExInfoStandard, &data)) return -1;
  return static_cast<int64_t>((static_cast<uint64_t>(data.ftLastWriteTime.dwHighDateTime) << 32) |
                              data.ftLastWriteTime.dwLowDateTime);
}

// Every file below a folder, relative to it.
void FilesBelow(const std::string& folder, const std::string& prefix, std::vector<std::string>& out) {
  WIN32_FIND_DATAW data;
  HANDLE find = FindFirstFileW(win32::Widen(folder + "\\*").c_str(), &data);
  // A missing folder adds nothing and is no error, so an empty list can mean either no folder or
  // no files.
  if (find == INVALID_HANDLE_VALUE) return;
  do {
    std::string name = win32::Narrow(data.cFileName);
    // Following these two entries would make the recursion endless.
    if (name == "." || name == "..") continue;
    // Folders are entered but not listed, so an empty one leaves no trace. The prefix grows on the
    // way down: "tree\", then "tree\deeper\", which yields "tree\deeper\nested.txt".
    if (data.dwFileAttributes & FILE_ATTRIBUTE_DIRECTORY) FilesBelow(folder + "\\" + name, prefix + name + "\\", out);
    else out.push_back(prefix + name);
  } while (FindNextFileW(find, &data));
  FindClose(find);
}

class SevenZipWin32 : public Win32Test {
 protected:
  void SetUp() override {
    Win32Test::SetUp();
    ASSERT_TRUE(Exists(Library())) << "the payload generator has not run";
  }
  // An empty name list asks for the whole archive.
  bool Extract(const std::string& archive, const std::string& dest, const std::vector<std::string>& names,
               std::string& error, const std::string& password = Settings().archivePassword) {
    return TSevenZipClass::ExtractArchive(Library(), archive, dest, names, &error, password);
  }
};

TEST_F(SevenZipWin32, ListsEntriesWithSizesTimesAndFolders) {
  std::string error;
  auto archive = platform::Archives().Open(Library(), TestArchive("Stamped.7z"), Password(), error);
  ASSERT_TRUE(archive) << error;
  // The flags are gathered over the whole loop and checked after it, so the test does not depend
  // on entry order and still notices an absent entry.
  bool nested = false, folder = false, empty = false;
  for (const auto& e : archive->Entries()) {
    if (e.path == "tree\\deeper\\nested.txt") {
      nested = true;
      // "nested file" is 11 bytes and its line end 2, which makes 13.
      EXPECT_EQ(e.size, 13u);
      EXPECT_FALSE(e.folder);
      ASSERT_TRUE(e.lastWriteUtc.has_value());
      EXPECT_EQ(*e.lastWriteUtc, FileTimeUtc(2019, 11, 2, 8, 15, 43));
    }
    if (e.path == "empty folder") folder = e.folder;
    if (e.path == "tree\\empty.bin") empty = !e.folder && e.size == 0;
  }
  EXPECT_TRUE(nested && folder && empty);
}

TEST_F(SevenZipWin32, EmptyListExtractsAllWithTreeTimesAndOverwrite) {
  const std::string dest = In("out");
  MakeDir("out");
  WriteFileBytes(In("out\\top.txt"), "an older file in the way");
  // Windows refuses a plain overwrite of a read-only file, so success here shows that the
  // extraction copes with the attributes too.
  SetFileAttributesW(win32::Widen(In("out\\top.txt")).c_str(), FILE_ATTRIBUTE_READONLY | FILE_ATTRIBUTE_HIDDEN);

  // The old text must be gone afterwards: success has to empty the error, not just leave it alone.
  std::string error = "stale";
  ASSERT_TRUE(Extract(TestArchive("Stamped.7z"), dest, {}, error)) << error;
  EXPECT_EQ(error, "");
  EXPECT_EQ(ReadFileBytes(In("out\\tree\\deeper\\nested.txt")), "nested file\r\n");
  EXPECT_EQ(ReadFileBytes(In("out\\tree\\random.bin")).size(), 300000u);
  EXPECT_EQ(ReadFileBytes(In("out\\tree\\empty.bin")), "");
  EXPECT_TRUE(IsFolder(In("out\\empty folder")));
  EXPECT_NE(ReadFileBytes(In("out\\top.txt")).find("synthetic payload"), std::string::npos) << "replaced";
  EXPECT_EQ(LastWrite(In("out\\tree\\deeper\\nested.txt")), FileTimeUtc(2019, 11, 2, 8, 15, 43));
  EXPECT_EQ(LastWrite(In("out\\top.txt")), FileTimeUtc(2023, 7, 4, 23, 59, 58));
  EXPECT_EQ(LastWrite(In("out\\tree\\random.bin")), FileTimeUtc(2024, 3, 1, 12, 0, 0));
}

TEST_F(SevenZipWin32, NamedEntriesIncludingAMissingName) {
  std::string error;
  // The first name differs from the entry in slashes and case and must still match. The second
  // matches nothing and must not make the call fail.
  ASSERT_TRUE(Extract(TestArchive("Stamped.7z"), In("named"), {"tree/deeper/NESTED.TXT", "no\\such\\entry"},
                      error))
      << error;
  std::vector<std::string> files;
  FilesBelow(In("named"), "", files);
  // The comparison is case-sensitive, so the file must carry the archive's spelling and not the
  // caller's.
  EXPECT_EQ(files, std::vector<std::string>{"tree\\deeper\\nested.txt"});
  EXPECT_EQ(LastWrite(In("named\\tree\\deeper\\nested.txt")), FileTimeUtc(2019, 11, 2, 8, 15, 43));
}

TEST_F(SevenZipWin32, WrongPasswordWithEncryptedHeadersOpensNothing) {
  std::string error;
  // With encrypted headers even the file list needs the password, so the failure comes before the
  // destination is made.
  EXPECT_FALSE(Extract(TestArchive("Stamped.7z"), In("out"), {}, error, "not the password"));
  EXPECT_NE(error, "");
  // Neither the password tried nor the real one may appear in a message.
  EXPECT_EQ(error.find("not the password"), std::string::npos);
  EXPECT_EQ(error.find(Password()), std::string::npos);
  EXPECT_FALSE(Exists(In("out")));
}

TEST_F(SevenZipWin32, WrongPasswordWithPlainHeadersLeavesNoHalfFile) {
  std::string error;
  // The good copy proves the archive itself is sound and serves as the reference below.
  ASSERT_TRUE(Extract(TestArchive("PlainHeaders.7z"), In("good"), {}, error)) << error;
  EXPECT_FALSE(Extract(TestArchive("PlainHeaders.7z"), In("out"), {}, error, "not the password"));
  EXPECT_NE(error.find("(wrong password?)"), std::string::npos) << error;
  EXPECT_EQ(error.find("not the password"), std::string::npos);
  EXPECT_EQ(error.find(Password()), std::string::npos);
  // Only what needs no password (an empty file) may have come out, and whole.
  std::vector<std::string> files;
  FilesBelow(In("out"), "", files);
  for (const auto& f : files) {
    EXPECT_EQ(ReadFileBytes(In("out\\" + f)), "") << f << " came out with the wrong password";
    // The reference must be empty too; otherwise an empty file here would be a cut-off one.
    EXPECT_EQ(ReadFileBytes(In("good\\" + f)), "") << f;
  }
}

TEST_F(SevenZipWin32, TruncatedArchiveFails) {
  const std::string whole = ReadFileBytes(TestArchive("Stamped.7z"));
  // Also guards the arithmetic below: a missing archive reads as the 9 characters "<missing>", and
  // 9 - 10 would wrap around.
  ASSERT_GT(whole.size(), 1000u);
  // A 7z file keeps its main header at the end, so each cut damages it. The last case keeps just
  // the 32-byte start header.
  for (size_t keep : {whole.size() / 2, whole.size() - 10, size_t{32}}) {
    WriteFileBytes(In("cut.7z"), whole.substr(0, keep));
    std::string error;
    EXPECT_FALSE(Extract(In("cut.7z"), In("out"), {}, error)) << keep;
    EXPECT_NE(error, "") << keep;
    EXPECT_FALSE(Exists(In("out"))) << keep;
  }
}

TEST_F(SevenZipWin32, DamagedDataFailsAndLeavesNoDamagedFile) {
  std::string error;
  ASSERT_TRUE(Extract(TestArchive("Stamped.7z"), In("good"), {}, error)) << error;
  std::string bytes = ReadFileBytes(TestArchive("Stamped.7z"));
  // XOR with a nonzero value changes each of the 64 bytes. The header at the end stays intact, so
  // the damage shows up while unpacking.
  for (size_t i = 1000; i < 1064; ++i) bytes[i] = static_cast<char>(bytes[i] ^ 0x5A);  // inside the packed data
  WriteFileBytes(In("damaged.7z"), bytes);

  EXPECT_FALSE(Extract(In("damaged.7z"), In("out"), {}, error));
  EXPECT_NE(error, "");
  std::vector<std::string> files;
  FilesBelow(In("out"), "", files);
  // Files unpacked before the damage may remain, but only if they equal the good copy.
  for (const auto& f : files)
    EXPECT_EQ(ReadFileBytes(In("out\\" + f)), ReadFileBytes(In("good\\" + f))) << f << " came out damaged";
}

TEST_F(SevenZipWin32, NonArchiveWithA7zNameFailsSilently) {
  WriteFileBytes(In("fake.7z"), "PK\x03\x04 not a 7z archive at all");
  std::string error = "stale";
  EXPECT_FALSE(Extract(In("fake.7z"), In("out"), {}, error));
  // False with an empty error is a result of its own, so callers must go by the return value and
  // not by the text.
  EXPECT_EQ(error, "");
  EXPECT_FALSE(Exists(In("out")));
}

TEST_F(SevenZipWin32, EntriesLeavingTheDestinationAreRefused) {
  MakeDir("a");
  MakeDir("a\\b");
  // The destination lies three levels deep, so an entry climbing one, two or three folders lands
  // at a place the loop below looks at.
  const std::string dest = In("a\\b\\dest");
  for (const char* name : {"Parent", "Deep", "Absolute", "Drive", "DriveRelative", "Unc"}) {
    std::string error;
    EXPECT_FALSE(Extract(TestArchive(std::string("Escape") + name + ".7z"), dest, {}, error)) << name;
    EXPECT_NE(error.find("Unsafe path"), std::string::npos) << name << ": " << error;
    EXPECT_FALSE(Exists(dest)) << name << ": nothing is written, not even the harmless entry";
    for (const std::string& evil : {In("a\\b\\evil.txt"), In("a\\evil.txt"), In("evil.txt"),
                                    std::string("C:\\evil.txt"), std::string("C:\\windows\\evil.txt")})
      EXPECT_FALSE(Exists(evil)) << name << ": " << evil;
  }
}

TEST_F(SevenZipWin32, MissingLibraryIsAnError) {
  std::string error;
  EXPECT_FALSE(TSevenZipClass::ExtractArchive(In("no\\7za.dll"), TestArchive("Stamped.7z"), In("out"), {},
                                              &error, Password()));
  EXPECT_NE(error.find("7za.dll"), std::string::npos) << error;
  // A DLL that is no 7-Zip library.
  EXPECT_FALSE(TSevenZipClass::ExtractArchive("kernel32.dll", TestArchive("Stamped.7z"), In("out"), {},
                                              &error, Password()));
  // kernel32.dll does load, so this covers a refusal other than the failed load above.
  EXPECT_NE(error.find("not a 7-Zip library"), std::string::npos) << error;
}

TEST_F(SevenZipWin32, TheProgramCarriesTheLibraryWithItsBuiltInDigest) {
  const std::string carried = platform::Archives().BundledLibrary(path::Join(ExeDir(), "Veltrobox.exe"));
  ASSERT_GT(carried.size(), 100000u);
  EXPECT_EQ(carried.substr(0, 2), "MZ");
  // An empty path asks about the running program.
  EXPECT_EQ(platform::Archives().BundledLibrary(""), "") << "the test program carries none";
  WriteFileBytes(In("7za.dll"), carried);
  const auto builtIns = BuiltInDigests();
  ASSERT_EQ(builtIns.size(), 1u);
  EXPECT_EQ(FileDigest(In("7za.dll")), builtIns[0].second) << "the build's digest and the program's agree";

  std::string error;
  // Matching bytes are not enough: the carried library must also open and unpack an archive.
  ASSERT_TRUE(TSevenZipClass::ExtractArchive(In("7za.dll"), TestArchive("Stamped.7z"), In("out"),
                                             {"top.txt"}, &error, Password()))
      << error;
  EXPECT_TRUE(Exists(In("out\\top.txt")));
}

}  // namespace
}  // namespace vbx::testing
