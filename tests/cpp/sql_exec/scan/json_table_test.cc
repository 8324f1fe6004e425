// JSON_TABLE in FROM: nested documents with NESTED PATH, FOR ORDINALITY and
// EXISTS columns, path steps, value conversions and their errors; and the
// row generators on their own (path walks, record population, cancellation).
#include "sql/exec/scan/json_table.h"
#include "sql/json/json.h"
#include "sql_exec/join_fixture.h"

namespace quorvel::sql {
namespace {

class JsonTableSql : public SqlConnFixture {};

struct JsonTableCase {
  const char* sql;
  const char* expected;
};

// Two orders: the first with two tags and three items, the second with
// neither, so NESTED columns both multiply and pad.
constexpr const char* kOrders =
    "CAST('[{\"id\": 1, \"tags\": [\"a\", \"b\"], \"items\": [{\"sku\": \"x\", \"qty\": 2}, {\"sku\": \"y\"}, "
    "{\"sku\": \"z\", \"qty\": 5}]}, {\"id\": 2, \"tags\": [], \"items\": []}]' AS JSON)";

TEST_F(JsonTableSql, NestedDocuments) {
  const std::string nested =
      fmt::format("SELECT * FROM JSON_TABLE({}, '$[*]' COLUMNS (ord FOR ORDINALITY, id INTEGER PATH '$.id', "
                  "NESTED PATH '$.tags[*]' COLUMNS (tag TEXT PATH '$', tn FOR ORDINALITY), "
                  "NESTED PATH '$.items[*]' COLUMNS (sku TEXT PATH '$.sku', qty INTEGER PATH '$.qty')))",
                  kOrders);
  // Sibling NESTED paths combine as a cross product, the last one fastest;
  // the order without matches keeps one row of NULLs, its ordinality too.
  EXPECT_EQ(rows(nested),
            "Integer(1) Integer(1) Text(\"a\") Integer(1) Text(\"x\") Integer(2)\n"
            "Integer(1) Integer(1) Text(\"a\") Integer(1) Text(\"y\") Null\n"
            "Integer(1) Integer(1) Text(\"a\") Integer(1) Text(\"z\") Integer(5)\n"
            "Integer(1) Integer(1) Text(\"b\") Integer(2) Text(\"x\") Integer(2)\n"
            "Integer(1) Integer(1) Text(\"b\") Integer(2) Text(\"y\") Null\n"
            "Integer(1) Integer(1) Text(\"b\") Integer(2) Text(\"z\") Integer(5)\n"
            "Integer(2) Integer(2) Null Null Null Null\n");
  EXPECT_EQ(columns(nested), "ord|id|tag|tn|sku|qty");

  // A NESTED list inside a NESTED list, read through WHERE, ORDER BY and an aggregate.
  const std::string deep = fmt::format(
      "SELECT o.id, SUM(o.qty) FROM JSON_TABLE(CAST('{{\"orders\": {}}}' AS JSON), '$.orders[*]' COLUMNS ("
      "id INTEGER PATH '$.id', NESTED PATH '$.items[*]' COLUMNS (qty INTEGER PATH '$.qty', "
      "NESTED PATH '$.parts[*]' COLUMNS (p TEXT PATH '$')))) AS o WHERE o.qty IS NOT NULL GROUP BY o.id ORDER BY o.id",
      "[{\"id\": 1, \"items\": [{\"qty\": 2, \"parts\": [\"p\", \"q\"]}, {\"qty\": 3}]}, {\"id\": 2}]");
  EXPECT_EQ(rows(deep), "Integer(1) Integer(7)\n");
}

TEST_F(JsonTableSql, PathsConversionsAndErrors) {
  auto one = [](const char* doc, const char* cols) {
    return fmt::format("SELECT * FROM JSON_TABLE(CAST('{}' AS JSON), '$' COLUMNS ({}))", doc, cols);
  };
  struct Row {
    std::string sql;
    const char* expected;
  };
  const Row cases[] = {
      // Path steps: negative index, out of range, wildcard on an object, key on an array.
      {one("{\"a\": [1, 2, 3]}", "l INTEGER PATH '$.a[-1]', o INTEGER PATH '$.a[5]', w INTEGER PATH '$[*]', "
                                 "k INTEGER PATH '$.a.b'"),
       "Integer(3) Null Null Null\n"},
      // Several matches take the first; EXISTS gives a boolean whatever the declared type.
      {one("{\"a\": [7, 8]}", "f INTEGER PATH '$.a[*]', e INTEGER EXISTS PATH '$.a', n TEXT EXISTS PATH '$.b'"),
       "Integer(7) Boolean(true) Boolean(false)\n"},
      // A TEXT column receives the JSON text of a non-string; JSON keeps a string's quotes.
      {one("{\"o\": {\"a\": 1}, \"s\": \"x\", \"n\": 12}", "t TEXT PATH '$.o', j JSON PATH '$.s', tn TEXT PATH '$.n'"),
       "Text(\"{\\\"a\\\":1}\") Json(\"\\\"x\\\"\") Text(\"12\")\n"},
      // Other pairs go through the implicit conversion of a text.
      {one("{\"s\": \"2024-01-02\", \"b\": true, \"r\": 2.5, \"z\": null, \"i\": -7}",
           "d DATE PATH '$.s', b BOOLEAN PATH '$.b', r REAL PATH '$.r', z INTEGER PATH '$.z', i INTEGER PATH '$.i'"),
       "Date(19724) Boolean(true) Real(2.5) Null Integer(-7)\n"},
      {one("{\"a\": 1.0}", "i INTEGER PATH '$.a'"), "error: invalid value: JSON_TABLE: number not i64"},
      {one("{\"a\": 1e3}", "i INTEGER PATH '$.a'"), "error: invalid value: JSON_TABLE: number not i64"},
      {one("{\"a\": 1e400}", "r REAL PATH '$.a'"), "error: invalid value: JSON_TABLE: number not f64"},
      {one("{\"a\": \"abc\"}", "i INTEGER PATH '$.a'"), "error: invalid value: JSON_TABLE: cannot coerce value to INTEGER"},
      {one("{\"a\": [1, 2]}", "v VECTOR(3) PATH '$.a'"),
       "error: invalid value: JSON_TABLE: cannot coerce value to VECTOR(3)"},
      {one("{}", "i INTEGER PATH '$.a[1'"), "error: invalid value: unterminated index"},
      // No root match: no rows, and a bad column path is never parsed.
      {"SELECT * FROM JSON_TABLE(CAST('[]' AS JSON), '$[*]' COLUMNS (i INTEGER PATH '$.a[1'))", ""},
      {"SELECT * FROM JSON_TABLE(NULL, '$[*]' COLUMNS (i INTEGER PATH '$.a'))", ""},
      {"SELECT * FROM JSON_TABLE('[1]', '$[*]' COLUMNS (i INTEGER PATH '$'))",
       "error: type mismatch: expected JSON or JSONB, got TEXT"},
      {"SELECT jt.i FROM JSON_TABLE(CAST('[3, 4]' AS JSONB), '$[*]' COLUMNS (i INTEGER PATH '$')) AS jt "
       "WHERE jt.i > 3",
       "Integer(4)\n"},
      {"SELECT json_table.i FROM JSON_TABLE(CAST('[3]' AS JSON), '$[*]' COLUMNS (i INTEGER PATH '$'))",
       "Integer(3)\n"},
      // A nested source registers its rows under the same name as the outer one, in its own scope.
      {"SELECT a.i FROM JSON_TABLE(CAST('[1, 2, 3]' AS JSON), '$[*]' COLUMNS (i INTEGER PATH '$')) AS a WHERE a.i IN "
       "(SELECT b.v FROM JSON_TABLE(CAST('[{\"v\": 2}, {\"v\": 3}]' AS JSON), '$[*]' COLUMNS (v INTEGER PATH "
       "'$.v')) AS b) ORDER BY a.i DESC",
       "Integer(3)\nInteger(2)\n"},
  };
  for (const Row& c : cases) EXPECT_EQ(rows(c.sql), c.expected) << c.sql;
  EXPECT_EQ(columns("SELECT * FROM JSON_TABLE(NULL, '$' COLUMNS (a FOR ORDINALITY, NESTED PATH '$' COLUMNS (b TEXT "
                    "PATH '$'), c INTEGER PATH '$'))"),
            "a|b|c");
}

// A document from a parameter, joined with a table and read inside a write
// transaction.
TEST_F(JsonTableSql, ParametersJoinsAndWriteTransactions) {
  ok("CREATE TABLE sku (code TEXT PRIMARY KEY, price INTEGER)");
  ok("INSERT INTO sku VALUES ('x', 3), ('z', 10)");
  const std::string sql =
      "SELECT j.code, j.qty * sku.price FROM JSON_TABLE($1, '$.items[*]' COLUMNS (code TEXT PATH '$.sku', qty "
      "INTEGER PATH '$.qty')) AS j JOIN sku ON sku.code = j.code ORDER BY j.code";
  const Value doc = Value::json("{\"items\": [{\"sku\": \"z\", \"qty\": 1}, {\"sku\": \"y\"}, "
                                "{\"sku\": \"x\", \"qty\": 2}]}");
  auto r = conn_->query(sql, std::span<const Value>(&doc, 1));
  ASSERT_TRUE(r) << r.error().text();
  ASSERT_EQ(r->rows.size(), 2u);
  EXPECT_EQ(r->rows[0][1].debug(), "Integer(6)");
  EXPECT_EQ(r->rows[1][1].debug(), "Integer(10)");

  ok("BEGIN");
  ok("CREATE TABLE tagged (id INTEGER PRIMARY KEY, tag TEXT)");
  ok("INSERT INTO tagged SELECT * FROM JSON_TABLE(CAST('[\"a\", \"b\"]' AS JSON), '$[*]' COLUMNS (id FOR "
     "ORDINALITY, tag TEXT PATH '$'))");
  EXPECT_EQ(rows("SELECT * FROM tagged"), "Integer(1) Text(\"a\")\nInteger(2) Text(\"b\")\n");
  ok("COMMIT");
}

// The generators below the SQL surface.

JsonValue parse(std::string_view text) {
  auto v = parse_json_text(text);
  EXPECT_TRUE(v) << text;
  return v ? std::move(*v) : JsonValue();
}

TEST(JsonTableRows, CancelledWalksStop) {
  std::string big = "[";
  for (int i = 0; i < 2000; ++i) big += i ? ",1" : "1";
  big += "]";
  const JsonValue doc = parse(big);
  core::CancelToken token;
  token.cancel();
  InterruptCheck check(&token);
  const JsonPathSegments all{PathSegment::wildcard()};
  auto matches = eval_simple_json_path(doc, all, check);
  ASSERT_TRUE(matches);  // one node visited: below the polling interval
  auto walked = eval_simple_json_path(doc, JsonPathSegments{PathSegment::wildcard(), PathSegment::make_key("a")},
                                      check);
  ASSERT_FALSE(walked);
  EXPECT_EQ(walked.error().text(), "storage error: the operation was cancelled");

  // A record set is polled at its first element.
  InterruptCheck check2(&token);
  RowTable out(0);
  auto st = populate_recordset_rows(parse("[{}]"), {}, check2, out);
  ASSERT_FALSE(st);
  EXPECT_EQ(out.size(), 0u);
}

}  // namespace
}  // namespace quorvel::sql
