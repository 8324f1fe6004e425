// Set-returning functions in FROM: their columns and rows, qualifiers, use
// with WHERE, ORDER BY and aggregates, NULL arguments and the errors.
#include "join_fixture.h"

namespace quorvel::sql {
namespace {

// An empty subclass, so these tests run under their own suite name; the rows() and columns()
// helpers come in through join_fixture.h.
class FromFunction : public SqlConnFixture {};

TEST_F(FromFunction, RowsColumnsAndErrors) {
  struct Case {
    const char* sql;
    const char* expected;
  };
  const Case cases[] = {
      {"SELECT key, value FROM json_each(CAST('{\"b\": [1, 2], \"a\": \"x\"}' AS JSON)) ORDER BY key",
       "Text(\"a\") Json(\"\\\"x\\\"\")\nText(\"b\") Json(\"[1,2]\")\n"},
      {"SELECT j.key, j.value FROM json_each_text(CAST('{\"a\": \"x\", \"n\": null, \"o\": {\"p\": 1}}' AS JSON)) AS j",
       "Text(\"a\") Text(\"x\")\nText(\"n\") Null\nText(\"o\") Text(\"{\\\"p\\\":1}\")\n"},
      {"SELECT json_object_keys.key FROM json_object_keys(CAST('{\"k\": 1}' AS JSON))", "Text(\"k\")\n"},
      {"SELECT value FROM json_array_elements_text(CAST('[3, \"a\", null]' AS JSON)) WHERE value IS NOT NULL",
       "Text(\"3\")\nText(\"a\")\n"},
      {"SELECT COUNT(*) FROM jsonb_array_elements(CAST('[1, 2, 3]' AS JSONB))", "Integer(3)\n"},
      {"SELECT value FROM json_array_elements(NULL)", ""},
      {"SELECT * FROM json_array_elements(CAST('{\"a\": 1}' AS JSON))", "error: invalid value: JSON_ARRAY_ELEMENTS requires JSON array"},
      {"SELECT * FROM json_each(CAST('[1]' AS JSON))", "error: invalid value: JSON_EACH requires JSON object"},
      {"SELECT * FROM json_each(CAST('{}' AS JSON), 2)", "error: invalid value: JSON_EACH requires 1 argument"},
      {"SELECT * FROM no_such_fn(1)", "error: unsupported: table function: no_such_fn"},
  };
  // rows() gives back either the rendered rows or the error text, so one string comparison covers
  // both outcomes. Each rendered row ends in a newline, so the empty string expected for a NULL
  // argument means no rows at all; a single NULL row would read as Null and a newline.
  for (const Case& c : cases) EXPECT_EQ(rows(c.sql), c.expected) << c.sql;
  // An empty object yields no members, so the column names cannot depend on a row having been
  // produced.
  EXPECT_EQ(columns("SELECT * FROM json_each(CAST('{}' AS JSON))"), "key|value");
}

}  // namespace
}  // namespace quorvel::sql
