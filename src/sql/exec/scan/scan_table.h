#pragma once
// The read-side row source of single-table reads: runs one access path over
// one table in a read snapshot, charging the read budget, polling the cancel
// flag, decoding and filtering each entry, and stopping at a row limit.
#include <cstdint>
#include <optional>

#include "sql/exec/plan/access_path.h"
#include "sql/exec/scan/scan_filter.h"
#include "sql/values/row_table.h"
#include "sql/values/schema.h"

namespace quorvel::txn {
class ReadTxn;
class WriteTxn;
}  // namespace quorvel::txn

namespace quorvel::sql {

struct ScanResult {
  RowTable rows;  // one value per table column, schema order
  // True when the rows are already filtered by the WHERE clause.
  bool where_applied = false;
};

// `params` are the statement's parameters (bound `$N` operands of the WHERE).
SqlResult<ScanResult> scan_table(txn::ReadTxn& snapshot, const TableSchema& table, const Expr* where,
                                 std::optional<std::uint64_t> limit, AccessPath path, const ScanFilter* scan_filter,
                                 std::span<const Value> params);

// The same paths read through the write transaction, which sees its own
// uncommitted rows.
SqlResult<ScanResult> scan_table_in_write_txn(txn::WriteTxn& txn, const TableSchema& table, const Expr* where,
                                              std::optional<std::uint64_t> limit, AccessPath path,
                                              const ScanFilter* scan_filter, std::span<const Value> params,
                                              const core::CancelToken* cancel);

}  // namespace quorvel::sql
