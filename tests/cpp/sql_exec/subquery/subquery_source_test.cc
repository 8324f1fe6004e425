// Nested SELECTs as sources: the rewriter that replaces uncorrelated
// subqueries by their results (over canned callbacks and through a
// connection), the sources and collations the dispatcher's callback
// reports, the query service, and the output names of rewritten items.
#include "sql/exec/subquery/subquery_source.h"

#include <functional>
#include <string>
#include <vector>

#include "sql/parser/parse.h"
#include "sql/session/handlers.h"
#include "sql/session/statement_context.h"
#include "sql_exec/join_fixture.h"
#include "sql_exec/parse_select.h"

namespace quorvel::sql {
namespace {

// The WHERE clause of `SELECT 1 FROM t WHERE <where>`.
Expr parse_where(std::string_view where) {
  SelectStmt s = parse_select("SELECT 1 FROM t WHERE " + std::string(where));
  return *s.where_clause;
}

// Answers each SELECT with the next canned source (or error) and records the
// FROM name of each SELECT it was asked to run ("-" without FROM).
class CannedCallback final : public NestedQueryCallback {
 public:
  explicit CannedCallback(std::vector<SqlResult<SubquerySource>> answers) : answers_(std::move(answers)) {}
  SqlResult<SubquerySource> operator()(const SelectStmt& select) const override {
    asked.push_back(select.from.empty() ? "-" : select.from);
    if (next_ >= answers_.size()) return sql_fail(SqlError::plan("no canned answer left"));
    return answers_[next_++];
  }
  mutable std::vector<std::string> asked;

 private:
  std::vector<SqlResult<SubquerySource>> answers_;
  mutable std::size_t next_ = 0;
};

SubquerySource one_column(std::vector<Value> values, Collation c = Collation::Binary) {
  SubquerySource s;
  s.columns = {"c"};
  s.collations = {c};
  s.rows = RowTable(1);
  for (Value& v : values) s.rows.append_row()[0] = std::move(v);
  return s;
}

TEST(SubqueryRewrite, ReplacesEachKindOfSubqueryByItsResult) {
  // Scalar: its value, NULL without a row.
  {
    CannedCallback run({one_column({Value::integer(7)})});
    auto r = materialize_uncorrelated_subqueries(parse_where("x = (SELECT max(y) FROM u)"), run);
    ASSERT_TRUE(r) << r.error().text();
    EXPECT_EQ(r->to_sql(), parse_where("x = 7").to_sql());
  }
  {
    CannedCallback run({one_column({})});
    auto r = materialize_uncorrelated_subqueries(parse_where("(SELECT y FROM u)"), run);
    ASSERT_TRUE(r);
    ASSERT_TRUE(r->get_if<Expr::Literal>());
    EXPECT_TRUE(r->get_if<Expr::Literal>()->value.is_null());
  }
  // EXISTS and NOT EXISTS: a boolean; a source without columns (a statement
  // that gave no rows) counts as empty.
  {
    CannedCallback run({one_column({Value::integer(1)}), SubquerySource{}});
    auto r = materialize_uncorrelated_subqueries(
        parse_where("EXISTS (SELECT 1 FROM u) AND NOT EXISTS (SELECT 1 FROM u WHERE y > 9)"), run);
    ASSERT_TRUE(r);
    EXPECT_EQ(r->to_sql(), parse_where("true AND true").to_sql());
  }
  // IN: a value set under the subquery's output collation, NULLs noted apart.
  {
    CannedCallback run({one_column({Value::text("a"), Value(), Value::text("B")}, Collation::NoCase)});
    auto r = materialize_uncorrelated_subqueries(parse_where("g NOT IN (SELECT s FROM u)"), run);
    ASSERT_TRUE(r);
    const auto* set = r->get_if<Expr::InSet>();
    ASSERT_TRUE(set);
    EXPECT_EQ(set->values.size(), 2u);
    EXPECT_TRUE(set->has_null);
    EXPECT_TRUE(set->negated);
    EXPECT_EQ(set->collation, Collation::NoCase);
  }
  // ANY / ALL: the array of the values, compared under the output collation.
  {
    CannedCallback run({one_column({Value::text("a"), Value::text("b")}, Collation::Rtrim)});
    auto r = materialize_uncorrelated_subqueries(parse_where("g = ANY (SELECT s FROM u)"), run);
    ASSERT_TRUE(r);
    const auto* q = r->get_if<Expr::Quantified>();
    ASSERT_TRUE(q && q->right.array);
    EXPECT_EQ(q->right.kind, QuantifiedOperand::Kind::Array);
    const auto* bound = q->right.array->get_if<Expr::BoundColumn>();
    ASSERT_TRUE(bound);
    EXPECT_EQ(bound->collation, Collation::Rtrim);
  }
}

TEST(SubqueryRewrite, InnermostSubqueriesRunFirst) {
  CannedCallback run({one_column({Value::integer(2)}), one_column({Value::integer(2), Value::integer(3)})});
  auto r = materialize_uncorrelated_subqueries(parse_where("(SELECT 2) IN (SELECT y FROM u)"), run);
  ASSERT_TRUE(r) << r.error().text();
  EXPECT_EQ(run.asked, (std::vector<std::string>{"-", "u"}));
}

TEST(SubqueryRewrite, ShapeErrorsAndCallbackErrors) {
  SubquerySource two_columns;
  two_columns.columns = {"a", "b"};
  two_columns.collations = {Collation::Binary, Collation::Binary};
  struct Case {
    const char* where;
    SqlResult<SubquerySource> answer;
    SqlError::Kind expected;
  };
  const Case cases[] = {
      {"x = (SELECT y FROM u)", one_column({Value::integer(1), Value::integer(2)}),
       SqlError::Kind::SubqueryMultipleRows},
      {"x = (SELECT y, z FROM u)", two_columns, SqlError::Kind::SubqueryMultipleColumns},
      {"x IN (SELECT y, z FROM u)", two_columns, SqlError::Kind::SubqueryMultipleColumns},
      // A statement that gave no rows has no column to compare with.
      {"x IN (SELECT y FROM u)", SubquerySource{}, SqlError::Kind::SubqueryMultipleColumns},
      // The callback's own error comes back as it was.
      {"x IN (SELECT y FROM u)", sql_fail(SqlError::table_not_found("Nowhere")), SqlError::Kind::TableNotFound},
      {"EXISTS (SELECT 1)", sql_fail(SqlError::unsupported("nested")), SqlError::Kind::Unsupported},
  };
  for (const Case& c : cases) {
    CannedCallback run({c.answer});
    auto r = materialize_uncorrelated_subqueries(parse_where(c.where), run);
    ASSERT_FALSE(r) << c.where;
    EXPECT_EQ(r.error().kind(), c.expected) << c.where << ": " << r.error().text();
    if (!c.answer) {
      EXPECT_EQ(r.error().text(), c.answer.error().text());
    }
  }
}

TEST(SubqueryRewrite, ItemRewritersKeepNamesAndStopAtTheFirstError) {
  SelectStmt s = parse_select(
      "SELECT (SELECT 1) AS v, (SELECT 2), x FROM t JOIN u ON u.id IN (SELECT 3) "
      "ORDER BY (SELECT 4) DESC NULLS FIRST");
  CannedCallback run({one_column({Value::integer(1)}), one_column({Value::integer(2)}),
                      one_column({Value::integer(3)}), one_column({Value::integer(4)})});
  auto v = rewrite_select_item(s.columns[0], run);
  auto unnamed = rewrite_select_item(s.columns[1], run);
  auto plain = rewrite_select_item(s.columns[2], run);
  auto join = rewrite_join_step(s.joins[0], run);
  auto order = rewrite_order_by_item(s.order_by[0], run);
  ASSERT_TRUE(v && unnamed && plain && join && order);
  EXPECT_EQ(std::get<ProjectionItem::Expr>(v->node).alias, "v");
  // Without an alias the item is named by its SQL text as written.
  const std::string written = std::get<ProjectionItem::Expr>(s.columns[1].node).expr.to_sql();
  EXPECT_EQ(std::get<ProjectionItem::Expr>(unnamed->node).alias, written);
  EXPECT_EQ(std::get<ProjectionItem::Expr>(plain->node).alias, std::nullopt);
  EXPECT_EQ(join->table.name, s.joins[0].table.name);
  EXPECT_EQ(join->join_type, s.joins[0].join_type);
  ASSERT_TRUE(join->on_clause && join->on_clause->get_if<Expr::InSet>());
  EXPECT_TRUE(order->descending);
  EXPECT_EQ(order->nulls_first, std::optional<bool>(true));
  EXPECT_EQ(order->expr.to_sql(), Expr(Expr::Literal{Value::integer(4)}).to_sql());
  EXPECT_EQ(run.asked.size(), 4u);

  // The whole body: the first failing subquery ends the rewrite.
  SelectStmt body = parse_select("SELECT (SELECT 1), (SELECT 2) FROM t WHERE x IN (SELECT 3)");
  CannedCallback failing({sql_fail(SqlError::plan("first")), one_column({Value::integer(2)})});
  auto st = bind_uncorrelated_select(body, failing);
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().text(), SqlError::plan("first").text());
  EXPECT_EQ(failing.asked.size(), 1u);
}

TEST(SubqueryRewrite, SplitWhereKeepsTermOrderWithinEachChain) {
  const Expr where = parse_where(
      "a = 1 AND b IN (SELECT y FROM u) AND c > 2 AND EXISTS (SELECT 1 FROM u) AND (d = 3 OR e = 4)");
  WhereBySubqueries split = split_where_by_subqueries(&where);
  ASSERT_TRUE(split.plain && split.with_subqueries);
  EXPECT_EQ(split.plain->to_sql(), parse_where("a = 1 AND c > 2 AND (d = 3 OR e = 4)").to_sql());
  EXPECT_EQ(split.with_subqueries->to_sql(),
            parse_where("b IN (SELECT y FROM u) AND EXISTS (SELECT 1 FROM u)").to_sql());

  const Expr only_plain = parse_where("a = 1");
  split = split_where_by_subqueries(&only_plain);
  EXPECT_TRUE(split.plain && !split.with_subqueries);
  split = split_where_by_subqueries(nullptr);
  EXPECT_FALSE(split.plain || split.with_subqueries);
}

// Through a connection.
class SubquerySourceConn : public SqlConnFixture {
 protected:
  void SetUp() override {
    ok("CREATE TABLE t (id INTEGER PRIMARY KEY, n TEXT COLLATE NOCASE, r TEXT COLLATE RTRIM, b TEXT)");
    ok("INSERT INTO t VALUES (1, 'a', 'x', 'p'), (2, 'B', 'y ', 'q')");
    ok("CREATE TABLE u (id INTEGER PRIMARY KEY, s TEXT)");
    ok("INSERT INTO u VALUES (1, 'A'), (2, 'b'), (3, 'c')");
    ok("CREATE VIEW tv AS SELECT id, n FROM t");
  }

  // Runs `body` with the context of a statement the connection runs: the
  // read snapshot of a SELECT, or the write transaction of an INSERT. The
  // kind's handler is swapped for the duration.
  void with_context(StatementKind kind, std::string_view sql, std::function<void(StatementContext&)> body) {
    static std::function<void(StatementContext&)>* current = nullptr;
    current = &body;
    const StatementHandler saved = statement_handler(kind);
    register_statement_handler(kind, [](StatementContext& ctx, const Statement&) -> SqlResult<ExecutionResult> {
      (*current)(ctx);
      return ExecutionResult::ok();
    });
    auto r = conn_->execute_script(sql);
    register_statement_handler(kind, saved);
    current = nullptr;
    ASSERT_FALSE(r.error) << r.error->text();
  }

  std::vector<std::string> columns(std::string_view sql) {
    auto r = conn_->query(sql, {});
    EXPECT_TRUE(r) << sql << ": " << (r ? "" : r.error().text());
    return r ? r->columns : std::vector<std::string>{};
  }
};

TEST_F(SubquerySourceConn, SourcesReportRowsAndOneCollationPerColumn) {
  struct Case {
    const char* sql;
    std::vector<Collation> expected;
  };
  using C = Collation;
  const std::vector<Case> cases = {
      {"SELECT n, r, b, id FROM t", {C::NoCase, C::Rtrim, C::Binary, C::Binary}},
      {"SELECT n COLLATE BINARY, b COLLATE NOCASE, upper(b) FROM t", {C::Binary, C::NoCase, C::Binary}},
      {"SELECT * FROM t", {C::Binary, C::NoCase, C::Rtrim, C::Binary}},
      // Through a join and a view an item keeps the collation of the column it reads.
      {"SELECT t.n, u.s FROM t JOIN u ON t.id = u.id", {C::NoCase, C::Binary}},
      {"SELECT n FROM tv", {C::NoCase}},
      // Collations that cannot be told from the statement are BINARY.
      {"SELECT key FROM jsonb_each('{\"a\": 1, \"b\": 2}'::jsonb)", {C::Binary}},
  };
  with_context(StatementKind::Select, "SELECT 1", [&](StatementContext& ctx) {
    const DispatcherQueryCallback run(ctx);
    for (const Case& c : cases) {
      auto s = run(parse_select(c.sql));
      ASSERT_TRUE(s) << c.sql << ": " << s.error().text();
      EXPECT_EQ(s->rows.size(), 2u) << c.sql;
      EXPECT_EQ(s->columns.size(), c.expected.size()) << c.sql;
      EXPECT_EQ(s->collations, c.expected) << c.sql;
    }
    // A statement outcome without rows gives an empty source.
    const SelectStmt any = parse_select("SELECT n FROM t");
    for (ExecutionResult outcome : {ExecutionResult::rows_affected(3), ExecutionResult::ok()}) {
      SubquerySource empty = run_subquery_source(ctx, any, std::move(outcome));
      EXPECT_TRUE(empty.columns.empty() && empty.rows.empty() && empty.collations.empty());
    }
    // The callback runs under its own parameters; errors come back unchanged.
    const Value seven[] = {Value::integer(7)};
    auto p = DispatcherQueryCallback(ctx, seven)(parse_select("SELECT $1"));
    ASSERT_TRUE(p) << p.error().text();
    EXPECT_EQ(rows_of(p->rows).at(0).at(0).debug(), Value::integer(7).debug());
    auto missing = run(parse_select("SELECT * FROM Missing"));
    ASSERT_FALSE(missing);
    EXPECT_EQ(missing.error().text(), SqlError::table_not_found("Missing").text());
  });
}

TEST_F(SubquerySourceConn, QueryServiceRunsQueriesAndLoadsRelations) {
  with_context(StatementKind::Insert, "INSERT INTO u VALUES (9, 'z')", [&](StatementContext& ctx) {
    const QueryService& service = statement_query_service();
    auto parse_query = [](std::string_view sql) {
      auto parsed = parse_statement(sql, false);
      EXPECT_TRUE(parsed) << sql;
      return *parsed->get_if<Statement::Select>()->query;
    };
    auto rows = service.run_query(ctx, parse_query("WITH k AS (SELECT 2 AS v) SELECT s FROM u, k WHERE u.id = k.v"));
    ASSERT_TRUE(rows) << rows.error().text();
    ASSERT_EQ(rows->rows.size(), 1u);
    EXPECT_EQ(rows->rows[0][0].debug(), Value::text("b").debug());
    // A body that changes data and returns no rows is no query.
    auto counted = service.run_query(ctx, parse_query("WITH k AS (SELECT 4 AS v) INSERT INTO u SELECT v, 'd' FROM k"));
    ASSERT_FALSE(counted);
    EXPECT_EQ(counted.error().text(), SqlError::plan("expected Query result").text());
    auto returned = service.run_query(
        ctx, parse_query("WITH k AS (SELECT 5 AS v) INSERT INTO u SELECT v, 'e' FROM k RETURNING id"));
    ASSERT_TRUE(returned) << returned.error().text();
    EXPECT_EQ(returned->rows.size(), 1u);

    // Relations by name; rows written earlier in the transaction are seen.
    struct Case {
      const char* name;
      std::vector<std::string> columns;
      std::size_t rows;
    };
    const Case cases[] = {{"U", {"id", "s"}, 5},
                          {"tv", {"id", "n"}, 2},
                          {"information_schema.tables",
                           {"table_catalog", "table_schema", "table_name", "table_type"},
                           3}};
    for (const Case& c : cases) {
      auto m = service.load_relation(ctx, c.name, true);
      ASSERT_TRUE(m) << c.name << ": " << m.error().text();
      std::vector<std::string> names;
      for (const ColumnSpec& col : m->columns) names.push_back(col.name);
      EXPECT_EQ(names, c.columns) << c.name;
      EXPECT_EQ(m->rows.size(), c.rows) << c.name;
    }
    auto missing = service.load_relation(ctx, "NoSuch", true);
    ASSERT_FALSE(missing);
    EXPECT_EQ(missing.error().text(), SqlError::table_not_found("NoSuch").text());

    // A subquery run through the service sees the transaction's own rows.
    auto seen = BoundQueryCallback(service, ctx, ctx.params)(parse_select("SELECT count(*) FROM u"));
    ASSERT_TRUE(seen) << seen.error().text();
    EXPECT_EQ(rows_of(seen->rows).at(0).at(0).debug(), Value::integer(5).debug());
  });
}

TEST_F(SubquerySourceConn, RewrittenItemsKeepTheirOutputNames) {
  const Expr subquery = Expr::ScalarSubquery{Box<SelectStmt>(parse_select("SELECT max(s) FROM u"))};
  const std::string written = subquery.to_sql();
  // Single table, no FROM, and a join: each road names items the same way.
  EXPECT_EQ(columns("SELECT id, (SELECT max(s) FROM u) AS v FROM t"), (std::vector<std::string>{"id", "v"}));
  EXPECT_EQ(columns("SELECT id, (SELECT max(s) FROM u) FROM t"), (std::vector<std::string>{"id", written}));
  EXPECT_EQ(columns("SELECT (SELECT max(s) FROM u) AS v"), (std::vector<std::string>{"v"}));
  EXPECT_EQ(columns("SELECT (SELECT max(s) FROM u)"), (std::vector<std::string>{written}));
  EXPECT_EQ(columns("SELECT t.id, (SELECT max(s) FROM u) FROM t JOIN u ON t.id = u.id"),
            (std::vector<std::string>{"t.id", written}));
  EXPECT_EQ(rows("SELECT (SELECT max(s) FROM u) AS v FROM t WHERE id = 1"), "Text(\"c\")\n");
}

TEST_F(SubquerySourceConn, JoinConditionOrderByAndValuesSubqueriesAreReplaced) {
  // The IN set takes u.s's collation (BINARY): 'a' and 'B' of NOCASE t.n
  // still compare under t.n's own collation, which the operand carries.
  EXPECT_EQ(rows("SELECT t.id, u.id FROM t JOIN u ON t.id = u.id AND t.n IN (SELECT s FROM u) ORDER BY t.id"),
            "Integer(1) Integer(1)\nInteger(2) Integer(2)\n");
  EXPECT_EQ(rows("SELECT t.id FROM t JOIN u ON t.id = u.id AND t.b IN (SELECT s FROM u) ORDER BY t.id"), "");
  EXPECT_EQ(rows("SELECT t.id FROM t JOIN u ON u.s IN (SELECT s FROM u WHERE s = t.b)"),
            "error: " + SqlError::unsupported("a subquery in a JOIN condition that reads a joined row").text());
  EXPECT_EQ(rows("SELECT id FROM t ORDER BY (SELECT count(*) FROM u) - id"), "Integer(2)\nInteger(1)\n");
  // A subquery of an INSERT's VALUES runs the same way.
  ok("INSERT INTO u VALUES (4, (SELECT max(b) FROM t))");
  EXPECT_EQ(rows("SELECT s FROM u WHERE id = 4"), "Text(\"q\")\n");
}

TEST_F(SubquerySourceConn, ValueSetsCompareUnderTheSubqueryOutputCollation) {
  ok("CREATE TABLE one (c TEXT COLLATE NOCASE PRIMARY KEY)");
  ok("INSERT INTO one VALUES ('A')");
  struct Case {
    const char* sql;
    const char* expected;
  };
  // However the NOCASE column reaches the output (named, through *, through
  // a CTE), a literal operand without a collation of its own compares under it.
  const Case cases[] = {
      {"SELECT 'a' IN (SELECT c FROM one)", "Boolean(true)\n"},
      {"SELECT 'a' IN (SELECT * FROM one)", "Boolean(true)\n"},
      {"WITH k AS (SELECT c FROM one) SELECT 'a' IN (SELECT c FROM k), 'a' = ANY (SELECT c FROM k)",
       "Boolean(true) Boolean(true)\n"},
      {"SELECT 'a' IN (SELECT c COLLATE BINARY FROM one)", "Boolean(false)\n"},
      {"SELECT 'a' IN (SELECT s FROM u)", "Boolean(false)\n"},
  };
  for (const Case& c : cases) EXPECT_EQ(rows(c.sql), c.expected) << c.sql;
  // The same for a subquery in an INSERT's VALUES.
  ok("INSERT INTO u VALUES (7, CASE WHEN 'a' IN (SELECT c FROM one) THEN 'yes' ELSE 'no' END)");
  EXPECT_EQ(rows("SELECT s FROM u WHERE id = 7"), "Text(\"yes\")\n");
}

}  // namespace
}  // namespace quorvel::sql
