/*
 * Prepares the generated-column plan and the access path for one single-table SELECT, then hands
 * both to the snapshot scan or the write-transaction scan.
 */
#include "sql/exec/scan/row_source.h"

#include "sql/exec/plan/planner.h"
#include "txn/read_txn.h"

namespace quorvel::sql {

SqlResult<ScanResult> collect_single_table_rows(const ReadSource& source, const TableSchema& table,
                                                const SelectStmt& stmt, std::optional<std::uint64_t> row_limit,
                                                std::span<const Value> params, std::optional<AccessPath> planned) {
  // Keeps the snapshot's token held for the whole call, because `cancel` below is only a raw
  // pointer. A token set directly in the source wins.
  core::CancelTokenPtr hold = source.snapshot ? source.snapshot->cancel : nullptr;
  const core::CancelToken* cancel = source.cancel ? source.cancel : hold.get();
  const Expr* where = stmt.where_clause ? stmt.where_clause.get() : nullptr;
  auto plan = build_generated_columns_plan(table, where, cancel);
  if (!plan) return std::unexpected(plan.error());
  // Points into `plan`, so `plan` must stay alive until the scan returns; null when no plan was
  // built.
  const ScanFilter* sf = *plan ? &**plan : nullptr;
  // Inside the write transaction no inverted-index path is planned.
  AccessPath path = planned ? std::move(*planned) : plan_access_path(table, where, source.snapshot != nullptr, params);
  if (source.snapshot) return scan_table(*source.snapshot, table, where, row_limit, std::move(path), sf, params);
  return scan_table_in_write_txn(*source.write_txn, table, where, row_limit, std::move(path), sf, params, cancel);
}

}  // namespace quorvel::sql
