#pragma once
// UNION, INTERSECT and EXCEPT (with or without ALL) of two query results,
// then the compound's own ORDER BY, OFFSET and LIMIT.
#include <span>

#include "core/cancel.h"
#include "sql/parser/expr.h"
#include "sql/session/result.h"
#include "sql/values/schema_objects.h"
#include "sql/values/sql_error.h"

namespace quorvel::sql {

struct StatementContext;

// Combines `left` and `right` (owned from here on) under the compound's
// operator. Rows compare under `collations` (one per column; missing ones
// are BINARY); the result carries the left operand's column names. The
// ORDER BY names the output columns by `named` (their name fields, one per
// column) when given, else by the result's names whole.
SqlResult<QueryResult> execute_set_operation(const CompoundSelect& compound, QueryResult left, QueryResult right,
                                             std::span<const Collation> collations, std::span<const Value> params,
                                             const core::CancelToken* cancel,
                                             std::span<const ColumnSpec> named = {});

}  // namespace quorvel::sql
