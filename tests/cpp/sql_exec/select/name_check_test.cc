// Misspelt names fail before any row is read: each statement below fails on
// empty tables with the error that evaluating its first row gives (found by
// running it over rows with the check switched off); valid names in the same
// places keep running, and a table's own name stands beside its alias.
#include <string>
#include <utility>

#include <fmt/format.h>

#include "sql/exec/select/name_check.h"
#include "sql/session/handlers.h"
#include "sql_exec/join_fixture.h"

namespace quorvel::sql {
namespace {

class NameCheck : public SqlConnFixture {
 protected:
  void make_tables() {
    ok("CREATE TABLE t (id INTEGER PRIMARY KEY, a TEXT, b INTEGER)");
    ok("CREATE TABLE u (id INTEGER PRIMARY KEY, x INTEGER)");
  }
  void fill_tables() {
    ok("INSERT INTO t VALUES (1, 'p', 10), (2, 'q', 20)");
    ok("INSERT INTO u VALUES (1, 10), (3, 30)");
    // Rows for the system relations.
    ok("CREATE MATERIALIZED VIEW mv AS SELECT id FROM u");
    ok("CREATE TRIGGER tu AFTER UPDATE ON u FOR EACH ROW BEGIN DELETE FROM t WHERE id = -1; END");
  }
  std::string error_of(std::string_view sql) {
    auto r = conn_->execute(sql);
    if (r) return "no error";
    return r.error().text();
  }
  std::string error_of_script(std::string_view sql) {
    auto r = conn_->execute_script(sql);
    return r.error ? r.error->text() : "no error";
  }
};

struct Misspelt {
  const char* sql;
  // What shows the row-time error once rows exist, when the statement
  // itself does not read them (a view is read through a SELECT).
  const char* probe;
  const char* error;
};

const Misspelt kMisspelt[] = {
    {"SELECT idd FROM t", nullptr, "column 'idd' not found"},
    {"SELECT sum(nope) FROM t", nullptr, "column 'nope' not found"},
    {"SELECT count(*) FROM t WHERE nope = 1", nullptr, "column 'nope' not found"},
    {"UPDATE t SET a = 'x' WHERE nope = 2", nullptr, "column 'nope' not found"},
    {"DELETE FROM t WHERE nope = 1", nullptr, "column 'nope' not found"},
    {"SELECT nope(a) FROM t", nullptr, "unsupported: scalar function: NOPE"},
    {"SELECT t.id FROM t JOIN u ON t.id = u.nope", nullptr, "column 'u.nope' not found"},
    {"SELECT t.a FROM t JOIN u ON t.id = u.id WHERE t.nope > 0", nullptr, "column 't.nope' not found"},
    {"SELECT a FROM t ORDER BY nope", nullptr, "column 'nope' not found"},
    {"SELECT a, count(*) FROM t GROUP BY nope", nullptr, "column 'nope' not found"},
    {"SELECT a FROM t GROUP BY a HAVING sum(nope) > 1", nullptr, "column 'nope' not found"},
    {"SELECT a, row_number() OVER (ORDER BY nope) FROM t", nullptr, "column 'nope' not found"},
    {"SELECT sum(b) OVER (PARTITION BY nope) FROM t", nullptr, "column 'nope' not found"},
    {"UPDATE t SET b = b + 1 RETURNING nope", nullptr, "column 'nope' not found"},
    {"DELETE FROM t WHERE id > 0 RETURNING id, nope", nullptr, "column 'nope' not found"},
    {"UPDATE t SET b = nope(b)", nullptr, "unsupported: scalar function: NOPE"},
    {"UPDATE t SET b = 1 RETURNING old.nope", nullptr, "column 'nope' not found"},
    {"DELETE FROM t RETURNING old.Nope", nullptr, "column 'nope' not found"},
    {"INSERT INTO t VALUES (1, 'z', 1) ON CONFLICT (id) DO UPDATE SET b = excluded.nope", nullptr,
     "column 'nope' not found"},
    {"SELECT a FROM t WHERE b IN (SELECT nope FROM u)", nullptr, "column 'nope' not found"},
    {"SELECT a FROM t WHERE EXISTS (SELECT 1 FROM u WHERE u.x = t.nope)", nullptr, "column 't.nope' not found"},
    {"SELECT a, (SELECT max(x) FROM u WHERE u.id = t.id AND nope > 0) FROM t", nullptr, "column 'nope' not found"},
    {"WITH c AS (SELECT id FROM t) SELECT nope FROM c", nullptr, "column 'nope' not found"},
    {"WITH c AS (SELECT nope FROM t) SELECT * FROM c", nullptr, "column 'nope' not found"},
    {"SELECT s.nope FROM (SELECT id, b AS bb FROM t) s", nullptr, "column 's.nope' not found"},
    {"INSERT INTO u SELECT id, nope FROM t", nullptr, "column 'nope' not found"},
    {"SELECT id FROM t JOIN u ON t.b = u.x", nullptr, "column 'id' is ambiguous"},
    {"SELECT t.a FROM t, u WHERE t.b = u.x AND id > 0", nullptr, "column 'id' is ambiguous"},
    {"SELECT count(*) FROM t JOIN u ON t.b = u.x GROUP BY id", nullptr, "column 'id' is ambiguous"},
    {"SELECT t.a FROM t JOIN u ON t.b = u.x ORDER BY id", nullptr, "column 'id' is ambiguous"},
    // Output aliases serve GROUP BY, HAVING and ORDER BY only.
    {"SELECT a AS aa FROM t WHERE aa = 'p'", nullptr, "column 'aa' not found"},
    {"SELECT b AS bb FROM t ORDER BY (SELECT max(x) FROM u WHERE u.x > bb)", nullptr, "column 'bb' not found"},
    // Table functions and system relations have fixed columns.
    {"SELECT key, valeu FROM jsonb_each('{}'::jsonb)", "SELECT key, valeu FROM jsonb_each('{\"a\": 1}'::jsonb)",
     "column 'valeu' not found"},
    {"SELECT valeu FROM jsonb_array_elements('[]'::jsonb)", "SELECT valeu FROM jsonb_array_elements('[1]'::jsonb)",
     "column 'valeu' not found"},
    {"SELECT nope FROM jsonb_populate_recordset(NULL::t, '[]'::jsonb)",
     "SELECT nope FROM jsonb_populate_recordset(NULL::t, '[{\"id\": 1}]'::jsonb)", "column 'nope' not found"},
    {"SELECT nope FROM pg_matviews", nullptr, "column 'nope' not found"},
    {"SELECT matviewname FROM pg_matviews WHERE nope = 1", nullptr, "column 'nope' not found"},
    {"SELECT nope FROM information_schema.triggers", nullptr, "column 'nope' not found"},
    // A compound's ORDER BY names its output columns.
    {"SELECT id FROM t UNION SELECT id FROM t ORDER BY nope", nullptr, "column 'nope' not found"},
    {"CREATE VIEW vw AS SELECT nope FROM t", "SELECT * FROM vw", "column 'nope' not found"},
    {"CREATE VIEW vw2 AS SELECT a FROM t ORDER BY lower(nope)", "SELECT * FROM vw2", "column 'nope' not found"},
};

TEST_F(NameCheck, MisspeltNamesFailOnEmptyTablesAsOnRows) {
  make_tables();
  for (const Misspelt& c : kMisspelt) {
    EXPECT_EQ(error_of(c.sql), c.error) << c.sql;
    EXPECT_EQ(error_of_script(c.sql), c.error) << "script: " << c.sql;
  }
  // Nothing was stored or changed by the refused statements.
  EXPECT_EQ(rows("SELECT count(*) FROM t"), "Integer(0)\n");
  EXPECT_EQ(error_of("SELECT * FROM vw"), "table 'vw' not found");

  // The row-time error of each statement, with the check switched off.
  fill_tables();
  register_statement_name_check(nullptr);
  for (const Misspelt& c : kMisspelt) {
    if (c.probe != nullptr) {
      EXPECT_EQ(error_of(c.sql), "no error") << c.sql;
      EXPECT_EQ(error_of(c.probe), c.error) << c.probe;
    } else {
      EXPECT_EQ(error_of(c.sql), c.error) << "over rows: " << c.sql;
    }
  }
  register_name_check();
}

TEST_F(NameCheck, ValidNamesKeepRunningOnEmptyTables) {
  make_tables();
  ok("CREATE VIEW v AS SELECT id AS k, a FROM t");
  const char* valid[] = {
      "SELECT a AS z FROM t ORDER BY z",
      "SELECT a, count(*) AS n FROM t GROUP BY a HAVING n > 1 ORDER BY n",
      "SELECT b * 2 AS d FROM t GROUP BY d",
      "SELECT k, a FROM v WHERE k > 0",
      "SELECT v.k FROM v JOIN u ON v.k = u.id",
      "WITH RECURSIVE r(n) AS (SELECT 1 UNION ALL SELECT n + 1 FROM r WHERE n < 3) SELECT n FROM r",
      "WITH c AS (SELECT id, b AS bb FROM t) SELECT bb FROM c WHERE id IN (SELECT x FROM u)",
      "SELECT s.cnt FROM (SELECT count(*) AS cnt FROM t) s",
      "SELECT * FROM (SELECT count(*) FROM t) s",
      "SELECT a FROM t WHERE EXISTS (SELECT 1 FROM u WHERE u.x = t.b AND x > b)",
      "SELECT l.m FROM t, LATERAL (SELECT max(x) AS m FROM u WHERE u.id = t.id) l",
      "SELECT key FROM jsonb_each('{\"p\": 1}'::jsonb)",
      "SELECT j.value FROM jsonb_array_elements_text('[1]'::jsonb) AS j WHERE value > '0'",
      "SELECT r.a FROM jsonb_populate_recordset(NULL::t, '[]'::jsonb) AS r JOIN u ON r.id = u.id",
      "SELECT matviewname, definition FROM pg_matviews WHERE ispopulated",
      "SELECT trigger_name FROM INFORMATION_SCHEMA.TRIGGERS ORDER BY event_object_table",
      "SELECT name FROM timezone_names WHERE is_dst",
      "SELECT id AS k FROM t UNION SELECT x FROM u ORDER BY k",
      "SELECT b + 1 FROM t UNION SELECT x FROM u ORDER BY 1",
      "SELECT id FROM t WHERE a LIKE 'p%' AND lower(a) = 'p' AND coalesce(b, 0) >= 0",
      "SELECT upper(a), sum(b) OVER (PARTITION BY a ORDER BY id) FROM t",
      "UPDATE t SET b = b + 1 WHERE a = 'p' RETURNING id, b",
      "DELETE FROM t WHERE b < 0 RETURNING *",
      "INSERT INTO t VALUES (9, 'z', 9) ON CONFLICT (id) DO UPDATE SET b = excluded.b + t.b RETURNING b",
      "INSERT INTO u SELECT id, b FROM t WHERE b > 100",
      "SELECT a FROM t UNION SELECT 'w' ORDER BY a",
      "SELECT t.id AS id FROM t JOIN u ON t.id = u.x ORDER BY id",
      "SELECT a FROM t JOIN u ON t.b = u.x WHERE EXISTS (SELECT 1 FROM u AS w WHERE w.id = t.id AND id > 0)",
  };
  for (const char* sql : valid) EXPECT_NE(run(sql).rfind("error", 0), 0u) << sql << ": " << run(sql);
  ok("CREATE VIEW v2 AS SELECT t.a, u.x FROM t JOIN u ON t.id = u.id");
  ok("CREATE TABLE g (id INTEGER PRIMARY KEY, p INTEGER CHECK (p > 0), q INTEGER DEFAULT 1)");
  ok("CREATE INDEX gi ON g ((p + q))");
}

TEST_F(NameCheck, DdlExpressionsAreCheckedAtCreate) {
  make_tables();
  EXPECT_EQ(error_of("CREATE TABLE w (id INTEGER PRIMARY KEY, v INTEGER CHECK (nope > 0))"),
            "column 'nope' not found");
  EXPECT_EQ(error_of("CREATE TABLE w (id INTEGER PRIMARY KEY, v INTEGER, CHECK (v > nope(1)))"),
            "unsupported: scalar function: NOPE");
  EXPECT_EQ(error_of("CREATE INDEX ti ON t ((nope + 1))"), "column 'nope' not found");
  EXPECT_EQ(error_of("CREATE MATERIALIZED VIEW mv AS SELECT nope FROM t"), "column 'nope' not found");
  EXPECT_EQ(rows("SELECT count(*) FROM t"), "Integer(0)\n");
}

// A bare name that two columns of one source answer (a join's "l.x" and
// "r.x" kept by a view, a materialized view, a derived table or a CTE) is
// refused when a view is made over it, as a SELECT of it is and as the same
// body over the join's tables is: such a view could never be read.
TEST_F(NameCheck, ViewsOverAmbiguousNamesAreRefusedAtCreate) {
  ok("CREATE TABLE j (id INTEGER PRIMARY KEY, x INTEGER)");
  ok("CREATE MATERIALIZED VIEW mj AS SELECT * FROM j l JOIN j r ON l.id = r.id");
  ok("CREATE VIEW vj AS SELECT * FROM j l JOIN j r ON l.id = r.id");
  const char* sources[] = {
      "j l JOIN j r ON l.id = r.id",
      "mj",
      "vj",
      "(SELECT * FROM j l JOIN j r ON l.id = r.id) d",
  };
  const std::string refused = "column 'x' is ambiguous";
  int n = 0;
  for (bool filled : {false, true}) {
    if (filled) ok("INSERT INTO j VALUES (1, 10)");
    for (const char* src : sources) {
      const std::string body = fmt::format("SELECT * FROM {} WHERE x IS NOT NULL", src);
      EXPECT_EQ(error_of(body), refused) << body;
      for (const char* kind : {"VIEW", "MATERIALIZED VIEW"}) {
        const std::string create = fmt::format("CREATE {} v{} AS {}", kind, n++, body);
        EXPECT_EQ(error_of(create), refused) << create;
      }
    }
    const std::string cte = "WITH c AS (SELECT * FROM j l JOIN j r ON l.id = r.id) SELECT * FROM c WHERE x > 0";
    EXPECT_EQ(error_of(cte), refused);
    EXPECT_EQ(error_of("CREATE VIEW vc AS " + cte), refused);
  }
  EXPECT_EQ(error_of("SELECT * FROM v0"), "table 'v0' not found");
  // The full names the join's `*` shows (l.x), written as one name, find
  // their columns; the sources' own qualified names keep working.
  EXPECT_EQ(rows("SELECT \"l.x\", vj.\"r.x\" FROM vj"), "Integer(10) Integer(10)\n");
  EXPECT_EQ(error_of("SELECT \"j.x\" FROM vj"), "column 'j.x' not found");
  EXPECT_EQ(rows("SELECT l.x, r.x FROM j l JOIN j r ON l.id = r.id"), "Integer(10) Integer(10)\n");
  ok("REFRESH MATERIALIZED VIEW mj");
  ok("CREATE VIEW ok1 AS SELECT * FROM mj");
  EXPECT_EQ(rows("SELECT count(*) FROM ok1"), "Integer(1)\n");
}

// A source with an alias may also be qualified by its own name, unless
// another source of the FROM list claims that name.
TEST_F(NameCheck, TableNameBesideItsAlias) {
  ok("CREATE TABLE Orders (k INTEGER PRIMARY KEY, x INTEGER)");
  ok("CREATE TABLE s (id INTEGER PRIMARY KEY, x INTEGER)");
  ok("INSERT INTO Orders VALUES (1, 10), (2, 20)");
  ok("INSERT INTO s VALUES (1, 10), (2, 30)");
  ok("CREATE VIEW ov AS SELECT k, x FROM Orders");
  struct Case {
    const char* sql;
    const char* expected;
  };
  const Case cases[] = {
      {"SELECT orders.k FROM Orders AS O ORDER BY 1", "Integer(1)\nInteger(2)\n"},
      {"SELECT Orders.k, o.x FROM Orders O WHERE orders.x > 15", "Integer(2) Integer(20)\n"},
      {"SELECT k FROM Orders AS O WHERE EXISTS (SELECT 1 FROM s WHERE s.x = orders.x)", "Integer(1)\n"},
      {"SELECT orders.k, u.x FROM Orders AS O JOIN s AS u ON orders.k = s.id ORDER BY 1",
       "Integer(1) Integer(10)\nInteger(2) Integer(30)\n"},
      {"WITH c AS (SELECT k, x FROM Orders) SELECT c.x FROM c AS y WHERE y.k = 2", "Integer(20)\n"},
      {"SELECT ov.x FROM ov AS w WHERE ov.k = 1", "Integer(10)\n"},
      // Both sources claim orders: only the aliases qualify.
      {"SELECT orders.k FROM Orders AS a JOIN Orders AS b ON a.k = b.k",
       "error: column 'orders.k' not found"},
      // The unaliased source owns its name; the aliased one keeps only its alias.
      {"SELECT orders.x FROM Orders JOIN Orders AS b ON Orders.k = b.k ORDER BY 1",
       "Integer(10)\nInteger(20)\n"},
      {"SELECT x FROM Orders AS O JOIN s ON o.k = s.id", "error: column 'x' is ambiguous"},
  };
  for (const Case& c : cases) EXPECT_EQ(rows(c.sql), c.expected) << c.sql;
}

// LIMIT and OFFSET are worked out once, before any row: a column of the
// statement they name is refused with a text that says so, on empty tables
// as on rows.
TEST_F(NameCheck, LimitAndOffsetCannotReadTheRowsColumns) {
  make_tables();
  const std::string why = "; LIMIT and OFFSET are computed once, before any row is read, and cannot read the row's columns";
  const std::pair<const char*, const char*> cases[] = {
      {"SELECT id FROM t LIMIT (SELECT t.id)", "column 't.id' not found"},
      {"SELECT id FROM t OFFSET (SELECT t.id)", "column 't.id' not found"},
      {"SELECT id FROM t LIMIT t.id", "column 't.id' not found"},
      {"SELECT id FROM t LIMIT b", "column 'b' not found"},
      {"SELECT id FROM t UNION SELECT id FROM u LIMIT (SELECT t.b)", "column 't.b' not found"},
  };
  for (bool filled : {false, true}) {
    if (filled) fill_tables();
    for (const auto& [sql, error] : cases) EXPECT_EQ(error_of(sql), error + why) << sql;
  }
  // A column a LIMIT's own subquery reads is fine.
  EXPECT_EQ(rows("SELECT id FROM t ORDER BY id LIMIT (SELECT count(*) FROM u WHERE x = 10)"), "Integer(1)\n");
}

// EXPLAIN and EXPLAIN ANALYZE refuse what the statement refuses, before any
// row is read.
TEST_F(NameCheck, ExplainRefusesWhatItsStatementRefuses) {
  ok("CREATE TABLE e (id INTEGER PRIMARY KEY, v VECTOR(3))");
  for (const char* sql : {"SELECT id FROM e ORDER BY v <-> 'abc' LIMIT 1", "SELECT id FROM e WHERE v = ARRAY[1, 2, 3]"}) {
    const std::string refused = error_of(sql);
    ASSERT_NE(refused, "no error") << sql;
    for (const char* prefix : {"EXPLAIN ", "EXPLAIN ANALYZE "}) {
      EXPECT_EQ(error_of(std::string(prefix) + sql), refused) << prefix << sql;
    }
  }
}

}  // namespace
}  // namespace quorvel::sql
