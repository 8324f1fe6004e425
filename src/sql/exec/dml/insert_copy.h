#pragma once
// INSERT ... SELECT * FROM s into a table t of the same layout: the stored
// rows of s are copied into t in batches, as raw key and row bytes when they
// already have t's exact form, else decoded, converted and encoded again.
#include <optional>

#include "sql/parser/expr.h"
#include "sql/session/result.h"
#include "sql/values/sql_error.h"

namespace quorvel::txn {
class WriteTxn;
}

namespace quorvel::sql {

class SchemaCache;

// The number of rows copied, or nothing when the statement is not eligible
// (the general INSERT path then runs; nothing was written). A failed copy
// leaves the target as it was.
SqlResult<std::optional<ExecutionResult>> try_insert_table_copy(txn::WriteTxn& txn, SchemaCache& schema,
                                                                const InsertStmt& stmt);

}  // namespace quorvel::sql
