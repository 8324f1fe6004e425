#pragma once
// Grouping and aggregates over materialised rows: groups from GROUP BY keys,
// aggregates computed per group and substituted as literals, HAVING (with
// SELECT-list aliases), then DISTINCT, ORDER BY, OFFSET and LIMIT.
#include <compare>
#include <span>
#include <utility>
#include <vector>

#include "sql/exec/scan/pipeline.h"

namespace quorvel::sql {

SqlResult<SelectOutput> execute_grouped_select(const PipelineContext& ctx, RowTable rows);

// The expression one GROUP BY item groups by: a source column as named, else
// a SELECT alias of that name; an INTEGER n the n-th SELECT item (1-based).
SqlResult<Expr> resolve_group_by_expr(const Expr& group_by, std::span<const ProjectionItem> items,
                                      const ColumnMap& input_map);
// The GROUP BY key expressions: names, SELECT-list aliases and 1-based positions resolved.
SqlResult<std::vector<Expr>> resolve_group_by_keys(std::span<const Expr> group_by,
                                                   std::span<const ProjectionItem> items, const ColumnMap& input_map);

// Groups in ascending key order, each the indexes of its rows in input order.
// No keys: one group holding every row (an empty group for no rows).
SqlResult<std::vector<std::vector<std::size_t>>> group_rows_by_keys(const RowTable& rows, std::span<const Expr> keys,
                                                                    const ColumnMap& input_map, const RowEvalEnv& env);

// One aggregate call (COUNT, SUM, AVG, MIN, MAX and the JSON aggregates,
// with DISTINCT and FILTER) over the rows of a group.
SqlResult<Value> evaluate_aggregate_call(const Expr::Function& call, const RowTable& rows,
                                         std::span<const std::size_t> group, const ColumnMap& input_map,
                                         const RowEvalEnv& env);
// A copy of `e` with every aggregate call outside subqueries and outside
// other aggregates' arguments replaced by its value over the group.
SqlResult<Expr> substitute_group_aggregates(const Expr& e, const RowTable& rows, std::span<const std::size_t> group,
                                            const ColumnMap& input_map, const RowEvalEnv& env);

// Inserts `v`; true when an equal value was already present (`v` dropped).
bool value_set_insert(ValueSet& set, Value v);
// Whether the first non-NULL value is an INTERVAL (false when none is).
SqlResult<bool> first_non_null_is_interval(std::span<const Value> vals, const core::CancelToken* cancel);
// A JSON or JSONB array of the values, in order.
SqlResult<Value> build_json_agg(std::span<const Value> vals, ValueKind type, const core::CancelToken* cancel);
// A JSON or JSONB object of the (key, value) pairs: NULL keys skipped, a
// later equal key replacing the earlier value.
SqlResult<Value> build_json_object_agg(std::span<const std::pair<Value, Value>> pairs, ValueKind type,
                                       const core::CancelToken* cancel);

}  // namespace quorvel::sql
