// Stored SQL texts read back to the trees they were made from, or the DDL
// that would store them is refused.
#include <gtest/gtest.h>

#include <fstream>
#include <string>
#include <vector>

#include "ddl_fixture.h"
#include "sql/catalog/stored_expr.h"
#include "sql/ddl/stored_text_check.h"
#include "sql/engine/engine.h"
#include "sql/parser/parse.h"

namespace quorvel::sql::ddl_test {
namespace {

// Every text the conversion of one statement stores, checked against the
// tree it came from. Returns the number of texts checked.
int check_stored_texts(const Statement& st) {
  int n = 0;
  // A part that the statement does not have, such as a column without a DEFAULT, is skipped and
  // not counted. The count goes up before the check, so it measures coverage, while a wrong text
  // is reported through EXPECT.
  auto expr = [&](const char* what, const std::optional<std::string>& sql, const std::optional<Expr>& e) {
    if (!sql || !e) return;
    ++n;
    auto r = check_stored_expr_text(what, *sql, *e);
    EXPECT_TRUE(r) << r.error().text();
  };
  auto column = [&](const ColumnDef& c) {
    expr("DEFAULT", c.default_sql, c.default_expr);
    expr("CHECK constraint", c.check_sql, c.check_expr);
    expr("GENERATED expression", c.generated_sql, c.generated_expr);
  };
  // Only these statement kinds are looked at; for others the result is 0.
  if (const auto* ct = st.get_if<Statement::CreateTable>()) {
    for (const ColumnDef& c : ct->stmt.columns) column(c);
    for (const CheckConstraintDef& c : ct->stmt.check_constraints) expr("CHECK constraint", c.sql, c.expr);
  } else if (const auto* at = st.get_if<Statement::AlterTable>()) {
    // AddColumn is the only ALTER TABLE operation that is checked here, through the same column
    // helper as CREATE TABLE.
    if (const auto* add = std::get_if<AlterTableOp::AddColumn>(&at->stmt.op.node)) column(add->column);
  } else if (const auto* ci = st.get_if<Statement::CreateIndex>()) {
    // An empty entry is passed over. A filled one holds the tree first and its text second, so the
    // two are swapped for the helper. An index on (#b * 2) with WHERE #b > 0 counts 2: one key
    // expression and the predicate.
    for (const auto& key : ci->stmt.key_exprs)
      if (key) expr("index expression", key->second, key->first);
    expr("partial index predicate", ci->stmt.predicate_sql, ci->stmt.predicate_expr);
  } else if (const auto* tr = st.get_if<Statement::CreateTrigger>()) {
    expr("trigger WHEN", tr->stmt.when_sql, tr->stmt.when_expr);
    // The body is counted without a condition, so a trigger without WHEN gives 1 and one with WHEN
    // gives 2.
    ++n;
    auto r = check_stored_body_text(tr->stmt.body_sql, tr->stmt.body);
    EXPECT_TRUE(r) << r.error().text();
  }
  return n;
}

// Reads one statement per line and drops empty lines and those starting with "--". A file that
// cannot be opened gives an empty list, which the caller catches by asking for at least 300
// statements.
std::vector<std::string> parser_corpus() {
  const std::string path = QUORVEL_TEST_SOURCE_DIR "/sql_parser/corpus/statements.sql";
  std::ifstream in(path);
  std::vector<std::string> out;
  std::string line;
  while (std::getline(in, line))
    if (!line.empty() && !line.starts_with("--")) out.push_back(line);
  return out;
}

// Every stored-text form the conversion produces reads back as the same tree:
// the DDL of the parser corpus, and forms chosen for the rendering's hard
// cases (prefix operators, generic-dialect identifiers, slices, fields).
TEST(StoredText, EveryStoredFormReadsBack) {
  // No DdlDb is built in this test, so the engine is registered here before anything is parsed.
  register_sql_engine();
  std::vector<std::string> corpus = parser_corpus();
  ASSERT_GE(corpus.size(), 300u);
  const char* extra[] = {
      "CREATE TABLE t (id INT PRIMARY KEY, a INT DEFAULT -1 CHECK (a = NOT b = NOT c), "
      "b BOOLEAN GENERATED ALWAYS AS (NOT a > 1) STORED, c INT AS (-(a + 1)), CHECK ((NOT b) = c))",
      "CREATE TABLE t (id INT PRIMARY KEY, d INTERVAL DEFAULT INTERVAL '1' DAY, "
      "e INT CHECK (EXTRACT(YEAR FROM d) > 0), f INT DEFAULT (INTERVAL '2' HOUR)::TEXT)",
      "CREATE TABLE `t` (id INT PRIMARY KEY, #b INT, @c INT, CHECK (#b <> @c), x INT DEFAULT (#b + 1))",
      "CREATE TABLE t (id INT PRIMARY KEY, j JSONB CHECK (j @? _tz '$.a' AND j < #> j IS NOT NULL))",
      "ALTER TABLE t ADD COLUMN g TEXT COLLATE nocase DEFAULT 'x' || (NOT TRUE)::TEXT CHECK (g LIKE '%' ESCAPE '!')",
      "CREATE INDEX i ON t ((a ->> 'k'), (-a), (a COLLATE binary)) WHERE NOT a IS NULL AND b BETWEEN NOT c AND d",
      "CREATE INDEX i ON `t` ((#b * 2)) WHERE #b > 0",
      "CREATE TRIGGER tr AFTER UPDATE ON t FOR EACH ROW WHEN (NOT new.a = old.a) BEGIN "
      "INSERT INTO log VALUES (new.a, 'a;b'); UPDATE t SET a = CASE WHEN a > 0 THEN -a END; END",
      "CREATE TRIGGER tr AFTER INSERT ON `t` BEGIN UPDATE t SET a = #K; END",
      "CREATE TRIGGER tr BEFORE DELETE ON t DELETE FROM log WHERE k = old.id",
  };
  int checked = 0;
  for (const char* e : extra) {
    auto st = parse_statement(e, false);
    // Each of these hand-written statements must parse, whereas corpus lines that do not are
    // passed over further down.
    ASSERT_TRUE(st) << e << "\n  " << st.error().text();
    // The helper's own messages do not show the whole statement, so the trace adds it to any
    // failure.
    SCOPED_TRACE(e);
    checked += check_stored_texts(*st);
  }
  for (const std::string& sql : corpus) {
    auto st = parse_statement(sql, false);
    if (!st) continue;  // refusals are the conversion tests' business
    SCOPED_TRACE(sql);
    checked += check_stored_texts(*st);
  }
  // The lower bound keeps the test from passing when the conversion stops producing texts and the
  // helper skips nearly everything.
  EXPECT_GE(checked, 55);
}

TEST(StoredText, TextsThatReadBackDifferentlyAreRefused) {
  register_sql_engine();
  auto tree = parse_expr_text("a + 2");
  ASSERT_TRUE(tree);
  struct Case {
    const char* sql;
  } cases[] = {{"a + 1"}, {"a +"}, {"a + 2 + 0"}};
  // The three texts cover a different constant, a text that does not parse and a longer expression
  // with the same value. All get the same refusal, so the comparison is of trees, not of results.
  for (const Case& c : cases) {
    auto r = check_stored_expr_text("CHECK constraint", c.sql, *tree);
    ASSERT_FALSE(r) << c.sql;
    EXPECT_EQ(r.error().text(),
              std::string("unsupported: CHECK constraint text does not parse back to the same tree: ") + c.sql);
  }
  // The extra parentheses are accepted because they leave the tree as it was; the text itself need
  // not match.
  EXPECT_TRUE(check_stored_expr_text("DEFAULT", "(a) + 2", *tree));

  auto body = parse_script("DELETE FROM t; DELETE FROM u", true);
  ASSERT_TRUE(body);
  EXPECT_TRUE(check_stored_body_text("DELETE FROM t;DELETE FROM u", *body));
  // The wrong texts lack a statement, name another table or have one statement too many, so both
  // the number of statements and their contents must agree.
  for (const char* wrong : {"DELETE FROM t", "DELETE FROM t;DELETE FROM v", "DELETE FROM t;DELETE FROM u;SELECT 1", ""}) {
    auto r = check_stored_body_text(wrong, *body);
    ASSERT_FALSE(r) << wrong;
    EXPECT_EQ(r.error().text(),
              std::string("unsupported: trigger body text does not parse back to the same tree: ") + wrong);
  }
  EXPECT_TRUE(check_stored_body_text("", {}));
}

// Definitions read by the generic dialect (a backquoted name) with names
// holding # and @ are stored quoted: they load after a reopen and act.
TEST(StoredText, GenericDialectNamesSurviveAReopen) {
  DdlDb db;
  db.ok("CREATE TABLE `t` (id INT PRIMARY KEY, a INT, #b INT DEFAULT 5, CHECK (a <> #b))");
  db.ok("CREATE TABLE `log` (id INT PRIMARY KEY, #k INT)");
  db.ok("CREATE TRIGGER tr AFTER INSERT ON `t` BEGIN INSERT INTO log VALUES (new.id, new.#b); END");
  db.ok("CREATE INDEX i ON `t` ((#b + a)) WHERE #b > 0");
  db.reopen();
  ASSERT_NE(db.table("t"), nullptr);
  // The insert leaves out #b, so the stored DEFAULT gives 5 and the CHECK passes with 1 <> 5. The
  // trigger then writes (1, 5) to log, which shows that default, check and trigger body were all
  // loaded.
  db.ok("INSERT INTO t (id, a) VALUES (1, 1)");
  // Here a and #b are both 7, which breaks the stored CHECK a <> #b. The row is refused and log
  // keeps the single line checked next.
  EXPECT_NE(db.err("INSERT INTO `t` VALUES (2, 7, 7)"), "");
  EXPECT_EQ(db.rows("SELECT * FROM log"), "1,5");
}

// A CHECK whose rendering used to exceed the nesting limit is stored and
// loaded again.
TEST(StoredText, DeepPrefixOperatorChainsLoad) {
  DdlDb db;
  std::string check = "a";
  // The loop builds a = NOT b = NOT b and so on, with 16 prefix operators in one expression.
  for (int i = 0; i < 16; ++i) check += " = NOT b";
  db.ok("CREATE TABLE t (id INT PRIMARY KEY, a BOOLEAN, b BOOLEAN, CHECK (" + check + "))");
  db.reopen();
  EXPECT_EQ(db.rows("SELECT count(*) FROM t"), "0");
  ASSERT_NE(db.table("t"), nullptr);
  // Opening the table is not enough: the constraint must still be among its checks and not have
  // been dropped on load.
  EXPECT_EQ(db.table("t")->check_constraints().size(), 1u);
}

}  // namespace
}  // namespace quorvel::sql::ddl_test

namespace quorvel::sql::ddl_test {
namespace {

// The script has semicolons inside a string and between the body's statements, and an END that
// closes a CASE before the one that closes the trigger. None of these may end the CREATE TRIGGER
// early.
TEST(StoredText, ScriptWithTriggerBodyRuns) {
  DdlDb db;
  ScriptResult r = db.conn().execute_script(
      "CREATE TABLE t (id INT PRIMARY KEY, a INT);\n"
      "CREATE TABLE log (id INT PRIMARY KEY, note TEXT);\n"
      "CREATE TRIGGER tr AFTER INSERT ON t FOR EACH ROW BEGIN\n"
      "  INSERT INTO log VALUES (new.id, 'x;y');\n"
      "  UPDATE log SET note = CASE WHEN note = 'x;y' THEN 'seen' END WHERE id = new.id;\n"
      "END;\n"
      "INSERT INTO t VALUES (1, 10);");
  ASSERT_FALSE(r.error) << r.error->text();
  // The four results are two tables, one trigger and one insert. The statements that the trigger
  // runs add none of their own.
  EXPECT_EQ(r.results.size(), 4u);
  // The insert fires the trigger, which stores note 'x;y'; the CASE then matches it and gives
  // 'seen'. Had the string been cut at its semicolon, the CASE, having no ELSE, would have given
  // NULL.
  EXPECT_EQ(db.rows("SELECT id, note FROM log"), "1,seen");
}

}  // namespace
}  // namespace quorvel::sql::ddl_test
