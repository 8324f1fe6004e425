/*
 * Checks the byte layout of commit slots and of the file header that holds two of them. Most tests
 * build a slot with sample(), seal it under kMacKey, encode it to an image, change single fields
 * at fixed offsets and decode the result. A seal has to come after the last change to a slot,
 * since the checksum and the tag are computed from its contents. The last test runs whole headers
 * through read_file_header on an in-memory file and looks at the flag byte it leaves there.
 */
#include "io/file_header.h"

#include <gtest/gtest.h>

#include "crypto/bytes_le.h"
#include "crypto/xxh64.h"

namespace quorvel::io {
namespace {

using Kind = core::DbError::Kind;
using crypto::get_u16;
using crypto::put_u16;

const std::array<std::uint8_t, 32> kMacKey = {1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15, 16,
                                              17, 18, 19, 20, 21, 22, 23, 24, 25, 26, 27, 28, 29, 30, 31, 32};

// Gives entries that differ in every field, so a mix-up shows. With i = 1 and no pin, the name
// hash is 0x1001, the count 101, the root page 51 and the depth 2. The pinned flag shares the
// count's 64 bits, so entry(0, true) still counts 100.
NamedTableEntry entry(std::uint32_t i, bool pinned = false) {
  return {0x1000 + i, (pinned ? kPinnedBit : 0) | (100 + i), 50 + i, static_cast<std::uint16_t>(1 + i)};
}

// Returns an unsealed slot: a test has to call seal or set the format itself before it relies on
// the checksum, tag or layout. Only the first entry is pinned.
CommitSlot sample(std::size_t tables = 2) {
  CommitSlot s;
  s.txn_id = 42;
  s.root_page = 7;
  s.tree_depth = 3;
  s.merkle_scheme = MerkleScheme::Scheme1;
  s.entry_count = 1234;
  s.total_pages = 99;
  s.high_water_mark = 100;
  s.key_check.fill(0xCC);
  s.merkle_root.fill(0xDD);
  for (std::uint32_t i = 0; i < tables; ++i) s.named_tables.push_back(entry(i, i == 0));
  return s;
}

TEST(CommitSlot, SealedV1RoundTripsAndVerifies) {
  CommitSlot s = sample();
  CommitSlot::seal(s, kMacKey);
  ASSERT_EQ(s.format, SlotFormat::V1);
  const SlotImage img = CommitSlot::encode(s);
  // Entries start at byte 114 and take 18 bytes each, so six of them end at 114 + 6 * 18 = 222,
  // where a V1 slot keeps its marker. A seventh entry would cover these bytes.
  EXPECT_EQ(get_u16(img.data() + 222), kV1SlotMarker);
  // The checksum sits right behind the 76 bytes it covers, so neither the entry count at 112 nor
  // the entries are part of it.
  EXPECT_EQ(crypto::get_u64(img.data() + 76), crypto::xxh64(std::span(img).first(76)));
  const CommitSlot d = CommitSlot::decode(img);
  EXPECT_EQ(d.format, SlotFormat::V1);
  EXPECT_EQ(d.named_tables, s.named_tables);
  EXPECT_EQ(d.catalog_root, core::kNoPage);
  EXPECT_TRUE(CommitSlot::checksum_ok(d));
  EXPECT_TRUE(CommitSlot::verify_tag(d, kMacKey));
  EXPECT_EQ(CommitSlot::encode(d), img);
  auto other_key = kMacKey;
  other_key[0] ^= 1;
  EXPECT_FALSE(CommitSlot::verify_tag(d, other_key));
}

TEST(CommitSlot, FormatRecognition) {
  struct Case {
    std::uint16_t count, marker;
    SlotFormat format;
  } cases[] = {
      {7, kV1SlotMarker, SlotFormat::Legacy},  // the marker bytes belong to the seventh entry
      {6, 0, SlotFormat::Legacy},
      {6, kV1SlotMarker, SlotFormat::V1},
      {6, 0x0001, SlotFormat::Unrecognized},
      {8, 0, SlotFormat::Unrecognized},
      {8, kV1SlotMarker, SlotFormat::Unrecognized},
  };
  for (const auto& c : cases) {
    // Count and marker are overwritten after encoding, so the format this image was encoded with
    // does not influence the case.
    SlotImage img = CommitSlot::encode(sample(0));
    put_u16(img.data() + 112, c.count);
    put_u16(img.data() + 222, c.marker);
    const CommitSlot d = CommitSlot::decode(img);
    EXPECT_EQ(d.format, c.format) << c.count << " " << c.marker;
    // The stored count is capped on decoding by what the layout can hold: a count of 8 in an
    // unrecognized slot gives 6 entries, while 7 in a legacy slot gives all 7.
    EXPECT_EQ(d.named_tables.size(), std::min<std::size_t>(c.count, c.format == SlotFormat::Legacy ? 7 : 6));
    if (c.format == SlotFormat::Unrecognized) {
      EXPECT_FALSE(CommitSlot::checksum_ok(d));
      EXPECT_FALSE(CommitSlot::verify_tag(d, kMacKey));
    }
  }
}

TEST(CommitSlot, EncodingCapsEntriesAndPinnedBitsByFormat) {
  CommitSlot s = sample(8);
  s.format = SlotFormat::Legacy;
  SlotImage img = CommitSlot::encode(s);
  EXPECT_EQ(get_u16(img.data() + 112), 7);
  CommitSlot d = CommitSlot::decode(img);
  EXPECT_EQ(d.named_tables.size(), 7u);
  EXPECT_FALSE(d.named_tables[0].pinned());  // legacy slots have no pinned flag
  // The count comes through without the flag bit, so dropping the pin does not disturb the number.
  EXPECT_EQ(d.named_tables[0].count(), 100u);

  s.format = SlotFormat::V1;
  img = CommitSlot::encode(s);
  EXPECT_EQ(get_u16(img.data() + 112), 6);
  d = CommitSlot::decode(img);
  EXPECT_TRUE(d.named_tables[0].pinned());

  // Sealing with more than six entries falls back to legacy with no tag.
  CommitSlot many = sample(7);
  CommitSlot::seal(many, kMacKey);
  EXPECT_EQ(many.format, SlotFormat::Legacy);
  EXPECT_EQ(many.tag, (std::array<std::uint8_t, 16>{}));
  // A legacy slot carries no tag, and verify_tag accepts it as it is. A caller that needs a tagged
  // slot must look at the format as well.
  EXPECT_TRUE(CommitSlot::verify_tag(CommitSlot::decode(CommitSlot::encode(many)), kMacKey));
}

TEST(CommitSlot, PinnedBitChangeFailsTagNotChecksum) {
  CommitSlot s = sample();
  CommitSlot::seal(s, kMacKey);
  SlotImage img = CommitSlot::encode(s);
  // The offset skips the first entry (18) and the second one's name hash (4), then takes the top
  // byte of its little-endian count: byte 143. That lies beyond the 76 checksummed bytes, so only
  // the tag can notice the change.
  img[114 + 18 + 4 + 7] ^= 0x80;  // bit 63 of the second entry's count
  const CommitSlot d = CommitSlot::decode(img);
  EXPECT_TRUE(CommitSlot::checksum_ok(d));
  EXPECT_FALSE(CommitSlot::verify_tag(d, kMacKey));
  SlotImage early = CommitSlot::encode(s);
  // Byte 0 is inside the checksummed range, unlike the byte changed above.
  early[0] ^= 1;
  EXPECT_FALSE(CommitSlot::checksum_ok(CommitSlot::decode(early)));
}

TEST(CommitSlot, UnknownMerkleScheme) {
  CommitSlot s = sample();
  CommitSlot::seal(s, kMacKey);
  SlotImage img = CommitSlot::encode(s);
  put_u16(img.data() + 14, 3);
  const CommitSlot d = CommitSlot::decode(img);
  EXPECT_EQ(d.merkle_scheme, MerkleScheme::Unrecognized);
  EXPECT_FALSE(CommitSlot::checksum_ok(d));
  EXPECT_FALSE(CommitSlot::verify_tag(d, kMacKey));
  // The unknown number 3 is not remembered. The slot is written back with 0xFFFF, so decoding and
  // encoding such an image does not reproduce it.
  EXPECT_EQ(get_u16(CommitSlot::encode(d).data() + 14), 0xFFFF);
}

TEST(CommitSlot, NamedTableLookups) {
  std::vector<NamedTableEntry> e = {
      {crypto::table_name_hash("orders"), 5, 0, 0},                      // present but no tree
      {crypto::table_name_hash("users"), kPinnedBit | 9, 12, 2},
  };
  // Root page 0 means that the table has no tree, so this lookup finds nothing even though the
  // entry exists. The count lookup below still answers 5 for the same entry.
  EXPECT_FALSE(CommitSlot::find_named_table(e, "orders"));
  EXPECT_EQ(named_table_entry_count_by_hash(e, "orders"), 5u);
  EXPECT_EQ(CommitSlot::find_named_table(e, "users"), (std::pair<core::PageId, std::uint16_t>{12, 2}));
  EXPECT_EQ(named_table_entry_count_by_hash(e, "users"), 9u);
  EXPECT_FALSE(named_table_entry_count_by_hash(e, "absent"));
}

HeaderImage sample_header(std::uint8_t flags) {
  FileHeader h;
  h.file_id = 0xABCDEF;
  h.flags = flags;
  h.active_slot_byte = 1;
  h.slots[0] = sample();
  h.slots[1] = sample();
  // The transaction id must differ before sealing; changing it afterwards would break the checksum
  // and the tag of slot 1.
  h.slots[1].txn_id = 43;
  CommitSlot::seal(h.slots[0], kMacKey);
  CommitSlot::seal(h.slots[1], kMacKey);
  return FileHeader::encode(h);
}

TEST(FileHeader, DecodeChecks) {
  const HeaderImage good = sample_header(1);
  auto h = FileHeader::decode(good);
  ASSERT_TRUE(h);
  EXPECT_EQ(h->file_id, 0xABCDEFu);
  EXPECT_EQ(h->active_slot(), 1u);
  EXPECT_EQ(h->slots[1].txn_id, 43u);
  EXPECT_EQ(FileHeader::encode(*h), good);

  struct Case {
    std::size_t at;
    std::uint8_t value;
    std::string text;
  } cases[] = {
      {0, 0, "invalid magic number: expected 0x7B3D9E21, found 0x7B3D9E00"},
      {4, 2, "unsupported format version: 2"},
      {8, 0, "database file is corrupted"},
      {12, 0, "database file is corrupted"},
      {16, 2, "database file is corrupted"},
      {18, 0, "database file is corrupted"},  // KDF id 0
  };
  // Each case damages one byte of a good header, so the error can only come from that field. The
  // magic number is little-endian: clearing byte 0 turns its lowest byte from 21 to 00, as the
  // first message shows.
  for (const auto& c : cases) {
    HeaderImage img = good;
    img[c.at] = c.value;
    auto r = FileHeader::decode(img);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().text(), c.text);
  }
}

TEST(FileHeader, V1PromotionWritesFlagOnlyWhenBothSlotsAreSound) {
  // Both slots sound V1: the flag is set on disk.
  MemoryIo io;
  ASSERT_TRUE(io.write_at(0, sample_header(0)));
  EXPECT_EQ(read_file_header(io, kMacKey), true);
  std::uint8_t flags = 0;
  // Byte 21 of the header holds the flags. Reading it back from the file shows that the promotion
  // was written and not merely returned.
  ASSERT_TRUE(io.read_at(21, std::span(&flags, 1)));
  EXPECT_EQ(flags, 1);

  // One slot with a bad tag: no promotion, nothing written.
  auto other_key = kMacKey;
  other_key[5] ^= 1;
  MemoryIo io2;
  ASSERT_TRUE(io2.write_at(0, sample_header(0)));
  // Both slots were sealed under kMacKey, so neither tag matches under other_key.
  EXPECT_EQ(read_file_header(io2, other_key), false);
  ASSERT_TRUE(io2.read_at(21, std::span(&flags, 1)));
  EXPECT_EQ(flags, 0);

  // A legacy slot also blocks it; a file already flagged stays true.
  HeaderImage legacy = sample_header(0);
  // Slot 1 starts at byte 272 of the header, and its marker is 222 bytes further on. With the
  // marker cleared and only two entries, the slot is read as legacy.
  put_u16(legacy.data() + 272 + 222, 0);
  MemoryIo io3;
  ASSERT_TRUE(io3.write_at(0, legacy));
  EXPECT_EQ(read_file_header(io3, kMacKey), false);
  MemoryIo io4;
  ASSERT_TRUE(io4.write_at(0, sample_header(1)));
  // The stored flag decides the answer here: the result is true although the slot tags do not
  // match this key.
  EXPECT_EQ(read_file_header(io4, other_key), true);

  MemoryIo empty;
  // This tests for a missing value, unlike the comparisons with false above, which need a
  // successful read that reports no V1 flag.
  EXPECT_FALSE(read_file_header(empty, kMacKey));
}

}  // namespace
}  // namespace quorvel::io
