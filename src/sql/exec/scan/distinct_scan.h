#pragma once
// SELECT DISTINCT of plain columns of one table, without WHERE, GROUP BY,
// HAVING, joins or ORDER BY: one walk of the table's leaves decoding only the
// selected columns; each distinct row (under the output collations) is kept
// the first time it is met, then OFFSET and LIMIT apply.
#include <optional>

#include "sql/parser/expr.h"
#include "sql/session/result.h"
#include "sql/values/schema.h"
#include "sql/values/sql_error.h"

namespace quorvel::txn {
class ReadTxn;
}

namespace quorvel::sql {

// None when the statement is not of that shape.
SqlResult<std::optional<QueryResult>> try_distinct_scan(const SelectStmt& stmt, txn::ReadTxn& snapshot,
                                                        const TableSchema& table, std::span<const Value> params);

}  // namespace quorvel::sql
