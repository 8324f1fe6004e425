#pragma once
// The fused top-k scan: SELECT ... FROM one table [WHERE one column
// comparison] ORDER BY one stored column LIMIT n [OFFSET m] keeps only the
// best n + m rows while walking the table's leaf pages (in shards on the
// oneTBB pool for large tables), decodes only the sort column of the others,
// and hands the kept rows to the row pipeline for the SELECT list.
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
SqlResult<std::optional<QueryResult>> try_topk_scan(const SelectStmt& stmt, txn::ReadTxn& snapshot,
                                                    const TableSchema& table, std::span<const Value> params,
                                                    bool parallel = true);

}  // namespace quorvel::sql
