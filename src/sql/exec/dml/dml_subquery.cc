#include "sql/exec/dml/dml_subquery.h"

#include "sql/exec/scan/pipeline_eval.h"
#include "sql/exec/subquery/subquery.h"
#include "sql/exec/subquery/subquery_source.h"
#include "sql/session/statement_context.h"

namespace quorvel::sql {

SqlStatus materialize_subqueries(StatementContext& ctx, Expr& e) {
  const DispatcherQueryCallback run(ctx);
  if (!expr_defers_subqueries(e)) return materialize_uncorrelated_subqueries_in_place(e, run);
  // A subquery under CASE or COALESCE runs only when its branch is taken: the
  // expression is evaluated now, answering its subqueries on demand.
  CorrelatedApply apply(ctx);
  bool bound = false;
  if (auto st = bind_expression_subqueries(ctx, e, SourceScope{}, apply, bound, run); !st) return st;
  auto v = eval_constant(e, RowEvalEnv{ctx.params, ctx.cancel, &apply});
  if (!v) return std::unexpected(std::move(v.error()));
  e = Expr::Literal{std::move(*v)};
  return {};
}

}  // namespace quorvel::sql
