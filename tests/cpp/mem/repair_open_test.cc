// The repairs opening runs: keys no row names are destroyed, rows no live key
// backs are deleted with their dependents, orphan idempotency and similarity
// rows go, persisted segments are kept or retired, and a second open changes
// nothing. Crash images of interrupted writes are reopened the same way.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <string>

#include <fmt/format.h>

#include "crypto/keys.h"
#include "database/crash_disk.h"
#include "database/db_fixture.h"
#include "mem/core/engine_repair.h"
#include "mem/core/atom_delete.h"
#include "mem/write/edges.h"
#include "mem/erase/forget.h"
#include "mem/write/keyed.h"
#include "mem/write/remember.h"
#include "mem/core/statement.h"
#include "mem/sealed/sealed_segment.h"
#include "txn/write_txn.h"
#include "repair_fixture.h"

namespace quorvel::mem::testing {
namespace {

// Most tests here store atoms through an engine, plant debris with direct SQL or through the
// core's key store, open again and compare the tables and key slots that are left. RepairOpen
// supplies the shared helpers, and RepairSegments starts from a region whose index is already
// persisted. The inherited reopen() drops the database handle and attaches the regions again,
// while tests that only reset engine_ run the engine's open over the core still in memory. In
// those tests the new engine is a temporary and engine_ stays null, so helpers that need an
// attached region must not follow. The debris has to be committed before the open, because the
// open is what is under test.
class RepairOpen : public RepairDb {
 protected:
  // Filler bytes, not a real wrapping. It suffices because slots made with it are only checked by
  // state, id and generation, and no atom is opened through them.
  crypto::WrappedKey some_wrapped_key() {
    crypto::WrappedKey w{};
    w.fill(7);
    return w;
  }
};

// The same debris is found whether the open reads the key store for the
// first time (a new process) or finds it open (another engine over the same
// database).
class RepairOpenKeyStoreOpen : public RepairOpen, public ::testing::WithParamInterface<bool> {
 protected:
  // With true the core is closed and read from the file again; with false core_ survives and only
  // the engine is replaced. A failed assertion in here ends this helper, not the test that called
  // it.
  void reopen_as_param() {
    if (GetParam()) return reopen();
    engine_.reset();
    engine_ = open_engine();
    ASSERT_NE(engine_, nullptr);
    attach_regions();
  }
};

// Plants debris of both kinds, keys without rows and a row without its key, beside one intact atom
// in each region that the same open must leave alone.
TEST_P(RepairOpenKeyStoreOpen, KeysAreTheAuthority) {
  const std::int64_t kept = remember_ok("sealed", atom("kept"));
  const std::int64_t lost = remember_ok("sealed", atom("lost"));
  const std::int64_t plain = remember_ok("plain", atom("plain"));
  // This edge has one healthy end. It must still go, since the row of its other end is deleted by
  // the open.
  ASSERT_TRUE(link(*engine_, "sealed", kept, lost, 1.0f, EdgeKind::Causes, nullptr));
  // A pending key of a write that never committed, and a region key whose
  // region row never committed.
  const auto w = some_wrapped_key();
  // The result pairs the slot with its generation, and both are needed below to recognise the slot
  // after the repair.
  auto pending = core_->allocate_atom_key(4242, w);
  ASSERT_TRUE(pending);
  ASSERT_TRUE(core_->allocate_region_key(77, w));
  // The lost atom's key destroyed without its row being deleted.
  auto ref = conn().query(fmt::format("SELECT key_slot, key_gen FROM memory_atoms_d8_cosine_enc WHERE id = {}", lost));
  ASSERT_TRUE(ref && ref->rows.size() == 1);
  // A key is named by atom id, slot and generation together, so the reference is read from the row
  // while that row still exists.
  const AtomKeyRef lost_ref{lost, static_cast<std::uint32_t>(ref->rows.row(0)[0].as_integer()),
                            static_cast<std::uint64_t>(ref->rows.row(0)[1].as_integer())};
  std::vector<database::DeferredDrop> deferred;
  ASSERT_TRUE(core_->tombstone_batch(deferred, std::span(&lost_ref, 1)));
  // At this point k1 still has its atom row; it becomes an orphan only when the open deletes that
  // row. Checking bindings before the sealed rows are repaired, without removing dependents, would
  // leave k1 behind. k2 is the binding that must stay, and k3 names neither a known region nor a
  // known atom.
  ok(fmt::format("INSERT INTO memory_idempotency VALUES ({}, 'note', 'k1', 'r1', {})", handle("sealed").region_id, lost));
  ok(fmt::format("INSERT INTO memory_idempotency VALUES ({}, 'note', 'k2', 'r2', {})", handle("plain").region_id, plain));
  ok("INSERT INTO memory_idempotency VALUES (999, 'note', 'k3', 'r3', 5555)");

  reopen_as_param();
  EXPECT_EQ(rows(fmt::format("SELECT id FROM memory_atoms_d8_cosine_enc ORDER BY id")), fmt::format("Integer({})\n", kept));
  EXPECT_EQ(edges(), "");
  EXPECT_EQ(rows("SELECT key_mac FROM memory_idempotency"), "Text(\"k2\")\n");
  EXPECT_EQ(store_slots()[pending->first].state, database::SlotState::Tombstone);
  // Destroying a key moves its slot on by one generation, so a slot allocated at generation 4 now
  // reads 5 and an old reference no longer matches.
  EXPECT_EQ(store_slots()[pending->first].generation, pending->second + 1);
  // Looked up by region id among the live slots, because a destroyed region key simply has to be
  // absent there.
  bool region_77_live = false;
  const auto live_slots = core_->live_region_slots();
  ASSERT_TRUE(live_slots);
  for (const auto& s : *live_slots) region_77_live |= s.region_id == 77;
  EXPECT_FALSE(region_77_live);
  // Reading the text back needs the atom's key, which shows that the repair did not destroy a key
  // still in use.
  EXPECT_EQ(text_of("sealed", kept), "kept");
  expect_consistent();
  expect_second_open_changes_nothing();
}

// The parameter is turned into a readable suffix, so a failure says which kind of open it came
// from.
INSTANTIATE_TEST_SUITE_P(Modes, RepairOpenKeyStoreOpen, ::testing::Bool(),
                         [](const auto& info) { return info.param ? "NewProcess" : "StoreAlreadyOpen"; });

TEST_F(RepairOpen, RowsOutsideTheirRegionsTablesOrWithBadKeyColumns) {
  const std::int64_t a = remember_ok("sealed", atom("a"));
  const std::int64_t b = remember_ok("sealed", atom("b"));
  // A negative key_gen makes a row invalid; a row of a region with another
  // shape cannot be in this table.
  ok(fmt::format("UPDATE memory_atoms_d8_cosine_enc SET key_gen = -1 WHERE id = {}", a));
  // Dimension 16 gives this region another atom table, so a d8 row carrying its id is in the wrong
  // place even though the region exists.
  ASSERT_TRUE(engine_->create_encrypted_region("other", mock(16)));
  ok(fmt::format("UPDATE memory_atoms_d8_cosine_enc SET region_id = {} WHERE id = {}", handle("other").region_id, b));
  reopen();
  // Both rows are gone, and the consistency check that follows also requires their keys to be
  // destroyed, as it fails on a live slot that nothing names.
  EXPECT_EQ(rows("SELECT id FROM memory_atoms_d8_cosine_enc"), "");
  expect_consistent();
}

// The sealed rows are judged a chunk of rows at a time: rows of every chunk
// count, and the highest ids the scan finds reach the attachment.
TEST_F(RepairOpen, RowsPastTheFirstReadChunk) {
  std::vector<NewAtom> atoms;
  // Ten rows more than a chunk, so the scan has to go on into a second, short chunk.
  for (std::size_t i = 0; i < kRowChunk + 10; ++i) atoms.push_back(atom(fmt::format("a{}", i)));
  const auto ids = remember_batch(*engine_, "sealed", atoms).value();
  const std::int64_t last = ids.back();
  reopen();
  // The largest id lies in the second chunk. A scan that kept only the first chunk's maximum would
  // give a lower mark.
  EXPECT_EQ(handle("sealed").high_water->load(), last);

  // Index kRowChunk is the first row of the second chunk, so the three damaged rows are the very
  // first, one just past the boundary and the very last.
  const std::int64_t first = ids.front(), past = ids[kRowChunk + 1];
  ok(fmt::format("UPDATE memory_atoms_d8_cosine_enc SET key_gen = -1 WHERE id IN ({}, {}, {})", first, past, last));
  reopen();
  EXPECT_EQ(rows(fmt::format("SELECT id FROM memory_atoms_d8_cosine_enc WHERE id IN ({}, {}, {})", first, past, last)),
            "");
  // kRowChunk + 10 rows were stored and three deleted, which leaves kRowChunk + 7.
  EXPECT_EQ(rows("SELECT count(*) FROM memory_atoms_d8_cosine_enc"), fmt::format("Integer({})\n", kRowChunk + 7));
  // The last row was deleted, so the mark comes from the highest row that survived, the one before
  // it.
  EXPECT_EQ(handle("sealed").high_water->load(), ids[ids.size() - 2]);
  expect_consistent();
}

TEST_F(RepairOpen, ErasedRegionKeyDeletesItsRows) {
  const std::int64_t a = remember_ok("sealed", atom("a"));
  auto row = select_region_row_by_name(conn(), "sealed").value().value();
  std::vector<database::DeferredDrop> deferred;
  // Only the region's key is erased; its row and the atom's row stay, and so does the atom's own
  // key slot until the open.
  ASSERT_TRUE(core_->forget_region_key(deferred, *row.rsk_slot, static_cast<std::uint64_t>(row.id), *row.rsk_gen));
  engine_.reset();
  // No region is attached afterwards, so the checks below see the work of the open alone.
  ASSERT_TRUE(open_engine());
  EXPECT_EQ(rows(fmt::format("SELECT id FROM memory_atoms_d8_cosine_enc WHERE id = {}", a)), "");
  EXPECT_EQ(orphan_live_slots(), 0);
}

TEST_F(RepairOpen, IdempotencyOrphans) {
  const std::int64_t a = remember_ok("plain", atom("a"));
  const std::int64_t rid = handle("plain").region_id;
  // Expired atoms still have their row: their binding stays.
  ok(fmt::format("UPDATE memory_atoms_d8_cosine SET expires_at = 1 WHERE id = {}", a));
  ok(fmt::format("INSERT INTO memory_idempotency VALUES ({}, 'note', 'a', 'r', {})", rid, a));
  // The region exists but atom 777 does not; the next binding lacks its region as well. Each is
  // enough to make a binding an orphan.
  ok(fmt::format("INSERT INTO memory_idempotency VALUES ({}, 'note', 'b', 'r', 777)", rid));
  ok(fmt::format("INSERT INTO memory_idempotency VALUES ({}, 'note', 'c', 'r', 778)", rid + 100));
  engine_.reset();
  ASSERT_TRUE(open_engine());
  EXPECT_EQ(rows("SELECT key_mac FROM memory_idempotency"), "Text(\"a\")\n");
  // A region whose atom table was dropped by hand: all its bindings go.
  ok(fmt::format("DROP TABLE memory_atoms_d8_cosine"));
  engine_.reset();
  // The open has to succeed although the region's row is still there without its atom table.
  ASSERT_TRUE(open_engine());
  EXPECT_EQ(rows("SELECT key_mac FROM memory_idempotency"), "");
}

TEST_F(RepairOpen, SimilarityLinksFollowTheirAtoms) {
  const std::int64_t rid = handle("plain").region_id;
  const std::int64_t s1 = remember_ok("plain", atom("s1"));
  const std::int64_t d1 = remember_ok("plain", atom("d1"));
  const std::int64_t d2 = remember_ok("plain", atom("d2"));
  const std::int64_t other = remember_ok("sealed", atom("other region"));
  // The arguments are source then region, the reverse of the column order in the table.
  auto policy = [&](std::int64_t src, std::int64_t region) {
    ok(fmt::format("INSERT INTO memory_similarity_policies VALUES ({}, {}, 3, 1.0, '[]')", region, src));
  };
  // An edge owned by a policy is two rows, the edge itself and the bookkeeping row that marks it
  // as the policy's. The repair has to remove both together.
  auto owned = [&](std::int64_t src, std::int64_t dst) {
    ok(fmt::format("INSERT INTO memory_edges VALUES ({}, {}, 'similar_to', 0.5, NULL)", src, dst));
    ok(fmt::format("INSERT INTO memory_similarity_edges VALUES ({}, {})", src, dst));
  };
  policy(s1, rid);
  owned(s1, d1);
  owned(s1, 9000);   // destination gone
  owned(s1, other);  // lives, but in another region
  policy(9001, rid);  // source gone
  owned(9001, d1);
  policy(9002, 4242);  // region gone
  ok(fmt::format("INSERT INTO memory_edges VALUES ({}, {}, 'similar_to', 0.5, NULL)", d2, d1));  // manual
  // Bookkeeping without a policy does not prove that the edge was made by one, so only this row
  // may go and the edge must stay.
  ok(fmt::format("INSERT INTO memory_similarity_edges VALUES ({}, {})", d2, d1));  // no policy
  engine_.reset();
  ASSERT_TRUE(open_engine());
  EXPECT_EQ(rows("SELECT src_id FROM memory_similarity_policies"), fmt::format("Integer({})\n", s1));
  EXPECT_EQ(rows("SELECT src_id, dst_id FROM memory_similarity_edges"), fmt::format("Integer({}) Integer({})\n", s1, d1));
  // The manual edge stays although its bookkeeping row went.
  EXPECT_EQ(rows("SELECT src_id, dst_id FROM memory_edges ORDER BY src_id"),
            fmt::format("Integer({}) Integer({})\nInteger({}) Integer({})\n", s1, d1, d2, d1));
}

TEST_F(RepairOpen, PoliciesAcrossPages) {
  const std::int64_t rid = handle("plain").region_id;
  for (int n : {256, 257}) {
    // Clears the policy that survived the previous round, so that each round expects exactly one
    // survivor.
    ok("DELETE FROM memory_similarity_policies");
    std::string values;
    // Sources run from 10000 up, to 10255 for 256 rows. The test relies on no atom having one of
    // these ids.
    for (int i = 0; i < n; ++i) values += fmt::format("{}({}, {}, 1, 1.0, '[]')", i ? "," : "", rid, 10000 + i);
    ok("INSERT INTO memory_similarity_policies VALUES " + values);
    // The policy meant to survive is inserted with 1 as a placeholder source and given the real id
    // once its atom has been stored.
    ok("INSERT INTO memory_similarity_policies VALUES (" + std::to_string(rid) + ", 1, 1, 1.0, '[]')");
    const std::int64_t live = remember_ok("plain", atom("live"));
    ok(fmt::format("UPDATE memory_similarity_policies SET src_id = {} WHERE src_id = 1", live));
    reopen();
    // One survivor among n dead policies shows both that no dead one was skipped and that the live
    // one was not swept away with them.
    EXPECT_EQ(rows("SELECT src_id FROM memory_similarity_policies"), fmt::format("Integer({})\n", live)) << n;
  }
}

// Every test starts with three sealed atoms and their persisted segment. The table name is worked
// out once, since tests still need it after the segment has been retired.
class RepairSegments : public RepairOpen {
 protected:
  void SetUp() override {
    RepairOpen::SetUp();
    for (int i = 0; i < 3; ++i) remember_ok("sealed", atom(fmt::format("atom {}", i)));
    ASSERT_TRUE(persist_ann_index(*engine_, "sealed"));
    rid_ = handle("sealed").region_id;
    table_ = sealed_segment_table_name(rid_, "memory_atoms_d8_cosine_enc");
    // Without this check, tests that expect the segment to be gone could pass because it was never
    // written.
    ASSERT_NE(rows(fmt::format("SELECT value FROM memory_meta WHERE key = 'annseg_slot:{}'", rid_)), "");
  }
  bool segment_table_exists() {
    auto named = core_->named_table_names().value();
    return std::find(named.begin(), named.end(), table_) != named.end();
  }
  // Overwrites the entry under the all-zero key, which holds the number of chunks as four bytes,
  // lowest first: 65,537 becomes 1, 0, 1, 0. The chunks themselves stay as they were, so only the
  // count disagrees with the table.
  void set_chunk_count(std::uint32_t n) {
    auto w = core_->begin_write();
    ASSERT_TRUE(w);
    const std::uint8_t zero[4] = {0, 0, 0, 0};
    const std::uint8_t count[4] = {static_cast<std::uint8_t>(n), static_cast<std::uint8_t>(n >> 8),
                                   static_cast<std::uint8_t>(n >> 16), static_cast<std::uint8_t>(n >> 24)};
    ASSERT_TRUE((*w)->insert(table_, zero, count, false));
    ASSERT_TRUE(txn::WriteTxn::commit(std::move(*w)));
  }
  std::int64_t rid_ = 0;
  std::string table_;
};

TEST_F(RepairSegments, ACompleteSegmentIsKept) {
  const std::string before = dump();
  reopen();
  EXPECT_TRUE(segment_table_exists());
  // This count goes by atom rows alone, so the segment's key shows up in it; orphan_keys() also
  // accepts the key named in memory_meta.
  EXPECT_EQ(orphan_live_slots(), 1);  // the segment's own key
  expect_second_open_changes_nothing();
}

TEST_F(RepairSegments, ImplausibleCountsAndMissingChunksRetireTheSegment) {
  // The segment of three atoms is one chunk: a count of 2 names a missing one.
  for (std::uint32_t n : {0u, 2u, 65'537u}) {
    SCOPED_TRACE(n);
    // The previous round's open retired the segment, so there has to be a new one before its count
    // can be damaged.
    if (!segment_table_exists()) { ASSERT_TRUE(persist_ann_index(*engine_, "sealed")); }
    set_chunk_count(n);
    reopen();
    EXPECT_FALSE(segment_table_exists());
    EXPECT_EQ(rows(fmt::format("SELECT key FROM memory_meta WHERE key LIKE 'annseg_%'")), "");
    // Dropping the table and its meta rows is not enough: the segment's key has to be destroyed
    // too, or one live slot would remain.
    EXPECT_EQ(orphan_live_slots(), 0);
    expect_consistent();
  }
}

TEST_F(RepairSegments, ASegmentNamingAnAtomsKeyIsRetiredAndTheKeyKept) {
  auto a = conn().query("SELECT id, key_slot, key_gen FROM memory_atoms_d8_cosine_enc ORDER BY id LIMIT 1");
  ASSERT_TRUE(a && a->rows.size() == 1);
  const auto row = a->rows.row(0);
  // All three values are redirected, so the segment names the first atom's key exactly by slot,
  // generation and id. The segment's real key is then named by nothing and must be destroyed,
  // while the atom's key, named twice, must outlive the retirement.
  ok(fmt::format("UPDATE memory_meta SET value = {} WHERE key = 'annseg_slot:{}'", row[1].as_integer(), rid_));
  ok(fmt::format("UPDATE memory_meta SET value = {} WHERE key = 'annseg_gen:{}'", row[2].as_integer(), rid_));
  ok(fmt::format("UPDATE memory_meta SET value = {} WHERE key = 'annseg_id:{}'", row[0].as_integer(), rid_));
  reopen();
  EXPECT_FALSE(segment_table_exists());
  EXPECT_EQ(rows(fmt::format("SELECT key FROM memory_meta WHERE key LIKE 'annseg_%'")), "");
  EXPECT_EQ(text_of("sealed", row[0].as_integer()), "atom 0");
  expect_consistent();
}

// A region id is accepted only in the form it would be printed in, so two different names cannot
// stand for the same region. Leading zeros, a plus sign, an empty number and minus zero fail, as
// does an atom table without the _enc ending.
TEST(SegmentTableName, CanonicalFormOnly) {
  EXPECT_EQ(parse_segment_table_name("__annseg_r7__memory_atoms_d384_cosine_enc"),
            (std::pair<std::int64_t, std::string>{7, "memory_atoms_d384_cosine_enc"}));
  EXPECT_EQ(parse_segment_table_name("__annseg_r-7__memory_atoms_d384_cosine_enc")->first, -7);
  for (const char* bad : {"__annseg_r07__memory_atoms_d384_cosine_enc", "__annseg_r+7__memory_atoms_d384_cosine_enc",
                          "__annseg_r__memory_atoms_d384_cosine_enc", "__annseg_r7__memory_atoms_d384_cosine",
                          "__annseg_r-0__memory_atoms_d384_cosine_enc"})
    EXPECT_FALSE(parse_segment_table_name(bad)) << bad;
}

// Crashes at every write and flush of a sealed remember, a keyed remember
// and a forget: whatever image the crash leaves, the reopen is consistent
// and a second open changes nothing.
TEST_F(RepairOpen, CrashImagesOfSealedWritesReopenConsistent) {
  // Stored before any crash, so the database already holds a sealed atom when the interrupted
  // writes begin.
  remember_ok("sealed", atom("before"));
  int crashes = 0;
  for (int op = 0; op < 3; ++op) {
    // The crash point moves one step further each round until the operation finishes without
    // reaching it, so the number of steps need not be known here.
    for (int point = 0;; ++point) {
      SCOPED_TRACE(fmt::format("op {} point {}", op, point));
      bool hit = false;
      {
        database::testing::CrashDisk disk(dir_.path(), point, database::testing::CrashImage::DropUnsynced);
        // The results are dropped on purpose: the operation may fail or succeed depending on where
        // the crash falls, and only the reopened state is judged.
        if (op == 0) (void)remember(*engine_, "sealed", atom("crash"), {}, nullptr);
        if (op == 1) (void)remember_if_absent_keyed(*engine_, "sealed", atom("keyed"), {}, nullptr, "k");
        if (op == 2) {
          // Picks the newest sealed atom afresh each round, since an earlier round's forget may
          // already have taken effect.
          auto ids = conn().query("SELECT id FROM memory_atoms_d8_cosine_enc ORDER BY id DESC LIMIT 1");
          { const std::int64_t id = ids->rows.row(0)[0].as_integer(); (void)forget(*engine_, "sealed", std::span(&id, 1), false); }
        }
        // Read before the handles are closed, so it tells about the operation and not about the
        // closing.
        hit = disk.hit();
        if (hit) {
          // Engine, connection and core are all released before the crash image is put in place,
          // so none of them goes on using the files it replaces.
          engine_.reset();
          conn_.reset();
          core_.reset();
          disk.restore();
        }
      }
      // The operation ran to its end, so its effect stays and the next one starts on the engine
      // still open.
      if (!hit) break;
      ++crashes;
      reopen();
      expect_consistent();
      expect_second_open_changes_nothing();
    }
  }
  // Guards against a test that checks nothing: if no crash point were ever reached, the loops
  // would end at once without a single reopen.
  EXPECT_GT(crashes, 6);
}

}  // namespace
}  // namespace quorvel::mem::testing
