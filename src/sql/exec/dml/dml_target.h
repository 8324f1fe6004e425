#pragma once
// The rows an UPDATE or DELETE targets: read through the write transaction
// along the planner's access path for the WHERE clause (which only narrows
// the search), then filtered by the whole WHERE clause.
#include <span>
#include <vector>

#include "core/cancel.h"
#include "sql/exec/dml/dml_rows.h"
#include "sql/parser/expr.h"
#include "sql/values/schema.h"
#include "sql/values/sql_error.h"
#include "txn/write_txn.h"

namespace quorvel::sql {

struct TargetRows {
  std::vector<KeyedRow> rows;
  bool where_applied = false;  // the scan already kept only matching rows
};

// Every row the access path reaches (all rows without WHERE), in key order
// (index order for an index scan), each with its stored key.
SqlResult<TargetRows> collect_dml_target_rows(txn::WriteTxn& txn, const TableSchema& table, const Expr* where,
                                              std::span<const Value> params);

// Keeps the rows whose WHERE value is true (NULL, FALSE and 0 drop a row).
SqlStatus filter_target_rows(std::vector<KeyedRow>& rows, const Expr* where, const TableSchema& table,
                             const core::CancelToken* cancel);

}  // namespace quorvel::sql

namespace quorvel::sql {

struct StatementContext;

// Targets whose WHERE clause or SET expressions hold subqueries: one SELECT
// over the table (named as the statement writes it, so subqueries see the
// target row under that name) returns each matching row's primary key and
// the values of `exprs`; the rows are then read by key. All of this happens
// before the first write, so subqueries see the table as it was.
struct QueriedTargets {
  std::vector<KeyedRow> rows;
  RowTable values;  // per row, one value per expression
};
SqlResult<QueriedTargets> collect_targets_by_query(StatementContext& ctx, const TableSchema& table,
                                                   std::string_view name, const Expr* where,
                                                   std::span<const Expr* const> exprs);

}  // namespace quorvel::sql
