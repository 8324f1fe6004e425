#pragma once
// SELECTs whose joins hold LATERAL derived tables: sources are joined left
// to right. A LATERAL query over one table tied to the sources before it by
// equalities only runs once and is probed by hash per joined row (its ORDER
// BY, OFFSET and LIMIT applied per row); any other runs once when it does not
// refer to those sources, else once per joined row with that row's values in
// place of its references to them. The rest of the SELECT, with its
// subqueries, then runs over the joined rows.
#include "sql/exec/pipeline_eval.h"
#include "sql/exec/row_source.h"
#include "sql/parser/expr.h"
#include "sql/session/result.h"

namespace quorvel::sql {

struct StatementContext;

bool has_lateral_join(const SelectStmt& stmt);

SqlResult<QueryResult> execute_lateral_select(StatementContext& ctx, const SelectStmt& stmt, const ReadSource& read,
                                              const RowEvalEnv& env);

}  // namespace quorvel::sql
