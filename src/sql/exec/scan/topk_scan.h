#pragma once
// The fused top-k scan: SELECT ... FROM one table [WHERE one column
// comparison] ORDER BY one stored column LIMIT n [OFFSET m] keeps only the
// best n + m rows while walking the table's leaf pages (in shards on the
// oneTBB pool for large tables), decodes only the sort column of the others,
// and hands the kept rows to the row pipeline for the SELECT list.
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

// None when the statement is not of that shape.
SqlResult<std::optional<QueryResult>> try_topk_scan(const SelectStmt& stmt, txn::ReadTxn& snapshot,
                                                    const TableSchema& table, std::span<const Value> params,
                                                    bool parallel = true);
// The same through the write transaction (its own uncommitted rows take
// part), in one pass on the calling thread.
SqlResult<std::optional<QueryResult>> execute_topk_scan_in_write_txn(const SelectStmt& stmt, txn::WriteTxn& txn,
                                                                     const TableSchema& table,
                                                                     std::span<const Value> params);
// The same shape over an exact primary-key range (WHERE bounds of the
// leading key column and nothing else) with any number of ORDER BY columns:
// the range is read once, decoding only the ORDER BY columns, while a bounded
// heap keeps the best LIMIT + OFFSET rows; only those are decoded whole.
SqlResult<std::optional<QueryResult>> try_range_topk_scan(const SelectStmt& stmt, txn::ReadTxn& snapshot,
                                                          const TableSchema& table, const AccessPath& path,
                                                          std::span<const Value> params);
// Whether the statement is of that shape (EXPLAIN asks too).
bool topk_scan_applies(const SelectStmt& stmt, const TableSchema& table, std::span<const Value> params);

}  // namespace quorvel::sql
