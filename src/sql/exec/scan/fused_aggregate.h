#pragma once
// Fused single-table aggregation: COUNT, SUM, AVG, MIN and MAX (optionally
// grouped by one INTEGER column) folded straight from the table's leaf pages
// in a read snapshot, without building the rows; large tables are folded in
// shards of 32 leaves on the oneTBB pool and merged in shard order, so the
// result does not depend on the thread count. COUNT(*) of a whole table is
// read from the catalog.
#include <optional>

#include "sql/exec/plan/access_path.h"
#include "sql/parser/expr.h"
#include "sql/session/result.h"
#include "sql/values/schema.h"
#include "sql/values/sql_error.h"

namespace quorvel::txn {
class ReadTxn;
class WriteTxn;
}  // namespace quorvel::txn

namespace quorvel::sql {

// None when the statement is not a whole-table SELECT COUNT(*).
SqlResult<std::optional<QueryResult>> count_rows_from_catalog(const SelectStmt& stmt, txn::ReadTxn& snapshot,
                                                              const TableSchema& table,
                                                              std::span<const Value> params);
// Whether count_rows_from_catalog answers the statement (EXPLAIN asks too).
bool catalog_count_applies(const SelectStmt& stmt, const TableSchema& table);
// Whether the statement is of a fused aggregate shape; the fold may still
// leave a stored value it does not take to the general pipeline.
bool fused_aggregate_applies(const SelectStmt& stmt, const TableSchema& table, std::span<const Value> params);

// None when the statement is not of a fused shape (no WHERE, or a WHERE that
// is one column comparison or BETWEEN tested on the stored bytes), or when a stored value is
// one the fused fold leaves to the general pipeline (it then gives the result
// and the errors). `parallel` false folds every shard on the calling thread.
SqlResult<std::optional<QueryResult>> try_fused_aggregate(const SelectStmt& stmt, txn::ReadTxn& snapshot,
                                                          const TableSchema& table, std::span<const Value> params,
                                                          bool parallel = true);

// A select list of COUNT(*) items over a WHERE that the bounds of an index
// path enforce whole: the entries of the index key range are counted without
// reading the table. None when the statement, the index or the path is not
// of that kind.
SqlResult<std::optional<QueryResult>> try_index_range_count(const SelectStmt& stmt, txn::ReadTxn& snapshot,
                                                            const TableSchema& table, const AccessPath& path,
                                                            std::span<const Value> params);

// The same inside the write transaction, which sees its own uncommitted rows:
// COUNT(*) from the transaction's current entry count, and the folds in one
// pass through the transaction on the calling thread (STREAM AGGREGATE
// without GROUP BY, STREAM GROUP BY with it; each declines the other shape).
SqlResult<std::optional<QueryResult>> count_star_in_write_txn(const SelectStmt& stmt, txn::WriteTxn& txn,
                                                              const TableSchema& table,
                                                              std::span<const Value> params);
SqlResult<std::optional<QueryResult>> stream_aggregate_in_write_txn(const SelectStmt& stmt, txn::WriteTxn& txn,
                                                                    const TableSchema& table,
                                                                    std::span<const Value> params);
SqlResult<std::optional<QueryResult>> stream_group_by_in_write_txn(const SelectStmt& stmt, txn::WriteTxn& txn,
                                                                   const TableSchema& table,
                                                                   std::span<const Value> params);

}  // namespace quorvel::sql
