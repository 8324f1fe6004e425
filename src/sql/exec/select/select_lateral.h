#pragma once
// SELECTs whose joins hold LATERAL derived tables: sources are joined left
// to right. A LATERAL query over one table tied to the sources before it by
// equalities only runs once and is probed by hash per joined row (its ORDER
// BY, OFFSET and LIMIT applied per row); any other runs once when it does not
// refer to those sources, else once per joined row with that row's values in
// place of its references to them. The rest of the SELECT, with its
// subqueries, then runs over the joined rows.
#include <optional>

#include "sql/exec/scan/pipeline_eval.h"
#include "sql/exec/scan/row_source.h"
#include "sql/exec/select/from_source.h"
#include "sql/parser/expr.h"
#include "sql/session/result.h"

namespace quorvel::sql {

struct StatementContext;

struct JoinSource;

bool has_lateral_join(const SelectStmt& stmt);

// An ON condition that is one `=` between a column of the sources on the
// left and a column of the joined source: the left row's slot, the joined
// source's column index and the collation of the operand written first.
struct JoinEquiKey {
  std::size_t left_slot = 0;
  std::size_t right_column = 0;
  Collation collation = Collation::Binary;
};
std::optional<JoinEquiKey> join_equi_key(const Expr& on, const SourceScope& left, const JoinSource& right);

SqlResult<QueryResult> execute_lateral_select(StatementContext& ctx, const SelectStmt& stmt, const ReadSource& read,
                                              const RowEvalEnv& env);

}  // namespace quorvel::sql
