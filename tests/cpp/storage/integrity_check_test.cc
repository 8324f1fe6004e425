// The integrity check over a database written by the transaction manager,
// then damaged one way at a time.
#include "storage/integrity_fixture.h"

namespace quorvel::storage_test {
namespace {

using txn::IntegrityIssue;
using txn::IntegrityReport;
using K = txn::IntegrityIssueKind;

TEST_F(IntegrityDb, CleanDatabaseChecksClean) {
  // check() runs the integrity check twice, serially and on four threads, and fails the test if
  // the findings or the page count differ. Every expectation in this file therefore covers both
  // ways of running.
  auto r = check();
  EXPECT_TRUE(r.is_ok()) << describe(r);
  EXPECT_EQ(r.error_count(), 0u);
  // Identical slots are walked once: every page of the file below the
  // high-water mark that is still in use is counted once.
  EXPECT_GT(r.pages_checked, 5u);
  // An upper bound because some pages below the mark may no longer be in use. A page counted
  // twice, for instance once per header slot, could push the count past it.
  EXPECT_LE(r.pages_checked, slot.high_water_mark);
}

// Merkle findings carry hashes the test does not recompute: those compare by
// kind and page only, every other finding in full.
void expect_issues(const IntegrityReport& r, const std::vector<IntegrityIssue>& expected) {
  // Findings are compared by position, so their order is part of the expectation. A size mismatch
  // returns from this helper before the loop can index past the shorter list; the caller still
  // goes on to its next case.
  ASSERT_EQ(r.issues.size(), expected.size()) << describe(r);
  for (std::size_t i = 0; i < expected.size(); ++i) {
    const auto& got = r.issues[i];
    const auto& want = expected[i];
    EXPECT_EQ(got.kind(), want.kind()) << describe(r);
    EXPECT_EQ(got.number(0), want.number(0)) << describe(r);
    EXPECT_EQ(got.is_tampered(), want.is_tampered());
    const bool hashed = want.kind() == K::PageMerkleMismatch || want.kind() == K::SlotMerkleRootMismatch ||
                        want.kind() == K::OverflowDigestMismatch;
    // An all-zero second hash in the expected finding means "not computed here" and skips the
    // message. A hash finding built with a real second hash, as in the "wrong Merkle hash stored"
    // case, is still compared in full.
    if (!hashed || want.hash(1) != txn::Hash28{}) {
      EXPECT_EQ(got.message(), want.message());
    }
  }
}

TEST_F(IntegrityDb, EachDamageIsReportedWithItsKindMessageAndTamperFlag) {
  const PageId root = slot.root_page;
  const PageId leaf = first_leaf();
  const auto [table_leaf, chain] = overflow_chain();
  // 20000 bytes at 8092 per page fill two pages (16184) and leave 3816 for a third. The cases
  // below index chain[0] to chain[2] and depend on this.
  ASSERT_EQ(chain.size(), 3u);
  const PageId pf = slot.pending_free_head;
  const std::uint32_t hwm = slot.high_water_mark;
  const std::size_t active = m->active_slot();
  const Body leaf_body = body(leaf);
  const std::uint64_t leaf_cells = page::load_u16(leaf_body.data() + 24);
  // What the walk reports when the leaf's cells cannot be counted: the slot's total against that
  // total less the leaf's own cells. Cases where the leaf is still read, such as a wrong page id,
  // do not expect it.
  const auto short_count = IntegrityIssue::entry_count_mismatch(slot.entry_count, slot.entry_count - leaf_cells);
  txn::Hash28 leaf_hash;
  std::memcpy(leaf_hash.data(), leaf_body.data() + 36, 28);
  // Placeholder for hashes the test does not compute; expect_issues then checks only kind, first
  // number and tamper flag.
  const txn::Hash28 none{};
  txn::Hash28 wrong;
  wrong.fill(0x55);

  // The expected findings are built once, from the undamaged image, while `damage` runs later in
  // the loop. Values read from the pages must therefore be taken before the table is built.
  struct Case {
    std::string name;
    std::function<void()> damage;
    std::vector<IntegrityIssue> expected;
  };
  // Changes the stored, encrypted bytes without resealing, so the page's or slot's tag no longer
  // matches. Page edits made through rewrite() get a new valid tag instead, and so reach the
  // checks behind it. The offset is captured by value because the closure outlives this call.
  auto flip = [&](std::uint64_t offset) { return [this, offset] { disk->current[offset] ^= 0x10; }; };
  // The overflow reference of the table's large value (its leaf's first
  // cell) declaring another payload length.
  auto declare = [&](std::uint32_t length) {
    // `length` is copied because it is a parameter of `declare`, gone by the time the damage runs;
    // what is captured by reference lives to the end of the test.
    return [&, length] {
      rewrite(table_leaf, [length](std::uint8_t* b) {
        const std::uint16_t off = page::load_u16(b + 64);
        // A cell starts with its key length; after the key come the value type at 6, the first
        // chain page at 7 and the payload length at 11. With a 3-byte key the length is thus at
        // off + 14.
        page::store_u32(b + off + 11 + page::load_u16(b + off), length);
      });
    };
  };
  const std::uint64_t slot_at = io::kSlotOffsets[active];
  // Damage can show up further along. Cutting the chain at its second page leaves 2 * 8092 = 16184
  // of 20000 bytes, which breaks the length, then the overflow digest, then the hash of the leaf
  // that refers to it.
  const std::vector<Case> cases = {
      {"byte flipped in a page", flip(page::page_file_offset(leaf) + 100),
       {IntegrityIssue::page_tampered(leaf), short_count}},
      {"checksum wrong under a valid tag", [&] { rewrite(leaf, [](std::uint8_t* b) { b[5000] ^= 1; }, false); },
       {IntegrityIssue::checksum_mismatch(leaf), short_count}},
      {"slot contents flipped", flip(slot_at + 50),
       {IntegrityIssue::commit_slot_checksum_mismatch(active), IntegrityIssue::commit_slot_mac_mismatch(active)}},
      {"slot tag flipped", flip(slot_at + 230), {IntegrityIssue::commit_slot_mac_mismatch(active)}},
      {"overflow page flipped", flip(page::page_file_offset(chain[1]) + 40),
       {IntegrityIssue::page_tampered(chain[1])}},
      {"overflow chain loops back",
       [&] { rewrite(chain[2], [&](std::uint8_t* b) { page::store_u32(b + 30, chain[0]); }); },
       {IntegrityIssue::duplicate_page_ref(chain[0])}},
      {"overflow chain cut short", [&] { rewrite(chain[1], [](std::uint8_t* b) { page::store_u32(b + 30, 0); }); },
       {IntegrityIssue::overflow_chain_length_mismatch(chain[0], 20000, 2 * 8092),
        IntegrityIssue::overflow_digest_mismatch(chain[0], none, none),
        IntegrityIssue::page_merkle_mismatch(table_leaf, none, none)}},
      // A length over the limit is reported, and the chain is still
      // followed and checked against that length.
      {"overflow length over the limit", declare(0x40000001),
       {IntegrityIssue::overflow_length_out_of_bounds(table_leaf, 0, 0x40000001, 0x40000000),
        IntegrityIssue::overflow_chain_length_mismatch(chain[0], 0x40000001, 20000),
        IntegrityIssue::overflow_digest_mismatch(chain[0], none, none),
        IntegrityIssue::page_merkle_mismatch(table_leaf, none, none)}},
      // 8093 bytes take two pages: the third is reported once, and the
      // chain is followed to its end.
      {"overflow chain longer than its length needs", declare(8093),
       {IntegrityIssue::overflow_chain_page_count_out_of_bounds(chain[0], 3, 2),
        IntegrityIssue::overflow_chain_length_mismatch(chain[0], 8093, 20000),
        IntegrityIssue::overflow_digest_mismatch(chain[0], none, none),
        IntegrityIssue::page_merkle_mismatch(table_leaf, none, none)}},
      // A page claiming more than a page holds: the chain is neither summed
      // nor hashed from then on, so no length or digest finding follows.
      {"overflow page data length over a page",
       [&] { rewrite(chain[1], [](std::uint8_t* b) { page::store_u32(b + 64, 8093); }); },
       {IntegrityIssue::overflow_page_data_length_out_of_bounds(chain[1], 8093, 8092)}},
      {"wrong Merkle hash stored",
       [&] { rewrite(leaf, [&](std::uint8_t* b) { std::memcpy(b + 36, wrong.data(), 28); }); },
       {IntegrityIssue::page_merkle_mismatch(leaf, wrong, leaf_hash)}},
      {"pending-free entry names a live page",
       [&] { rewrite(pf, [&](std::uint8_t* b) { page::store_u32(b + 68, root); }); },
       {IntegrityIssue::pending_free_entry_still_reachable(root)}},
      {"pending-free entry freed by transaction 0",
       [&] { rewrite(pf, [](std::uint8_t* b) { page::store_u64(b + 72, 0); }); },
       {IntegrityIssue::pending_free_transaction_out_of_bounds(pf, 0, 0, slot.txn_id)}},
      {"page names another id", [&] { rewrite(leaf, [](std::uint8_t* b) { page::store_u32(b + 8, 12345); }); },
       {IntegrityIssue::page_id_mismatch(leaf, 12345)}},
      {"page from a later transaction",
       [&] { rewrite(leaf, [&](std::uint8_t* b) { page::store_u64(b + 16, slot.txn_id + 1); }); },
       {IntegrityIssue::page_transaction_out_of_bounds(leaf, slot.txn_id + 1, slot.txn_id)}},
      {"free-space field off by one",
       [&] { rewrite(leaf, [](std::uint8_t* b) { page::store_u16(b + 28, page::load_u16(b + 28) - 1); }); },
       {IntegrityIssue::malformed_page(leaf, "free-space accounting does not match live cells"), short_count}},
      {"cell count beyond the page", [&] { rewrite(leaf, [](std::uint8_t* b) { page::store_u16(b + 24, 4049); }); },
       {IntegrityIssue::malformed_page(leaf, "cell pointer array exceeds the page body"), short_count}},
      {"cell area start inside the pointer array",
       [&] { rewrite(leaf, [](std::uint8_t* b) { page::store_u16(b + 26, 64); }); },
       {IntegrityIssue::malformed_page(leaf, "cell area start overlaps the cell pointer array"), short_count}},
      {"cell offset past the body", [&] { rewrite(leaf, [](std::uint8_t* b) { page::store_u16(b + 64, 8160); }); },
       {IntegrityIssue::malformed_page(leaf, "cell offset lies outside the cell area"), short_count}},
      {"value type 3",
       [&] {
         rewrite(leaf, [](std::uint8_t* b) {
           const std::uint16_t off = page::load_u16(b + 64);
           // The value type byte follows the 6 bytes and the key: at off + 15 for a 9-byte key.
           b[off + 6 + page::load_u16(b + off)] = 3;
         });
       },
       {IntegrityIssue::malformed_page(leaf, "leaf cell value type is invalid"), short_count}},
      {"two pointers to one leaf cell",
       [&] { rewrite(leaf, [](std::uint8_t* b) { page::store_u16(b + 66, page::load_u16(b + 64)); }); },
       {IntegrityIssue::malformed_page(leaf, "leaf cells overlap"), short_count}},
      {"two pointers to one branch cell",
       [&] { rewrite(root, [](std::uint8_t* b) { page::store_u16(b + 66, page::load_u16(b + 64)); }); },
       {IntegrityIssue::malformed_page(root, "branch cells overlap"),
        IntegrityIssue::entry_count_mismatch(slot.entry_count, 0)}},
      {"two cell pointers swapped",
       [&] {
         // Only the pointers trade places. The cells keep their bytes and extents, so the layout
         // checks still pass and the fault is found by key order, at index 1, and by the hashes.
         rewrite(leaf, [](std::uint8_t* b) {
           const std::uint16_t a = page::load_u16(b + 64);
           page::store_u16(b + 64, page::load_u16(b + 66));
           page::store_u16(b + 66, a);
         });
       },
       // The slot anchors the root's stored digest, which is intact: the
       // mismatch shows at the root page.
       {IntegrityIssue::key_order_violation(leaf, 1), IntegrityIssue::page_merkle_mismatch(leaf, none, none),
        IntegrityIssue::page_merkle_mismatch(root, none, none)}},
      {"child beyond the high-water mark",
       [&] {
         // A branch cell begins with its child's page id, so this redirects the first child. The
         // original leaf is no longer reached, hence the short entry count.
         rewrite(root, [&](std::uint8_t* b) { page::store_u32(b + page::load_u16(b + 64), hwm + 5); });
       },
       {IntegrityIssue::reachable_page_out_of_bounds(hwm + 5, hwm), short_count}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Damage must not add up: rewrite() has to decrypt the page first, and the expected findings
    // assume one change to the clean image.
    disk->current = clean;
    c.damage();
    expect_issues(check(), c.expected);
  }
  disk->current = clean;
  // The same manager ran every damaged check, so this also shows that no finding sticks to it once
  // the bytes are restored.
  EXPECT_TRUE(check().is_ok());
}

TEST_F(IntegrityDb, CancelledOrBusyCheckReturnsAnError) {
  // Cancelled before the call, so the outcome does not depend on timing.
  auto token = std::make_shared<core::CancelToken>();
  token->cancel();
  EXPECT_TRUE(txn::integrity_check(*m, token.get()).error().is(DbError::Kind::Interrupted));
  EXPECT_FALSE(m->writer_active());
  auto w = begin(*m);
  EXPECT_TRUE(txn::integrity_check(*m, nullptr).error().is(DbError::Kind::WriteTransactionActive));
  // The refused check must not clear the flag that belongs to the open transaction.
  EXPECT_TRUE(m->writer_active());
  // Dropping the transaction without a commit frees the writer, and the next check can run.
  w.reset();
  EXPECT_TRUE(txn::integrity_check(*m, nullptr).has_value());
  EXPECT_FALSE(m->writer_active());

  // A header that is not this format cannot be checked.
  disk->current[0] ^= 1;
  // Unlike slot damage, which is listed as findings in a report, this makes the call itself fail.
  // The manager was opened before the byte changed, so the check must read the header from the
  // file again.
  EXPECT_TRUE(txn::integrity_check(*m, nullptr).error().is(DbError::Kind::InvalidMagic));
  EXPECT_FALSE(m->writer_active());
}


}  // namespace
}  // namespace quorvel::storage_test
