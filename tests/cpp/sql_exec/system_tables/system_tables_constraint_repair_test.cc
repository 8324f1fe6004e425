// The repair of missing constraint backing indexes at the next write: a
// catalog left without a collation-aware primary key's unique index or a
// foreign key's child-side index gets it, filled and persisted; a repair that
// cannot succeed leaves the database and the cache as they were.
#include <gtest/gtest.h>

#include "sql/catalog/catalog_records.h"
#include "sql/catalog/internal_names.h"
#include "sql/catalog/schema_cache.h"
#include "sql/session/session_state.h"
#include "sql_exec/join_fixture.h"
#include "txn/write_txn.h"

namespace quorvel::sql {
namespace {

class ConstraintRepair : public SqlConnFixture {
 protected:
  // Stores an edited definition of `table` as an older writer could have
  // left it, dropping the trees of the indexes it no longer lists.
  template <class Edit>
  void rewrite(std::string_view table, Edit&& edit) {
    auto before = conn_->table_schema(table);
    ASSERT_TRUE(before);
    TableSchema::Parts parts = before->parts();
    edit(parts);
    auto after = TableSchema::create(std::move(parts));
    ASSERT_TRUE(after);
    auto w = core_->begin_write();
    ASSERT_TRUE(w);
    ASSERT_TRUE(persist_table_schema(**w, *after));
    for (const IndexDef& ix : before->indexes()) {
      if (!after->find_index(ix.name)) { ASSERT_TRUE((*w)->drop_table(index_tree_name(before->name(), ix.name))); }
    }
    ASSERT_TRUE(txn::WriteTxn::commit(std::move(*w)));
    ASSERT_TRUE(conn_->refresh_schema());
  }
  std::vector<std::string> index_names(std::string_view table) {
    std::vector<std::string> out;
    if (auto t = conn_->table_schema(table)) {
      for (const IndexDef& ix : t->indexes()) out.push_back(ix.name);
    }
    return out;
  }
  const CatalogFindings& findings() { return conn_->session().schema().findings; }
};

TEST_F(ConstraintRepair, MissingPrimaryKeyIndexIsBuiltAtTheNextWrite) {
  ok("CREATE TABLE t (name TEXT COLLATE NOCASE PRIMARY KEY, v INTEGER)");
  ok("INSERT INTO t VALUES ('Alice', 1), ('bob', 2)");
  rewrite("t", [](TableSchema::Parts& p) { p.indexes.clear(); });
  ASSERT_EQ(index_names("t"), std::vector<std::string>{});
  ASSERT_EQ(findings().unbacked_primary_key, "t");
  // Reads leave the catalog alone.
  EXPECT_EQ(rows("SELECT COUNT(*) FROM t"), "Integer(2)\n");
  EXPECT_EQ(index_names("t"), std::vector<std::string>{});

  // A statement that fails after the repair takes the repair with it.
  EXPECT_EQ(rows("INSERT INTO t VALUES ('bob', 5)"), "error: duplicate primary key");
  EXPECT_EQ(index_names("t"), std::vector<std::string>{});
  EXPECT_EQ(findings().unbacked_primary_key, "t");

  ok("INSERT INTO t VALUES ('carol', 3)");
  EXPECT_EQ(index_names("t"), std::vector<std::string>{"__pk_t"});
  EXPECT_FALSE(findings().unbacked_primary_key);
  // Filled from the rows that were there.
  {
    auto w = core_->begin_write();
    ASSERT_TRUE(w);
    auto n = (*w)->table_entry_count(index_tree_name("t", "__pk_t"));
    ASSERT_TRUE(n);
    EXPECT_EQ(*n, 3u);
  }
  EXPECT_EQ(rows("INSERT INTO t VALUES ('ALICE', 9)"), "error: duplicate primary key");
  // Persisted: another connection reads the rewritten record.
  auto other = Connection::open(core_);
  ASSERT_TRUE(other);
  auto t = (*other)->table_schema("t");
  ASSERT_TRUE(t);
  ASSERT_EQ(t->indexes().size(), 1u);
  EXPECT_TRUE(t->indexes()[0].unique);
  EXPECT_EQ(t->indexes()[0].key_parts[0].collation, Collation::NoCase);
}

TEST_F(ConstraintRepair, RowsCollidingUnderTheDeclaredCollationUndoTheRepair) {
  ok("CREATE TABLE t (name TEXT PRIMARY KEY, v INTEGER)");
  ok("INSERT INTO t VALUES ('Alice', 1), ('ALICE', 2)");
  rewrite("t", [](TableSchema::Parts& p) { p.columns[0].key_collation = Collation::NoCase; });
  ASSERT_EQ(findings().unbacked_primary_key, "t");
  for (int attempt = 0; attempt < 2; ++attempt) {
    // A second attempt fails the same way: the first left no tree behind.
    EXPECT_EQ(rows("INSERT INTO t VALUES ('zed', 3)"),
              "error: unique constraint violated on index 'primary key of 't' under its declared collation'");
    EXPECT_EQ(index_names("t"), std::vector<std::string>{});
    EXPECT_EQ(findings().unbacked_primary_key, "t");
  }
  EXPECT_EQ(rows("SELECT COUNT(*) FROM t"), "Integer(2)\n");
}

TEST_F(ConstraintRepair, ForeignKeyIndexesAndMissingReferencedTables) {
  ok("CREATE TABLE p (id INTEGER PRIMARY KEY)");
  ok("CREATE TABLE c (id INTEGER PRIMARY KEY, a INTEGER REFERENCES p (id), "
     "b INTEGER CONSTRAINT fk_parent REFERENCES p (id))");
  ok("INSERT INTO p VALUES (1)");
  ok("INSERT INTO c VALUES (1, 1, 1)");
  const std::vector<std::string> built = index_names("c");
  ASSERT_EQ(built.size(), 2u);
  rewrite("c", [](TableSchema::Parts& p) { p.indexes.clear(); });
  ASSERT_EQ(findings().unbacked_foreign_key, "c");
  ok("INSERT INTO p VALUES (2)");
  EXPECT_EQ(index_names("c"), (std::vector<std::string>{"__fk_c_0", "__fk_c_fk_parent"}));
  EXPECT_FALSE(findings().unbacked_foreign_key);
  ok("DELETE FROM p WHERE id = 2");

  // A foreign key whose table is gone: every write refuses, nothing changes.
  rewrite("c", [](TableSchema::Parts& p) {
    p.indexes.clear();
    p.foreign_keys[1].foreign_table = "gone";
  });
  EXPECT_EQ(rows("INSERT INTO p VALUES (3)"), "error: table 'gone' not found");
  EXPECT_EQ(index_names("c"), std::vector<std::string>{});
  EXPECT_EQ(rows("SELECT COUNT(*) FROM p"), "Integer(1)\n");
}

}  // namespace
}  // namespace quorvel::sql
