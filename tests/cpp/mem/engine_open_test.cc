// Opening the engine: the schema and its seeds, the refusal of an old schema,
// the sealed tables' cursor index, and the names of atom tables.
#include <gtest/gtest.h>

#include "mem/core/tables.h"
#include "mem_fixture.h"

namespace quorvel::mem {
namespace {

using testing::MemDb;
using testing::mock;

TEST_F(MemDb, OpenCreatesTheTablesAndASecondOpenKeepsTheCounters) {
  auto engine = open_engine();
  ASSERT_TRUE(engine);
  for (const char* t : {"memory_meta", "memory_regions", "memory_edges", "memory_similarity_policies",
                        "memory_similarity_edges", "memory_idempotency"})
    EXPECT_TRUE(conn().table_schema(t)) << t;
  EXPECT_EQ(meta("next_region_id"), 1);
  EXPECT_EQ(meta("next_atom_id"), 1);
  ASSERT_TRUE(engine->create_region("a", mock()));
  ASSERT_TRUE(engine->create_region("b", mock()));
  // Sets the counter to a value that opening would not produce, so a second open that seeded it
  // again would show up as 1 instead of 40.
  ok("UPDATE memory_meta SET value = 40 WHERE key = 'next_atom_id'");
  engine.reset();
  ASSERT_TRUE(open_engine());
  conn_.reset();
  // Two regions were created from a counter starting at 1, so the next id is 3 and must survive
  // the reopening.
  EXPECT_EQ(meta("next_region_id"), 3);
  EXPECT_EQ(meta("next_atom_id"), 40);
  // One row for each of the two counters: the second open added no duplicates.
  EXPECT_EQ(rows("SELECT COUNT(*) FROM memory_meta"), "Integer(2)\n");
}

TEST_F(MemDb, OpenRefusesAMemorySchemaWrittenBeforeRegionErasure) {
  // Builds the older table by hand before the first open. The engine has to notice its shape and
  // refuse, not carry on with it.
  ok("CREATE TABLE memory_regions (id INTEGER PRIMARY KEY, name TEXT UNIQUE NOT NULL, embedding_dim INTEGER NOT "
     "NULL, embedding_metric TEXT NOT NULL, model_id TEXT NOT NULL, created_at TIMESTAMP NOT NULL)");
  auto e = MemoryEngine::open(core_);
  ASSERT_FALSE(e);
  EXPECT_EQ(e.error().kind(), MemError::Kind::Invalid);
  EXPECT_EQ(e.error().text(),
            "incompatible memory schema (pre-region-erasure): recreate the database or export and reimport its "
            "memories");
  // What the script created before the check stays.
  conn_.reset();
  // The counter can be read, so memory_meta was created and seeded although the open failed. A
  // refused open does not leave the file as it was.
  EXPECT_EQ(meta("next_region_id"), 1);
}

TEST_F(MemDb, OpenRecreatesADroppedCursorIndexAndRefusesAReshapedOne) {
  {
    auto engine = open_engine();
    ASSERT_TRUE(engine->create_encrypted_region("vault", mock()));
  }
  const std::string table = "memory_atoms_d8_cosine_enc";
  // A missing index is repaired by the next open; the loop below shows that an index of the same
  // name with another shape is reported instead.
  ok("DROP INDEX memory_atoms_d8_cosine_enc_ri");
  ASSERT_TRUE(open_engine());
  conn_.reset();
  ASSERT_TRUE(conn().table_schema(table));
  EXPECT_NE(conn().table_schema(table)->find_index("memory_atoms_d8_cosine_enc_ri"), nullptr);

  // One way each to miss the required shape: columns swapped, id missing, a column too many, an
  // expression in place of id, and a predicate that leaves rows out.
  const char* shapes[] = {
      "(id, region_id)",
      "(region_id)",
      "(region_id, id, kind)",
      "(region_id, (id + 0))",
      "(region_id, id) WHERE id > 0",
  };
  for (const char* shape : shapes) {
    // A refused open leaves the wrong index in place, so each round has to drop the one from the
    // round before.
    ok("DROP INDEX memory_atoms_d8_cosine_enc_ri");
    ok(fmt::format("CREATE INDEX memory_atoms_d8_cosine_enc_ri ON {} {}", table, shape));
    auto e = MemoryEngine::open(core_);
    ASSERT_FALSE(e) << shape;
    EXPECT_EQ(e.error().text(),
              "atom cursor index 'memory_atoms_d8_cosine_enc_ri' must cover (region_id, id) without a predicate")
        << shape;
  }
  ok("DROP INDEX memory_atoms_d8_cosine_enc_ri");
  // Column names are compared without regard to case, so this index counts as the required one.
  ok(fmt::format("CREATE INDEX memory_atoms_d8_cosine_enc_ri ON {} (REGION_ID, ID)", table));
  EXPECT_TRUE(MemoryEngine::open(core_));
}

TEST_F(MemDb, AnEncryptedAtomTableWithoutKeyColumnsIsRefused) {
  auto engine = open_engine();
  // Dimension 8 with the L2 metric maps to this table name, so the region creation below meets a
  // table that already exists and has to check its columns.
  ok("CREATE TABLE memory_atoms_d8_l2_enc (id INTEGER PRIMARY KEY, region_id INTEGER NOT NULL, kind TEXT NOT NULL, "
     "sealed BLOB NOT NULL)");
  auto r = engine->create_encrypted_region("old", mock(8, RegionMetric::L2));
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().text(),
            "encrypted atoms table 'memory_atoms_d8_l2_enc' is missing key_slot/key_gen columns "
            "(pre-per-atom-erasure schema); recreate the database");
  // The creation rolled back: no row.
  EXPECT_EQ(rows("SELECT COUNT(*) FROM memory_regions WHERE name = 'old'"), "Integer(0)\n");
}

TEST(AtomTableNames, OnlyTheExactSealedFormIsRecognised) {
  EXPECT_EQ(atom_table_name(384, RegionMetric::Cosine, false), "memory_atoms_d384_cosine");
  EXPECT_EQ(atom_table_name(384, RegionMetric::Cosine, true), "memory_atoms_d384_cosine_enc");
  EXPECT_EQ(parse_sealed_atom_table_name("memory_atoms_d384_inner_enc"), RegionMetric::Inner);
  // The dimension is checked as a number only: 0 passes, 65535 is the highest accepted, and 65536
  // is refused below.
  EXPECT_EQ(parse_sealed_atom_table_name("memory_atoms_d0_l2_enc"), RegionMetric::L2);
  EXPECT_EQ(parse_sealed_atom_table_name("memory_atoms_d65535_cosine_enc"), RegionMetric::Cosine);
  // Near misses: no _enc suffix, a leading zero, a sign, a capital letter, dimensions out of range
  // or absent, an unknown metric, text after the suffix, and a missing separator. A looser parser
  // could take some other table for a sealed one.
  for (const char* name : {"memory_atoms_d384_cosine", "memory_atoms_d0384_cosine_enc", "memory_atoms_d+384_cosine_enc",
                           "memory_atoms_d384_Cosine_enc", "memory_atoms_d70000_l2_enc", "memory_atoms_d65536_l2_enc",
                           "memory_atoms_d_l2_enc", "memory_atoms_d384_dot_enc", "memory_atoms_d384_cosine_enc2",
                           "memory_atoms_d384cosine_enc", "memory_atoms_d_enc", ""})
    EXPECT_FALSE(parse_sealed_atom_table_name(name)) << name;
}

}  // namespace
}  // namespace quorvel::mem
