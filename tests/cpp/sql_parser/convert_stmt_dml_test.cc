// INSERT, UPDATE and DELETE conversion, RETURNING and the target-alias rewrite.
#include "convert_stmt_helpers.h"

namespace quorvel::sql::test {
namespace {

TEST(ConvertInsert, AcceptedForms) {
  EXPECT_EQ(converted("INSERT INTO Sales.Orders (ID, \"Name\") VALUES (1, 'x'), (2, 'y')"),
            "Insert(InsertStmt { table: \"sales.orders\", columns: [\"id\", \"name\"], source: "
            "Values([[Literal(Integer(1)), Literal(Text(\"x\"))], [Literal(Integer(2)), Literal(Text(\"y\"))]]), "
            "on_conflict: None, returning: None })");
  expect_accepted({
      // row widths are the executor's business
      {"INSERT INTO t VALUES (1), (2, 3)",
       "Values([[Literal(Integer(1))], [Literal(Integer(2)), Literal(Integer(3))]])"},
      {"INSERT INTO t WITH c AS (SELECT 1) SELECT * FROM c",
       "source: Select(SelectQuery { ctes: [CteDefinition { name: \"c\""},
      {"INSERT INTO t SELECT * FROM u WHERE u.a IN (SELECT a FROM v) ORDER BY 1 LIMIT 2",
       "output_ordinal: Some(0), descending: false, nulls_first: None }], limit: Some(Literal(Integer(2)))"},
      {"INSERT INTO t VALUES (1) ON CONFLICT DO NOTHING",
       "on_conflict: Some(OnConflictClause { target: None, action: DoNothing })"},
      {"INSERT INTO t VALUES (1) ON CONFLICT DO UPDATE SET a = 2",
       "on_conflict: Some(OnConflictClause { target: None, action: DoUpdate { assignments: [(\"a\", "
       "Literal(Integer(2)))], where_clause: None } })"},
      {"INSERT INTO t VALUES (1) ON CONFLICT (K, \"V\") DO UPDATE SET V = excluded.v WHERE t.v < excluded.v",
       "target: Some(Columns([\"k\", \"v\"])), action: DoUpdate { assignments: [(\"v\", QualifiedColumn { table: "
       "\"excluded\", column: \"v\" })], where_clause: Some(BinaryOp { left: QualifiedColumn { table: \"t\", "
       "column: \"v\" }, op: Lt, right: QualifiedColumn { table: \"excluded\", column: \"v\" } }) }"},
      {"INSERT INTO t VALUES (1) ON CONFLICT ON CONSTRAINT Uq DO NOTHING", "target: Some(Constraint(\"uq\"))"},
      // subqueries are allowed in the source
      {"INSERT INTO t VALUES ((SELECT 1))", "Values([[ScalarSubquery(SelectStmt"},
  });
}

TEST(ConvertInsert, Refusals) {
  expect_refusals({
      {"INSERT INTO t DEFAULT VALUES", "parse error: INSERT requires VALUES or SELECT"},
      {"INSERT OR REPLACE INTO t VALUES (1)", "unsupported: INSERT OR conflict policy"},
      {"REPLACE INTO t VALUES (1)", "unsupported: REPLACE INTO"},
      {"INSERT INTO t VALUES (1) ORDER BY 1", "unsupported: ORDER BY on INSERT VALUES"},
      {"INSERT INTO t VALUES (1) LIMIT 1", "unsupported: LIMIT/OFFSET on INSERT VALUES"},
      {"INSERT INTO t WITH c AS (SELECT 1) VALUES (1)", "unsupported: WITH on INSERT VALUES"},
      {"INSERT INTO t SELECT 1 FOR UPDATE", "unsupported: query locking clause"},
      {"INSERT INTO t VALUES (1) ON DUPLICATE KEY UPDATE a = 1",
       "parse error: ON DUPLICATE KEY UPDATE is MySQL-specific; use ON CONFLICT"},
      {"INSERT INTO t VALUES (1) ON CONFLICT ON CONSTRAINT s.c DO NOTHING",
       "parse error: qualified constraint names not supported"},
      {"INSERT INTO t VALUES (1) ON CONFLICT (a) DO UPDATE SET (a, b) = (1, 2)",
       "unsupported: tuple assignment in ON CONFLICT"},
      {"INSERT INTO t VALUES (1) ON CONFLICT (id) DO UPDATE SET v = (SELECT 1)",
       "unsupported: subqueries in ON CONFLICT"},
      {"INSERT INTO t VALUES (1) ON CONFLICT (id) DO UPDATE SET v = 1 WHERE EXISTS (SELECT 1)",
       "unsupported: subqueries in ON CONFLICT"},
      {"INSERT INTO t VALUES (1) RETURNING (SELECT 1)", "unsupported: subqueries in RETURNING"},
      {"INSERT INTO t AS x VALUES (1) ON CONFLICT (id) DO UPDATE SET v = (SELECT 1)",
       "unsupported: subqueries in RETURNING or ON CONFLICT expressions"},
  });
}

TEST(ConvertUpdateDelete, AcceptedForms) {
  expect_accepted({
      {"UPDATE T SET Name = 'x' WHERE id = 1",
       "Update(UpdateStmt { table: \"T\", assignments: [(\"Name\", Literal(Text(\"x\")))], where_clause: "
       "Some(BinaryOp { left: Column(\"id\"), op: Eq, right: Literal(Integer(1)) }), returning: None })"},
      // the SET target keeps its qualifier; only expressions are rewritten
      {"UPDATE t AS x SET x.a = 1", "assignments: [(\"x.a\", Literal(Integer(1)))]"},
      {"UPDATE t SET a = (SELECT max(b) FROM u) WHERE id IN (SELECT id FROM v)",
       "assignments: [(\"a\", ScalarSubquery("},
      {"DELETE FROM t", "Delete(DeleteStmt { table: \"t\", where_clause: None, returning: None })"},
      {"DELETE t WHERE a = 1", "Delete(DeleteStmt { table: \"t\", where_clause: Some("},
      {"DELETE FROM t WHERE a = 1 RETURNING *", "returning: Some([AllColumns])"},
  });
}

TEST(ConvertUpdateDelete, Refusals) {
  expect_refusals({
      {"UPDATE t SET a = 1 FROM u WHERE t.id = u.id", "unsupported: UPDATE FROM"},
      {"UPDATE OR IGNORE t SET a = 1", "unsupported: UPDATE OR conflict policy"},
      {"UPDATE t SET a = 1 LIMIT 1", "unsupported: UPDATE LIMIT"},
      {"UPDATE t SET (a, b) = (1, 2)", "unsupported: tuple assignment"},
      {"UPDATE a JOIN b ON a.id = b.id SET a.x = 1", "unsupported: UPDATE with joined target"},
      {"UPDATE f(1) SET a = 1", "unsupported: UPDATE target function arguments"},
      {"UPDATE t SET a = 1 RETURNING (SELECT 1)", "unsupported: subqueries in RETURNING"},
      {"UPDATE t AS x SET a = 1 RETURNING (SELECT 1)",
       "unsupported: subqueries in RETURNING or ON CONFLICT expressions"},
      {"DELETE FROM a, b", "unsupported: multi-table DELETE"},
      {"DELETE a FROM a JOIN b ON a.id = b.id", "unsupported: multi-target DELETE"},
      {"DELETE FROM t USING u", "unsupported: DELETE USING"},
      {"DELETE FROM t ORDER BY id LIMIT 1", "unsupported: DELETE ORDER BY"},
      {"DELETE FROM t LIMIT 1", "unsupported: DELETE LIMIT"},
      {"DELETE FROM (SELECT 1) AS s", "unsupported: non-table DELETE target"},
      {"DELETE FROM t JOIN u ON true", "unsupported: DELETE with joined target"},
  });
}

TEST(ConvertReturning, Items) {
  expect_accepted({
      {"INSERT INTO t AS a VALUES (1) RETURNING a.*, OLD.*, new.*, a.id, b AS \"B\"",
       "returning: Some([AllColumns, AllFromOld, AllFromNew, Expr { expr: Column(\"id\"), alias: Some(\"a.id\") }, "
       "Expr { expr: Column(\"b\"), alias: Some(\"B\") }])"},
      // an alias named like old makes old.* mean the target's columns
      {"UPDATE t AS old SET a = 1 RETURNING old.*", "returning: Some([AllColumns])"},
      {"UPDATE t AS x SET a = 1 RETURNING x.*", "returning: Some([AllColumns])"},
  });
  expect_refusals({
      {"INSERT INTO t VALUES (1) RETURNING t.*",
       "unsupported: RETURNING t.* — only old.* and new.* qualified wildcards allowed"},
      {"DELETE FROM t RETURNING Foo.*",
       "unsupported: RETURNING Foo.* — only old.* and new.* qualified wildcards allowed"},
      {"INSERT INTO t VALUES (1) RETURNING sum(a)", "unsupported: aggregate functions are not allowed in RETURNING"},
      {"DELETE FROM t RETURNING a IS NULL OR count(*) > 0",
       "unsupported: aggregate functions are not allowed in RETURNING"},
      {"UPDATE t SET a = 1 RETURNING row_number() OVER ()",
       "unsupported: window functions are not allowed in RETURNING"},
  });
}

TEST(DmlAliases, Rewrites) {
  expect_accepted({
      // top level: the alias disappears
      {"UPDATE t AS x SET a = x.a + 1 WHERE x.id = 1",
       "assignments: [(\"a\", BinaryOp { left: Column(\"a\"), op: Add, right: Literal(Integer(1)) })], "
       "where_clause: Some(BinaryOp { left: Column(\"id\"), op: Eq, right: Literal(Integer(1)) })"},
      // inside a subquery: qualified by the table name, output name kept
      {"UPDATE t AS x SET a = 1 WHERE x.b IN (SELECT x.b FROM u)",
       "where_clause: Some(InSubquery { expr: Column(\"b\"), subquery: SelectStmt { columns: [Expr { expr: "
       "QualifiedColumn { table: \"t\", column: \"b\" }, alias: Some(\"x.b\") }]"},
      // an inner source named like the target gets a generated name
      {"UPDATE t AS x SET a = (SELECT max(t.a) FROM t)",
       "columns: [Expr { expr: Function { name: \"MAX\", args: [QualifiedColumn { table: \"__quorvel_dml_scope_0\", "
       "column: \"a\" }], distinct: false, filter: None }, alias: Some(\"MAX(t.a)\") }], from: \"t\", from_alias: "
       "Some(\"__quorvel_dml_scope_0\")"},
      // alias equal to the table name: nothing is captured
      {"UPDATE t AS t SET a = (SELECT max(t.a) FROM t)",
       "args: [QualifiedColumn { table: \"t\", column: \"a\" }], distinct: false, filter: None }, alias: None }], "
       "from: \"t\", from_alias: None"},
      {"DELETE FROM t AS x WHERE EXISTS (SELECT 1 FROM old)",
       "from: \"old\", from_alias: Some(\"__quorvel_dml_scope_0\")"},
      {"UPDATE t AS x SET a = (SELECT 1 FROM __quorvel_dml_scope_0 JOIN old ON true)",
       "table: TableRef { name: \"old\", alias: Some(\"__quorvel_dml_scope_1\"), args: None }"},
      {"UPDATE t AS x SET a = 1 RETURNING old.a, new.a, x.a",
       "returning: Some([Expr { expr: QualifiedColumn { table: \"old\", column: \"a\" }, alias: None }, Expr { expr: "
       "QualifiedColumn { table: \"new\", column: \"a\" }, alias: None }, Expr { expr: Column(\"a\"), alias: "
       "Some(\"x.a\") }])"},
      // INSERT sources never get generated names and cannot see the alias
      {"INSERT INTO t AS x SELECT old.a FROM u AS old",
       "columns: [Expr { expr: QualifiedColumn { table: \"old\", column: \"a\" }, alias: None }], from: \"u\", "
       "from_alias: Some(\"old\")"},
      {"INSERT INTO t AS x VALUES (1) ON CONFLICT (id) DO UPDATE SET v = x.v + excluded.v",
       "assignments: [(\"v\", BinaryOp { left: Column(\"v\"), op: Add, right: QualifiedColumn { table: "
       "\"excluded\", column: \"v\" } })]"},
      // a non-lateral derived table cannot see its siblings; a qualifier naming the target rewrites
      {"DELETE FROM t AS x WHERE a IN (SELECT s.b FROM u JOIN (SELECT x.c AS b FROM v) AS s ON true)",
       "columns: [Expr { expr: QualifiedColumn { table: \"t\", column: \"c\" }, alias: Some(\"b\") }], from: \"v\""},
  });
}

TEST(DmlAliases, Refusals) {
  expect_refusals({
      {"UPDATE t AS x SET a = 1 WHERE y.a = 1", "column 'y.a' not found"},
      {"UPDATE t AS x SET a = t.a", "column 't.a' not found"},
      {"INSERT INTO t AS excluded VALUES (1) ON CONFLICT (id) DO UPDATE SET v = excluded.v",
       "column 'excluded.v' is ambiguous"},
      {"INSERT INTO t AS x SELECT x.a FROM u", "column 'x.a' not found"},
      {"INSERT INTO t AS x SELECT 1 FROM u JOIN u ON true", "unsupported: duplicate source qualifier 'u'"},
      {"DELETE FROM t AS x WHERE EXISTS (SELECT * FROM new JOIN u ON new.id = u.id)",
       "unsupported: joined wildcard projection whose source qualifier captures a DML target alias"},
  });
}

}  // namespace
}  // namespace quorvel::sql::test
