#pragma once
// The SELECT dispatcher: decides by fixed tests which executor answers a
// SELECT body, in the statement's read snapshot or its write transaction.
// Paths not built yet fail with Unsupported "... is not supported yet".
#include "sql/exec/scan/pipeline.h"
#include "sql/exec/select/from_source.h"
#include "sql/parser/expr.h"
#include "sql/session/result.h"
#include "sql/session/statement_context.h"

namespace quorvel::sql {

// One SELECT body. Inside the write transaction (the statement has no read
// snapshot) the same decision list runs with every row read through the
// transaction, so its own uncommitted changes are seen, and the single-table
// step offers the write-side fused operators (COUNT(*) from the current
// entry count, stream aggregate and group-by, exact vector top-k, top-k
// scan, projection) the statement with its uncorrelated subqueries bound.
SqlResult<QueryResult> execute_select(StatementContext& ctx, const SelectStmt& stmt);
// A whole query (the entry INSERT ... SELECT uses): rows with their column names.
SqlResult<QueryResult> execute_select_query(StatementContext& ctx, const SelectQuery& query);
// A SELECT without FROM: the pipeline over one row with no columns.
SqlResult<QueryResult> select_without_from(const SelectStmt& stmt, const RowEvalEnv& env);

// LIMIT + OFFSET when a single-table scan may stop early (no ORDER BY,
// grouping, aggregates, DISTINCT or window functions); none otherwise.
std::optional<std::uint64_t> scan_row_limit(const SelectStmt& stmt, const RowEvalEnv& env);

// GROUP BY, HAVING or an aggregate in the SELECT list.
bool select_is_grouped(const SelectStmt& s);

// Whether a subquery of the statement reads a column of the current row of
// `scope` (the row-level road); binding errors are returned.
SqlResult<bool> dispatch_correlated_select(StatementContext& ctx, const SelectStmt& stmt, const SourceScope& scope);

// A SELECT over one base table (no joins) whose subqueries read the outer
// row. Outer rows come through keyed IN / EXISTS probes when the WHERE
// compares with a keyed scalar subquery, else through the access path of the
// WHERE terms without a subquery; plain terms filter them before any
// subquery runs; keyed scalar subqueries of the select list are answered by
// lookup in their inner table read once; the rest runs row by row.
SqlResult<QueryResult> execute_correlated_table_select(StatementContext& ctx, const SelectStmt& stmt,
                                                       const TableSchema& table, const SourceScope& scope);

// Registers the SELECT handler with the session's dispatcher.
void register_select_handlers();

// The row pipeline over materialised rows of `columns`, as a QueryResult.
SqlResult<QueryResult> run_select_rows(const SelectStmt& stmt, std::span<const ColumnSpec> columns, RowTable rows,
                                       const RowEvalEnv& env, bool where_applied, bool rows_in_order = false);

// Output rows as a QueryResult.
QueryResult to_query_result(SelectOutput out);

}  // namespace quorvel::sql
