// REINDEX: rebuilding index trees, updating older table definitions, atomicity.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "ddl_fixture.h"
#include "sql/catalog/catalog_records.h"
#include "sql/ddl/reindex.h"

namespace quorvel::sql::ddl_test {
namespace {

// Rewrites a table's stored record (as an older version would have left it)
// and reopens so that the cache reads it.
template <class Edit>
void rewrite_record(DdlDb& db, std::string_view table, Edit&& edit) {
  // The edit works on a local Parts value and TableSchema::create turns it back into a schema, so
  // an edit that create refuses stops here, before anything is written. The ASSERT macros return
  // from this helper only; the calling test goes on after a failure.
  TableSchema::Parts parts = db.table(table)->parts();
  edit(parts);
  auto t = TableSchema::create(std::move(parts));
  ASSERT_OK(t);
  auto w = db.core().begin_write();
  ASSERT_TRUE(w);
  ASSERT_OK(persist_table_schema(**w, *t));
  ASSERT_TRUE(txn::WriteTxn::commit(std::move(*w)));
  db.reopen();
}

// Empties one index tree in a committed transaction of its own and leaves the table's rows alone.
// A count of 0 afterwards means that nothing has rebuilt the tree. The name is that of the stored
// tree, as in __idx_t_ia for index ia on table t.
void clear_tree(DdlDb& db, std::string_view tree) {
  auto w = db.core().begin_write();
  ASSERT_TRUE(w);
  ASSERT_TRUE((*w)->clear_table(tree));
  ASSERT_TRUE(txn::WriteTxn::commit(std::move(*w)));
}

TEST(Reindex, RebuildsEmptiedIndexTrees) {
  DdlDb db;
  db.ok("REINDEX");  // an empty catalog
  db.ok("CREATE TABLE t (id INTEGER PRIMARY KEY, a INTEGER, b INTEGER)");
  db.ok("CREATE INDEX ia ON t (a)");
  db.ok("CREATE INDEX ib ON t (b)");
  db.put_rows("t", {{I(1), I(10), I(100)}, {I(2), I(20), I(200)}});
  clear_tree(db, "__idx_t_ia");
  clear_tree(db, "__idx_t_ib");
  // The name is given in upper case, so the lookup must ignore case to find ia.
  db.ok("REINDEX INDEX IA");
  EXPECT_EQ(db.tree_entries("__idx_t_ia"), 2u);
  EXPECT_EQ(db.tree_entries("__idx_t_ib"), 0u);  // only the named index
  db.ok("REINDEX TABLE t");
  EXPECT_EQ(db.tree_entries("__idx_t_ib"), 2u);
  // REINDEX TABLE has just refilled this tree. Without emptying it again, the count of 2 below
  // would hold even if the plain REINDEX did nothing.
  clear_tree(db, "__idx_t_ib");
  db.ok("REINDEX");
  EXPECT_EQ(db.tree_entries("__idx_t_ib"), 2u);
  EXPECT_EQ(db.rows("SELECT id FROM t WHERE b = 200"), "2");
  EXPECT_EQ(db.err("REINDEX TABLE nope"), "table 'nope' not found");
  EXPECT_EQ(db.err("REINDEX INDEX nope"), "index 'nope' not found");
  // A bare name that matches neither a table nor an index is reported as a missing table.
  EXPECT_EQ(db.err("REINDEX nope"), "table 'nope' not found");
}

TEST(Reindex, TableGetsIntervalMarkersButAnIndexAloneDoesNot) {
  DdlDb db;
  db.ok("CREATE TABLE t (id INTEGER PRIMARY KEY, d INTERVAL)");
  db.ok("CREATE INDEX idx ON t (d)");
  // Column 1 is d. Its own marker and the copy in the index key part are both set back, because
  // both are checked after the rebuild.
  rewrite_record(db, "t", [](TableSchema::Parts& p) {
    p.columns[1].key_collation = Collation::Binary;
    p.indexes[0].key_parts[0].collation = Collation::Binary;
  });
  db.ok("REINDEX INDEX idx");
  EXPECT_EQ(db.table("t")->columns()[1].key_collation, Collation::Binary);
  db.ok("REINDEX t");
  // The reopen makes the next two checks read the stored record, so a marker changed only in the
  // cache would not pass.
  db.reopen();
  EXPECT_EQ(db.table("t")->columns()[1].key_collation, Collation::IntervalLength);
  EXPECT_EQ(db.table("t")->indexes()[0].key_parts[0].collation, Collation::IntervalLength);
}

TEST(Reindex, DuplicateKeysInAUniqueIndexRollEverythingBack) {
  DdlDb db;
  db.ok("CREATE TABLE a (id INTEGER PRIMARY KEY, b INTEGER)");
  db.ok("CREATE INDEX ab ON a (b)");
  db.ok("CREATE TABLE t (id INTEGER PRIMARY KEY, x INTEGER)");
  db.ok("CREATE INDEX tx ON t (x)");
  db.put_rows("a", {{I(1), I(7)}});
  // Both rows hold x = 5, which the index accepts while it is not yet unique. The record is
  // switched to unique only afterwards, so the conflict first shows during the rebuild.
  db.put_rows("t", {{I(1), I(5)}, {I(2), I(5)}});
  clear_tree(db, "__idx_a_ab");
  rewrite_record(db, "t", [](TableSchema::Parts& p) { p.indexes[0].unique = true; });
  // Tables go in name order: a is rebuilt before t fails, and is undone.
  EXPECT_EQ(db.err("REINDEX"), "unique constraint violated on index 'tx'");
  // The failed rebuild leaves tx with its 2 old entries. The tree of ab is back to 0, although a
  // has one row and its rebuild alone would have left 1.
  EXPECT_EQ(db.tree_entries("__idx_t_tx"), 2u);
  EXPECT_EQ(db.tree_entries("__idx_a_ab"), 0u);
  // A table name wins over an index of the same name.
  db.ok("CREATE TABLE ab (id INTEGER PRIMARY KEY)");
  // The new table ab has no index of its own, so this statement succeeds without touching the
  // index ab on table a. Only the INDEX form below reaches that one and brings its tree from 0 to
  // 1.
  db.ok("REINDEX ab");
  EXPECT_EQ(db.tree_entries("__idx_a_ab"), 0u);
  db.ok("REINDEX INDEX ab");
  EXPECT_EQ(db.tree_entries("__idx_a_ab"), 1u);
}

TEST(Reindex, CancellationUndoesTheWholeStatement) {
  DdlDb db;
  db.ok("CREATE TABLE t (id INTEGER PRIMARY KEY, d INTERVAL)");
  db.ok("CREATE INDEX idx ON t (d)");
  db.put_rows("t", {{I(1), Value::interval(0, 1, 0)}});
  rewrite_record(db, "t", [](TableSchema::Parts& p) { p.columns[1].key_collation = Collation::Binary; });
  // The transaction is opened by hand so that the cancel token is already set when the statement
  // starts, and so that its state can still be looked at after the failure.
  auto w = db.core().begin_write();
  ASSERT_TRUE(w);
  (*w)->cancel = std::make_shared<core::CancelToken>();
  (*w)->cancel->cancel();
  auto r = execute_reindex(**w, db.schema(), ReindexTarget{ReindexTarget::All{}});
  ASSERT_FALSE(r);
  EXPECT_TRUE(r.error().is_interrupted()) << r.error().text();
  EXPECT_EQ(db.table("t")->columns()[1].key_collation, Collation::Binary);
  (*w)->cancel.reset();
  // The count runs in the same open transaction, so it would see a tree left emptied or half
  // filled. The one entry of the single row must still be there.
  auto n = (*w)->table_entry_count("__idx_t_idx");
  ASSERT_TRUE(n);
  EXPECT_EQ(*n, 1u);
}

}  // namespace
}  // namespace quorvel::sql::ddl_test
