// The general SQL parser: precedence, dialect hooks, literals, nesting limit,
// and the parse -> render -> parse round trip.
#include <gtest/gtest.h>

#include <string>

#include "sql/parser/parse.h"
#include "sql/parser/parser.h"

namespace quorvel::sql {
namespace {

// The tree's shape: every operator node in parentheses.
std::string shape_of(const ast::Expr& e) {
  using K = ast::Expr::Kind;
  // Kinds without a case of their own fall to the default and print as to_sql writes them, with no
  // added parentheses. That is why x = ANY (ARRAY[1, 2]) and arr[1][2:3] appear bare in the
  // expected shapes, and why the grouping of operators inside such nodes is not marked.
  switch (e.kind) {
    case K::BinaryOp: return "(" + shape_of(*e.a) + " " + e.op + " " + shape_of(*e.b) + ")";
    case K::UnaryOp: return "(" + e.op + " " + shape_of(*e.a) + ")";
    case K::IsNull: return "(" + shape_of(*e.a) + (e.negated ? " IS NOT NULL)" : " IS NULL)");
    case K::IsDistinctFrom:
      return "(" + shape_of(*e.a) + (e.negated ? " IS NOT DISTINCT FROM " : " IS DISTINCT FROM ") + shape_of(*e.b) +
             ")";
    case K::Like: return "(" + shape_of(*e.a) + " " + e.op + " " + shape_of(*e.b) + ")";
    case K::Between:
      return "(" + shape_of(*e.a) + " BETWEEN " + shape_of(*e.b) + " AND " + shape_of(*e.c) + ")";
    // The whole membership test goes through to_sql, which also writes the NOT of a negated one.
    // Only the outer parentheses are added, so operators inside the list are not grouped.
    case K::InList: return "(" + ast::to_sql(e) + ")";
    case K::Collate: return "(" + shape_of(*e.a) + " COLLATE " + ast::to_sql(e.idents) + ")";
    case K::AtTimeZone: return "(" + shape_of(*e.a) + " AT TIME ZONE " + shape_of(*e.b) + ")";
    // The type is printed in its rendered form, so a::int is expected as (a::INT).
    case K::Cast: return "(" + shape_of(*e.a) + "::" + ast::to_sql(*e.data_type) + ")";
    default: return ast::to_sql(e);
  }
}

std::string shape(std::string_view expr, const Dialect& d = quorvel_dialect()) {
  // A failed parse is returned as text and not asserted, so a mismatch in the calling test prints
  // the parser's message beside the expected shape.
  auto e = Parser::parse_expr_text(d, expr);
  if (!e) return "error: " + e.error().message;
  return shape_of(*e);
}

// Unlike shape, this returns the renderer's own text, which shows exactly which parentheses it
// chose to write.
std::string rendered(std::string_view expr) {
  auto e = Parser::parse_expr_text(quorvel_dialect(), expr);
  if (!e) return "error: " + e.error().message;
  return ast::to_sql(*e);
}

// Each input has at least two operators or a form whose grouping could go wrong. A cast binds
// tighter than a leading minus, so -a::int is (- (a::INT)), but the minus binds tighter than the
// power, so -a ^ 2 is ((- a) ^ 2). IS NULL binds looser than =, and NOT takes a whole comparison.
// In BETWEEN the first AND belongs to the range and the next one joins conditions.
TEST(ParserPrecedence, OperatorsBindAsTheTableSays) {
  // The spelling of an operator affects its reach. Both <#> and < #> give the operator <#>, but a
  // <#> b LIKE c groups the distance first, while a < #> b LIKE c takes b LIKE c as the right
  // side. In a <#>-1 the minus joins the operator, leaving a plain 1; in a<-1 it stays a sign.
  // After @? or @@ the word _tz in any letter case joins the operator, but _tzx is an ordinary
  // column.
  struct Case {
    const char* in;
    const char* out;
  } cases[] = {
      {"a + b * c", "(a + (b * c))"},
      {"a - b - c", "((a - b) - c)"},
      {"a / b / c", "((a / b) / c)"},
      {"a OR b AND c", "(a OR (b AND c))"},
      {"NOT a = b AND c", "((NOT (a = b)) AND c)"},
      {"a = b IS NULL", "((a = b) IS NULL)"},
      {"a IS NOT DISTINCT FROM b", "(a IS NOT DISTINCT FROM b)"},
      {"-a ^ 2", "((- a) ^ 2)"},
      {"-a::int", "(- (a::INT))"},
      {"a::int + 1", "((a::INT) + 1)"},
      {"a || b -> 'k'", "((a || b) -> 'k')"},
      {"a BETWEEN 1 AND 2 AND c", "((a BETWEEN 1 AND 2) AND c)"},
      {"x NOT IN (1, 2) = TRUE", "((x NOT IN (1, 2)) = TRUE)"},
      {"t AT TIME ZONE 'UTC' + 1", "((t AT TIME ZONE 'UTC') + 1)"},
      {"a + b LIKE c || d", "((a + b) LIKE (c || d))"},
      {"x = ANY(ARRAY[1, 2])", "x = ANY (ARRAY[1, 2])"},
      {"x NOTNULL AND y ISNULL", "((x IS NOT NULL) AND (y IS NULL))"},
      {"a XOR b OR c", "((a XOR b) OR c)"},
      {"arr[1][2:3]", "arr[1][2:3]"},
      // The engine dialect's hooks.
      {"a <#> b", "(a <#> b)"},
      {"a<#>b", "(a <#> b)"},
      {"a < #> b", "(a <#> b)"},
      {"a <#> b LIKE c", "((a <#> b) LIKE c)"},
      {"a < #> b LIKE c", "(a <#> (b LIKE c))"},
      {"a <#> b + c", "(a <#> (b + c))"},
      {"a < #> b + c", "(a <#> (b + c))"},
      {"a <#>-1", "(a <#>- 1)"},
      {"a<-1", "(a < (- 1))"},
      {"j @? _TZ p", "(j @?_tz p)"},
      {"j @?_tz p", "(j @?_tz p)"},
      {"j @@ _tz p", "(j @@_tz p)"},
      {"j @? _tzx", "(j @? _tzx)"},
      {"x COLLATE nocase = y", "((x COLLATE nocase) = y)"},
  };
  for (const Case& c : cases) EXPECT_EQ(shape(c.in), c.out) << c.in;
}

// The rendering writes only the parentheses the tree needs, so a stored text
// nests no deeper than its source.
TEST(ParserRendering, ParenthesesOnlyWhereNeeded) {
  // Parentheses stay where dropping them would regroup the tree. In (a = NOT b) = c the NOT needs
  // them, as it would otherwise take b = c, while the outer pair is not needed because = groups to
  // the left. The text a < #> b || c is written with the joined <#>, which binds tighter than the
  // split form, so its right side gains a pair. The upper bound (b AND c) of a BETWEEN keeps its
  // pair because a bare AND would end the range after b.
  struct Case {
    const char* in;
    const char* out;
  } cases[] = {
      {"(a + b) * c", "(a + b) * c"},
      {"a - (b - c)", "a - (b - c)"},
      {"((a)) - b - c", "a - b - c"},
      {"(-a)::int", "(-a)::INT"},
      {"-a::int", "-a::INT"},
      {"- - x", "- -x"},
      {"a < #> b || c", "a <#> (b || c)"},
      {"(NOT a) = b", "(NOT a) = b"},
      {"a = NOT b IS NULL", "a = NOT b IS NULL"},
      {"(a = NOT b) = c", "a = (NOT b) = c"},
      {"-(NOT a) = b", "-(NOT a) = b"},
      {"POSITION((NOT a) IN b)", "POSITION((NOT a) IN b)"},
      {"(INTERVAL '1')::TEXT", "(INTERVAL '1')::TEXT"},
      {"INTERVAL (INTERVAL '1') DAY", "INTERVAL (INTERVAL '1') DAY"},
      {"INTERVAL INTERVAL '1'", "INTERVAL INTERVAL '1'"},
      {"x BETWEEN a + 1 AND (b AND c)", "x BETWEEN a + 1 AND (b AND c)"},
      {"INTERVAL '1' DAY + x", "INTERVAL '1' DAY + x"},
  };
  for (const Case& c : cases) EXPECT_EQ(rendered(c.in), c.out) << c.in;

  // The sum is a tree 300 levels deep on its left side, yet its text has no nesting at all. If the
  // renderer wrapped every link in parentheses, the second parse would hit the nesting limit,
  // which 60 parentheses already exceed.
  std::string sum = "SELECT a";
  for (int i = 0; i < 300; ++i) sum += " + a";
  std::string negs = "SELECT ";  // blanks between the minus signs: "--" starts a comment
  // Prefix operators do count as nesting, and 45 of them still fit. Parentheses written around
  // each operand would add levels to the rendered text and push it towards the limit.
  for (int i = 0; i < 45; ++i) negs += "- ";
  negs += "1";
  for (const std::string& sql : {sum, negs}) {
    // The first parse must succeed before its tree is rendered; the second proves that the
    // rendered text is still within the limits.
    auto first = Parser::parse_sql(quorvel_dialect(), sql);
    ASSERT_TRUE(first) << first.error().message;
    auto again = Parser::parse_sql(quorvel_dialect(), ast::to_sql((*first)[0]));
    ASSERT_TRUE(again) << again.error().message;
  }
}

// The kind records how a literal was written, and the text holds its content after decoding. The
// escape string turns \n into a line break, and the Unicode string turns \0041 into A and \+01F600
// into the four UTF-8 bytes of that code point. A tagged dollar quote ends at its own tag, so $$
// inside $fn$ is content. Numbers lose their underscores. Hex digits are not decoded and keep
// their letter case, and placeholders keep their mark.
TEST(ParserLiterals, StringFormsAndParameters) {
  struct Case {
    const char* in;
    ast::LitKind kind;
    const char* text;
  } cases[] = {
      {"'a\\b'", ast::LitKind::SingleQuoted, "a\\b"},  // backslash is ordinary
      {"'it''s'", ast::LitKind::SingleQuoted, "it's"},
      {"E'a\\nb\\''", ast::LitKind::EscapedString, "a\nb'"},
      {"U&'\\0041\\+01F600'", ast::LitKind::UnicodeString, "A\xF0\x9F\x98\x80"},
      {"$$a;'b$$", ast::LitKind::DollarQuoted, "a;'b"},
      {"$fn$ x $$ y $fn$", ast::LitKind::DollarQuoted, " x $$ y "},
      {"$12", ast::LitKind::Placeholder, "$12"},
      {"?", ast::LitKind::Placeholder, "?"},
      {"1_000.5e2", ast::LitKind::Number, "1000.5e2"},
      {"X'0aFF'", ast::LitKind::HexString, "0aFF"},
  };
  for (const Case& c : cases) {
    auto e = Parser::parse_expr_text(quorvel_dialect(), c.in);
    // The ASSERT forms leave the test at once, which is needed because the next lines read through
    // the result and then use its literal.
    ASSERT_TRUE(e) << c.in << ": " << e.error().message;
    ASSERT_EQ(e->kind, ast::Expr::Kind::Literal) << c.in;
    EXPECT_EQ(e->lit.kind, c.kind) << c.in;
    EXPECT_EQ(e->lit.text, c.text) << c.in;
  }
}

TEST(ParserIdentifiers, DialectRules) {
  // The bare name holds non-ASCII letters and a dollar sign followed by a digit, and must come
  // through as one identifier. In the quoted name the doubled quote stands for a single one, and
  // the letter case is kept.
  auto e = Parser::parse_expr_text(quorvel_dialect(), "\xC3\xA9t\xC3\xA9$1 + \"Mixed\"\"Q\"");
  ASSERT_TRUE(e) << e.error().message;
  EXPECT_EQ(e->a->ident.value, "\xC3\xA9t\xC3\xA9$1");
  EXPECT_EQ(e->b->ident.value, "Mixed\"Q");
  // Backquotes delimit identifiers only in the generic dialect.
  EXPECT_FALSE(Parser::parse_sql(quorvel_dialect(), "SELECT `a b` FROM t"));
  auto g = Parser::parse_sql(generic_dialect(), "SELECT `a b` FROM t");
  ASSERT_TRUE(g) << g.error().message;
  // The renderer writes double quotes whatever the source used, and it quotes here because the
  // name holds a blank; t stays bare.
  EXPECT_EQ(ast::to_sql((*g)[0]), "SELECT \"a b\" FROM t");
}

// Two limits are checked with the same message. One bounds how deep the parser nests while
// reading, and constructs such as parentheses, subqueries and prefix operators use it up. The
// other is kTreeDepthLimit, which bounds the depth of the finished tree and so also catches long
// operator chains that need no nesting to read.
TEST(ParserLimits, NestingDepthIsBounded) {
  auto nested = [](int n) { return "SELECT " + std::string(n, '(') + "1" + std::string(n, ')'); };
  // The counts 40 and 60 stand on either side of the nesting limit without pinning its exact
  // value.
  EXPECT_TRUE(Parser::parse_sql(quorvel_dialect(), nested(40)));
  auto deep = Parser::parse_sql(quorvel_dialect(), nested(60));
  ASSERT_FALSE(deep);
  EXPECT_EQ(deep.error().message, "recursion limit exceeded");
  // Subqueries and NOT chains count too. Every link of an operator chain
  // deepens the tree that later walks recurse over: the tree's whole depth
  // is bounded by a larger limit.
  std::string sub = "SELECT 1";
  // Thirty derived tables are too deep although forty parentheses are not, so one derived table
  // uses more of the limit than one parenthesis does.
  for (int i = 0; i < 30; ++i) sub = "SELECT * FROM (" + sub + ") AS t";
  // Too deep as a derived table is too deep as a parenthesised join too:
  // the limit is reported, not the second reading's complaint.
  const Dialect* dialects[] = {&quorvel_dialect(), &generic_dialect()};
  for (const Dialect* d : dialects) {
    // The message is compared and not just the failure, since a syntax error from the attempt to
    // read the parentheses as a join would also make the parse fail.
    auto r = Parser::parse_sql(*d, sub);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().message, "recursion limit exceeded");
  }
  // The lambda is called on the spot and yields NOT eighty times, each one taking the next as its
  // operand.
  std::string nots = "SELECT " + [] { std::string s; for (int i = 0; i < 80; ++i) s += "NOT "; return s; }() + "a";
  EXPECT_FALSE(Parser::parse_sql(quorvel_dialect(), nots));
  // Appends the link n times to the first text: chain("SELECT 1", " + 1", 2) gives SELECT 1 + 1 +
  // 1.
  const auto chain = [](const char* first, const char* link, int n) {
    std::string s = first;
    for (int i = 0; i < n; ++i) s += link;
    return s;
  };
  // The links cover binary operators, a cast, a subscript, a postfix test and a logical operator,
  // since each of these wraps the tree built so far in one more node.
  for (const char* link : {" + 1", " || 'x'", "::INT", "[1]", " IS NULL", " AND TRUE"}) {
    EXPECT_TRUE(Parser::parse_sql(quorvel_dialect(), chain("SELECT 1", link, 900))) << link;
    // One more link than the tree limit must already fail, and a chain of 12000 must come back as
    // the same ordinary error.
    for (int n : {kTreeDepthLimit + 1, 12000}) {
      auto r = Parser::parse_sql(quorvel_dialect(), chain("SELECT 1", link, n));
      ASSERT_FALSE(r) << link << " x" << n;
      EXPECT_EQ(r.error().message, "recursion limit exceeded");
    }
  }
  // Set operations chain in the same way: each UNION takes the query so far as its left side, so
  // 900 links pass and 12000 exceed the limit.
  EXPECT_TRUE(Parser::parse_sql(quorvel_dialect(), chain("SELECT 1", " UNION SELECT 1", 900)));
  auto unions = Parser::parse_sql(quorvel_dialect(), chain("SELECT 1", " UNION ALL SELECT 1", 12000));
  ASSERT_FALSE(unions);
  EXPECT_EQ(unions.error().message, "recursion limit exceeded");
  // Lists are not nesting: wide ones stay fine.
  EXPECT_TRUE(Parser::parse_sql(quorvel_dialect(), "SELECT 1 IN (" + chain("1", ", 1", 5000) + ")"));
  // The 5000 added rows sit side by side in one list, so the tree grows wide and not deep.
  EXPECT_TRUE(Parser::parse_sql(quorvel_dialect(), chain("VALUES (1)", ", (1)", 5000)));
}

TEST(ParserErrors, MessagesNameTheToken) {
  // The text fails although the round-trip corpus reads SELECT FROM t, and the message must still
  // name FROM. Only this part of it is searched, so the rest of the wording is free to change.
  auto r = Parser::parse_sql(quorvel_dialect(), "SELECT FROM WHERE");
  ASSERT_FALSE(r);
  EXPECT_NE(r.error().message.find("found: FROM"), std::string::npos) << r.error().message;
  // The first four leave a string, a quoted name, a dollar quote and a comment open at the end of
  // the text. The others have a token left over after a complete statement, an open parenthesis,
  // an unknown first word and a WHERE without a condition.
  for (const char* bad : {"SELECT 'open", "SELECT \"open", "SELECT $$open", "SELECT /* open", "SELECT 1 2",
                          "SELECT (1", "FROB x", "SELECT a FROM t WHERE"}) {
    EXPECT_FALSE(Parser::parse_sql(quorvel_dialect(), bad)) << bad;
  }
}

TEST(ParserStatements, ColumnDefinitionKeepsCollateAndNotNull) {
  // COLLATE could also be read as part of the default expression 'x' COLLATE nocase. The parser
  // must end the default before it.
  auto r = Parser::parse_sql(quorvel_dialect(),
                             "CREATE TABLE t (a TEXT DEFAULT 'x' COLLATE nocase NOT NULL, b INT DEFAULT (1 + 2))");
  ASSERT_TRUE(r) << r.error().message;
  const auto& ct = std::get<ast::CreateTable>((*r)[0].node);
  // Three options in source order are expected: the default, the collation and NOT NULL. If the
  // default took in the COLLATE, two would be left. The count is asserted first because the next
  // lines index into the list.
  ASSERT_EQ(ct.columns[0].options.size(), 3u);
  EXPECT_EQ(ct.columns[0].options[1].kind, ast::ColumnOption::Kind::Collate);
  EXPECT_EQ(ct.columns[0].options[2].kind, ast::ColumnOption::Kind::NotNull);
}

// Parse, render, parse again: the second tree equals the first.
TEST(ParserRoundTrip, RenderedTextParsesToTheSameTree) {
  // Each entry must hold exactly one statement that the engine dialect reads, as the loop below
  // compares the first one and requires a count of one. Entries may combine several clauses, and a
  // new syntax form needs an entry here to have its rendering checked against the parser.
  const char* corpus[] = {
      "SELECT 1",
      "select a, b AS \"B b\", t.* , * from s.t as x where a > 1 and not b order by 1 desc nulls last limit 5 offset 2",
      "SELECT DISTINCT ON (a) a FROM t",
      "SELECT count(*), count(DISTINCT a), sum(x) FILTER (WHERE x > 0) FROM t GROUP BY a HAVING count(*) > 1",
      "SELECT row_number() OVER (PARTITION BY a ORDER BY b ROWS BETWEEN UNBOUNDED PRECEDING AND CURRENT ROW) FROM t",
      "SELECT sum(x) OVER w, lag(x) RESPECT NULLS OVER (ORDER BY t RANGE 3 PRECEDING) FROM t WINDOW w AS (ORDER BY x)",
      "SELECT percentile_cont(0.5) WITHIN GROUP (ORDER BY x), string_agg(x, ',' ORDER BY x) FROM t",
      "SELECT f(a => 1), g(SELECT 1), h(t.*), k(*)",
      "SELECT CASE WHEN a THEN 'x' WHEN b THEN 'y' ELSE NULL END, CASE a WHEN 1 THEN 2 END",
      "SELECT CAST(a AS VARCHAR(10)), a::DOUBLE PRECISION, TRY_CAST(b AS vector(3)), c::INTEGER[]",
      "SELECT DATE '2024-01-31', TIMESTAMP(3) WITH TIME ZONE '2024-01-01', INTERVAL '1:30' HOUR TO MINUTE",
      "SELECT INTERVAL '2' DAY + INTERVAL 5 MINUTE, INTERVAL '1 day', (INTERVAL '1')::TEXT",
      "SELECT EXTRACT(YEAR FROM d), CEIL(x TO DAY), FLOOR(x, 2), POSITION('b' IN s), SUBSTRING(s FROM 2 FOR 3)",
      "SELECT SUBSTRING(s, 1, 2), TRIM(LEADING 'x' FROM s), TRIM(BOTH FROM s), TRIM(s), TRIM(s, 'ab')",
      "SELECT CURRENT_TIMESTAMP, current_date(), now()",
      "SELECT x IN (SELECT y FROM u), EXISTS (SELECT 1), NOT EXISTS (SELECT 2), (SELECT max(a) FROM t)",
      "SELECT a LIKE 'x%' ESCAPE '!', b NOT ILIKE ANY ('a', 'b'), c SIMILAR TO 'z', d IS TRUE, e IS NOT UNKNOWN",
      "SELECT (a, b) = (1, 2), [1, 2], ARRAY[ARRAY[1]], x[1:2], -(-1), - $1, +2, ~x, @ y",
      "SELECT E'a\\'b\\n', U&'caf\\00e9', N'x', X'00ff', $q$a$$b$q$, 1e10, .5",
      "SELECT a <#> b, a < #> b LIKE c, j @? _tz '$.a', j @@_tz '$.b', v <-> q, v <=> q, d ->> 'k', d #- '{a}'",
      "SELECT a OPERATOR(pg_catalog.+) b, x COLLATE \"C\", y COLLATE nocase",
      "SELECT * FROM a JOIN b ON a.id = b.id LEFT OUTER JOIN c USING (id) CROSS JOIN d NATURAL RIGHT JOIN e, f",
      "SELECT * FROM (SELECT 1) AS s (x), LATERAL (SELECT * FROM t WHERE t.a = s.x) AS l, generate_series(1, 3) "
      "WITH ORDINALITY AS g",
      "SELECT * FROM ((a JOIN b ON TRUE)) AS j",
      "SELECT * FROM JSON_TABLE(doc, '$.items[*]' COLUMNS (id INTEGER PATH '$.id', n FOR ORDINALITY, "
      "ok BOOLEAN EXISTS PATH '$.ok', NESTED PATH '$.tags[*]' COLUMNS (tag TEXT PATH '$'))) AS jt",
      "WITH RECURSIVE r (n) AS (SELECT 1 UNION ALL SELECT n + 1 FROM r WHERE n < 5), m AS MATERIALIZED (SELECT 2) "
      "SELECT * FROM r",
      "SELECT 1 UNION SELECT 2 INTERSECT SELECT 3 EXCEPT ALL (SELECT 4 ORDER BY 1) ORDER BY 1 LIMIT ALL",
      "VALUES (1, 'a'), (2, 'b')",
      "SELECT a FROM t ORDER BY ALL",
      "SELECT position(a, b), POSITION(POSITION(x IN y) IN z), position(a = b, c) FILTER (WHERE TRUE)",
      "SELECT * FROM t FETCH FIRST 5 ROWS ONLY FOR UPDATE OF t SKIP LOCKED",
      "SELECT a INTO TEMPORARY x FROM t",
      "WITH ins AS (INSERT INTO t VALUES (1) RETURNING *) SELECT * FROM ins",
      "INSERT INTO t (a, b) VALUES (1, DEFAULT_x), ($1, $2) ON CONFLICT (a) DO UPDATE SET b = excluded.b "
      "WHERE t.b <> 0 RETURNING old.*, new.b AS nb",
      "INSERT INTO t SELECT * FROM u ON CONFLICT ON CONSTRAINT c DO NOTHING",
      "INSERT INTO t AS x DEFAULT VALUES",
      "INSERT OR REPLACE INTO t VALUES (1)",
      "REPLACE INTO t VALUES (1)",
      "INSERT TABLE t VALUES (1)",
      "INSERT INTO t VALUES (1) ON DUPLICATE KEY UPDATE a = 2",
      "UPDATE t AS x SET a = 1, (b, c) = (2, 3) FROM u WHERE x.id = u.id RETURNING *",
      "DELETE FROM t USING u WHERE t.a = u.a RETURNING t.a",
      "CREATE TEMP TABLE IF NOT EXISTS s.t (id INTEGER PRIMARY KEY, name TEXT NOT NULL DEFAULT 'x' COLLATE nocase, "
      "v vector(3), total REAL GENERATED ALWAYS AS (a * 2) STORED, p INT REFERENCES p (id) ON DELETE CASCADE "
      "DEFERRABLE INITIALLY DEFERRED, CONSTRAINT ck CHECK (id > 0), UNIQUE NULLS NOT DISTINCT (name), "
      "FOREIGN KEY (p) REFERENCES p (id) ON UPDATE SET NULL, PRIMARY KEY (id)) STRICT",
      "CREATE TABLE t (id INT GENERATED BY DEFAULT AS IDENTITY, d TIMESTAMP DEFAULT (now() AT TIME ZONE 'UTC'))",
      "CREATE TABLE t2 AS SELECT * FROM t",
      "CREATE UNIQUE INDEX CONCURRENTLY IF NOT EXISTS i ON ONLY t USING gin (doc jsonb_path_ops, (lower(a)) DESC "
      "NULLS FIRST) INCLUDE (b) WITH (metric = 'l2', filters = 'a') WHERE a IS NOT NULL",
      "CREATE INDEX ON t (a COLLATE nocase)",
      "ALTER TABLE IF EXISTS t ADD COLUMN IF NOT EXISTS c INT NOT NULL, DROP COLUMN d CASCADE, RENAME a TO b",
      "ALTER TABLE t RENAME AS u",
      "ALTER TABLE t ADD c INT AFTER \"B\"",
      "ALTER TABLE t ENABLE TRIGGER \"ALL\"",
      "ALTER TABLE t DISABLE TRIGGER ALL",
      "ALTER TABLE t ALTER COLUMN a SET DEFAULT 1",
      "ALTER TABLE t ADD CONSTRAINT u UNIQUE (a)",
      "CREATE OR REPLACE MATERIALIZED VIEW IF NOT EXISTS v (a, b) AS SELECT 1, 2",
      "CREATE TRIGGER tr AFTER INSERT OR UPDATE OF a, b ON t REFERENCING NEW TABLE AS nt OLD TABLE ot FOR EACH ROW "
      "WHEN (new.a > 0) BEGIN INSERT INTO log VALUES (new.a); DELETE FROM q; END",
      "CREATE TRIGGER tr INSTEAD OF DELETE ON v FOR STATEMENT EXECUTE FUNCTION f(1)",
      "CREATE TRIGGER tr BEFORE TRUNCATE ON t UPDATE t SET a = 1",
      "DROP TABLE IF EXISTS a, b CASCADE",
      "DROP MATERIALIZED VIEW mv RESTRICT",
      "DROP INDEX i ON t",
      "DROP TRIGGER IF EXISTS tr ON t CASCADE",
      "TRUNCATE TABLE ONLY a, b RESTART IDENTITY CASCADE",
      "TRUNCATE",
      "BEGIN",
      "BEGIN DEFERRED TRANSACTION",
      "START TRANSACTION ISOLATION LEVEL SERIALIZABLE, READ ONLY",
      "COMMIT AND CHAIN",
      "END",
      "ROLLBACK TO SAVEPOINT sp1",
      "SAVEPOINT \"Mixed\"",
      "RELEASE sp",
      "EXPLAIN ANALYZE VERBOSE SELECT 1",
      "EXPLAIN (ANALYZE on, COSTS false, FORMAT JSON) SELECT 1",
      "EXPLAIN QUERY PLAN SELECT 1",
      "EXPLAIN FORMAT JSON SELECT 1",
      "SET TIME ZONE 'UTC'",
      "SET LOCAL TIME ZONE INTERVAL '+05:30' HOUR TO MINUTE",
      "SET TIME ZONE DEFAULT",
      "SET timezone TO LOCAL",
      "SET search_path = a, b",
      "SHOW search_path",
      "COPY t FROM '/tmp/x' WITH (FORMAT csv)",
      "GRANT SELECT ON t TO bob",
      "CREATE SCHEMA s",
      "DROP FUNCTION f(INTEGER)",
      "VACUUM",
      "SELECT * FROM ONLY t, ONLY s.u AS x",
      "SELECT a FROM t LIMIT 5, 10",
      "SELECT 1 MINUS SELECT 2",
      "TABLE s.t",
      "SELECT FROM t",
      "SELECT a FROM t GROUP BY ROLLUP (a, (b, c)), CUBE (a), GROUPING SETS ((a), (), b) WITH ROLLUP",
      "SET x = ON, DEFAULT",
      "CREATE TABLE t (a INT AS (b + 1) STORED AUTO_INCREMENT COMMENT 'c' ON UPDATE now() DEFERRABLE, "
      "UNIQUE (a, lower(x) DESC) INITIALLY DEFERRED) PARTITION BY LIST (a) INHERITS (p) WITH (fillfactor = 70)",
      "CREATE VIEW v WITH (security_barrier, check_option = 'local') AS SELECT 1",
      "SELECT * FROM JSON_TABLE(doc, 1 COLUMNS (a INT PATH E'$.a', NESTED PATH $1 COLUMNS (b INT PATH NULL)))",
      "CREATE SCHEMA x:\f::",
      "SELECT a[1::x], a[(:x)], a[: :y], EXTRACT(\"year\" FROM d), CEIL(x TO \"a b\")",
      "SELECT a OPERATOR(- -) b",
  };
  for (const char* sql : corpus) {
    auto first = Parser::parse_sql(quorvel_dialect(), sql);
    ASSERT_TRUE(first) << sql << "\n  " << first.error().message;
    // A second statement would go unnoticed further down. The count also shows that the semicolons
    // inside a trigger's BEGIN ... END body do not split the CREATE TRIGGER statement.
    ASSERT_EQ(first->size(), 1u) << sql;
    // This text may differ from the source in spelling and parentheses; what must hold is that it
    // reads back to the same tree.
    std::string text = ast::to_sql((*first)[0]);
    auto second = Parser::parse_sql(quorvel_dialect(), text);
    // A rendering that cannot be read ends the whole test at this entry, so later entries are not
    // checked until it passes. The message shows source, rendering and error together.
    ASSERT_TRUE(second) << sql << "\n  rendered: " << text << "\n  " << second.error().message;
    ASSERT_EQ(second->size(), 1u) << text;
    // Trees are compared with ==, not as texts, so a field that the renderer leaves out shows up
    // here as a difference. The message renders the second tree as well, to show where the two
    // part.
    EXPECT_TRUE((*second)[0] == (*first)[0]) << sql << "\n  rendered: " << text
                                              << "\n  again:    " << ast::to_sql((*second)[0]);
    // A copy of a tree renders like its source.
    ast::Statement copy = (*first)[0];
    // Rendering the copy walks its whole tree, so a child lost in copying would change the text.
    EXPECT_EQ(ast::to_sql(copy), text);
  }
}

}  // namespace
}  // namespace quorvel::sql

namespace quorvel::sql {
namespace {

// Stored texts are read with the engine dialect first. A tree the generic
// dialect read (backquotes, identifiers holding # or @) must render to text
// that the fallback reads back to the same tree, never to text the engine
// dialect reads another way.
TEST(ParserRoundTrip, GenericDialectTreesReadBackThroughTheFallback) {
  // These entries use backquotes and names starting with or holding # or @, in a query, in column
  // constraints and inside a trigger body, so that names in nested expressions and statements are
  // rendered too.
  const char* corpus[] = {
      "SELECT `a b`, #b, @c, x#y, a <> #b FROM `t`",
      "CREATE TABLE `t` (a INT CHECK (a <> #b) DEFAULT @d)",
      "CREATE TRIGGER tr AFTER INSERT ON `t` BEGIN UPDATE t SET a = #K; END",
  };
  for (const char* sql : corpus) {
    // The engine dialect has to reject the source. If it read the text itself, the generic dialect
    // would not be reached and the entry would show nothing about the fallback.
    ASSERT_FALSE(Parser::parse_sql(quorvel_dialect(), sql)) << sql;
    auto first = parse_with_fallback(sql);
    ASSERT_TRUE(first) << sql << "\n  " << first.error().message;
    // The statements are rendered one at a time, and each text must read back as exactly one
    // statement.
    for (const ast::Statement& st : *first) {
      std::string text = ast::to_sql(st);
      // The rendered text goes through the same fallback as the source, so it may be read by
      // either dialect; the comparison of trees below requires the same result whichever one
      // accepts it.
      auto again = parse_with_fallback(text);
      ASSERT_TRUE(again) << sql << "\n  rendered: " << text << "\n  " << again.error().message;
      ASSERT_EQ(again->size(), 1u) << text;
      EXPECT_TRUE((*again)[0] == st) << sql << "\n  rendered: " << text << "\n  again:    "
                                     << ast::to_sql((*again)[0]);
    }
  }
  // An identifier that needs them is quoted; one that does not stays bare.
  auto g = Parser::parse_expr_text(generic_dialect(), "a <> #b");
  ASSERT_TRUE(g);
  // Only #b gets quotes, while a stays bare. Double quotes are used because the engine dialect
  // reads them as delimiters of a name, as it does for "Mixed" above.
  EXPECT_EQ(ast::to_sql(*g), "a <> \"#b\"");
}

// A prefix operator on the right of an operator takes no parentheses, so a
// stored text nests no deeper than its source and stays under the limit.
TEST(ParserRoundTrip, PrefixOperatorChainsStayWithinTheNestingLimit) {
  // Each NOT takes everything to its right, so a = NOT b = NOT b reads as a = (NOT (b = (NOT b))).
  // Sixteen links therefore nest a comparison and a NOT each, and a parenthesis written around
  // each NOT would add further levels.
  std::string chain = "a";
  for (int i = 0; i < 16; ++i) chain += " = NOT b";
  std::string intervals;
  // Each INTERVAL takes the next one as its value, so the twenty prefixes nest twenty deep around
  // the literal '1'.
  for (int i = 0; i < 20; ++i) intervals += "INTERVAL ";
  intervals += "'1'";
  for (const std::string& e : {chain, intervals}) {
    auto first = Parser::parse_expr_text(quorvel_dialect(), e);
    ASSERT_TRUE(first) << first.error().message;
    std::string text = ast::to_sql(*first);
    // This parse fails if the rendering nests deeper than the limit allows, even though the source
    // was accepted.
    auto again = Parser::parse_expr_text(quorvel_dialect(), text);
    ASSERT_TRUE(again) << text << "\n  " << again.error().message;
    // Staying under the limit is not enough: leaving out parentheses must not change how the
    // operators group, so the trees are compared as well.
    EXPECT_TRUE(*again == *first) << text;
  }
}

}  // namespace
}  // namespace quorvel::sql
