// Forms of the dialect that used to be misread or refused with a generic
// parser error: each now converts as the engine reads it, or is refused by
// name.
#include "convert_stmt_helpers.h"

namespace quorvel::sql::test {
namespace {

TEST(DialectGaps, FormsThatConvert) {
  expect_accepted({
      // ONLY names no inheritance here: the table itself, not a table "ONLY".
      {"SELECT * FROM ONLY t", "from: \"t\", from_alias: None"},
      {"SELECT * FROM ONLY t AS x", "from: \"t\", from_alias: Some(\"x\")"},
      {"SELECT * FROM only", "from: \"only\""},
      // LIMIT m, n: the offset comes first.
      {"SELECT a FROM t LIMIT 5, 10", "limit: Some(Literal(Integer(10))), offset: Some(Literal(Integer(5)))"},
      {"SELECT 1 MINUS SELECT 2", "op: Except, all: false"},
      {"SELECT a minus FROM t", "alias: Some(\"minus\")"},
      {"CREATE TABLE t (id INT PRIMARY KEY, x INT AS (id + 1))",
       "generated_expr: Some(BinaryOp { left: Column(\"id\"), op: Add, right: Literal(Integer(1)) }), "
       "generated_sql: Some(\"id + 1\"), generated_kind: Some(Virtual)"},
      {"CREATE TABLE t (id INT PRIMARY KEY, x INT AS (id) STORED)", "generated_kind: Some(Stored)"},
      {"CREATE TABLE t (id INT PRIMARY KEY, a INT, x TEXT, UNIQUE (a, lower(x)))",
       "unique_indices: [UniqueIndexDef { name: None, columns: [\"a\"] }]"},
      {"CREATE TABLE t (a INT, b INT, PRIMARY KEY (a, (b + 1)))", "primary_key: [\"a\"]"},
      {"CREATE VIEW v WITH (security_barrier, check_option = 'local') AS SELECT 1",
       "CreateView(CreateViewStmt { name: \"v\", sql: \"SELECT 1\""},
  });
  // Column options and constraint characteristics that are read and not used.
  EXPECT_EQ(converted("CREATE TABLE t (id INT PRIMARY KEY AUTO_INCREMENT COMMENT 'key' ON UPDATE now(), "
                      "u INT UNIQUE DEFERRABLE INITIALLY DEFERRED, UNIQUE (u) NOT DEFERRABLE)"),
            converted("CREATE TABLE t (id INT PRIMARY KEY, u INT UNIQUE, UNIQUE (u))"));
  EXPECT_EQ(converted("CREATE TABLE t (id INT PRIMARY KEY DEFERRABLE, v INT AUTOINCREMENT)"),
            converted("CREATE TABLE t (id INT PRIMARY KEY, v INT)"));
  // Storage clauses are not read.
  EXPECT_EQ(converted("CREATE TABLE t (id INT PRIMARY KEY) PARTITION BY RANGE (id) INHERITS (p, q) "
                      "WITH (fillfactor = 70)"),
            converted("CREATE TABLE t (id INT PRIMARY KEY)"));
}

TEST(DialectGaps, FormsRefusedByName) {
  expect_refusals({
      {"TABLE t", "unsupported: unsupported set expression"},
      {"SELECT 1 UNION TABLE t", "unsupported: unsupported set expression"},
      {"SELECT FROM t", "unsupported: FROM without SELECT"},
      {"SELECT DISTINCT FROM t", "unsupported: FROM without SELECT"},
      {"SELECT a FROM t GROUP BY a WITH ROLLUP", "unsupported: GROUP BY modifiers"},
      {"SELECT a FROM t GROUP BY a WITH CUBE", "unsupported: GROUP BY modifiers"},
      {"SELECT a FROM t GROUP BY ROLLUP (a, b)", "unsupported: expression: ROLLUP (a, b)"},
      {"SELECT a FROM t GROUP BY a, CUBE (a)", "unsupported: expression: CUBE (a)"},
      {"SELECT a FROM t GROUP BY GROUPING SETS ((a, b), (), c)",
       "unsupported: expression: GROUPING SETS ((a, b), (), c)"},
      {"SET x = ON", "unsupported: statement type: SET x = ON"},
      {"SET search_path TO DEFAULT", "unsupported: statement type: SET search_path TO DEFAULT"},
      {"SELECT * FROM JSON_TABLE(doc, 1 COLUMNS (a INT PATH '$.a')) AS j",
       "unsupported: JSON_TABLE path must be a string literal, got: 1"},
      {"SELECT * FROM JSON_TABLE(doc, NULL COLUMNS (a INT PATH '$.a')) AS j",
       "unsupported: JSON_TABLE path must be a string literal, got: NULL"},
      {"SELECT * FROM JSON_TABLE(doc, '$' COLUMNS (a INT PATH E'$.a')) AS j",
       "unsupported: JSON_TABLE path must be a string literal, got: E'$.a'"},
      {"SELECT * FROM JSON_TABLE(doc, '$' COLUMNS (NESTED PATH $1 COLUMNS (a INT PATH '$'))) AS j",
       "unsupported: JSON_TABLE path must be a string literal, got: $1"},
      // The record of a materialized view has no place for a column list.
      {"CREATE MATERIALIZED VIEW m (a, b) AS SELECT 1, 2", "unsupported: CREATE MATERIALIZED VIEW column list"},
  });
  // Reserved words after FROM still fail in the parser, not as an empty list.
  EXPECT_NE(refused("SELECT FROM WHERE").find("sql parser error"), std::string::npos);
}

TEST(DialectGaps, DollarQuotedJsonTablePathIsAString) {
  expect_accepted({{"SELECT * FROM JSON_TABLE(doc, $$$.items[*]$$ COLUMNS (a INT PATH $p$$.a$p$)) AS j",
                    "root_path: \"$.items[*]\""}});
}

}  // namespace
}  // namespace quorvel::sql::test

namespace quorvel::sql::test {
namespace {

// A trigger body's BEGIN ... END is one piece of a script, whatever CASE
// ... END, strings and comments it holds; other statements still split.
TEST(ScriptSplitter, TriggerBodyStaysWhole) {
  const std::string trigger =
      "CREATE OR REPLACE TRIGGER tr AFTER INSERT ON t FOR EACH ROW WHEN (CASE WHEN new.a THEN TRUE END) BEGIN "
      "UPDATE t SET a = CASE WHEN a > 1 THEN 2 ELSE 3 END; -- end;\n"
      "INSERT INTO log VALUES ('end;'); /* END; */ DELETE FROM \"end\"; END";
  const std::string text = "SELECT 1; " + trigger + "; BEGIN; SELECT 'begin'; COMMIT";
  std::vector<std::string_view> pieces = split_script(text);
  ASSERT_EQ(pieces.size(), 5u);
  EXPECT_EQ(pieces[1].substr(1), trigger);
  EXPECT_EQ(pieces[2], " BEGIN");
  auto script = parse_script("CREATE TABLE t (a INT); " + trigger + "; SELECT 1", false);
  ASSERT_TRUE(script) << script.error().text();
  ASSERT_EQ(script->size(), 3u);
  const auto* tr = (*script)[1].get_if<Statement::CreateTrigger>();
  ASSERT_NE(tr, nullptr);
  EXPECT_EQ(tr->stmt.body.size(), 3u);
  // Outside CREATE TRIGGER, BEGIN and END are statements of their own.
  EXPECT_EQ(split_script("BEGIN; CREATE TABLE begin_log (a INT); END").size(), 3u);
}

}  // namespace
}  // namespace quorvel::sql::test
