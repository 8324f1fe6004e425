#include "sql/exec/dml_subquery.h"

#include "sql/exec/pipeline_walk.h"
#include "sql/exec/select.h"
#include "sql/session/statement_context.h"

namespace quorvel::sql {

namespace {

SqlResult<QueryResult> run_subquery(StatementContext& ctx, const SelectStmt& stmt) {
  SelectQuery q;
  q.body.node = Box<SelectStmt>(stmt);
  return execute_select_query(ctx, q);
}

// The rows of a subquery that must give one column.
SqlResult<QueryResult> run_one_column(StatementContext& ctx, const SelectStmt& stmt) {
  auto r = run_subquery(ctx, stmt);
  if (!r) return r;
  if (r->columns.size() != 1) return sql_fail(SqlError::subquery_multiple_columns());
  return r;
}

}  // namespace

SqlStatus materialize_subqueries(StatementContext& ctx, Expr& e) {
  SqlStatus status;
  for_each_child_expr(e, [&](Expr& child) {
    if (status) status = materialize_subqueries(ctx, child);
  });
  if (!status) return status;

  if (auto* sq = e.get_if<Expr::ScalarSubquery>()) {
    auto r = run_one_column(ctx, *sq->subquery);
    if (!r) return std::unexpected(std::move(r.error()));
    if (r->rows.size() > 1) return sql_fail(SqlError::subquery_multiple_rows());
    e = Expr::Literal{r->rows.empty() ? Value() : std::move(r->rows[0][0])};
  } else if (auto* ex = e.get_if<Expr::Exists>()) {
    auto r = run_subquery(ctx, *ex->subquery);
    if (!r) return std::unexpected(std::move(r.error()));
    e = Expr::Literal{Value::boolean(r->rows.empty() == ex->negated)};
  } else if (auto* in = e.get_if<Expr::InSubquery>()) {
    auto r = run_one_column(ctx, *in->subquery);
    if (!r) return std::unexpected(std::move(r.error()));
    Expr::InSet set;
    for (Row& row : r->rows) {
      if (row[0].is_null()) {
        set.has_null = true;
        continue;
      }
      set.families.bits |= ConversionFamilies::of(row[0].kind()).bits;
      set.values.insert(std::move(row[0]));
    }
    set.expr = std::move(in->expr);
    set.negated = in->negated;
    e = std::move(set);
  } else if (auto* qu = e.get_if<Expr::Quantified>(); qu && qu->right.kind == QuantifiedOperand::Kind::Subquery) {
    auto r = run_one_column(ctx, *qu->right.subquery);
    if (!r) return std::unexpected(std::move(r.error()));
    std::vector<Value> values;
    values.reserve(r->rows.size());
    for (Row& row : r->rows) values.push_back(std::move(row[0]));
    qu->right.kind = QuantifiedOperand::Kind::Array;
    qu->right.subquery.reset();
    qu->right.array = Box<Expr>(Expr(Expr::Literal{Value::array(std::move(values))}));
  }
  return {};
}

}  // namespace quorvel::sql
