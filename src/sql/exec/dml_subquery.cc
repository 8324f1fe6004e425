/*
 * Replaces an expression's uncorrelated subqueries in place, running them through the statement's
 * own dispatcher.
 */
#include "sql/exec/dml_subquery.h"

#include "sql/exec/subquery_source.h"
#include "sql/session/statement_context.h"

namespace quorvel::sql {

SqlStatus materialize_subqueries(StatementContext& ctx, Expr& e) {
  return materialize_uncorrelated_subqueries_in_place(e, DispatcherQueryCallback(ctx));
}

}  // namespace quorvel::sql
