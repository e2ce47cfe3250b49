/*
 * Pins the byte layouts of GUIDs, device descriptors, geometry, partition entries and extents to
 * literal offsets and sizes. Encoded bytes are read at fixed positions as well as decoded, because
 * a round trip alone would miss a mistake made alike in both directions. Several decoders also get
 * input cut short and have to return an empty result. The tests share no state, so they can run in
 * any order.
 */
#include "disk/DiskStructures.h"

#include <gtest/gtest.h>

#include "disk/PartitionTable.h"
#include "disk/DiskFixtures.h"

namespace vbx::disk {
namespace {

TEST(DiskStructuresTest, GuidTextAndStoredBytes) {
  const Guid efi = gpt_type::kEfiSystem;
  EXPECT_EQ(efi.ToText(), "C12A7328-F81F-11D2-BA4B-00A0C93EC93B");
  // Data1-3 are stored little-endian: the first stored byte is 0x28.
  EXPECT_EQ(efi.bytes[0], 0x28);
  // Low byte of the third group, 11D2 coming after F81F: bytes 4 and 5 hold F81F as 1F F8. From
  // byte 8 on the bytes stand in the order of the text.
  EXPECT_EQ(efi.bytes[4], 0x1F);
  EXPECT_EQ(efi.bytes[8], 0xBA);
  EXPECT_EQ(Guid::FromText("{c12a7328-f81f-11d2-ba4b-00a0c93ec93b}"), efi);
  // The last group is one digit short here, and the next text starts with a non-hexadecimal
  // character. FromText reports both as the all-zero GUID.
  EXPECT_TRUE(Guid::FromText("C12A7328-F81F-11D2-BA4B-00A0C93EC93").IsZero());
  EXPECT_TRUE(Guid::FromText("X12A7328-F81F-11D2-BA4B-00A0C93EC93B").IsZero());
}

// Places the text at offset 8 and ends it with a NUL; a reader that ran past the terminator would
// return "junk" as well.
std::string TextAt8(const std::string& text) {
  std::string bytes(8, '\0');
  return bytes + text + std::string(1, '\0') + "junk";
}

TEST(DiskStructuresTest, DeviceTextsAreReadAndHexPairsDecoded) {
  struct Case {
    std::string stored, read;
  } cases[] = {
      {"  Kingston ", "Kingston"},
      {"4B696E6773746F6E", "Kingston"},             // hexadecimal pairs of printable characters
      {"4b696E6773746f6E", "Kingston"},             // either case
      {"  2053616E4469736B20  ", "SanDisk"},        // decoded text is trimmed too
      {"ABCD", "ABCD"},                             // pairs that decode to unprintable bytes
      {"123", "123"},                               // an odd count is no pairs
      {"2020", "2020"},                             // would decode to blanks only
      {std::string("Ultra\x01\x02 Fit"), "Ultra Fit"},  // unprintable characters are dropped
      {"", ""},
  };
  for (const auto& c : cases) EXPECT_EQ(ReadDeviceText(TextAt8(c.stored), 8), c.read) << c.stored;
  EXPECT_EQ(ReadDeviceText("abc", 0), "");   // offset 0: no text
  EXPECT_EQ(ReadDeviceText("abc", 10), "");  // past the answer
}

TEST(DiskStructuresTest, DescriptorFieldsAtTheirOffsets) {
  std::string bytes = testing::Descriptor("  SanDisk", "Ultra", kBusUsb, true);
  auto d = DeviceDescriptor::Decode(bytes);
  ASSERT_TRUE(d);
  EXPECT_EQ(d->vendor, "SanDisk");
  EXPECT_EQ(d->product, "Ultra");
  EXPECT_EQ(d->busType, kBusUsb);
  EXPECT_TRUE(d->removableMedia);
  EXPECT_EQ(Le32(bytes, 28), kBusUsb);
  EXPECT_EQ(static_cast<uint8_t>(bytes[10]), 1);
  // The bus type sits at offset 28, so 20 bytes cannot hold the fixed fields.
  EXPECT_FALSE(DeviceDescriptor::Decode(bytes.substr(0, 20)));
}

TEST(DiskStructuresTest, GeometryFields) {
  std::string bytes = DiskGeometry::ForSize(8 * testing::kGiB, kMediaRemovable).Encode();
  ASSERT_EQ(bytes.size(), kGeometrySize);
  EXPECT_EQ(Le32(bytes, 8), kMediaRemovable);
  EXPECT_EQ(Le32(bytes, 20), 512u);
  EXPECT_EQ(Le64(bytes, 24), 8 * testing::kGiB);
  auto g = DiskGeometry::Decode(bytes);
  ASSERT_TRUE(g);
  EXPECT_EQ(g->diskSize, 8 * testing::kGiB);
}

TEST(DiskStructuresTest, LayoutRoundTripAndTruncatedAnswers) {
  DriveLayout layout;
  layout.style = kStyleMbr;
  layout.mbrSignature = 0x12345678;
  layout.entries.push_back(PartitionEntry::Mbr(1 * testing::kMiB, 100 * testing::kMiB, 1, 0x0C, true, 2048));
  // An unused entry still takes a slot: it counts in the header and has to come back from Decode.
  layout.entries.push_back(PartitionEntry::Mbr(0, 0, 0, 0, false, 0));
  std::string bytes = layout.Encode();
  // 48 + 2 * 144 = 336. The cut to 300 bytes below leaves the second entry only 108 of its 144
  // bytes.
  ASSERT_EQ(bytes.size(), 336u);  // header and two entries
  EXPECT_EQ(Le32(bytes, 4), 2u);
  // The header takes 48 bytes; within an entry the start is at offset 8 and the MBR type at offset
  // 32.
  EXPECT_EQ(static_cast<uint8_t>(bytes[48 + 32]), 0x0C);  // type of the first entry
  EXPECT_EQ(Le64(bytes, 48 + 8), 1 * testing::kMiB);

  auto back = DriveLayout::Decode(bytes);
  ASSERT_TRUE(back);
  EXPECT_EQ(back->mbrSignature, 0x12345678u);
  ASSERT_EQ(back->entries.size(), 2u);
  EXPECT_TRUE(back->entries[0].BootIndicator());
  EXPECT_EQ(back->entries[0].Number(), 1u);
  EXPECT_EQ(back->entries[0].HiddenSectors(), 2048u);
  // An answer shorter than its own count is refused, never read past.
  EXPECT_FALSE(DriveLayout::Decode(bytes.substr(0, 300)));
}

// The old 32-byte form has no field for the partition style, so the caller passes it in.
TEST(DiskStructuresTest, OldPartitionInformationTakesTheDiskStyle) {
  std::string old(32, '\0');
  PutLe64(old, 0, 32256);
  PutLe64(old, 8, 5 * testing::kGiB);
  PutLe32(old, 16, 63);
  PutLe32(old, 20, 2);
  old[24] = 0x07;
  old[25] = 1;
  auto e = PartitionEntry::FromOldBytes(old, kStyleMbr);
  ASSERT_TRUE(e);
  EXPECT_EQ(e->Style(), kStyleMbr);
  EXPECT_EQ(e->Start(), 32256u);
  EXPECT_EQ(e->Length(), 5 * testing::kGiB);
  EXPECT_EQ(e->Number(), 2u);
  EXPECT_EQ(e->MbrType(), 0x07);
  EXPECT_TRUE(e->BootIndicator());
  EXPECT_EQ(e->HiddenSectors(), 63u);
  EXPECT_FALSE(PartitionEntry::FromOldBytes(old.substr(0, 31), kStyleMbr));
}

TEST(DiskStructuresTest, ExtentsRoundTrip) {
  std::vector<DiskExtent> extents = {{1, 1048576, 4096}, {3, 0, 7}};
  std::string bytes = EncodeExtents(extents);
  EXPECT_EQ(bytes.size(), 8u + 2 * 24);
  EXPECT_EQ(DecodeExtents(bytes), extents);
  // The count still says two extents, but 40 bytes hold the 8-byte header, one extent and 8 bytes
  // of the next.
  EXPECT_FALSE(DecodeExtents(bytes.substr(0, 40)));
}

}  // namespace
}  // namespace vbx::disk
