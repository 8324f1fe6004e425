// Set-returning functions in FROM: their columns and rows, qualifiers, use
// with WHERE, ORDER BY and aggregates, NULL arguments and the errors; and
// the record-populating functions over a table's row type.
#include "sql_exec/join_fixture.h"

namespace quorvel::sql {
namespace {

// Adds nothing to the fixture, so each test creates the tables it needs in its own body.
class FromFunction : public SqlConnFixture {};

// Needs no table: the arguments are literals, so each case stands alone and can be moved or
// removed freely.
TEST_F(FromFunction, RowsColumnsAndErrors) {
  struct Case {
    const char* sql;
    // Holds the whole outcome in one string: a line per row with typed cells, or "error: " and the
    // message. An empty string means the statement succeeded with no rows, which keeps that apart
    // from a failure.
    const char* expected;
  };
  // The plain forms return JSON, so the string x keeps its quotes, while the _text forms drop
  // them. A SQL NULL argument gives no rows, whereas a JSON null element is still a row: the IS
  // NOT NULL filter below keeps all three elements.
  const Case cases[] = {
      {"SELECT key, value FROM json_each(CAST('{\"b\": [1, 2], \"a\": \"x\"}' AS JSON)) ORDER BY key",
       "Text(\"a\") Json(\"\\\"x\\\"\")\nText(\"b\") Json(\"[1,2]\")\n"},
      {"SELECT j.key, j.value FROM json_each_text(CAST('{\"a\": \"x\", \"n\": null, \"o\": {\"p\": 1}}' AS JSON)) AS j",
       "Text(\"a\") Text(\"x\")\nText(\"n\") Text(\"null\")\nText(\"o\") Text(\"{\\\"p\\\":1}\")\n"},
      // A JSON null is the text null in every _text form, never SQL NULL.
      {"SELECT value IS NULL, value FROM jsonb_each_text(CAST('{\"n\": null}' AS JSONB))",
       "Boolean(false) Text(\"null\")\n"},
      {"SELECT json_object_keys.key FROM json_object_keys(CAST('{\"k\": 1}' AS JSON))", "Text(\"k\")\n"},
      {"SELECT value FROM json_array_elements_text(CAST('[3, \"a\", null]' AS JSON)) WHERE value IS NOT NULL",
       "Text(\"3\")\nText(\"a\")\nText(\"null\")\n"},
      {"SELECT value FROM jsonb_array_elements_text(CAST('[null]' AS JSONB))", "Text(\"null\")\n"},
      {"SELECT COUNT(*) FROM jsonb_array_elements(CAST('[1, 2, 3]' AS JSONB))", "Integer(3)\n"},
      {"SELECT value FROM json_array_elements(NULL)", ""},
      {"SELECT * FROM json_array_elements(CAST('{\"a\": 1}' AS JSON))",
       "error: invalid value: json_array_elements requires JSON array"},
      // Argument errors name the function as the query wrote it.
      {"SELECT * FROM json_each(CAST('[1]' AS JSON))", "error: invalid value: json_each requires JSON object"},
      {"SELECT * FROM Json_Each(CAST('{}' AS JSON), 2)", "error: invalid value: Json_Each requires 1 argument"},
      {"SELECT * FROM JSONB_OBJECT_KEYS(CAST('[1]' AS JSONB))",
       "error: invalid value: JSONB_OBJECT_KEYS requires JSON object"},
      {"SELECT * FROM no_such_fn(1)", "error: unsupported: table function: no_such_fn"},
  };
  for (const Case& c : cases) EXPECT_EQ(rows(c.sql), c.expected) << c.sql;
  // An empty object yields no rows, so the names must come from the function and not from its
  // data.
  EXPECT_EQ(columns("SELECT * FROM json_each(CAST('{}' AS JSON))"), "key|value");
}

// A subquery in the call's argument runs once, before the call.
TEST_F(FromFunction, SubqueryArgumentsRunFirst) {
  ok("CREATE TABLE d (id INTEGER PRIMARY KEY, doc JSON)");
  // Row 1 is an object and row 2 an array, so the id a subquery picks decides which functions
  // accept it. Row 1 writes b before a, yet the first case expects a then b without an ORDER BY,
  // so it also pins the key order.
  ok("INSERT INTO d VALUES (1, '{\"b\": 2, \"a\": 1}'), (2, '[7, 8]')");
  struct Case {
    const char* sql;
    const char* expected;
  };
  // The subquery follows scalar rules. With id = 9 it finds nothing and becomes NULL, which gives
  // no rows; without a WHERE it finds both rows and fails; with two columns it fails as well.
  const Case cases[] = {
      {"SELECT j.key FROM json_each((SELECT doc FROM d WHERE id = 1)) AS j", "Text(\"a\")\nText(\"b\")\n"},
      {"SELECT count(*) FROM json_array_elements((SELECT doc FROM d WHERE id = 1 + 1))", "Integer(2)\n"},
      {"SELECT * FROM json_each((SELECT doc FROM d WHERE id = 9))", ""},
      {"SELECT * FROM json_each((SELECT doc FROM d))", "error: scalar subquery returned more than one row"},
      {"SELECT * FROM json_each((SELECT id, doc FROM d))", "error: subquery must return exactly one column"},
      {"SELECT x FROM JSON_TABLE((SELECT doc FROM d WHERE id = 2), '$[*]' COLUMNS (x INTEGER PATH '$'))",
       "Integer(7)\nInteger(8)\n"},
  };
  // The cases share the two rows of d and only read them, so their order does not matter.
  for (const Case& c : cases) EXPECT_EQ(rows(c.sql), c.expected) << c.sql;
}

// Table r serves only as a row type through NULL::r and stays empty; the values come from the JSON
// argument.
TEST_F(FromFunction, PopulateRecords) {
  // The order of these columns fixes the cell order in the SELECT * cases and the names checked at
  // the end, so a change here must be carried to both.
  ok("CREATE TABLE r (id INTEGER PRIMARY KEY, name TEXT, ok BOOLEAN, meta JSON, score REAL)");
  struct Case {
    const char* sql;
    const char* expected;
  };
  // A column whose key is absent becomes NULL and a key without a column, such as extra, is
  // ignored. In the second case ID does not match id, so that cell is NULL; the number 5 becomes
  // the text 5, and the string 2.5 a REAL. The JSON null for meta becomes SQL NULL here, unlike in
  // the _text functions. Errors about the argument count, the first argument or the row type give
  // the function in upper case however the query spelled it.
  const Case cases[] = {
      {"SELECT * FROM jsonb_populate_record(NULL::r, CAST('{\"id\": 7, \"name\": \"n\", \"ok\": true, "
       "\"meta\": {\"x\": [1]}, \"score\": 2, \"extra\": 1}' AS JSONB))",
       "Integer(7) Text(\"n\") Boolean(true) Json(\"{\\\"x\\\":[1]}\") Real(2)\n"},
      // Keys match byte for byte; numbers, arrays and strings reach other types through CAST.
      {"SELECT * FROM jsonb_populate_record(NULL::r, CAST('{\"ID\": 1, \"name\": 5, \"score\": \"2.5\", "
       "\"meta\": null}' AS JSON))",
       "Null Text(\"5\") Null Null Real(2.5)\n"},
      {"SELECT name FROM jsonb_populate_record(NULL::r, CAST('{\"name\": [1, {\"a\": 2}]}' AS JSON))",
       "Text(\"[1,{\\\"a\\\":2}]\")\n"},
      {"SELECT p.id, p.name FROM jsonb_populate_recordset(NULL::r, CAST('[{\"id\": 2, \"name\": \"b\"}, "
       "{\"id\": 1}]' AS JSONB)) AS p ORDER BY p.id",
       "Integer(1) Null\nInteger(2) Text(\"b\")\n"},
      {"SELECT COUNT(*) FROM jsonb_populate_recordset(NULL::r, CAST('[]' AS JSON))", "Integer(0)\n"},
      {"SELECT * FROM jsonb_populate_record(NULL::r, NULL)", ""},
      {"SELECT * FROM jsonb_populate_record(NULL::r, CAST('{\"ok\": \"maybe\"}' AS JSON))",
       "error: invalid value: cannot cast 'maybe' to BOOLEAN"},
      {"SELECT * FROM jsonb_populate_recordset(NULL::r, CAST('[1]' AS JSON))",
       "error: invalid value: jsonb_populate_recordset array elements must be objects"},
      {"SELECT * FROM jsonb_populate_recordset(NULL::r, CAST('{}' AS JSON))",
       "error: invalid value: jsonb_populate_recordset requires JSON array"},
      {"SELECT * FROM jsonb_populate_record(NULL::r, CAST('[]' AS JSON))",
       "error: invalid value: jsonb_populate_record requires JSON object"},
      {"SELECT * FROM jsonb_populate_record(NULL::r)",
       "error: invalid value: JSONB_POPULATE_RECORD requires 2 arguments: NULL::table_type, jsonb"},
      {"SELECT * FROM jsonb_populate_record(NULL, CAST('{}' AS JSON))",
       "error: invalid value: JSONB_POPULATE_RECORD: first argument must be NULL::table_type"},
      {"SELECT * FROM JSONB_Populate_Recordset(NULL::Nope, CAST('[]' AS JSON))",
       "error: table 'row type 'Nope' (used in JSONB_POPULATE_RECORDSET)' not found"},
      {"SELECT * FROM jsonb_populate_record(NULL::r, '{}')", "error: type mismatch: expected JSON or JSONB, got TEXT"},
      {"SELECT * FROM json_populate_record(NULL::r, CAST('{}' AS JSON))",
       "error: unsupported: table function: json_populate_record"},
  };
  for (const Case& c : cases) EXPECT_EQ(rows(c.sql), c.expected) << c.sql;
  // The NULL document produces no row, so this shows the columns are taken from r in declaration
  // order.
  EXPECT_EQ(columns("SELECT * FROM jsonb_populate_record(NULL::r, NULL)"), "id|name|ok|meta|score");
}

}  // namespace
}  // namespace quorvel::sql
