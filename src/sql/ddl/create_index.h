#pragma once
// CREATE INDEX (without CONCURRENTLY): the index definition built from the
// statement and the table's catalog record, its tree created and filled from
// the table's rows, the record rewritten and the cache updated.
#include <string>

#include "sql/catalog/schema_cache.h"
#include "sql/parser/statement.h"
#include "sql/session/result.h"
#include "sql/values/schema.h"
#include "sql/values/sql_error.h"

namespace quorvel::txn {
class WriteTxn;
}

namespace quorvel::sql {

SqlResult<ExecutionResult> execute_create_index(txn::WriteTxn& txn, SchemaCache& cache, const CreateIndexStmt& stmt);

// The stored index definition of a statement over `table`, named by the
// already lower-cased `name`.
SqlResult<IndexDef> build_index_def(const CreateIndexStmt& stmt, const TableSchema& table, std::string name);

// The catalog key of the table a statement names: the cached table's stored
// name, else the session's mapped name, lower-cased.
std::string resolve_table_key(const SchemaCache& cache, std::string_view lowered);

}  // namespace quorvel::sql
