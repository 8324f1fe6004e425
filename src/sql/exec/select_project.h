#pragma once
// SELECT-list evaluation over filtered, ordered and limited rows: hands rows
// on untouched for `*` and identity lists, moves picked columns, or evaluates
// every item per row.
#include <span>

#include "sql/exec/pipeline.h"

namespace quorvel::sql {

SqlResult<SelectOutput> project_select_rows(std::span<const ColumnSpec> input, std::span<const ProjectionItem> items,
                                            RowTable rows, const RowEvalEnv& env);

}  // namespace quorvel::sql
