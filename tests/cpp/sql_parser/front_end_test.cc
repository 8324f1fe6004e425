// Entry points, statement pre-parser and the statement conversion
// dispatcher.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "sql/parser/convert.h"
#include "sql/parser/parse.h"
#include "sql/parser/parser.h"

namespace quorvel::sql {
namespace {

// The debug rendering of the converted statement, or the error's text.
std::string outcome(std::string_view sql) {
  // Success and failure both come back as one string, so a single table can mix them; "COMMIT AND
  // NO CHAIN" expects "Commit" among the refusals. The second argument switches lenient mode off.
  auto r = parse_statement(sql, false);
  return r ? r->debug() : r.error().text();
}

// A trailing semicolon does not make a second statement, so "COMMIT;" converts while "COMMIT;
// ROLLBACK" is refused. Text made up of blanks, semicolons or comments has no statement at all and
// is an error of its own.
TEST(ParseEntryPoints, StatementCountAndEmptyText) {
  EXPECT_EQ(outcome("COMMIT;"), "Commit");
  EXPECT_EQ(outcome("COMMIT; ROLLBACK"), "unsupported: multiple statements");
  for (const char* empty : {"", "   ", ";", "-- only a comment", ";;"})
    EXPECT_EQ(outcome(empty), "parse error: empty SQL") << empty;

  // The blank piece between the first two semicolons is dropped, and the semicolon inside "--
  // done;" does not split. That leaves BEGIN, SAVEPOINT and COMMIT, three statements in all.
  auto script = parse_script("BEGIN; ; SAVEPOINT a; -- done;\nCOMMIT", false);
  ASSERT_TRUE(script) << script.error().text();
  ASSERT_EQ(script->size(), 3u);
  EXPECT_EQ((*script)[2].debug(), "Commit");
  // A script with nothing to run is an error, not an empty list, so a successful result holds at
  // least one statement in these cases.
  EXPECT_EQ(parse_script("-- nothing", false).error().text(), "parse error: empty SQL");
  EXPECT_EQ(parse_script(" ; ", false).error().text(), "parse error: empty SQL");

  // One bad statement fails the whole script.
  auto bad = parse_script("BEGIN; COMMIT; SELEC 1; ROLLBACK", false);
  // The error may be read only once the result is known to be a failure, so this has to be an
  // ASSERT and stop the test.
  ASSERT_FALSE(bad);
  EXPECT_TRUE(bad.error().text().starts_with("parse error: sql parser error: ")) << bad.error().text();
}

TEST(ParseEntryPoints, ParserFailuresAndFallback) {
  // Deep nesting has to end in an ordinary error and not exhaust the stack. Sixty parentheses
  // exercise the expression path; the loop below exercises nested queries.
  std::string deep = "SELECT " + std::string(60, '(') + "1" + std::string(60, ')');
  EXPECT_EQ(outcome(deep), "parse error: sql parser error: recursion limit exceeded");
  std::string derived = "SELECT 1";
  // Each pass wraps the previous text in one more derived table, giving 30 levels around SELECT 1.
  for (int i = 0; i < 30; ++i) derived = "SELECT * FROM (" + derived + ") AS t";
  EXPECT_EQ(outcome(derived), "parse error: sql parser error: recursion limit exceeded");
  // The generic dialect reads backquoted names; when both dialects fail the
  // engine dialect's message is shown.
  auto fb = parse_with_fallback("SELECT `a` FROM t");
  ASSERT_TRUE(fb);
  auto both = parse_with_fallback("SELECT E'x' `");
  ASSERT_FALSE(both);
  // Parsing with each dialect directly gives the two messages to compare with the fallback's. The
  // unclosed backquote makes both fail.
  auto engine = Parser::parse_sql(quorvel_dialect(), "SELECT E'x' `");
  auto generic = Parser::parse_sql(generic_dialect(), "SELECT E'x' `");
  ASSERT_FALSE(engine);
  ASSERT_FALSE(generic);
  // If the two messages were equal, the next check would pass whichever one the fallback returned,
  // so the input must keep them different.
  ASSERT_NE(engine.error().message, generic.error().message);
  EXPECT_EQ(both.error().message, engine.error().message);
}

// With several access modes the last one wins: READ ONLY, READ WRITE gives ReadWrite. Savepoint
// names are folded even when quoted, so "Mixed" becomes mixed, while table, view and index names
// keep their case. CASCADE appears in the rendering for a materialized view but not for DROP
// TABLE.
TEST(StatementDispatcher, ConvertsSessionAndDdlStatements) {
  // A bare ANALYZE option means true, and yes, ON and 1 mean the same. A value in the
  // parenthesised list overrides the keyword before it, so EXPLAIN ANALYZE (ANALYZE false) ends up
  // with analyze: false. EXPLAIN converts its inner statement in the same way, which is why
  // EXPLAIN EXPLAIN nests.
  struct Case {
    const char* sql;
    const char* expected;
  } cases[] = {
      {"BEGIN", "Begin { access_mode: Default }"},
      {"BEGIN ISOLATION LEVEL SERIALIZABLE", "Begin { access_mode: Default }"},
      {"BEGIN READ ONLY", "Begin { access_mode: ReadOnly }"},
      {"START TRANSACTION READ ONLY, READ WRITE", "Begin { access_mode: ReadWrite }"},
      {"COMMIT WORK", "Commit"},
      {"END", "Commit"},
      {"ROLLBACK", "Rollback"},
      {"ROLLBACK TO Mixed", "RollbackTo(\"mixed\")"},
      {"SAVEPOINT \"Mixed\"", "Savepoint(\"mixed\")"},
      {"RELEASE SAVEPOINT Sp1", "ReleaseSavepoint(\"sp1\")"},
      {"TRUNCATE a, s.B", "Truncate(TruncateStmt { tables: [\"a\", \"s.B\"] })"},
      {"TRUNCATE TABLE ONLY t RESTART IDENTITY RESTRICT", "Truncate(TruncateStmt { tables: [\"t\"] })"},
      {"DROP TABLE IF EXISTS a CASCADE", "DropTable(DropTableStmt { name: \"a\", if_exists: true })"},
      {"DROP VIEW Sales.V", "DropView(DropViewStmt { name: \"Sales.V\", if_exists: false })"},
      {"DROP MATERIALIZED VIEW mv CASCADE",
       "DropMaterializedView(DropMatviewStmt { name: \"mv\", if_exists: false, cascade: true })"},
      {"DROP INDEX IF EXISTS \"I\"", "DropIndex(DropIndexStmt { index_name: \"I\", if_exists: true })"},
      {"DROP TRIGGER IF EXISTS tr ON s.T CASCADE",
       "DropTrigger(DropTriggerStmt { name: \"tr\", table: Some(\"s.T\"), if_exists: true })"},
      {"DROP TRIGGER tr", "DropTrigger(DropTriggerStmt { name: \"tr\", table: None, if_exists: false })"},
      {"EXPLAIN COMMIT", "Explain { inner: Commit, analyze: false }"},
      {"EXPLAIN ANALYZE TRUNCATE t", "Explain { inner: Truncate(TruncateStmt { tables: [\"t\"] }), analyze: true }"},
      {"EXPLAIN (ANALYZE) COMMIT", "Explain { inner: Commit, analyze: true }"},
      {"EXPLAIN (ANALYZE yes) COMMIT", "Explain { inner: Commit, analyze: true }"},
      {"EXPLAIN (analyze ON) COMMIT", "Explain { inner: Commit, analyze: true }"},
      {"EXPLAIN (ANALYZE 1) COMMIT", "Explain { inner: Commit, analyze: true }"},
      {"EXPLAIN ANALYZE (ANALYZE false) COMMIT", "Explain { inner: Commit, analyze: false }"},
      {"EXPLAIN (ANALYZE 0) COMMIT", "Explain { inner: Commit, analyze: false }"},
      {"EXPLAIN EXPLAIN BEGIN", "Explain { inner: Explain { inner: Begin { access_mode: Default }, analyze: false }, "
                                "analyze: false }"},
  };
  for (const Case& c : cases) EXPECT_EQ(outcome(c.sql), c.expected) << c.sql;
}

// Where a statement has two refused parts, the expected text fixes which check runs first:
// TRUNCATE IF EXISTS a CASCADE reports CASCADE. An error inside EXPLAIN comes through unchanged,
// without a prefix for the outer statement.
TEST(StatementDispatcher, RefusalsNameTheConstruct) {
  // Unsupported statement types echo the statement, and "drop function f(int)" keeps its lower
  // case. SET timezone is recognised by its bare name, so two values are a parse error there,
  // while s.timezone is refused as an unsupported statement. ANALYZE takes 0 or 1 as a number, but
  // not 2 and not the quoted 'true'.
  struct Case {
    const char* sql;
    const char* expected;
  } cases[] = {
      {"COMMIT AND CHAIN", "unsupported: COMMIT AND CHAIN"},
      {"COMMIT AND NO CHAIN", "Commit"},
      {"ROLLBACK AND CHAIN", "unsupported: ROLLBACK AND CHAIN"},
      {"TRUNCATE IF EXISTS a CASCADE", "unsupported: TRUNCATE CASCADE"},
      {"TRUNCATE IF EXISTS a", "unsupported: TRUNCATE IF EXISTS"},
      {"CREATE TEMPORARY VIEW v AS SELECT 1", "unsupported: CREATE TEMPORARY VIEW"},
      {"CREATE TEMP MATERIALIZED VIEW v AS SELECT 1", "unsupported: CREATE TEMPORARY MATERIALIZED VIEW"},
      {"TRUNCATE", "parse error: TRUNCATE requires at least one table"},
      {"DROP TABLE a, b", "unsupported: multi-table DROP"},
      {"DROP VIEW a, b", "unsupported: multi-view DROP"},
      {"DROP MATERIALIZED VIEW a, b", "unsupported: multi-matview DROP"},
      {"DROP INDEX a, b", "unsupported: multi-index DROP"},
      {"DROP SCHEMA s", "unsupported: statement type: DROP SCHEMA s"},
      {"drop function f(int)", "unsupported: statement type: drop function f(int)"},
      {"SHOW search_path", "unsupported: statement type: SHOW search_path"},
      {"GRANT SELECT ON t TO bob", "unsupported: statement type: GRANT SELECT ON t TO bob"},
      {"SET search_path = x", "unsupported: statement type: SET search_path = x"},
      {"SET s.timezone = 'UTC'", "unsupported: statement type: SET s.timezone = 'UTC'"},
      {"SET timezone = 'UTC', 'CET'", "parse error: SET TIME ZONE expects exactly one value"},
      {"EXPLAIN VERBOSE COMMIT", "unsupported: EXPLAIN VERBOSE"},
      {"EXPLAIN QUERY PLAN COMMIT", "unsupported: EXPLAIN QUERY PLAN"},
      {"EXPLAIN ESTIMATE COMMIT", "unsupported: EXPLAIN ESTIMATE"},
      {"EXPLAIN FORMAT JSON COMMIT", "unsupported: EXPLAIN FORMAT JSON"},
      {"EXPLAIN (COSTS false) COMMIT", "unsupported: EXPLAIN option COSTS"},
      {"EXPLAIN (ANALYZE, ANALYZE) COMMIT", "parse error: EXPLAIN option ANALYZE was specified more than once"},
      {"EXPLAIN (ANALYZE 2) COMMIT", "parse error: EXPLAIN option ANALYZE expects a boolean, got 2"},
      {"EXPLAIN (ANALYZE 'true') COMMIT", "parse error: EXPLAIN option ANALYZE expects a boolean, got 'true'"},
      {"EXPLAIN COMMIT AND CHAIN", "unsupported: COMMIT AND CHAIN"},
  };
  for (const Case& c : cases) EXPECT_EQ(outcome(c.sql), c.expected) << c.sql;
}

TEST(StatementDispatcher, ViewsKeepTheRenderedQuery) {
  // The stored SQL is rendered from the parsed query and is not a copy of the input: "select 1,2"
  // becomes "SELECT 1, 2". Column aliases are folded, so A becomes a.
  EXPECT_EQ(outcome("CREATE VIEW v (A, b) AS select 1,2"),
            "CreateView(CreateViewStmt { name: \"v\", sql: \"SELECT 1, 2\", column_aliases: [\"a\", \"b\"], "
            "or_replace: false, if_not_exists: false })");
  // A plain view's body is held to the same rule as a materialized view's and gives the same text.
  EXPECT_EQ(outcome("CREATE VIEW v AS INSERT INTO t VALUES (1)"), "parse error: matview body must be a SELECT statement");
  // WITH NO DATA flags reach the materialized views in order.
  auto script = parse_script(
      "CREATE MATERIALIZED VIEW a AS SELECT 1 WITH NO DATA; CREATE MATERIALIZED VIEW b AS SELECT 2", false);
  ASSERT_TRUE(script) << script.error().text();
  ASSERT_EQ(script->size(), 2u);
  // The two views differ on purpose. If the flags were matched to the statements in the wrong
  // order, both this check and the next would fail.
  EXPECT_FALSE((*script)[0].get_if<Statement::CreateMaterializedView>()->stmt->with_data);
  EXPECT_TRUE((*script)[1].get_if<Statement::CreateMaterializedView>()->stmt->with_data);
  // The single-statement entry point must carry the flag as well, here with a lower-case clause
  // and a trailing semicolon.
  auto one = parse_statement("CREATE MATERIALIZED VIEW m AS SELECT 1 with no data;", false);
  ASSERT_TRUE(one) << one.error().text();
  EXPECT_FALSE(one->get_if<Statement::CreateMaterializedView>()->stmt->with_data);
}

// CONCURRENTLY is an option when a name follows it and the view's name when it stands alone. Names
// are folded even when quoted, so "Sales" becomes sales. Two spaces between REFRESH and
// MATERIALIZED are not matched by this path, and the statement ends as an unsupported type.
TEST(StatementPreParser, RefreshMaterializedView) {
  // Positions count from 1 in the original text, leading blanks and line breaks included. In
  // "REFRESH MATERIALIZED VIEW v WITH" the name is at column 28 minus one, 27, and WITH starts at
  // 29. In the three-line case Junk follows a blank, v and two blanks on the last line, which
  // gives column 5.
  struct Case {
    const char* sql;
    const char* expected;
  } cases[] = {
      {"REFRESH MATERIALIZED VIEW Sales;", "RefreshMaterializedView(RefreshMatviewStmt { name: \"sales\", "
                                           "concurrently: false })"},
      {" refresh materialized view CONCURRENTLY \t \"Sales\" ;;",
       "RefreshMaterializedView(RefreshMatviewStmt { name: \"sales\", concurrently: true })"},
      {"REFRESH MATERIALIZED VIEW concurrently",
       "RefreshMaterializedView(RefreshMatviewStmt { name: \"concurrently\", concurrently: false })"},
      {"REFRESH MATERIALIZED VIEW CONCURRENTLY;",
       "RefreshMaterializedView(RefreshMatviewStmt { name: \"concurrently\", concurrently: false })"},
      {"REFRESH MATERIALIZED VIEW\"v\"", "RefreshMaterializedView(RefreshMatviewStmt { name: \"v\", "
                                         "concurrently: false })"},
      {"REFRESH MATERIALIZED VIEW v -- trailing note",
       "RefreshMaterializedView(RefreshMatviewStmt { name: \"v\", concurrently: false })"},
      {"REFRESH MATERIALIZED VIEW", "parse error: REFRESH MATERIALIZED VIEW requires a name"},
      {"REFRESH MATERIALIZED VIEW \"\";", "parse error: REFRESH MATERIALIZED VIEW requires a name"},
      // Nothing after the name is dropped silently.
      {"REFRESH MATERIALIZED VIEW v; SELECT 1", "unsupported: multiple statements"},
      {"REFRESH MATERIALIZED VIEW v;DROP TABLE t", "unsupported: multiple statements"},
      // The error names the token and its place as the statement has them.
      {"REFRESH MATERIALIZED VIEW v WITH NO DATA",
       "parse error: sql parser error: Expected: end of statement, found: WITH at Line: 1, Column: 29"},
      {"\n  REFRESH MATERIALIZED VIEW\n v  Junk;",
       "parse error: sql parser error: Expected: end of statement, found: Junk at Line: 3, Column: 5"},
      {"REFRESH  MATERIALIZED VIEW v", "unsupported: statement type: REFRESH MATERIALIZED VIEW v"},
  };
  for (const Case& c : cases) EXPECT_EQ(outcome(c.sql), c.expected) << c.sql;
  // In a script the statement after the semicolon is its own piece.
  auto script = parse_script("REFRESH MATERIALIZED VIEW v; COMMIT", false);
  // parse_statement refuses two statements in one text, while parse_script splits at the semicolon
  // first, so the REFRESH text it hands on ends there.
  ASSERT_TRUE(script) << script.error().text();
  EXPECT_EQ(script->size(), 2u);
}

// The word after REINDEX selects the target: TABLE and INDEX need a name, DATABASE must stand
// alone, and a bare name may be either a table or an index. Unlike REFRESH, names keep their case,
// so T1 stays T1, and a quoted part loses its quotes, so "My".i becomes My.i.
TEST(StatementPreParser, Reindex) {
  // Forms outside the supported shapes share this text, but a word left over after a complete form
  // is a parser error with its position: in "REINDEX t extra" the extra word starts at column 11.
  const char* kUnsupported = "unsupported: REINDEX [DATABASE] or REINDEX [TABLE | INDEX] name";
  struct Case {
    const char* sql;
    std::string expected;
  } cases[] = {
      {"REINDEX", "Reindex(All)"},
      {"reindex DATABASE;", "Reindex(All)"},
      {"reindex table T1", "Reindex(Table(\"T1\"))"},
      {"REINDEX INDEX \"My\".i", "Reindex(Index(\"My.i\"))"},
      {"REINDEX s.i", "Reindex(TableOrIndex(\"s.i\"))"},
      {"REINDEX TABLE", kUnsupported},
      {"REINDEX INDEX", kUnsupported},
      {"REINDEX DATABASE d", kUnsupported},
      {"REINDEX SCHEMA s", kUnsupported},
      {"REINDEX SYSTEM", kUnsupported},
      {"REINDEX (VERBOSE) TABLE t", kUnsupported},
      {"REINDEX TABLE CONCURRENTLY t", kUnsupported},
      {"REINDEX t extra", "parse error: sql parser error: Expected: end of statement, found: extra at Line: 1, "
                          "Column: 11"},
  };
  for (const Case& c : cases) EXPECT_EQ(outcome(c.sql), c.expected) << c.sql;
  // The keyword has to end at a word boundary, and both a letter and an underscore continue the
  // word. An empty result means that this step does not claim the text.
  EXPECT_FALSE(preparse_statement("REINDEXES t"));
  EXPECT_FALSE(preparse_statement("REINDEX_x"));
}

TEST(StatementPreParser, MaterializedViewWithNoData) {
  // The scan returns the text without the clause and one flag for each materialized view, where
  // true means that WITH NO DATA was present. The blanks around a removed clause go too, so
  // "SELECT 1 With\tNo  DATA ;" becomes "SELECT 1;".
  auto [text, flags] =
      prescan_matview_no_data("CREATE OR REPLACE TEMP MATERIALIZED VIEW m AS SELECT 1 With\tNo  DATA ;\n"
                              "CREATE VIEW v AS SELECT 'WITH NO DATA; ' WITH NO DATA;"
                              "-- lead\nCREATE MATERIALIZED VIEW n AS SELECT $$;$$ ; "
                              "create materialized view k as select 2 with no data");
  EXPECT_EQ(text,
            "CREATE OR REPLACE TEMP MATERIALIZED VIEW m AS SELECT 1;\n"
            "CREATE VIEW v AS SELECT 'WITH NO DATA; ' WITH NO DATA;"
            "-- lead\nCREATE MATERIALIZED VIEW n AS SELECT $$;$$ ; "
            "create materialized view k as select 2");
  // Four statements give three flags, for m, n and k. The plain view adds none and keeps its
  // clause; counting it would shift the flags of the views after it. The semicolon inside $$;$$
  // does not end n's statement.
  EXPECT_EQ(flags, (std::vector<bool>{true, false, true}));
  {
    // The nested comment before CREATE must not hide the statement from the scan, or the clause
    // would stay in the text and the flag would be lost.
    const std::string_view sql = "/* a /* b */ c */ CREATE MATERIALIZED VIEW m AS SELECT x FROM n WITH NO DATA";
    auto one = parse_statement(sql, false);
    ASSERT_TRUE(one) << one.error().text();
    ASSERT_TRUE(one->get_if<Statement::CreateMaterializedView>());
    // The sense is reversed between the two steps: a scan flag of true becomes with_data == false.
    EXPECT_FALSE(one->get_if<Statement::CreateMaterializedView>()->stmt->with_data);
    auto script = parse_script(sql, false);
    ASSERT_TRUE(script) << script.error().text();
    ASSERT_EQ(script->size(), 1u);
  }

  EXPECT_TRUE(is_create_matview("/* c */ create  materialized\nview m"));
  // Comments nest, as the tokenizer reads them.
  EXPECT_TRUE(is_create_matview("/* a /* b */ c */ -- d\n/**/create materialized view m"));
  // Two comments are opened and one is closed, so the CREATE text is still inside the outer
  // comment.
  EXPECT_FALSE(is_create_matview("/* a /* b */ create materialized view m"));
  EXPECT_FALSE(is_create_matview("/* open create materialized view m"));
  // An overlong form of a space is no white space.
  EXPECT_FALSE(is_create_matview("create\xc0\xa0materialized view m"));
  EXPECT_FALSE(is_create_matview("\xe0\x80\xa0create materialized view m"));
  // OR counts only as part of OR REPLACE.
  EXPECT_FALSE(is_create_matview("create or materialized view m"));
  EXPECT_FALSE(is_create_matview("create materializedview m"));
  // The offset points at the blank before WITH, not at the keyword: in "x with no data " that is
  // index 1, so cutting there leaves "x". A trailing blank does not prevent the match.
  EXPECT_EQ(find_trailing_with_no_data("x with no data "), std::optional<std::size_t>(1));
  // WITH must start a word, and NO and DATA must be separate words.
  EXPECT_FALSE(find_trailing_with_no_data("xwith no data"));
  EXPECT_FALSE(find_trailing_with_no_data("x with nodata"));
}

}  // namespace
}  // namespace quorvel::sql
