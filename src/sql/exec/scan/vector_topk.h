#pragma once
// Exact vector top-k: SELECT ... FROM one table ORDER BY <vector column>
// <->, <#> or <=> <constant vector> LIMIT n streams the table once, keeping
// the best n + OFFSET rows by distance in the IEEE total order (a NULL
// distance ranks as -infinity, as +infinity under NULLS LAST, so the rows are
// a prefix of the full ORDER BY's; NaN after +infinity; ties in scan order).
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
SqlResult<std::optional<QueryResult>> try_vector_topk(const SelectStmt& stmt, txn::ReadTxn& snapshot,
                                                      const TableSchema& table, std::span<const Value> params,
                                                      bool parallel = true);
// The same through the write transaction, in one pass on the calling thread.
SqlResult<std::optional<QueryResult>> vector_topk_in_write_txn(const SelectStmt& stmt, txn::WriteTxn& txn,
                                                               const TableSchema& table,
                                                               std::span<const Value> params);
// Whether the statement is of that shape (EXPLAIN asks too).
bool vector_topk_applies(const SelectStmt& stmt, const TableSchema& table, std::span<const Value> params);

}  // namespace quorvel::sql
