// The sampled file digest, the key of a path, verification and the saving of
// the hash list.
#include "payload/PayloadDigest.h"

#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <utility>
#include <vector>

#include "payload/PayloadMembers.h"
#include "payload/PayloadTestSupport.h"
#include "core/Path.h"

namespace vbx::testing {
namespace {

using Offsets = std::vector<uint64_t>;

// Bytes of a test pattern that repeats nowhere within a block.
std::string Pattern(size_t size) {
  // Without the shifted term the pattern would repeat every 256 bytes, since 7 * 256 is a multiple
  // of 256. Mixing in i >> 8 makes each run of 256 differ from the others in a block: index 0
  // gives 3, index 256 gives 2. A digest taken from a wrong offset therefore shows up as a wrong
  // value.
  std::string s(size, '\0');
  for (size_t i = 0; i < size; ++i) s[i] = static_cast<char>(((i * 7 + 3) ^ (i >> 8)) & 0xFF);
  return s;
}

// A file of any size that makes its bytes up and records every read.
class RecordingFile : public platform::IFile {
 public:
  explicit RecordingFile(uint64_t size) : size_(size) {}
  // The request and the result are kept apart because a read near the end of the file gets fewer
  // bytes than it asked for.
  struct ReadCall {
    uint64_t offset;
    size_t asked, got;
  };
  std::vector<ReadCall> reads;
  // Counted from zero, and a failed read is not added to reads. The count then stays where it is,
  // so later reads fail too. A negative value turns failing off.
  int64_t failReadAt = -1;  // the read with this number fails

  // The byte depends on its position alone, so a file of 1 GiB needs no memory. 251 does not
  // divide the block size, and the shifted part changes every 65,536 bytes; position 65536 gives
  // 25 ^ 1 = 24.
  static unsigned char ByteAt(uint64_t pos) {
    return static_cast<unsigned char>((pos % 251) ^ ((pos >> 16) & 0xFF));
  }
  int64_t Read(void* buffer, size_t count) override {
    if (failReadAt >= 0 && static_cast<int64_t>(reads.size()) == failReadAt) return -1;
    // The test for the end comes first because size_ - pos_ is unsigned and would wrap to a huge
    // count once a seek has gone past the end.
    size_t n = pos_ >= size_ ? 0 : static_cast<size_t>(std::min<uint64_t>(count, size_ - pos_));
    auto* out = static_cast<unsigned char*>(buffer);
    for (size_t i = 0; i < n; ++i) out[i] = ByteAt(pos_ + i);
    reads.push_back({pos_, count, n});
    pos_ += n;
    return static_cast<int64_t>(n);
  }
  bool Write(const void*, size_t) override { return false; }
  // Any position is accepted, even one past the end; the next read there returns 0 bytes.
  bool Seek(uint64_t position) override {
    pos_ = position;
    return true;
  }
  std::optional<uint64_t> Position() override { return pos_; }
  std::optional<uint64_t> Size() override { return size_; }
  bool Truncate() override { return false; }

 private:
  uint64_t size_;
  uint64_t pos_ = 0;
};

// Gives 0, step, 2 * step and so on. With step 76458 and count 7 the last offset is 458748.
Offsets Multiples(uint64_t step, int count) {
  Offsets o;
  for (int i = 0; i < count; ++i) o.push_back(step * i);
  return o;
}

// By these cases a file has one block of 65,536 bytes for each full 65,536 it holds, at least one
// and at most eight. What is left over is shared out as equal gaps between the blocks, rounded
// down. For 200,000 bytes that is 3 blocks and 3,392 bytes over, so a gap of 1,696 and a step of
// 67,232.
TEST(PayloadDigestBlocks, OffsetsFollowTheGapRule) {
  const std::vector<std::pair<uint64_t, Offsets>> cases = {
      {0, {0}},
      {1, {0}},
      {65536, {0}},
      {65537, {0}},               // one block: the first 64 KiB only
      {100000, {0}},
      {131071, {0}},
      {131072, {0, 65536}},       // two blocks, no gap
      {200000, {0, 67232, 134464}},
      {524287, Multiples(65536 + 10922, 7)},  // G = 65535 div 6
      {524288, Multiples(65536, 8)},
      {1073741824, Multiples(153382326, 8)},
  };
  for (const auto& [size, offsets] : cases) EXPECT_EQ(DigestBlockOffsets(size), offsets) << size;
}

// Used by the tests that need the fake file system or a configuration. The plain TEST cases work
// on RecordingFile or on bare values.
class PayloadDigestTest : public PayloadTest {};

// Expected values computed independently (MD5 of the named byte ranges of the pattern).
TEST_F(PayloadDigestTest, KnownDigestsOfSampledFiles) {
  const std::vector<std::pair<size_t, const char*>> cases = {
      {0, "D41D8CD98F00B204E9800998ECF8427E"},        // MD5 of nothing
      {65536, "63AA58279D7B68474247ED61213EE811"},    // the whole file
      {100000, "63AA58279D7B68474247ED61213EE811"},   // its first 65,536 bytes only
      {200000, "FACC004A4D40CC25F60B983A8CEC292A"},   // 0, 67,232 and 134,464, to the end
  };
  // The size is part of the file name, so each case has a file of its own and the 100,000 byte one
  // can be read again below.
  for (const auto& [size, digest] : cases) {
    const std::string file = "C:\\d\\f" + std::to_string(size) + ".bin";
    fake.files.AddFile(file, Pattern(size));
    EXPECT_EQ(FileDigest(file), digest) << size;
  }
  // The whole-file MD5 of 100,000 bytes (ED27...) is not what is listed.
  EXPECT_NE(FileDigest("C:\\d\\f100000.bin"), "ED27848897CFEEC4675389EB6BA578E5");
}

TEST(PayloadDigestSparse, OneGibiByteFileReadsEightBlocks) {
  RecordingFile file(1ull << 30);
  EXPECT_EQ(SampledDigest(file), "52B5358467F344F0DFCE931129299390");
  // One read for each block is part of what is checked: a digest that went through the whole
  // gibibyte would give far more calls.
  ASSERT_EQ(file.reads.size(), 8u);
  uint64_t total = 0;
  for (size_t i = 0; i < file.reads.size(); ++i) {
    EXPECT_EQ(file.reads[i].offset, i * 153382326ull) << i;
    EXPECT_EQ(file.reads[i].asked, 65536u) << i;
    total += file.reads[i].got;
  }
  EXPECT_EQ(total, 524288u);
  // The gaps share 1073741824 - 524288 = 1073217536 bytes among 7, which leaves a remainder of 6.
  // Those 6 bytes fall after the last block, so the sample need not touch the end of the file.
  EXPECT_EQ(file.reads.back().offset + 65536, 1073741818ull) << "the last block ends 6 bytes early";
}

// A file of 1 MiB is read in eight blocks, and the fourth read fails. The answer must be empty and
// not the digest of the three blocks already read, which would look like a valid value.
TEST(PayloadDigestSparse, ReadErrorGivesNoDigest) {
  RecordingFile file(1ull << 20);
  file.failReadAt = 3;
  EXPECT_EQ(SampledDigest(file), "");
}

// An empty string means that there is no digest. It differs from the digest of an empty file,
// which is the MD5 of nothing, and a folder is treated like a missing file.
TEST_F(PayloadDigestTest, MissingFileHasEmptyDigest) {
  EXPECT_EQ(FileDigest("C:\\nowhere\\x.bin"), "");
  fake.files.AddDir("C:\\folder");
  EXPECT_EQ(FileDigest("C:\\folder"), "");
}

// Only the program folder is cut off, and the rest keeps its own letter case. The folder ends in a
// backslash, so C:\VBX2 does not count as lying inside C:\VBX.
TEST(PayloadDigestKey, RelativeToTheProgramFolder) {
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"C:\\VBX\\Data\\File\\UD.7z", "Data\\File\\UD.7z"},
      {"c:\\vbx\\Data\\File\\UD.7z", "Data\\File\\UD.7z"},  // the folder compares case-insensitively
      {"C:\\VBX\\Veltrobox.exe", "Veltrobox.exe"},
      {"D:\\Other\\UD.7z", "D:\\Other\\UD.7z"},               // outside: the full path
      {"C:\\VBX2\\x", "C:\\VBX2\\x"},
  };
  for (const auto& [file, key] : cases) EXPECT_EQ(DigestKey(kProgramDir, file), key) << file;
}

// A file verifies only when it exists, is listed with a value, and its present digest equals that
// value. Each file below breaks one of these conditions, except UD.7z, which meets them all.
TEST_F(PayloadDigestTest, VerificationRules) {
  const std::string ud = "C:\\VBX\\Data\\File\\UD.7z";
  const std::string other = "C:\\VBX\\Data\\File\\Other.7z";
  const std::string empty = "C:\\VBX\\Data\\Bin\\empty.txt";
  const std::string unlisted = "C:\\VBX\\Data\\Bin\\extra.txt";
  fake.files.AddFile(ud, Pattern(200000));
  fake.files.AddFile(other, Pattern(1000));
  fake.files.AddFile(empty, "");
  fake.files.AddFile(unlisted, "x");
  auto& config = Config();
  config.Hashes.Set("data\\file\\ud.7z", "facc004a4d40cc25f60b983a8cec292a");  // any letter case
  config.Hashes.Set("Data\\File\\Other.7z", "00000000000000000000000000000000");
  // The missing file is listed with the digest of empty content, so the check below fails if a
  // file that cannot be read is taken for an empty one.
  config.Hashes.Set("Data\\File\\Gone.7z", "D41D8CD98F00B204E9800998ECF8427E");

  EXPECT_EQ(ExpectedDigest(config, ud), "facc004a4d40cc25f60b983a8cec292a");
  EXPECT_TRUE(VerifyFile(config, ud));
  EXPECT_TRUE(VerifyFile(config, "C:\\vbx\\DATA\\FILE\\ud.7Z"));
  EXPECT_FALSE(VerifyFile(config, other)) << "altered";
  EXPECT_FALSE(VerifyFile(config, unlisted)) << "not listed";
  EXPECT_EQ(ExpectedDigest(config, unlisted), "");
  EXPECT_FALSE(VerifyFile(config, "C:\\VBX\\Data\\File\\Gone.7z")) << "listed, missing";
  EXPECT_FALSE(VerifyFile(config, empty)) << "an empty file is not listed";
  config.Hashes.Set("Data\\Bin\\empty.txt", "D41D8CD98F00B204E9800998ECF8427E");
  EXPECT_TRUE(VerifyFile(config, empty));
  // ExpectedDigest also answers with an empty string for a file that is not listed, so an empty
  // value in the list has to count as no entry.
  config.Hashes.Set("Data\\Bin\\empty.txt", "");
  EXPECT_FALSE(VerifyFile(config, empty)) << "an empty value never verifies";
}

TEST_F(PayloadDigestTest, SetDigestSortsAndSavesTheList) {
  // The list starts out unsorted, with blank lines, mixed letter case and the read-only attribute,
  // so one save has to deal with all of these.
  fake.files.AddFile("C:\\VBX\\Data\\Hash",
                     "\r\nData\\File\\UD.7z=AA\r\nBranch=main\r\ndata\\bin\\Zz.dll=CC\r\n\r\n", 0,
                     platform::kAttrReadOnly);
  auto& config = Config();
  // The entry comes from the build and not from the file above. Its value is read back here so
  // that the expected text does not depend on which library the build carries.
  const std::string builtIn = config.Hashes.Get(kArchiveLibraryKey).value_or("");
  ASSERT_EQ(builtIn.size(), 32u);
  SetDigest(config, "C:\\VBX\\Data\\Bin\\a.dll", "D1");
  // The order ignores letter case: data\bin\Zz.dll stands between Data\Bin\a.dll and
  // Data\File\UD.7z, while a bytewise sort would put it last. The blank lines are gone, and Branch
  // is kept like any other entry.
  EXPECT_EQ(fake.files.Content("C:\\VBX\\Data\\Hash"),
            "Branch=main\r\n"
            "Data\\Bin\\7za.dll=" + builtIn + "\r\n"
            "Data\\Bin\\a.dll=D1\r\n"
            "data\\bin\\Zz.dll=CC\r\n"
            "Data\\File\\UD.7z=AA\r\n");
  EXPECT_EQ(fake.files.Find("C:\\VBX\\Data\\Hash")->attributes & platform::kAttrReadOnly, 0u);

  // A key of another letter case replaces the entry in place.
  SetDigest(config, "C:\\VBX\\DATA\\FILE\\UD.7Z", "BB");
  EXPECT_EQ(config.Hashes.Get("Data\\File\\UD.7z"), "BB");
  // The four entries of the file and the build, plus a.dll, make five. A sixth would mean that the
  // other spelling had been added as a new key.
  EXPECT_EQ(config.Hashes.Count(), 5u);
}

TEST_F(PayloadDigestTest, SetDigestMakesTheDataFolderOrGivesUpSilently) {
  auto& config = Config();
  ASSERT_FALSE(fake.files.DirExists("C:\\VBX\\Data"));
  RecordDigest(config, kProgram);
  EXPECT_TRUE(fake.files.DirExists("C:\\VBX\\Data"));
  EXPECT_NE(fake.files.Content("C:\\VBX\\Data\\Hash").find("Veltrobox.exe=" + FileDigest(kProgram) + "\r\n"),
            std::string::npos);

  fake.files.RemoveFile("C:\\VBX\\Data\\Hash");
  fake.files.RemoveDir("C:\\VBX\\Data");
  // With the program folder unwritable, the data folder cannot be made again and the list has
  // nowhere to go. SetDigest must still return normally.
  fake.files.unwritableDirs.insert("c:\\vbx");
  SetDigest(config, "C:\\VBX\\Data\\File\\UD.7z", "AB");
  EXPECT_FALSE(fake.files.Exists("C:\\VBX\\Data"));
  EXPECT_EQ(config.Hashes.Get("Data\\File\\UD.7z"), "AB") << "kept in memory";
}

TEST_F(PayloadDigestTest, BuiltInEntriesReplaceLoadedOnesAndNameOnlyTheLibrary) {
  // The loaded key is spelled in capitals, so the built-in value can replace it only if the lookup
  // ignores letter case.
  fake.files.AddFile("C:\\VBX\\Data\\Hash",
                     "DATA\\BIN\\7ZA.DLL=0123\r\nData\\Bin\\xldl.dll=44\r\n");
  auto& config = Config();
  const auto builtIns = BuiltInDigests();
  ASSERT_EQ(builtIns.size(), 1u) << "the download engine's files are no longer carried";
  EXPECT_EQ(builtIns[0].first, "Data\\Bin\\7za.dll");
  // The built-in value must be 32 hexadecimal digits in capitals, the form in which FileDigest
  // writes its results.
  EXPECT_EQ(builtIns[0].second.find_first_not_of("0123456789ABCDEF"), std::string::npos);
  EXPECT_EQ(builtIns[0].second.size(), 32u);
  EXPECT_EQ(config.Hashes.Get("Data\\Bin\\7za.dll"), builtIns[0].second);
  EXPECT_EQ(config.Hashes.Get("Data\\Bin\\xldl.dll"), "44") << "a loaded entry stays";
}

}  // namespace
}  // namespace vbx::testing
