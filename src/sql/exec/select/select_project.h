#pragma once
// SELECT-list evaluation over filtered, ordered and limited rows: hands rows
// on untouched for `*` and identity lists, moves picked columns, or evaluates
// every item per row.
#include <span>

#include "sql/exec/scan/pipeline.h"

namespace quorvel::sql {

// Cuts every row to its first `width` values when the rows are wider; the
// flag is read before the rows are touched and once more afterwards.
SqlStatus truncate_rows_to_width(RowTable& rows, std::size_t width, const core::CancelToken* cancel);

// Moves the values at `slots` (distinct input slots, in output order) out of
// `input` into `output` (one value per slot); a slot past the input row fails
// with a Plan error. The caller polls the cancel flag between rows.
SqlStatus project_row_slots(std::span<const std::size_t> slots, std::span<Value> input, std::span<Value> output);

SqlResult<SelectOutput> project_select_rows(std::span<const ColumnSpec> input, std::span<const ProjectionItem> items,
                                            RowTable rows, const RowEvalEnv& env);

}  // namespace quorvel::sql
