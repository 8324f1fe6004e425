// DROP TABLE, DROP INDEX, TRUNCATE and views.
#include <gtest/gtest.h>

#include <string>

#include "ddl_fixture.h"
#include "sql/catalog/catalog_records.h"
#include "sql/ddl/views.h"

namespace quorvel::sql::ddl_test {
namespace {

// Runs DROP, TRUNCATE and view statements against a real database and checks the outcome in two
// places: the schema held in memory and the stored trees. Every test builds its own DdlDb, so no
// state passes between them. Statements expected to succeed go through ok, and err gives the error
// text, which is compared word for word. Where a change must outlast the session, the test calls
// reopen and looks again, since a stale record would show up only then.
TEST(DropTable, RemovesTreesRecordAndCacheEntry) {
  DdlDb db;
  db.ok("CREATE TABLE t (id INTEGER PRIMARY KEY, a TEXT, UNIQUE (a))");
  db.ok("CREATE INDEX ia ON t (a)");
  db.ok("DROP TABLE T");
  EXPECT_EQ(db.table("t"), nullptr);
  // An index tree is named __idx_, the table, an underscore and the index name. The unnamed UNIQUE
  // constraint yields index __uq_t_0, hence the three underscores in a row.
  for (const char* tree : {"t", "__idx_t___uq_t_0", "__idx_t_ia"}) EXPECT_FALSE(db.tree_exists(tree)) << tree;
  db.reopen();
  EXPECT_EQ(db.table("t"), nullptr);
  // Taking the name again fails if any record or tree of the old table is left.
  db.ok("CREATE TABLE t (id INTEGER PRIMARY KEY)");
}

TEST(DropTable, RemovesTheTablesTriggers) {
  DdlDb db;
  db.ok("CREATE TABLE t (id INTEGER PRIMARY KEY)");
  TriggerDef trig;
  trig.name = "Audit";
  trig.table = "t";
  trig.events = {TriggerEvent::insert()};
  trig.body_sql = "SELECT 1";
  {
    // The trigger is written straight to the catalog, and the block ends the transaction's scope
    // before the database is reopened.
    auto w = db.core().begin_write();
    ASSERT_TRUE(w) << w.error().text();
    ASSERT_OK(persist_trigger_def(**w, trig));
    ASSERT_TRUE(txn::WriteTxn::commit(std::move(*w)));
  }
  // persist_trigger_def receives the transaction but not the schema, so the trigger appears in the
  // schema only once it is loaded again.
  db.reopen();
  ASSERT_EQ(db.schema().table_triggers("t").size(), 1u);
  db.ok("DROP TABLE t");
  EXPECT_TRUE(db.schema().table_triggers("t").empty());
  // The second reopen proves that the stored record went too, not just the entry in memory.
  db.reopen();
  EXPECT_TRUE(db.schema().table_triggers("t").empty());
}

TEST(DropTable, Refusals) {
  DdlDb db;
  db.ok("CREATE TABLE p (id INTEGER PRIMARY KEY)");
  db.ok("CREATE TABLE c (id INTEGER PRIMARY KEY, pid INTEGER REFERENCES p(id))");
  db.ok("CREATE TABLE self (id INTEGER PRIMARY KEY, up INTEGER REFERENCES self(id))");
  db.ok("CREATE VIEW v AS SELECT 1");
  db.ok("DROP TABLE IF EXISTS nothing");
  EXPECT_EQ(db.err("DROP TABLE Nothing"), "table 'Nothing' not found");
  EXPECT_EQ(db.err("DROP TABLE v"), "table 'v' not found");
  // The name is typed as P but reported as p, while a table that is not found is quoted as typed.
  EXPECT_EQ(db.err("DROP TABLE P"),
            "FOREIGN KEY constraint violated: cannot drop table 'p': referenced by foreign key in 'c'");
  EXPECT_NE(db.table("p"), nullptr);
  // A foreign key from a table to itself does not block its drop.
  db.ok("DROP TABLE self");
  // Order matters here: p can go only after c, which references it.
  db.ok("DROP TABLE c");
  db.ok("DROP TABLE p");
}

TEST(DropIndex, RefusesIndexesThatConstraintsNeed) {
  DdlDb db;
  db.ok("CREATE TABLE p (k TEXT COLLATE NOCASE PRIMARY KEY, code INTEGER, UNIQUE (code))");
  db.ok("CREATE TABLE c (id INTEGER PRIMARY KEY, pk TEXT REFERENCES p(k))");
  EXPECT_EQ(db.err("DROP INDEX nope"), "index 'nope' not found");
  db.ok("DROP INDEX IF EXISTS nope");
  EXPECT_EQ(db.err("DROP INDEX __pk_p"),
            "unsupported: cannot drop index '__pk_p': required to enforce the primary key of 'p'");
  EXPECT_EQ(db.err("DROP INDEX __fk_c_0"),
            "unsupported: cannot drop index '__fk_c_0': required to enforce a foreign key on 'c'");
  // This reference to p(code) is what the refusal below cites for __uq_p_0.
  db.ok("CREATE TABLE r (id INTEGER PRIMARY KEY, code INTEGER REFERENCES p(code))");
  EXPECT_EQ(db.err("DROP INDEX __uq_p_0"),
            "unsupported: cannot drop index '__uq_p_0': required by a reference to 'p'");

  // A second, identical index lets the first one go.
  db.ok("CREATE INDEX fk_copy ON c (pk COLLATE NOCASE)");
  db.ok("DROP INDEX __FK_C_0");
  EXPECT_EQ(db.table("c")->find_index("__fk_c_0"), nullptr);
  EXPECT_FALSE(db.tree_exists("__idx_c___fk_c_0"));
  db.reopen();
  // What remains is fk_copy; the INTEGER primary key of c has no index entry of its own.
  EXPECT_EQ(db.table("c")->indexes().size(), 1u);
}

TEST(Truncate, EmptiesListedTablesAndCountsRows) {
  DdlDb db;
  db.ok("CREATE TABLE a (id INTEGER PRIMARY KEY, x TEXT)");
  db.ok("CREATE INDEX ax ON a (x)");
  db.ok("CREATE TABLE b (id INTEGER PRIMARY KEY, aid INTEGER REFERENCES a(id))");
  db.put_rows("a", {{Value::integer(1), Value::text("p")}, {Value::integer(2), Value::text("q")}});
  db.put_rows("b", {{Value::integer(7), Value::integer(1)}});

  EXPECT_EQ(db.err("TRUNCATE a"),
            "FOREIGN KEY constraint violated: cannot truncate table 'a': referenced by foreign key in 'b'");
  // The missing name comes second, yet b keeps its row: a failing list empties nothing.
  EXPECT_EQ(db.err("TRUNCATE b, nope"), "table 'nope' not found");
  EXPECT_EQ(db.tree_entries("b"), 1u);

  // Listing b along with a lifts the refusal above, even though a is named first.
  auto r = db.exec("TRUNCATE a, b");
  ASSERT_TRUE(r) << r.error().text();
  // Two rows of a plus one of b make 3; index entries are not counted.
  EXPECT_EQ(r->affected(), 3u);
  EXPECT_EQ(db.tree_entries("a"), 0u);
  EXPECT_EQ(db.tree_entries("__idx_a_ax"), 0u);
  EXPECT_EQ(db.tree_entries("__idx_b___fk_b_0"), 0u);
  EXPECT_NE(db.table("a"), nullptr);
}

TEST(Views, CreateReplaceAndDrop) {
  DdlDb db;
  db.ok("CREATE TABLE t (id INTEGER PRIMARY KEY)");
  db.ok("CREATE VIEW Abc (x) AS SELECT id FROM t");
  ASSERT_NE(db.schema().lookup_view("abc"), nullptr);
  EXPECT_EQ(db.schema().lookup_view("abc")->column_aliases, std::vector<std::string>{"x"});
  struct Case {
    const char* sql;
    const char* want;
  } cases[] = {
      {"CREATE VIEW T AS SELECT 1", "table 'T' already exists"},
      {"CREATE VIEW ABC AS SELECT 2", "view 'abc' already exists"},
      {"DROP VIEW nope", "view 'nope' not found"},
  };
  // The clash with a table quotes the name as typed, T, whereas the clash with a view gives it in
  // lower case, abc.
  for (const Case& c : cases) EXPECT_EQ(db.err(c.sql), c.want) << c.sql;

  // Bodies the front end would refuse, straight to the executor.
  auto w = db.core().begin_write();
  ASSERT_TRUE(w) << w.error().text();
  CreateViewStmt bad{"w", "INSERT INTO t VALUES (1)", {}, false, false};
  auto r = execute_create_view(**w, db.schema(), bad);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().text(), "parse error: view body must be a SELECT statement");
  // The last flag lets an existing name pass. This body could not be parsed, so success also shows
  // that the name is checked before the body.
  CreateViewStmt kept{"abc", "SELECT nonsense FROM", {}, false, true};
  EXPECT_TRUE(execute_create_view(**w, db.schema(), kept));
  // Ends the write transaction without a commit before the statements below begin their own.
  w->reset();
  EXPECT_EQ(db.schema().lookup_view("abc")->sql, "SELECT id FROM t");
  db.ok("CREATE OR REPLACE VIEW abc AS SELECT 2");
  db.ok("CREATE VIEW on_missing AS SELECT * FROM missing_table");
  db.reopen();
  ASSERT_NE(db.schema().lookup_view("abc"), nullptr);
  EXPECT_EQ(db.schema().lookup_view("abc")->sql, "SELECT 2");
  // Replacing the view drops the old alias list (x) along with the old body.
  EXPECT_TRUE(db.schema().lookup_view("abc")->column_aliases.empty());
  db.ok("DROP VIEW ABC");
  db.ok("DROP VIEW IF EXISTS abc");
  EXPECT_EQ(db.schema().lookup_view("abc"), nullptr);
}

// A query could name neither of two columns that differ only in letter
// case (the name is ambiguous), so a view refuses them as a table does.
TEST(Views, RefuseColumnsOfOneNameInAnyCase) {
  DdlDb db;
  db.ok("CREATE TABLE t (id INTEGER PRIMARY KEY, n TEXT)");
  db.ok("CREATE TABLE u (id INTEGER PRIMARY KEY)");
  db.ok("CREATE VIEW keep AS SELECT 1 AS a");
  // The message names the later of the two clashing columns. Names from the SELECT list keep their
  // spelling (ID, Id), while those from the view's alias list come out in lower case, so ("a",
  // "A") reports a. In the (N) case the alias replaces id, leaving n twice.
  const std::pair<const char*, const char*> refused[] = {
      {"CREATE VIEW v AS SELECT 1 AS \"A\", 2 AS \"a\"", "duplicate column: a"},
      {"CREATE VIEW v AS SELECT id, n AS ID FROM t", "duplicate column: ID"},
      {"CREATE VIEW v (x, X) AS SELECT id, n FROM t", "duplicate column: x"},
      // An alias meets a column the aliases leave with its own name.
      {"CREATE VIEW v (N) AS SELECT id, n FROM t", "duplicate column: n"},
      {"CREATE VIEW v AS SELECT * FROM (SELECT id, n AS \"Id\" FROM t) d", "duplicate column: Id"},
      // Aliases alone, over a body whose columns are not known yet.
      {"CREATE VIEW v (\"a\", \"A\") AS SELECT * FROM missing_table", "duplicate column: a"},
      {"CREATE OR REPLACE VIEW keep AS SELECT 1 AS \"B\", 2 AS b", "duplicate column: b"},
      {"CREATE MATERIALIZED VIEW m AS SELECT 1 AS \"A\", 2 AS \"a\"", "duplicate column: a"},
  };
  for (const auto& [sql, want] : refused) EXPECT_EQ(db.err(sql), want) << sql;
  EXPECT_EQ(db.schema().lookup_view("v"), nullptr);
  // A refused OR REPLACE must leave the earlier definition in place.
  EXPECT_EQ(db.schema().lookup_view("keep")->sql, "SELECT 1 AS a");
  // Distinct names: qualified join columns, aliases that rename a clash away,
  // a body that does not exist yet.
  for (const char* sql : {"CREATE VIEW v1 AS SELECT * FROM t JOIN u ON t.id = u.id",
                          "CREATE VIEW v2 (a, b) AS SELECT id, n AS id FROM t",
                          "CREATE VIEW v3 AS SELECT * FROM missing_table"}) {
    db.ok(sql);
  }
}

}  // namespace
}  // namespace quorvel::sql::ddl_test
