// CREATE TABLE, CREATE INDEX, ALTER TABLE and CREATE TRIGGER conversion.
#include "convert_stmt_helpers.h"
#include "sql/parser/convert_expr.h"
#include "sql/parser/dialect.h"
#include "sql/parser/parser.h"

namespace quorvel::sql::test {
namespace {

constexpr const char* kPlainColumnTail =
    "default_expr: None, default_sql: None, check_expr: None, check_sql: None, check_name: None, generated_expr: "
    "None, generated_sql: None, generated_kind: None, collation: Binary }";

TEST(ConvertCreateTable, WholeRecord) {
  EXPECT_EQ(converted("CREATE TABLE IF NOT EXISTS s.T (Id INT PRIMARY KEY, y TEXT NOT NULL)"),
            std::string("CreateTable(CreateTableStmt { name: \"s.T\", columns: [ColumnSpec { name: \"Id\", data_type: "
                        "Integer, nullable: false, is_primary_key: true, ") +
                kPlainColumnTail +
                ", ColumnSpec { name: \"y\", data_type: Text, nullable: false, is_primary_key: false, " +
                kPlainColumnTail +
                "], primary_key: [\"Id\"], if_not_exists: true, check_constraints: [], foreign_keys: [], "
                "unique_indices: [], strict: false, temporary: false })");
}

TEST(ConvertCreateTable, AcceptedForms) {
  expect_accepted({
      {"CREATE TABLE t (a INT PRIMARY KEY, b INT, PRIMARY KEY (b))",
       "nullable: false, is_primary_key: true, default_expr: None"},
      {"CREATE TABLE t (a INT PRIMARY KEY, b INT, PRIMARY KEY (b))", "primary_key: [\"a\", \"b\"]"},
      // the table key matches column names exactly
      {"CREATE TABLE t (Id INT, PRIMARY KEY (id))",
       "ColumnSpec { name: \"Id\", data_type: Integer, nullable: true, is_primary_key: false"},
      {"CREATE TABLE t (Id INT, PRIMARY KEY (id))", "primary_key: [\"id\"]"},
      {"CREATE TABLE t (x INT UNIQUE, y INT PRIMARY KEY UNIQUE, UNIQUE (X, y), CONSTRAINT U2 UNIQUE (y))",
       "unique_indices: [UniqueIndexDef { name: None, columns: [\"x\"] }, UniqueIndexDef { name: None, columns: "
       "[\"x\", \"y\"] }, UniqueIndexDef { name: Some(\"U2\"), columns: [\"y\"] }]"},
      {"CREATE TABLE t (Y INT REFERENCES P (Q))",
       "foreign_keys: [ForeignKeyDef { name: None, columns: [\"y\"], foreign_table: \"p\", referred_columns: "
       "[\"q\"], on_delete: NoAction, on_update: NoAction, deferrable: false, initially_deferred: false }]"},
      {"CREATE TABLE t (y INT REFERENCES p ON DELETE CASCADE ON UPDATE SET NULL INITIALLY DEFERRED)",
       "referred_columns: [], on_delete: Cascade, on_update: SetNull, deferrable: false, initially_deferred: true"},
      // column-level keys first, then table constraints
      {"CREATE TABLE t (a INT, b INT REFERENCES p (x), CONSTRAINT Fk FOREIGN KEY (A) REFERENCES Q (Z) ON DELETE "
       "RESTRICT ON UPDATE SET DEFAULT DEFERRABLE)",
       "foreign_keys: [ForeignKeyDef { name: None, columns: [\"b\"], foreign_table: \"p\", referred_columns: "
       "[\"x\"], on_delete: NoAction, on_update: NoAction, deferrable: false, initially_deferred: false }, "
       "ForeignKeyDef { name: Some(\"Fk\"), columns: [\"a\"], foreign_table: \"q\", referred_columns: [\"z\"], "
       "on_delete: Restrict, on_update: SetDefault, deferrable: true, initially_deferred: false }]"},
      // the last CHECK and the last DEFAULT win
      {"CREATE TABLE t (x INT CHECK (x > 0) CONSTRAINT lt CHECK (x < 10))",
       "check_expr: Some(BinaryOp { left: Column(\"x\"), op: Lt, right: Literal(Integer(10)) }), check_sql: "
       "Some(\"x < 10\"), check_name: Some(\"lt\")"},
      {"CREATE TABLE t (x INT DEFAULT 1 DEFAULT 2)",
       "default_expr: Some(Literal(Integer(2))), default_sql: Some(\"2\")"},
      {"CREATE TABLE t (x INT NOT NULL NULL)", "nullable: true"},
      {"CREATE TABLE t (x INT, CONSTRAINT c1 CHECK (x > 0))",
       "check_constraints: [TableCheckConstraint { name: Some(\"c1\"), expr: BinaryOp { left: Column(\"x\"), op: "
       "Gt, right: Literal(Integer(0)) }, sql: \"x > 0\" }]"},
      {"CREATE TABLE t (y INT, x INT GENERATED ALWAYS AS (y + 1))",
       "generated_expr: Some(BinaryOp { left: Column(\"y\"), op: Add, right: Literal(Integer(1)) }), "
       "generated_sql: Some(\"y + 1\"), generated_kind: Some(Virtual)"},
      {"CREATE TABLE t (y INT, x INT GENERATED ALWAYS AS (y * 2) STORED NOT NULL UNIQUE)",
       "generated_kind: Some(Stored)"},
      {"CREATE TABLE t (d INTERVAL)", "data_type: Interval, nullable: true"},
      {"CREATE TABLE t (d INTERVAL)", "collation: IntervalLength"},
      {"CREATE TABLE t (n INTEGER COLLATE NOCASE, s TEXT COLLATE rtrim)", "collation: NoCase"},
      {"CREATE TABLE t (n INTEGER COLLATE NOCASE, s TEXT COLLATE rtrim)", "collation: Rtrim"},
      {"CREATE TEMPORARY TABLE t (v VECTOR(3)) STRICT", "strict: true, temporary: true"},
      // The AS query is not read: a table of no columns (execution decides).
      {"CREATE TABLE IF NOT EXISTS t AS SELECT 1 AS id",
       "CreateTableStmt { name: \"t\", columns: [], primary_key: [], if_not_exists: true, check_constraints: [], "
       "foreign_keys: [], unique_indices: [], strict: false, temporary: false }"},
      {"CREATE TEMP TABLE t (PRIMARY KEY (id)) AS SELECT 1 AS id", "columns: [], primary_key: [\"id\"]"},
  });
}

TEST(ConvertCreateTable, Refusals) {
  expect_refusals({
      {"CREATE TABLE t (x INT DEFAULT 0 GENERATED ALWAYS AS (1) STORED)",
       "unsupported: DEFAULT and GENERATED cannot be combined"},
      {"CREATE TABLE t (x INT GENERATED ALWAYS AS (1) STORED DEFAULT 0)",
       "unsupported: DEFAULT and GENERATED cannot be combined"},
      {"CREATE TABLE t (x INT GENERATED ALWAYS AS (1) PRIMARY KEY)",
       "unsupported: GENERATED column cannot be PRIMARY KEY"},
      {"CREATE TABLE t (x INT GENERATED ALWAYS AS (sum(a)))",
       "unsupported: aggregate functions are not allowed in GENERATED"},
      {"CREATE TABLE t (x INT GENERATED ALWAYS AS (row_number() OVER ()))",
       "unsupported: window functions are not allowed in GENERATED"},
      {"CREATE TABLE t (x TIMESTAMP GENERATED ALWAYS AS (now()))",
       "unsupported: volatile function NOW() not allowed in GENERATED expression"},
      {"CREATE TABLE t (x INT GENERATED ALWAYS AS ((SELECT 1)))", "unsupported: subquery in GENERATED expression"},
      {"CREATE TABLE t (x INT GENERATED BY DEFAULT AS IDENTITY)",
       "unsupported: identity columns not yet supported; no column is filled in automatically: give the value in "
       "each INSERT or declare a DEFAULT expression"},
      {"CREATE TABLE t (id SERIAL PRIMARY KEY)",
       "unsupported: data type: SERIAL; no column is filled in automatically: give the value in each INSERT or "
       "declare a DEFAULT expression"},
      {"CREATE TABLE t (id bigserial)",
       "unsupported: data type: BIGSERIAL; no column is filled in automatically: give the value in each INSERT or "
       "declare a DEFAULT expression"},
      {"CREATE TABLE t (id serial4 PRIMARY KEY)",
       "unsupported: data type: serial4; no column is filled in automatically: give the value in each INSERT or "
       "declare a DEFAULT expression"},
      {"CREATE TABLE t (d INTERVAL COLLATE BINARY)", "unsupported: collations are not supported by type INTERVAL"},
      {"CREATE TABLE t (x INT CHECK (x > (SELECT 1)))", "unsupported: subquery in CHECK constraint"},
      // A DEFAULT is evaluated with no statement around it to run a subquery.
      {"CREATE TABLE t (x INT DEFAULT (SELECT 1))", "unsupported: subquery in DEFAULT expression"},
      {"CREATE TABLE t (x INT DEFAULT 1 + (SELECT max(id) FROM u))", "unsupported: subquery in DEFAULT expression"},
      {"CREATE TABLE t (x INT, CHECK (x IN (SELECT 1)))", "unsupported: subquery in CHECK constraint"},
      {"CREATE TABLE t (x INT, UNIQUE NULLS NOT DISTINCT (x))", "unsupported: UNIQUE NULLS NOT DISTINCT"},
      // With columns the query's rows would be dropped from the new table.
      {"CREATE TABLE t (id INT PRIMARY KEY) AS SELECT 1", "unsupported: CREATE TABLE AS"},
  });
}

TEST(ConvertCreateIndex, AcceptedForms) {
  EXPECT_EQ(converted("CREATE INDEX i ON t (lower(name))"),
            "CreateIndex(CreateIndexStmt { index_name: \"i\", table_name: \"t\", columns: [\"lower(name)\"], "
            "key_exprs: [Some((Function { name: \"LOWER\", args: [Column(\"name\")], distinct: false, filter: None }, "
            "\"lower(name)\"))], unique: false, if_not_exists: false, predicate_sql: None, predicate_expr: None, "
            "collations: [None], kind: BTree, ann_filter_cols: [], concurrently: false })");
  expect_accepted({
      {"CREATE INDEX i ON t ((a))", "columns: [\"a\"], key_exprs: [None]"},
      {"CREATE INDEX i ON t (lower(name) COLLATE BINARY)", "collations: [Some(Binary)]"},
      {"CREATE INDEX i ON t (Name COLLATE NOCASE, b)",
       "columns: [\"Name\", \"b\"], key_exprs: [None, None], unique: false, if_not_exists: false, predicate_sql: "
       "None, predicate_expr: None, collations: [Some(NoCase), None]"},
      {"CREATE INDEX i ON t (a) WHERE a > 0 AND b IS NOT NULL",
       "predicate_sql: Some(\"a > 0 AND b IS NOT NULL\"), predicate_expr: Some(BinaryOp"},
      {"CREATE UNIQUE INDEX CONCURRENTLY IF NOT EXISTS s.i ON s.t (a, b DESC)",
       "index_name: \"s.i\", table_name: \"s.t\", columns: [\"a\", \"b\"], key_exprs: [None, None], unique: true, "
       "if_not_exists: true"},
      {"CREATE INDEX i ON t USING btree (a) WITH (fillfactor = 70)", "kind: BTree"},
      {"CREATE INDEX i ON t USING gin (doc)", "kind: Inverted(Gin(JsonbOps))"},
      {"CREATE INDEX i ON t USING GIN (doc) WITH (ops = 'JSONB_PATH_OPS')", "kind: Inverted(Gin(JsonbPathOps))"},
      {"CREATE INDEX i ON t USING gin (doc) WITH (OPS = jsonb_path_ops)", "kind: Inverted(Gin(JsonbPathOps))"},
      {"CREATE INDEX i ON t USING fts (body)", "kind: Inverted(Fts { config_id: 1 })"},
      {"CREATE INDEX i ON t USING FTS (body) WITH (config = 'Simple')", "kind: Inverted(Fts { config_id: 0 })"},
      {"CREATE INDEX i ON t USING ann (v) WITH (metric = 'ip', filters = ' A, ,b ')",
       "kind: Inverted(Ann { metric: Inner }), ann_filter_cols: [\"a\", \"b\"]"},
      {"CREATE INDEX i ON t USING ann (v) WITH (metric = cosine)", "kind: Inverted(Ann { metric: Cosine })"},
      {"CREATE UNIQUE INDEX i ON t USING ann (v)", "unique: true"},
  });
}

TEST(ConvertCreateIndex, Refusals) {
  expect_refusals({
      {"CREATE INDEX ON t (a)", "parse error: index name required"},
      {"CREATE UNIQUE INDEX i ON t (a) NULLS NOT DISTINCT", "unsupported: UNIQUE NULLS NOT DISTINCT"},
      {"CREATE INDEX i ON t (lower(name) COLLATE NOCASE)",
       "unsupported: expression index keys require BINARY collation"},
      {"CREATE INDEX i ON t (now())", "unsupported: volatile function NOW() not allowed in index expression"},
      {"CREATE INDEX i ON t ((a + (SELECT 1)))", "unsupported: subquery in index expression"},
      {"CREATE INDEX i ON t (a) WHERE a > (SELECT 1)",
       "unsupported: partial index predicate cannot contain subqueries"},
      {"CREATE INDEX i ON t (a) WHERE t.a > 0",
       "unsupported: partial index predicate cannot contain cross-table references"},
      {"CREATE INDEX i ON t (a) WHERE a > $1", "unsupported: partial index predicate cannot contain bound parameters"},
      {"CREATE INDEX i ON t (a) WHERE a < random()",
       "unsupported: partial index predicate cannot contain non-deterministic functions"},
      {"CREATE INDEX i ON t USING hash (a)", "unsupported: index method HASH; supported: BTREE, GIN, FTS, ANN"},
      {"CREATE INDEX i ON t USING rtree (a)", "unsupported: index method rtree; supported: BTREE, GIN, FTS, ANN"},
      {"CREATE INDEX i ON t USING gin (doc) WITH (ops = 1)",
       "parse error: GIN ops value must be a string literal, got: 1"},
      {"CREATE INDEX i ON t USING gin (doc) WITH (fillfactor)",
       "unsupported: GIN WITH option must be `key = value`, got: fillfactor"},
      {"CREATE INDEX i ON t USING gin (doc) WITH (a.b = 1)", "unsupported: GIN WITH option key: a.b"},
      {"CREATE INDEX i ON t USING gin (doc) WITH (opclass = 'x')",
       "unsupported: GIN WITH option: unknown key 'opclass' (only 'ops' supported)"},
      {"CREATE INDEX i ON t USING gin (doc) WITH (ops = 'hstore_ops')",
       "unsupported: GIN opclass 'hstore_ops'; supported: jsonb_ops, jsonb_path_ops"},
      {"CREATE INDEX i ON t USING fts (b) WITH (lang = 'english')",
       "unsupported: FTS WITH option: unknown key 'lang' (only 'config' supported)"},
      {"CREATE INDEX i ON t USING fts (b) WITH (config = 'german')",
       "unsupported: unknown text search configuration: german"},
      {"CREATE INDEX i ON t USING ann (v) WITH (size = 8)",
       "parse error: ANN 'size' value must be a string literal, got: 8"},
      {"CREATE INDEX i ON t USING ann (v) WITH (size = '8')",
       "unsupported: ANN WITH option: unknown key 'size' (supported: metric, filters)"},
      {"CREATE INDEX i ON t USING ann (v) WITH (metric = 'L1')",
       "unsupported: ANN metric 'l1'; supported: l2, inner, cosine"},
  });
}

TEST(ConvertAlterTable, Forms) {
  expect_accepted({
      {"ALTER TABLE t DISABLE TRIGGER ALL", "AlterTableStmt { table: \"t\", op: DisableAllTriggers }"},
      {"ALTER TABLE t ENABLE TRIGGER \"all\"", "op: EnableAllTriggers"},
      {"ALTER TABLE t ENABLE TRIGGER My_Trg", "op: EnableTrigger { name: \"my_trg\" }"},
      {"ALTER TABLE t DISABLE TRIGGER Trg", "op: DisableTrigger { name: \"trg\" }"},
      {"ALTER TABLE t RENAME COLUMN A TO B", "op: RenameColumn { old_name: \"A\", new_name: \"B\" }"},
      {"ALTER TABLE IF EXISTS S.t RENAME TO U",
       "AlterTableStmt { table: \"S.t\", op: RenameTable { new_name: \"U\" } }"},
      {"ALTER TABLE t DROP COLUMN IF EXISTS C CASCADE", "op: DropColumn { name: \"C\", if_exists: true }"},
      {"ALTER TABLE t ADD COLUMN IF NOT EXISTS c INT", "foreign_key: None, if_not_exists: true }"},
      {"ALTER TABLE t ADD c INT PRIMARY KEY", "nullable: false, is_primary_key: true"},
      {"ALTER TABLE t ADD COLUMN c INT REFERENCES p (id)",
       "foreign_key: Some(ForeignKeyDef { name: None, columns: [\"c\"], foreign_table: \"p\", referred_columns: "
       "[\"id\"]"},
  });
  expect_refusals({
      {"ALTER TABLE t ADD COLUMN c INT, DROP COLUMN d", "unsupported: ALTER TABLE with multiple operations"},
      {"ALTER TABLE t ALTER COLUMN c SET NOT NULL", "unsupported: ALTER TABLE operation: ALTER COLUMN c SET NOT NULL"},
      {"ALTER TABLE t ADD CONSTRAINT u UNIQUE (a)", "unsupported: ALTER TABLE operation: ADD CONSTRAINT u UNIQUE (a)"},
      {"ALTER TABLE t ADD COLUMN c INT GENERATED ALWAYS AS (1) PRIMARY KEY",
       "unsupported: GENERATED column cannot be PRIMARY KEY"},
      // forms whose meaning the engine would drop
      {"ALTER TABLE t ADD COLUMN c INT UNIQUE", "unsupported: UNIQUE in ALTER TABLE ADD COLUMN"},
      {"ALTER TABLE t ADD COLUMN c INT FIRST", "unsupported: ALTER TABLE ADD COLUMN position: FIRST"},
  });
}

TEST(ConvertCreateTrigger, Forms) {
  expect_accepted({
      {"CREATE TRIGGER trg AFTER INSERT OR UPDATE OF A, B ON t FOR EACH ROW BEGIN INSERT INTO log VALUES (new.id); "
       "UPDATE c SET n = n + 1; END",
       "CreateTriggerStmt { name: \"trg\", timing: After, events: [Insert, Update([\"a\", \"b\"])], target: \"t\", "
       "granularity: ForEachRow, referencing: None, when_sql: None, when_expr: None, body_sql: \"INSERT INTO log "
       "VALUES (new.id);UPDATE c SET n = n + 1\", body: [Insert(InsertStmt { table: \"log\""},
      {"CREATE TRIGGER trg BEFORE DELETE ON t BEGIN END", "body_sql: \"\", body: [], if_not_exists: false"},
      {"CREATE TRIGGER trg INSTEAD OF INSERT ON v BEGIN SELECT 1; END", "timing: InsteadOf"},
      {"CREATE TRIGGER trg INSTEAD OF INSERT ON v BEGIN SELECT 1; END", "granularity: ForEachRow"},
      {"CREATE TRIGGER trg AFTER INSERT ON t REFERENCING NEW TABLE AS newer NEW TABLE AS newest FOR EACH STATEMENT "
       "BEGIN SELECT 1; END",
       "granularity: ForEachStatement, referencing: Some(TransitionTables { new_table_alias: Some(\"newest\"), "
       "old_table_alias: None })"},
      {"CREATE TRIGGER trg AFTER UPDATE ON t FOR EACH ROW WHEN (old.v <> new.v) BEGIN DELETE FROM c WHERE k = "
       "old.k; END",
       "when_sql: Some(\"old.v <> new.v\"), when_expr: Some(BinaryOp { left: QualifiedColumn { table: \"old\", "
       "column: \"v\" }, op: NotEq, right: QualifiedColumn { table: \"new\", column: \"v\" } })"},
  });
  expect_refusals({
      {"CREATE TRIGGER trg INSTEAD OF INSERT ON v FOR EACH STATEMENT BEGIN SELECT 1; END",
       "unsupported: INSTEAD OF triggers must be FOR EACH ROW"},
      {"CREATE TRIGGER trg AFTER TRUNCATE ON t BEGIN SELECT 1; END",
       "unsupported: TRUNCATE triggers are not supported"},
      {"CREATE TRIGGER trg AFTER INSERT OR TRUNCATE ON t BEGIN SELECT 1; END",
       "unsupported: TRUNCATE triggers are not supported"},
      {"CREATE TRIGGER trg AFTER INSERT ON t FOR EACH ROW EXECUTE FUNCTION f()",
       "parse error: CREATE TRIGGER body must contain BEGIN ... END or one or more statements"},
      // a body statement fails exactly as it would at top level
      {"CREATE TRIGGER trg AFTER UPDATE ON t BEGIN INSERT OR REPLACE INTO log VALUES (1); END",
       "unsupported: INSERT OR conflict policy"},
  });
}

}  // namespace
}  // namespace quorvel::sql::test

namespace quorvel::sql::test {
namespace {

// The catalog keeps expression texts and trigger bodies and converts them
// again on load: each must give back the tree converted with the statement.
void expect_reparses(const std::string& text, const Expr& expected) {
  auto node = Parser::parse_expr_text(quorvel_dialect(), text);
  ASSERT_TRUE(node.has_value()) << text;
  auto again = convert_expr(*node);
  ASSERT_TRUE(again.has_value()) << text;
  EXPECT_EQ(again->debug(), expected.debug()) << text;
}

TEST(ConvertDdlStoredTexts, ParseBackToTheSameTree) {
  auto table = parse_statement(
      "CREATE TABLE t (a INT DEFAULT -(1 + 2) * 3, b TEXT CHECK (b LIKE 'x%' OR b IS NULL), "
      "c INT GENERATED ALWAYS AS (CASE WHEN a > 0 THEN a ELSE -a END) STORED, CHECK (a BETWEEN 0 AND 10))",
      false);
  ASSERT_TRUE(table.has_value()) << table.error().text();
  const CreateTableStmt& ct = table->get_if<Statement::CreateTable>()->stmt;
  expect_reparses(*ct.columns[0].default_sql, *ct.columns[0].default_expr);
  expect_reparses(*ct.columns[1].check_sql, *ct.columns[1].check_expr);
  expect_reparses(*ct.columns[2].generated_sql, *ct.columns[2].generated_expr);
  expect_reparses(ct.check_constraints[0].sql, ct.check_constraints[0].expr);

  auto index = parse_statement("CREATE INDEX i ON t ((a + b) * 2, lower(c)) WHERE a > 0 AND (b = 1 OR c = 'x')", false);
  ASSERT_TRUE(index.has_value()) << index.error().text();
  const CreateIndexStmt& ci = index->get_if<Statement::CreateIndex>()->stmt;
  for (const auto& key : ci.key_exprs) expect_reparses(key->second, key->first);
  expect_reparses(*ci.predicate_sql, *ci.predicate_expr);

  auto trigger = parse_statement(
      "CREATE TRIGGER g AFTER UPDATE ON t WHEN (old.a <> new.a) BEGIN INSERT INTO log VALUES (new.a, 'it''s'); "
      "UPDATE c SET n = n + 1 WHERE k IN (SELECT k FROM d); END",
      false);
  ASSERT_TRUE(trigger.has_value()) << trigger.error().text();
  const CreateTriggerStmt& tr = trigger->get_if<Statement::CreateTrigger>()->stmt;
  expect_reparses(*tr.when_sql, *tr.when_expr);
  auto body = parse_script(tr.body_sql, true);
  ASSERT_TRUE(body.has_value()) << body.error().text();
  ASSERT_EQ(body->size(), tr.body.size());
  for (std::size_t i = 0; i < body->size(); ++i) EXPECT_EQ((*body)[i].debug(), tr.body[i].debug());
}

}  // namespace
}  // namespace quorvel::sql::test
