// ORDER BY key rows and GROUP BY item resolution, driven with parsed
// statements over small hand-built rows.
#include <gtest/gtest.h>

#include "sql/exec/scan/pipeline.h"
#include "sql/exec/select/aggregate.h"
#include "sql/exec/select/select_project.h"
#include "sql/parser/parse.h"

namespace quorvel::sql {
namespace {

// The SELECT body of `sql`, kept alive by the fixture.
class OrderKeys : public ::testing::Test {
 protected:
  const SelectStmt& select(std::string_view sql) {
    auto st = parse_statement(sql, false);
    EXPECT_TRUE(st) << sql;
    stmts_.push_back(std::move(*st));
    const auto* q = stmts_.back().get_if<Statement::Select>();
    return *std::get<Box<SelectStmt>>(q->query->body.node);
  }
  static std::vector<ColumnSpec> columns(std::initializer_list<const char*> names) {
    std::vector<ColumnSpec> out;
    for (const char* n : names) {
      ColumnSpec c;
      c.name = n;
      out.push_back(std::move(c));
    }
    return out;
  }
  static RowTable ints(std::size_t width, std::initializer_list<std::int64_t> values) {
    RowTable t(width);
    auto it = values.begin();
    while (it != values.end()) {
      auto r = t.append_row();
      for (std::size_t c = 0; c < width; ++c) r[c] = Value::integer(*it++);
    }
    return t;
  }

 private:
  std::vector<Statement> stmts_;
};

TEST_F(OrderKeys, OutputKeysFilledOnlyWhereBothListsHaveRows) {
  // ORDER BY a + 1, 2: the first key from the input, the second a placeholder.
  const SelectStmt& s = select("SELECT a, b FROM t ORDER BY a + 1, 2");
  auto in = columns({"a", "b"});
  auto keys = evaluate_input_order_keys(ints(2, {5, 50, 6, 60, 7, 70}), in, s.order_by, {});
  ASSERT_TRUE(keys);
  ASSERT_EQ(keys->size(), 3u);
  EXPECT_EQ((*keys)[2][0], Value::integer(8));
  EXPECT_TRUE((*keys)[2][1].is_null());

  // Two output rows for three key rows, the second output row too short.
  RowTable out(2);
  auto r0 = out.append_row();
  r0[0] = Value::integer(1);
  r0[1] = Value::integer(10);
  out.append_row()[0] = Value::integer(2);
  RowTable narrow(1);
  narrow.append_row(out[0].first(1));
  narrow.append_row(out[1].first(1));
  ASSERT_TRUE(fill_output_order_keys(*keys, narrow, s.order_by, columns({"a", "b"}), nullptr));
  EXPECT_TRUE((*keys)[0][1].is_null());  // the row has no value at position 1
  ASSERT_TRUE(fill_output_order_keys(*keys, out, s.order_by, columns({"a", "b"}), nullptr));
  EXPECT_EQ((*keys)[0][1], Value::integer(10));
  EXPECT_EQ((*keys)[0][0], Value::integer(6));  // first-phase key kept
  EXPECT_TRUE((*keys)[2][1].is_null());         // no output row: untouched

  // An ordinal beyond the output fails before any key changes.
  auto f = fill_output_order_keys(*keys, out, s.order_by, columns({"a"}), nullptr);
  ASSERT_FALSE(f);
  EXPECT_EQ(f.error().text(), "invalid value: ORDER BY position 2 out of range");
  EXPECT_EQ((*keys)[0][1], Value::integer(10));
}

TEST_F(OrderKeys, KeysOnRowsResolveOutputReferencesAgainstTheRow) {
  // One-phase keys: an output name and an ordinal read from the row itself,
  // an expression evaluated with the statement's parameters.
  const SelectStmt& s = select("SELECT a AS x, b FROM t ORDER BY X, 2 DESC, $1 * a");
  auto cols = columns({"x", "b"});
  const ColumnMap map = ColumnMap::build(columns({"x", "b", "a"}));
  const Value params[] = {Value::integer(3)};
  RowEvalEnv env;
  env.params = params;
  RowTable rows(3);
  auto r = rows.append_row();
  r[0] = Value::integer(4);
  r[1] = Value::integer(9);
  r[2] = Value::integer(2);
  auto keys = evaluate_order_keys_with_params(rows, s.order_by, map, env);
  ASSERT_TRUE(keys) << keys.error().text();
  EXPECT_EQ((*keys)[0][0], Value::integer(4));
  EXPECT_EQ((*keys)[0][1], Value::integer(9));
  EXPECT_EQ((*keys)[0][2], Value::integer(6));

  // Rows narrower than the reference: an ordinal out of range, a name whose
  // column lies beyond the row.
  RowTable narrow(1);
  narrow.append_row()[0] = Value::integer(1);
  const ColumnMap wide = ColumnMap::build(cols);
  auto by_ordinal = evaluate_order_keys_with_params(narrow, std::span(s.order_by).subspan(1, 1), wide, env);
  ASSERT_FALSE(by_ordinal);
  EXPECT_EQ(by_ordinal.error().text(), "invalid value: ORDER BY position 2 out of range");
  const SelectStmt& named = select("SELECT a AS b FROM t ORDER BY B");
  auto by_name = evaluate_order_keys_with_params(narrow, named.order_by, wide, env);
  ASSERT_FALSE(by_name);
  EXPECT_EQ(by_name.error().text(), "invalid value: ORDER BY column `b` is outside the row");
}

TEST_F(OrderKeys, KeyLoopsReadTheFlagAfterTheLastRow) {
  const SelectStmt& s = select("SELECT a FROM t ORDER BY a");
  core::CancelToken flag;
  flag.cancel();
  RowEvalEnv env;
  env.cancel = &flag;
  RowTable none(1);
  auto keys = evaluate_input_order_keys(none, columns({"a"}), s.order_by, env);
  ASSERT_FALSE(keys);
  EXPECT_EQ(keys.error().text(), "storage error: the operation was cancelled");
  RowTable empty_keys(1);
  EXPECT_FALSE(fill_output_order_keys(empty_keys, none, s.order_by, columns({"a"}), &flag));
}

TEST_F(OrderKeys, CollationsFollowTheOutputColumnOrTheExpression) {
  const SelectStmt& s = select("SELECT n AS m FROM t ORDER BY m, n, n COLLATE RTRIM, 1");
  auto in = columns({"n"});
  in[0].key_collation = Collation::NoCase;
  auto out = describe_output_columns(s.columns, in);
  auto colls = order_key_collations(s.order_by, in, out);
  ASSERT_TRUE(colls);
  EXPECT_EQ(*colls, (std::vector<Collation>{Collation::NoCase, Collation::NoCase, Collation::Rtrim, Collation::NoCase}));
  const SelectStmt& bad = select("SELECT n FROM t ORDER BY 2");
  auto err = order_key_collations(bad.order_by, in, out);
  ASSERT_FALSE(err);
  EXPECT_EQ(err.error().text(), "invalid value: ORDER BY position 2 out of range");
}

TEST_F(OrderKeys, GroupByItemsResolveColumnsAliasesAndPositions) {
  const ColumnMap map = ColumnMap::build(columns({"x", "y"}));
  struct Case {
    const char* sql;
    const char* expected;  // the grouping expression's SQL, or the error text
  };
  const Case cases[] = {
      {"SELECT y + 1 AS x FROM t GROUP BY x", "x"},  // the source column wins over the alias
      {"SELECT y + 1 AS z FROM t GROUP BY Z", "y + 1"},
      {"SELECT y + 1 AS z FROM t GROUP BY w", "w"},
      {"SELECT x, y * 2 FROM t GROUP BY 2", "y * 2"},
      {"SELECT * FROM t GROUP BY 1", "unsupported: GROUP BY position references SELECT *"},
      {"SELECT x FROM t GROUP BY 0", "invalid value: GROUP BY position 0 out of range"},
      {"SELECT x, y FROM t GROUP BY 3", "invalid value: GROUP BY position 3 out of range"},
  };
  for (const Case& c : cases) {
    const SelectStmt& s = select(c.sql);
    auto e = resolve_group_by_expr(s.group_by[0], s.columns, map);
    EXPECT_EQ(e ? e->to_sql() : e.error().text(), c.expected) << c.sql;
  }
  // A text literal groups by the constant.
  const SelectStmt& s = select("SELECT x FROM t GROUP BY 'a'");
  auto e = resolve_group_by_expr(s.group_by[0], s.columns, map);
  ASSERT_TRUE(e);
  EXPECT_TRUE(e->is<Expr::Literal>());
}

TEST_F(OrderKeys, TopRowsThroughEachComparator) {
  // Rows (id, v, name NOCASE); LIMIT k keeps the first k rows of the order.
  auto cols = columns({"id", "v", "name"});
  cols[2].key_collation = Collation::NoCase;
  auto table = [] {
    RowTable t(3);
    const std::pair<Value, Value> data[] = {{Value::integer(3), Value::text("b")}, {Value(), Value::text("A")},
                                            {Value::integer(1), Value::text("a")}, {Value(), Value::text("B")},
                                            {Value::integer(2), Value()},          {Value::integer(1), Value::text("c")}};
    for (std::size_t i = 0; i < std::size(data); ++i) {
      auto r = t.append_row();
      r[0] = Value::integer(static_cast<std::int64_t>(i));
      r[1] = data[i].first;
      r[2] = data[i].second;
    }
    return t;
  };
  struct Case {
    const char* sql;
    std::size_t keep;
    const char* expected;  // kept ids, or the error text
  };
  const Case cases[] = {
      {"SELECT * FROM t ORDER BY v DESC", 3, "0 4 2"},  // NULLs last under DESC, ties in input order
      {"SELECT * FROM t ORDER BY v DESC NULLS FIRST", 3, "1 3 0"},
      {"SELECT * FROM t ORDER BY 2", 1, "1"},
      {"SELECT * FROM t ORDER BY name", 3, "4 1 2"},  // NOCASE: 'A' and 'a' tie
      {"SELECT * FROM t ORDER BY name DESC", 2, "5 0"},
      {"SELECT * FROM t ORDER BY name COLLATE BINARY", 3, "4 1 3"},
      {"SELECT * FROM t ORDER BY v + 0", 2, "1 3"},
      {"SELECT * FROM t ORDER BY 5", 1, "invalid value: ORDER BY position 5 out of range"},
  };
  core::CancelToken flag;
  for (const Case& c : cases) {
    const SelectStmt& s = select(c.sql);
    for (const core::CancelToken* cancel : std::vector<const core::CancelToken*>{nullptr, &flag}) {
      RowTable rows = table();
      RowEvalEnv env;
      env.cancel = cancel;
      auto r = select_top_rows(rows, s.order_by, cols, c.keep, env);
      std::string got;
      if (!r) {
        got = r.error().text();
        EXPECT_EQ(rows.size(), 6u);
      } else {
        EXPECT_EQ(rows.size(), c.keep);
        for (std::size_t i = 0; i < rows.size(); ++i) got += (i ? " " : "") + std::to_string(rows[i][0].as_integer());
      }
      EXPECT_EQ(got, c.expected) << c.sql << (cancel ? " with flag" : "");
    }
  }
  // With a parameter the keys are built; a set flag leaves the rows as they were.
  const SelectStmt& s = select("SELECT * FROM t ORDER BY $1 * v");
  const Value params[] = {Value::integer(-1)};
  RowEvalEnv env;
  env.params = params;
  RowTable rows = table();
  ASSERT_TRUE(select_top_rows(rows, s.order_by, cols, 4, env));
  EXPECT_EQ(rows[2][0], Value::integer(0));
  EXPECT_EQ(rows[3][0], Value::integer(4));
  flag.cancel();
  env.cancel = &flag;
  rows = table();
  auto r = select_top_rows(rows, select("SELECT * FROM t ORDER BY name").order_by, cols, 2, env);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().text(), "storage error: the operation was cancelled");
  EXPECT_EQ(rows[1][2], Value::text("A"));
}

TEST_F(OrderKeys, ProjectionSlotsMoveOrCutRows) {
  // Rows (a, b) carry a third, computed value past the source's two columns.
  auto cols = columns({"a", "b"});
  cols[1].position = 1;
  auto rows = [] { return ints(3, {1, 2, 9, 3, 4, 9}); };
  struct Case {
    const char* sql;
    const char* expected;
  };
  const Case cases[] = {
      {"SELECT * FROM t", "1 2 | 3 4"},  // cut to the source's width
      {"SELECT a, b FROM t", "1 2 | 3 4"},
      {"SELECT b, a FROM t", "2 1 | 4 3"},  // slots moved
      {"SELECT a, a FROM t", "1 1 | 3 3"},  // a slot twice: both items evaluated
      // With a literal the list is evaluated: references move their slots
      // out unless a slot is read twice or by a computed item.
      {"SELECT b, 7, a FROM t", "2 7 1 | 4 7 3"},
      {"SELECT a, 7, a FROM t", "1 7 1 | 3 7 3"},
      {"SELECT b, 7, b + 0 FROM t", "2 7 2 | 4 7 4"},
  };
  for (const Case& c : cases) {
    auto out = project_select_rows(cols, select(c.sql).columns, rows(), RowEvalEnv{});
    ASSERT_TRUE(out) << c.sql;
    std::string got;
    for (std::size_t r = 0; r < out->rows.size(); ++r) {
      if (r > 0) got += " | ";
      for (std::size_t i = 0; i < out->rows[r].size(); ++i) {
        got += (i ? " " : "") + std::to_string(out->rows[r][i].as_integer());
      }
    }
    EXPECT_EQ(got, c.expected) << c.sql;
  }
  // A set flag stops the cut; the rows keep their width.
  core::CancelToken flag;
  flag.cancel();
  RowTable t = rows();
  EXPECT_EQ(truncate_rows_to_width(t, 2, &flag).error().text(), "storage error: the operation was cancelled");
  EXPECT_EQ(t.width(), 3u);
  // A slot past the input row fails and leaves no value in the output.
  RowTable in = ints(2, {5, 6});
  std::vector<Value> dst(2);
  const std::size_t slots[] = {1, 2};
  auto r = project_row_slots(slots, in[0], dst);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().text(), "plan error: input slot 2 is outside the projection row");
  EXPECT_TRUE(dst[0].is_null());
}

TEST_F(OrderKeys, DistinctByHashKeyFoldsUnderOutputCollations) {
  // 'a', 'A', 'b', 'a' under NOCASE in column 0: the first of each survives,
  // and the key rows follow their rows.
  RowTable rows(1), keys(1);
  for (const char* s : {"a", "A", "b", "a"}) rows.append_row()[0] = Value::text(s);
  for (std::int64_t k : {0, 1, 2, 3}) keys.append_row()[0] = Value::integer(k);
  DistinctSet set({Collation::NoCase});
  ASSERT_TRUE(distinct_rows_by_hash_key(rows, set, &keys));
  ASSERT_EQ(rows.size(), 2u);
  EXPECT_EQ(rows[0][0], Value::text("a"));
  EXPECT_EQ(rows[1][0], Value::text("b"));
  EXPECT_EQ(keys[1][0], Value::integer(2));
  // Under BINARY 'a' and 'A' differ.
  RowTable bin(1);
  for (const char* s : {"a", "A", "a"}) bin.append_row()[0] = Value::text(s);
  DistinctSet binary({Collation::Binary});
  ASSERT_TRUE(distinct_rows_by_hash_key(bin, binary, nullptr));
  EXPECT_EQ(bin.size(), 2u);
}

}  // namespace
}  // namespace quorvel::sql
