#pragma once
// Subqueries of expressions that have no outer row (the VALUES rows of an
// INSERT): each is run once inside the statement's transaction and replaced
// by its result, so the expression then evaluates without subqueries.
#include "sql/parser/expr.h"
#include "sql/values/sql_error.h"

namespace quorvel::sql {

struct StatementContext;

// Replaces, innermost first: a scalar subquery by its value (NULL without a
// row; SubqueryMultipleRows, SubqueryMultipleColumns), EXISTS by a boolean,
// IN (subquery) by a value set, a quantified comparison over a subquery by
// the array of its values; each subquery runs through the statement's
// dispatcher (materialize_uncorrelated_subqueries_in_place). An expression
// with a subquery under CASE or COALESCE is evaluated whole instead, running
// only the subqueries its taken branches reach, and becomes its value.
SqlStatus materialize_subqueries(StatementContext& ctx, Expr& e);

}  // namespace quorvel::sql
