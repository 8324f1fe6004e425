// Re-embedding a region with another embedder: atoms keep their ids and
// everything bound to them, sealed atoms keep their keys, and an interrupted
// migration resumes from its mark.
#include <gtest/gtest.h>

#include <fmt/format.h>

#include "mem/core/reembed_mark.h"
#include "mem/migrate/reembed.h"
#include "mem/write/edges.h"
#include "mem/write/keyed.h"
#include "write_fixture.h"

namespace quorvel::mem::testing {
namespace {

// The mock embedder of another dimension that, on its n-th call, arms the
// statement fault point so that the batch being written fails.
class FaultingEmbedder final : public Embedder {
 public:
  // Calls are counted from 1 and statements from 0, so (2, 4) means the second embed call arms a
  // fault on the fifth statement that follows it.
  FaultingEmbedder(int fail_on_call, long statement) : fail_on_call_(fail_on_call), statement_(statement) {}
  std::uint64_t dim() const override { return inner_.dim(); }
  RegionMetric metric() const override { return inner_.metric(); }
  std::string model_id() const override { return inner_.model_id(); }
  EmbedResult<std::vector<Embedding>> embed_with_cancel(std::span<const std::string_view> texts,
                                                        const core::CancelToken* cancel) const override {
    // Arming happens inside the embed call, so the statement count starts at this page and earlier
    // pages commit undisturbed. The equality test arms once: later calls have moved the counter
    // past the chosen number.
    if (++calls_ == fail_on_call_) fail_memory_statement_at(statement_);
    return inner_.embed_with_cancel(texts, cancel);
  }

 private:
  // Same model id, dimension and metric as mock(16), which is what lets a plain mock(16) resume a
  // migration this embedder started.
  MockEmbedder inner_{16, RegionMetric::Cosine};
  int fail_on_call_;
  long statement_;
  // Mutable because embed_with_cancel is const in the interface yet has to count its calls.
  mutable int calls_ = 0;
};

// The parameter picks the region: true runs a test against an encrypted region, false against a
// plaintext one, so each TEST_P runs twice.
class ReembedDb : public WriteDb, public ::testing::WithParamInterface<bool> {
 protected:
  bool sealed() const { return GetParam(); }
  std::string region() const { return sealed() ? "sealed" : "plain"; }
  // Rebuilds the table name from the shape: dim 16 in a sealed run gives
  // memory_atoms_d16_cosine_enc. A change of dimension therefore means a change of table.
  std::string table(int dim) const { return fmt::format("memory_atoms_d{}_cosine{}", dim, sealed() ? "_enc" : ""); }
  // The outer value() unwraps the query result and the next one the optional row, so the region
  // must already exist.
  std::int64_t region_id() { return select_region_row_by_name(conn(), region()).value().value().id; }

  // Every stored column but the vector (or the sealed content), by id.
  std::string atom_rows(int dim) {
    // A sealed row's blob changes whenever it is sealed again, so the comparison uses its key slot
    // and generation instead of its content.
    const std::string own = sealed() ? "key_slot, key_gen" : "CAST(payload AS TEXT), text_content";
    // The dimension chooses the table but is not printed, so a snapshot of the old table can be
    // compared as a string with one of the new table. Ordering by id keeps storage order out of
    // it.
    return rows(fmt::format("SELECT id, kind, {}, score, confidence, access_count, immutable, created_at, "
                            "accessed_at, expires_at FROM {} WHERE region_id = {} ORDER BY id",
                            own, table(dim), region_id()));
  }
  std::size_t atom_count(int dim) {
    // A failed query counts as zero, so a table that does not exist yet reads the same as one
    // without rows for this region.
    auto r = conn().query(fmt::format("SELECT id FROM {} WHERE region_id = {}", table(dim), region_id()));
    return r ? r->rows.size() : 0;
  }
  // The IV of each sealed row (its first 16 bytes), by id.
  std::vector<std::vector<std::uint8_t>> ivs(int dim) {
    std::vector<std::vector<std::uint8_t>> out;
    auto r = conn().query(fmt::format("SELECT sealed FROM {} WHERE region_id = {} ORDER BY id", table(dim), region_id()));
    for (const auto row : r->rows) {
      const auto b = row[0].as_bytes();
      // Copies the bytes out of the row, so the list outlives the query result. A blob must hold
      // at least 16 bytes.
      out.emplace_back(b.begin(), b.begin() + 16);
    }
    return out;
  }
  // Every key slot with its state, owner, generation and wrapped key.
  std::string slots() {
    std::string s;
    for (const database::AtomSlotView& v : store_slots())
      s += fmt::format("{} {} {} {}\n", static_cast<int>(v.state), v.atom_id, v.generation,
                       fmt::join(v.wrapped_key, ","));
    return s;
  }
  std::string idempotency() {
    return rows("SELECT region_id, kind, key_mac, request_mac, atom_id FROM memory_idempotency ORDER BY atom_id");
  }
  std::string metadata() { return rows(fmt::format("SELECT CAST(metadata AS TEXT) FROM memory_regions WHERE id = {}", region_id())); }
};

TEST_P(ReembedDb, MovesAtomsToTheNewModelKeepingWhatIsBoundToThem) {
  const std::int64_t a = remember_ok(region(), atom("alpha beta"));
  NewAtom rich = atom("gamma delta", "fact");
  // The optional columns get distinctive values here, so a move that reset one of them to its
  // default would show up in atom_rows.
  rich.payload = json(R"({"k":[1,2],"s":"x"})");
  // One hour ahead in microseconds, so the atom does not expire while the test runs.
  rich.expires_at = now_micros() + 3'600'000'000;
  rich.score = 0.5f;
  rich.confidence = 0.25f;
  rich.immutable = true;
  const std::int64_t b = remember_ok(region(), rich);
  const std::int64_t d = remember_ok(region(), atom("derived words"), {a});
  auto keyed = remember_if_absent_keyed(*engine_, region(), atom("keyed text"), {}, nullptr, "key-1");
  ASSERT_TRUE(keyed) << error_text(keyed);
  ASSERT_TRUE(link(*engine_, region(), a, b, 0.5f, EdgeKind::Causes, nullptr));

  // These snapshots have to be taken before the migration, which empties the old table and reseals
  // the blobs.
  const std::string rows_before = atom_rows(8);
  const std::string edges_before = edges();
  const std::string bindings_before = idempotency();
  const std::string slots_before = slots();
  const auto ivs_before = sealed() ? ivs(8) : std::vector<std::vector<std::uint8_t>>{};

  // The name is passed in another case than the stored one, so this also covers name folding in
  // reembed_region.
  auto report = reembed_region(*engine_, sealed() ? "SEALED" : "Plain", mock(16));
  ASSERT_TRUE(report) << error_text(report);
  EXPECT_EQ(report->model_id, MockEmbedder::kModelId);
  // Atoms a, b and d plus the keyed one.
  EXPECT_EQ(report->atoms_migrated, 4u);
  // The rebuild is reported for the plaintext region and not for the sealed one.
  EXPECT_EQ(report->ann_rebuilt, !sealed());
  EXPECT_EQ(report->similarity_edges_rewoven, 0u);
  EXPECT_EQ(report->similarity_edges_cleared, 0u);

  // Every atom moved with its id and its other columns; nothing is left behind.
  EXPECT_EQ(atom_rows(16), rows_before);
  EXPECT_EQ(atom_count(8), 0u);
  EXPECT_EQ(edges(), edges_before);
  EXPECT_EQ(idempotency(), bindings_before);
  // The mock reports the same model id at either dimension, so the change from 8 to 16 is enough
  // to start a migration.
  EXPECT_EQ(rows(fmt::format("SELECT embedding_dim, model_id FROM memory_regions WHERE id = {}", region_id())),
            "Integer(16) Text(\"mock-fnv1a-bow-v1\")\n");
  // The progress mark lives in the metadata column while a migration runs; a finished one must
  // leave the column as it was, here NULL.
  EXPECT_EQ(metadata(), "Null\n");
  if (sealed()) {
    // Same slots, generations and keys; every blob sealed afresh.
    EXPECT_EQ(slots(), slots_before);
    const auto ivs_after = ivs(16);
    ASSERT_EQ(ivs_after.size(), ivs_before.size());
    for (std::size_t i = 0; i < ivs_after.size(); ++i) EXPECT_NE(ivs_after[i], ivs_before[i]) << i;
  }

  // The region works under its new model: texts read back, the binding
  // replays, new atoms go to the new table.
  EXPECT_EQ(handle(region()).dim, 16);
  EXPECT_EQ(text_of(region(), b), "gamma delta");
  EXPECT_EQ(text_of(region(), d), "derived words");
  auto replay = remember_if_absent_keyed(*engine_, region(), atom("keyed text"), {}, nullptr, "key-1");
  ASSERT_TRUE(replay) << error_text(replay);
  // The false says that no new atom was stored: the key still resolves to the id it was bound to
  // before the move.
  EXPECT_EQ(*replay, (RememberOutcome{keyed->id, false}));
  remember_ok(region(), atom("after the move"));
  // Four migrated atoms and the one just added; the replay contributed none.
  EXPECT_EQ(atom_count(16), 5u);

  // Asked again with the same embedder there is nothing to do.
  auto again = reembed_region(*engine_, region(), mock(16));
  ASSERT_TRUE(again) << error_text(again);
  EXPECT_EQ(again->atoms_migrated, 0u);
  EXPECT_FALSE(again->ann_rebuilt);
}

TEST_P(ReembedDb, InterruptedMigrationResumesWithTheSameEmbedderOnly) {
  std::vector<NewAtom> batch;
  // One page of 256 atoms and a remainder of 4, so the migration needs a second embed call.
  for (int i = 0; i < 260; ++i) batch.push_back(atom(fmt::format("word{} common", i)));
  auto ids = remember_batch(*engine_, region(), batch);
  ASSERT_TRUE(ids) << error_text(ids);
  const std::string rows_before = atom_rows(8);
  const std::string slots_before = slots();

  // The second page fails inside its transaction (after the region check,
  // the mark read, BEGIN and, when sealed, the batch's key read).
  auto failed = reembed_region(*engine_, region(), std::make_shared<FaultingEmbedder>(2, 4));
  ASSERT_FALSE(failed);
  EXPECT_NE(failed.error().text().find("injected memory statement failure"), std::string::npos);
  // The fifth statement failed and was followed by the ROLLBACK alone.
  EXPECT_EQ(memory_statements_seen(), 6);
  // Disarms the fault, so that the statements below run normally.
  fail_memory_statement_at(-1);
  auto mark = read_reembed_mark(conn(), region_id());
  ASSERT_TRUE(mark && *mark) << error_text(mark);
  EXPECT_EQ((*mark)->phase, ReembedPhase::Vectors);
  // The mark holds the id of the last atom in the last committed page: index 255 closes the first
  // page of 256. The second page was rolled back and did not advance it.
  EXPECT_EQ((*mark)->done_through, (*ids)[255]);
  EXPECT_EQ(atom_count(16), 256u);
  EXPECT_EQ(atom_count(8), 4u);

  // The region is fenced until the migration finishes.
  EXPECT_EQ(error_text(remember(*engine_, region(), atom("more"), {}, nullptr)),
            fmt::format("region '{}' stopped during re-embedding to 'mock-fnv1a-bow-v1'; resume reembed_region "
                        "before using it",
                        region()));
  // Dimension and metric equal those in the mark; the differing model id is enough for the
  // refusal.
  EXPECT_EQ(error_text(reembed_region(*engine_, region(), model("other", 16))),
            fmt::format("region '{}' is part-way through a re-embed to model 'mock-fnv1a-bow-v1' (16 dim, cosine); "
                        "finish that one before starting another",
                        region()));

  auto resumed = reembed_region(*engine_, region(), mock(16));
  ASSERT_TRUE(resumed) << error_text(resumed);
  // Counts the atoms of this run alone: 260 less the 256 already moved.
  EXPECT_EQ(resumed->atoms_migrated, 4u);
  EXPECT_EQ(atom_rows(16), rows_before);
  EXPECT_EQ(atom_count(8), 0u);
  EXPECT_EQ(metadata(), "Null\n");
  if (sealed()) { EXPECT_EQ(slots(), slots_before); }
  EXPECT_EQ(text_of(region(), (*ids)[259]), "word259 common");
}

// Ids far apart, and ids past the id sequence's next value: pages still hold
// the region's next 256 atoms, and every atom is migrated.
TEST_P(ReembedDb, AtomsFarApartAndPastTheIdSequenceAreAllMigrated) {
  std::vector<std::int64_t> ids;
  for (int round = 0; round < 3; ++round) {
    std::vector<NewAtom> batch;
    for (int i = 0; i < 200; ++i) batch.push_back(atom(fmt::format("round{} word{}", round, i)));
    auto got = remember_batch(*engine_, region(), batch);
    ASSERT_TRUE(got) << error_text(got);
    ids.insert(ids.end(), got->begin(), got->end());
    // Pushes the sequence on by one, two and then three million after the rounds, so the three
    // groups of 200 ids lie far apart.
    ASSERT_TRUE(conn().execute(fmt::format("UPDATE memory_meta SET value = value + {} WHERE key = 'next_atom_id'",
                                           1'000'000 * (round + 1))));
  }
  // Sets the next id back into the third round. The last 150 atoms, ids[450] to ids[599], now lie
  // at or past it, and a migration bounded by the sequence would leave them behind.
  ASSERT_TRUE(conn().execute(fmt::format("UPDATE memory_meta SET value = {} WHERE key = 'next_atom_id'", ids[450])));

  ASSERT_FALSE(reembed_region(*engine_, region(), std::make_shared<FaultingEmbedder>(2, 4)));
  fail_memory_statement_at(-1);
  auto mark = read_reembed_mark(conn(), region_id());
  ASSERT_TRUE(mark && *mark) << error_text(mark);
  // The first page spans the first gap: 200 atoms of round 0 and 56 of round 1, ending at index
  // 255.
  EXPECT_EQ((*mark)->done_through, ids[255]);

  auto resumed = reembed_region(*engine_, region(), mock(16));
  ASSERT_TRUE(resumed) << error_text(resumed);
  // 600 less the first 256, which makes one more full page and a last one of 88.
  EXPECT_EQ(resumed->atoms_migrated, 344u);
  EXPECT_EQ(atom_count(16), 600u);
  EXPECT_EQ(atom_count(8), 0u);
  EXPECT_EQ(text_of(region(), ids[599]), "round2 word199");
}

TEST_P(ReembedDb, AtomsWithoutTextAreRefusedAndNothingChanges) {
  remember_ok(region(), atom("has text"));
  NewAtom bare = atom("");
  // A vector given by the caller is what lets an atom without text be stored; its 8 floats match
  // the region's dimension.
  bare.embedding = std::vector<float>(8, 1.0f);
  remember_ok(region(), bare);
  // Metadata of the region's own shows whether a refused run wrote a mark or cleared the column.
  // The doubled braces are fmt escapes for single ones.
  ASSERT_TRUE(conn().execute(fmt::format(
      "UPDATE memory_regions SET metadata = CAST('{{\"owner\":1}}' AS JSONB) WHERE id = {}", region_id())));
  const std::string rows_before = atom_rows(8);

  EXPECT_EQ(error_text(reembed_region(*engine_, region(), mock(16))),
            fmt::format("region '{}' has 1 atom(s) stored with a vector but no text, so no new vector can be computed "
                        "for them; re-embedding would leave them on the old model's vectors while reporting the "
                        "region converted",
                        region()));
  EXPECT_EQ(metadata(), "Text(\"{\\\"owner\\\":1}\")\n");
  EXPECT_EQ(atom_rows(8), rows_before);
  EXPECT_EQ(atom_count(16), 0u);
  // No mark was left, so the region is not fenced and still takes writes.
  remember_ok(region(), atom("still usable"));
}

TEST_P(ReembedDb, SameShapeRewritesAtomsInPlace) {
  const std::int64_t a = remember_ok(region(), atom("alpha beta"));
  const std::string vector_sql = fmt::format("SELECT embedding FROM {} WHERE id = {}", table(8), a);
  // A sealed region has no vector column to compare, so its IVs serve as the evidence that the row
  // was rewritten.
  const std::string vector_before = sealed() ? "" : rows(vector_sql);
  const std::string rows_before = atom_rows(8);
  const std::string slots_before = slots();
  const auto ivs_before = sealed() ? ivs(8) : std::vector<std::vector<std::uint8_t>>{};

  // Dimension and metric stay the same, so source and target are one table. The padded id also
  // checks that the stored and reported model ids are trimmed.
  auto report = reembed_region(*engine_, region(), model("  next-model  "));
  ASSERT_TRUE(report) << error_text(report);
  EXPECT_EQ(report->model_id, "next-model");
  EXPECT_EQ(report->atoms_migrated, 1u);
  EXPECT_EQ(atom_rows(8), rows_before);
  EXPECT_EQ(rows(fmt::format("SELECT model_id FROM memory_regions WHERE id = {}", region_id())),
            "Text(\"next-model\")\n");
  EXPECT_EQ(*handle(region()).model_id, "next-model");
  EXPECT_EQ(text_of(region(), a), "alpha beta");
  if (sealed()) {
    EXPECT_EQ(slots(), slots_before);
    EXPECT_NE(ivs(8), ivs_before);
  } else {
    // Works because the embedder for the new model id yields another vector for the same text.
    EXPECT_NE(rows(vector_sql), vector_before);
  }
}

// Bool() yields false and true, and the lambda turns them into the test name suffixes Plain and
// Sealed.
INSTANTIATE_TEST_SUITE_P(Modes, ReembedDb, ::testing::Bool(),
                         [](const ::testing::TestParamInfo<bool>& p) { return p.param ? "Sealed" : "Plain"; });

}  // namespace
}  // namespace quorvel::mem::testing
