#pragma once
// The plain projection scan: SELECT of `*` and bare columns of one table,
// with no WHERE or one pushed-down column comparison, and no grouping,
// ordering, DISTINCT or LIMIT. Only the selected columns are decoded, each
// straight into its output row; large tables are read in shards on the
// oneTBB pool and the shards' rows concatenated in key order.
#include <optional>

#include "sql/parser/expr.h"
#include "sql/session/result.h"
#include "sql/values/schema.h"
#include "sql/values/sql_error.h"

namespace quorvel::txn {
class ReadTxn;
class WriteTxn;
}  // namespace quorvel::txn

namespace quorvel::sql {

// None when the statement is not of that shape.
SqlResult<std::optional<QueryResult>> try_projection_scan(const SelectStmt& stmt, txn::ReadTxn& snapshot,
                                                          const TableSchema& table, std::span<const Value> params,
                                                          bool parallel = true);
// The same through the write transaction, in one pass on the calling thread.
SqlResult<std::optional<QueryResult>> projection_scan_in_write_txn(const SelectStmt& stmt, txn::WriteTxn& txn,
                                                                   const TableSchema& table,
                                                                   std::span<const Value> params);

}  // namespace quorvel::sql
