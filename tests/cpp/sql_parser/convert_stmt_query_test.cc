// Query, FROM clause and WITH conversion.
#include "convert_stmt_helpers.h"

namespace quorvel::sql::test {
namespace {

// Compares the whole rendering, while the accepted cases below go through expect_accepted, which
// searches for one fragment. A field of SelectStmt that is added, renamed or moved therefore shows
// up here even if no fragment mentions it. The defaults differ by kind: a missing FROM renders as
// an empty string, absent optional clauses as None, and empty lists as [].
TEST(ConvertQuery, SelectBlockRendersEveryField) {
  EXPECT_EQ(converted("SELECT 1"),
            "Select(SelectQuery { ctes: [], recursive: false, body: Select(SelectStmt { columns: [Expr { expr: "
            "Literal(Integer(1)), alias: None }], from: \"\", from_alias: None, from_subquery: None, from_args: None, "
            "from_json_table: None, joins: [], distinct: false, where_clause: None, order_by: [], limit: None, "
            "offset: None, group_by: [], having: None }) })");
}

// A fragment may match anywhere in the rendering, so it has to be long enough to pin the clause it
// is about. ORDER BY has three outcomes here. A bare name that matches a select alias is replaced
// by the expression behind it, so x finds X and becomes Column("b"). An integer becomes a
// zero-based ordinal, so 2 gives Some(1) while the literal stays in expr. Anything else, such as
// 1.5 or t.x, stays a plain expression with neither name nor ordinal.
TEST(ConvertQuery, AcceptedForms) {
  // ORDER BY 2 converts although the select list has one column, so the upper bound of a position
  // is not checked during conversion. nulls_first has three states: None when nothing is written,
  // Some(true) for FIRST and Some(false) for LAST. UNION followed by EXCEPT ALL groups to the
  // left, which puts Except outermost with the Union as its left operand. In the plain UNION case
  // the inner block shows order_by [] and limit None, because ORDER BY 1 LIMIT 5 belongs to the
  // compound.
  expect_accepted({
      // alias resolution wins over an input column and keeps the written alias
      {"SELECT a, b AS X FROM t ORDER BY x DESC NULLS FIRST",
       "order_by: [OrderByItem { expr: Column(\"b\"), output_name: Some(\"X\"), output_ordinal: None, descending: "
       "true, nulls_first: Some(true) }]"},
      {"SELECT a FROM t ORDER BY 2 NULLS LAST",
       "order_by: [OrderByItem { expr: Literal(Integer(2)), output_name: None, output_ordinal: Some(1), descending: "
       "false, nulls_first: Some(false) }]"},
      {"SELECT a FROM t ORDER BY +2", "expr: Literal(Integer(2)), output_name: None, output_ordinal: Some(1)"},
      {"SELECT a FROM t ORDER BY 1.5", "expr: Literal(Real(1.5)), output_name: None, output_ordinal: None"},
      // qualified names are never matched against aliases
      {"SELECT a AS x FROM t ORDER BY t.x", "expr: QualifiedColumn { table: \"t\", column: \"x\" }, output_name: None"},
      {"SELECT a FROM t LIMIT 10 OFFSET 5", "limit: Some(Literal(Integer(10))), offset: Some(Literal(Integer(5)))"},
      {"SELECT a FROM t OFFSET 5 ROWS", "limit: None, offset: Some(Literal(Integer(5)))"},
      {"SELECT a FROM t LIMIT $1", "limit: Some(Parameter(1))"},
      {"SELECT ALL a FROM t", "distinct: false"},
      {"SELECT DISTINCT a FROM t", "distinct: true"},
      {"SELECT * FROM t", "columns: [AllColumns]"},
      {"SELECT a FROM t GROUP BY 1, a HAVING count(*) > 1",
       "group_by: [Literal(Integer(1)), Column(\"a\")], having: Some(BinaryOp { left: CountStar, op: Gt, right: "
       "Literal(Integer(1)) })"},
      // set operations nest as parsed; the trailing clauses go to the outermost one
      {"SELECT a FROM t UNION SELECT b FROM u EXCEPT ALL SELECT c FROM v ORDER BY 1 LIMIT 5",
       "body: Compound(CompoundSelect { op: Except, all: true, left: Compound(CompoundSelect { op: Union, all: false"},
      {"SELECT a FROM t UNION SELECT b FROM u ORDER BY 1 LIMIT 5",
       "order_by: [], limit: None, offset: None, group_by: [], having: None }), order_by: [OrderByItem { expr: "
       "Literal(Integer(1)), output_name: None, output_ordinal: Some(0), descending: false, nulls_first: None }], "
       "limit: Some(Literal(Integer(5))), offset: None })"},
      {"SELECT 1 INTERSECT SELECT 2", "op: Intersect, all: false"},
  });
}

// Error texts are compared whole, so changing a word or a prefix such as "invalid value" or "parse
// error" breaks a case. Positions count from 1, hence 0 and negative numbers are refused. The
// value -9223372036854775808 is the smallest 64-bit signed integer, and its digits without the
// sign do not fit that type, so the sign and the number have to be handled together for the
// message to come out right.
TEST(ConvertQuery, Refusals) {
  // A leading plus is accepted before a number, as ORDER BY +2 shows in the accepted forms, but
  // before a column it is refused as a unary operator. Aliases x and X count as the same name, so
  // ORDER BY x has two candidates and is an error instead of taking the first.
  expect_refusals({
      {"SELECT a FROM t ORDER BY 0", "invalid value: ORDER BY position 0 out of range"},
      {"SELECT a FROM t ORDER BY -1", "invalid value: ORDER BY position -1 out of range"},
      {"SELECT a FROM t ORDER BY -9223372036854775808",
       "invalid value: ORDER BY position -9223372036854775808 out of range"},
      {"SELECT a FROM t ORDER BY +a", "unsupported: unary op: +"},
      {"SELECT a AS x, b AS X FROM t ORDER BY x", "column 'x' is ambiguous"},
      {"SELECT a FROM t ORDER BY ALL", "unsupported: ORDER BY ALL"},
      {"(SELECT 1) UNION (SELECT 2)", "unsupported: unsupported set expression"},
      {"VALUES (1)", "unsupported: unsupported set expression"},
      {"SELECT a FROM t FETCH FIRST 5 ROWS ONLY", "unsupported: FETCH"},
      {"SELECT a FROM t FOR UPDATE", "unsupported: query locking clause"},
      // FETCH is checked before the locking clause
      {"SELECT a FROM t FETCH FIRST 1 ROW ONLY FOR UPDATE", "unsupported: FETCH"},
      {"SELECT DISTINCT ON (a) a FROM t", "unsupported: DISTINCT ON"},
      {"SELECT t.* FROM t", "unsupported: qualified wildcard (table.*)"},
      {"SELECT a FROM t WINDOW w AS (ORDER BY a)", "unsupported: WINDOW definitions"},
      {"SELECT a INTO b FROM t", "unsupported: SELECT INTO"},
      {"SELECT a FROM t GROUP BY ALL", "unsupported: GROUP BY ALL"},
      {"WITH d AS (UPDATE t SET a = 1 RETURNING id ORDER BY 1) SELECT 1",
       "parse error: ORDER BY / LIMIT / OFFSET not allowed on DML CTE body"},
  });
}

// The first FROM item fills the from fields and whatever follows goes into one flat joins list in
// text order. A comma adds a Cross entry without an on_clause, so "a JOIN b, c LEFT JOIN d" gives
// Inner b, Cross c, Left d. Code that reads the list must keep that order. from_args tells a table
// from a call: None means no parentheses, Some([]) means f().
TEST(ConvertFrom, AcceptedForms) {
  // Derived tables and JSON_TABLE use their alias as the name, so from is "s" or "j" and
  // from_alias stays None. Ordinary tables and table functions keep both parts, as in
  // "generate_series" with alias "g". Without an alias, JSON_TABLE falls back to the name
  // "json_table". Table names keep their written case, as "Sales.Orders" shows.
  expect_accepted({
      {"SELECT * FROM a, b, c",
       "from: \"a\", from_alias: None, from_subquery: None, from_args: None, from_json_table: None, joins: "
       "[JoinClause { join_type: Cross, table: TableRef { name: \"b\", alias: None, args: None }, subquery: None, "
       "on_clause: None }, JoinClause { join_type: Cross, table: TableRef { name: \"c\", alias: None, args: None }, "
       "subquery: None, on_clause: None }]"},
      // comma items follow the first item's joins, each with its own joins after it
      {"SELECT * FROM a JOIN b ON true, c LEFT JOIN d ON true",
       "joins: [JoinClause { join_type: Inner, table: TableRef { name: \"b\", alias: None, args: None }, subquery: "
       "None, on_clause: Some(Literal(Boolean(true))) }, JoinClause { join_type: Cross, table: TableRef { name: "
       "\"c\", alias: None, args: None }, subquery: None, on_clause: None }, JoinClause { join_type: Left, table: "
       "TableRef { name: \"d\", alias: None, args: None }, subquery: None, on_clause: Some(Literal(Boolean(true))) "
       "}]"},
      {"SELECT * FROM a RIGHT JOIN b ON true FULL JOIN c ON true CROSS JOIN d",
       "join_type: Right, table: TableRef { name: \"b\""},
      {"SELECT * FROM a FULL OUTER JOIN c ON true", "join_type: FullOuter"},
      {"SELECT * FROM Sales.Orders AS o", "from: \"Sales.Orders\", from_alias: Some(\"o\")"},
      {"SELECT * FROM generate_series(1, 3) AS g",
       "from: \"generate_series\", from_alias: Some(\"g\"), from_subquery: None, from_args: "
       "Some([Literal(Integer(1)), Literal(Integer(3))])"},
      {"SELECT * FROM f()", "from: \"f\", from_alias: None, from_subquery: None, from_args: Some([])"},
      {"SELECT * FROM a JOIN json_each(a.doc) AS e ON true",
       "table: TableRef { name: \"json_each\", alias: Some(\"e\"), args: Some([QualifiedColumn { table: \"a\", "
       "column: \"doc\" }]) }"},
      {"SELECT * FROM (SELECT 1) AS s",
       "from: \"s\", from_alias: None, from_subquery: Some(DerivedTable { query: SelectQuery { ctes: [], recursive: "
       "false, body: Select(SelectStmt { columns: [Expr { expr: Literal(Integer(1)), alias: None }]"},
      {"SELECT * FROM a LEFT JOIN LATERAL (SELECT 1) AS s ON true", "}, lateral: true, alias: \"s\" })"},
      {"SELECT * FROM a, LATERAL (SELECT 1) AS s", "join_type: Cross, table: TableRef { name: \"s\""},
      {"SELECT * FROM JSON_TABLE(doc, '$[*]' COLUMNS (a INT PATH '$.a', b TEXT EXISTS PATH '$.b', o FOR "
       "ORDINALITY, NESTED PATH '$.c[*]' COLUMNS (c TEXT PATH '$')))",
       "from: \"json_table\", from_alias: None, from_subquery: None, from_args: None, from_json_table: "
       "Some(JsonTableSpec { source: Column(\"doc\"), root_path: \"$[*]\", columns: [Named { name: \"a\", ty: "
       "Integer, path: \"$.a\", exists: false }, Named { name: \"b\", ty: Text, path: \"$.b\", exists: true }, "
       "Ordinality { name: \"o\" }, Nested { path: \"$.c[*]\", columns: [Named { name: \"c\", ty: Text, path: "
       "\"$\", exists: false }] }] })"},
      {"SELECT * FROM JSON_TABLE(doc, '$' COLUMNS (a INT PATH '$.a')) AS j", "from: \"j\", from_alias: None"},
  });
}

// A derived table without an alias is refused, which fits the accepted forms, where the alias
// supplies its name. RIGHT and FULL joins also return right rows that match nothing on the left,
// and a LATERAL subquery would then have no left row to read from; LEFT JOIN LATERAL has no such
// problem and converts.
TEST(ConvertFrom, Refusals) {
  // JSON_TABLE converts as the first FROM item, but is refused after a comma and on the right of a
  // JOIN, with a separate text for each position. USING and NATURAL share one prefix followed by
  // the rendered constraint, so the column list is part of the expected text.
  expect_refusals({
      {"SELECT * FROM (SELECT 1)", "unsupported: derived table requires alias"},
      {"SELECT * FROM (SELECT 1) AS s(a)", "unsupported: table column aliases"},
      {"SELECT * FROM t AS x(a, b)", "unsupported: table column aliases"},
      {"SELECT * FROM (INSERT INTO t VALUES (1) RETURNING a) AS s",
       "unsupported: INSERT, UPDATE or DELETE as a derived table"},
      {"SELECT * FROM (WITH d AS (DELETE FROM t RETURNING a) SELECT * FROM d) AS s",
       "unsupported: WITH-DML inside subqueries (PG forbids)"},
      {"SELECT * FROM a RIGHT JOIN LATERAL (SELECT 1) AS s ON true",
       "unsupported: LATERAL is not allowed on the right side of RIGHT JOIN or FULL OUTER JOIN"},
      {"SELECT * FROM a FULL JOIN LATERAL (SELECT 1) AS s ON true",
       "unsupported: LATERAL is not allowed on the right side of RIGHT JOIN or FULL OUTER JOIN"},
      {"SELECT * FROM a JOIN b USING (id, k)", "unsupported: join constraint: Using([id, k])"},
      {"SELECT * FROM a NATURAL JOIN b", "unsupported: join constraint: Natural"},
      {"SELECT * FROM f(x => 1)", "unsupported: non-positional table function argument"},
      {"SELECT * FROM UNNEST(ARRAY[1, 2])", "unsupported: non-table FROM source"},
      {"SELECT * FROM (a JOIN b ON true)", "unsupported: non-table FROM source"},
      {"SELECT * FROM generate_series(1, 2) WITH ORDINALITY", "unsupported: WITH ORDINALITY"},
      {"SELECT * FROM a, JSON_TABLE(doc, '$' COLUMNS (x INT PATH '$'))",
       "unsupported: JSON_TABLE in extra FROM positions not supported"},
      {"SELECT * FROM a JOIN JSON_TABLE(doc, '$' COLUMNS (x INT PATH '$')) AS j ON true",
       "unsupported: JSON_TABLE on right side of JOIN"},
      {"SELECT * FROM JSON_TABLE(doc, '$' COLUMNS (x INT))", "unsupported: JSON_TABLE column without PATH"},
  });
}

// CTE names and their column aliases are folded to lower case, so Cte(X, Y) is stored as cte with
// x and y. The recursive flag follows the keyword and not the content: r(n) AS (SELECT 1) never
// refers to itself and still renders recursive: true. The flag sits on the query beside the ctes
// list, not on a single definition.
TEST(ConvertCte, AcceptedForms) {
  expect_accepted({
      {"WITH Cte(X, Y) AS (SELECT 1, 2) SELECT * FROM cte",
       "ctes: [CteDefinition { name: \"cte\", column_aliases: [\"x\", \"y\"], body: Select("},
      {"WITH RECURSIVE r(n) AS (SELECT 1 UNION ALL SELECT n + 1 FROM r WHERE n < 3) SELECT n FROM r",
       "body: Compound(CompoundSelect { op: Union, all: true"},
      {"WITH RECURSIVE r(n) AS (SELECT 1) SELECT n FROM r", "recursive: true"},
      {"WITH d AS (DELETE FROM t RETURNING id) SELECT * FROM d",
       "ctes: [CteDefinition { name: \"d\", column_aliases: [], body: Delete(DeleteStmt { table: \"t\", "
       "where_clause: None, returning: Some([Expr { expr: Column(\"id\"), alias: None }]) }) }]"},
      {"WITH u AS (UPDATE t SET a = 1 RETURNING a), i AS (INSERT INTO t VALUES (1) RETURNING *) SELECT 1",
       "body: Insert(InsertStmt { table: \"t\""},
  });
}

// Folding applies to quoted names too, so "A" and a collide. The two cases with t.* fix the order
// of the checks. When the second a holds the bad body, the duplicate name is reported, so a name
// is checked before its own body converts. When the first a holds it, the wildcard is reported,
// because that body converts before the second name is looked at.
TEST(ConvertCte, Refusals) {
  expect_refusals({
      {"WITH A AS (SELECT 1), a AS (SELECT 2) SELECT 1", "duplicate CTE name: 'a'"},
      {"WITH \"A\" AS (SELECT 1), a AS (SELECT 2) SELECT 1", "duplicate CTE name: 'a'"},
      {"WITH c AS MATERIALIZED (SELECT 1) SELECT * FROM c", "unsupported: CTE materialization directive"},
      {"WITH c AS NOT MATERIALIZED (SELECT 1) SELECT * FROM c", "unsupported: CTE materialization directive"},
      {"WITH c AS (WITH d AS (SELECT 1) SELECT * FROM d) SELECT * FROM c", "unsupported: nested WITH in CTE body"},
      // one CTE at a time: the invalid body is reported before the duplicate name
      {"WITH a AS (SELECT 1), a AS (SELECT t.* FROM t) SELECT 1", "duplicate CTE name: 'a'"},
      {"WITH a AS (SELECT t.* FROM t), a AS (SELECT 1) SELECT 1", "unsupported: qualified wildcard (table.*)"},
      // the WITH list converts before the body's clauses are refused
      {"WITH c AS (SELECT t.* FROM t) SELECT * FROM c FETCH FIRST 1 ROWS ONLY",
       "unsupported: qualified wildcard (table.*)"},
      {"WITH c AS (SELECT 1) SELECT * FROM c FETCH FIRST 1 ROWS ONLY", "unsupported: FETCH"},
  });
}

}  // namespace
}  // namespace quorvel::sql::test
