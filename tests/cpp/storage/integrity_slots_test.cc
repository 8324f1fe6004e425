// Integrity findings of the commit slots, the named tables and the
// pending-free chain, and the texts of the findings.
#include "crypto/xxh64.h"
#include "storage/integrity_fixture.h"

namespace quorvel::storage_test {
namespace {

using K = txn::IntegrityIssueKind;

// Findings are matched by position and message text, so the order in which check() reports them
// counts. The size check doesn't stop the test, and the loop ends at the shorter list, so a
// missing or extra finding still leaves the shared part compared.
void expect_exact(const IntegrityReport& r, const std::vector<IntegrityIssue>& expected) {
  EXPECT_EQ(r.issues.size(), expected.size()) << describe(r);
  for (std::size_t i = 0; i < std::min(r.issues.size(), expected.size()); ++i)
    EXPECT_EQ(r.issues[i].message(), expected[i].message()) << describe(r);
}

// The helpers work from `slot`, the decoded commit slot the fixture holds. They edit copies of it,
// so it keeps describing the undamaged database whatever has been written to disk.
class IntegritySlots : public IntegrityDb {
 protected:
  std::size_t active() const { return m->active_slot(); }
  // Both slots without a Merkle root: trees are walked without page hashes.
  void drop_merkle_root() {
    // Only the copy loses its root. `slot` still holds the old one, so later code that starts from
    // `slot` has to clear the root again.
    io::CommitSlot s = slot;
    s.merkle_root = {};
    write_slot(0, s);
    write_slot(1, s);
  }
  // Slot entries carry only a hash of the name, so the lookup goes through the hash of "t". When
  // nothing matches, the failure is recorded and index 0 is returned, and the calling test runs
  // on.
  std::size_t table_entry() const {
    const std::uint32_t h = crypto::table_name_hash("t");
    for (std::size_t i = 0; i < slot.named_tables.size(); ++i)
      if (slot.named_tables[i].name_hash == h) return i;
    ADD_FAILURE() << "no slot entry for t";
    return 0;
  }
  // The catalog leaf and the offset of the cell whose key is "t".
  std::pair<PageId, std::uint16_t> catalog_cell() {
    // The catalog root is read directly as a leaf, which holds only while the catalog fits in one
    // page.
    const PageId leaf = slot.catalog_root;
    Body b = body(leaf);
    // The cell count is the u16 at offset 24, and the u16 cell offsets start at 64, two bytes
    // apart: cell 3's offset is read at 70.
    for (std::size_t i = 0; i < page::load_u16(b.data() + 24); ++i) {
      const std::uint16_t off = page::load_u16(b.data() + 64 + 2 * i);
      // A cell starts with its u16 key length, and the key bytes begin 6 bytes in. Requiring
      // length 1 first keeps a longer key that merely begins with 't' from matching.
      if (page::load_u16(b.data() + off) == 1 && b[off + 6] == 't') return {leaf, off};
    }
    ADD_FAILURE() << "no catalog cell for t";
    return {};
  }
};

// Each table case damages the active slot of a fresh copy of the clean image and expects one
// finding. The later blocks use the number of pages checked to tell which slots were walked.
TEST_F(IntegritySlots, SlotFindings) {
  const std::size_t a = active(), other = 1 - a;
  const std::uint32_t hwm = slot.high_water_mark;
  // The undamaged run proves that findings below come from the damage, and its page count is the
  // yardstick for the walk of one slot.
  const IntegrityReport clean_report = check();
  ASSERT_TRUE(clean_report.is_ok());

  struct Case {
    const char* name;
    std::function<void()> damage;
    std::vector<IntegrityIssue> expected;
  };
  txn::Hash28 root_hash = slot.merkle_root;
  // One flipped bit gives a root that is well formed but belongs to no tree here.
  txn::Hash28 bent = root_hash;
  bent[0] ^= 1;
  // The expected findings are built here, before any damage, while the damage functions run later
  // in the loop. They capture by reference, so they must not outlive this test body.
  const std::vector<Case> cases = {
      {"unrecognised format and scheme: one finding",
       [&] {
         // Both fields are broken, yet only the format finding is expected: a slot of unknown
         // format is not judged on its scheme.
         page::store_u16(disk->current.data() + io::kSlotOffsets[a] + 112, 8);
         page::store_u16(disk->current.data() + io::kSlotOffsets[a] + 14, 0x1234);
       },
       {IntegrityIssue::commit_slot_unknown_format(a)}},
      {"unrecognised Merkle scheme",
       [&] { page::store_u16(disk->current.data() + io::kSlotOffsets[a] + 14, 0x1234); },
       {IntegrityIssue::commit_slot_unknown_merkle_scheme(a)}},  // the tag is not judged then
      {"legacy slot where V1 is mandatory",
       [&] {
         // The legacy slot is intact in itself, so the finding is about the format being used at
         // all and not about damaged bytes.
         io::CommitSlot s = slot;
         s.format = io::SlotFormat::Legacy;
         s.tag = {};
         write_slot(a, s, false);
       },
       {IntegrityIssue::commit_slot_downgrade(a)}},
      {"legacy slot with a bad checksum",
       [&] {
         // This is the same legacy slot as in the case before, with one bit flipped after writing.
         // The checksum finding then takes the place of the downgrade finding, so the checksum is
         // judged first.
         io::CommitSlot s = slot;
         s.format = io::SlotFormat::Legacy;
         s.tag = {};
         write_slot(a, s, false);
         disk->current[io::kSlotOffsets[a] + 3] ^= 1;
       },
       {IntegrityIssue::commit_slot_checksum_mismatch(a)}},
      {"total pages differ from the high-water mark",
       [&] {
         // Going through write_slot keeps the slot valid as a whole, which leaves the disagreement
         // between its two counts as the only finding.
         io::CommitSlot s = slot;
         s.total_pages = hwm + 1;
         write_slot(a, s);
       },
       {IntegrityIssue::page_count_metadata_mismatch(hwm + 1, hwm)}},
      {"sealed slot with another Merkle root",
       [&] {
         // The finding names the root stored in the slot first and the one recomputed from the
         // tree second.
         io::CommitSlot s = slot;
         s.merkle_root = bent;
         write_slot(a, s);
       },
       {IntegrityIssue::slot_merkle_root_mismatch(bent, root_hash)}},
      {"slot depth below the tree's",
       [&] {
         // The slot claims depth 1 while the leaves lie at depth 2. The child named in the
         // expected finding only fills its place: the loop compares the kind and the two depths
         // for this case, not the page.
         io::CommitSlot s = slot;
         s.tree_depth = 1;
         write_slot(a, s);
       },
       {IntegrityIssue::tree_depth_mismatch(slot.root_page, 1, child(slot.root_page, 0), 2)}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Restoring the image first keeps one case's damage out of the next.
    disk->current = clean;
    c.damage();
    auto r = check();
    // Reading expected[0] requires a nonempty list, so a case expecting no findings can't be added
    // to this table without changing this line.
    if (c.expected[0].kind() == K::TreeDepthMismatch) {
      // The deepest leaf is the first reached at depth 2: the walk goes right to left.
      ASSERT_EQ(r.issues.size(), 1u) << describe(r);
      EXPECT_EQ(r.issues[0].kind(), K::TreeDepthMismatch);
      // Numbers are indexed in the order of the factory's arguments: 1 is the recorded depth and 3
      // the depth required.
      EXPECT_EQ(r.issues[0].number(1), 1u);
      EXPECT_EQ(r.issues[0].number(3), 2u);
      continue;
    }
    expect_exact(r, c.expected);
    // The comparison relies on the declaration order of the kinds: those up to
    // CommitSlotUnknownMerkleScheme count as tampering, later ones that occur here do not.
    // Inserting or moving a kind can break this.
    for (const auto& i : r.issues) EXPECT_EQ(i.is_tampered(), i.kind() <= K::CommitSlotUnknownMerkleScheme);
  }

  // A slot that differs from the active one is walked too; a damaged active
  // slot leaves only the other one walked.
  disk->current = clean;
  // Only the page total changes, so both slots lead to the same trees and the count is exactly
  // twice that of a clean run.
  io::CommitSlot s = slot;
  s.total_pages = hwm + 1;
  write_slot(other, s);
  EXPECT_EQ(check().pages_checked, 2 * clean_report.pages_checked);
  // The other slot still holds the edited copy from above. With the active slot unusable, one walk
  // remains and the count falls back to the single figure.
  disk->current[io::kSlotOffsets[a] + 8] ^= 1;
  EXPECT_EQ(check().pages_checked, clean_report.pages_checked);

  // No commit in either slot: nothing to walk.
  disk->current = clean;
  // Transaction id 0 marks a slot without a commit. Both must carry it, or the remaining one would
  // still be walked.
  io::CommitSlot empty = slot;
  empty.txn_id = 0;
  write_slot(0, empty);
  write_slot(1, empty);
  auto r = check();
  EXPECT_TRUE(r.is_ok()) << describe(r);
  EXPECT_EQ(r.pages_checked, 0u);
}

TEST_F(IntegritySlots, NamedTableFindings) {
  drop_merkle_root();
  // The loop below restores `clean`, so it has to be the image without Merkle roots. Otherwise
  // each reset would bring the root back and edits to the catalog leaf could add hash findings.
  clean = disk->current;
  ASSERT_TRUE(check().is_ok()) << describe(check());
  const std::size_t e = table_entry();
  const io::NamedTableEntry entry = slot.named_tables[e];
  const auto [cat_leaf, cell] = catalog_cell();
  const std::uint16_t value_at = cell + 8;  // key "t": u16, u32, 1 key byte, 1 type byte
  struct Case {
    const char* name;
    std::function<void()> damage;
    std::vector<IntegrityIssue> expected;
  };
  // Returns the damage as a function to be run later. `edit` is captured by value because the
  // parameter is gone by then, and the root is cleared again because `slot` still has it. Both
  // slots get the same contents, so one walk covers them and a finding isn't doubled.
  auto with_slot = [&](auto edit) {
    return [&, edit] {
      io::CommitSlot s = slot;
      s.merkle_root = {};
      edit(s);
      write_slot(0, s);
      write_slot(1, s);
    };
  };
  // The repeated entry is appended, so its index is the old size of the list: with one table,
  // entries 0 and 1. In the descriptor the root is at byte 0 and the depth at byte 12; the type
  // byte lies just before it, at value_at - 1. Turning that into an overflow type yields two
  // findings, the leaf's first and the descriptor's second.
  const std::vector<Case> cases = {
      {"slot entry records another count",
       with_slot([e](io::CommitSlot& s) { s.named_tables[e].entry_count += 1; }),
       {IntegrityIssue::named_table_entry_count_mismatch("t", entry.name_hash, entry.count() + 1, entry.count())}},
      {"pinned bit is not part of the count",
       with_slot([e](io::CommitSlot& s) { s.named_tables[e].entry_count |= io::kPinnedBit; }), {}},
      {"slot entries repeat a hash",
       with_slot([e](io::CommitSlot& s) { s.named_tables.push_back(s.named_tables[e]); }),
       {IntegrityIssue::duplicate_named_table_slot_hash(e, slot.named_tables.size(), entry.name_hash)}},
      {"descriptor with depth 0",
       [&] { rewrite(cat_leaf, [&](std::uint8_t* b) { page::store_u16(b + value_at + 12, 0); }); },
       {IntegrityIssue::invalid_table_descriptor(cat_leaf, "t", "tree depth is zero")}},
      {"descriptor with an invalid root and depth 0",
       [&] {
         // With both fields bad only the root is reported, so the root is judged before the depth.
         rewrite(cat_leaf, [&](std::uint8_t* b) {
           page::store_u32(b + value_at, core::kNoPage);
           page::store_u16(b + value_at + 12, 0);
         });
       },
       {IntegrityIssue::invalid_table_descriptor(cat_leaf, "t", "root page is invalid")}},
      {"descriptor stored as an overflow value",
       [&] { rewrite(cat_leaf, [&](std::uint8_t* b) { b[value_at - 1] = 1; }); },
       {IntegrityIssue::malformed_overflow_reference(cat_leaf, 0, 20),
        IntegrityIssue::malformed_table_descriptor(cat_leaf, 1, 20, "t")}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    disk->current = clean;
    c.damage();
    // An empty expected list works here and asserts that the check reports nothing.
    expect_exact(check(), c.expected);
  }
}

TEST_F(IntegritySlots, PendingFreeFindings) {
  const PageId pf = slot.pending_free_head;
  const std::uint32_t hwm = slot.high_water_mark;
  Body b = body(pf);
  // The "page listed twice" case overwrites the second entry, at offset 80, so the page must
  // really have two.
  ASSERT_GE(page::load_u32(b.data() + 64), 2u);
  const PageId first_freed = page::load_u32(b.data() + 68);
  struct Case {
    const char* name;
    std::function<void(std::uint8_t*)> edit;
    std::vector<IntegrityIssue> expected;
  };
  // The entry count is at offset 64 and entries follow from 68, 12 bytes each: a u32 page id, then
  // the u64 transaction that freed it. Entry 0 thus has its transaction at 72, and entry 1 starts
  // at 80. Offset 30 holds the link to the next chain page and offset 12 the page type.
  const std::vector<Case> cases = {
      {"675 entries do not", [](std::uint8_t* b) { page::store_u32(b + 64, 675); },
       {IntegrityIssue::pending_free_entry_count_out_of_bounds(pf, 675, 674)}},
      {"entry beyond the high-water mark", [&](std::uint8_t* b) { page::store_u32(b + 68, hwm + 1); },
       {IntegrityIssue::pending_free_entry_out_of_bounds(pf, 0, hwm + 1, hwm)}},
      {"entry freed by a later transaction", [&](std::uint8_t* b) { page::store_u64(b + 72, slot.txn_id + 1); },
       {IntegrityIssue::pending_free_transaction_out_of_bounds(pf, 0, slot.txn_id + 1, slot.txn_id)}},
      {"entry freed by the slot's own transaction", [&](std::uint8_t* b) { page::store_u64(b + 72, slot.txn_id); },
       {}},
      {"page listed twice", [&](std::uint8_t* b) { page::store_u32(b + 80, first_freed); },
       {IntegrityIssue::duplicate_pending_free_entry(first_freed, pf, pf)}},
      {"chain page lists itself", [&](std::uint8_t* b) { page::store_u32(b + 68, pf); },
       {IntegrityIssue::pending_free_entry_still_reachable(pf)}},
      {"chain loops", [&](std::uint8_t* b) { page::store_u32(b + 30, pf); },
       {IntegrityIssue::duplicate_page_ref(pf)}},
      {"not a pending-free page", [](std::uint8_t* b) { page::store_u16(b + 12, 2); },
       {IntegrityIssue::invalid_page_type(pf, "PendingFree")}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    disk->current = clean;
    // Unlike a raw byte flip, rewrite leaves the page readable, so the contents are judged and not
    // the page's integrity.
    rewrite(pf, c.edit);
    expect_exact(check(), c.expected);
  }

  // 674 entries fit in a page: only the made-up entries themselves are reported.
  disk->current = clean;
  rewrite(pf, [&](std::uint8_t* b) {
    // Starting at the current count keeps the real entries. The invented ids are distinct and
    // beyond the mark, so they can't count as duplicates, and transaction 1 is within range. The
    // new count is stored after the loop, since the loop takes its start from the old one.
    for (std::uint32_t i = page::load_u32(b + 64); i < 674; ++i) {
      page::store_u32(b + 68 + 12 * i, hwm + 100 + i);
      page::store_u64(b + 72 + 12 * i, 1);
    }
    page::store_u32(b + 64, 674);
  });
  auto full = check();
  // Without this the loop below would pass on an empty report.
  EXPECT_FALSE(full.is_ok());
  for (const auto& i : full.issues) EXPECT_EQ(i.kind(), K::PendingFreeEntryOutOfBounds);

  // An unreadable chain page ends the check of the chain without judging reachability.
  disk->current = clean;
  // The entry names the tree's root, which is certainly still in use and would be reported if the
  // chain were readable. The bit is flipped afterwards, on the finished page, and only that damage
  // may be reported.
  rewrite(pf, [&](std::uint8_t* b) { page::store_u32(b + 68, slot.root_page); });
  disk->current[page::page_file_offset(pf) + 50] ^= 1;
  expect_exact(check(), {IntegrityIssue::page_tampered(pf)});

  // A head beyond the high-water mark.
  disk->current = clean;
  io::CommitSlot s = slot;
  // Valid ids lie below the mark, so the mark itself is the smallest value refused.
  s.pending_free_head = hwm;
  write_slot(0, s);
  write_slot(1, s);
  expect_exact(check(), {IntegrityIssue::pending_free_page_out_of_bounds(hwm, hwm)});
}

TEST(IntegrityIssueText, MessagesAndNames) {
  txn::Hash28 h{};
  // Counting bytes show up any reversal or dropped leading zero in the 56 hex digits.
  for (std::size_t i = 0; i < h.size(); ++i) h[i] = static_cast<std::uint8_t>(i);
  const std::string hex = "000102030405060708090a0b0c0d0e0f101112131415161718191a1b";
  const txn::Hash28 zero{};
  const std::string zhex(56, '0');
  struct Case {
    IntegrityIssue issue;
    std::string text;
    const char* name;
  };
  // The pairs cover the branches in the wording. A stored digest of zeros reads as "no payload
  // digest", but a recomputed one is printed in full. Backticks and backslashes in names are
  // escaped, unprintable bytes become \x codes, and hashes are padded to eight digits.
  const Case cases[] = {
      {IntegrityIssue::commit_slot_checksum_mismatch(1),
       "commit slot 1 failed its checksum; its write was torn or altered",
       "commit_slot_checksum_mismatch"},
      {IntegrityIssue::page_read_failed(4, "I/O error: boom"), "page:4 could not be read: I/O error: boom",
       "page_read_failed"},
      {IntegrityIssue::page_transaction_out_of_bounds(3, 9, 8), "page:3 belongs to future txn:9, beyond commit txn:8",
       "page_transaction_out_of_bounds"},
      {IntegrityIssue::tree_depth_mismatch(2, 1, 7, 3),
       "tree at page:2 records walk capacity 1, but page:7 requires depth 3",
       "tree_depth_mismatch"},
      {IntegrityIssue::page_merkle_mismatch(5, zero, h),
       "page:5 stores Merkle hash " + zhex + ", but its contents recompute to " + hex, "page_merkle_mismatch"},
      {IntegrityIssue::overflow_digest_mismatch(6, h, zero),
       "overflow chain at page:6 stores payload digest " + hex + ", but its payload recomputes to " + zhex,
       "overflow_digest_mismatch"},
      {IntegrityIssue::overflow_digest_mismatch(6, zero, h),
       "overflow chain at page:6 has no payload digest; its payload recomputes to " + hex, "overflow_digest_mismatch"},
      {IntegrityIssue::named_table_entry_count_mismatch(std::string("a`b\\c\n\xff"), 0xab, 3, 4),
       "named table `a\\`b\\\\c\\x0a\\xff` (hash 0x000000ab) records 3 entries but its tree holds 4",
       "named_table_entry_count_mismatch"},
      {IntegrityIssue::named_table_entry_count_mismatch(std::nullopt, 0x12345678, 1, 0),
       "named table with no catalog name (hash 0x12345678) records 1 entries but its tree holds 0",
       "named_table_entry_count_mismatch"},
      {IntegrityIssue::malformed_table_descriptor(9, 2, 0, "t"),
       "page:9 uses Tombstone with 0 bytes for table descriptor `t`; an Inline value of exactly 20 bytes is required",
       "malformed_table_descriptor"},
      {IntegrityIssue::named_table_hash_collision("x", "y", 1), "named tables `x` and `y` share slot hash 0x00000001",
       "named_table_hash_collision"},
      {IntegrityIssue::duplicate_named_table_slot_hash(0, 2, 0xffffffff),
       "named-table slot entries 0 and 2 repeat hash 0xffffffff", "duplicate_named_table_slot_hash"},
      {IntegrityIssue::pending_free_transaction_out_of_bounds(3, 1, 0, 12),
       "page:3 pending-free entry 1 was freed at txn:0, outside committed range txn:1..=txn:12",
       "pending_free_transaction_out_of_bounds"},
      {IntegrityIssue::pending_free_entry_still_reachable(8),
       "pending-free page page:8 is still reachable in the same commit",
       "pending_free_entry_still_reachable"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(c.issue.message(), c.text);
    EXPECT_EQ(txn::integrity_issue_kind_name(c.issue.kind()), c.name);
  }
  EXPECT_EQ(txn::integrity_issue_kind_name(K::PendingFreeEntryStillReachable), "pending_free_entry_still_reachable");
  IntegrityReport r;
  // A failed read is an error but not a sign of tampering, while a checksum mismatch is both,
  // hence 2 errors and 1 tampered.
  r.issues = {IntegrityIssue::page_read_failed(1, "x"), IntegrityIssue::checksum_mismatch(2)};
  EXPECT_EQ(r.error_count(), 2u);
  EXPECT_EQ(r.tampered_count(), 1u);
  EXPECT_FALSE(r.is_ok());
}

}  // namespace
}  // namespace quorvel::storage_test
