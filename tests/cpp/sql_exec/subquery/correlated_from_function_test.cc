// FROM functions and JSON_TABLE inside correlated subqueries: their
// arguments read the outer row, their own columns are known before they run
// (so a bare name they do not provide reads the outer row), and the errors
// of finding those columns and of running the function for a row.
#include "sql_exec/join_fixture.h"

namespace quorvel::sql {
namespace {

class CorrelatedFromFunction : public SqlConnFixture {
 protected:
  void SetUp() override {
    ok("CREATE TABLE t (id INTEGER PRIMARY KEY, key TEXT, doc JSONB, arr JSONB)");
    ok("INSERT INTO t VALUES (1, 'a', CAST('{\"a\": 1, \"b\": 2}' AS JSONB), CAST('[1, 2, 3]' AS JSONB)), "
       "(2, 'c', CAST('{\"c\": 3}' AS JSONB), CAST('[]' AS JSONB))");
    ok("CREATE TABLE r (a INTEGER PRIMARY KEY, c INTEGER)");
  }
};

struct Case {
  const char* sql;
  const char* expected;
};

TEST_F(CorrelatedFromFunction, ArgumentsReadTheOuterRow) {
  const Case cases[] = {
      {"SELECT id, (SELECT count(*) FROM jsonb_each(t.doc)) FROM t ORDER BY id",
       "Integer(1) Integer(2)\nInteger(2) Integer(1)\n"},
      // jsonb_each provides key and value only: id is the outer row's.
      {"SELECT id, (SELECT count(*) FROM jsonb_each(CAST('{\"x\": 1}' AS JSONB)) e WHERE id = 1) FROM t ORDER BY id",
       "Integer(1) Integer(1)\nInteger(2) Integer(0)\n"},
      {"SELECT id, (SELECT a FROM json_table(t.doc, '$' COLUMNS (a int PATH '$.a'))) FROM t ORDER BY id",
       "Integer(1) Integer(1)\nInteger(2) Null\n"},
      // A bare argument reads the outer row; key in WHERE is the function's own.
      {"SELECT id, (SELECT count(*) FROM jsonb_each(doc) WHERE key = 'a') FROM t ORDER BY id",
       "Integer(1) Integer(1)\nInteger(2) Integer(0)\n"},
      {"SELECT id, (SELECT count(*) FROM jsonb_each(doc) e WHERE e.key = t.key) FROM t ORDER BY id",
       "Integer(1) Integer(1)\nInteger(2) Integer(1)\n"},
      {"SELECT id FROM t WHERE EXISTS (SELECT 1 FROM jsonb_array_elements(t.arr)) ORDER BY id", "Integer(1)\n"},
      {"SELECT id FROM t WHERE 'b' IN (SELECT * FROM jsonb_object_keys(t.doc))", "Integer(1)\n"},
      // JSON_TABLE's columns, a nested path's included, and the outer id beside them.
      {"SELECT id, (SELECT count(*) FROM json_table(t.arr, '$[*]' COLUMNS (n int PATH '$')) WHERE n > id) FROM t "
       "ORDER BY id",
       "Integer(1) Integer(2)\nInteger(2) Integer(0)\n"},
      {"SELECT id, (SELECT max(n) + id FROM json_table(t.doc, '$' COLUMNS (o FOR ORDINALITY, "
       "NESTED PATH '$.a' COLUMNS (n int PATH '$')))) FROM t ORDER BY id",
       "Integer(1) Integer(2)\nInteger(2) Null\n"},
      // A row type's columns: a is the record's, id the outer row's.
      {"SELECT id, (SELECT coalesce(a, c) FROM jsonb_populate_record(NULL::r, t.doc)) FROM t ORDER BY id",
       "Integer(1) Integer(1)\nInteger(2) Integer(3)\n"},
      {"SELECT id, (SELECT a + id FROM jsonb_populate_record(NULL::r, doc)) FROM t ORDER BY id",
       "Integer(1) Integer(2)\nInteger(2) Null\n"},
      // Two levels down, and a LATERAL source over the function.
      {"SELECT id, (SELECT (SELECT count(*) FROM jsonb_array_elements(t.arr)) + count(*) FROM jsonb_each(t.doc)) "
       "FROM t ORDER BY id",
       "Integer(1) Integer(5)\nInteger(2) Integer(1)\n"},
      {"SELECT t.id, l.key FROM t, LATERAL (SELECT key FROM jsonb_each(t.doc)) l ORDER BY t.id, l.key",
       "Integer(1) Text(\"a\")\nInteger(1) Text(\"b\")\nInteger(2) Text(\"c\")\n"},
      // A derived table's columns are its query's output names: a bare name
      // it lacks reads the outer row, as the qualified one does.
      {"SELECT id, (SELECT count(*) FROM (SELECT 1 AS z) d WHERE id = 1) FROM t ORDER BY id",
       "Integer(1) Integer(1)\nInteger(2) Integer(0)\n"},
      {"SELECT id, (SELECT count(*) FROM (SELECT 1 AS z) d WHERE t.id = 1) FROM t ORDER BY id",
       "Integer(1) Integer(1)\nInteger(2) Integer(0)\n"},
  };
  for (const Case& c : cases) EXPECT_EQ(rows(c.sql), c.expected) << c.sql;
}

// The errors of finding a function's columns come before any row is read;
// those of running it, for the row that makes it fail.
TEST_F(CorrelatedFromFunction, Errors) {
  const Case cases[] = {
      {"SELECT id, (SELECT count(*) FROM json_populate_record(NULL::r, t.doc)) FROM t",
       "error: unsupported: set-returning function: json_populate_record"},
      {"SELECT id, (SELECT count(*) FROM jsonb_populate_record(t.doc, t.doc)) FROM t",
       "error: invalid value: JSONB_POPULATE_RECORD: first argument must be NULL::table_type"},
      {"SELECT id, (SELECT count(*) FROM jsonb_populate_record(NULL::Nope, t.doc)) FROM t",
       "error: table 'Nope' not found"},
      {"SELECT id, (SELECT count(*) FROM Jsonb_Each(t.doc, 1)) FROM t",
       "error: invalid value: Jsonb_Each requires 1 argument"},
      {"SELECT id, (SELECT count(*) FROM jsonb_each(t.arr)) FROM t",
       "error: invalid value: jsonb_each requires JSON object"},
      {"SELECT id, (SELECT count(*) FROM JSONB_ARRAY_ELEMENTS(t.doc)) FROM t",
       "error: invalid value: JSONB_ARRAY_ELEMENTS requires JSON array"},
      {"SELECT id, (SELECT count(*) FROM jsonb_each(t.id)) FROM t",
       "error: type mismatch: expected JSON or JSONB, got INTEGER"},
      {"SELECT id, (SELECT count(*) FROM jsonb_each(t.nope)) FROM t", "error: column 't.nope' not found"},
  };
  for (const Case& c : cases) EXPECT_EQ(rows(c.sql), c.expected) << c.sql;
  // Finding the columns fails even where no outer row is read.
  ok("DELETE FROM t");
  EXPECT_EQ(rows("SELECT id, (SELECT count(*) FROM json_each_nope(t.doc)) FROM t"),
            "error: unsupported: set-returning function: json_each_nope");
}

}  // namespace
}  // namespace quorvel::sql
