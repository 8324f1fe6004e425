// CREATE INDEX: definitions, refusals, fills from existing rows and the
// unique check of a fill.
#include <fmt/format.h>
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "ddl_fixture.h"
#include "sql/catalog/internal_names.h"
#include "sql/ddl/create_index.h"
#include "sql/ddl/index_build.h"
#include "sql/parser/parse.h"
#include "sql/values/seams.h"

namespace quorvel::sql::ddl_test {
namespace {

// These tests run CREATE INDEX through the DdlDb fixture and check the outcome in up to three
// places: the exact error text, the definition in the schema, and the entries of the index's own
// tree. Two of them skip the SQL path and call build_index_def or build_secondary_index directly.
// Every test opens its own DdlDb, so no state passes between them. The table text below serves
// several tests, and its column order matters to them because definitions refer to columns by
// zero-based position: id is 0, a is 1, b is 2.
constexpr const char* kTable =
    "CREATE TABLE t (id INTEGER PRIMARY KEY, a TEXT, b INTEGER, iv INTERVAL, v VECTOR(3), j JSONB, "
    "g INTEGER GENERATED ALWAYS AS (b + 1) VIRTUAL)";

TEST(CreateIndex, Refusals) {
  DdlDb db;
  db.ok(kTable);
  // The mixed-case name is deliberate: a later case asks for "ix" and must collide with this
  // index, so names have to match regardless of case.
  db.ok("CREATE INDEX Ix ON t (a)");
  struct Case {
    const char* sql;
    const char* want;
  } cases[] = {
      {"CREATE INDEX i ON NoSuch (a)", "table 'NoSuch' not found"},
      {"CREATE INDEX ix ON t (b)", "index 'ix' already exists"},
      {"CREATE INDEX i ON t (zz)", "column 'zz' not found"},
      {"CREATE INDEX i ON t (g)", "unsupported: cannot CREATE INDEX on VIRTUAL generated column 'g'"},
      {"CREATE INDEX i ON t (iv COLLATE NOCASE)", "unsupported: collations are not supported by type INTERVAL"},
      {"CREATE INDEX i ON t USING gin (a)", "unsupported: GIN index requires a JSON or JSONB column"},
      {"CREATE INDEX i ON t USING fts (b)", "unsupported: FTS index requires a TEXT or TSVECTOR column, got INTEGER"},
      {"CREATE INDEX i ON t USING ann (a)", "unsupported: ANN index requires a VECTOR column, got TEXT"},
      {"CREATE UNIQUE INDEX i ON t USING gin (j)", "unsupported: UNIQUE not supported on inverted indexes"},
      {"CREATE INDEX i ON t USING gin (j, a)", "unsupported: inverted index requires exactly one column key"},
      {"CREATE INDEX i ON t USING ann (v) WITH (filters = 'b, v')",
       "unsupported: ANN filter column 'v' cannot also be the indexed vector column"},
      {"CREATE INDEX i ON t USING ann (v) WITH (filters = 'g')",
       "unsupported: ANN filter column 'g' cannot be a VIRTUAL generated column"},
      // Filter columns belong to ANN indexes only, whatever the method.
      {"CREATE INDEX i ON t (a) WITH (filters = a)",
       "unsupported: WITH (filters = ...) is only valid for USING ann indexes"},
      {"CREATE INDEX i ON t USING btree (b) WITH (filters = 'a, b')",
       "unsupported: WITH (filters = ...) is only valid for USING ann indexes"},
      {"CREATE INDEX i ON t USING gin (j) WITH (filters = 'a')",
       "unsupported: WITH (filters = ...) is only valid for USING ann indexes"},
      {"CREATE INDEX i ON t USING fts (a) WITH (config = 'simple', filters = 'b')",
       "unsupported: WITH (filters = ...) is only valid for USING ann indexes"},
      {"CREATE INDEX __i ON t (a)",
       "unsupported: index name '__i' is reserved: names beginning with \"__\" are for internal objects"},
  };
  // All cases run against the same database, so a statement that wrongly succeeded would also
  // disturb the cases after it and the count below.
  for (const Case& c : cases) EXPECT_EQ(db.err(c.sql), c.want) << c.sql;
  // The one index left is Ix, created before the loop.
  EXPECT_EQ(db.table("t")->indexes().size(), 1u);
  // Nearly every refused statement uses the name i on t, so this single lookup covers a tree left
  // behind by any of them.
  EXPECT_FALSE(db.tree_exists("__idx_t_i"));
}

TEST(CreateIndex, DefinitionsAsStored) {
  DdlDb db;
  db.ok(kTable);
  db.ok("CREATE TABLE u (id INTEGER PRIMARY KEY, a TEXT COLLATE RTRIM)");
  db.ok("CREATE INDEX ByA ON t (b COLLATE NOCASE, a)");
  // The filter list names b twice to show that a repeat is dropped.
  db.ok("CREATE INDEX ann_v ON t USING ann (v) WITH (metric = 'cosine', filters = 'b, b, a')");
  db.ok("CREATE INDEX ByA ON u (a)");  // index names are per table
  // Everything below is looked up after reopening, so it checks what was written to storage and
  // read back rather than what the CREATE statements left in memory.
  db.reopen();
  const TableSchema* t = db.table("t");
  ASSERT_NE(t, nullptr);
  // Lookup ignores case, while the stored name is the lower-case form: ByA is found as BYA and
  // reads back as bya.
  const IndexDef* by_a = t->find_index("BYA");
  ASSERT_NE(by_a, nullptr);
  EXPECT_EQ(by_a->name, "bya");
  ASSERT_EQ(by_a->key_parts.size(), 2u);
  // Key parts keep the order of the statement, not of the table: b (position 2) comes first, then
  // a.
  EXPECT_EQ(by_a->key_parts[0].column, 2);
  EXPECT_EQ(by_a->key_parts[0].collation, Collation::NoCase);
  EXPECT_EQ(by_a->key_parts[1].collation, Collation::Binary);
  const IndexDef* ann = t->find_index("ann_v");
  ASSERT_NE(ann, nullptr);
  EXPECT_EQ(ann->kind, IndexKind::Ann);
  EXPECT_EQ(ann->option, static_cast<std::uint8_t>(AnnMetric::Cosine));
  // 'b, b, a' becomes {2, 1}: the first mention of each column counts, and the order is that of
  // the list, not sorted by position.
  EXPECT_EQ(ann->ann_filter_cols, (std::vector<std::uint16_t>{2, 1}));
  EXPECT_TRUE(db.tree_exists("__idx_t_ann_v"));
  // A column without COLLATE keeps its own collation.
  EXPECT_EQ(db.table("u")->find_index("bya")->key_parts[0].collation, Collation::Rtrim);
}

// The checks of the index definition, made on the statement model directly.
TEST(CreateIndex, BuildIndexDefChecks) {
  DdlDb db;
  db.ok(kTable);
  const TableSchema& t = *db.table("t");
  CreateIndexStmt s;
  s.index_name = "i";
  s.table_name = "t";
  s.columns = {"b"};
  // No index method is set on this statement, so the filter list alone has to trigger the refusal.
  s.ann_filter_cols = {"a"};
  auto r = build_index_def(s, t, "i");
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().text(), "unsupported: WITH (filters = ...) is only valid for USING ann indexes");

  // Parsing supplies a real expression key, which is awkward to build by hand; the copy taken from
  // it is then varied only in its collation.
  auto parsed = parse_statement("CREATE INDEX i ON t ((b + 1))", false);
  ASSERT_TRUE(parsed) << parsed.error().text();
  CreateIndexStmt e = parsed->get_if<Statement::CreateIndex>()->stmt;
  e.collations = {Collation::NoCase};
  r = build_index_def(e, t, "i");
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().text(), "unsupported: expression index keys require BINARY collation");
  // The same statement passes once the collation is BINARY, which shows that the refusal above
  // came from the collation and not from the expression.
  e.collations = {Collation::Binary};
  r = build_index_def(e, t, "i");
  ASSERT_TRUE(r) << r.error().text();
  EXPECT_TRUE(r->key_parts[0].is_expression());
}

TEST(CreateIndex, FillsFromExistingRows) {
  DdlDb db;
  db.ok("CREATE TABLE t (id INTEGER PRIMARY KEY, a TEXT, b INTEGER)");
  // The rows hold a duplicate in a ("x" twice) and a NULL in b, which the entry counts and the
  // unique check below depend on.
  db.put_rows("t", {{Value::integer(1), Value::text("x"), Value::integer(10)},
                    {Value::integer(2), Value::text("y"), Value::null()},
                    {Value::integer(3), Value::text("x"), Value::integer(30)}});
  db.ok("CREATE INDEX ia ON t (a)");
  // Three entries for two distinct values: rows with equal keys each keep their own entry.
  EXPECT_EQ(db.tree_entries("__idx_t_ia"), 3u);
  db.ok("CREATE UNIQUE INDEX ub ON t (b)");
  // The row whose b is NULL is indexed too; leaving it out would give 2.
  EXPECT_EQ(db.tree_entries("__idx_t_ub"), 3u);

  // A unique index over duplicate keys fails and leaves nothing behind.
  EXPECT_EQ(db.err("CREATE UNIQUE INDEX ua ON t (a)"), "unique constraint violated on index 'ua'");
  EXPECT_EQ(db.table("t")->find_index("ua"), nullptr);
  EXPECT_FALSE(db.tree_exists("__idx_t_ua"));
  db.reopen();
  // Only ia and ub survive the reopen, so the failed ua was not stored either.
  EXPECT_EQ(db.table("t")->indexes().size(), 2u);
}

TEST(CreateIndex, PartialIndexSkipsRowsWhosePredicateIsNotTrue) {
  DdlDb db;
  db.ok("CREATE TABLE t (id INTEGER PRIMARY KEY, b INTEGER)");
  db.put_rows("t", {{Value::integer(1), Value::integer(10)},
                    {Value::integer(2), Value::null()},
                    {Value::integer(3), Value::integer(30)}});
  db.ok("CREATE INDEX big ON t (b) WHERE b > 15");
  // Of b = 10, NULL and 30, only 30 > 15 is true; 10 gives false and NULL gives unknown, and both
  // are skipped.
  EXPECT_EQ(db.tree_entries("__idx_t_big"), 1u);
  db.ok("CREATE INDEX none ON t (b) WHERE b > 100");
  // An index that matches no row still gets its tree, just an empty one.
  EXPECT_TRUE(db.tree_exists("__idx_t_none"));
  EXPECT_EQ(db.tree_entries("__idx_t_none"), 0u);
  db.reopen();
  EXPECT_EQ(db.table("t")->find_index("big")->predicate_sql, std::optional<std::string>("b > 15"));
}

TEST(CreateIndex, CancelledBuildStops) {
  DdlDb db;
  db.ok("CREATE TABLE t (id INTEGER PRIMARY KEY, b INTEGER)");
  const TableSchema& t = *db.table("t");
  IndexDef def;
  def.name = "i";
  def.key_parts.push_back(IndexKeyPart::column_part(1));
  core::CancelToken token;
  // Cancelling before the build starts keeps the test free of timing. The table has no rows, so
  // the build must notice the token even when there is nothing to walk.
  token.cancel();
  auto plan = build_secondary_index(t, def, &token);
  ASSERT_FALSE(plan);
  // Callers can recognise a cancellation by this flag; the text alone reads like a storage error.
  EXPECT_TRUE(plan.error().is_interrupted());
  EXPECT_EQ(plan.error().text(), "storage error: the operation was cancelled");
}

TEST(CreateIndex, GinIndexFillsTokenEntries) {
  DdlDb db;
  db.ok("CREATE TABLE d (id INTEGER PRIMARY KEY, j JSONB)");
  auto doc = text_to_jsonb(R"({"k": 1})");
  ASSERT_TRUE(doc) << doc.error().text();
  db.put_rows("d", {{Value::integer(1), *doc}, {Value::integer(2), Value::null()}});
  db.ok("CREATE INDEX gj ON d USING gin (j)");
  // One document with a key and a key/value pair; the NULL row adds nothing.
  EXPECT_GT(db.tree_entries("__idx_d_gj"), 0u);

  // A full-text index over existing rows gets one entry per distinct lexeme
  // and row; over no rows it is empty.
  db.ok("CREATE TABLE docs (id INTEGER PRIMARY KEY, body TEXT)");
  db.ok("CREATE INDEX fe ON docs USING fts (body)");
  EXPECT_EQ(db.tree_entries("__idx_docs_fe"), 0u);
  db.ok("CREATE TABLE docs2 (id INTEGER PRIMARY KEY, body TEXT)");
  db.put_rows("docs2", {{Value::integer(1), Value::text("cats chase cats")}, {Value::integer(2), Value::null()}});
  db.ok("CREATE INDEX fb ON docs2 USING fts (body)");
  // "cats chase cats" has two distinct lexemes, so the repeated word shares one entry, and the
  // NULL body adds none.
  EXPECT_EQ(db.tree_entries("__idx_docs2_fb"), 2u);
}

// A full-text index built over a table large enough for its rows to be
// tokenized on the pool while the walk goes on holds exactly the entries
// that inserting the rows into an indexed table writes; of two rows that
// cannot be indexed, the build reports the first and leaves no index.
TEST(CreateIndex, FullTextBuildOverManyRowsMatchesInsertedRows) {
  DdlDb db;
  std::vector<std::vector<Value>> rows;
  // This makes 25076 rows. Words such as cats recur in every text, while the id and the remainders
  // vary from row to row.
  for (std::int64_t id = 1; id <= 3 * 8192 + 500; ++id) {
    std::string text = fmt::format("doc {} cats {} running w{} catalog", id, id % 17, id % 101);
    if (id % 997 == 0) {
      for (int i = 0; i < 12; ++i) text += " cats";  // positions too many for a posting's own bytes
    }
    // Ids 3, 1003, 2003 and so on get a NULL body, so both ways of filling must also agree on rows
    // that add nothing.
    rows.push_back({Value::integer(id), id % 1000 == 3 ? Value() : Value::text(text)});
  }
  db.ok("CREATE TABLE built (id INTEGER PRIMARY KEY, body TEXT)");
  db.put_rows("built", rows);
  // Here the rows come first and the index is built over them; for live the index exists before
  // the rows arrive. That order is the whole difference between the two tables.
  db.ok("CREATE INDEX i ON built USING fts (body)");
  db.ok("CREATE TABLE live (id INTEGER PRIMARY KEY, body TEXT)");
  db.ok("CREATE INDEX i ON live USING fts (body)");
  db.put_rows("live", rows);
  const auto want = db.tree_contents(index_tree_name("live", "i"));
  // Each text has seven words, so more than six entries per row are expected even with the NULL
  // rows. Without this bound, two equally empty trees would pass the comparison below.
  EXPECT_GT(want.size(), 6u * rows.size());
  EXPECT_EQ(db.tree_contents(index_tree_name("built", "i")), want);

  // The two oversized words differ in length so that the message tells them apart: 70001 bytes is
  // the row at position 9000, the earlier one, although it is set second here.
  rows[20000][1] = Value::text("x " + std::string(70000, 'a'));
  rows[9000][1] = Value::text(std::string(70001, 'b'));
  db.ok("CREATE TABLE bad (id INTEGER PRIMARY KEY, body TEXT)");
  db.put_rows("bad", rows);
  EXPECT_EQ(db.err("CREATE INDEX i ON bad USING fts (body)"),
            "invalid value: FTS lexeme is 70001 bytes; the maximum is 65535");
  EXPECT_FALSE(db.tree_exists(index_tree_name("bad", "i")));
}

TEST(CreateIndex, IfNotExistsSkipsValidationAndRefreshesCache) {
  DdlDb db;
  db.ok("CREATE TABLE t (id INTEGER PRIMARY KEY, a TEXT)");
  db.ok("CREATE INDEX ia ON t (a)");
  const std::uint64_t before = db.schema().generation;
  // The name matches ia apart from case, so the statement succeeds without looking at its column,
  // which does not exist and would otherwise be refused.
  db.ok("CREATE INDEX IF NOT EXISTS IA ON t (no_such_column)");
  // The generation rises even though no index was added, so an unchanged index count does not mean
  // an unchanged generation.
  EXPECT_GT(db.schema().generation, before);
  EXPECT_EQ(db.table("t")->indexes().size(), 1u);
}

}  // namespace
}  // namespace quorvel::sql::ddl_test
