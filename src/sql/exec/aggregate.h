#pragma once
// Grouping and aggregates over materialised rows: groups from GROUP BY keys,
// aggregates computed per group and substituted as literals, HAVING (with
// SELECT-list aliases), then DISTINCT, ORDER BY, OFFSET and LIMIT.
#include <span>
#include <vector>

#include "sql/exec/pipeline.h"

namespace quorvel::sql {

SqlResult<SelectOutput> execute_grouped_select(const PipelineContext& ctx, RowTable rows);

// The GROUP BY key expressions: names, SELECT-list aliases and 1-based positions resolved.
SqlResult<std::vector<Expr>> resolve_group_by_keys(std::span<const Expr> group_by,
                                                   std::span<const ProjectionItem> items, const ColumnMap& input_map);

// Groups in ascending key order, each the indexes of its rows in input order.
// No keys: one group holding every row (an empty group for no rows).
SqlResult<std::vector<std::vector<std::size_t>>> group_rows_by_keys(const RowTable& rows, std::span<const Expr> keys,
                                                                    const ColumnMap& input_map, const RowEvalEnv& env);

// One aggregate call over the rows of a group.
SqlResult<Value> compute_aggregate(const Expr::Function& call, const RowTable& rows, std::span<const std::size_t> group,
                                   const ColumnMap& input_map, const RowEvalEnv& env);

}  // namespace quorvel::sql
