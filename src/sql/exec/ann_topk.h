#pragma once
// Where the SELECT dispatcher reaches the approximate vector top-k operator.
// The operator lives in the vector layer above this one, which fills the
// hook table when it is registered; until then the hook declines.
#include <optional>

#include "sql/parser/expr.h"
#include "sql/session/result.h"
#include "sql/session/statement_context.h"
#include "sql/values/schema.h"
#include "sql/values/sql_error.h"

namespace quorvel::sql {

struct AnnTopkHooks {
  // A single-table SELECT ordered by vector distance with LIMIT, answered
  // through the column's ANN index inside the statement's read snapshot;
  // none when the statement or the table is not of that shape.
  SqlResult<std::optional<QueryResult>> (*try_ann_topk)(StatementContext& ctx, const SelectStmt& stmt,
                                                        const TableSchema& table) = nullptr;
  // Whether the statement and the table are of that shape (EXPLAIN asks).
  bool (*ann_topk_applies)(const SelectStmt& stmt, const TableSchema& table, std::span<const Value> params) = nullptr;
};

void set_ann_topk_hooks(const AnnTopkHooks& hooks) noexcept;
const AnnTopkHooks& ann_topk_hooks() noexcept;

// The registered operator, or none when no vector layer is registered.
SqlResult<std::optional<QueryResult>> try_ann_topk(StatementContext& ctx, const SelectStmt& stmt,
                                                   const TableSchema& table);
// The registered shape test; false when no vector layer is registered.
bool ann_topk_applies(const SelectStmt& stmt, const TableSchema& table, std::span<const Value> params);

}  // namespace quorvel::sql
