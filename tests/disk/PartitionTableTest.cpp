/*
 * Checks the partition table reader against disk images put together piece by piece. A test fills
 * a SparseImage with a built table, passes its Reader and size to ReadPartitionTable, and looks at
 * the verdict, reason and layout that come back. Good images pin down entry order, numbering and
 * byte offsets; damaged ones must be Corrupt with an exact reason. Pieces are keyed by byte
 * offset, so a test can spoil one byte of a finished table before it is read.
 */
#include "disk/PartitionTable.h"

#include <gtest/gtest.h>

#include <cstring>

#include "disk/DiskFixtures.h"

namespace vbx::disk {
namespace {

using testing::kGiB;
using testing::kMiB;
using testing::SparseImage;

// The well-known check value of standard CRC-32, which GPT uses; a wrong polynomial or bit order
// shows up here first.
TEST(PartitionTableTest, Crc32OfTheCheckText) { EXPECT_EQ(Crc32("123456789"), 0xCBF43926u); }

TEST(PartitionTableTest, GptEntriesInTableOrder) {
  SparseImage image = testing::GptSystemDisk(64 * kGiB);
  // The on-disk bytes are real GPT: protective MBR, signed header at sector 1.
  std::string mbr, header;
  ASSERT_TRUE(image.Reader()(0, 512, mbr));
  EXPECT_EQ(static_cast<uint8_t>(mbr[446 + 4]), 0xEE);
  ASSERT_TRUE(image.Reader()(512, 512, header));
  EXPECT_EQ(header.substr(0, 8), "EFI PART");

  TableReading r = ReadPartitionTable(image.Reader(), image.size);
  ASSERT_EQ(r.verdict, TableVerdict::Ok) << r.reason;
  EXPECT_EQ(r.layout.style, kStyleGpt);
  ASSERT_EQ(r.layout.entries.size(), 3u);
  EXPECT_EQ(r.layout.entries[0].GptType(), gpt_type::kEfiSystem);
  EXPECT_EQ(r.layout.entries[0].Start(), 1 * kMiB);
  EXPECT_EQ(r.layout.entries[0].Length(), 100 * kMiB);
  EXPECT_EQ(r.layout.entries[0].GptName(), u"EFI system partition");
  EXPECT_EQ(r.layout.entries[1].GptType(), gpt_type::kMicrosoftReserved);
  EXPECT_EQ(r.layout.entries[2].Number(), 3u);
  // Sector 0 is the MBR, sector 1 the header, and 128 entries of 128 bytes fill the 32 sectors
  // from 2 to 33, so 34 is the first one free for partitions.
  EXPECT_EQ(r.layout.usableStart, 34u * 512);
}

TEST(PartitionTableTest, MbrWithLogicalDrivesAsTheSystemReportsIt) {
  SparseImage image{16 * kGiB, {}};
  // The primary partition ends at 2048 + 2097152 = 2099200, where the container and its first
  // record start; the drive follows one sector later. That drive ends at 6293505, the place of the
  // second record, so the second drive starts at 6293506.
  image.Write(BuildMbrTable(0xCAFE, {{2048, 2097152, 0x07, true}},
                            {{2099201, 4194304, 0x07, false}, {6293506, 2097152, 0x0B, false}}));
  TableReading r = ReadPartitionTable(image.Reader(), image.size);
  ASSERT_EQ(r.verdict, TableVerdict::Ok) << r.reason;
  EXPECT_EQ(r.layout.style, kStyleMbr);
  EXPECT_EQ(r.layout.mbrSignature, 0xCAFEu);
  // Four primary slots, then four per extended boot record.
  ASSERT_EQ(r.layout.entries.size(), 12u);
  EXPECT_EQ(r.layout.entries[0].MbrType(), 0x07);
  EXPECT_TRUE(r.layout.entries[0].BootIndicator());
  EXPECT_EQ(r.layout.entries[1].MbrType(), 0x0F);  // the container
  EXPECT_EQ(r.layout.entries[1].Start(), 2099200u * 512);
  EXPECT_EQ(r.layout.entries[4].Start(), 2099201u * 512);  // first logical drive
  // Numbers do not follow slot positions: the container uses none up, so the drives in slots 4 and
  // 8 get 2 and 3.
  EXPECT_EQ(r.layout.entries[4].Number(), 2u);
  EXPECT_EQ(r.layout.entries[5].MbrType(), 0x05);  // link to the next record
  EXPECT_EQ(r.layout.entries[8].Start(), 6293506u * 512);
  EXPECT_EQ(r.layout.entries[8].MbrType(), 0x0B);
  EXPECT_EQ(r.layout.entries[8].Number(), 3u);
}

TEST(PartitionTableTest, DiskWithoutTableIsRaw) {
  SparseImage image{1 * kGiB, {}};
  TableReading r = ReadPartitionTable(image.Reader(), image.size);
  EXPECT_EQ(r.verdict, TableVerdict::Ok);
  EXPECT_EQ(r.layout.style, kStyleRaw);
  EXPECT_TRUE(r.layout.entries.empty());
}

// Each case spoils a good table in one way.
TEST(PartitionTableTest, InconsistentTablesAreRefused) {
  const uint64_t size = 8 * kGiB, sectors = size / 512;
  struct Case {
    const char* name;  // also the reason the reader must give
    std::function<SparseImage()> make;
  } cases[] = {
      {"MBR entries overlap",
       [&] {
         SparseImage i{size, {}};
         // The first entry covers sectors 2048 to 411647, and the second starts inside it at
         // 204800.
         i.Write(BuildMbrTable(1, {{2048, 409600, 0x0C}, {204800, 409600, 0x07}}, {}));
         return i;
       }},
      {"MBR entry past the end of the disk",
       [&] {
         SparseImage i{size, {}};
         i.Write(BuildMbrTable(1, {{2048, sectors, 0x0C}}, {}));
         return i;
       }},
      {"logical drives overlap",
       [&] {
         SparseImage i{size, {}};
         auto writes = BuildMbrTable(1, {}, {{4097, 409600, 0x07}, {204801, 409600, 0x07}});
         i.Write(writes);
         return i;
       }},
      {"GPT header CRC",
       [&] {
         SparseImage i = testing::GptSystemDisk(size);
         i.pieces[512][60] ^= 1;   // the disk GUID, inside the checked bytes
         return i;
       }},
      {"GPT entry array CRC",
       [&] {
         SparseImage i = testing::GptSystemDisk(size);
         // The header is left alone, so its own CRC still matches and the reader gets as far as
         // the array check.
         i.pieces[1024][40] ^= 1;  // the first entry's end sector
         return i;
       }},
      {"GPT entries overlap",
       [&] {
         SparseImage i{size, {}};
         i.Write(BuildGptTable(sectors, NewGuid(), {{2048, 4096, gpt_type::kBasicData, {}, 0, u""}, {4096, 4096, gpt_type::kBasicData, {}, 0, u""}}));
         return i;
       }},
      {"GPT entry outside the usable range",
       [&] {
         SparseImage i{size, {}};
         i.Write(BuildGptTable(sectors, NewGuid(), {{2048, sectors, gpt_type::kBasicData, {}, 0, u""}}));
         return i;
       }},
  };
  for (const auto& c : cases) {
    SparseImage image = c.make();
    TableReading r = ReadPartitionTable(image.Reader(), image.size);
    EXPECT_EQ(r.verdict, TableVerdict::Corrupt) << c.name;
    // Compared exactly, so a case must break just the rule it is named after, or another check
    // would answer instead.
    EXPECT_EQ(r.reason, c.name);
    EXPECT_TRUE(r.layout.entries.empty()) << c.name;
  }
}

TEST(PartitionTableTest, GptEntryArrayPositionThatWrapsPastTheEndIsRefused) {
  // Entry arrays just below the top of the 64-bit sector range: the array's
  // end wraps to a small number, so it must be checked against the disk
  // without adding to the start. The array's CRC is that of zeros, what a
  // reader whose offset wrapped as well would hand back.
  const uint64_t size = 8 * kGiB;
  for (uint64_t back : {1ull, 16ull, 32ull}) {
    SparseImage image = testing::GptSystemDisk(size);
    std::string& header = image.pieces[512];
    // Offset 72 holds the array's start sector. The values are 2^64 minus 1, 16 and 32; adding the
    // array's 32 sectors wraps to 31, 16 and 0, which all look like places on the disk.
    PutLe64(header, 72, ~uint64_t{0} - back + 1);
    PutLe32(header, 88, Crc32(std::string(128 * 128, '\0')));
    // The header CRC is computed over 92 bytes with its own field zeroed. Without a fresh one the
    // reader would refuse the header before judging the array position.
    PutLe32(header, 16, 0);
    PutLe32(header, 16, Crc32(std::string_view(header).substr(0, 92)));
    bool outside = false;
    const SectorReader reader = [&](uint64_t offset, size_t count, std::string& out) {
      // Subtracts instead of adding, so this check cannot wrap itself; the first half keeps size -
      // offset from going below zero.
      if (offset > size || count > size - offset) outside = true;
      return image.Reader()(offset, count, out);
    };
    TableReading r = ReadPartitionTable(reader, size);
    EXPECT_EQ(r.verdict, TableVerdict::Corrupt) << back;
    EXPECT_EQ(r.reason, "GPT entry array position") << back;
    EXPECT_FALSE(outside) << "read past the end of the disk, " << back;
  }
}

TEST(PartitionTableTest, ExtendedChainThatLoopsIsRefused) {
  SparseImage image{8 * kGiB, {}};
  image.Write(BuildMbrTable(1, {}, {{4097, 409600, 0x07}, {413698, 409600, 0x07}}));
  // Point the second record's link at itself (relative to the container at 4096).
  std::string& second = image.pieces[413697 * 512];
  second[446 + 16 + 4] = 0x05;
  // Links count from the container's start: 413697 - 4096 = 409601. The length is also 409601, one
  // sector for the record plus 409600 for the drive. A reader that kept no track of its steps
  // would go round forever.
  PutLe32(second, 446 + 16 + 8, 413697 - 4096);
  PutLe32(second, 446 + 16 + 12, 409601);
  TableReading r = ReadPartitionTable(image.Reader(), image.size);
  EXPECT_EQ(r.verdict, TableVerdict::Corrupt);
  EXPECT_EQ(r.reason, "extended chain loops");
}

TEST(PartitionTableTest, BootSectorsNameTheirFileSystem) {
  struct Case {
    std::string fs;
  } cases[] = {{"FAT32"}, {"NTFS"}, {"exFAT"}};
  for (const auto& c : cases) {
    std::string sector = BuildBootSector(c.fs, 0xA1B2C3D4, "EFI", 204800);
    auto info = ReadBootSector(sector);
    ASSERT_TRUE(info) << c.fs;
    EXPECT_EQ(info->fileSystem, c.fs);
    EXPECT_EQ(info->serial, 0xA1B2C3D4u) << c.fs;
  }
  std::string fat32 = BuildBootSector("FAT32", 1, "EFI", 204800);
  // FAT32 keeps the label in a field of 11 bytes at offset 71, filled up with blanks.
  EXPECT_EQ(fat32.substr(71, 11), "EFI        ");
  EXPECT_FALSE(ReadBootSector(std::string(512, '\0')));
}

}  // namespace
}  // namespace vbx::disk
