#pragma once
// Helpers of the evaluator tests: parse an expression, evaluate it over an
// optional row, and show the result as one comparable string.
#include <gtest/gtest.h>

#include <string>
#include <string_view>
#include <vector>

#include "sql/catalog/stored_expr.h"
#include "sql/eval/eval.h"
#include "sql/json/json_sql.h"

namespace quorvel::sql::testing {

// A row shape with its values.
struct TestRow {
  std::vector<std::string> names;
  std::vector<Collation> collations;
  std::vector<Value> values;
  ColumnMap map() const { return ColumnMap::from_names(names, collations); }
};

inline Expr parse(std::string_view sql) {
  auto e = parse_expr_text(sql);
  EXPECT_TRUE(e.has_value()) << sql << ": " << (e ? "" : e.error().text());
  return e ? std::move(*e) : Expr(Expr::Literal{});
}

// "Integer(3)", "Null", or "error: <display text>".
inline std::string show(const SqlResult<Value>& r) {
  if (!r) return "error: " + r.error().text();
  return r->debug();
}

inline SqlResult<Value> eval_sql(std::string_view sql, const TestRow& row = {},
                                 std::span<const Value> params = {}) {
  register_json_support();
  const Expr e = parse(sql);
  const ColumnMap map = row.map();
  EvalContext ctx;
  ctx.row = row.values;
  ctx.columns = &map;
  ctx.params = params;
  return eval_expr(e, ctx);
}

inline std::string run(std::string_view sql, const TestRow& row = {}) { return show(eval_sql(sql, row)); }

struct Case {
  const char* sql;
  const char* expected;
};

// Every case of a table, each failure naming its expression.
inline void expect_cases(std::span<const Case> cases, const TestRow& row = {}) {
  for (const Case& c : cases) EXPECT_EQ(run(c.sql, row), c.expected) << c.sql;
}

}  // namespace quorvel::sql::testing
