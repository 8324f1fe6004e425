// Creating and opening database files, the write gate, read snapshots and
// commit under each sync mode.
#include <gtest/gtest.h>

#include "crypto/blake3.h"
#include "io/file_header.h"
#include "page/branch_node.h"
#include "txn/integrity.h"
#include "txn/merkle.h"
#include "txn_support.h"

namespace quorvel::storage_test {
namespace {

using io::CommitSlot;
using io::FileHeader;
using txn::SyncMode;

// The fixed-extent span reads exactly 512 bytes, so the image must be at least that long. Tests
// that take crash images check or know the size before they come here.
FileHeader header_of(const std::vector<std::uint8_t>& img) {
  auto h = FileHeader::decode(std::span<const std::uint8_t, 512>(img.data(), 512));
  EXPECT_TRUE(h.has_value());
  return *h;
}

// Overwrites the front of the image in place and leaves the pages behind it alone. Callers that
// edit a slot run CommitSlot::seal on it first; otherwise the slot would be refused for its MAC
// and the rule under test would not be reached.
void put_header(std::vector<std::uint8_t>& img, const FileHeader& h) {
  const auto enc = FileHeader::encode(h);
  std::memcpy(img.data(), enc.data(), enc.size());
}

// The digest of the whole default tree, recomputed from scratch.
page::MerkleDigest recompute_root(txn::TxnManager& m, txn::ReadTxn& r) {
  // Filled with a copy of each page reachable from the root, so that node_digest finds the whole
  // tree here and has no need of stored digests.
  buffer::PageMap all;
  // Depth-first walk from the committed root with an explicit stack. Visiting order does not
  // matter, because digests are computed after the walk has collected every page.
  std::vector<PageId> stack{r.committed().root_page};
  while (!stack.empty()) {
    const PageId id = stack.back();
    stack.pop_back();
    auto pg = r.page(id);
    EXPECT_TRUE(pg.has_value());
    if (!pg) return {};
    all.insert_or_assign(id, page::PageRef::copy_of(pg->body()));
    const std::uint8_t* b = pg->body();
    if (page::Page::is_type(b, page::PageType::Branch)) {
      // A branch keeps one child per cell plus a separate right child, so a branch with 3 cells
      // pushes 4 pages. Without the right child the map would lack the last subtree.
      for (std::size_t i = 0; i < page::Page::cell_count(b); ++i) stack.push_back(page::branch_node::child_at(b, i));
      stack.push_back(page::Page::right_child(b));
    }
  }
  // Base id 0: every mapped page is recomputed rather than trusted.
  auto d = txn::node_digest(all, r.committed().root_page, 0,
                            [&](PageId id) { return txn::load_stored_digest(m, id); });
  EXPECT_TRUE(d.has_value());
  return d ? *d : page::MerkleDigest{};
}

// Checks the file as create leaves it, field by field: slot 0 holds the first commit as
// transaction 1, slot 1 is a blank at transaction 0, and page 0 is an empty leaf.
TEST(TxnCreate, NewFileLayout) {
  auto disk = std::make_shared<Disk>();
  auto m = create_db(disk, SyncMode::Full);
  ASSERT_TRUE(m);
  EXPECT_EQ(disk->syncs, 1);
  // A lower bound, 1049088 bytes in all: the 512-byte header and 1048576 bytes after it, although
  // just one page is in use.
  EXPECT_GE(disk->current.size(), 512u + 1048576u);
  const FileHeader h = header_of(disk->current);
  EXPECT_EQ(h.active_slot_byte, 0);
  EXPECT_TRUE(h.v1_required());
  EXPECT_EQ(h.file_id, 0x1234u);
  // The unused slot has transaction id 0 and a zero digest, so it cannot pass for the newer one.
  // It carries the key check all the same.
  EXPECT_EQ(h.slots[1].txn_id, 0u);
  EXPECT_EQ(h.slots[1].merkle_root, page::MerkleDigest{});
  EXPECT_EQ(h.slots[1].key_check, kKeyCheck);
  const CommitSlot& a = h.slots[0];
  EXPECT_EQ(a.txn_id, 1u);
  EXPECT_EQ(a.tree_depth, 1);
  EXPECT_EQ(a.total_pages, 1u);
  EXPECT_EQ(a.high_water_mark, 1u);
  EXPECT_EQ(a.key_check, kKeyCheck);
  EXPECT_EQ(a.format, io::SlotFormat::V1);
  EXPECT_EQ(a.merkle_scheme, io::MerkleScheme::Scheme2);
  const auto empty = crypto::blake3_hash({});
  page::MerkleDigest empty_leaf;
  // A Merkle digest is the first 28 bytes of the 32-byte BLAKE3 hash. An empty leaf hashes as
  // empty input.
  std::memcpy(empty_leaf.data(), empty.data(), 28);
  EXPECT_EQ(a.merkle_root, txn::anchored_root(empty_leaf, {}, {}));  // one empty leaf, no catalog
  auto r = m->begin_read();
  auto p0 = r.page(0);
  ASSERT_TRUE(p0.has_value());
  // The leaf digest is also stored inside the page body, so the value in the page and the one
  // anchored in the slot must come from the same bytes.
  EXPECT_EQ(0, std::memcmp(p0->body() + page::hdr::kDigest, empty_leaf.data(), 28));
  EXPECT_EQ(page::Page::compute_checksum(p0->body()), page::Page::checksum(p0->body()));
  // Creation used up transaction 1, so the next id is 2 and the first writer starts from it.
  EXPECT_EQ(m->next_txn_id(), 2u);
  auto w = begin(*m);
  EXPECT_EQ(w->base_id, 2u);
}

// A crash at any point of creation leaves a file that either opens as the
// new, empty database or is refused as unfinished; never one that opens at
// transaction 0 and later hands page 0 out twice.
TEST(TxnCreate, InterruptedCreationIsRefusedOrComplete) {
  // Counts the refusals that say "not fully created". The check after the loops fails if no case
  // got that far, which would mean the interesting crash window was never hit.
  int unfinished = 0;
  // Fifteen cases: the disk fails at its first to fifth operation, and each failure is seen
  // through three views of what survived the crash.
  for (int fail_at = 1; fail_at <= 5; ++fail_at) {
    for (auto how : {Disk::Crash::DropUnsynced, Disk::Crash::TearLast, Disk::Crash::KeepAll}) {
      SCOPED_TRACE(fmt::format("op {} mode {}", fail_at, static_cast<int>(how)));
      auto disk = std::make_shared<Disk>();
      disk->fail_at = fail_at;
      auto made = txn::TxnManager::create(std::make_unique<SimIo>(disk), kEncKey, kMacKey, kMacContext, 0x1234,
                                          kKeyCheck, 64, SyncMode::Full);
      auto image = disk->image(how);
      if (image.size() < 512) continue;  // nothing of the header landed: not a database file at all
      auto m = open_image(image, SyncMode::Full);
      if (!m) {
        // A file that cannot be opened must go with a create that reported failure. Success from
        // create followed by a refused open would be a lost database.
        EXPECT_FALSE(made);
        // Refused: as unfinished, or as no database file when the header itself is missing or torn.
        const std::string text = m.error().text();
        unfinished += text.find("not fully created") != std::string::npos;
        EXPECT_TRUE(text.find("not fully created") != std::string::npos ||
                    text.find("invalid magic number") != std::string::npos ||
                    text == "database file is corrupted")
            << text;
        continue;
      }
      // An image that opens must be at transaction 1, not 0. The table, row and commit that follow
      // make the allocator hand out pages, and the integrity check would then show a page used
      // twice.
      EXPECT_EQ((*m)->committed_state().txn_id, 1u);
      auto w = begin(**m);
      ASSERT_TRUE(w->create_table("t").has_value());
      put(*w, "k", "v");
      commit(std::move(w));
      auto report = txn::integrity_check(**m, nullptr);
      ASSERT_TRUE(report.has_value()) << report.error().text();
      EXPECT_TRUE(report->issues.empty());
    }
  }
  EXPECT_GT(unfinished, 0);
}

// Each block edits its own copy of one base image, in which slot 0 holds transaction 1 and slot 1,
// the active one, holds transaction 2. Opening it shows which slot wins and what is written back.
TEST(TxnOpen, SlotChoiceAndSettling) {
  auto disk = std::make_shared<Disk>();
  auto m = create_db(disk, SyncMode::Full);
  {
    auto w = begin(*m);
    put(*w, "a", "1");
    commit(std::move(w));  // slot 1 now active with txn 2
  }
  const auto base = disk->current;
  const FileHeader h = header_of(base);
  ASSERT_EQ(h.active_slot_byte, 1);
  ASSERT_EQ(h.slots[1].txn_id, 2u);

  {  // header names slot 1, which is damaged: slot 0 is used, nothing written
    auto img = base;
    img[io::kSlotOffsets[1] + 100] ^= 0xFF;
    std::shared_ptr<Disk> d;
    auto o = open_image(img, SyncMode::Full, 16, &d);
    ASSERT_TRUE(o.has_value()) << o.error().text();
    EXPECT_EQ((*o)->committed_state().txn_id, 1u);
    EXPECT_EQ((*o)->active_slot(), 0u);
    // Falling back to the other slot is a decision made in memory; opening the file must not
    // repair the damaged slot on disk.
    EXPECT_EQ(d->writes, 0);
  }
  {  // unsettled commit: slot 0 named active, slot 1 newer -> slot 1 rolled back
    auto img = base;
    // The byte names slot 0 and has the pending bit set: the state of a crash after slot 1 was
    // written but before the byte was switched to it.
    img[io::kActiveSlotByteOffset] = 0 | io::kCommitPendingBit;
    std::shared_ptr<Disk> d;
    auto o = open_image(img, SyncMode::Full, 16, &d);
    ASSERT_TRUE(o.has_value());
    EXPECT_EQ((*o)->committed_state().txn_id, 1u);
    // Read from the durable bytes, not the current ones, so the rollback must have been flushed by
    // the time open returns.
    const FileHeader after = header_of(d->durable);
    EXPECT_EQ(after.active_slot_byte, 0);
    // Slot 1 goes from transaction 2 to 1, level with slot 0. Id 2 is then free to be used again,
    // which is why the next id below is 2 and not 3.
    EXPECT_EQ(after.slots[1].txn_id, 1u);
    EXPECT_EQ((*o)->next_txn_id(), 2u);
    EXPECT_EQ((*o)->generation(), 0u);
  }
  {  // bit 1 set with nothing to roll back: the byte is still rewritten
    auto img = base;
    img[io::kActiveSlotByteOffset] = 1 | io::kCommitPendingBit;
    std::shared_ptr<Disk> d;
    auto o = open_image(img, SyncMode::Full, 16, &d);
    ASSERT_TRUE(o.has_value());
    EXPECT_EQ((*o)->committed_state().txn_id, 2u);
    EXPECT_EQ(d->durable[io::kActiveSlotByteOffset], 1);
  }
  {  // a checksum-valid legacy slot on a V1 file is a downgrade
    auto img = base;
    FileHeader x = header_of(img);
    // Seven entries are enough to make seal choose the Legacy format, as the assertion below
    // confirms. The slot is sealed with the right key, so the refusal comes from its format and
    // not from a bad MAC.
    x.slots[0].named_tables.assign(7, io::NamedTableEntry{1, 1, 0, 1});
    CommitSlot::seal(x.slots[0], kMacKey);
    ASSERT_EQ(x.slots[0].format, io::SlotFormat::Legacy);
    put_header(img, x);
    auto o = open_image(img, SyncMode::Full);
    ASSERT_FALSE(o.has_value());
    EXPECT_TRUE(o.error().is(DbError::Kind::SlotDowngradeDetected));
  }
  {  // unrecognised Merkle scheme with the other slot damaged
    auto img = base;
    // Slot 1 gets an unknown scheme byte and slot 0 a flipped bit, so there is no usable slot to
    // fall back to and open has to fail.
    std::memset(img.data() + io::kSlotOffsets[1] + 14, 7, 1);
    img[io::kSlotOffsets[0] + 3] ^= 1;
    auto o = open_image(img, SyncMode::Full);
    ASSERT_FALSE(o.has_value());
    EXPECT_TRUE(o.error().is(DbError::Kind::DatabaseCorrupted));
  }
  {  // root beyond the high-water mark
    auto img = base;
    FileHeader x = header_of(img);
    // Page ids run from 0 to one below the high-water mark, so with a mark of 5 the last valid
    // page is 4 and root 5 is the first one out of range. Resealing lets the slot pass its MAC and
    // reach the bounds check.
    x.slots[1].high_water_mark = 5;
    x.slots[1].root_page = 5;
    CommitSlot::seal(x.slots[1], kMacKey);
    put_header(img, x);
    auto o = open_image(img, SyncMode::Full);
    ASSERT_FALSE(o.has_value());
    EXPECT_TRUE(o.error().is(DbError::Kind::PageOutOfBounds));
    EXPECT_EQ(o.error().page(), 5u);
  }
  {  // wrong MAC key: no slot verifies
    // Calls open directly in order to pass another key. One changed bit in the MAC key fails both
    // slots, and the result is the same error as for a damaged file.
    auto d = std::make_shared<Disk>();
    d->current = d->durable = base;
    std::array<std::uint8_t, 32> other = kMacKey;
    other[0] ^= 1;
    auto o = txn::TxnManager::open(std::make_unique<SimIo>(d), kEncKey, other, kMacContext, 4, SyncMode::Full, false);
    ASSERT_FALSE(o.has_value());
    EXPECT_TRUE(o.error().is(DbError::Kind::DatabaseCorrupted));
  }
}

// An older slot put back in the active position, or a flipped active-slot
// bit, leaves the later commit in the inactive slot with no commit pending:
// open refuses and says so, the integrity check reports it. Commits made
// without ordered flushes mark the byte, so their crash leftovers still open.
TEST(TxnOpen, RolledBackSlotIsRefused) {
  auto disk = std::make_shared<Disk>();
  auto m = create_db(disk, SyncMode::Full);
  std::vector<std::vector<std::uint8_t>> headers;
  for (int i = 0; i < 3; ++i) {
    auto w = begin(*m);
    put(*w, fmt::format("k{}", i), "v");
    commit(std::move(w));
    // Keeps the header after each commit. Transactions 2, 3 and 4 land in slots 1, 0 and 1, so
    // headers[0] still has transaction 2 in the slot that is active at the end.
    headers.emplace_back(disk->current.begin(), disk->current.begin() + 512);
  }
  const auto base = disk->current;
  const std::size_t a = header_of(base).active_slot();
  ASSERT_EQ(header_of(base).slots[a].txn_id, 4u);

  auto expect_refused = [](const std::vector<std::uint8_t>& img, const char* what) {
    auto o = open_image(img, SyncMode::Full);
    ASSERT_FALSE(o.has_value()) << what;
    EXPECT_NE(o.error().text().find("an older commit slot was put back"), std::string::npos) << o.error().text();
  };
  {
    auto img = base;
    // The byte now names slot 0 with transaction 3 while slot 1 holds 4. No pending bit is set to
    // explain a newer inactive slot.
    img[io::kActiveSlotByteOffset] ^= io::kActiveSlotBit;
    expect_refused(img, "flipped active-slot bit");
  }
  {  // the active slot's image from two commits back
    auto img = base;
    // The active slot drops from transaction 4 to 2 while the other one still holds 3. The
    // replayed slot has a valid MAC, so what gives it away is comparing the two transaction ids.
    std::memcpy(img.data() + io::kSlotOffsets[a], headers[0].data() + io::kSlotOffsets[a], io::kCommitSlotSize);
    expect_refused(img, "replayed active slot");
  }
  {  // the integrity check of an open handle reads the same header
    // Changes the disk under the open manager. The issue is reported because the check reads the
    // header from the file again instead of relying on the state held in memory.
    disk->current[io::kActiveSlotByteOffset] ^= io::kActiveSlotBit;
    auto report = txn::integrity_check(*m, nullptr);
    ASSERT_TRUE(report.has_value()) << report.error().text();
    ASSERT_EQ(report->issues.size(), 1u);
    EXPECT_EQ(report->issues[0].kind(), txn::IntegrityIssueKind::CommitSlotRollback);
    EXPECT_TRUE(report->issues[0].is_tampered());
    EXPECT_EQ(report->issues[0].message(), io::slot_rollback_text(1 - a, 3, 4));
    disk->current[io::kActiveSlotByteOffset] |= io::kCommitPendingBit;  // an unsettled commit explains it
    report = txn::integrity_check(*m, nullptr);
    ASSERT_TRUE(report.has_value());
    EXPECT_TRUE(report->is_ok());
    disk->current = base;
  }

  // Sync mode Off: the slot reaches the file and the byte is lost.
  std::shared_ptr<Disk> d;
  // This commit puts transaction 5 in the inactive slot. With the final byte write lost, the byte
  // still names the slot with 4, which is the same layout that was refused above but must open
  // here.
  auto off = open_image(base, SyncMode::Off, 16, &d);
  ASSERT_TRUE(off.has_value());
  auto w = begin(**off);
  put(*w, "late", "v");
  commit(std::move(w));
  const auto torn = d->image(Disk::Crash::TearLast);
  ASSERT_GT(header_of(torn).slots[a ^ 1].txn_id, header_of(torn).slots[a].txn_id);
  auto o = open_image(torn, SyncMode::Full);
  ASSERT_TRUE(o.has_value()) << o.error().text();
  EXPECT_EQ((*o)->committed_state().txn_id, 4u);
}

// At most one write transaction exists per manager. A second begin_write fails at once instead of
// waiting, and dropping the first one without a commit frees the gate.
TEST(TxnGate, OneWriterAtATime) {
  auto m = create_db(std::make_shared<Disk>(), SyncMode::Normal);
  auto m2 = create_db(std::make_shared<Disk>(), SyncMode::Normal);
  EXPECT_NE(m->manager_id(), m2->manager_id());
  {
    auto w = begin(*m);
    auto second = m->begin_write();
    ASSERT_FALSE(second.has_value());
    EXPECT_TRUE(second.error().is(DbError::Kind::WriteTransactionActive));
    EXPECT_TRUE(m->writer_active());
  }
  EXPECT_FALSE(m->writer_active());  // dropped without commit
  // Passing a generation makes the start conditional. A mismatch is no error: the call succeeds
  // with a null transaction, so callers must test both the result and the pointer, and the gate
  // stays free.
  auto stale = m->begin_write(m->generation() + 1);
  ASSERT_TRUE(stale.has_value());
  EXPECT_EQ(*stale, nullptr);
  EXPECT_FALSE(m->writer_active());
  auto ok = m->begin_write(m->generation());
  ASSERT_TRUE(ok.has_value());
  EXPECT_NE(*ok, nullptr);
}

// Inserts and a new table stay in memory until commit, so dropping the transaction leaves the file
// byte for byte as it was and needs no undo.
TEST(TxnGate, RollbackLeavesNothing) {
  auto disk = std::make_shared<Disk>();
  auto m = create_db(disk, SyncMode::Full);
  const auto before = disk->current;
  {
    auto w = begin(*m);
    for (int i = 0; i < 300; ++i) put(*w, fmt::format("k{:04d}", i), "v");
    create_table(*w, "t");
  }
  EXPECT_EQ(disk->current, before);
  EXPECT_EQ(m->generation(), 0u);
  EXPECT_EQ(m->committed_state().txn_id, 1u);
  EXPECT_TRUE(m->begin_write().has_value());
}

class CommitModes : public ::testing::TestWithParam<SyncMode> {};

// Runs three rounds of overlapping writes under each sync mode, checks the header and the flush
// count, then reopens the image and compares its rows with a plain map.
TEST_P(CommitModes, CommitReopenAndAlternateSlots) {
  const SyncMode mode = GetParam();
  auto disk = std::make_shared<Disk>();
  auto m = create_db(disk, mode);
  Rows expect;
  const int syncs0 = disk->syncs;
  for (int round = 0; round < 3; ++round) {
    auto w = begin(*m);
    for (int i = 0; i < 400; ++i) {
      // 7919 shares no factor with 1000, so the 400 keys of a round are distinct and arrive out of
      // order: 0, 919, 838 and so on. Rounds overlap, so later ones also overwrite: i = 321 in
      // round 1 hits key 0 again.
      const std::string k = fmt::format("key{:05d}", (i * 7919 + round) % 1000);
      const std::string v = fmt::format("value-{}-{}", round, i);
      put(*w, k, v);
      expect[k] = v;
    }
    const std::uint64_t g = commit(std::move(w));
    EXPECT_EQ(g, static_cast<std::uint64_t>(round + 1));
    EXPECT_FALSE(m->writer_active());
    const FileHeader h = header_of(disk->current);
    // Bit 1 clear, slots alternate; bit 2 marks commits without ordered flushes.
    EXPECT_EQ(h.active_slot_byte, (round % 2 == 0 ? 1 : 0) | (mode == SyncMode::Off ? io::kUnorderedCommitBit : 0));
  }
  // Three commits therefore add 6 flushes in Full, 3 in Normal and none in Off. Flushes done by
  // create are left out through syncs0.
  const int per_commit = mode == SyncMode::Full ? 2 : mode == SyncMode::Normal ? 1 : 0;
  EXPECT_EQ(disk->syncs, syncs0 + 3 * per_commit);

  // Only Full promises the last commit survives a crash; the others reopen what was written.
  const auto img = mode == SyncMode::Full ? disk->durable : disk->current;
  auto o = open_image(img, mode);
  ASSERT_TRUE(o.has_value()) << o.error().text();
  auto r = (*o)->begin_read();
  auto rows = read_default(r);
  ASSERT_TRUE(rows.has_value()) << rows.error().text();
  EXPECT_EQ(*rows, expect);
  EXPECT_EQ(r.committed().entry_count, expect.size());
  // Off commits leave the Merkle root at zero. In the other modes the root in the slot must equal
  // one rebuilt from the pages alone.
  if (mode == SyncMode::Off) {
    EXPECT_EQ(r.committed().merkle_root, page::MerkleDigest{});
  } else {
    EXPECT_NE(r.committed().merkle_root, page::MerkleDigest{});
    EXPECT_EQ(txn::anchored_root(recompute_root(**o, r), {}, {}), r.committed().merkle_root);
  }
}

INSTANTIATE_TEST_SUITE_P(Modes, CommitModes, ::testing::Values(SyncMode::Full, SyncMode::Normal, SyncMode::Off));

TEST(TxnCommit, NoOpAndForcedCommit) {
  auto disk = std::make_shared<Disk>();
  auto m = create_db(disk, SyncMode::Full);
  {
    auto w = begin(*m);
    put(*w, "a", "1");
    commit(std::move(w));
  }
  const int writes = disk->writes;
  auto w = begin(*m);
  // An unchanged transaction returns the current generation, writes nothing to the disk and still
  // releases the gate.
  EXPECT_EQ(commit(std::move(w)), 1u);  // nothing changed
  EXPECT_EQ(disk->writes, writes);
  EXPECT_FALSE(m->writer_active());
  auto f = begin(*m);
  const auto id = f->base_id;
  // Forces a real commit without any change: the generation moves from 1 to 2, and the transaction
  // id is written to slot 0, the one that was inactive.
  f->force_commit = true;
  EXPECT_EQ(commit(std::move(f)), 2u);
  EXPECT_EQ(m->committed_state().txn_id, id);
  EXPECT_EQ(header_of(disk->current).slots[0].txn_id, id);
}

TEST(TxnCommit, FailedFlushRefusesLaterWriters) {
  for (SyncMode mode : {SyncMode::Full, SyncMode::Normal}) {
    for (int which : {1, 2}) {
      if (mode == SyncMode::Normal && which == 2) continue;  // Normal flushes once per commit
      auto disk = std::make_shared<Disk>();
      auto m = create_db(disk, mode);
      // Counts from the flushes already done by create, so 1 fails the first flush of the commit
      // and 2 the second.
      disk->fail_sync_at = disk->syncs + which;
      auto w = begin(*m);
      put(*w, "a", "1");
      auto g = txn::WriteTxn::commit(std::move(w));
      ASSERT_FALSE(g.has_value());
      EXPECT_FALSE(m->writer_active());
      EXPECT_EQ(m->committed_state().txn_id, 1u);
      auto again = m->begin_write();
      ASSERT_FALSE(again.has_value());
      // After a failed flush it is unknown which writes reached the disk, so this manager takes no
      // more writers until the file is reopened. The gate itself is free; the refusal has its own
      // error kind.
      EXPECT_TRUE(again.error().is(DbError::Kind::ReopenRequired));
      auto r = m->begin_read();  // reads keep working
      EXPECT_TRUE(read_default(r).has_value());
      // A reopen settles the unfinished commit and keeps the old state.
      auto o = open_image(disk->durable, mode);
      ASSERT_TRUE(o.has_value());
      auto r2 = (*o)->begin_read();
      EXPECT_EQ(read_default(r2)->size(), 0u);
    }
  }
}

TEST(TxnCommit, MidCommitFailureLeavesMarkAndOldState) {
  auto disk = std::make_shared<Disk>();
  auto m = create_db(disk, SyncMode::Full);
  disk->fail_at = disk->ops + 3;  // mark byte and one page land, then writes fail
  auto w = begin(*m);
  // Enough rows to fill many pages, so the failure falls between page writes and not after the
  // last one.
  for (int i = 0; i < 2000; ++i) put(*w, fmt::format("k{:05d}", i), std::string(40, 'x'));
  ASSERT_FALSE(txn::WriteTxn::commit(std::move(w)).has_value());
  // The byte still names slot 0, now with the pending bit set. That mark is what lets the reopen
  // below settle on transaction 1.
  EXPECT_EQ(disk->current[io::kActiveSlotByteOffset], 0 | io::kCommitPendingBit);
  EXPECT_EQ(m->committed_state().txn_id, 1u);
  EXPECT_EQ(m->generation(), 0u);
  auto o = open_image(disk->current, SyncMode::Full);
  ASSERT_TRUE(o.has_value());
  EXPECT_EQ((*o)->committed_state().txn_id, 1u);
}

TEST(TxnSnapshot, IsolationWhileWriterCommits) {
  auto m = create_db(std::make_shared<Disk>(), SyncMode::Normal, 4);  // tiny pool: evictions
  {
    auto w = begin(*m);
    auto& t = create_table(*w, "t");
    for (int i = 0; i < 500; ++i) put(*w, t, fmt::format("k{:04d}", i), "old");
    commit(std::move(w));
  }
  // Two readers on the same transaction. Readers are counted per transaction id, so the old
  // snapshot stays registered until both are gone.
  auto before = m->begin_read();
  auto same = m->begin_read();
  const core::TxnId t1 = before.committed().txn_id;
  EXPECT_EQ(m->reader_count(t1), 2u);
  {
    auto w = begin(*m);
    // The table is not loaded through the catalog here: take its committed root.
    auto d = before.open_table("t");
    ASSERT_TRUE(d.has_value());
    auto& t = w->tables.emplace("t", txn::TableState::for_tree(d->root, d->depth, d->entry_count)).first->second;
    w->loaded_roots["t"] = {d->root, d->depth};
    // Rewrites the even keys and leaves the odd ones, so the new snapshot must show a mix: k0000
    // is "new" and k0001 is still "old".
    for (int i = 0; i < 500; i += 2) put(*w, t, fmt::format("k{:04d}", i), "new");
    EXPECT_EQ(m->oldest_reader(), t1);
    commit(std::move(w));
  }
  auto after = m->begin_read();
  auto old_rows = read_table(before, "t");
  auto new_rows = read_table(after, "t");
  ASSERT_TRUE(old_rows.has_value()) << old_rows.error().text();
  ASSERT_TRUE(new_rows.has_value()) << new_rows.error().text();
  EXPECT_EQ((*old_rows)["k0000"], "old");
  EXPECT_EQ((*new_rows)["k0000"], "new");
  EXPECT_EQ((*new_rows)["k0001"], "old");
  auto g = before.get("t", bytes_of("k0002"));
  ASSERT_TRUE(g.has_value());
  EXPECT_EQ(string_of(**g), "old");
  EXPECT_EQ(m->oldest_reader(), t1);
  { auto drop = std::move(same); }
  // Moving a reader hands over its registration, and the end of the block releases it. The count
  // goes from 2 to 1 here and to 0 after the next one, and then the oldest reader moves on to the
  // later snapshot.
  EXPECT_EQ(m->reader_count(t1), 1u);
  { auto drop = std::move(before); }
  EXPECT_EQ(m->reader_count(t1), 0u);
  EXPECT_EQ(m->oldest_reader(), after.committed().txn_id);
}

TEST(TxnSnapshot, PageBoundsAndTampering) {
  auto disk = std::make_shared<Disk>();
  auto m = create_db(disk, SyncMode::Full);
  {
    auto w = begin(*m);
    for (int i = 0; i < 300; ++i) put(*w, fmt::format("k{:04d}", i), std::string(50, 'v'));
    commit(std::move(w));
  }
  auto r = m->begin_read();
  const std::uint32_t hwm = r.committed().high_water_mark;
  // The high-water mark is itself the first invalid page id; valid ones end one below it.
  auto oob = r.page(hwm);
  ASSERT_FALSE(oob.has_value());
  EXPECT_TRUE(oob.error().is(DbError::Kind::PageOutOfBounds));
  // Flip a byte of every committed page in turn: a fresh open never returns it as data.
  for (PageId id = 0; id < hwm; ++id) {
    auto img = disk->durable;
    img[page::page_file_offset(id) + 100] ^= 0x01;
    // Open succeeds for each damaged page, the root included, because page contents are verified
    // when they are read and not at open.
    auto o = open_image(img, SyncMode::Full, 1);
    ASSERT_TRUE(o.has_value());
    auto rr = (*o)->begin_read();
    auto p = rr.page(id);
    ASSERT_FALSE(p.has_value());
    EXPECT_TRUE(p.error().is(DbError::Kind::PageTampered));
    EXPECT_EQ(p.error().page(), id);
    // The direct read takes another route than page() and must refuse the same damage.
    auto direct = rr.read_committed_page(id);
    ASSERT_FALSE(direct.has_value());
    EXPECT_TRUE(direct.error().is(DbError::Kind::PageTampered));
  }
  // Any flipped byte of the active slot makes it unusable, the bytes of unused
  // named-table entries included; the other slot wins.
  for (std::size_t off = 0; off < io::kCommitSlotSize; ++off) {
    auto img = disk->durable;
    // After one commit slot 1 is active and slot 0 still holds transaction 1. Landing on 1
    // therefore shows that the change was noticed at this offset.
    img[io::kSlotOffsets[1] + off] ^= 0x10;
    auto o = open_image(img, SyncMode::Full, 4);
    ASSERT_TRUE(o.has_value());
    EXPECT_EQ((*o)->committed_state().txn_id, 1u) << off;
  }
}

TEST(TxnSnapshot, CancelAndBudget) {
  auto m = create_db(std::make_shared<Disk>(), SyncMode::Normal);
  {
    auto w = begin(*m);
    auto& t = create_table(*w, "t");
    for (int i = 0; i < 50; ++i) put(*w, t, fmt::format("k{:02d}", i), std::string(101, 'v'));
    commit(std::move(w));
  }
  auto r = m->begin_read();
  // A total of 1000 and a limit of 100 for one value. The values are 101 bytes, one over the
  // limit, so the read fails on size although the total would cover it.
  r.read_budget = std::make_shared<core::ReadBudget>(1000, 100);
  auto g = r.get("t", bytes_of("k01"));
  ASSERT_FALSE(g.has_value());
  EXPECT_TRUE(g.error().is(DbError::Kind::ReadBudgetExceeded));
  EXPECT_EQ(g.error().field(0), 101u);
  EXPECT_EQ(g.error().field(1), 100u);
  // A refused read is not charged: the total is still 1000.
  EXPECT_EQ(r.read_budget->remaining(), 1000u);
  r.read_budget.reset();
  auto missing = r.get("nope", bytes_of("k"));
  ASSERT_FALSE(missing.has_value());
  EXPECT_TRUE(missing.error().is(DbError::Kind::TableNotFound));
  // For an unknown table this call succeeds with an empty optional, whereas get above reports
  // TableNotFound.
  auto none = r.table_root_page("nope");
  ASSERT_TRUE(none.has_value());
  EXPECT_FALSE(none->has_value());
  // A cancelled scan stops, and what it visited still reaches the counters.
  auto guard = txn::push_access_counter(*m);
  r.cancel = std::make_shared<core::CancelToken>();
  int seen = 0;
  auto s = txn::scan_table_rows_with_callback(r, "t", Bytes(), [&](Bytes, Bytes) -> core::DbResult<txn::ScanControl> {
    // The callback cancels on the tenth row but still returns Continue, so it is the token that
    // stops the scan. The counter shows 10: the tenth row was counted and no eleventh was visited.
    if (++seen == 10) r.cancel->cancel();
    return txn::ScanControl::Continue;
  });
  ASSERT_FALSE(s.has_value());
  EXPECT_TRUE(s.error().is(DbError::Kind::Interrupted));
  EXPECT_EQ(guard.value(), 10u);
  auto c = r.open_table("t");  // even a cached name answers Interrupted
  ASSERT_FALSE(c.has_value());
  EXPECT_TRUE(c.error().is(DbError::Kind::Interrupted));
}

TEST(TxnCatalog, NamedTablesResolveAndList) {
  auto m = create_db(std::make_shared<Disk>(), SyncMode::Full);
  {
    auto r = m->begin_read();
    auto nf = r.open_table("x");
    ASSERT_FALSE(nf.has_value());
    EXPECT_TRUE(nf.error().is(DbError::Kind::TableNotFound));
    auto list = m->scan_named_tables();
    ASSERT_TRUE(list.has_value());
    EXPECT_TRUE(list->empty());
  }
  std::vector<std::string> names;
  {
    auto w = begin(*m);
    for (int t = 0; t < 9; ++t) {
      names.push_back(fmt::format("table_{}", t));
      auto& st = create_table(*w, names.back());
      // Table t gets 20 * (t + 1) rows, from 20 up to 180. Different sizes make a mix-up between
      // tables show in the counts below.
      for (int i = 0; i < 20 * (t + 1); ++i) put(*w, st, fmt::format("k{:04d}", i), "v");
    }
    commit(std::move(w));
  }
  const CommitSlot c = m->committed_state();
  EXPECT_NE(c.catalog_root, core::kNoPage);
  // Nine tables must not push the slot out of the V1 format, so its own list stays within the
  // limit and the catalog tree has to resolve the rest.
  EXPECT_LE(c.named_tables.size(), io::kV1MaxNamedTables);
  EXPECT_EQ(c.format, io::SlotFormat::V1);
  auto r = m->begin_read();
  for (int t = 0; t < 9; ++t) {
    auto d = r.open_table(names[t]);
    ASSERT_TRUE(d.has_value()) << d.error().text();
    EXPECT_EQ(d->entry_count, 20u * (t + 1));
    // Counts the cells in the leaves themselves, so the stored entry count is checked against the
    // tree's real contents.
    auto leaves = r.collect_leaf_pages(names[t]);
    ASSERT_TRUE(leaves.has_value());
    std::size_t n = 0;
    for (const auto& l : *leaves) n += page::Page::cell_count(l.body());
    EXPECT_EQ(n, 20u * (t + 1));
  }
  auto list = m->scan_named_tables();
  ASSERT_TRUE(list.has_value()) << list.error().text();
  EXPECT_EQ(list->size(), 9u);
  EXPECT_TRUE(m->collision_index_built());
  // A name that already exists in exactly this spelling does not count as a collision, so the
  // check succeeds for table_3.
  EXPECT_TRUE(m->check_named_table_collision("table_3", nullptr).has_value());
}

}  // namespace
}  // namespace quorvel::storage_test
