// Relation-name checks and the snapshot collector of index entries.
#include <gtest/gtest.h>

#include "ddl_fixture.h"
#include "sql/ddl/create_table.h"
#include "sql/ddl/index_build.h"
#include "sql/parser/parse.h"
#include "sql/ddl/relation_names.h"

namespace quorvel::sql::ddl_test {
namespace {

TEST(RelationNames, TablesMatviewsAndMappedNamesAreOneNamespace) {
  DdlDb db;
  db.ok("CREATE TABLE Foo (id INTEGER PRIMARY KEY)");
  db.ok("CREATE VIEW baz AS SELECT 1");
  SchemaCache& cache = db.schema();
  // The materialized view and the mapped name are put straight into the cache, with no statement
  // run for them, so the check is tested on cache contents alone.
  cache.put_matview(MatviewDef{"bar", "SELECT 1", "bar", 0, true});
  cache.map_name("tmp", "__temp_1_tmp");
  for (const char* n : {"foo", "FOO", "bar", "Bar", "tmp"}) EXPECT_TRUE(relation_name_in_use(cache, n)) << n;
  // The plain view baz exists, yet this check does not count it as a name in use.
  for (const char* n : {"baz", "nothing"}) EXPECT_FALSE(relation_name_in_use(cache, n)) << n;
  // A CREATE TABLE over a materialized view's name is refused like a table's.
  auto st = parse_statement("CREATE TABLE BAR (id INTEGER PRIMARY KEY)", false);
  ASSERT_TRUE(st) << st.error().text();
  auto w = db.core().begin_write();
  ASSERT_TRUE(w) << w.error().text();
  auto r = execute_create_table(**w, cache, st->get_if<Statement::CreateTable>()->stmt);
  ASSERT_FALSE(r);
  // The message repeats the name as typed, BAR, although the cache entry is bar.
  EXPECT_EQ(r.error().text(), "table 'BAR' already exists");
}

// The read-snapshot collector sees committed rows only, the in-transaction
// one also the transaction's own.
TEST(RelationNames, SnapshotAndTransactionCollectorsAgreeOnCommittedRows) {
  DdlDb db;
  db.ok("CREATE TABLE t (id INTEGER PRIMARY KEY, a TEXT)");
  // Row 2 has a NULL in the indexed column and still yields an entry, hence the 2 entries expected
  // from the snapshot.
  db.put_rows("t", {{Value::integer(1), Value::text("x")}, {Value::integer(2), Value::null()}});
  const TableSchema& t = *db.table("t");
  IndexDef def;
  def.name = "ia";
  // Part 1 is column a, counted from 0. The definition stays local and is never added to the
  // table, so the entries come from the collectors and not from a stored index.
  def.key_parts.push_back(IndexKeyPart::column_part(1));
  auto plan = build_secondary_index(t, def, nullptr);
  ASSERT_TRUE(plan) << plan.error().text();

  txn::ReadTxn snap = db.core().begin_read();
  auto from_snapshot = collect_index_entries_from_snapshot(*plan, snap, "t");
  ASSERT_TRUE(from_snapshot) << from_snapshot.error().text();
  EXPECT_EQ(from_snapshot->btree.size(), 2u);

  auto w = db.core().begin_write();
  ASSERT_TRUE(w) << w.error().text();
  // Row 3 is written but not committed, so only the collector running inside this transaction can
  // count it.
  ASSERT_OK(write_table_row(**w, t, std::vector<Value>{Value::integer(3), Value::text("z")}));
  auto in_txn = collect_index_entries_in_txn(*plan, **w, "t");
  ASSERT_TRUE(in_txn) << in_txn.error().text();
  EXPECT_EQ(in_txn->btree.size(), 3u);
  // The two committed rows must give equal entries at the same positions, which leaves the last
  // place for row 3.
  for (std::size_t i = 0; i < 2; ++i) EXPECT_EQ(in_txn->btree[i], from_snapshot->btree[i]);
}

}  // namespace
}  // namespace quorvel::sql::ddl_test
