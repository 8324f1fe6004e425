// Attaching existing regions in a fresh engine, relabelling a region's
// model, and re-running a region's similarity policies.
#include <gtest/gtest.h>

#include <fmt/format.h>

#include <functional>
#include <thread>

#include "mem/migrate/attach.h"
#include "mem/recall/fetch.h"
#include "mem/erase/region_drop.h"
#include "mem/core/reembed_mark.h"
#include "mem/similarity/similarity_refresh.h"
#include "write_fixture.h"

namespace quorvel::mem::testing {
namespace {

class AttachDb : public WriteDb {
 protected:
  // A new engine over the same database: nothing attached yet.
  void fresh_engine() {
    engine_.reset();
    engine_ = open_engine();
    ASSERT_NE(engine_, nullptr);
  }
};

// The open's scan of every sealed row seeds the highest atom id of each
// region: an attachment right after it sends no MAX(id) query, and one after
// a later commit queries again and sees the newer atoms; the next region of
// that table takes its mark from the same query.
TEST_F(AttachDb, SealedAttachUsesTheOpenScanUntilTheNextCommit) {
  ASSERT_TRUE(engine_->create_encrypted_region("other", mock()));  // same atom table as "sealed"
  ASSERT_TRUE(engine_->create_encrypted_region("third", mock()));
  const std::int64_t s1 = remember_ok("sealed", atom("one"));
  const std::int64_t t1 = remember_ok("third", atom("three and a half"));
  const std::int64_t o1 = remember_ok("other", atom("two"));
  const std::int64_t s2 = remember_ok("sealed", atom("three"));
  ASSERT_LT(o1, s2);
  fresh_engine();
  auto attach_counted = [&](std::string_view region) {
    mem::testing::fail_memory_statement_at(-1);
    EXPECT_TRUE(attach_existing_region(*engine_, region, mock(), nullptr, false));
    return mem::testing::memory_statements_seen();
  };
  const long seeded = attach_counted("sealed");
  EXPECT_EQ(handle("sealed").high_water->load(), s2);

  // Another engine commits an atom into the shared table.
  auto writer = open_engine();
  ASSERT_TRUE(attach_existing_region(*writer, "other", mock(), nullptr, false));
  const auto o2 = remember(*writer, "other", atom("four"), {}, nullptr);
  ASSERT_TRUE(o2);
  const long queried = attach_counted("other");
  EXPECT_EQ(queried, seeded + 1);  // the grouped MAX(id) query
  EXPECT_EQ(handle("other").high_water->load(), *o2);
  EXPECT_EQ(attach_counted("third"), seeded);
  EXPECT_EQ(handle("third").high_water->load(), t1);
  EXPECT_GT(*o2, s2);
  EXPECT_GT(s2, s1);
}

TEST_F(AttachDb, AttachAfterReopen) {
  const std::int64_t p = remember_ok("plain", atom("plain text"));
  const std::int64_t s = remember_ok("sealed", atom("sealed text"));
  const std::int64_t plain_id = handle("plain").region_id;
  fresh_engine();
  EXPECT_EQ(engine_->attached_region("plain").error().kind(), MemError::Kind::RegionNotAttached);
  EXPECT_EQ(attach_existing_region(*engine_, "PLAIN", mock(), nullptr, false).value(), plain_id);
  ASSERT_TRUE(attach_existing_region(*engine_, "sealed", mock(), nullptr, false));
  EXPECT_EQ(text_of("plain", p), "plain text");
  EXPECT_EQ(text_of("sealed", s), "sealed text");
  // Attaching again with an equal embedder keeps the attachment.
  const auto guard_before = handle("sealed").key_guard;
  EXPECT_EQ(attach_existing_region(*engine_, "sealed", mock(), nullptr, false).value(), handle("sealed").region_id);
  EXPECT_EQ(handle("sealed").key_guard, guard_before);
  // The high-water mark covers the atoms already there.
  EXPECT_GE(handle("sealed").high_water->load(), s);

  const struct {
    EmbedderPtr embedder;
    std::string name;
    std::string text;
  } refusals[] = {
      {mock(16), "plain",
       "region 'plain' exists with dim 8, embedder has dim 16; use an embedder of dim 8 for it, or call reembed_region "
       "to recompute its vectors at dim 16"},
      {mock(8, RegionMetric::L2), "plain", "region 'plain' exists with metric cosine, embedder has l2"},
      {model("DEFAULT"), "plain", "model id 'DEFAULT' is a placeholder; supply the embedder's stable model id"},
      {mock(), "nowhere", "region 'nowhere' not found (call create_region first)"},
  };
  for (const auto& r : refusals) EXPECT_EQ(error_text(attach_existing_region(*engine_, r.name, r.embedder, nullptr, false)), r.text);
}

// Regions of one shape share an atom table: attaching after a commit that
// the open's seed does not cover gives each sealed region the largest id of
// its own atoms, interleaved with the others' (0 with none). Only sealed
// recall reads the mark, so a plaintext region's atoms are not walked for it.
TEST_F(AttachDb, HighWaterMarksOfRegionsSharingATable) {
  ASSERT_TRUE(engine_->create_encrypted_region("other", mock()));
  ASSERT_TRUE(engine_->create_encrypted_region("empty", mock()));
  std::int64_t sealed_max = 0;
  for (int i = 0; i < 5; ++i) {
    // The newest atom's kind sorts first: ids are not in kind order.
    sealed_max = remember_ok("sealed", atom(fmt::format("sealed {}", i), i == 4 ? "a" : "z"));
    if (i < 3) remember_ok("other", atom(fmt::format("other {}", i)));
  }
  ASSERT_GT(remember_ok("plain", atom("plain")), 0);
  fresh_engine();
  auto writer = open_engine();
  ASSERT_TRUE(attach_existing_region(*writer, "other", mock(), nullptr, false));
  const auto later = remember(*writer, "other", atom("other later"), {}, nullptr);
  ASSERT_TRUE(later);
  ASSERT_LT(sealed_max, *later);  // so the sealed region's mark is not the table's largest id
  for (const char* name : {"sealed", "other", "empty", "plain"})
    ASSERT_TRUE(attach_existing_region(*engine_, name, mock(), nullptr, false)) << name;
  EXPECT_EQ(handle("sealed").high_water->load(), sealed_max);
  EXPECT_EQ(handle("other").high_water->load(), *later);
  EXPECT_EQ(handle("empty").high_water->load(), 0);
  EXPECT_EQ(handle("plain").high_water->load(), 0);
}

TEST_F(AttachDb, ForgottenRegionIsRefusedAndDetached) {
  auto row = select_region_row_by_name(conn(), "sealed").value().value();
  std::vector<database::DeferredDrop> deferred;
  ASSERT_TRUE(core_->forget_region_key(deferred, *row.rsk_slot, static_cast<std::uint64_t>(row.id), *row.rsk_gen));
  EXPECT_EQ(attach_existing_region(*engine_, "sealed", mock(), nullptr, false).error().kind(),
            MemError::Kind::RegionForgotten);
  EXPECT_FALSE(engine_->registry().entry("sealed"));
}

TEST_F(AttachDb, MarkedRegionsAttachOnlyAsTheirReembedTarget) {
  const std::int64_t rid = handle("plain").region_id;
  ASSERT_TRUE(write_reembed_mark(conn(), rid, ReembedMark{"next", 8, "cosine", 0, ReembedPhase::Vectors}));
  fresh_engine();
  const std::string fenced = "region 'plain' stopped during re-embedding to 'next'; resume reembed_region before using it";
  EXPECT_EQ(error_text(attach_existing_region(*engine_, "plain", mock(), nullptr, false)), fenced);
  EXPECT_EQ(error_text(attach_existing_region(*engine_, "plain", mock(), nullptr, true)), fenced);
  // In the repair phase the row already records the target.
  ASSERT_TRUE(record_reembed_provenance(conn(), rid, ReembedMark{"next", 8, "cosine", 0, ReembedPhase::Repair}));
  EXPECT_EQ(error_text(attach_existing_region(*engine_, "plain", model("next"), nullptr, false)),
            "region 'plain' stopped during re-embedding to 'next'; resume reembed_region before using it");
  EXPECT_EQ(attach_existing_region(*engine_, "plain", model("next"), nullptr, true).value(), rid);
}

TEST_F(AttachDb, Reclassify) {
  const std::int64_t rid = handle("plain").region_id;
  const RegionHandle old_handle = handle("plain");
  EXPECT_EQ(error_text(reclassify_region(*engine_, "plain", "   ")), "model id must not be empty");
  ASSERT_TRUE(reclassify_region(*engine_, "PLAIN", "  relabelled "));
  EXPECT_EQ(rows(fmt::format("SELECT model_id FROM memory_regions WHERE id = {}", rid)), "Text(\"relabelled\")\n");
  // A handle taken before fails its revalidation.
  auto c = sql::Connection::open(core_).value();
  EXPECT_EQ(error_text(old_handle.revalidate(*engine_, *c, "plain", false)),
            "region 'plain' was re-embedded to 'relabelled' (8 dim) while this handle was in use; re-attach it before "
            "reading or writing again");
  // The new id attaches, the old one no longer does.
  EXPECT_EQ(attach_existing_region(*engine_, "plain", mock(), nullptr, false).error().kind(),
            MemError::Kind::ModelMismatch);
  EXPECT_EQ(attach_existing_region(*engine_, "plain", model("relabelled"), nullptr, false).value(), rid);
  // Pinned or marked regions are refused; nothing changes.
  {
    auto pin = core_->pin_region(rid);
    EXPECT_EQ(error_text(reclassify_region(*engine_, "plain", "x")),
              fmt::format("memory region {} is in use by another operation", rid));
  }
  ASSERT_TRUE(write_reembed_mark(conn(), rid, ReembedMark{"next", 8, "cosine", 0, ReembedPhase::Repair}));
  EXPECT_EQ(error_text(reclassify_region(*engine_, "plain", "x")),
            "region 'plain' is part-way through a re-embed to 'next'; finish or resume that with reembed_region "
            "before relabelling it");
  EXPECT_EQ(error_text(reclassify_region(*engine_, "nowhere", "x")), "region 'nowhere' not found (call create_region first)");
}

// A read remembers the region check it passed; a change of the region made
// through another engine on another thread is still seen by the next check.
TEST_F(AttachDb, RememberedRegionCheckSeesChangesFromAnotherEngine) {
  using Change = std::function<void(MemoryEngine& other, const std::string& name)>;
  const struct {
    bool sealed;
    Change change;
    std::string error;  // {} is the region's name
  } cases[] = {
      {false,
       [](MemoryEngine& other, const std::string& name) { ASSERT_TRUE(reclassify_region(other, name, "relabelled")); },
       "region '{}' was re-embedded to 'relabelled' (8 dim) while this handle was in use; re-attach it before reading "
       "or writing again"},
      {false,
       [&](MemoryEngine&, const std::string& name) {
         auto c = sql::Connection::open(core_).value();
         auto row = select_region_row_by_name(*c, name).value().value();
         ASSERT_TRUE(write_reembed_mark(*c, row.id, ReembedMark{"next", 8, "cosine", 0, ReembedPhase::Vectors}));
       },
       "region '{}' stopped during re-embedding to 'next'; resume reembed_region before using it"},
      {true, [](MemoryEngine& other, const std::string& name) { ASSERT_TRUE(drop_region(other, name)); },
       "region '{}' not found (call create_region first)"},
      {true,
       [&](MemoryEngine&, const std::string& name) {
         auto c = sql::Connection::open(core_).value();
         auto row = select_region_row_by_name(*c, name).value().value();
         std::vector<database::DeferredDrop> deferred;
         ASSERT_TRUE(core_->forget_region_key(deferred, *row.rsk_slot, static_cast<std::uint64_t>(row.id), *row.rsk_gen));
       },
       "region '{}' has been forgotten: its content key was cryptographically erased"},
  };
  int n = 0;
  for (const auto& c : cases) {
    const std::string name = fmt::format("checked{}", n++);
    SCOPED_TRACE(name);
    ASSERT_TRUE(c.sealed ? engine_->create_encrypted_region(name, mock()) : engine_->create_region(name, mock()));
    const std::int64_t id = remember_ok(name, atom("kept"));
    const RegionHandle h = handle(name);
    // Two reads and a write: all but the first answer from the remembered check.
    for (int i = 0; i < 2; ++i) ASSERT_TRUE(fetch_one(*engine_, name, id).value());
    remember_ok(name, atom("also kept"));
    ASSERT_NE(h.check_memo, nullptr);
    EXPECT_TRUE(h.check_memo->stamp.has_value());

    MemoryEnginePtr other = open_engine();
    ASSERT_TRUE(attach_existing_region(*other, name, mock(), nullptr, false));
    std::thread t([&] { c.change(*other, name); });
    t.join();
    // The handle taken before the change, checked outside a transaction.
    auto conn = sql::Connection::open(core_).value();
    EXPECT_EQ(error_text(h.revalidate(*engine_, *conn, name, false)), fmt::format(fmt::runtime(c.error), name));
    // And first thing in a write transaction.
    ASSERT_TRUE(conn->execute("BEGIN"));
    EXPECT_EQ(error_text(h.revalidate_at_write_start(*engine_, *conn, name)), fmt::format(fmt::runtime(c.error), name));
    ASSERT_TRUE(conn->execute("ROLLBACK"));
  }
}

class RefreshDb : public WriteDb {
 protected:
  MemResult<SimilarityRefresh> refresh(std::string_view region) {
    EngineSessionGuard guard(*core_);
    guard.lock_write();
    return refresh_similarity_links(*engine_, region, nullptr, guard);
  }
  void policy(std::int64_t src, std::string_view region, int neighbors = 1, std::string_view kinds = "[]") {
    ok(fmt::format("INSERT INTO memory_similarity_policies VALUES ({}, {}, {}, 10.0, '{}')", handle(region).region_id,
                   src, neighbors, kinds));
  }
  std::string owned() { return rows("SELECT src_id, dst_id FROM memory_similarity_edges ORDER BY src_id, dst_id"); }
};

TEST_F(RefreshDb, LiveSourcesRelinkDeadOnesClear) {
  for (const char* region : {"plain", "sealed"}) {
    SCOPED_TRACE(region);
    ok("DELETE FROM memory_similarity_policies");
    ok("DELETE FROM memory_similarity_edges");
    ok("DELETE FROM memory_edges");
    const std::int64_t a = remember_ok(region, atom("red apple"));
    const std::int64_t b = remember_ok(region, atom("red apple pie"));
    const std::int64_t c = remember_ok(region, atom("blue sky"));
    const std::int64_t dead = remember_ok(region, atom("gone"));
    policy(a, region);
    policy(dead, region);
    // The dead source owned one link and keeps a manual one; then it expires.
    ok(fmt::format("INSERT INTO memory_edges VALUES ({}, {}, 'similar_to', 0.5, NULL)", dead, c));
    ok(fmt::format("INSERT INTO memory_similarity_edges VALUES ({}, {})", dead, c));
    ok(fmt::format("INSERT INTO memory_edges VALUES ({}, {}, 'similar_to', 0.5, NULL)", dead, b));
    ok(fmt::format("UPDATE {} SET expires_at = 1 WHERE id = {}", handle(region).atom_table, dead));
    auto r = refresh(region);
    ASSERT_TRUE(r) << r.error().text();
    EXPECT_EQ(r->rewoven, 1u);
    EXPECT_EQ(r->cleared, 1u);
    EXPECT_EQ(owned(), fmt::format("Integer({}) Integer({})\n", a, b));
    EXPECT_EQ(rows("SELECT src_id FROM memory_similarity_policies"), fmt::format("Integer({})\n", a));
    EXPECT_EQ(rows(fmt::format("SELECT dst_id FROM memory_edges WHERE src_id = {}", dead)), fmt::format("Integer({})\n", b));
    // A second run rewrites the same link and removes nothing.
    auto again = refresh(region);
    ASSERT_TRUE(again);
    EXPECT_EQ(again->cleared, 0u);
    EXPECT_EQ(owned(), fmt::format("Integer({}) Integer({})\n", a, b));
  }
}

TEST_F(RefreshDb, StoredPolicyRowsAreCheckedBeforeAnyRuns) {
  const std::int64_t a = remember_ok("plain", atom("a"));
  const std::int64_t b = remember_ok("plain", atom("b"));
  policy(a, "plain", 1, "[\"b\", \"a\", \"a\"]");
  policy(b, "plain", 1, "{}");
  EXPECT_EQ(error_text(refresh("plain")), "stored similarity kind filter is invalid: expected a JSON array of strings");
  EXPECT_EQ(owned(), "");
  ok(fmt::format("UPDATE memory_similarity_policies SET kinds = '[]', neighbors = -1 WHERE src_id = {}", b));
  EXPECT_EQ(error_text(refresh("plain")), "stored similarity neighbor count is out of range");
  ok("DELETE FROM memory_similarity_policies");
  EXPECT_EQ(refresh("plain")->rewoven, 0u);
}

TEST_F(RefreshDb, PagesOf256) {
  const std::int64_t a = remember_ok("plain", atom("a"));
  std::string values;
  for (int i = 0; i < 256; ++i)
    values += fmt::format("{}({}, {}, 1, 1.0, '[]')", i ? "," : "", handle("plain").region_id, a + 1000 + i);
  ok("INSERT INTO memory_similarity_policies VALUES " + values);
  policy(a, "plain");
  auto r = refresh("plain");
  ASSERT_TRUE(r) << r.error().text();
  EXPECT_EQ(rows("SELECT src_id FROM memory_similarity_policies"), fmt::format("Integer({})\n", a));
}

}  // namespace
}  // namespace quorvel::mem::testing
