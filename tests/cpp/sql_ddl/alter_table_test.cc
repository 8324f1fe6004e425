// ALTER TABLE: ADD COLUMN, DROP COLUMN, RENAME COLUMN and RENAME TO.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include <fmt/format.h>

#include "ddl_fixture.h"
#include "sql/catalog/catalog_records.h"
#include "sql/ddl/triggers.h"

namespace quorvel::sql::ddl_test {
namespace {

TEST(AlterAddColumn, RowsWrittenBeforeReadTheDefaultOrComputedValue) {
  DdlDb db;
  db.ok("CREATE TABLE t (id INTEGER PRIMARY KEY, a INTEGER)");
  db.put_rows("t", {{I(1), I(10)}});
  db.ok("ALTER TABLE t ADD COLUMN c INTEGER NOT NULL DEFAULT 7");
  db.ok("ALTER TABLE t ADD COLUMN g INTEGER GENERATED ALWAYS AS (a * 2) VIRTUAL");
  db.ok("ALTER TABLE t ADD COLUMN IF NOT EXISTS C TEXT");
  EXPECT_EQ(db.err("ALTER TABLE t ADD COLUMN A TEXT"), "duplicate column: A");
  db.reopen();
  ASSERT_EQ(db.table("t")->columns().size(), 4u);
  EXPECT_EQ(db.rows("SELECT id, a, c, g FROM t"), "1,10,7,20");
}

TEST(AlterAddColumn, Refusals) {
  DdlDb db;
  db.ok("CREATE TABLE t (id INTEGER PRIMARY KEY, a INTEGER)");
  db.ok("CREATE TABLE e (id INTEGER PRIMARY KEY)");
  db.put_rows("t", {{I(1), I(10)}});
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"ALTER TABLE t ADD COLUMN k INTEGER PRIMARY KEY", "unsupported: cannot add PRIMARY KEY column via ALTER TABLE"},
      {"ALTER TABLE t ADD COLUMN n INTEGER NOT NULL",
       "unsupported: cannot add NOT NULL column without DEFAULT to non-empty table"},
      {"ALTER TABLE t ADD COLUMN s INTEGER GENERATED ALWAYS AS (a + 1) STORED",
       "unsupported: cannot add STORED generated column to non-empty table; use VIRTUAL or recreate the table"},
      {"ALTER TABLE t ADD COLUMN q INTEGER CHECK (q IN (SELECT id FROM e))",
       "unsupported: subquery in CHECK constraint"},
      {"ALTER TABLE t ADD COLUMN d INTEGER DEFAULT (SELECT max(id) FROM e)",
       "unsupported: subquery in DEFAULT expression"},
      {"ALTER TABLE nowhere ADD COLUMN x INTEGER", "table 'nowhere' not found"},
      {"ALTER TABLE _SCHEMA ADD COLUMN x INTEGER", "unsupported: cannot alter internal table"},
  };
  for (const auto& [sql, expected] : cases) EXPECT_EQ(db.err(sql), expected) << sql;
  EXPECT_EQ(db.table("t")->columns().size(), 2u);
  // An empty table takes both.
  db.ok("ALTER TABLE e ADD COLUMN n INTEGER NOT NULL");
  db.ok("ALTER TABLE e ADD COLUMN s INTEGER GENERATED ALWAYS AS (n + 1) STORED");
}

// A materialized view keeps the columns it was created with: a column its
// query's `*` (over the table, or over a view of it) would bring in is
// refused, and the view still refreshes; readers whose columns stay as they
// are take the new column.
TEST(AlterAddColumn, MaterializedViewsReadingEveryColumnKeepTheirColumns) {
  DdlDb db;
  db.ok("CREATE TABLE t (id INTEGER PRIMARY KEY, a INTEGER)");
  db.ok("INSERT INTO t VALUES (1, 10)");
  const std::vector<std::pair<std::string, std::string>> refused = {
      {"CREATE MATERIALIZED VIEW m AS SELECT * FROM t", "m"},
      {"CREATE MATERIALIZED VIEW m AS SELECT * FROM (SELECT * FROM t) AS s", "m"},
  };
  for (const auto& [sql, name] : refused) {
    db.ok(sql);
    EXPECT_EQ(db.err("ALTER TABLE t ADD COLUMN c INTEGER"),
              fmt::format("unsupported: materialized view '{}' reads every column of table 't' through *, and keeps "
                          "the columns it was created with: drop it first",
                          name))
        << sql;
    EXPECT_EQ(db.table("t")->columns().size(), 2u);
    db.ok("REFRESH MATERIALIZED VIEW m");
    EXPECT_EQ(db.rows("SELECT * FROM m"), "1,10");
    db.ok("DROP MATERIALIZED VIEW m");
  }
  // Through a view of every column: the view itself takes the new column.
  db.ok("CREATE VIEW v AS SELECT * FROM t");
  db.ok("CREATE MATERIALIZED VIEW mv AS SELECT * FROM v");
  EXPECT_EQ(db.err("ALTER TABLE t ADD COLUMN c INTEGER"),
            "unsupported: materialized view 'mv' reads every column of table 't' through *, and keeps the columns it "
            "was created with: drop it first");
  db.ok("DROP MATERIALIZED VIEW mv");
  db.ok("CREATE MATERIALIZED VIEW named AS SELECT id, a FROM v");
  db.ok("CREATE MATERIALIZED VIEW counted AS SELECT count(*) AS n FROM (SELECT * FROM t) AS s");
  db.ok("ALTER TABLE t ADD COLUMN c INTEGER DEFAULT 5");
  db.reopen();
  EXPECT_EQ(db.rows("SELECT * FROM v"), "1,10,5");
  for (const char* m : {"named", "counted"}) db.ok(fmt::format("REFRESH MATERIALIZED VIEW {}", m));
  EXPECT_EQ(db.rows("SELECT * FROM named"), "1,10");
}

// A reader whose `*` over the table is counted or placed by position (a
// set operation's side, a one-column subquery, a WITH list's columns, an
// INSERT ... SELECT, a view's column list over a join) would fail, or name
// other columns, once the table has one more: it refuses the column, named,
// and answers as it did. Readers that only take the new column along accept it.
TEST(AlterAddColumn, ReadersCountingAStarRefuseTheColumn) {
  struct Case {
    std::vector<std::string> setup;
    std::string table;
    std::string reader;
  };
  const std::vector<Case> refused = {
      {{"CREATE VIEW r AS SELECT * FROM t UNION ALL SELECT * FROM u"}, "t", "view 'r'"},
      {{"CREATE VIEW r AS SELECT id FROM (SELECT * FROM u EXCEPT SELECT * FROM t) AS s"}, "t", "view 'r'"},
      {{"CREATE VIEW r AS WITH c AS (SELECT * FROM t UNION SELECT * FROM u) SELECT count(*) AS n FROM c"}, "u",
       "view 'r'"},
      {{"CREATE VIEW r AS WITH c (p, q) AS (SELECT * FROM t) SELECT p FROM c"}, "t", "view 'r'"},
      {{"CREATE VIEW r AS SELECT id, (SELECT * FROM one) AS k FROM u"}, "one", "view 'r'"},
      {{"CREATE VIEW r AS SELECT id FROM u WHERE id IN (SELECT * FROM one)"}, "one", "view 'r'"},
      // The list's third name would name t's new column instead of one's k.
      {{"CREATE VIEW r (p, q, z) AS SELECT * FROM t JOIN one ON one.k = t.id"}, "t", "view 'r'"},
      // Through a view of every column, which itself takes the column.
      {{"CREATE VIEW vt AS SELECT * FROM t", "CREATE VIEW r AS SELECT * FROM vt UNION ALL SELECT * FROM u"}, "t",
       "view 'r'"},
      {{"CREATE MATERIALIZED VIEW r AS SELECT * FROM t UNION ALL SELECT * FROM u"}, "t", "materialized view 'r'"},
      {{"CREATE TRIGGER tr AFTER INSERT ON lg BEGIN INSERT INTO u SELECT * FROM t WHERE t.id = NEW.id; END"}, "t",
       "trigger 'tr'"},
      {{"CREATE TRIGGER tr AFTER INSERT ON lg BEGIN DELETE FROM u WHERE id IN (SELECT * FROM one); END"}, "one",
       "trigger 'tr'"},
  };
  auto make = [](DdlDb& db) {
    db.ok("CREATE TABLE t (id INTEGER PRIMARY KEY, a INTEGER)");
    db.ok("CREATE TABLE u (id INTEGER PRIMARY KEY, a INTEGER)");
    db.ok("CREATE TABLE one (k INTEGER PRIMARY KEY)");
    db.ok("CREATE TABLE lg (id INTEGER PRIMARY KEY)");
    db.ok("INSERT INTO t VALUES (1, 10)");
    db.ok("INSERT INTO u VALUES (2, 20)");
    db.ok("INSERT INTO one VALUES (1)");
  };
  for (const Case& c : refused) {
    DdlDb db;
    make(db);
    for (const std::string& sql : c.setup) db.ok(sql);
    const bool trigger = c.reader.starts_with("trigger");
    const std::string before = trigger ? "" : db.rows("SELECT * FROM r");
    // A materialized view says so as it does for any `*` it reads.
    const std::string why = c.reader.starts_with("materialized")
                                ? ", and keeps the columns it was created with: drop it first"
                                : " where their number or order counts, and would fail: drop it first";
    EXPECT_EQ(db.err(fmt::format("ALTER TABLE {} ADD COLUMN c INTEGER DEFAULT 7", c.table)),
              fmt::format("unsupported: {} reads every column of table '{}' through *{}", c.reader, c.table, why))
        << c.setup.back();
    if (trigger) {
      db.ok("INSERT INTO lg VALUES (1)");
    } else {
      EXPECT_EQ(db.rows("SELECT * FROM r"), before) << c.setup.back();
    }
  }
  // A `*` whose width nothing counts, or both sides over the one table.
  DdlDb db;
  make(db);
  for (const char* sql : {"CREATE VIEW v1 AS SELECT * FROM t", "CREATE VIEW v2 AS SELECT * FROM t UNION SELECT * FROM t",
                          "CREATE VIEW v3 AS SELECT id FROM u WHERE EXISTS (SELECT * FROM t WHERE t.id < u.id)",
                          "CREATE VIEW v4 (p) AS SELECT * FROM t",
                          "CREATE VIEW v5 AS SELECT * FROM v1 JOIN one ON k = v1.id"})
    db.ok(sql);
  db.ok("ALTER TABLE t ADD COLUMN c INTEGER DEFAULT 7");
  EXPECT_EQ(db.rows("SELECT * FROM v2"), "1,10,7");
  EXPECT_EQ(db.rows("SELECT * FROM v4"), "1,10,7");
  EXPECT_EQ(db.rows("SELECT * FROM v3"), "2");
}

// A bare name binds to the innermost level that offers it: a new column of
// an inner level's table would take a name an outer level's column
// answered (a correlated subquery's), or make it ambiguous in a join. Such
// a reader refuses the column, named with the name, and answers as it did;
// a qualified name, an ORDER BY's output alias or an outer name an inner
// level's new column cannot reach takes it.
TEST(AlterAddColumn, BareNamesANewColumnWouldTakeRefuseIt) {
  struct Case {
    std::vector<std::string> setup;
    std::string add;  // table and column
    std::string reader;
    std::string name;
  };
  const std::vector<Case> refused = {
      {{"CREATE VIEW r AS SELECT k FROM o WHERE EXISTS (SELECT 1 FROM t WHERE t.id = x)"}, "t x", "view 'r'", "x"},
      {{"CREATE VIEW r AS SELECT k, (SELECT count(*) FROM t WHERE id <= x) AS n FROM o"}, "t x", "view 'r'", "x"},
      {{"CREATE VIEW r AS SELECT k, y FROM o JOIN t ON t.id = o.k"}, "o y", "view 'r'", "y"},
      {{"CREATE MATERIALIZED VIEW r AS SELECT x, count(*) AS n FROM o JOIN t ON t.id = o.k GROUP BY x"}, "t x",
       "materialized view 'r'", "x"},
      // Through a view of every column, which itself takes the column.
      {{"CREATE VIEW vt AS SELECT * FROM t", "CREATE VIEW r AS SELECT k FROM o WHERE EXISTS (SELECT 1 FROM vt WHERE "
                                             "vt.id = x)"},
       "t x", "view 'r'", "x"},
      {{"CREATE TRIGGER tr AFTER INSERT ON lg BEGIN DELETE FROM o WHERE EXISTS (SELECT 1 FROM t WHERE t.id = x); "
        "END"},
       "t x", "trigger 'tr'", "x"},
  };
  auto make = [](DdlDb& db) {
    db.ok("CREATE TABLE o (k INTEGER PRIMARY KEY, x INTEGER)");
    db.ok("CREATE TABLE t (id INTEGER PRIMARY KEY, y INTEGER)");
    db.ok("CREATE TABLE lg (id INTEGER PRIMARY KEY)");
    db.ok("INSERT INTO o VALUES (1, 1), (2, 5)");
    db.ok("INSERT INTO t VALUES (1, 10), (2, 20)");
  };
  for (const Case& c : refused) {
    DdlDb db;
    make(db);
    for (const std::string& sql : c.setup) db.ok(sql);
    const std::string table = c.add.substr(0, c.add.find(' ')), column = c.add.substr(c.add.find(' ') + 1);
    const bool trigger = c.reader.starts_with("trigger");
    const std::string before = trigger ? "" : db.rows("SELECT * FROM r");
    EXPECT_EQ(db.err(fmt::format("ALTER TABLE {} ADD COLUMN {} INTEGER DEFAULT 7", table, column)),
              fmt::format("unsupported: {} reads '{}' by a bare name that the new column of table '{}' would take: "
                          "qualify it first",
                          c.reader, c.name, table))
        << c.setup.back();
    if (trigger) {
      db.ok("INSERT INTO lg VALUES (1)");
      EXPECT_EQ(db.rows("SELECT k FROM o"), "2") << "the body still reads o.x";
    } else {
      EXPECT_EQ(db.rows("SELECT * FROM r"), before) << c.setup.back();
    }
  }
  DdlDb db;
  make(db);
  for (const char* sql : {"CREATE VIEW v1 AS SELECT k FROM o WHERE EXISTS (SELECT 1 FROM t WHERE t.id = o.x)",
                          "CREATE VIEW v2 AS SELECT k AS e FROM o JOIN t ON t.id = o.k ORDER BY e",
                          "CREATE VIEW v3 AS SELECT y FROM t WHERE id IN (SELECT k FROM o)"})
    db.ok(sql);
  const std::string v3 = db.rows("SELECT * FROM v3");
  db.ok("ALTER TABLE t ADD COLUMN x INTEGER DEFAULT 7");
  db.ok("ALTER TABLE t ADD COLUMN e INTEGER DEFAULT 7");
  db.ok("ALTER TABLE o ADD COLUMN y INTEGER DEFAULT 7");
  EXPECT_EQ(db.rows("SELECT * FROM v1"), "1");
  EXPECT_EQ(db.rows("SELECT * FROM v2"), "1|2");
  EXPECT_EQ(db.rows("SELECT * FROM v3"), v3);
}

// A join's `*` (in a view, a derived table or a WITH query) gives the new
// column beside a joined source's column of that name: a reader naming it,
// bare or qualified by the view, would find two. An INSERT without a column
// list into the table (VALUES or SELECT, also in an INSTEAD OF body) would
// give one value too few. Each refuses the column, named, and still works.
TEST(AlterAddColumn, NamesAJoinsStarWouldDoubleAndPositionalInsertsRefuseIt) {
  struct Case {
    std::vector<std::string> setup;
    std::string expected;
  };
  const std::string ambiguous = "unsupported: {} reads '{}', which the new column of table 't' would make ambiguous: "
                                "drop it first";
  const std::string positional =
      "unsupported: trigger 'tr' inserts into table 't' without a column list, and would fail: drop it first";
  const std::vector<Case> refused = {
      {{"CREATE VIEW r AS SELECT id, c FROM v1"}, fmt::format(fmt::runtime(ambiguous), "view 'r'", "c")},
      {{"CREATE VIEW r AS SELECT id, v1.c FROM v1"}, fmt::format(fmt::runtime(ambiguous), "view 'r'", "v1.c")},
      {{"CREATE MATERIALIZED VIEW r AS SELECT id FROM v1 WHERE c > 0"},
       fmt::format(fmt::runtime(ambiguous), "materialized view 'r'", "c")},
      {{"CREATE VIEW r AS SELECT c FROM (SELECT * FROM t JOIN p ON p.pk = t.id) AS d"},
       fmt::format(fmt::runtime(ambiguous), "view 'r'", "c")},
      {{"CREATE VIEW r AS WITH d AS (SELECT * FROM t JOIN p ON p.pk = t.id) SELECT id FROM d ORDER BY c"},
       fmt::format(fmt::runtime(ambiguous), "view 'r'", "c")},
      {{"CREATE TRIGGER tr AFTER INSERT ON q FOR EACH ROW BEGIN INSERT INTO lg SELECT id, c FROM v1 WHERE id = "
        "NEW.k; END"},
       fmt::format(fmt::runtime(ambiguous), "trigger 'tr'", "c")},
      {{"CREATE TRIGGER tr AFTER INSERT ON q FOR EACH ROW BEGIN INSERT INTO t VALUES (NEW.k + 100, NEW.a); END"},
       positional},
      {{"CREATE TRIGGER tr AFTER INSERT ON q FOR EACH ROW BEGIN INSERT INTO t SELECT NEW.k + 100, NEW.a; END"},
       positional},
      {{"CREATE VIEW w AS SELECT k, a FROM q",
        "CREATE TRIGGER tr INSTEAD OF INSERT ON w FOR EACH ROW BEGIN INSERT INTO t VALUES (NEW.k + 100, NEW.a); END"},
       positional},
      // Into a view of every column of t, which an INSTEAD OF trigger takes.
      {{"CREATE VIEW w AS SELECT * FROM t",
        "CREATE TRIGGER wi INSTEAD OF INSERT ON w FOR EACH ROW BEGIN INSERT INTO lg VALUES (NEW.id, NEW.a); END",
        "CREATE TRIGGER tr AFTER INSERT ON q FOR EACH ROW BEGIN INSERT INTO w VALUES (NEW.k + 100, NEW.a); END"},
       "unsupported: trigger 'tr' inserts into view 'w' without a column list, and would fail: drop it first"},
  };
  auto make = [](DdlDb& db) {
    db.ok("CREATE TABLE t (id INTEGER PRIMARY KEY, a INTEGER)");
    db.ok("CREATE TABLE p (pk INTEGER PRIMARY KEY, c INTEGER)");
    db.ok("CREATE TABLE q (k INTEGER PRIMARY KEY, a INTEGER)");
    db.ok("CREATE TABLE lg (n INTEGER PRIMARY KEY, c INTEGER)");
    db.ok("INSERT INTO t VALUES (1, 10)");
    db.ok("INSERT INTO p VALUES (1, 5)");
    db.ok("CREATE VIEW v1 AS SELECT * FROM t JOIN p ON p.pk = t.id");
  };
  for (const Case& c : refused) {
    DdlDb db;
    make(db);
    for (const std::string& sql : c.setup) db.ok(sql);
    const bool trigger = c.setup.back().starts_with("CREATE TRIGGER");
    const std::string before = trigger ? "" : db.rows("SELECT * FROM r");
    EXPECT_EQ(db.err("ALTER TABLE t ADD COLUMN c INTEGER DEFAULT 7"), c.expected) << c.setup.back();
    EXPECT_EQ(db.table("t")->columns().size(), 2u);
    if (!trigger) {
      EXPECT_EQ(db.rows("SELECT * FROM r"), before) << c.setup.back();
      continue;
    }
    db.ok(c.setup.size() == 2 ? "INSERT INTO w VALUES (2, 20)" : "INSERT INTO q VALUES (2, 20)");
  }
  // Qualified by the joined table, with a column list, or into another
  // table: the column is taken.
  DdlDb db;
  make(db);
  for (const char* sql : {"CREATE VIEW r1 AS SELECT p.c FROM t JOIN p ON p.pk = t.id",
                          "CREATE VIEW r2 AS SELECT id FROM v1",
                          "CREATE TRIGGER tr AFTER INSERT ON q FOR EACH ROW BEGIN INSERT INTO t (id, a) VALUES "
                          "(NEW.k + 100, NEW.a); INSERT INTO lg VALUES (NEW.k, NEW.a); END"})
    db.ok(sql);
  db.ok("ALTER TABLE t ADD COLUMN c INTEGER DEFAULT 7");
  db.ok("INSERT INTO q VALUES (2, 20)");
  EXPECT_EQ(db.rows("SELECT * FROM t ORDER BY id"), "1,10,7|102,20,7");
  EXPECT_EQ(db.rows("SELECT * FROM r1"), "5");
}

// Rows stored before ADD COLUMN read the new column through its DEFAULT or
// its generation at every read: a column they would break is refused before
// anything is written, so an explicit transaction stays usable.
TEST(AlterAddColumn, ColumnsTheStoredRowsWouldBreakAreRefused) {
  DdlDb db;
  db.ok("CREATE TABLE t (id INTEGER PRIMARY KEY, a INTEGER, b INTEGER)");
  db.put_rows("t", {{I(1), I(10), I(1)}, {I(2), I(20), Value()}});
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"ALTER TABLE t ADD COLUMN ts TIMESTAMP DEFAULT now()",
       "unsupported: cannot add a column with a non-constant DEFAULT to a non-empty table"},
      {"ALTER TABLE t ADD COLUMN r REAL DEFAULT (random() * 10)",
       "unsupported: cannot add a column with a non-constant DEFAULT to a non-empty table"},
      {"ALTER TABLE t ADD COLUMN f INTEGER DEFAULT NULL NOT NULL",
       "unsupported: column 'f' would be NULL in existing rows"},
      {"ALTER TABLE t ADD COLUMN F INTEGER DEFAULT (NULLIF(1, 1)) NOT NULL",
       "unsupported: column 'f' would be NULL in existing rows"},
      // Row 2 has b NULL.
      {"ALTER TABLE t ADD COLUMN g INTEGER GENERATED ALWAYS AS (a + b) VIRTUAL NOT NULL",
       "unsupported: column 'g' would be NULL in existing rows"},
      {"ALTER TABLE t ADD COLUMN k INT DEFAULT 0 CHECK (k > 0)", "CHECK constraint failed: k"},
      {"ALTER TABLE t ADD COLUMN k INT DEFAULT 15 CONSTRAINT k_above_a CHECK (k > a)",
       "CHECK constraint failed: k_above_a"},
      {"ALTER TABLE t ADD COLUMN v INT GENERATED ALWAYS AS (a * 2) VIRTUAL CHECK (v < 30)",
       "CHECK constraint failed: v"},
  };
  db.ok("BEGIN");
  for (const auto& [sql, expected] : cases) EXPECT_EQ(db.err(sql), expected) << sql;
  db.ok("INSERT INTO t VALUES (3, 30, 3)");
  db.ok("COMMIT");
  EXPECT_EQ(db.table("t")->columns().size(), 3u);

  // What the stored rows can read is still added, and reads the same each
  // time; an empty table takes a non-constant DEFAULT, which later INSERTs store.
  db.ok("ALTER TABLE t ADD COLUMN n INTEGER");
  db.ok("ALTER TABLE t ADD COLUMN c INTEGER NOT NULL DEFAULT (2 + 5) CHECK (c > 0)");
  db.ok("ALTER TABLE t ADD COLUMN g INTEGER GENERATED ALWAYS AS (a * 2) VIRTUAL NOT NULL CHECK (g >= 20)");
  db.ok("CREATE TABLE e (id INTEGER PRIMARY KEY)");
  db.ok("ALTER TABLE e ADD COLUMN r REAL DEFAULT random()");
  db.ok("INSERT INTO e (id) VALUES (1)");
  auto read = [&] { return db.rows("SELECT * FROM t ORDER BY id") + " / " + db.rows("SELECT r IS NULL, r FROM e"); };
  const std::string first = read();
  EXPECT_EQ(first.substr(0, first.find(" / FALSE,")), "1,10,1,NULL,7,20|2,20,NULL,NULL,7,40|3,30,3,NULL,7,60");
  EXPECT_EQ(read(), first);
  db.reopen();
  EXPECT_EQ(read(), first);
}

TEST(AlterAddColumn, ReferencesChecksTheStoredRowsAndIsAtomic) {
  DdlDb db;
  db.ok("CREATE TABLE p (id INTEGER PRIMARY KEY)");
  db.ok("CREATE TABLE c (id INTEGER PRIMARY KEY, a INTEGER)");
  db.put_rows("p", {{I(1)}});
  db.put_rows("c", {{I(1), I(5)}});
  // Every stored row reads the DEFAULT 2, which has no parent row.
  EXPECT_EQ(db.err("ALTER TABLE c ADD COLUMN pid INTEGER DEFAULT 2 REFERENCES p(id)").rfind("FOREIGN KEY", 0), 0u);
  EXPECT_TRUE(db.table("c")->foreign_keys().empty());
  EXPECT_TRUE(db.table("c")->indexes().empty());
  EXPECT_FALSE(db.tree_exists("__idx_c___fk_c_0"));
  db.ok("ALTER TABLE c ADD COLUMN pid INTEGER DEFAULT 1 REFERENCES p(id)");
  db.reopen();
  ASSERT_EQ(db.table("c")->foreign_keys().size(), 1u);
  EXPECT_EQ(db.table("c")->foreign_keys()[0].columns, std::vector<std::uint16_t>{2});
  ASSERT_EQ(db.table("c")->indexes().size(), 1u);  // the child-side index
}

// ADD FOREIGN KEY joins a key to a table that holds rows: the rows are
// checked, a child-side index is made when needed, and a refusal changes
// nothing. It is how a dump ties tables whose keys form a cycle.
TEST(AlterAddForeignKey, ChecksTheStoredRowsAndKeepsTheKeysOrder) {
  DdlDb db;
  db.ok("CREATE TABLE a (id INTEGER PRIMARY KEY, bid INTEGER, code TEXT)");
  db.ok("CREATE TABLE b (id INTEGER PRIMARY KEY, aid INTEGER REFERENCES a(id))");
  db.put_rows("a", {{I(1), I(2), T("x")}});
  db.put_rows("b", {{I(1), I(1)}});
  for (const auto& [sql, error] : std::vector<std::pair<std::string, std::string>>{
           {"ALTER TABLE a ADD FOREIGN KEY (bid) REFERENCES b(id)", "FOREIGN KEY"},
           {"ALTER TABLE a ADD FOREIGN KEY (nope) REFERENCES b(id)", "column"},
           {"ALTER TABLE a ADD FOREIGN KEY (bid) REFERENCES gone(id)", "FOREIGN KEY references non-existent table"},
           {"ALTER TABLE a ADD FOREIGN KEY (code) REFERENCES b(id)", ""},
           {"ALTER TABLE nope ADD FOREIGN KEY (bid) REFERENCES b(id)", "table 'nope' not found"},
           {"ALTER TABLE a ADD CHECK (id > 0)", "ALTER TABLE operation"}}) {
    const std::string e = db.err(sql);
    EXPECT_TRUE(!e.empty() && e.find(error) != std::string::npos) << sql << ": " << e;
  }
  EXPECT_TRUE(db.table("a")->foreign_keys().empty());
  EXPECT_TRUE(db.table("a")->indexes().empty());
  db.put_rows("b", {{I(2), I(1)}});
  db.ok("ALTER TABLE a ADD CONSTRAINT a_b FOREIGN KEY (bid) REFERENCES b(id) ON DELETE SET NULL DEFERRABLE");
  db.reopen();
  ASSERT_EQ(db.table("a")->foreign_keys().size(), 1u);
  const ForeignKeySchema& fk = db.table("a")->foreign_keys()[0];
  EXPECT_EQ(fk.columns, std::vector<std::uint16_t>{1});
  EXPECT_EQ(fk.name, std::optional<std::string>("a_b"));
  EXPECT_EQ(fk.on_delete, FkAction::SetNull);
  EXPECT_TRUE(fk.deferrable);
  EXPECT_FALSE(fk.initially_deferred);
  ASSERT_EQ(db.table("a")->indexes().size(), 1u);  // the child-side index
  EXPECT_EQ(db.err("INSERT INTO a VALUES (2, 9, 'y')").rfind("FOREIGN KEY", 0), 0u);
  db.ok("DELETE FROM b WHERE id = 2");
  EXPECT_EQ(db.rows("SELECT id, bid FROM a"), "1,NULL");
}

TEST(AlterDropColumn, Refusals) {
  DdlDb db;
  db.ok("CREATE TABLE p (id INTEGER PRIMARY KEY, code INTEGER, UNIQUE (code), ref INTEGER, UNIQUE (ref))");
  db.ok("CREATE TABLE c (id INTEGER PRIMARY KEY, pcode INTEGER REFERENCES p(code))");
  db.ok("CREATE TABLE c2 (id INTEGER PRIMARY KEY, pref INTEGER, CONSTRAINT to_ref FOREIGN KEY (pref) REFERENCES p(ref))");
  db.ok("CREATE TABLE t (id INTEGER PRIMARY KEY, ix INTEGER, ex INTEGER, pr INTEGER, ok INTEGER, status TEXT, "
        "base INTEGER, gen INTEGER GENERATED ALWAYS AS (base + 1) VIRTUAL, vw INTEGER, tr INTEGER, "
        "nul INTEGER, gnul BOOLEAN GENERATED ALWAYS AS (nul IS NULL) VIRTUAL, lo INTEGER, "
        "hi INTEGER CHECK (hi > lo), m INTEGER, n INTEGER CONSTRAINT n_over_m CHECK (n BETWEEN m AND 9), "
        "CONSTRAINT st CHECK (status IN ('broken') AND ok > 0))");
  db.ok("CREATE INDEX t_ix ON t (ix)");
  db.ok("CREATE INDEX t_ex ON t ((ex * 2))");
  db.ok("CREATE INDEX t_pr ON t (id) WHERE pr > 0");
  db.ok("CREATE VIEW v AS SELECT vw FROM t");
  db.ok("CREATE TRIGGER trg AFTER UPDATE ON t BEGIN SELECT NEW.tr; END");
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"ALTER TABLE t DROP COLUMN id", "unsupported: cannot drop primary key column"},
      {"ALTER TABLE t DROP COLUMN IX", "unsupported: column 'ix' is indexed by 't_ix'; drop the index first"},
      {"ALTER TABLE t DROP COLUMN ex", "unsupported: column 'ex' is used by index 't_ex'; drop the index first"},
      {"ALTER TABLE t DROP COLUMN pr", "unsupported: column 'pr' is used by index 't_pr'; drop the index first"},
      // Not the key's own index, which cannot be dropped while the key stands.
      {"ALTER TABLE c DROP COLUMN pcode",
       "unsupported: column 'pcode' is part of a foreign key; a foreign key cannot be dropped on its own: recreate "
       "the table without it to drop the column"},
      // The key that references the column, not the unique index it needs.
      {"ALTER TABLE p DROP COLUMN code", "unsupported: column 'code' is referenced by foreign key 'c_fkey' of table 'c'"},
      {"ALTER TABLE p DROP COLUMN REF", "unsupported: column 'ref' is referenced by foreign key 'to_ref' of table 'c2'"},
      // The columns a CHECK or a generation reads, through every node.
      {"ALTER TABLE t DROP COLUMN ok", "unsupported: column 'ok' is used in CHECK constraint 'st'"},
      {"ALTER TABLE t DROP COLUMN lo", "unsupported: column 'lo' is used in the CHECK constraint of column 'hi'"},
      {"ALTER TABLE t DROP COLUMN m", "unsupported: column 'm' is used in CHECK constraint 'n_over_m'"},
      {"ALTER TABLE t DROP COLUMN base", "unsupported: column 'base' is referenced by generated column 'gen'"},
      {"ALTER TABLE t DROP COLUMN nul", "unsupported: column 'nul' is referenced by generated column 'gnul'"},
      {"ALTER TABLE t DROP COLUMN vw", "unsupported: column 'vw' is used by view 'v'"},
      {"ALTER TABLE t DROP COLUMN tr", "unsupported: column 'tr' is used by trigger 'trg'"},
      {"ALTER TABLE t DROP COLUMN nope", "column 'nope' not found"},
  };
  for (const auto& [sql, expected] : cases) EXPECT_EQ(db.err(sql), expected) << sql;
  db.ok("ALTER TABLE t DROP COLUMN IF EXISTS nope");
  EXPECT_EQ(db.table("t")->columns().size(), 16u);
}

// A reader that takes a table's columns through `*` takes them by count and
// position (a view over it, a materialized view's fixed columns, a
// trigger's INSERT ... SELECT *): dropping any column would break it, so the
// drop is refused naming it, as one that names the column is, and every
// reader still answers after the refusal.
TEST(AlterDropColumn, ReadersThroughStarRefuseTheDrop) {
  struct Case {
    std::vector<std::string> setup;
    std::string refusal;
  };
  const std::vector<Case> cases = {
      {{"CREATE VIEW v AS SELECT * FROM t", "CREATE VIEW over_v AS SELECT id, a FROM v"},
       "unsupported: column 'b' is used by view 'v'"},
      {{"CREATE VIEW v AS SELECT d.id, d.a FROM (SELECT * FROM t) AS d"},
       "unsupported: column 'b' is used by view 'v'"},
      {{"CREATE VIEW v AS SELECT * FROM t JOIN u ON u.id = t.id"}, "unsupported: column 'b' is used by view 'v'"},
      {{"CREATE MATERIALIZED VIEW m AS SELECT * FROM t"}, "unsupported: column 'b' is used by materialized view 'm'"},
      {{"CREATE TRIGGER tr AFTER INSERT ON u BEGIN INSERT INTO lg SELECT * FROM t WHERE t.id = NEW.id; END"},
       "unsupported: column 'b' is used by trigger 'tr'"},
  };
  for (const Case& c : cases) {
    DdlDb db;
    db.ok("CREATE TABLE t (id INTEGER PRIMARY KEY, a INTEGER, b INTEGER)");
    db.ok("CREATE TABLE u (id INTEGER PRIMARY KEY)");
    db.ok("CREATE TABLE lg (id INTEGER PRIMARY KEY, a INTEGER, b INTEGER)");
    db.ok("INSERT INTO t VALUES (1, 10, 100)");
    for (const std::string& sql : c.setup) db.ok(sql);
    EXPECT_EQ(db.err("ALTER TABLE t DROP COLUMN b"), c.refusal) << c.setup[0];
    EXPECT_EQ(db.table("t")->columns().size(), 3u);
    db.ok("INSERT INTO u VALUES (1)");
    if (db.schema().lookup_view("v") != nullptr) EXPECT_EQ(db.rows("SELECT * FROM v").rfind("1,10", 0), 0u) << c.setup[0];
    if (db.schema().get_matview("m") != nullptr) db.ok("REFRESH MATERIALIZED VIEW m");
  }
  // A `*` over another table, or one read only by count(*), leaves the column free.
  DdlDb db;
  db.ok("CREATE TABLE t (id INTEGER PRIMARY KEY, a INTEGER, b INTEGER)");
  db.ok("CREATE TABLE u (id INTEGER PRIMARY KEY, b INTEGER)");
  db.ok("CREATE VIEW v AS SELECT * FROM u");
  db.ok("CREATE VIEW w AS SELECT u.id, t.a FROM u JOIN t ON u.id = t.id");
  db.ok("CREATE MATERIALIZED VIEW m AS SELECT count(*) AS n FROM t");
  db.ok("ALTER TABLE t DROP COLUMN b");
  db.ok("REFRESH MATERIALIZED VIEW m");
}

// A CHECK holding a column's name as part of a longer name or inside a
// string reads nothing of it: the column drops and the CHECK stays whole.
TEST(AlterDropColumn, ChecksNamingTheColumnInTextOnlyStay) {
  DdlDb db;
  db.ok("CREATE TABLE n (id INTEGER PRIMARY KEY, note TEXT, notes TEXT, a INTEGER, b INTEGER CHECK (b <> 0), "
        "CHECK (length(notes) < 100), CONSTRAINT lit CHECK (notes <> 'note'))");
  db.ok("INSERT INTO n VALUES (1, 'x', 'y', 1, 1)");
  db.ok("ALTER TABLE n DROP COLUMN note");
  db.ok("ALTER TABLE n DROP COLUMN a");
  db.reopen();
  ASSERT_EQ(db.table("n")->check_constraints().size(), 2u);
  EXPECT_EQ(db.table("n")->check_constraints()[0].sql, "length(notes) < 100");
  EXPECT_EQ(db.rows("SELECT * FROM n"), "1,y,1");
  EXPECT_EQ(db.err("INSERT INTO n VALUES (2, 'note', 1)"), "CHECK constraint failed: lit");
  EXPECT_EQ(db.err("INSERT INTO n VALUES (2, 'z', 0)").rfind("CHECK constraint failed", 0), 0u);
}

TEST(AlterDropColumn, LaterColumnsMoveDownAndOldRowsReadAlike) {
  DdlDb db;
  db.ok("CREATE TABLE t (a INTEGER PRIMARY KEY, b TEXT, c INTEGER)");
  db.ok("CREATE INDEX ic ON t (c)");
  db.put_rows("t", {{I(1), T("x"), I(10)}});
  db.ok("ALTER TABLE t DROP COLUMN B");
  db.put_rows("t", {{I(2), I(20)}});
  db.reopen();
  const TableSchema* t = db.table("t");
  ASSERT_EQ(t->columns().size(), 2u);
  EXPECT_EQ(t->columns()[1].name, "c");
  EXPECT_EQ(t->columns()[1].position, 1);
  EXPECT_EQ(t->dropped_physical_positions(), std::vector<std::uint16_t>{0});
  EXPECT_EQ(t->indexes()[0].key_parts[0].column, 1);
  EXPECT_EQ(db.rows("SELECT a, c FROM t"), "1,10|2,20");
  EXPECT_EQ(db.rows("SELECT a FROM t WHERE c = 20"), "2");
  db.ok("ALTER TABLE t ADD COLUMN d INTEGER");
  EXPECT_EQ(db.table("t")->physical_count(), 3u);  // the retired slot still counts
}

TEST(AlterRenameColumn, RewritesStoredTextsThroughTheParser) {
  DdlDb db;
  db.ok("CREATE TABLE t (id INTEGER PRIMARY KEY, price INTEGER CHECK (price > 0), "
        "note TEXT DEFAULT 'price', dbl INTEGER GENERATED ALWAYS AS (price * 2) VIRTUAL, pricey INTEGER, "
        "CHECK (price < 1000))");
  db.ok("CREATE INDEX ie ON t ((price + 1)) WHERE price > 1");
  db.ok("CREATE VIEW v AS SELECT price, pricey FROM t WHERE price > 5");
  db.ok("CREATE TRIGGER trg AFTER UPDATE OF price ON t WHEN (NEW.price > 1) BEGIN SELECT NEW.price; END");
  db.ok("CREATE TABLE other (id INTEGER PRIMARY KEY, price INTEGER)");
  db.ok("CREATE TRIGGER elsewhere AFTER INSERT ON other BEGIN "
        "INSERT INTO t (id, price) VALUES (NEW.id, NEW.price); UPDATE t SET price = 1 WHERE price > NEW.price; END");
  db.ok("CREATE VIEW joined AS SELECT o.price, t.price AS tp FROM other o JOIN t ON o.id = t.id");
  db.put_rows("t", {{I(1), I(10), T("n"), Value::null(), I(3)}});
  db.ok("ALTER TABLE t RENAME COLUMN Price TO Cost");
  db.reopen();
  const TableSchema* t = db.table("t");
  ASSERT_NE(t, nullptr);
  EXPECT_EQ(t->columns()[1].name, "cost");
  EXPECT_EQ(*t->columns()[1].check_sql, "cost > 0");
  EXPECT_EQ(*t->columns()[2].default_sql, "'price'");  // a string literal is no reference
  EXPECT_EQ(*t->columns()[3].generated_sql, "cost * 2");
  EXPECT_EQ(t->columns()[4].name, "pricey");
  EXPECT_EQ(t->check_constraints()[0].sql, "cost < 1000");
  EXPECT_EQ(t->indexes()[0].key_parts[0].sql, "cost + 1");
  EXPECT_EQ(*t->indexes()[0].predicate_sql, "cost > 1");
  const ViewDef* v = db.schema().lookup_view("v");
  ASSERT_NE(v, nullptr);
  EXPECT_EQ(v->sql, "SELECT cost AS price, pricey FROM t WHERE cost > 5");
  const TriggerDef* trg = find_trigger(db.schema(), "trg")->trigger;
  EXPECT_EQ(trg->events[0], TriggerEvent::update({"cost"}));
  EXPECT_EQ(*trg->when_sql, "NEW.cost > 1");
  EXPECT_EQ(trg->body_sql, "SELECT NEW.cost AS \"new\".price");
  // Another table's trigger and a join: only the references to t change.
  EXPECT_EQ(find_trigger(db.schema(), "elsewhere")->trigger->body_sql,
            "INSERT INTO t (id, cost) VALUES (NEW.id, NEW.price);UPDATE t SET cost = 1 WHERE cost > NEW.price");
  EXPECT_EQ(db.schema().lookup_view("joined")->sql,
            "SELECT o.price, t.cost AS tp FROM other AS o JOIN t ON o.id = t.id");
  EXPECT_EQ(db.rows("SELECT cost, dbl FROM t"), "10,20");
  EXPECT_EQ(db.err("ALTER TABLE t RENAME COLUMN cost TO COST"), "duplicate column: COST");
  EXPECT_EQ(db.err("ALTER TABLE t RENAME COLUMN nope TO x"), "column 'nope' not found");
}

// Readers follow a renamed column as the engine reads them (scopes, WITH
// queries, one named like the table among them, qualifiers, `*`), and each
// keeps the names of its columns, so materialized views still refresh. After
// a second rename gives another column the old name, they still read the
// first one. A `*` whose columns cannot be written out refuses the rename.
TEST(AlterRenameColumn, ReadersFollowThroughScopesAndKeepTheirColumnNames) {
  DdlDb db;
  db.ok("CREATE TABLE t (id INTEGER PRIMARY KEY, a INTEGER, b INTEGER)");
  db.ok("INSERT INTO t VALUES (1, 10, 100)");
  db.ok("CREATE TABLE u (id INTEGER PRIMARY KEY, a INTEGER)");
  db.ok("INSERT INTO u VALUES (1, 7)");
  // Every reader shows its columns as before (`t.a` reads `t.z AS t.a`).
  struct Reader {
    std::string sql, columns, rows;
  };
  const std::vector<Reader> readers = {
      {"WITH t AS (SELECT 42 AS a) SELECT a FROM t", "a", "42"},
      {"WITH t AS (SELECT a + 1000 AS a FROM t) SELECT a FROM t", "a", "1010"},
      {"WITH c AS (SELECT * FROM t) SELECT c.a FROM c", "c.a", "10"},
      {"SELECT t.a FROM t", "t.a", "10"},
      {"SELECT * FROM t", "id,a,b", "1,10,100"},
      {"SELECT a + 1, * FROM t AS x", "a + 1,id,a,b", "11,1,10,100"},
      {"SELECT u.a, t.a FROM u JOIN t ON t.id = u.id", "u.a,t.a", "7,10"},
      {"SELECT (SELECT max(a) FROM u) AS m, a FROM t ORDER BY a", "m,a", "7,10"},
      {"SELECT id FROM u WHERE EXISTS (SELECT 1 FROM t WHERE t.a = 10 AND t.id = u.id)", "id", "1"},
      {"SELECT d.a FROM (SELECT a FROM t) AS d", "d.a", "10"},
      {"SELECT a + 1 AS a FROM t ORDER BY a", "a", "11"},
  };
  for (std::size_t i = 0; i < readers.size(); ++i)
    db.ok(fmt::format("CREATE VIEW v{} AS {}", i, readers[i].sql));
  db.ok("CREATE MATERIALIZED VIEW m_star AS SELECT * FROM t");
  db.ok("CREATE MATERIALIZED VIEW m_qual AS SELECT t.a, id FROM t");
  auto names = [&](const std::string& sql) {
    auto r = db.exec(sql);
    if (!r || !r->is_rows()) return std::string("error");
    return fmt::format("{}", fmt::join(r->query().columns, ","));
  };
  auto check = [&](const std::string& when) {
    for (std::size_t i = 0; i < readers.size(); ++i) {
      const std::string read = fmt::format("SELECT * FROM v{}", i);
      EXPECT_EQ(names(read), readers[i].columns) << when << ": " << readers[i].sql;
      EXPECT_EQ(db.rows(read), readers[i].rows) << when << ": " << readers[i].sql;
    }
    for (const char* m : {"m_star", "m_qual"}) db.ok(fmt::format("REFRESH MATERIALIZED VIEW {}", m));
    EXPECT_EQ(db.rows("SELECT * FROM m_star"), "1,10,100") << when;
    EXPECT_EQ(db.rows("SELECT * FROM m_qual"), "10,1") << when;
  };
  check("before");
  db.ok("ALTER TABLE t RENAME COLUMN a TO z");
  db.reopen();
  check("after a TO z");
  EXPECT_EQ(db.schema().lookup_view("v3")->sql, "SELECT t.z AS t.a FROM t");
  db.ok("ALTER TABLE t RENAME COLUMN b TO a");
  db.reopen();
  check("after b TO a");

  db.ok("CREATE VIEW vs AS SELECT * FROM t, generate_series(1, 1) AS g");
  EXPECT_EQ(db.err("ALTER TABLE t RENAME COLUMN z TO y"),
            "unsupported: cannot rename column 'z' of 't': view 'vs' reads it and cannot follow it (its * cannot be "
            "written out)");
  EXPECT_EQ(db.rows("SELECT * FROM v3"), "10");
}

TEST(AlterRenameColumn, ChildForeignKeysFollow) {
  DdlDb db;
  db.ok("CREATE TABLE p (id INTEGER PRIMARY KEY, code INTEGER, UNIQUE (code))");
  db.ok("CREATE TABLE c (id INTEGER PRIMARY KEY, pcode INTEGER REFERENCES p(code))");
  db.ok("ALTER TABLE p RENAME COLUMN code TO ref");
  db.reopen();
  EXPECT_EQ(db.table("c")->foreign_keys()[0].referred_columns, std::vector<std::string>{"ref"});
}

// A failure after some definitions were already rewritten leaves the cache
// and the catalog as before the statement.
TEST(AlterRenameColumn, FailureLeavesEverythingAsItWas) {
  DdlDb db;
  db.ok("CREATE TABLE p (id INTEGER PRIMARY KEY, code INTEGER, UNIQUE (code))");
  db.ok("CREATE TABLE c (id INTEGER PRIMARY KEY, pcode INTEGER REFERENCES p(code))");
  {
    // A view whose stored text no longer parses stops the rename after the
    // child table was rewritten.
    auto w = db.core().begin_write();
    ASSERT_TRUE(w);
    ASSERT_OK(persist_view_def(**w, ViewDef{"broken", "SELECT FROM WHERE", {}}));
    ASSERT_TRUE(txn::WriteTxn::commit(std::move(*w)));
  }
  db.reopen();
  // Inside an explicit transaction, which goes on after the failed statement.
  db.ok("BEGIN");
  EXPECT_NE(db.err("ALTER TABLE p RENAME COLUMN code TO ref"), "");
  EXPECT_EQ(db.table("c")->foreign_keys()[0].referred_columns, std::vector<std::string>{"code"});
  EXPECT_EQ(db.table("p")->columns()[1].name, "code");
  db.ok("COMMIT");
  db.reopen();
  EXPECT_EQ(db.table("c")->foreign_keys()[0].referred_columns, std::vector<std::string>{"code"});
}

// A check deferred to COMMIT earlier in the transaction still runs after the
// columns or tables it names were renamed.
TEST(AlterRename, DeferredChecksFollowTheNewNames) {
  for (const char* rename : {"ALTER TABLE p RENAME COLUMN code TO ref", "ALTER TABLE p RENAME TO parent",
                             "ALTER TABLE c RENAME COLUMN pcode TO pc"}) {
    DdlDb db;
    db.ok("CREATE TABLE p (id INTEGER PRIMARY KEY, code INTEGER, UNIQUE (code))");
    db.ok("CREATE TABLE c (id INTEGER PRIMARY KEY, pcode INTEGER REFERENCES p(code) DEFERRABLE INITIALLY DEFERRED)");
    db.ok("BEGIN");
    db.ok("INSERT INTO c VALUES (1, 99)");
    db.ok(rename);
    EXPECT_EQ(db.err("COMMIT").rfind("FOREIGN KEY constraint violated", 0), 0u) << rename;
  }
}

// RENAME TO takes a name as CREATE TABLE would: neither a relation's nor a view's.
TEST(AlterRenameTable, RefusesTheNameOfAViewOrRelation) {
  DdlDb db;
  db.ok("CREATE TABLE t (id INTEGER PRIMARY KEY)");
  db.ok("CREATE TABLE u (id INTEGER PRIMARY KEY)");
  db.ok("CREATE VIEW v AS SELECT 1 AS one");
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"ALTER TABLE t RENAME TO V", "view 'V' already exists"},
      {"ALTER TABLE t RENAME TO U", "table 'U' already exists"},
  };
  for (const auto& [sql, expected] : cases) EXPECT_EQ(db.err(sql), expected) << sql;
  EXPECT_NE(db.table("t"), nullptr);
  EXPECT_EQ(db.rows("SELECT table_name FROM information_schema.tables WHERE table_name IN ('t', 'u', 'v') "
                    "ORDER BY table_name"),
            "t|u|v");
  EXPECT_EQ(db.rows("SELECT * FROM v"), "1");
}

// The primary key's name follows the table: a rename that would give it the
// name another constraint of the table holds is refused, naming the clash,
// and the table keeps its name and constraints.
TEST(AlterRenameTable, RefusesAPrimaryKeyNameAnotherConstraintHolds) {
  DdlDb db;
  db.ok("CREATE TABLE p (id INTEGER PRIMARY KEY)");
  db.ok("CREATE TABLE t (id INTEGER PRIMARY KEY, a INTEGER, b INTEGER, CONSTRAINT u_pkey FOREIGN KEY (a) "
        "REFERENCES p (id), CONSTRAINT w_pkey CHECK (b > 0))");
  const std::string before = db.rows(
      "SELECT table_name, constraint_name, constraint_type FROM information_schema.table_constraints "
      "WHERE table_name IN ('t', 'u', 'w') ORDER BY constraint_name");
  EXPECT_EQ(db.err("ALTER TABLE t RENAME TO U"),
            "unsupported: cannot rename table 't' to 'u': its constraint 'u_pkey' would share its name with the "
            "primary key");
  EXPECT_EQ(db.err("ALTER TABLE t RENAME TO w"),
            "unsupported: cannot rename table 't' to 'w': its constraint 'w_pkey' would share its name with the "
            "primary key");
  EXPECT_EQ(db.rows("SELECT table_name, constraint_name, constraint_type FROM information_schema.table_constraints "
                    "WHERE table_name IN ('t', 'u', 'w') ORDER BY constraint_name"),
            before);
  db.ok("ALTER TABLE t RENAME TO v");
  EXPECT_EQ(db.rows("SELECT constraint_name FROM information_schema.table_constraints WHERE table_name = 'v' "
                    "ORDER BY constraint_name"),
            "u_pkey|v_pkey|w_pkey");
}

TEST(AlterRenameTable, MovesTreesChildrenAndTriggers) {
  DdlDb db;
  db.ok("CREATE TABLE t (id INTEGER PRIMARY KEY, up INTEGER REFERENCES t(id), a INTEGER)");
  db.ok("CREATE INDEX ia ON t (a)");
  db.ok("CREATE TABLE c (id INTEGER PRIMARY KEY, tid INTEGER REFERENCES t(id))");
  db.ok("CREATE TABLE other (id INTEGER PRIMARY KEY)");
  db.ok("CREATE TRIGGER trg AFTER INSERT ON t BEGIN SELECT 1; END");
  db.put_rows("t", {{I(1), Value::null(), I(5)}});
  EXPECT_EQ(db.err("ALTER TABLE t RENAME TO OTHER"), "table 'OTHER' already exists");
  for (const char* internal : {"_schema", "_Views", "_triggers", "_matviews"}) {
    EXPECT_EQ(db.err(std::string("ALTER TABLE t RENAME TO ") + internal),
              "unsupported: cannot rename to internal table name");
  }
  EXPECT_EQ(db.err("ALTER TABLE nope RENAME TO x"), "table 'nope' not found");
  db.ok("ALTER TABLE T RENAME TO Renamed");
  db.reopen();
  EXPECT_EQ(db.table("t"), nullptr);
  const TableSchema* r = db.table("renamed");
  ASSERT_NE(r, nullptr);
  EXPECT_EQ(r->foreign_keys()[0].foreign_table, "renamed");
  EXPECT_EQ(db.table("c")->foreign_keys()[0].foreign_table, "renamed");
  EXPECT_TRUE(db.tree_exists("__idx_renamed_ia"));
  EXPECT_FALSE(db.tree_exists("t"));
  EXPECT_EQ(db.rows("SELECT id FROM renamed WHERE a = 5"), "1");
  ASSERT_EQ(db.schema().table_triggers("renamed").size(), 1u);
  EXPECT_EQ(db.schema().table_triggers("renamed")[0].table, "renamed");
  EXPECT_TRUE(db.schema().table_triggers("t").empty());
}

}  // namespace
}  // namespace quorvel::sql::ddl_test
