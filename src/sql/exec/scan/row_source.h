#pragma once
// The rows of a single-table SELECT that no fused operator takes: decoding
// plan and access path prepared for the statement, then the table scan.
#include <cstdint>
#include <optional>
#include <span>

#include "sql/exec/scan/scan_table.h"

namespace quorvel::sql {

// Exactly one of the two is set: a read snapshot, or the write transaction.
struct ReadSource {
  txn::ReadTxn* snapshot = nullptr;
  txn::WriteTxn* write_txn = nullptr;
  const core::CancelToken* cancel = nullptr;
};

// `path`, when given, is the access path already planned for the statement's
// WHERE (inverted-index paths only with a read snapshot); else it is planned here.
SqlResult<ScanResult> collect_single_table_rows(const ReadSource& source, const TableSchema& table,
                                                const SelectStmt& stmt, std::optional<std::uint64_t> row_limit,
                                                std::span<const Value> params,
                                                std::optional<AccessPath> path = std::nullopt);

}  // namespace quorvel::sql
