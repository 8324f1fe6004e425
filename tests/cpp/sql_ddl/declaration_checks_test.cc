// Definitions refused where they are declared because the stored definition
// could not be kept afterwards (a DEFAULT its column cannot hold, a foreign
// key to a materialized view or one that would write a generated column, a
// trigger on a materialized view, a constraint name used twice or empty),
// what stays accepted beside them, and files written before the refusals
// existed, which still open.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "ddl_fixture.h"
#include "sql/catalog/catalog_records.h"
#include "sql/catalog/stored_expr.h"

namespace quorvel::sql::ddl_test {
namespace {

// Parents for the foreign-key cases: a table, a materialized view and a view
// over it, and a child holding one row, with a generated column, a named CHECK
// and a named foreign key.
constexpr const char* kParents[] = {
    "CREATE TABLE p (id INTEGER PRIMARY KEY)",
    "INSERT INTO p VALUES (1), (2)",
    "CREATE MATERIALIZED VIEW pm AS SELECT id FROM p",
    "CREATE VIEW pv AS SELECT id FROM p",
    "CREATE TABLE c (id INTEGER PRIMARY KEY, pid INTEGER, u INTEGER, a INTEGER, "
    "g INTEGER GENERATED ALWAYS AS (a * 2) STORED, CONSTRAINT ck CHECK (pid > 0))",
    "INSERT INTO c (id, pid, u, a) VALUES (1, 1, 1, 1)",
    "ALTER TABLE c ADD CONSTRAINT k1 FOREIGN KEY (pid) REFERENCES p(id)",
};

// What a refused statement must leave unchanged: every table's columns and
// constraints, and every trigger.
std::string catalog_state(DdlDb& db) {
  return db.rows("SELECT table_name, column_name, column_default FROM information_schema.columns "
                 "ORDER BY table_name, column_name") +
         "\n" +
         db.rows("SELECT table_name, constraint_name, constraint_type FROM information_schema.table_constraints "
                 "ORDER BY table_name, constraint_name, constraint_type") +
         "\n" + db.rows("SELECT trigger_name FROM information_schema.triggers ORDER BY trigger_name");
}

// Each statement runs after kParents and its own setup.
TEST(DeclarationChecks, RefusedWhereDeclared) {
  struct Case {
    std::vector<const char*> setup;
    const char* sql;
    const char* want;
  } cases[] = {
      // A DEFAULT is converted as an inserted value of the column would be;
      // the refusal names the column.
      {{"CREATE TABLE t (id INTEGER PRIMARY KEY, b REAL)", "INSERT INTO t VALUES (1, 0.5), (2, 1.5)"},
       "ALTER TABLE t ADD COLUMN c REAL DEFAULT 'a'",
       "unsupported: DEFAULT of column 'c' is refused: type mismatch: expected REAL, got TEXT"},
      {{"CREATE TABLE t (id INTEGER PRIMARY KEY)"},
       "ALTER TABLE t ADD COLUMN c INTEGER DEFAULT 'x'",
       "unsupported: DEFAULT of column 'c' is refused: type mismatch: expected INTEGER, got TEXT"},
      {{}, "CREATE TABLE z (id INTEGER PRIMARY KEY, a REAL DEFAULT 'a')",
       "unsupported: DEFAULT of column 'a' is refused: type mismatch: expected REAL, got TEXT"},
      {{}, "CREATE TABLE z (id INTEGER PRIMARY KEY, A INTEGER DEFAULT 'x')",
       "unsupported: DEFAULT of column 'a' is refused: type mismatch: expected INTEGER, got TEXT"},
      {{}, "CREATE TABLE z (id INTEGER PRIMARY KEY, a REAL DEFAULT 'a') STRICT",
       "unsupported: DEFAULT of column 'a' is refused: type mismatch: expected REAL, got TEXT"},
      {{}, "CREATE TABLE z (id INTEGER PRIMARY KEY, d DATE DEFAULT '2024-13-45')",
       "unsupported: DEFAULT of column 'd' is refused: type mismatch: expected DATE, got TEXT"},
      {{}, "CREATE TABLE z (id INTEGER PRIMARY KEY, a DATE DEFAULT (1.5 + 1))",
       "unsupported: DEFAULT of column 'a' is refused: type mismatch: expected DATE, got REAL"},
      // Outside STRICT, text is not converted to a number, as in an INSERT.
      {{}, "CREATE TABLE z (id INTEGER PRIMARY KEY, a REAL DEFAULT '1.5')",
       "unsupported: DEFAULT of column 'a' is refused: type mismatch: expected REAL, got TEXT"},
      // One that cannot be evaluated at all fails every use the same way.
      {{}, "CREATE TABLE z (id INTEGER PRIMARY KEY, a INTEGER DEFAULT (1 / 0))",
       "unsupported: DEFAULT of column 'a' is refused: division by zero"},
      {{}, "CREATE TABLE z (id INTEGER PRIMARY KEY, a INTEGER DEFAULT (id + 1))",
       "unsupported: DEFAULT of column 'a' is refused: column 'id' not found"},
      // A value that changes from call to call is judged by its type, never
      // by one evaluation: a column name in it still fails every use.
      {{}, "CREATE TABLE z (id INTEGER PRIMARY KEY, a INTEGER DEFAULT (CAST(random() AS TEXT)))",
       "unsupported: DEFAULT of column 'a' is refused: type mismatch: expected INTEGER, got TEXT"},
      {{}, "CREATE TABLE z (id INTEGER PRIMARY KEY, a BLOB DEFAULT (CAST(now() AS TIMESTAMP)))",
       "unsupported: DEFAULT of column 'a' is refused: type mismatch: expected BLOB, got TIMESTAMP"},
      {{}, "CREATE TABLE z (id INTEGER PRIMARY KEY, a INTEGER DEFAULT (random() + id))",
       "unsupported: DEFAULT of column 'a' is refused: column 'id' not found"},

      // A generated column's expression, checked against its column as a
      // DEFAULT is: evaluated when it reads no column, else by its type.
      {{}, "CREATE TABLE s (id INTEGER PRIMARY KEY, g INTEGER GENERATED ALWAYS AS ('x') STORED)",
       "unsupported: GENERATED expression of column 'g' is refused: type mismatch: expected INTEGER, got TEXT"},
      {{}, "CREATE TABLE s (id INTEGER PRIMARY KEY, g INTEGER GENERATED ALWAYS AS (1 / 0) VIRTUAL)",
       "unsupported: GENERATED expression of column 'g' is refused: division by zero"},
      {{}, "CREATE TABLE s (id INTEGER PRIMARY KEY, a INTEGER, g INTEGER GENERATED ALWAYS AS (CAST(a AS TEXT)))",
       "unsupported: GENERATED expression of column 'g' is refused: type mismatch: expected INTEGER, got TEXT"},
      {{}, "CREATE TABLE s (id INTEGER PRIMARY KEY, b TEXT, g REAL GENERATED ALWAYS AS (b) STORED)",
       "unsupported: GENERATED expression of column 'g' is refused: type mismatch: expected REAL, got TEXT"},
      {{}, "CREATE TABLE s (id INTEGER PRIMARY KEY, g INTEGER NOT NULL GENERATED ALWAYS AS (NULL) STORED)",
       "unsupported: GENERATED expression of column 'g' is refused: NOT NULL constraint failed: g"},
      {{"CREATE TABLE t (id INTEGER PRIMARY KEY)", "INSERT INTO t VALUES (1)"},
       "ALTER TABLE t ADD COLUMN g REAL GENERATED ALWAYS AS ('nan') VIRTUAL",
       "unsupported: GENERATED expression of column 'g' is refused: type mismatch: expected REAL, got TEXT"},
      {{"CREATE TABLE t (id INTEGER PRIMARY KEY)"},
       "ALTER TABLE t ADD COLUMN g REAL GENERATED ALWAYS AS ('nan') VIRTUAL",
       "unsupported: GENERATED expression of column 'g' is refused: type mismatch: expected REAL, got TEXT"},
      // Over stored rows a VIRTUAL value must be computed for each, as a
      // STORED column's is when its row is written.
      {{"CREATE TABLE t (id INTEGER PRIMARY KEY, a INTEGER)", "INSERT INTO t VALUES (1, 1), (2, 10000000000000)"},
       "ALTER TABLE t ADD COLUMN g INTEGER GENERATED ALWAYS AS (a * 1000000000) VIRTUAL",
       "integer overflow (column 'g')"},
      {{"CREATE TABLE t (id INTEGER PRIMARY KEY, a INTEGER)", "INSERT INTO t VALUES (1, NULL)"},
       "ALTER TABLE t ADD COLUMN g INTEGER NOT NULL GENERATED ALWAYS AS (a + 1) VIRTUAL",
       "unsupported: column 'g' would be NULL in existing rows"},

      // A foreign key references a table, not a materialized view or a view.
      {{},
       "ALTER TABLE c ADD FOREIGN KEY (pid) REFERENCES pm(id)",
       "unsupported: referenced relation 'pm' is not a table"},
      {{},
       "CREATE TABLE c2 (id INTEGER PRIMARY KEY, pid INTEGER REFERENCES pm(id))",
       "unsupported: referenced relation 'pm' is not a table"},
      {{},
       "ALTER TABLE c ADD COLUMN pid2 INTEGER REFERENCES PM(id)",
       "unsupported: referenced relation 'pm' is not a table"},
      {{},
       "CREATE TABLE c2 (id INTEGER PRIMARY KEY, pid INTEGER, FOREIGN KEY (pid) REFERENCES pv(id))",
       "unsupported: referenced relation 'pv' is not a table"},

      // An action that would write a generated referencing column.
      {{},
       "CREATE TABLE g2 (id INTEGER PRIMARY KEY, a INTEGER, "
       "x INTEGER GENERATED ALWAYS AS (a * 2) STORED REFERENCES p(id) ON DELETE SET NULL)",
       "unsupported: invalid ON DELETE action for foreign key constraint containing generated column 'x'"},
      {{},
       "ALTER TABLE c ADD FOREIGN KEY (g) REFERENCES p(id) ON DELETE SET DEFAULT",
       "unsupported: invalid ON DELETE action for foreign key constraint containing generated column 'g'"},
      {{},
       "ALTER TABLE c ADD FOREIGN KEY (pid, g) REFERENCES p(id, id) ON UPDATE CASCADE",
       "unsupported: invalid ON UPDATE action for foreign key constraint containing generated column 'g'"},
      {{},
       "ALTER TABLE c ADD FOREIGN KEY (g) REFERENCES p(id) ON UPDATE SET NULL ON DELETE SET NULL",
       "unsupported: invalid ON UPDATE action for foreign key constraint containing generated column 'g'"},
      {{},
       "ALTER TABLE c ADD COLUMN v INTEGER GENERATED ALWAYS AS (a + 1) VIRTUAL REFERENCES p(id) ON DELETE SET NULL",
       "unsupported: invalid ON DELETE action for foreign key constraint containing generated column 'v'"},

      // A materialized view changes only by REFRESH, which fires no trigger.
      {{},
       "CREATE TRIGGER tr AFTER INSERT ON PM FOR EACH ROW BEGIN SELECT 1; END",
       "unsupported: materialized view 'PM' cannot have triggers"},
      {{},
       "CREATE TRIGGER tr BEFORE DELETE ON pm BEGIN SELECT 1; END",
       "unsupported: materialized view 'pm' cannot have triggers"},

      // One name per constraint of a table; the primary key is "<table>_pkey".
      {{},
       "ALTER TABLE c ADD CONSTRAINT k1 FOREIGN KEY (u) REFERENCES p(id)",
       "unsupported: constraint 'k1' for table 'c' already exists"},
      {{},
       "ALTER TABLE c ADD CONSTRAINT K1 FOREIGN KEY (u) REFERENCES p(id)",
       "unsupported: constraint 'K1' for table 'c' already exists"},
      {{},
       "ALTER TABLE c ADD CONSTRAINT c_pkey FOREIGN KEY (pid) REFERENCES p(id)",
       "unsupported: constraint 'c_pkey' for table 'c' already exists"},
      {{},
       "ALTER TABLE c ADD CONSTRAINT ck FOREIGN KEY (pid) REFERENCES p(id)",
       "unsupported: constraint 'ck' for table 'c' already exists"},
      {{},
       "ALTER TABLE c ADD COLUMN d INTEGER CONSTRAINT ck CHECK (d > 0)",
       "unsupported: constraint 'ck' for table 'c' already exists"},
      {{},
       "ALTER TABLE c ADD COLUMN d INTEGER CONSTRAINT k1 REFERENCES p(id)",
       "unsupported: constraint 'k1' for table 'c' already exists"},
      {{},
       "CREATE TABLE two (id INTEGER PRIMARY KEY, a INTEGER, CONSTRAINT k CHECK (a > 0), CONSTRAINT k CHECK (a < 9))",
       "unsupported: constraint 'k' for table 'two' already exists"},
      {{}, "CREATE TABLE two (id INTEGER PRIMARY KEY, a INTEGER, CONSTRAINT k UNIQUE (a), CONSTRAINT k CHECK (a > 0))",
       "unsupported: constraint 'k' for table 'two' already exists"},
      {{}, "CREATE TABLE two (id INTEGER PRIMARY KEY, a INTEGER CONSTRAINT k CHECK (a > 0), CONSTRAINT K UNIQUE (a))",
       "unsupported: constraint 'K' for table 'two' already exists"},
      {{},
       "CREATE TABLE two (id INTEGER PRIMARY KEY, a INTEGER, CONSTRAINT two_pkey FOREIGN KEY (a) REFERENCES p(id))",
       "unsupported: constraint 'two_pkey' for table 'two' already exists"},
      {{},
       "ALTER TABLE c ADD CONSTRAINT \"\" FOREIGN KEY (pid) REFERENCES p(id)",
       "unsupported: constraint name cannot be empty"},
      {{}, "CREATE TABLE two (id INTEGER PRIMARY KEY, a INTEGER CONSTRAINT \"\" CHECK (a > 0))",
       "unsupported: constraint name cannot be empty"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.sql);
    DdlDb db;
    for (const char* s : kParents) db.ok(s);
    for (const char* s : c.setup) db.ok(s);
    const std::string before = catalog_state(db);
    EXPECT_EQ(db.err(c.sql), c.want);
    EXPECT_EQ(catalog_state(db), before);
  }
}

// Beside the refusals: defaults that convert, as an INSERT converts them,
// are stored as written and give converted values to new rows and to rows
// stored before their column; keys whose actions leave generated columns
// alone, distinct and unnamed constraints, and triggers on tables.
TEST(DeclarationChecks, ConvertibleAndUnaffectedDefinitionsStayAccepted) {
  DdlDb db;
  db.ok("CREATE TABLE s (id INTEGER PRIMARY KEY, r REAL DEFAULT '1.5', i INTEGER DEFAULT '3', "
        "d DATE DEFAULT '2024-02-29', n INTEGER NOT NULL DEFAULT NULL, m INTEGER DEFAULT -1) STRICT");
  db.ok("INSERT INTO s (id, n) VALUES (1, 7)");
  EXPECT_EQ(db.rows("SELECT r, i, d, n, m FROM s"), "1.5,3,2024-02-29,7,-1");
  EXPECT_EQ(db.rows("SELECT column_default FROM information_schema.columns WHERE table_name = 's' "
                    "AND column_name IN ('r', 'i') ORDER BY column_name"),
            "'3'|'1.5'");

  db.ok("CREATE TABLE t (id INTEGER PRIMARY KEY, b REAL)");
  db.ok("INSERT INTO t VALUES (1, 0.5)");
  db.ok("ALTER TABLE t ADD COLUMN d DATE DEFAULT '2024-01-31'");
  db.ok("ALTER TABLE t ADD COLUMN j JSONB DEFAULT '{\"a\": 1}'");
  db.ok("CREATE TABLE u (id INTEGER PRIMARY KEY, ts TIMESTAMP DEFAULT CURRENT_TIMESTAMP, r REAL DEFAULT 2)");
  db.ok("INSERT INTO t (id) VALUES (2)");
  db.ok("INSERT INTO u (id) VALUES (1)");
  EXPECT_EQ(db.rows("SELECT id, d, CAST(j AS TEXT) FROM t ORDER BY id"),
            "1,2024-01-31,{\"a\":1}|2,2024-01-31,{\"a\":1}");
  EXPECT_EQ(db.rows("SELECT ts IS NOT NULL, r FROM u"), "TRUE,2.0");

  for (const char* s : {"CREATE TABLE p (id INTEGER PRIMARY KEY)", "INSERT INTO p VALUES (1), (2)",
                        "CREATE TABLE c (id INTEGER PRIMARY KEY, a INTEGER, pid INTEGER REFERENCES p(id) "
                        "ON DELETE SET NULL ON UPDATE CASCADE, "
                        "g INTEGER GENERATED ALWAYS AS (a + 1) STORED REFERENCES p(id) ON DELETE CASCADE, "
                        "CHECK (a >= 0), CHECK (a < 9), UNIQUE (pid), CONSTRAINT k CHECK (a <> 5))",
                        "ALTER TABLE c ADD CONSTRAINT k2 FOREIGN KEY (id) REFERENCES p(id) ON DELETE CASCADE",
                        "INSERT INTO c (id, a, pid) VALUES (1, 0, 2)",
                        "CREATE TRIGGER tr AFTER DELETE ON c BEGIN SELECT 1; END"}) {
    db.ok(s);
  }
  db.ok("DELETE FROM p WHERE id = 2");
  EXPECT_EQ(db.rows("SELECT id, pid, g FROM c"), "1,NULL,1");
  db.ok("DELETE FROM p WHERE id = 1");
  EXPECT_EQ(db.rows("SELECT count(*) FROM c"), "0");
}

// A DEFAULT whose value changes from call to call is judged by its type, so
// the same declaration is accepted every time, whatever one call would give
// (random() is a 64-bit integer: the product overflows for most calls, which
// is the INSERT's own failure).
TEST(DeclarationChecks, VolatileDefaultIsJudgedByItsType) {
  DdlDb db;
  for (int i = 0; i < 40; ++i) {
    const std::string name = "v" + std::to_string(i);
    db.ok("CREATE TABLE " + name + " (id INTEGER PRIMARY KEY, r INTEGER DEFAULT (CAST(random() * 10 AS INTEGER)))");
    db.ok("DROP TABLE " + name);
  }
  db.ok("CREATE TABLE w (id INTEGER PRIMARY KEY, r INTEGER DEFAULT (random() % 10), t TEXT DEFAULT "
        "(CAST(random() AS TEXT)), ts TIMESTAMP DEFAULT now(), d DATE DEFAULT CURRENT_DATE, "
        "n INTEGER DEFAULT (CAST(now() AS TIMESTAMP)))");
  db.ok("INSERT INTO w (id) VALUES (1)");
  EXPECT_EQ(db.rows("SELECT r > -10 AND r < 10, t IS NOT NULL, ts IS NOT NULL, d IS NOT NULL, n > 0 FROM w"),
            "TRUE,TRUE,TRUE,TRUE,TRUE");
}

// A VIRTUAL value is computed when its row is written, as a STORED one is:
// a write whose value cannot be computed is refused, so every stored row
// reads whole, also through statements that never read the column.
TEST(DeclarationChecks, VirtualValueThatCannotBeComputedRefusesTheWrite) {
  DdlDb db;
  db.ok("CREATE TABLE t (id INTEGER PRIMARY KEY, a INTEGER, g INTEGER GENERATED ALWAYS AS (a * 1000000000) VIRTUAL, "
        "s INTEGER GENERATED ALWAYS AS (a * 1000000000) STORED)");
  db.ok("CREATE TABLE v (id INTEGER PRIMARY KEY, a INTEGER, g INTEGER GENERATED ALWAYS AS (a * 1000000000) VIRTUAL)");
  db.ok("CREATE TABLE i (id INTEGER PRIMARY KEY, d INTERVAL, g INTERVAL GENERATED ALWAYS AS (d * 1000000000) VIRTUAL)");
  db.ok("INSERT INTO v (id, a) VALUES (1, 1)");
  db.ok("INSERT INTO i (id, d) VALUES (1, INTERVAL '1 day')");
  for (const char* sql : {"INSERT INTO t (id, a) VALUES (2, 10000000000000)",
                          "INSERT INTO v (id, a) VALUES (2, 10000000000000)",
                          "INSERT INTO v (id, a) SELECT 3, 10000000000000",
                          "UPDATE v SET a = 10000000000000 WHERE id = 1",
                          "INSERT INTO v (id, a) VALUES (1, 5) ON CONFLICT (id) DO UPDATE SET a = 10000000000000"}) {
    EXPECT_EQ(db.err(sql), "integer overflow (column 'g')") << sql;
  }
  EXPECT_EQ(db.rows("SELECT INTERVAL '1000000 years' IS NOT NULL"), "TRUE");
  EXPECT_EQ(db.err("INSERT INTO i (id, d) VALUES (2, INTERVAL '1000000 years')"), "invalid value: interval out of range");
  EXPECT_EQ(db.err("UPDATE i SET d = INTERVAL '1000000 years'"), "invalid value: interval out of range");
  EXPECT_EQ(db.rows("SELECT count(*) FROM v WHERE a > 0"), "1");
  EXPECT_EQ(db.rows("SELECT * FROM v"), "1,1,1000000000");
  EXPECT_EQ(db.rows("SELECT id FROM i"), "1");
  db.ok("UPDATE v SET a = 2");
  EXPECT_EQ(db.rows("SELECT * FROM v"), "1,2,2000000000");

  // A VIRTUAL column accepted over stored rows reads and updates with them.
  db.ok("CREATE TABLE r (id INTEGER PRIMARY KEY, a INTEGER)");
  db.ok("INSERT INTO r VALUES (1, 2), (2, NULL)");
  db.ok("ALTER TABLE r ADD COLUMN g REAL GENERATED ALWAYS AS (a * 1.5) VIRTUAL");
  db.ok("UPDATE r SET a = 4 WHERE id = 2");
  EXPECT_EQ(db.rows("SELECT * FROM r ORDER BY id"), "1,2,3.0|2,4,6.0");
}

// A file written before these refusals may hold any of the refused
// definitions: they are checked where declared only, so it still opens, its
// tables still read, and its other definitions can still change.
TEST(DeclarationChecks, StoredDefinitionsStillOpen) {
  DdlDb db;
  for (const char* s : kParents) db.ok(s);
  db.ok("CREATE TABLE z (id INTEGER PRIMARY KEY, a REAL DEFAULT 1.5)");
  db.ok("INSERT INTO z VALUES (1, 2.5)");
  db.ok("CREATE TRIGGER tr AFTER INSERT ON c BEGIN SELECT 1; END");

  // What an older build stored: every refused form at once.
  TableSchema::Parts z = db.table("z")->parts();
  z.columns[1].default_sql = "'a'";
  auto bad_default = parse_stored_expr("'a'");
  ASSERT_OK(bad_default);
  z.columns[1].default_expr = *bad_default;
  TableSchema::Parts c = db.table("c")->parts();
  ForeignKeySchema to_matview = c.foreign_keys[0];
  to_matview.foreign_table = "pm";
  to_matview.name = "ck";
  c.foreign_keys.push_back(to_matview);
  ForeignKeySchema on_generated = c.foreign_keys[0];
  on_generated.columns = {4};
  on_generated.on_delete = FkAction::SetNull;
  on_generated.name = "";
  c.foreign_keys.push_back(on_generated);
  TriggerDef on_matview = db.schema().table_triggers("c").front();
  on_matview.name = "on_pm";
  on_matview.table = "pm";
  {
    auto w = db.core().begin_write();
    ASSERT_TRUE(w) << w.error().text();
    for (TableSchema::Parts* parts : {&z, &c}) {
      auto t = TableSchema::create(std::move(*parts));
      ASSERT_OK(t);
      ASSERT_OK(persist_table_schema(**w, *t));
    }
    ASSERT_OK(persist_trigger_def(**w, on_matview));
    ASSERT_TRUE(txn::WriteTxn::commit(std::move(*w)));
  }

  db.reopen();
  ASSERT_NE(db.table("z"), nullptr);
  EXPECT_EQ(db.table("z")->columns()[1].default_sql, "'a'");
  ASSERT_NE(db.table("c"), nullptr);
  EXPECT_EQ(db.table("c")->foreign_keys().size(), 3u);
  EXPECT_EQ(db.schema().table_triggers("pm").size(), 1u);
  EXPECT_EQ(db.rows("SELECT id, a FROM z"), "1,2.5");
  EXPECT_EQ(db.rows("SELECT id, pid, g FROM c"), "1,1,2");
  // Only new names and new keys are checked, so the table still changes.
  db.ok("ALTER TABLE c ADD CONSTRAINT k3 FOREIGN KEY (u) REFERENCES p(id)");
  db.ok("ALTER TABLE z ADD COLUMN b INTEGER DEFAULT 4");
  EXPECT_EQ(db.rows("SELECT id, b FROM z"), "1,4");
  db.ok("DROP TRIGGER on_pm");
}

}  // namespace
}  // namespace quorvel::sql::ddl_test
