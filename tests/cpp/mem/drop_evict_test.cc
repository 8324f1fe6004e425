// Region drop (cryptographic for encrypted regions, repeatable) and eviction
// by each policy.
#include <gtest/gtest.h>

#include "mem/erase/evict.h"
#include "mem/write/edges.h"
#include "mem/erase/region_drop.h"
#include "write_fixture.h"

namespace quorvel::mem::testing {
namespace {

class DropTest : public WriteDb {
 protected:
  // The query must succeed and return at least one row with an integer in its first column, as
  // COUNT(*) does.
  std::int64_t count(std::string_view sql) { return conn().query(sql)->rows.row(0)[0].as_integer(); }
};

TEST_F(DropTest, EncryptedDropDestroysEveryKeyAndEveryRowAndCanBeRepeated) {
  const std::int64_t a = remember_ok("sealed", atom("a"));
  remember_ok("sealed", atom("b"), {a});
  const std::int64_t p = remember_ok("plain", atom("p"));
  // An edge from a plaintext atom into the sealed region. The drop must also remove edges that
  // merely point at its atoms, or the later count of zero edges would fail.
  ok(fmt::format("INSERT INTO memory_edges (src_id, dst_id, kind) VALUES ({}, {}, 'similar_to')", p, a));
  // Read before the drop, because the region row that records the slot is deleted by it.
  const auto region_slot = static_cast<std::uint32_t>(
      conn().query("SELECT rsk_slot FROM memory_regions WHERE name = 'sealed'")->rows.row(0)[0].as_integer());

  // The region was created as "sealed", so this also shows that drop ignores the case of the name.
  ASSERT_TRUE(drop_region(*engine_, "SEALED"));
  EXPECT_EQ(core_->read_region_slot(region_slot)->state, database::SlotState::Tombstone);
  for (const auto& s : store_slots()) EXPECT_NE(s.state, database::SlotState::Live) << s.atom_id;
  EXPECT_EQ(count("SELECT COUNT(*) FROM memory_atoms_d8_cosine_enc"), 0);
  EXPECT_EQ(count("SELECT COUNT(*) FROM memory_edges"), 0);
  EXPECT_EQ(rows("SELECT name FROM memory_regions"), "Text(\"plain\")\n");
  EXPECT_EQ(error_text(engine_->attached_region("sealed")), "region 'sealed' not found (call create_region first)");
  // Dropping a region that is already gone, or never existed, succeeds, so a caller can simply
  // repeat a drop.
  EXPECT_TRUE(drop_region(*engine_, "sealed"));
  EXPECT_TRUE(drop_region(*engine_, "never"));
  // The name can be created again.
  EXPECT_TRUE(engine_->create_encrypted_region("sealed", mock()));
}

TEST_F(DropTest, PinnedRegionIsRefusedAndAFailedPlaintextDropKeepsItAttached) {
  const std::int64_t p = remember_ok("plain", atom("p"));
  {
    // The pin lasts until the end of this block; held any longer, it would refuse the drops below
    // as well.
    auto pin = core_->pin_region(handle("plain").region_id);
    EXPECT_EQ(error_text(drop_region(*engine_, "plain")),
              fmt::format("memory region {} is in use by another operation", handle("plain").region_id));
  }
  // The 8 depends on how many statements run before the deletion, so a change to the statements in
  // drop_region can move the failure elsewhere. Passing -1 turns the failure off again, which the
  // final drop needs.
  fail_memory_statement_at(8);  // inside the deletion transaction
  EXPECT_FALSE(drop_region(*engine_, "plain"));
  fail_memory_statement_at(-1);
  EXPECT_EQ(text_of("plain", p), "p");
  EXPECT_TRUE(engine_->attached_region("plain"));
  EXPECT_TRUE(drop_region(*engine_, "plain"));
  EXPECT_EQ(count("SELECT COUNT(*) FROM memory_atoms_d8_cosine"), 0);
}

// ---------------------------------------------------------------------------
// Eviction

class EvictTest : public DropTest {
 protected:
  std::int64_t at(std::string_view region, std::string text, std::function<void(NewAtom&)> shape = {}) {
    NewAtom a = atom(std::move(text));
    // Calling an empty std::function throws, and the default argument is empty.
    if (shape) shape(a);
    return remember_ok(region, a);
  }
  // The atom table can hold several regions, hence the filter on region_id. Rows come back in
  // ascending id order, so `ids` must be given its arguments in that order.
  std::string left(std::string_view region) {
    const RegionHandle h = handle(region);
    return rows(fmt::format("SELECT id FROM {} WHERE region_id = {} ORDER BY id", h.atom_table, h.region_id));
  }
  // Builds the same text that `rows` gives for a single integer column. An empty list gives "",
  // which matches a region with no atoms.
  static std::string ids(std::initializer_list<std::int64_t> list) {
    std::string s;
    for (std::int64_t i : list) s += fmt::format("Integer({})\n", i);
    return s;
  }
};

TEST_F(EvictTest, PoliciesAreCheckedFirst) {
  EXPECT_EQ(error_text(evict(*engine_, "plain", EvictLru{0.0f})), "LRU keep fraction must be finite and in (0, 1]");
  EXPECT_EQ(error_text(evict(*engine_, "plain", EvictStale{0})), "stale eviction age must be greater than zero");
  EXPECT_EQ(error_text(evict(*engine_, "plain", EvictLowImportance{0.5f, 2.0f})),
            "low-importance eviction thresholds must be finite and confidence must be between 0 and 1");
  EXPECT_EQ(error_text(evict(*engine_, "nowhere", EvictExpired{})),
            "region 'nowhere' not found (call create_region first)");
}

// Each policy before the LRU step must take exactly one atom, so every other atom has to stay out
// of its reach: scores of 0.9 lift "tagged" and "old" above the 0.5 score threshold.
TEST_F(EvictTest, EachPolicySelectsItsAtomsAndSparesImmutableOnes) {
  for (std::string_view region : {"plain", "sealed"}) {
    const auto frozen = [](NewAtom& a) { a.immutable = true; };
    const std::int64_t keep = at(region, "frozen", frozen);
    const std::int64_t expired = at(region, "expired", [](NewAtom& a) { a.expires_at = 1; });
    const std::int64_t low = at(region, "low", [](NewAtom& a) {
      a.score = 0.1f;
      a.confidence = 0.2f;
    });
    const std::int64_t tagged = at(region, "tagged", [](NewAtom& a) {
      a.payload = json(R"({"tag": "x", "n": 1})");
      a.score = 0.9f;
    });
    const std::int64_t old = at(region, "old", [](NewAtom& a) {
      a.created_at = 1000;
      a.score = 0.9f;
    });
    // value_or(99) turns an error into a count that cannot match, so a failed eviction fails the
    // check instead of being dereferenced.
    EXPECT_EQ(evict(*engine_, region, EvictExpired{}).value_or(99), 1u);
    EXPECT_EQ(evict(*engine_, region, EvictLowImportance{0.5f, 0.5f}).value_or(99), 1u);
    // The payload also holds "n", so the predicate needs only its own keys to match, not the whole
    // payload.
    EXPECT_EQ(evict(*engine_, region, EvictPredicateMatch{json(R"({"tag": "x"})")}).value_or(99), 1u);
    EXPECT_EQ(evict(*engine_, region, EvictStale{1000000}).value_or(99), 1u);
    EXPECT_EQ(left(region), ids({keep})) << region;
    EXPECT_EQ(evict(*engine_, region, EvictLru{0.5f}).value_or(99), 0u);
    // Purging takes the immutable atom that the policies above spared.
    EXPECT_EQ(evict(*engine_, region, EvictPurgeRegion{}).value_or(99), 1u);
    EXPECT_EQ(left(region), "");
    (void)expired, (void)low, (void)tagged, (void)old;
  }
}

TEST_F(EvictTest, LruKeepsTheRecentlyUsedAndStaleHonoursRecordedAccesses) {
  std::vector<std::int64_t> ids5;
  // All five share one creation time, so only the accesses recorded below can set the first two
  // apart.
  for (int i = 0; i < 5; ++i) ids5.push_back(at("plain", fmt::format("a{}", i), [](NewAtom& a) { a.created_at = 1; }));
  // Recalled since the engine opened: newest accesses for the first two.
  {
    // The tallies are shared engine state, changed only under this mutex here; the block releases
    // it before evict runs.
    std::lock_guard lock(engine_->access_tallies_mutex());
    auto& t = engine_->access_tallies()[handle("plain").region_id];
    t[ids5[0]] = {now_micros(), 1};
    t[ids5[1]] = {now_micros(), 1};
  }
  EXPECT_EQ(evict(*engine_, "plain", EvictLru{1.0f}).value_or(99), 0u);
  EXPECT_EQ(evict(*engine_, "plain", EvictLru{0.5f}).value_or(99), 2u);  // floor(2.5)
  // Keeping half of five evicts two. The three atoms without an access tie on age, and the lower
  // ids, the third and fourth, go first.
  EXPECT_EQ(left("plain"), ids({ids5[0], ids5[1], ids5[4]}));
  // The two recalled atoms were created just as long ago as the fifth. They survive because
  // staleness counts from the recorded access.
  EXPECT_EQ(evict(*engine_, "plain", EvictStale{1}).value_or(99), 1u);
  EXPECT_EQ(left("plain"), ids({ids5[0], ids5[1]}));
}

TEST_F(EvictTest, PinnedSealedAtomsRefuseEviction) {
  const std::int64_t a = at("sealed", "a");
  // The pin must stay in scope through the eviction. Even a purge is refused, and the atom staying
  // readable shows that its key was not destroyed first.
  auto pin = core_->pin_atoms({a});
  EXPECT_EQ(error_text(evict(*engine_, "sealed", EvictPurgeRegion{})),
            fmt::format("memory atom {} is in use by an external callback", a));
  EXPECT_EQ(text_of("sealed", a), "a");
}

}  // namespace
}  // namespace quorvel::mem::testing
