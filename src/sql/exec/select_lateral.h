#pragma once
// SELECTs whose joins hold LATERAL derived tables: sources are joined left
// to right; a LATERAL query is run once when it does not refer to the
// sources before it, else once per joined row with that row's values in
// place of its qualified outer references. The rest of the SELECT then runs
// over the joined rows.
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
