#pragma once
// Approximate vector top-k of a SELECT through the column's ANN index: the
// index's hits and the rows appended after its build, ranked together by
// exact distance. Rows whose distance is NULL (a NULL vector, or a zero one
// under cosine) rank first, or last under NULLS LAST, in id order, as in the
// full ordering, so that the answer is a prefix of it.
#include <optional>

#include "sql/exec/scan/ann_topk.h"
#include "sql/parser/expr.h"
#include "sql/session/result.h"
#include "sql/session/statement_context.h"
#include "sql/values/schema.h"

namespace quorvel::vector {

// Tail rows a cached index tolerates before it is rebuilt: min(2048, n / 4).
bool ann_tail_overflows(std::uint64_t tail_rows, std::uint64_t indexed_rows) noexcept;

// Runs the plan; none when it declines (inside the write transaction, or a
// query vector the engine cannot take, a zero cosine query).
sql::SqlResult<std::optional<sql::QueryResult>> execute_ann_topk(sql::StatementContext& ctx,
                                                                 const sql::SelectStmt& stmt,
                                                                 const sql::TableSchema& table,
                                                                 const sql::AnnTopKPlan& plan);

}  // namespace quorvel::vector
