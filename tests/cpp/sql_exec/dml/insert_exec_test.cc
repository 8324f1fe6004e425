// INSERT statements run by the executor against a schema cache and a write
// transaction: completion of rows, each constraint kind, parameters,
// RETURNING, foreign keys, the write cache, and that a failing statement
// leaves the table and every index exactly as before.
#include <gtest/gtest.h>

#include "sql_exec/insert_fixture.h"
#include "sql_session/result_rows.h"
#include "sql/catalog/schema_cache.h"
#include "sql/catalog/stored_expr.h"
#include "sql/engine/engine.h"
#include "sql/exec/dml/insert.h"
#include "sql/exec/dml/write_cache.h"
#include "sql/parser/parse.h"

namespace quorvel::sql::insert_test {
namespace {

using VK = ValueKind;
using Row = std::vector<Value>;

// A stored expression as the catalog builds it (the engine registers the factory).
SchemaExprPtr stored(const std::string& sql) {
  // Repeated on each call although SetUpTestSuite has already done it, so registration must
  // tolerate being run more than once.
  register_sql_engine();
  auto e = parse_stored_expr(sql);
  EXPECT_TRUE(e.has_value() && *e != nullptr) << sql;
  return e ? *e : nullptr;
}

// Parses a statement and hands it straight to execute_insert, with no connection in between. The
// transaction, schema cache and write buffers live as long as one test, so each statement sees the
// rows of the earlier ones, and anything a failed statement left in the buffers would reach the
// next.
struct Exec : ::testing::Test {
  InsertDb db;
  SchemaCache schema;
  RowWriteBuffers buffers;

  static void SetUpTestSuite() { register_sql_engine(); }

  // The name is copied first because parts is moved into create. The result is then looked up in
  // the cache, so the caller gets the definition found under that name, not the one passed in.
  const TableSchema& add_table(TableSchema::Parts parts) {
    const std::string name = parts.name;
    schema.put_table(db.create(std::move(parts)));
    return *schema.get_table(name);
  }

  // The sql must be an INSERT, since the statement is taken from that alternative of the parsed
  // node. A parse error is recorded as a test failure and also returned, whereas an execution
  // error is only returned, so that callers can expect it.
  SqlResult<ExecutionResult> run(const std::string& sql, const Row& params = {}) {
    auto st = parse_statement(sql, false);
    EXPECT_TRUE(st.has_value()) << sql << ": " << (st ? "" : st.error().text());
    if (!st) return std::unexpected(st.error());
    const auto* ins = std::get_if<Statement::Insert>(&st->node);
    EXPECT_NE(ins, nullptr);
    return execute_insert(db.t(), schema, ins->stmt, params, buffers);
  }
  // Yields the largest 64-bit value when the statement fails or returns rows instead of a count,
  // so a comparison with a real count cannot pass by accident. Statements with RETURNING therefore
  // go through run.
  std::uint64_t affected(const std::string& sql, const Row& params = {}) {
    auto r = run(sql, params);
    EXPECT_TRUE(r.has_value()) << sql << ": " << (r ? "" : r.error().text());
    return r && r->is_rows_affected() ? r->affected() : ~0ull;
  }
  // Unexpected success is recorded as a failure and gives an empty string, which matches none of
  // the expected messages.
  std::string error(const std::string& sql, const Row& params = {}) {
    auto r = run(sql, params);
    EXPECT_FALSE(r.has_value()) << sql;
    return r ? "" : r.error().text();
  }
};

// items: id INTEGER PK, name TEXT NOT NULL, qty INTEGER DEFAULT 7 CHECK named,
// email TEXT UNIQUE, note TEXT, table CHECK (qty < 1000).
TableSchema::Parts items_parts() {
  TableSchema::Parts p;
  p.name = "Items";
  p.columns = {column("id", VK::Integer, false), column("name", VK::Text, false), column("qty", VK::Integer),
               column("email", VK::Text), column("note", VK::Text)};
  // The SQL text and the parsed expression are set separately here and must agree. The text of an
  // unnamed CHECK appears in its error message, while the expression is what gets evaluated.
  p.columns[2].default_sql = "7";
  p.columns[2].default_expr = stored("7");
  p.columns[2].check_sql = "qty > 0";
  p.columns[2].check_expr = stored("qty > 0");
  p.columns[2].check_name = "positive_qty";
  // Has no name, so a violation is reported by the text "qty < 1000", unlike the column check
  // above, which is reported as positive_qty.
  p.check_constraints.push_back({stored("qty < 1000"), "qty < 1000", std::nullopt});
  p.primary_key = {0};
  // Key columns are positions in p.columns: 3 is email and 4 is note. The last argument makes the
  // index unique.
  p.indexes = {btree_index("ux_email", {3}, true), btree_index("ix_note", {4}, false)};
  return p;
}

TEST_F(Exec, MultiRowValuesWithDefaultsAndParameters) {
  const TableSchema& t = add_table(items_parts());
  EXPECT_EQ(affected("INSERT INTO items (id, name, email) VALUES (3, 'c', 'c@x'), ($1, $2, NULL), (1 + 1, 'b', $3)",
                     {Value::integer(1), Value::text("a"), Value::text("b@x")}),
            3u);
  auto rows = db.rows(t);
  ASSERT_EQ(rows.size(), 3u);
  // Rows come back in primary key order, not in the order 3, 1, 2 of the statement. The omitted
  // qty takes its default 7, and the omitted note, which has no default, is NULL.
  EXPECT_EQ(rows[0], (Row{Value::integer(1), Value::text("a"), Value::integer(7), Value(), Value()}));
  EXPECT_EQ(rows[1], (Row{Value::integer(2), Value::text("b"), Value::integer(7), Value::text("b@x"), Value()}));
  EXPECT_EQ(rows[2][3], Value::text("c@x"));
  // One row has a NULL email and all three have a NULL note, yet both indexes hold three entries:
  // a NULL key is indexed like any other, even in the unique index.
  EXPECT_EQ(db.entries("__idx_Items_ux_email").size(), 3u);
  EXPECT_EQ(db.entries("__idx_Items_ix_note").size(), 3u);

  // Without a column list every column is a target; the same name twice: the later value wins.
  EXPECT_EQ(affected("INSERT INTO ITEMS VALUES (4, 'd', 5, 'd@x', 'n')"), 1u);
  EXPECT_EQ(affected("INSERT INTO items (id, name, name) VALUES (5, 'x', 'y')"), 1u);
  EXPECT_EQ(db.rows(t)[4][1], Value::text("y"));
  // Values are converted to the column types.
  EXPECT_EQ(affected("INSERT INTO items (id, name, qty) VALUES (6.0, 'f', 2)"), 1u);
  EXPECT_EQ(db.rows(t)[5][0], Value::integer(6));
}

TEST_F(Exec, ShapeAndNameErrors) {
  add_table(items_parts());
  // Compared again after all the failures below. An unchanged count shows that none of these
  // statements left a write behind in the transaction.
  const auto mutations = db.t().mutation_count;
  EXPECT_EQ(error("INSERT INTO items (id, name) VALUES (1, 'a', 3)"), "invalid value: expected 2 values, got 3");
  EXPECT_EQ(error("INSERT INTO items (id, name) VALUES (1, $2)", {Value::integer(1)}), "parse error: unbound parameter $2");
  EXPECT_EQ(error("INSERT INTO items (id, nope) VALUES (1, 2)"), "column 'nope' not found");
  EXPECT_EQ(error("INSERT INTO missing VALUES (1)"), "table 'missing' not found");
  EXPECT_EQ(error("INSERT INTO items (id, name) VALUES ('x', 'a')"),
            "type mismatch: expected INTEGER, got TEXT (column 'id')");
  EXPECT_EQ(db.t().mutation_count, mutations);
}

// Every constraint kind, violated by the last row of a statement whose earlier
// rows were fine: the error is reported and nothing of the statement remains.
TEST_F(Exec, ViolationLeavesTableAndIndexesUnchanged) {
  const TableSchema& t = add_table(items_parts());
  ASSERT_EQ(affected("INSERT INTO items (id, name, email, note) VALUES (1, 'a', 'a@x', 'n1')"), 1u);
  // Taken with row 1 and its email 'a@x' in place, so the cases below can collide either with this
  // stored row or with the rows 10 and 11 that their own statement inserts first.
  const auto before = db.snapshot(t);
  const auto mutations = db.t().mutation_count;

  struct Case {
    // Values in the order id, name, email, note and, in some cases, qty.
    const char* last_row;
    const char* message;
  };
  const Case cases[] = {
      {"(12, NULL, 'l@x', 'n')", "NOT NULL constraint failed: name"},
      {"(12, 'l', 'l@x', 'n', 0)", "CHECK constraint failed: positive_qty"},
      {"(12, 'l', 'l@x', 'n', 5000)", "CHECK constraint failed: qty < 1000"},
      {"(1, 'l', 'l@x', 'n', 1)", "duplicate primary key"},
      {"(11, 'l', 'l@x', 'n', 1)", "duplicate primary key"},  // the statement's own first row
      {"(12, 'l', 'a@x', 'n', 1)", "unique constraint violated on index 'ux_email'"},
      {"(12, 'l', 'k@x', 'n', 1)", "unique constraint violated on index 'ux_email'"},
  };
  for (const Case& c : cases) {
    const std::string row = c.last_row;
    // Five values are separated by four commas and four values by three; no value contains a comma
    // itself. The count selects the column list, because all rows of one VALUES clause must have
    // the same length.
    const bool with_qty = std::count(row.begin(), row.end(), ',') == 4;
    const std::string sql = with_qty
        ? "INSERT INTO items (id, name, email, note, qty) VALUES (10, 'j', 'j@x', 'n', 3), (11, 'k', 'k@x', 'n', 4), " + row
        : "INSERT INTO items (id, name, email, note) VALUES (10, 'j', 'j@x', 'n'), (11, 'k', 'k@x', 'n'), " + row;
    EXPECT_EQ(error(sql), c.message) << row;
    EXPECT_EQ(db.snapshot(t), before) << row;
    // Taking rows out again must also bring the mutation count back to its old value, not count
    // the removals as further changes.
    EXPECT_EQ(db.t().mutation_count, mutations) << row;
    EXPECT_EQ(db.t().status, txn::kStatusHealthy);
  }
  // The transaction stays usable.
  EXPECT_EQ(affected("INSERT INTO items (id, name) VALUES (2, 'b')"), 1u);
}

TEST_F(Exec, CheckPassesOnNullAndFailsOnIntegerZero) {
  TableSchema::Parts p;
  p.name = "c";
  p.columns = {column("id", VK::Integer, false), column("x", VK::Integer)};
  // The check is the bare column, so its value is the verdict: 5 passes, 0 fails, and NULL passes
  // because only a false result violates a CHECK.
  p.columns[1].check_sql = "x";
  p.columns[1].check_expr = stored("x");
  p.primary_key = {0};
  add_table(std::move(p));
  EXPECT_EQ(affected("INSERT INTO c VALUES (1, NULL), (2, 5)"), 2u);
  EXPECT_EQ(error("INSERT INTO c VALUES (3, 0)"), "CHECK constraint failed: x");
  // A default of NULL leaves a NOT NULL column NULL.
  TableSchema::Parts q;
  q.name = "d";
  q.columns = {column("id", VK::Integer, false), column("v", VK::Integer, false)};
  q.columns[1].default_sql = "NULL";
  q.columns[1].default_expr = stored("NULL");
  q.primary_key = {0};
  add_table(std::move(q));
  EXPECT_EQ(error("INSERT INTO d (id) VALUES (1)"), "NOT NULL constraint failed: v");
}

// Column total is computed from price and kept in the row, while label is computed from price but
// not kept. Both depend on a plain column, so one inserted price determines both.
TableSchema::Parts generated_parts() {
  TableSchema::Parts p;
  p.name = "g";
  p.columns = {column("id", VK::Integer, false), column("price", VK::Integer), column("total", VK::Integer),
               column("label", VK::Text)};
  p.columns[2].generated_kind = GeneratedKind::Stored;
  p.columns[2].generated_sql = "price * 3";
  p.columns[2].generated_expr = stored("price * 3");
  p.columns[3].generated_kind = GeneratedKind::Virtual;
  p.columns[3].generated_sql = "'p' || price";
  p.columns[3].generated_expr = stored("'p' || price");
  p.primary_key = {0};
  return p;
}

TEST_F(Exec, GeneratedColumns) {
  const TableSchema& t = add_table(generated_parts());
  // Without a column list every column is a target, including the generated ones. The error names
  // total, the first of them in column order, although the number of values is right.
  EXPECT_EQ(error("INSERT INTO g VALUES (1, 2, 3, 'x')"), "cannot insert into generated column 'total'");
  EXPECT_EQ(error("INSERT INTO g (id, label) VALUES (1, 'x')"), "cannot insert into generated column 'label'");
  auto r = run("INSERT INTO g (id, price) VALUES (1, 5), (2, NULL) RETURNING *");
  ASSERT_TRUE(r.has_value()) << r.error().text();
  const QueryResult& q = r->query();
  EXPECT_EQ(q.columns, (std::vector<std::string>{"id", "price", "total", "label"}));
  ASSERT_EQ(q.rows.size(), 2u);
  // For price 5, total is 5 * 3 = 15 and label is 'p' joined with 5, giving "p5". RETURNING has to
  // compute label, since the stored row does not contain it.
  EXPECT_EQ(rows_of(q)[0], (Row{Value::integer(1), Value::integer(5), Value::integer(15), Value::text("p5")}));
  EXPECT_EQ(q.rows[1][2], Value());
  // STORED is stored; VIRTUAL is not.
  auto rows = db.entries("g");
  ByteBuffer expected;
  // The stored value leaves out id, which is the primary key, and keeps a NULL in the position of
  // the virtual label. Row 1 is thus encoded as 5, 15, NULL.
  ASSERT_SQL_OK(encode_row_into(Row{Value::integer(5), Value::integer(15), Value()}, expected));
  EXPECT_EQ(rows.begin()->second, bytes(expected));
  (void)t;
}

TEST_F(Exec, Returning) {
  add_table(items_parts());
  auto r = run("INSERT INTO items (id, name) VALUES (1, 'a'), (2, 'b') RETURNING id * 10 AS x, name, OLD.*, NEW.id, NEW.*");
  ASSERT_TRUE(r.has_value()) << r.error().text();
  const QueryResult& q = r->query();
  // x and name make 2 columns, OLD.* adds 5, NEW.id adds 1 and NEW.* adds 5, which gives 13. OLD.*
  // thus fills positions 2 to 6, NEW.id is at 7 and NEW.* starts at 8.
  ASSERT_EQ(q.columns.size(), 13u);
  EXPECT_EQ(q.columns[0], "x");
  EXPECT_EQ(q.columns[1], "name");
  EXPECT_EQ(q.columns[2], "id");
  ASSERT_EQ(q.rows.size(), 2u);
  EXPECT_EQ(q.rows[1][0], Value::integer(20));
  for (std::size_t i = 2; i < 7; ++i) EXPECT_TRUE(q.rows[0][i].is_null());  // no OLD row on INSERT
  EXPECT_EQ(q.rows[1][7], Value::integer(2));
  EXPECT_EQ(Row(q.rows[1].begin() + 8, q.rows[1].end()),
            (Row{Value::integer(2), Value::text("b"), Value::integer(7), Value(), Value()}));

  // An error of RETURNING fails the statement, whose rows are then taken out.
  const auto before = db.snapshot(*schema.get_table("items"));
  // 1 / 3 and 1 / 4 can be evaluated; only the third row, with id 0, raises the error.
  EXPECT_EQ(error("INSERT INTO items (id, name) VALUES (3, 'c'), (4, 'd'), (0, 'e') RETURNING 1 / id"), "division by zero");
  EXPECT_EQ(db.snapshot(*schema.get_table("items")), before);
}

TEST_F(Exec, ViewsAndMaterializedViewsRefuse) {
  schema.put_view(ViewDef{"v", "SELECT 1", {}});
  schema.put_matview(MatviewDef{"mv", "SELECT 1", "__mv_mv", 0, true});
  EXPECT_EQ(error("INSERT INTO \"v\" VALUES (1)"), "cannot modify view 'v'");
  // One message, not the view message wrapped around the materialized view's.
  EXPECT_EQ(error("INSERT INTO mv VALUES (1)"), "materialized view 'mv' is read-only — use REFRESH MATERIALIZED VIEW");
  // Each message names the target and the column as the statement wrote them.
  add_table(items_parts());
  const std::pair<const char*, const char*> written[] = {
      {"INSERT INTO V VALUES (1)", "cannot modify view 'V'"},
      {"INSERT INTO MV SELECT 1", "materialized view 'MV' is read-only — use REFRESH MATERIALIZED VIEW"},
      {"INSERT INTO NOSUCH VALUES (1)", "table 'NOSUCH' not found"},
      {"INSERT INTO Items (id, NOPE) VALUES (1, 2)", "column 'NOPE' not found"},
  };
  // V and MV find the view and the materialized view registered as v and mv, so the lookup ignores
  // case while the message keeps the spelling of the statement.
  for (const auto& [sql, message] : written) EXPECT_EQ(error(sql), message) << sql;
}

TEST_F(Exec, ForeignKeys) {
  TableSchema::Parts parent;
  parent.name = "parent";
  parent.columns = {column("id", VK::Integer, false), column("code", VK::Text)};
  parent.primary_key = {0};
  parent.indexes = {btree_index("ux_code", {1}, true)};
  add_table(std::move(parent));
  TableSchema::Parts child;
  child.name = "child";
  child.columns = {column("id", VK::Integer, false), column("pid", VK::Integer), column("pcode", VK::Text),
                   column("up", VK::Integer)};
  child.primary_key = {0};
  ForeignKeySchema by_id;
  // The referring columns are positions in the child table, while the referred columns are names
  // in the parent.
  by_id.columns = {1};
  by_id.foreign_table = "parent";
  by_id.referred_columns = {"id"};
  by_id.name = "child_pid_fk";
  // Unlike by_id, this key and self have no name, so their violations are reported with the name
  // of the referred table. It refers to code, which is not the parent's primary key but has the
  // unique index ux_code.
  ForeignKeySchema by_code;
  by_code.columns = {2};
  by_code.foreign_table = "parent";
  by_code.referred_columns = {"code"};
  ForeignKeySchema self;
  self.columns = {3};
  self.foreign_table = "child";
  self.referred_columns = {"id"};
  child.foreign_keys = {by_id, by_code, self};
  const TableSchema& c = add_table(std::move(child));

  ASSERT_EQ(affected("INSERT INTO parent VALUES (1, 'one')"), 1u);
  // Row 10 refers to itself and row 12 to row 10, so a self-reference may be satisfied by rows of
  // the same statement. The NULL values in rows 11 and 12 need no parent.
  EXPECT_EQ(affected("INSERT INTO child VALUES (10, 1, 'one', 10), (11, NULL, NULL, NULL), (12, 1, NULL, 10)"), 3u);
  const auto before = db.snapshot(c);
  // Row 13 is valid and row 14 refers to the absent parent 2. The snapshot comparison below shows
  // that row 13 does not stay either.
  EXPECT_EQ(error("INSERT INTO child VALUES (13, 1, NULL, NULL), (14, 2, NULL, NULL)"),
            "FOREIGN KEY constraint violated: child_pid_fk");
  EXPECT_EQ(error("INSERT INTO child VALUES (13, 1, 'two', NULL)"), "FOREIGN KEY constraint violated: parent");
  EXPECT_EQ(error("INSERT INTO child VALUES (13, NULL, NULL, 99)"), "FOREIGN KEY constraint violated: child");
  EXPECT_EQ(db.snapshot(c), before);
}

TEST_F(Exec, WriteCacheRecordsAppendsAndInvalidations) {
  TableSchema::Parts p;
  p.name = "Nums";
  p.columns = {column("id", VK::Integer, false)};
  p.primary_key = {0};
  add_table(std::move(p));
  TableSchema::Parts q;
  q.name = "words";
  q.columns = {column("w", VK::Text, false)};
  q.primary_key = {0};
  add_table(std::move(q));

  EXPECT_EQ(affected("INSERT INTO nums VALUES (10), (20), (15)"), 3u);
  // 10 is both the first and the smallest key of the statement, though 15 follows 20. The same
  // holds for -5 below, so these checks do not tell the two rules apart.
  EXPECT_EQ(appended_key_of(schema, "nums"), 10);
  EXPECT_EQ(affected("INSERT INTO nums VALUES (-5), (7)"), 2u);
  EXPECT_EQ(appended_key_of(schema, "nums"), -5);
  EXPECT_FALSE(table_invalidated(schema, "nums"));

  EXPECT_FALSE(run("INSERT INTO words VALUES (NULL)").has_value());
  EXPECT_FALSE(table_invalidated(schema, "words"));  // nothing inserted
  // The primary key is TEXT, so there is no integer key to record as appended, and the write
  // invalidates the table's cache entry instead.
  EXPECT_EQ(affected("INSERT INTO words VALUES ('a')"), 1u);
  EXPECT_TRUE(table_invalidated(schema, "words"));

  // Forgetting the entry replaces the recorded key by an invalidation. The insert that follows
  // must not start a new append record, because the cache no longer knows the rows before it.
  ASSERT_TRUE(forget_cached_table_entry(schema, "NUMS").has_value());
  EXPECT_TRUE(table_invalidated(schema, "nums"));
  EXPECT_EQ(appended_key_of(schema, "nums"), std::nullopt);
  EXPECT_EQ(affected("INSERT INTO nums VALUES (1)"), 1u);
  EXPECT_EQ(appended_key_of(schema, "nums"), std::nullopt);
}

TEST_F(Exec, CancelledStatementWritesNothing) {
  const TableSchema& t = add_table(items_parts());
  auto token = std::make_shared<core::CancelToken>();
  db.t().cancel = token;
  token->cancel();
  EXPECT_EQ(error("INSERT INTO items (id, name) VALUES (1, 'a')"), "storage error: the operation was cancelled");
  // The token is detached so that the checks after it do not run under a cancelled transaction.
  db.t().cancel.reset();
  EXPECT_TRUE(db.entries(t.name()).empty());
  EXPECT_EQ(db.t().status, txn::kStatusHealthy);
}

TEST_F(Exec, CancellationMidStatementTakesEarlierRowsOut) {
  auto token = std::make_shared<core::CancelToken>();
  TableSchema::Parts p;
  p.name = "c";
  p.columns = {column("id", VK::Integer, false), column("d", VK::Integer)};
  p.primary_key = {0};
  p.indexes = {btree_index("ix_d", {1}, false)};
  // The default of the second row trips the token, as another thread would.
  static int evaluations = 0;
  // The counter is static and would keep its value if the test ran again in the same process, so
  // it is reset before the expression can be evaluated.
  evaluations = 0;
  // The expression holds a plain pointer, so it may be evaluated only while token is in scope.
  core::CancelToken* raw = token.get();
  p.columns[1].default_sql = "1";
  p.columns[1].default_expr = fn_expr([raw](const EvalContext&) -> SqlResult<Value> {
    // Rows 1, 2 and 3 all omit d, so the second evaluation belongs to row 2. The default still
    // returns 1 after cancelling, which means the executor has to notice the token itself.
    if (++evaluations == 2) raw->cancel();
    return Value::integer(1);
  });
  const TableSchema& t = add_table(std::move(p));
  const auto before = db.snapshot(t);
  const auto mutations = db.t().mutation_count;
  db.t().cancel = token;
  EXPECT_EQ(error("INSERT INTO c (id) VALUES (1), (2), (3)"), "storage error: the operation was cancelled");
  db.t().cancel.reset();
  // The snapshot was taken of an empty table, so row 1 must be gone again.
  EXPECT_EQ(db.snapshot(t), before);
  EXPECT_EQ(db.t().mutation_count, mutations);
  EXPECT_EQ(db.t().status, txn::kStatusHealthy);
}

// The persisted ANN segments go with the first row a statement writes; a
// statement that fails or skips every row leaves them.
TEST_F(Exec, AnnSegmentsDroppedOnceARowIsWritten) {
  TableSchema::Parts p;
  p.name = "vecs";
  p.columns = {column("id", VK::Integer, false), column("e", DataType::vector(2))};
  p.primary_key = {0};
  IndexDef ann;
  ann.name = "ann_e";
  ann.kind = IndexKind::Ann;
  ann.key_parts = {IndexKeyPart::column_part(1)};
  p.indexes = {ann};
  add_table(std::move(p));
  // Tells whether the segment tree exists. The outer result reports errors of the lookup, and the
  // inner optional is empty when there is no such tree.
  auto segments = [&] { return db.t().table_version("__annseg_vecs")->has_value(); };
  EXPECT_EQ(affected("INSERT INTO vecs VALUES (1, NULL)"), 1u);  // no segments: still fine
  ASSERT_TRUE(db.t().create_table("__annseg_vecs").has_value());
  EXPECT_EQ(error("INSERT INTO vecs VALUES (2)"), "invalid value: expected 2 values, got 1");
  // The first row is valid and the second has a NULL id. The segments must survive, since nothing
  // of the statement remains.
  EXPECT_TRUE(error("INSERT INTO vecs VALUES (2, NULL), (NULL, NULL)").starts_with("NOT NULL constraint failed: id"));
  EXPECT_EQ(affected("INSERT INTO vecs VALUES (1, NULL) ON CONFLICT (id) DO NOTHING"), 0u);
  EXPECT_TRUE(segments());
  // Row 1 conflicts and is skipped, but row 3 is written, and one written row is enough to drop
  // the segments.
  EXPECT_EQ(affected("INSERT INTO vecs VALUES (1, NULL), (3, NULL) ON CONFLICT (id) DO NOTHING"), 1u);
  EXPECT_FALSE(segments());
  ASSERT_TRUE(db.t().create_table("__annseg_vecs").has_value());
  EXPECT_EQ(affected("INSERT INTO vecs VALUES (4, NULL)"), 1u);
  EXPECT_FALSE(segments());
  // Every vector inserted here is NULL, and the ANN index's tree holds no entry for them, in
  // contrast to the B-tree indexes above, which do store NULL keys.
  EXPECT_EQ(db.entries("__idx_vecs_ann_e").size(), 0u);
}

}  // namespace
}  // namespace quorvel::sql::insert_test
