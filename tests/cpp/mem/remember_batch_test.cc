// Remembering batches: one embedder call, consecutive ids, all or nothing;
// atoms with their edges in one transaction.
#include <gtest/gtest.h>

#include <cmath>

#include "mem/recall/fetch.h"
#include "sql/json/json.h"
#include "write_fixture.h"

namespace quorvel::mem {
namespace {

using testing::atom;
using testing::CountingEmbedder;
using testing::error_text;
using testing::json;
using testing::WriteDb;

// Adds to WriteDb a region named "counted" and keeps a pointer to its embedder, so that a test can
// compare the number of calls and the texts asked for with what a batch should have needed.
class BatchDb : public WriteDb {
 protected:
  // The base SetUp has to run first, because engine_ is used right after it.
  void SetUp() override {
    WriteDb::SetUp();
    counting_ = std::make_shared<CountingEmbedder>(CountingEmbedder::kAsMany);
    ASSERT_TRUE(engine_->create_region("counted", counting_));
  }
  std::shared_ptr<CountingEmbedder> counting_;
};

// The batch succeeds although it names a region that was not created, so an empty list is answered
// before the region name matters.
TEST_F(BatchDb, EmptyBatchTouchesNothing) {
  auto r = remember_batch(*engine_, "no such region", {});
  ASSERT_TRUE(r);
  EXPECT_TRUE(r->empty());
}

TEST_F(BatchDb, OneEmbedderCallForThePassagesWithoutVectors) {
  std::vector<NewAtom> atoms = {atom("A"), atom("B"), atom("C")};
  // Only A brings its own vector. The nines can't be mistaken for what the embedder hands out
  // below.
  atoms[0].embedding = std::vector<float>(8, 9.0f);
  // Read before the write, the counter gives the id the first atom will get. The whole expected id
  // list is derived from it.
  const std::int64_t first = meta("next_atom_id");
  // The region was created as "counted", so this call also shows that the lookup ignores case.
  auto ids = remember_batch(*engine_, "Counted", atoms);
  ASSERT_TRUE(ids) << error_text(ids);
  EXPECT_EQ(*ids, (std::vector<std::int64_t>{first, first + 1, first + 2}));
  EXPECT_EQ(counting_->calls, 1);
  EXPECT_EQ(counting_->asked, (std::vector<std::string>{"B", "C"}));
  // The embedder fills its first vector with ones and its second with twos. B must get the ones
  // and C the twos: vectors are dealt out over the atoms that lacked one, not by position in the
  // batch, which would give B the twos.
  EXPECT_EQ(rows(fmt::format("SELECT id, text_content, embedding FROM memory_atoms_d8_cosine WHERE id >= {} ORDER BY id",
                             first)),
            fmt::format("Integer({}) Text(\"A\") Vector([9, 9, 9, 9, 9, 9, 9, 9])\n"
                        "Integer({}) Text(\"B\") Vector([1, 1, 1, 1, 1, 1, 1, 1])\n"
                        "Integer({}) Text(\"C\") Vector([2, 2, 2, 2, 2, 2, 2, 2])\n",
                        first, first + 1, first + 2));
  // The region's high water mark must have reached the last id of the batch, not just the first.
  EXPECT_GE(handle("counted").high_water->load(), first + 2);
  // Every vector supplied: no call at all.
  for (NewAtom& a : atoms) a.embedding = std::vector<float>(8, 1.0f);
  ASSERT_TRUE(remember_batch(*engine_, "counted", atoms));
  EXPECT_EQ(counting_->calls, 1);
}

// Walks through the refusals in stages, repairing one fault before provoking the next, and checks
// that the id counter has not moved at the end.
TEST_F(BatchDb, OneBadAtomFailsTheWholeBatchBeforeAnyWork) {
  std::vector<NewAtom> atoms = {atom("a"), atom("b"), atom("c")};
  // The bad atom sits in the middle, so a valid first atom must not get any work started before
  // the second is checked.
  atoms[1].confidence = 2;
  const std::int64_t next = meta("next_atom_id");
  EXPECT_EQ(error_text(remember_batch(*engine_, "counted", atoms)), "atom confidence must be between 0 and 1");
  // Zero calls show that all atoms are validated before the embedder is asked for anything.
  EXPECT_EQ(counting_->calls, 0);
  EXPECT_EQ(meta("next_atom_id"), next);

  // This embedder returns two vectors however many texts it gets. Three texts against two vectors
  // must be refused, since a batch needs exactly one vector per text.
  auto two = std::make_shared<CountingEmbedder>(2);
  ASSERT_TRUE(engine_->create_region("two", two));
  // 1 is the upper end of the allowed range, so the atom is valid again and the batch gets as far
  // as the embedder.
  atoms[1].confidence = 1;
  EXPECT_EQ(error_text(remember_batch(*engine_, "two", atoms)), "embedder returned 2 vectors for 3 texts");
  // With a vector supplied for the third atom, two texts are left and the embedder's two vectors
  // would fit. The only fault now is the supplied vector's length, 3 instead of 8.
  atoms[2].embedding = std::vector<float>(3, 1.0f);
  EXPECT_EQ(error_text(remember_batch(*engine_, "two", atoms)), MemError::dimension_mismatch("two", 8, 3, true).text());
  EXPECT_EQ(meta("next_atom_id"), next);
}

TEST_F(BatchDb, SealedBatchReadsBackAndAFailedRowTombstonesEverySlot) {
  std::vector<NewAtom> atoms = {atom("one"), atom("two"), atom("three")};
  // Passing -1 injects no failure, and the statement count read below starts from this call. The
  // run is thus a measurement that tells the later one where to fail.
  mem::testing::fail_memory_statement_at(-1);
  auto ids = remember_batch(*engine_, "sealed", atoms);
  ASSERT_TRUE(ids) << error_text(ids);
  const long statements = mem::testing::memory_statements_seen();
  for (std::size_t i = 0; i < atoms.size(); ++i) EXPECT_EQ(text_of("sealed", (*ids)[i]), atoms[i].text);

  // Sums the generations of all key slots. Writing a slot and tombstoning it each add one, so the
  // difference between two sums counts slot writes without knowing which slots were picked.
  auto generations = [&] {
    std::uint64_t n = 0;
    for (const auto& slot : store_slots()) n += slot.generation;
    return n;
  };
  const std::uint64_t before = generations();
  const std::int64_t next = meta("next_atom_id");
  // The third row's INSERT is the statement before the COMMIT.
  mem::testing::fail_memory_statement_at(statements - 2);
  // All three slots are written by the time the last INSERT fails, so the rollback of the rows is
  // not enough: the slots must be tombstoned as well.
  auto failed = remember_batch(*engine_, "sealed", atoms);
  mem::testing::fail_memory_statement_at(-1);
  ASSERT_FALSE(failed);
  EXPECT_TRUE(failed.error().text().ends_with("injected memory statement failure")) << failed.error().text();
  // The ids of the failed batch are not used up; the next write starts at the same number.
  EXPECT_EQ(meta("next_atom_id"), next);
  // For three atoms the sum must grow by 6. Growth of 3 would mean slots were written but left
  // untombstoned.
  EXPECT_EQ(generations(), before + 2 * atoms.size());  // each slot written, then tombstoned
  EXPECT_EQ(orphan_live_slots(), 0);
  EXPECT_EQ(rows(fmt::format("SELECT id FROM memory_atoms_d8_cosine_enc WHERE id >= {}", next)), "");
}

TEST_F(BatchDb, AtomsWithTheirEdgesAreWrittenTogetherOrNotAtAll) {
  // The same steps run against both kinds of region, since plain and sealed rows must obey the
  // same all or nothing rule.
  for (const char* region : {"plain", "sealed"}) {
    SCOPED_TRACE(region);
    // Both targets are remembered beforehand because an edge is accepted only when it points to a
    // live atom of the region.
    const std::int64_t task = remember_ok(region, atom("task"));
    const std::int64_t goal = remember_ok(region, atom("goal"));
    // Three atoms carry four edges. Only the last atom has two, with different kinds, weights and
    // evidence, so an edge attached to the wrong atom or a lost field would show up in the rows.
    std::vector<NewAtomWithEdges> group = {
        {atom("seen", "evidence"), {{task, EdgeKind::DerivedFrom, 1.0f, {}}}},
        {atom("said", "evidence"), {{task, EdgeKind::DerivedFrom, 1.0f, {}}}},
        {atom("checked", "audit"),
         {{task, EdgeKind::DerivedFrom, 1.0f, {}}, {goal, EdgeKind::Refines, 0.5f, json(R"({"n":1})")}}}};
    const std::int64_t first = meta("next_atom_id");
    auto ids = remember_all_with_edges(*engine_, region, group);
    ASSERT_TRUE(ids) << error_text(ids);
    EXPECT_EQ(*ids, (std::vector<std::int64_t>{first, first + 1, first + 2}));
    for (std::size_t i = 0; i < group.size(); ++i) EXPECT_EQ(text_of(region, (*ids)[i]), group[i].atom.text);
    // Sorting by kind within one source puts "derived_from" before "refines", which fixes the
    // order of the last two lines. An edge without evidence stores Null, not an empty JSON value.
    EXPECT_EQ(rows(fmt::format("SELECT src_id, dst_id, kind, weight, CAST(evidence_ref AS TEXT) FROM memory_edges "
                               "WHERE src_id >= {} ORDER BY src_id, kind",
                               first)),
              fmt::format("Integer({0}) Integer({3}) Text(\"derived_from\") Real(1) Null\n"
                          "Integer({1}) Integer({3}) Text(\"derived_from\") Real(1) Null\n"
                          "Integer({2}) Integer({3}) Text(\"derived_from\") Real(1) Null\n"
                          "Integer({2}) Integer({4}) Text(\"refines\") Real(0.5) Text(\"{{\\\"n\\\":1}}\")\n",
                          first, first + 1, first + 2, task, goal));
    EXPECT_GE(handle(region).high_water->load(), first + 2);

    // An edge of the last atom to an atom that is not live refuses the group:
    // no row, edge, id or live key slot is left of the first atoms either.
    const std::int64_t next = meta("next_atom_id");
    // The bad edge is added to the last atom, after its two good ones, so everything before it in
    // the group is valid.
    group.back().edges.push_back({424242, EdgeKind::Causes, 1.0f, {}});
    EXPECT_EQ(error_text(remember_all_with_edges(*engine_, region, group)),
              MemError::atom_not_live(424242, region).text());
    // Overwrites the bad edge instead of adding another. The target is live again and the weight
    // is the only thing left to refuse.
    group.back().edges.back() = {task, EdgeKind::Causes, std::nanf(""), {}};
    EXPECT_EQ(error_text(remember_all_with_edges(*engine_, region, group)), "edge weight must be finite");
    // One check covers both refusals: neither may have advanced the counter.
    EXPECT_EQ(meta("next_atom_id"), next);
    EXPECT_EQ(rows(fmt::format("SELECT src_id FROM memory_edges WHERE src_id >= {}", next)), "");
    EXPECT_EQ(orphan_live_slots(), 0);
  }
}

TEST_F(BatchDb, ASealedGroupFailingAtItsLastEdgeTombstonesEverySlot) {
  // Besides being the edge target, this earlier write gets the region check into its memo, so the
  // measured run and the failing run take the same statements.
  const std::int64_t task = remember_ok("sealed", atom("task"));
  const std::vector<NewAtomWithEdges> group = {{atom("one"), {{task, EdgeKind::DerivedFrom, 1.0f, {}}}},
                                               {atom("two"), {{task, EdgeKind::DerivedFrom, 1.0f, {}}}}};
  mem::testing::fail_memory_statement_at(-1);
  ASSERT_TRUE(remember_all_with_edges(*engine_, "sealed", group));
  const long statements = mem::testing::memory_statements_seen();
  const std::int64_t next = meta("next_atom_id");
  // The second atom's edge is the statement before the COMMIT.
  mem::testing::fail_memory_statement_at(statements - 2);
  // The failure comes after both atoms have their rows and slots, and one edge is in. It shows
  // that an edge error undoes the atoms too.
  auto failed = remember_all_with_edges(*engine_, "sealed", group);
  mem::testing::fail_memory_statement_at(-1);
  ASSERT_FALSE(failed);
  EXPECT_TRUE(failed.error().text().ends_with("injected memory statement failure")) << failed.error().text();
  EXPECT_EQ(meta("next_atom_id"), next);
  EXPECT_EQ(orphan_live_slots(), 0);
  EXPECT_EQ(rows(fmt::format("SELECT id FROM memory_atoms_d8_cosine_enc WHERE id >= {}", next)), "");
}

// A payload change carried by a group: written with the atoms, left out when
// its atom refuses it, and taking the whole group down when it fails.
TEST_F(BatchDb, AGroupCarriesAPayloadChangeOfAnotherAtom) {
  // Gives the payload as compact JSON, or the error text when the fetch fails, so a failed
  // comparison prints the cause.
  auto payload_of = [&](std::string_view region, std::int64_t id) {
    auto hit = fetch_one(*engine_, region, id);
    return hit && *hit ? compact_json((*hit)->payload) : error_text(hit);
  };
  // Rewrites only a payload that is exactly {"s":"open"}. Any other gives nullopt, which means no
  // change, so a second run on the same atom leaves it alone.
  auto to_done = [](const sql::JsonValue& stored) -> std::optional<sql::JsonValue> {
    if (stored != json(R"({"s":"open"})")) return std::nullopt;
    return json(R"({"s":"done"})");
  };
  for (const char* region : {"plain", "sealed"}) {
    SCOPED_TRACE(region);
    NewAtom open_task = atom("task");
    open_task.payload = json(R"({"s":"open"})");
    const std::int64_t task = remember_ok(region, open_task);
    // The frozen atom has the same open payload, so to_done would rewrite it. If it stays open,
    // that is due to the immutable flag and not to the rewrite.
    NewAtom frozen = open_task;
    frozen.immutable = true;
    const std::int64_t fixed = remember_ok(region, frozen);
    auto group = [](std::int64_t to) {
      return std::vector<NewAtomWithEdges>{{atom("seen", "evidence"), {{to, EdgeKind::DerivedFrom, 1.0f, {}}}}};
    };

    mem::testing::fail_memory_statement_at(-1);
    // The change is also an output: the call reports through applied and failed what became of it,
    // so each call below gets a fresh one.
    PayloadChange change{task, to_done};
    auto ids = remember_all_with_edges(*engine_, region, group(task), change);
    ASSERT_TRUE(ids) << error_text(ids);
    // This count includes the payload write, which is what makes statements - 2 below point at
    // that write.
    const long statements = mem::testing::memory_statements_seen();
    EXPECT_TRUE(change.applied);
    EXPECT_EQ(payload_of(region, task), R"({"s":"done"})");
    EXPECT_EQ(text_of(region, ids->front()), "seen");

    // A rewrite that gives none, and an atom that refuses a payload write:
    // the atoms are written without the change.
    for (std::int64_t target : {task, fixed}) {
      PayloadChange left{target, to_done};
      ids = remember_all_with_edges(*engine_, region, group(target), left);
      ASSERT_TRUE(ids) << error_text(ids);
      EXPECT_FALSE(left.applied || left.failed);
      EXPECT_EQ(text_of(region, ids->front()), "seen");
    }
    EXPECT_EQ(payload_of(region, fixed), R"({"s":"open"})");

    // The change's write failing (the statement before the COMMIT) leaves
    // nothing of the group and the payload as it was.
    const std::int64_t again = remember_ok(region, open_task);
    const std::int64_t next = meta("next_atom_id");
    mem::testing::fail_memory_statement_at(statements - 2);
    PayloadChange failing{again, to_done};
    auto failed = remember_all_with_edges(*engine_, region, group(again), failing);
    mem::testing::fail_memory_statement_at(-1);
    ASSERT_FALSE(failed);
    // The flag tells a caller that the change itself brought the group down, unlike the two cases
    // above, where it was merely left out.
    EXPECT_TRUE(failing.failed);
    EXPECT_EQ(payload_of(region, again), R"({"s":"open"})");
    EXPECT_EQ(meta("next_atom_id"), next);
    EXPECT_EQ(rows(fmt::format("SELECT src_id FROM memory_edges WHERE src_id >= {}", next)), "");
    EXPECT_EQ(orphan_live_slots(), 0);
  }
}

}  // namespace
}  // namespace quorvel::mem
