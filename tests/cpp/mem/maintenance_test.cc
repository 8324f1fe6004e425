// The model-free maintenance handle: opening checks, region listing,
// inventory with live counts, counts and fetches, re-embed marks and the
// fence they put on a region.
#include <gtest/gtest.h>

#include <thread>

#include "mem/core/reembed_mark.h"
#include "mem/erase/maintenance.h"
#include "write_fixture.h"

namespace quorvel::mem::testing {
namespace {

class MaintenanceTest : public WriteDb {
 protected:
  // Each call opens a new handle from core_, so a test that resets core_ has to take its handle
  // first, as the thread test does.
  MemoryMaintenance maintenance() {
    auto m = MemoryMaintenance::open(core_);
    EXPECT_TRUE(m) << error_text(m);
    return std::move(*m);
  }
  // Renders one line per entry in the order given, so comparing the text also checks the order of
  // the regions. An entry without a live count must carry a reason, because that is what gets
  // printed instead: "plain 1" against "b-gone unavailable: ...".
  static std::string describe(const std::vector<InventoryEntry>& entries) {
    std::string s;
    for (const InventoryEntry& e : entries)
      s += fmt::format("{} {}\n", e.region.name,
                       e.live_atoms ? std::to_string(*e.live_atoms) : "unavailable: " + *e.unavailable);
    return s;
  }
  // The target differs from the sealed region's 8-dimensional cosine table in both dimension and
  // metric, so a change to the recorded provenance is visible.
  ReembedMark mark(std::string model = "next-model") {
    return ReembedMark{std::move(model), 16, "l2", 0, ReembedPhase::Vectors};
  }
};

// Opens a database without attaching a memory engine, so the test decides which memory tables
// exist.
class BareDb : public FileDatabase {
 protected:
  void SetUp() override { open(true); }
};

TEST_F(BareDb, MaintenanceNeedsTheMemorySchema) {
  EXPECT_EQ(error_text(MemoryMaintenance::open(core_)), "memory schema is not present");
  // The table now exists but has only three columns. The error moves from an absent schema to the
  // first column found lacking, which shows that opening checks columns as well as the table name.
  ok("CREATE TABLE memory_regions (id INTEGER PRIMARY KEY, name TEXT, embedding_dim INTEGER)");
  EXPECT_EQ(error_text(MemoryMaintenance::open(core_)),
            "incompatible memory schema: memory_regions lacks 'embedding_metric'");
}

TEST_F(MaintenanceTest, InventoryCountsLiveAtomsAndReportsWhatItCannotCount) {
  // Created b before a, so the expected listing below can only come from sorting by name.
  ASSERT_TRUE(engine_->create_encrypted_region("b-gone", mock()));
  ASSERT_TRUE(engine_->create_region("a-marked", mock()));
  remember_ok("plain", atom("p1"));
  NewAtom expired = atom("p2");
  // This expiry has long passed, so "plain" holds two rows but counts one live atom.
  expired.expires_at = 1;
  remember_ok("plain", expired);
  const std::int64_t s1 = remember_ok("sealed", atom("s1"));
  remember_ok("sealed", atom("s2"));
  // A row whose key is gone is not live.
  const auto slot = static_cast<std::uint32_t>(
      conn().query(fmt::format("SELECT key_slot FROM memory_atoms_d8_cosine_enc WHERE id = {}", s1))->rows.row(0)[0].as_integer());
  // A key is addressed by slot and generation together with the atom id, so both are read from the
  // row that was just written.
  const auto gen = static_cast<std::uint64_t>(
      conn().query(fmt::format("SELECT key_gen FROM memory_atoms_d8_cosine_enc WHERE id = {}", s1))->rows.row(0)[0].as_integer());
  std::vector<database::DeferredDrop> deferred;
  const database::AtomKeyRef ref{s1, slot, gen};
  // Only the key is destroyed. The row of s1 stays in the table, so "sealed" must count 1 of its 2
  // rows.
  ASSERT_TRUE(core_->tombstone_batch(deferred, std::span(&ref, 1)));
  // A forgotten region key.
  const auto gone = conn().query("SELECT rsk_slot, rsk_gen, id FROM memory_regions WHERE name = 'b-gone'");
  // The query yields slot, generation, id, while the call below takes slot, id, generation; hence
  // index 2 comes before index 1.
  const auto rs = gone->rows.row(0);
  ASSERT_TRUE(core_->forget_region_key(deferred, static_cast<std::uint32_t>(rs[0].as_integer()),
                                       static_cast<std::uint64_t>(rs[2].as_integer()),
                                       static_cast<std::uint64_t>(rs[1].as_integer())));
  {
    // Writing the mark by hand imitates a stopped re-embedding without running one. The scope
    // releases this connection before the inventory is taken.
    auto c = open_connection(core_);
    ASSERT_TRUE(c);
    ASSERT_TRUE(write_reembed_mark(**c, handle("a-marked").region_id, mark()));
  }
  auto inv = maintenance().inventory();
  ASSERT_TRUE(inv) << error_text(inv);
  // A region that cannot be counted gives a reason in its own entry, and the call as a whole still
  // succeeds.
  EXPECT_EQ(describe(*inv),
            "a-marked unavailable: region 'a-marked' stopped during re-embedding to 'next-model'; resume "
            "reembed_region before using it\n"
            "b-gone unavailable: region 'b-gone' has been forgotten: its content key was cryptographically erased\n"
            "plain 1\n"
            "sealed 1\n");
  // The upper-case name finds "sealed", so lookup ignores case. The fallback 99 keeps an error
  // from passing as the count 1.
  EXPECT_EQ(maintenance().count("SEALED").value_or(99), 1u);
  // With a single region there is no entry to hold the reason, so the same text comes back as the
  // error.
  EXPECT_EQ(error_text(maintenance().count("b-gone")),
            "region 'b-gone' has been forgotten: its content key was cryptographically erased");
  EXPECT_EQ(error_text(maintenance().count("a-marked")),
            "region 'a-marked' stopped during re-embedding to 'next-model'; resume reembed_region before using it");
  auto listed = maintenance().regions();
  ASSERT_TRUE(listed);
  // Listing needs no keys and no counts, so the forgotten and the marked region both appear.
  ASSERT_EQ(listed->size(), 4u);
  EXPECT_EQ((*listed)[1].name, "b-gone");
  EXPECT_TRUE((*listed)[1].encrypted);
}

TEST_F(MaintenanceTest, WorksWithoutAnEngineFromAnotherThreadAfterTheDatabaseHandleGoes) {
  remember_ok("sealed", atom("one"));
  const std::int64_t two = remember_ok("sealed", atom("two", "other"));
  auto m = maintenance();
  engine_.reset();
  conn_.reset();
  core_.reset();  // the maintenance handle keeps the database open
  std::string seen;
  // The thread is joined at once, so `seen` and `m` are never used by two threads together. A
  // fetch error goes into `seen` and shows up in the comparison afterwards.
  std::thread([&] {
    auto hits = m.fetch("sealed", FetchQuery{});
    if (!hits) {
      seen = hits.error().text();
      return;
    }
    for (const AtomHit& h : *hits) seen += h.kind + ":" + h.text + " ";
    auto by_id = m.fetch_by_ids("sealed", std::vector<std::int64_t>{two, 12345});
    // Results line up with the requested ids: the unknown 12345 gives an empty second element, not
    // an error or a shorter list.
    seen += by_id && by_id->size() == 2 && (*by_id)[0] && !(*by_id)[1] ? "ids-ok" : "ids-bad";
  }).join();
  EXPECT_EQ(seen, "note:one other:two ids-ok");
  EXPECT_EQ(error_text(m.fetch_by_ids("sealed", std::vector<std::int64_t>{two, two})),
            fmt::format("atom ids must be unique; duplicate id {}", two));
}

TEST_F(MaintenanceTest, ReembedMarksKeepOwnerKeysAndFenceTheRegion) {
  const std::int64_t id = handle("plain").region_id;
  const std::int64_t a = remember_ok("plain", atom("a"));
  // The doubled braces are fmt escapes; the stored value is {"owner": 1}, a key that does not
  // belong to the mark and must survive it.
  ok(fmt::format("UPDATE memory_regions SET metadata = CAST('{{\"owner\": 1}}' AS JSONB) WHERE id = {}", id));
  auto c = open_connection(core_);
  ASSERT_TRUE(c);
  ASSERT_TRUE(write_reembed_mark(**c, id, mark()));
  ReembedMark advanced = mark();
  advanced.done_through = 7;
  // The second write replaces the first mark, moving done_through from 0 to 7.
  ASSERT_TRUE(write_reembed_mark(**c, id, advanced));
  auto read = read_reembed_mark(**c, id);
  ASSERT_TRUE(read && *read);
  EXPECT_TRUE(reembed_marks_equal(**read, advanced));

  // Every ordinary operation refuses the region now.
  const std::string fenced =
      "region 'plain' stopped during re-embedding to 'next-model'; resume reembed_region before using it";
  EXPECT_EQ(error_text(remember(*engine_, "plain", atom("b"), {}, nullptr)), fenced);

  // A compare-and-set restore with a stale expectation changes nothing.
  ASSERT_TRUE(restore_metadata_if_mark_unchanged(**c, id, mark(), std::string(R"({"owner":1})")));
  // The stored mark has done_through 7 and the expected one 0. A mismatch still returns success,
  // so only reading the mark back shows that nothing was written.
  EXPECT_TRUE(*read_reembed_mark(**c, id));
  ASSERT_TRUE(restore_metadata_if_mark_unchanged(**c, id, advanced, std::string(R"({"owner":1})")));
  EXPECT_FALSE(*read_reembed_mark(**c, id));

  // The restore has removed the mark, so this call writes mark keys again along with the new
  // model, dimension and metric. The phase becomes "repair" and done_through starts over at 0,
  // although `advanced` carries 7.
  ASSERT_TRUE(record_reembed_provenance(**c, id, advanced));
  EXPECT_EQ(rows(fmt::format("SELECT model_id, embedding_dim, embedding_metric, metadata ->> 'reembed_phase', "
                             "metadata ->> 'reembed_done_through' FROM memory_regions WHERE id = {}",
                             id)),
            "Text(\"next-model\") Integer(16) Text(\"l2\") Text(\"repair\") Text(\"0\")\n");
  // Clearing takes out the mark's keys alone, leaving the owner key in place.
  ASSERT_TRUE(clear_reembed_mark(**c, id));
  EXPECT_EQ(rows(fmt::format("SELECT CAST(metadata AS TEXT) FROM memory_regions WHERE id = {}", id)),
            "Text(\"{\\\"owner\\\":1}\")\n");
  // Starting from NULL, clearing must return the column to NULL and not leave an empty object
  // behind.
  ok(fmt::format("UPDATE memory_regions SET metadata = NULL WHERE id = {}", id));
  ASSERT_TRUE(write_reembed_mark(**c, id, mark()));
  ASSERT_TRUE(clear_reembed_mark(**c, id));
  EXPECT_EQ(rows(fmt::format("SELECT metadata IS NULL FROM memory_regions WHERE id = {}", id)), "Boolean(true)\n");
  (void)a;
}

}  // namespace
}  // namespace quorvel::mem::testing
