// Materialized views: creation, refresh (plain and CONCURRENTLY) and drop.
#include <gtest/gtest.h>

#include <set>
#include <string>
#include <utility>
#include <vector>

#include <fmt/format.h>

#include "ddl_fixture.h"
#include "sql/catalog/catalog_records.h"
#include "sql/catalog/relation_reads.h"
#include "sql/ddl/matview.h"
#include "sql/ddl/matview_refresh.h"

namespace quorvel::sql::ddl_test {
namespace {

class MatviewTest : public ::testing::Test {
 protected:
  void SetUp() override {
    db.ok("CREATE TABLE src (id INTEGER PRIMARY KEY, name TEXT, score INTEGER)");
    db.put_rows("src", {{I(1), T("a"), I(10)}, {I(2), T("b"), I(20)}});
  }
  const MatviewDef* matview(std::string_view name) { return db.schema().get_matview(name); }
  DdlDb db;
};

TEST_F(MatviewTest, CreateStoresRowsInTheBackingTable) {
  db.ok("CREATE MATERIALIZED VIEW Mv AS SELECT id, name, score FROM src");
  db.reopen();
  const MatviewDef* mv = matview("mv");
  ASSERT_NE(mv, nullptr);
  EXPECT_TRUE(mv->populated);
  EXPECT_EQ(mv->backing_table, "mv");
  EXPECT_EQ(mv->select_sql, "SELECT id, name, score FROM src");
  const TableSchema* t = db.table("mv");
  ASSERT_NE(t, nullptr);
  EXPECT_EQ(t->primary_key(), std::vector<std::uint16_t>{0});
  EXPECT_FALSE(t->columns()[0].nullable);
  EXPECT_EQ(t->columns()[1].data_type.kind, ValueKind::Text);
  EXPECT_EQ(t->columns()[2].data_type.kind, ValueKind::Integer);
  EXPECT_EQ(db.rows("SELECT id, name, score FROM mv"), "1,a,10|2,b,20");
  // Writes to it are refused elsewhere; its name is taken here.
  EXPECT_EQ(db.err("CREATE MATERIALIZED VIEW mv AS SELECT id FROM src"),
            "unsupported: materialized view 'mv' already exists");
  db.ok("CREATE MATERIALIZED VIEW IF NOT EXISTS mv AS SELECT nothing FROM nowhere");
}

// With no row to take a type from, a column has the type its query gives (a
// column it names, a CAST, an operator's result); a refresh keeps the types.
TEST_F(MatviewTest, AnEmptyViewHasTheTypesItsQueryDeclares) {
  db.ok("CREATE MATERIALIZED VIEW e AS SELECT id, name, CAST(score AS REAL) AS r, score + 1 AS s FROM src "
        "WHERE score > 100");
  db.ok("CREATE MATERIALIZED VIEW f AS SELECT id, score + 1 AS s FROM src");
  db.ok("DELETE FROM src");
  db.ok("REFRESH MATERIALIZED VIEW f");
  auto kinds = [&](std::string_view name) {
    std::vector<ValueKind> out;
    for (const auto& c : db.table(name)->columns()) out.push_back(c.data_type.kind);
    return out;
  };
  EXPECT_EQ(kinds("e"), (std::vector{ValueKind::Integer, ValueKind::Text, ValueKind::Real, ValueKind::Integer}));
  EXPECT_EQ(kinds("f"), (std::vector{ValueKind::Integer, ValueKind::Integer}));
}

TEST_F(MatviewTest, CreateRefusals) {
  db.ok("CREATE VIEW v AS SELECT id FROM src");
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"CREATE MATERIALIZED VIEW src AS SELECT id FROM src", "unsupported: name 'src' already in use"},
      {"CREATE MATERIALIZED VIEW IF NOT EXISTS V AS SELECT id FROM src", "unsupported: name 'V' already in use"},
      {"CREATE MATERIALIZED VIEW m AS SELECT id, now() FROM src",
       "unsupported: non-deterministic function 'now' in matview definition"},
      {"CREATE MATERIALIZED VIEW m AS SELECT id FROM src WHERE score > random()",
       "unsupported: non-deterministic function 'random' in matview definition"},
      {"CREATE MATERIALIZED VIEW m AS SELECT id, name AS x, score AS X FROM src", "duplicate column: X"},
      {"CREATE MATERIALIZED VIEW m AS SELECT score % 2 AS k FROM src", "duplicate primary key"},
      {"CREATE MATERIALIZED VIEW _views AS SELECT id FROM src",
       "unsupported: table name '_views' is reserved for the catalog"},
  };
  for (const auto& [sql, expected] : cases) EXPECT_EQ(db.err(sql), expected) << sql;
  // Nothing of a failed view is left behind.
  EXPECT_EQ(matview("m"), nullptr);
  EXPECT_EQ(db.table("m"), nullptr);
  EXPECT_FALSE(db.tree_exists("m"));
  // WITH NO DATA stores no row, so repeated keys pass until the first refresh.
  db.ok("CREATE MATERIALIZED VIEW m AS SELECT score % 2 AS k FROM src WITH NO DATA");
  EXPECT_FALSE(matview("m")->populated);
  EXPECT_EQ(db.tree_entries("m"), 0u);
  EXPECT_EQ(db.err("REFRESH MATERIALIZED VIEW m"), "duplicate primary key");
  EXPECT_FALSE(matview("m")->populated);
}

TEST_F(MatviewTest, CollatedFirstColumnGetsAUniqueBackingIndex) {
  db.ok("CREATE TABLE words (w TEXT COLLATE NOCASE PRIMARY KEY, n INTEGER)");
  db.put_rows("words", {{T("a"), I(1)}});
  db.ok("CREATE MATERIALIZED VIEW wm AS SELECT w, n FROM words");
  const TableSchema* t = db.table("wm");
  ASSERT_EQ(t->indexes().size(), 1u);
  EXPECT_EQ(t->indexes()[0].name, "__pk_wm");
  EXPECT_TRUE(t->indexes()[0].unique);
  EXPECT_EQ(t->columns()[0].key_collation, Collation::NoCase);
}

TEST_F(MatviewTest, PlainRefreshReplacesRowsAndSetsPopulated) {
  db.ok("CREATE MATERIALIZED VIEW mv AS SELECT id, score FROM src WITH NO DATA");
  EXPECT_EQ(db.err("REFRESH MATERIALIZED VIEW CONCURRENTLY mv"),
            "unsupported: REFRESH MATERIALIZED VIEW CONCURRENTLY cannot be used when the materialized view 'mv' is "
            "not populated");
  db.ok("REFRESH MATERIALIZED VIEW MV");
  EXPECT_TRUE(matview("mv")->populated);
  EXPECT_EQ(db.rows("SELECT id, score FROM mv"), "1,10|2,20");
  db.put_rows("src", {{I(3), T("c"), I(30)}});
  db.ok("REFRESH MATERIALIZED VIEW mv");
  db.reopen();
  EXPECT_TRUE(matview("mv")->populated);
  EXPECT_EQ(db.rows("SELECT id, score FROM mv"), "1,10|2,20|3,30");
  EXPECT_EQ(db.err("REFRESH MATERIALIZED VIEW nope"), "table 'nope' not found");
}

TEST_F(MatviewTest, ConcurrentRefreshWritesOnlyTheDifference) {
  db.ok("CREATE MATERIALIZED VIEW mv AS SELECT id, name, score FROM src");
  EXPECT_EQ(db.err("REFRESH MATERIALIZED VIEW CONCURRENTLY mv"),
            "unsupported: cannot refresh materialized view 'mv' concurrently \u2014 it requires a UNIQUE index");
  db.ok("CREATE UNIQUE INDEX mv_name ON mv (name)");
  db.ok("CREATE INDEX mv_score ON mv (score)");
  // Row 1 changes, row 2 goes, row 3 comes.
  {
    auto w = db.core().begin_write();
    ASSERT_TRUE(w);
    ASSERT_TRUE((*w)->delete_key("src", encode_key_values(std::vector<Value>{I(2)})));
    ASSERT_TRUE(txn::WriteTxn::commit(std::move(*w)));
  }
  db.put_rows("src", {{I(3), T("c"), I(30)}});
  {
    auto w = db.core().begin_write();
    ASSERT_TRUE(w);
    ASSERT_TRUE((*w)->delete_key("src", encode_key_values(std::vector<Value>{I(1)})));
    ASSERT_TRUE(txn::WriteTxn::commit(std::move(*w)));
  }
  db.put_rows("src", {{I(1), T("a"), I(11)}});
  db.ok("REFRESH MATERIALIZED VIEW CONCURRENTLY mv");
  EXPECT_EQ(db.rows("SELECT id, name, score FROM mv"), "1,a,11|3,c,30");
  EXPECT_EQ(db.rows("SELECT id FROM mv WHERE score = 11"), "1");
  EXPECT_EQ(db.rows("SELECT id FROM mv WHERE score = 10"), "");
  EXPECT_EQ(db.tree_entries("__idx_mv_mv_score"), 2u);
  EXPECT_EQ(db.tree_entries("__idx_mv_mv_name"), 2u);
}

TEST_F(MatviewTest, FailedRefreshKeepsTheOldRows) {
  db.ok("CREATE MATERIALIZED VIEW mv AS SELECT id, score FROM src");
  db.ok("CREATE UNIQUE INDEX mv_score ON mv (score)");
  {
    auto w = db.core().begin_write();
    ASSERT_TRUE(w);
    ASSERT_TRUE((*w)->delete_key("src", encode_key_values(std::vector<Value>{I(2)})));
    ASSERT_TRUE(txn::WriteTxn::commit(std::move(*w)));
  }
  // Two new rows of one score: the refresh fails part-way through its writes.
  db.put_rows("src", {{I(3), T("c"), I(30)}, {I(4), T("d"), I(30)}});
  EXPECT_EQ(db.err("REFRESH MATERIALIZED VIEW mv"), "unique constraint violated on index 'mv_score'");
  EXPECT_EQ(db.rows("SELECT id, score FROM mv"), "1,10|2,20");
}

TEST_F(MatviewTest, ConcurrentRefreshInTwoPhases) {
  db.ok("CREATE MATERIALIZED VIEW mv AS SELECT id, score FROM src");
  db.ok("CREATE UNIQUE INDEX mv_u ON mv (score)");
  db.put_rows("src", {{I(3), T("c"), I(30)}});
  const RefreshMatviewStmt stmt{"mv", true};
  auto read_phase = [&]() -> SqlResult<ConcurrentRefreshInput> {
    txn::ReadTxn read = db.core().begin_read();
    StatementContext ctx{.session = db.conn().session(), .db = db.core(), .schema = db.schema()};
    ctx.read_txn = &read;
    return read_concurrent_refresh(ctx, stmt);
  };
  auto input = read_phase();
  ASSERT_OK(input);
  // Dropped and re-created with another SELECT in between: refused.
  db.ok("DROP MATERIALIZED VIEW mv");
  db.ok("CREATE MATERIALIZED VIEW mv AS SELECT id FROM src");
  db.ok("CREATE UNIQUE INDEX mv_u ON mv (id)");
  {
    auto w = db.core().begin_write();
    ASSERT_TRUE(w);
    auto r = finish_concurrent_refresh(**w, db.schema(), stmt, *input);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().text(), "invalid value: materialized view definition changed during concurrent refresh");
  }
  auto again = read_phase();
  ASSERT_OK(again);
  auto w = db.core().begin_write();
  ASSERT_TRUE(w);
  ASSERT_OK(finish_concurrent_refresh(**w, db.schema(), stmt, std::move(*again)));
  ASSERT_TRUE(txn::WriteTxn::commit(std::move(*w)));
  EXPECT_EQ(db.tree_entries("mv"), 3u);
}

TEST_F(MatviewTest, DropRefusesDependentsOrCascades) {
  db.ok("CREATE MATERIALIZED VIEW mv AS SELECT id, score FROM src");
  db.ok("CREATE MATERIALIZED VIEW mv2 AS SELECT id FROM src");
  db.ok("CREATE VIEW v AS SELECT * FROM mv");
  db.ok("CREATE VIEW v2 AS SELECT id FROM mv2");  // mv2 is not mv
  db.ok("CREATE MATERIALIZED VIEW dep AS SELECT id FROM mv");
  db.ok("CREATE VIEW depv AS SELECT id FROM dep");
  EXPECT_EQ(db.err("DROP MATERIALIZED VIEW MV"),
            "unsupported: cannot drop materialized view 'MV': depended on by view 'v', materialized view 'dep'");
  db.ok("DROP MATERIALIZED VIEW IF EXISTS nothing");
  EXPECT_EQ(db.err("DROP MATERIALIZED VIEW nothing"), "table 'nothing' not found");
  db.ok("DROP MATERIALIZED VIEW mv CASCADE");
  db.reopen();
  for (const char* gone : {"mv", "dep"}) {
    EXPECT_EQ(matview(gone), nullptr) << gone;
    EXPECT_EQ(db.table(gone), nullptr) << gone;
    EXPECT_FALSE(db.tree_exists(gone)) << gone;
  }
  EXPECT_EQ(db.schema().lookup_view("v"), nullptr);
  EXPECT_EQ(db.schema().lookup_view("depv"), nullptr);
  EXPECT_NE(db.schema().lookup_view("v2"), nullptr);
  EXPECT_NE(matview("mv2"), nullptr);
}

// CASCADE drops every reader at any depth, whatever is dropped: views and
// materialized views reading readers of it, not only those that name it.
TEST_F(MatviewTest, CascadeDropsEveryReaderAtAnyDepth) {
  const std::vector<std::string> kinds = {"MATERIALIZED VIEW", "VIEW", "TABLE"};
  for (std::size_t i = 0; i < kinds.size(); ++i) {
    const std::string b = fmt::format("b{}", i);
    if (kinds[i] == "TABLE") {
      db.ok(fmt::format("CREATE TABLE {} (id INTEGER PRIMARY KEY, score INTEGER)", b));
    } else {
      db.ok(fmt::format("CREATE {} {} AS SELECT id, score FROM src", kinds[i], b));
    }
    db.ok(fmt::format("CREATE VIEW v1_{} AS SELECT id FROM {}", i, b));
    db.ok(fmt::format("CREATE VIEW v2_{} AS SELECT id FROM v1_{}", i, i));
    db.ok(fmt::format("CREATE MATERIALIZED VIEW m2_{} AS SELECT id FROM v1_{}", i, i));
    db.ok(fmt::format("CREATE VIEW v3_{} AS SELECT count(*) AS n FROM m2_{}", i, i));
    db.ok(fmt::format("CREATE VIEW keep_{} AS SELECT id FROM src", i));
    db.ok(fmt::format("DROP {} {} CASCADE", kinds[i], b));
    db.reopen();
    for (const std::string& v : {fmt::format("v1_{}", i), fmt::format("v2_{}", i), fmt::format("v3_{}", i)})
      EXPECT_EQ(db.schema().lookup_view(v), nullptr) << kinds[i] << " " << v;
    EXPECT_EQ(matview(fmt::format("m2_{}", i)), nullptr) << kinds[i];
    EXPECT_FALSE(db.tree_exists(fmt::format("m2_{}", i))) << kinds[i];
    EXPECT_FALSE(db.tree_exists(b)) << kinds[i];
    EXPECT_EQ(db.rows(fmt::format("SELECT count(*) FROM keep_{}", i)), "2") << kinds[i];
  }
}

// Table DDL would leave the definition without its rows (or its rows under
// another name): only TRUNCATE acts on a materialized view's name.
TEST_F(MatviewTest, TableDdlOnItsNameIsRefused) {
  db.ok("CREATE MATERIALIZED VIEW mv AS SELECT id, score FROM src");
  db.ok("CREATE VIEW v AS SELECT id FROM src");
  const std::string drop =
      "unsupported: 'mv' is a materialized view, not a table: DROP TABLE cannot act on it (use DROP MATERIALIZED VIEW mv)";
  const std::string alter = "unsupported: 'mv' is a materialized view, not a table: ALTER TABLE cannot act on it (use "
                            "DROP MATERIALIZED VIEW mv)";
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"DROP TABLE mv", drop},
      {"DROP TABLE IF EXISTS MV", drop},
      {"ALTER TABLE mv RENAME TO m2", alter},
      {"ALTER TABLE Mv ADD COLUMN y INTEGER", alter},
      {"ALTER TABLE mv DROP COLUMN score", alter},
      {"ALTER TABLE mv RENAME COLUMN score TO s", alter},
      {"ALTER TABLE mv DISABLE TRIGGER ALL", alter},
      {"REFRESH MATERIALIZED VIEW V",
       "unsupported: 'v' is a view, not a materialized view: a view keeps no rows to refresh"},
      {"REFRESH MATERIALIZED VIEW nothing", "table 'nothing' not found"},
  };
  for (const auto& [sql, expected] : cases) EXPECT_EQ(db.err(sql), expected) << sql;
  db.reopen();
  ASSERT_NE(matview("mv"), nullptr);
  EXPECT_EQ(db.table("m2"), nullptr);
  EXPECT_EQ(db.table("mv")->columns().size(), 2u);
  EXPECT_EQ(db.rows("SELECT table_name, table_type FROM information_schema.tables WHERE table_name LIKE 'm%'"),
            "mv,MATERIALIZED VIEW");
  auto truncated = db.exec("TRUNCATE mv");
  ASSERT_TRUE(truncated) << truncated.error().text();
  EXPECT_EQ(truncated->affected(), 2u);
  db.ok("REFRESH MATERIALIZED VIEW mv");
  EXPECT_EQ(db.rows("SELECT id, score FROM mv"), "1,10|2,20");
}

// A file from a build that let DROP TABLE remove a materialized view's
// backing table holds the definition alone: it opens, and DROP MATERIALIZED
// VIEW removes what is left.
TEST_F(MatviewTest, LeftoverDefinitionWithoutItsBackingTableOpensAndDrops) {
  db.ok("CREATE MATERIALIZED VIEW ghost AS SELECT id, score FROM src");
  {
    auto w = db.core().begin_write();
    ASSERT_TRUE(w) << w.error().text();
    ASSERT_TRUE((*w)->drop_table("ghost"));
    ASSERT_OK(delete_catalog_record(**w, kSchemaTree, "ghost"));
    ASSERT_TRUE(txn::WriteTxn::commit(std::move(*w)));
  }
  db.reopen();
  ASSERT_NE(matview("ghost"), nullptr);
  EXPECT_EQ(db.table("ghost"), nullptr);
  EXPECT_EQ(db.rows("SELECT id FROM src ORDER BY id"), "1|2");
  db.ok("DROP MATERIALIZED VIEW ghost");
  db.reopen();
  EXPECT_EQ(matview("ghost"), nullptr);
  EXPECT_EQ(db.rows("SELECT count(*) FROM information_schema.tables WHERE table_name = 'ghost'"), "0");
  db.ok("CREATE TABLE ghost (id INTEGER PRIMARY KEY)");
}

// Dependents are the definitions that read the view, wherever they name it.
TEST_F(MatviewTest, DropFindsEveryReaderWhereverItNamesTheView) {
  db.ok("CREATE MATERIALIZED VIEW mv AS SELECT id, score FROM src");
  db.ok("CREATE VIEW after_comma AS SELECT src.id FROM src, \"MV\" WHERE src.id = \"MV\".id");
  db.ok("CREATE VIEW in_subquery AS SELECT id FROM src WHERE id IN (SELECT id FROM mv)");
  db.ok("CREATE VIEW cte_named_mv AS WITH mv AS (SELECT 1 AS id) SELECT id FROM mv");
  db.ok("CREATE VIEW column_named_mv AS SELECT id AS mv FROM src");
  EXPECT_EQ(db.err("DROP MATERIALIZED VIEW mv"), "unsupported: cannot drop materialized view 'mv': depended on by "
                                                  "view 'after_comma', view 'in_subquery'");
  db.ok("DROP MATERIALIZED VIEW mv CASCADE");
  for (const char* gone : {"after_comma", "in_subquery"}) EXPECT_EQ(db.schema().lookup_view(gone), nullptr) << gone;
  for (const char* kept : {"cte_named_mv", "column_named_mv"}) EXPECT_NE(db.schema().lookup_view(kept), nullptr);
}

// No query could read a relation that reads itself, and no script could
// create it again: CREATE refuses to close the circle, naming it.
TEST_F(MatviewTest, DefinitionsThatWouldReadThemselvesAreRefused) {
  db.ok("CREATE VIEW v1 AS SELECT id FROM v2");  // v2 is not there yet
  EXPECT_EQ(db.err("CREATE VIEW v2 AS SELECT id FROM v1"), "unsupported: view 'v2' would read itself: 'v2' -> 'v1' -> 'v2'");
  EXPECT_EQ(db.err("CREATE OR REPLACE VIEW V1 AS SELECT id FROM (SELECT id FROM v1) s"),
            "unsupported: view 'V1' would read itself: 'v1' -> 'v1'");
  db.ok("CREATE VIEW w AS SELECT id FROM \"Mw\"");
  EXPECT_EQ(db.err("CREATE MATERIALIZED VIEW mw AS SELECT id FROM w"),
            "unsupported: materialized view 'mw' would read itself: 'mw' -> 'w' -> 'mw'");
  // A CTE of the view's own name is no circle.
  db.ok("CREATE VIEW c AS WITH c AS (SELECT id FROM src) SELECT id FROM c");
  db.reopen();
  EXPECT_EQ(db.schema().lookup_view("v2"), nullptr);
  EXPECT_EQ(matview("mw"), nullptr);
  EXPECT_EQ(db.rows("SELECT id FROM c ORDER BY id"), "1|2");
}

// A renamed table takes its readers along, as it takes its foreign keys: the
// views, materialized views and trigger bodies that read it name it anew, so
// a relation made under the old name reads nothing of theirs and closes no
// circle.
TEST_F(MatviewTest, RenameCarriesEveryReaderAlong) {
  db.ok("CREATE TABLE a (id INTEGER PRIMARY KEY)");
  db.ok("INSERT INTO a VALUES (1)");
  db.ok("CREATE TABLE lg (n INTEGER PRIMARY KEY)");
  db.ok("CREATE MATERIALIZED VIEW m1 AS SELECT id FROM a");
  db.ok("CREATE VIEW v AS SELECT x.id, 'a' AS label FROM \"A\" x WHERE x.id IN (SELECT id FROM a)");
  db.ok("CREATE VIEW keeps_cte AS WITH a AS (SELECT 7 AS id) SELECT id FROM a");
  db.ok("CREATE TRIGGER to_a AFTER INSERT ON src BEGIN INSERT INTO a VALUES (NEW.id + 100); END");
  db.ok("ALTER TABLE a RENAME TO a2");
  db.ok("CREATE MATERIALIZED VIEW a AS SELECT id FROM m1");
  db.ok("INSERT INTO a2 VALUES (2)");
  db.ok("REFRESH MATERIALIZED VIEW m1");
  db.ok("REFRESH MATERIALIZED VIEW a");
  db.ok("INSERT INTO src VALUES (3, 'c', 30)");
  db.reopen();
  EXPECT_EQ(relations_read(matview("m1")->select_sql), std::set<std::string>{"a2"});
  EXPECT_EQ(db.rows("SELECT id FROM a ORDER BY id"), "1|2");
  EXPECT_EQ(db.rows("SELECT id, label FROM v ORDER BY id"), "1,a|2,a|103,a");
  EXPECT_EQ(db.rows("SELECT id FROM keeps_cte"), "7");
  EXPECT_EQ(db.rows("SELECT count(*) FROM a2"), "3");
}

// A reader that qualifies its columns by the table's name keeps reading it
// under the new one, at any depth; a reader with a WITH query of the new
// name where it reads the table would read that query instead, and refuses
// the rename.
TEST_F(MatviewTest, RenameKeepsQualifiedReadersAndRefusesACaptureByAWithQuery) {
  db.ok("CREATE TABLE t (id INTEGER PRIMARY KEY, a INTEGER)");
  db.ok("INSERT INTO t VALUES (1, 10), (2, 20)");
  db.ok("CREATE TABLE lg (n INTEGER PRIMARY KEY)");
  const std::vector<std::pair<std::string, std::string>> readers = {
      {"SELECT t.a FROM t WHERE t.id = 1", "10"},
      {"SELECT d.a FROM (SELECT t.a FROM t) AS d ORDER BY 1", "10|20"},
      {"WITH c AS (SELECT t.a FROM t) SELECT c.a FROM c ORDER BY 1", "10|20"},
      {"SELECT src.id FROM src WHERE EXISTS (SELECT 1 FROM t WHERE t.id = src.id AND t.a = 20)", "2"},
      {"SELECT x.id, y.a FROM src AS x, LATERAL (SELECT t.a FROM t WHERE t.id = x.id) AS y ORDER BY 1", "1,10|2,20"},
      {"SELECT t.a FROM t UNION SELECT t.id FROM t ORDER BY 1", "1|2|10|20"},
  };
  for (std::size_t i = 0; i < readers.size(); ++i)
    db.ok(fmt::format("CREATE VIEW v{} AS {}", i, readers[i].first));
  db.ok("CREATE MATERIALIZED VIEW mq AS SELECT t.id FROM t WHERE t.a > 10");
  db.ok("CREATE TRIGGER tq AFTER INSERT ON lg BEGIN INSERT INTO t SELECT NEW.n, t.a + 1 FROM t WHERE t.id = 1; END");
  db.ok("CREATE TRIGGER tu AFTER INSERT ON lg BEGIN INSERT INTO t VALUES (2, 0) ON CONFLICT (id) DO UPDATE SET a = "
        "t.a + NEW.n; END");
  db.ok("ALTER TABLE t RENAME TO t2");
  db.reopen();
  for (std::size_t i = 0; i < readers.size(); ++i)
    EXPECT_EQ(db.rows(fmt::format("SELECT * FROM v{}", i)), readers[i].second) << readers[i].first;
  db.ok("REFRESH MATERIALIZED VIEW mq");
  EXPECT_EQ(db.rows("SELECT id FROM mq"), "2");
  db.ok("INSERT INTO lg VALUES (5)");
  EXPECT_EQ(db.rows("SELECT id, a FROM t2 WHERE id IN (2, 5) ORDER BY id"), "2,25|5,11");

  db.ok("CREATE VIEW w AS WITH x AS (SELECT 1 AS id) SELECT x.id FROM x, t2");
  db.ok("CREATE VIEW w_ok AS WITH x AS (SELECT t2.id FROM t2) SELECT id FROM x ORDER BY 1");
  EXPECT_EQ(db.err("ALTER TABLE t2 RENAME TO x"),
            "unsupported: cannot rename table 't2': view 'w' reads it and cannot follow it (a WITH query there is "
            "named 'x')");
  EXPECT_NE(db.table("t2"), nullptr);
  db.ok("DROP VIEW w");
  // Inside the WITH query of the name the table is still found.
  db.ok("ALTER TABLE t2 RENAME TO x");
  EXPECT_EQ(db.rows("SELECT * FROM w_ok"), "1|2|5");
}

// A table named like a trigger's implicit row: the rows its readers read as
// NEW or OLD stay those rows after a rename (no alias hides them), and where
// keeping both a reference by the old name and one by the new name is not
// possible, the rename is refused, naming the reader.
TEST_F(MatviewTest, RenameOfATableNamedNewOrOldLeavesTheTriggerRowsAlone) {
  db.ok("CREATE TABLE \"new\" (id INTEGER PRIMARY KEY, a INTEGER)");
  db.ok("CREATE TABLE \"old\" (id INTEGER PRIMARY KEY, a INTEGER)");
  db.ok("INSERT INTO \"new\" VALUES (1, 50)");
  db.ok("INSERT INTO \"old\" VALUES (1, 50)");
  db.ok("CREATE TRIGGER tn AFTER INSERT ON src BEGIN UPDATE \"new\" SET a = NEW.score WHERE id = 1; END");
  db.ok("CREATE TRIGGER t_o AFTER DELETE ON src BEGIN UPDATE \"old\" SET a = OLD.score WHERE id = 1; END");
  db.ok("ALTER TABLE \"new\" RENAME TO n2");
  db.ok("ALTER TABLE \"old\" RENAME TO o2");
  db.reopen();
  db.ok("INSERT INTO src VALUES (3, 'c', 60)");
  EXPECT_EQ(db.rows("SELECT a FROM n2"), "60");
  db.ok("DELETE FROM src WHERE id = 3");
  EXPECT_EQ(db.rows("SELECT a FROM o2"), "60");

  // Inside the subquery n3 is the outer target and NEW the trigger's row:
  // the table renamed to n3 needs an alias, and its old name would take NEW.
  db.ok("CREATE TABLE \"new\" (id INTEGER PRIMARY KEY, a INTEGER)");
  db.ok("CREATE TABLE u2 (id INTEGER PRIMARY KEY, c INTEGER)");
  db.ok("CREATE TRIGGER tc AFTER INSERT ON src BEGIN UPDATE u2 AS n3 SET c = (SELECT count(*) FROM \"new\" WHERE "
        "n3.id = NEW.id); END");
  EXPECT_EQ(db.err("ALTER TABLE \"new\" RENAME TO n3"),
            "unsupported: cannot rename table 'new': trigger 'tc' reads it and cannot follow it (it would need the "
            "alias 'new', which names something else there)");
  EXPECT_NE(db.table("new"), nullptr);
}

}  // namespace
}  // namespace quorvel::sql::ddl_test
