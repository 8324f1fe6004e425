// Deleting atom rows with their dependents, and retiring the key of a
// region's persisted sealed ANN segment.
#include <gtest/gtest.h>

#include "mem/core/atom_delete.h"
#include "txn/write_txn.h"
#include "write_fixture.h"

namespace quorvel::mem {
namespace {

using testing::atom;
using testing::error_text;
using testing::WriteDb;

// Each dependent statement picks its rows through a subquery on the atom table, so the atoms must
// go last: once they are gone, the subquery matches nothing and the dependents stay behind. Both
// flags on gives five statements, both off gives three.
TEST(AtomDeleteStatements, DependentsFirstAtomsLast) {
  const auto all = build_atom_delete_statements("t", "1, 2", true, true);
  ASSERT_EQ(all.size(), 5u);
  EXPECT_EQ(all[0], "DELETE FROM memory_idempotency WHERE atom_id IN (SELECT id FROM t WHERE region_id = $1 AND id IN (1, 2))");
  EXPECT_EQ(all[4], "DELETE FROM t WHERE region_id = $1 AND id IN (1, 2)");
  const auto lean = build_atom_delete_statements("t", "1", false, false);
  ASSERT_EQ(lean.size(), 3u);
  EXPECT_TRUE(lean[1].starts_with("DELETE FROM memory_edges WHERE src_id IN"));
}

class DeleteDb : public WriteDb {};

TEST_F(DeleteDb, DeletesTheRegionsAtomsWithEverythingOnThem) {
  const std::int64_t a = remember_ok("plain", atom("a"));
  const std::int64_t b = remember_ok("plain", atom("b"));
  const std::int64_t c = remember_ok("plain", atom("c"));
  // The three links form a cycle, so atom a is the source of one and the destination of another.
  // Deleting a must remove both and leave only b to c.
  ASSERT_TRUE(link(*engine_, "plain", a, b, 1.0f, EdgeKind::Causes, nullptr));
  ASSERT_TRUE(link(*engine_, "plain", c, a, 1.0f, EdgeKind::Causes, nullptr));
  ASSERT_TRUE(link(*engine_, "plain", b, c, 1.0f, EdgeKind::Causes, nullptr));
  ok(fmt::format("INSERT INTO memory_idempotency (region_id, kind, key_mac, request_mac, atom_id) VALUES (1, 'note', "
                 "'k', 'r', {})",
                 a));
  ok(fmt::format("INSERT INTO memory_similarity_policies (region_id, src_id, neighbors, max_distance, kinds) VALUES "
                 "(1, {}, 1, 1.0, '[]')",
                 a));
  // Here a is the destination, so a delete that looked only at src_id would leave this row behind.
  ok(fmt::format("INSERT INTO memory_similarity_edges (src_id, dst_id) VALUES ({}, {})", c, a));
  const std::string list = fmt::format("{}", a);

  // The region id of another region matches nothing, dependents included.
  EXPECT_EQ(delete_atom_rows(conn(), 2, "memory_atoms_d8_cosine", list, true, true).value(), 0u);
  EXPECT_EQ(rows("SELECT COUNT(*) FROM memory_edges"), "Integer(3)\n");

  // The count covers atom rows only: it is 1 although links, policy and idempotency rows go too.
  EXPECT_EQ(delete_atom_rows(conn(), 1, "memory_atoms_d8_cosine", list, true, true).value(), 1u);
  EXPECT_EQ(edges(), fmt::format("Integer({}) Integer({}) Text(\"causes\") Real(1) Null\n", b, c));
  for (const char* t : {"memory_idempotency", "memory_similarity_policies", "memory_similarity_edges"})
    EXPECT_EQ(rows(fmt::format("SELECT COUNT(*) FROM {}", t)), "Integer(0)\n") << t;
  EXPECT_EQ(delete_atom_rows(conn(), 1, "memory_atoms_d8_cosine", fmt::format("{}, {}", b, c), false, false).value(),
            2u);
}

// A segment is recorded as three memory_meta rows per region (slot, gen and id), which a
// retirement uses to find the key. The fixture writes these by hand, so a test can remove or
// falsify a single one.
class SegmentDb : public WriteDb {
 protected:
  std::int64_t region_id() { return handle("sealed").region_id; }
  // A persisted segment: its key in a slot of its own, its table, its three rows.
  void persist_segment(std::int64_t owner) {
    // The wrapped key is not used again; the tests need only the slot number and generation, which
    // go into the meta rows.
    crypto::WrappedKey w{};
    auto slot = core_->allocate_atom_key(owner, w).value();
    set_meta("slot", slot.first);
    set_meta("gen", static_cast<std::int64_t>(slot.second));
    set_meta("id", owner);
    auto txn = core_->begin_write().value();
    ASSERT_TRUE(txn->create_table(table()));
    ASSERT_TRUE(txn::WriteTxn::commit(std::move(txn)));
    slot_ = slot.first;
  }
  void set_meta(std::string_view field, std::int64_t v) {
    // The upsert lets a test overwrite one field after persist_segment has written all three.
    ok(fmt::format("INSERT INTO memory_meta (key, value) VALUES ('annseg_{}:{}', {}) ON CONFLICT (key) DO UPDATE SET "
                   "value = excluded.value",
                   field, region_id(), v));
  }
  std::string table() { return sealed_segment_table_name(region_id(), "memory_atoms_d8_cosine_enc"); }
  bool table_exists() {
    auto names = core_->named_table_names().value();
    return std::find(names.begin(), names.end(), table()) != names.end();
  }
  // Looks at whichever slot slot_ names now, so a test that points the meta rows at another key
  // must move slot_ too.
  database::SlotState slot_state() { return core_->load_atom_keys(std::span(&slot_, 1)).value()[0].state; }
  MemStatus retire() {
    EngineSessionGuard guard(*core_);
    return retire_sealed_ann_segment_key(*core_, conn(), region_id(), "memory_atoms_d8_cosine_enc", guard);
  }
  int segment_rows() {
    return static_cast<int>(conn().query("SELECT key FROM memory_meta WHERE key LIKE 'annseg_%'")->rows.size());
  }
  std::uint32_t slot_ = 0;
};

TEST_F(SegmentDb, RetiringDestroysTheKeyDropsTheTableAndTheRows) {
  EXPECT_TRUE(retire());  // no segment: nothing to do
  persist_segment(1000000);
  ASSERT_TRUE(table_exists());
  // Read after the segment is set up, so the difference below counts only what the retirement
  // adds.
  const std::uint64_t epoch = core_->content_epoch().load();
  // The second retire() runs only if the first fails, because gtest evaluates the streamed message
  // on failure alone.
  ASSERT_TRUE(retire()) << error_text(retire());
  EXPECT_EQ(slot_state(), database::SlotState::Tombstone);
  EXPECT_EQ(core_->content_epoch().load(), epoch + 2);
  EXPECT_FALSE(table_exists());
  EXPECT_EQ(segment_rows(), 0);
}

TEST_F(SegmentDb, PartialOrInvalidRowsAndRepeatedRetirement) {
  persist_segment(1000000);
  ok(fmt::format("DELETE FROM memory_meta WHERE key = 'annseg_id:{}'", region_id()));
  // Success here means nothing was done: the key stays Live and the two remaining rows are kept.
  ASSERT_TRUE(retire());  // two of three rows: no segment
  EXPECT_EQ(slot_state(), database::SlotState::Live);
  EXPECT_EQ(segment_rows(), 2);

  set_meta("id", 1000000);
  set_meta("gen", -1);
  EXPECT_EQ(error_text(retire()), "sealed ANN key generation is out of range");
  // Puts back the generation the key was allocated with, matching the reference tombstoned below.
  set_meta("gen", 1);

  // An earlier retirement stopped after the tombstone; the next one completes.
  const database::AtomKeyRef ref{1000000, slot_, 1};
  std::vector<database::DeferredDrop> deferred;
  ASSERT_TRUE(core_->tombstone_batch(deferred, std::span(&ref, 1)));
  EXPECT_TRUE(retire()) << error_text(retire());
  EXPECT_EQ(segment_rows(), 0);
  EXPECT_FALSE(table_exists());
}

TEST_F(SegmentDb, PinnedSegmentIdOrLiveAtomKeepsTheKey) {
  persist_segment(1000000);
  {
    // The pin lasts until the end of this block. While it is held, the retirement must fail before
    // changing anything: key, table and all three rows remain.
    auto pin = core_->pin_atoms({1000000});
    EXPECT_EQ(error_text(retire()), "memory atom 1000000 is in use by an external callback");
    EXPECT_EQ(slot_state(), database::SlotState::Live);
    EXPECT_TRUE(table_exists());
    EXPECT_EQ(segment_rows(), 3);
  }
  // An atom row with the segment's id owns the slot: it stays Live, the rest goes.
  const std::int64_t live = remember_ok("sealed", atom("owner"));
  // Takes the slot and generation of a real atom's key, so that the segment's rows name a key
  // which that atom still needs.
  auto r = conn().query(fmt::format("SELECT key_slot, key_gen FROM memory_atoms_d8_cosine_enc WHERE id = {}", live));
  slot_ = static_cast<std::uint32_t>(r->rows.row(0)[0].as_integer());
  set_meta("slot", slot_);
  set_meta("gen", r->rows.row(0)[1].as_integer());
  set_meta("id", live);
  ASSERT_TRUE(retire());
  EXPECT_EQ(slot_state(), database::SlotState::Live);
  // Reading the text back shows that the atom's content can still be opened, beyond the slot
  // merely being marked Live.
  EXPECT_EQ(text_of("sealed", live), "owner");
  EXPECT_EQ(segment_rows(), 0);
}

}  // namespace
}  // namespace quorvel::mem
