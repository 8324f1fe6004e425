#pragma once
// SELECTs with window calls: the calls of the select list are evaluated over
// the (filtered, or grouped) rows and appended as extra columns, then the
// ordinary pipeline finishes the statement (ORDER BY, DISTINCT, LIMIT) over
// the extended rows, whose order it alone decides.
#include <cstddef>
#include <optional>
#include <string>
#include <vector>

#include "sql/exec/scan/pipeline.h"
#include "sql/exec/window/window_frame.h"

namespace quorvel::sql {

// Entry from the row pipeline when a select item holds a window call.
SqlResult<SelectOutput> evaluate_window_select(const PipelineContext& ctx, RowTable rows);

// A window call in a GROUP BY key: "window functions in GROUP BY", whatever
// the select list holds.
SqlStatus refuse_window_in_group_by(const SelectStmt& stmt);

// A copy of one select-item expression with its window calls replaced by
// input slots next_slot, next_slot + 1, ...; the calls are appended to `calls`.
Expr rewrite_window_calls(const Expr& e, std::size_t& next_slot, std::vector<WindowCall>& calls,
                          const ColumnMap& map);

// The output name a rewritten item keeps: its alias, else the SQL text as
// written when the rewrite changed it.
std::optional<std::string> preserved_output_name(const std::optional<std::string>& alias, const Expr& written,
                                                 const Expr& rewritten);

}  // namespace quorvel::sql
