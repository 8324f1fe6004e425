// Subqueries through a connection: uncorrelated ones run once, correlated
// ones per outer row (single tables and joins), with the SQL NULL rules of
// IN, NOT IN and EXISTS and the errors of scalar subqueries.
#include <set>

#include "sql/exec/subquery/subquery.h"
#include "sql/parser/parse.h"
#include "sql/session/session_state.h"
#include "sql/session/statement_context.h"
#include "sql_exec/join_fixture.h"

namespace quorvel::sql {
namespace {

class SubqueryConn : public SqlConnFixture {
 protected:
  void SetUp() override {
    ok("CREATE TABLE t (id INTEGER PRIMARY KEY, x INTEGER, g TEXT)");
    ok("INSERT INTO t VALUES (1, 10, 'p'), (2, 20, 'q'), (3, NULL, 'p'), (4, 40, NULL)");
    ok("CREATE TABLE u (id INTEGER PRIMARY KEY, tid INTEGER, y INTEGER)");
    ok("INSERT INTO u VALUES (1, 1, 5), (2, 1, 7), (3, 2, NULL), (4, NULL, 9)");
  }
};

TEST_F(SubqueryConn, UncorrelatedSubqueriesFollowNullRules) {
  struct Case {
    const char* sql;
    const char* expected;
  };
  const Case cases[] = {
      {"SELECT id FROM t WHERE x = (SELECT max(x) FROM t)", "Integer(4)\n"},
      {"SELECT id FROM t WHERE x = (SELECT x FROM t WHERE id = 99)", ""},
      {"SELECT id FROM t WHERE id IN (SELECT tid FROM u) ORDER BY id", "Integer(1)\nInteger(2)\n"},
      // u.tid holds a NULL: NOT IN is never true.
      {"SELECT id FROM t WHERE id NOT IN (SELECT tid FROM u)", ""},
      {"SELECT id FROM t WHERE id NOT IN (SELECT tid FROM u WHERE tid IS NOT NULL) ORDER BY id",
       "Integer(3)\nInteger(4)\n"},
      {"SELECT id, x IN (SELECT y FROM u) FROM t WHERE id IN (1, 3)", "Integer(1) Null\nInteger(3) Null\n"},
      {"SELECT count(*) FROM t WHERE EXISTS (SELECT 1 FROM u WHERE y > 8)", "Integer(4)\n"},
      {"SELECT count(*) FROM t WHERE NOT EXISTS (SELECT 1 FROM u WHERE y > 8)", "Integer(0)\n"},
      {"SELECT (SELECT count(*) FROM u), (SELECT min(y) FROM u)", "Integer(4) Integer(5)\n"},
      {"SELECT id FROM t WHERE x > ALL (SELECT y FROM u WHERE y IS NOT NULL) AND x < 30", "Integer(1)\nInteger(2)\n"},
  };
  for (const Case& c : cases) EXPECT_EQ(rows(c.sql), c.expected) << c.sql;
  EXPECT_EQ(rows("SELECT id FROM t WHERE x = (SELECT y FROM u)"), "error: scalar subquery returned more than one row");
  EXPECT_EQ(rows("SELECT id FROM t WHERE x IN (SELECT id, y FROM u)"), "error: subquery must return exactly one column");
}

TEST_F(SubqueryConn, LimitOffsetAndACompoundsTailRunTheirSubqueriesOnceBeforeTheQuery) {
  struct Case {
    const char* sql;
    const char* expected;
  };
  const Case cases[] = {
      {"SELECT id FROM t ORDER BY id LIMIT (SELECT 2)", "Integer(1)\nInteger(2)\n"},
      {"SELECT id FROM t ORDER BY id OFFSET (SELECT count(*) FROM u) - 2", "Integer(3)\nInteger(4)\n"},
      {"SELECT id FROM t ORDER BY id LIMIT (SELECT min(y) FROM u) - 4 OFFSET (SELECT 1)", "Integer(2)\n"},
      {"SELECT t.id FROM t JOIN u ON u.tid = t.id ORDER BY u.id DESC LIMIT (SELECT 1)", "Integer(2)\n"},
      {"SELECT t.id FROM t, u WHERE u.tid = t.id ORDER BY u.id OFFSET (SELECT 2)", "Integer(2)\n"},
      {"SELECT count(*) FROM t OFFSET (SELECT 1)", ""},
      {"SELECT g, count(*) FROM t GROUP BY g ORDER BY g LIMIT (SELECT 1)", "Null Integer(1)\n"},
      // A compound's LIMIT, OFFSET and ORDER BY (a constant key keeps the order).
      {"SELECT id FROM t UNION SELECT tid FROM u ORDER BY 1 LIMIT (SELECT 2) OFFSET (SELECT 1)",
       "Integer(1)\nInteger(2)\n"},
      {"SELECT id FROM t UNION ALL SELECT id FROM u ORDER BY (SELECT 1) LIMIT 5",
       "Integer(1)\nInteger(2)\nInteger(3)\nInteger(4)\nInteger(1)\n"},
      {"SELECT id FROM t ORDER BY (SELECT 1), id DESC LIMIT 1", "Integer(4)\n"},
      // Nested queries: derived tables, CTEs, correlated subqueries and LATERAL.
      {"SELECT * FROM (SELECT id FROM t ORDER BY id DESC LIMIT (SELECT 1)) d", "Integer(4)\n"},
      {"WITH c AS (SELECT id FROM t ORDER BY id LIMIT (SELECT 1) OFFSET (SELECT 2)) SELECT * FROM c", "Integer(3)\n"},
      {"SELECT id, (SELECT y FROM u WHERE u.tid = t.id ORDER BY y DESC LIMIT (SELECT 1)) FROM t WHERE id < 3",
       "Integer(1) Integer(7)\nInteger(2) Null\n"},
      {"SELECT t.id, l.y FROM t, LATERAL (SELECT y FROM u WHERE u.tid = t.id ORDER BY y LIMIT (SELECT 1)) l",
       "Integer(1) Integer(5)\nInteger(2) Null\n"},
      {"SELECT id FROM t WHERE id IN (SELECT tid FROM u ORDER BY id LIMIT (SELECT 1))", "Integer(1)\n"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(rows(c.sql), c.expected) << c.sql;
    // The same through a cached statement and its compiled plan.
    std::string cached = run(c.sql);
    std::erase(cached, ' ');
    std::string want = c.expected;
    std::erase(want, ' ');
    EXPECT_EQ(cached, want) << c.sql;
  }
  EXPECT_EQ(rows("SELECT id FROM t LIMIT (SELECT g FROM t WHERE id = 1)"),
            "error: type mismatch: expected INTEGER, got TEXT");
  EXPECT_EQ(rows("SELECT id FROM t LIMIT (SELECT y FROM u)"), "error: scalar subquery returned more than one row");
  EXPECT_EQ(rows("SELECT id FROM t UNION SELECT y FROM u OFFSET (SELECT id, y FROM u LIMIT 1)"),
            "error: subquery must return exactly one column");
  // Run once before the sort, a subquery there has no output row to read.
  EXPECT_EQ(rows("SELECT x AS k FROM t UNION SELECT y FROM u ORDER BY (SELECT count(*) FROM u WHERE u.y < k)"),
            "error: unsupported: subquery reading the result row in the ORDER BY of UNION, INTERSECT or EXCEPT");
  // INSERT ... SELECT: the rows the LIMIT keeps.
  ok("CREATE TABLE w (id INTEGER PRIMARY KEY, x INTEGER)");
  ok("INSERT INTO w SELECT id, x FROM t ORDER BY id LIMIT (SELECT 2)");
  EXPECT_EQ(rows("SELECT id FROM w"), "Integer(1)\nInteger(2)\n");
}

TEST_F(SubqueryConn, CorrelatedSubqueriesPerOuterRow) {
  struct Case {
    const char* sql;
    const char* expected;
  };
  const Case cases[] = {
      {"SELECT id, (SELECT count(*) FROM u WHERE u.tid = t.id) FROM t",
       "Integer(1) Integer(2)\nInteger(2) Integer(1)\nInteger(3) Integer(0)\nInteger(4) Integer(0)\n"},
      {"SELECT id FROM t WHERE EXISTS (SELECT 1 FROM u WHERE u.tid = t.id) ORDER BY id DESC", "Integer(2)\nInteger(1)\n"},
      {"SELECT id FROM t AS o WHERE NOT EXISTS (SELECT 1 FROM u WHERE tid = o.id)", "Integer(3)\nInteger(4)\n"},
      // Bare outer names that the inner table lacks.
      {"SELECT id FROM t WHERE x < (SELECT sum(y) FROM u WHERE tid = t.id) ORDER BY id", "Integer(1)\n"},
      {"SELECT id FROM t WHERE 7 IN (SELECT y FROM u WHERE u.tid = t.id)", "Integer(1)\n"},
      // The inner NULL y of tid 2 makes NOT IN unknown for row 2.
      {"SELECT id FROM t WHERE 6 NOT IN (SELECT y FROM u WHERE u.tid = t.id) ORDER BY id",
       "Integer(1)\nInteger(3)\nInteger(4)\n"},
      // The same table inside and outside, told apart by alias.
      {"SELECT id FROM t AS a WHERE x = (SELECT max(b.x) FROM t AS b WHERE b.g = a.g)", "Integer(1)\nInteger(2)\n"},
      // Nested: the innermost level reads the outermost row.
      {"SELECT id FROM t WHERE EXISTS (SELECT 1 FROM u WHERE u.tid = t.id AND EXISTS (SELECT 1 FROM u AS w "
       "WHERE w.y = u.y AND t.x = 10))",
       "Integer(1)\n"},
      {"SELECT id, (SELECT g FROM t AS i WHERE i.id = t.id + 1) AS nxt FROM t ORDER BY nxt, id",
       "Integer(3) Null\nInteger(4) Null\nInteger(2) Text(\"p\")\nInteger(1) Text(\"q\")\n"},
  };
  for (const Case& c : cases) EXPECT_EQ(rows(c.sql), c.expected) << c.sql;
  EXPECT_EQ(rows("SELECT id FROM t WHERE x = (SELECT y FROM u WHERE u.tid = t.id)"),
            "error: scalar subquery returned more than one row");
  EXPECT_EQ(rows("SELECT id FROM t WHERE EXISTS (SELECT 1 FROM u WHERE u.tid = t.nope)"),
            "error: column 't.nope' not found");
  // A view and a derived table name their columns, so a bare name they lack
  // reads the outer row.
  ok("CREATE VIEW uv AS SELECT tid, y FROM u");
  EXPECT_EQ(rows("SELECT id FROM t WHERE EXISTS (SELECT 1 FROM uv WHERE uv.tid = t.id AND x > 10)"), "Integer(2)\n");
  EXPECT_EQ(rows("SELECT id, EXISTS (SELECT 1 FROM uv WHERE uv.tid = t.id AND x > 10) FROM t"),
            "Integer(1) Boolean(false)\nInteger(2) Boolean(true)\nInteger(3) Boolean(false)\n"
            "Integer(4) Boolean(false)\n");
  EXPECT_EQ(rows("SELECT id, EXISTS (SELECT 1 FROM (SELECT tid FROM u) AS d WHERE d.tid = t.id AND x > 10) FROM t"),
            "Integer(1) Boolean(false)\nInteger(2) Boolean(true)\nInteger(3) Boolean(false)\n"
            "Integer(4) Boolean(false)\n");
  EXPECT_EQ(rows("SELECT id FROM t WHERE EXISTS (SELECT 1 FROM uv WHERE uv.tid = t.id AND t.x > 10) ORDER BY id"),
            "Integer(2)\n");
  // Output aliases of the inner level are inner names.
  EXPECT_EQ(rows("SELECT id FROM t WHERE (SELECT max(y) AS x FROM u WHERE tid = t.id ORDER BY x) = 7"),
            "Integer(1)\n");
}

TEST_F(SubqueryConn, KeyedSubqueriesFollowNullRules) {
  struct Case {
    const char* sql;
    const char* expected;
  };
  const Case cases[] = {
      // Keys with NULL or without inner rows: IN false, NOT IN true, whatever x is.
      {"SELECT id, x IN (SELECT y FROM u WHERE u.tid = t.id) FROM t",
       "Integer(1) Boolean(false)\nInteger(2) Null\nInteger(3) Boolean(false)\nInteger(4) Boolean(false)\n"},
      {"SELECT id, x NOT IN (SELECT y FROM u WHERE u.tid = t.id) FROM t",
       "Integer(1) Boolean(true)\nInteger(2) Null\nInteger(3) Boolean(true)\nInteger(4) Boolean(true)\n"},
      {"SELECT id, 5 IN (SELECT y FROM u WHERE tid = t.id AND y < 6) FROM t WHERE id = 1", "Integer(1) Boolean(true)\n"},
      {"SELECT id FROM t WHERE EXISTS (SELECT * FROM u WHERE u.tid = t.id AND y > 6)", "Integer(1)\n"},
      {"SELECT id FROM t WHERE NOT EXISTS (SELECT 1 FROM u WHERE t.id = u.tid AND u.y IS NULL)",
       "Integer(1)\nInteger(3)\nInteger(4)\n"},
      // Keyed scalar values: aggregates over no inner row still count 0.
      {"SELECT id, (SELECT max(y) FROM u WHERE u.tid = t.id), (SELECT count(y) FROM u WHERE tid = t.id) FROM t",
       "Integer(1) Integer(7) Integer(2)\nInteger(2) Null Integer(0)\nInteger(3) Null Integer(0)\n"
       "Integer(4) Null Integer(0)\n"},
      {"SELECT id, (SELECT y FROM u WHERE u.tid = t.id AND y > 6) FROM t WHERE id <= 2",
       "Integer(1) Integer(7)\nInteger(2) Null\n"},
  };
  for (const Case& c : cases) EXPECT_EQ(rows(c.sql), c.expected) << c.sql;
  // Keys compare under the inner column's collation and across types.
  ok("CREATE TABLE n (id INTEGER PRIMARY KEY, name TEXT COLLATE NOCASE, day DATE)");
  ok("INSERT INTO n VALUES (1, 'P', '2024-01-05')");
  ok("CREATE TABLE o (id INTEGER PRIMARY KEY, g TEXT, d TEXT)");
  ok("INSERT INTO o VALUES (1, 'p', '2024-01-05'), (2, 'q', '2024-01-06')");
  EXPECT_EQ(rows("SELECT id FROM o WHERE EXISTS (SELECT 1 FROM n WHERE n.name = o.g)"), "Integer(1)\n");
  EXPECT_EQ(rows("SELECT id FROM o WHERE EXISTS (SELECT 1 FROM n WHERE n.day = o.d)"), "Integer(1)\n");
  // IN compares under the subquery column's collation when the operand has none.
  EXPECT_EQ(rows("SELECT 'p' IN (SELECT name FROM n), 'p' IN (SELECT name COLLATE BINARY FROM n)"),
            "Boolean(true) Boolean(false)\n");
}

TEST_F(SubqueryConn, SubqueriesOverJoinedRows) {
  EXPECT_EQ(rows("SELECT t.id, u.id FROM t JOIN u ON u.tid = t.id WHERE u.y = (SELECT max(y) FROM u AS m "
                 "WHERE m.tid = t.id)"),
            "Integer(1) Integer(2)\n");
  EXPECT_EQ(rows("SELECT t.id, (SELECT count(*) FROM u AS m WHERE m.y > u.y) FROM t JOIN u ON u.tid = t.id"),
            "Integer(1) Integer(2)\nInteger(1) Integer(1)\nInteger(2) Integer(0)\n");
  // ON subqueries that do not read the joined row run once.
  EXPECT_EQ(rows("SELECT t.id, u.id FROM t JOIN u ON u.tid = t.id AND u.y = (SELECT max(y) FROM u WHERE tid = 1)"),
            "Integer(1) Integer(2)\n");
  EXPECT_EQ(rows("SELECT t.id FROM t JOIN u ON t.id IN (SELECT m.tid FROM u AS m WHERE m.y = u.y)"),
            "error: unsupported: a subquery in a JOIN condition that reads a joined row");
}

TEST_F(SubqueryConn, FailedStatementsLeaveNoTrace) {
  ok("BEGIN");
  ok("INSERT INTO u VALUES (5, 3, 1)");
  EXPECT_EQ(rows("SELECT id FROM t WHERE x = (SELECT y FROM u WHERE tid = t.id)"),
            "error: scalar subquery returned more than one row");
  EXPECT_EQ(rows("SELECT id FROM t WHERE EXISTS (SELECT 1 FROM u WHERE tid = t.id AND y = 1)"), "Integer(3)\n");
  ok("ROLLBACK");
}

TEST_F(SubqueryConn, VolatileCorrelatedSubqueriesRunForEveryRow) {
  ok("CREATE TABLE o (id INTEGER PRIMARY KEY, k INTEGER)");
  ok("INSERT INTO o VALUES (1, 1), (2, 1), (3, 1), (4, 1), (5, 2), (6, 2)");
  ok("CREATE TABLE i (id INTEGER PRIMARY KEY, k INTEGER)");
  ok("INSERT INTO i VALUES (1, 1), (2, 2)");
  // Outer rows sharing k must not share one random draw.
  auto distinct_values = [&](std::string_view sql) {
    auto r = conn_->query(sql, {});
    EXPECT_TRUE(r) << sql << ": " << (r ? "" : r.error().text());
    std::set<std::string> seen;
    if (r) {
      for (const auto& row : r->rows) seen.insert(row[row.size() - 1].debug());
    }
    return seen.size();
  };
  const char* volatile_cases[] = {
      "SELECT id, (SELECT random() FROM i WHERE i.k = o.k) FROM o",
      "SELECT id, (SELECT random() + i.k FROM i WHERE i.k = o.k) FROM o ORDER BY id",
      "SELECT id, COALESCE((SELECT random() FROM i WHERE i.k = o.k), 0) FROM o",
      "SELECT o.id, (SELECT random() FROM i WHERE i.k = o.k) FROM o JOIN i AS j ON j.k = o.k",
  };
  for (const char* sql : volatile_cases) EXPECT_EQ(distinct_values(sql), 6u) << sql;
  // Without a volatile call equal keys share one answer.
  EXPECT_EQ(distinct_values("SELECT id, (SELECT i.id * 10 FROM i WHERE i.k = o.k) FROM o"), 2u);
  // An uncorrelated volatile subquery runs once for the statement.
  EXPECT_EQ(distinct_values("SELECT id, (SELECT random()) FROM o"), 1u);
  // The same inside a write: each target row gets its own draw.
  ok("ALTER TABLE o ADD COLUMN r INTEGER");
  ok("UPDATE o SET r = (SELECT random() FROM i WHERE i.k = o.k)");
  EXPECT_EQ(distinct_values("SELECT id, r FROM o"), 6u);
  ok("BEGIN");
  EXPECT_EQ(distinct_values("SELECT id, (SELECT random() FROM i WHERE i.k = o.k) FROM o"), 6u);
  ok("ROLLBACK");
}

// The apply's own memory: items that may share results by captured values,
// items that run for every call, and values remembered per row identity.
TEST_F(SubqueryConn, ApplyCachesByCapturedValuesOrRowIdentity) {
  auto item_expr = [](std::string_view sql) {
    auto parsed = parse_statement(sql, false);
    EXPECT_TRUE(parsed) << sql;
    const auto& query = *parsed->get_if<Statement::Select>()->query;
    const SelectStmt& select = *std::get<Box<SelectStmt>>(query.body.node);
    return std::get<ProjectionItem::Expr>(select.columns[0].node).expr;
  };
  StatementContext ctx{.session = conn_->session(), .db = *core_, .schema = conn_->session().schema()};
  CorrelatedApply apply(ctx);
  auto item = [&](bool cache, bool per_row, std::vector<CapturedSlot> captured = {}) {
    CorrelatedApplyItem it;
    it.node = item_expr("SELECT (SELECT random())");
    it.captured = std::move(captured);
    it.cache_results = cache;
    it.per_row_identity = per_row;
    return apply.add(std::move(it));
  };
  const std::uint64_t shared = item(true, false);
  const std::uint64_t fresh = item(false, false);
  const std::uint64_t per_row = item(false, true);
  const std::uint64_t captures = item(true, false, {CapturedSlot{5, Collation::Binary}});
  apply.use_row_identity(0, 2);  // identities 0 and 1, then the empty group
  const std::uint64_t unsized = item(false, true);
  auto call = [&](std::uint64_t slot, std::vector<Value> row) -> std::string {
    EvalContext e;
    e.row = row;
    auto v = apply.slot_value(slot, e);
    if (!v) return "not handled";
    return *v ? v->value().debug() : "error: " + v->error().text();
  };
  EXPECT_EQ(call(CorrelatedApply::kSlotBase - 1, {}), "not handled");
  EXPECT_EQ(call(unsized + 1, {}), "not handled");
  EXPECT_EQ(call(shared, {Value::integer(0)}), call(shared, {Value::integer(1)}));
  EXPECT_NE(call(fresh, {Value::integer(0)}), call(fresh, {Value::integer(0)}));
  // Same identity, same value; another identity, another draw.
  const std::string first = call(per_row, {Value::integer(0)});
  EXPECT_EQ(call(per_row, {Value::integer(0)}), first);
  EXPECT_NE(call(per_row, {Value::integer(1)}), first);
  EXPECT_EQ(call(per_row, {Value()}), call(per_row, {Value()}));
  const struct {
    std::uint64_t slot;
    std::vector<Value> row;
    const char* message;
  } errors[] = {
      {per_row, {}, "error: plan error: missing subquery row identity"},
      {per_row, {Value::integer(-1)}, "error: plan error: missing subquery row identity"},
      {per_row, {Value::text("0")}, "error: plan error: missing subquery row identity"},
      {per_row, {Value::integer(3)}, "error: plan error: subquery row identity outside its statement"},
      {unsized, {Value()}, "error: plan error: missing empty-group subquery slot"},
      {captures, {Value::integer(0)}, "error: plan error: captured input slot 5 is outside the row"},
  };
  for (const auto& c : errors) EXPECT_EQ(call(c.slot, c.row), c.message) << c.message;
}

}  // namespace
}  // namespace quorvel::sql
