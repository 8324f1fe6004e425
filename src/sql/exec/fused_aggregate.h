#pragma once
// Fused single-table aggregation: COUNT, SUM, AVG, MIN and MAX (optionally
// grouped by one INTEGER column) folded straight from the table's leaf pages
// in a read snapshot, without building the rows; large tables are folded in
// shards of 32 leaves on the oneTBB pool and merged in shard order, so the
// result does not depend on the thread count. COUNT(*) of a whole table is
// read from the catalog.
#include <optional>

#include "sql/parser/expr.h"
#include "sql/session/result.h"
#include "sql/values/schema.h"
#include "sql/values/sql_error.h"

namespace quorvel::txn {
class ReadTxn;
}

namespace quorvel::sql {

// None when the statement is not a whole-table SELECT COUNT(*).
SqlResult<std::optional<QueryResult>> count_rows_from_catalog(const SelectStmt& stmt, txn::ReadTxn& snapshot,
                                                              const TableSchema& table,
                                                              std::span<const Value> params);

// None when the statement is not of a fused shape (no WHERE, or a WHERE that
// is one column comparison or BETWEEN tested on the stored bytes), or when a stored value is
// one the fused fold leaves to the general pipeline (it then gives the result
// and the errors). `parallel` false folds every shard on the calling thread.
SqlResult<std::optional<QueryResult>> try_fused_aggregate(const SelectStmt& stmt, txn::ReadTxn& snapshot,
                                                          const TableSchema& table, std::span<const Value> params,
                                                          bool parallel = true);

}  // namespace quorvel::sql
