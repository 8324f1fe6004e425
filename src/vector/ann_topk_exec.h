#pragma once
// Approximate vector top-k of a SELECT through the column's ANN index: the
// index's hits and the rows appended after its build, ranked together by
// exact distance; NULL distances (NULL or zero-norm vectors) rank as
// +infinity, after every finite distance, as on the exact path.
#include <optional>

#include "sql/parser/expr.h"
#include "sql/session/result.h"
#include "sql/session/statement_context.h"
#include "sql/values/schema.h"

namespace quorvel::vector {

// Tail rows a cached index tolerates before it is rebuilt: min(2048, n / 4).
bool ann_tail_overflows(std::uint64_t tail_rows, std::uint64_t indexed_rows) noexcept;

// None when the statement or table is not of the ANN top-k shape.
sql::SqlResult<std::optional<sql::QueryResult>> execute_ann_topk(sql::StatementContext& ctx,
                                                                 const sql::SelectStmt& stmt,
                                                                 const sql::TableSchema& table);
// Whether execute_ann_topk takes the statement (the index's freshness aside).
bool ann_topk_applies(const sql::SelectStmt& stmt, const sql::TableSchema& table, std::span<const sql::Value> params);

}  // namespace quorvel::vector
