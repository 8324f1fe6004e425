#pragma once
// REINDEX: index trees emptied and refilled from their tables' rows. REINDEX
// of tables also brings older definitions up to date (the INTERVAL collation
// marker on INTERVAL columns and the key parts over them, missing constraint
// backing indexes). The statement is atomic: it runs under its own savepoint
// and schema snapshot.
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "sql/catalog/schema_cache.h"
#include "sql/parser/statement.h"
#include "sql/session/result.h"
#include "sql/values/schema.h"
#include "sql/values/sql_error.h"

namespace quorvel::txn {
class WriteTxn;
}

namespace quorvel::sql {

SqlResult<ExecutionResult> execute_reindex(txn::WriteTxn& txn, SchemaCache& cache, const ReindexTarget& target);

// The stored name of the table a name resolves to (directly or through the
// session's name map), or none.
std::optional<std::string> resolve_reindex_table(const SchemaCache& cache, std::string_view name);
// The table key and lower-cased index name of the first table (map order)
// with an index of that name, or none.
std::optional<std::pair<std::string, std::string>> find_index_owner(const SchemaCache& cache, std::string_view name);

// Empties the index tree and fills it again from the table's rows.
SqlStatus rebuild_index(txn::WriteTxn& txn, const TableSchema& table, const IndexDef& index);

// Builds the backing indexes the cache reports missing (a collation-aware
// primary key, a foreign key) and rewrites those tables' records and cache
// entries; false when nothing was missing.
SqlResult<bool> repair_constraint_backing_indexes(txn::WriteTxn& txn, SchemaCache& cache);

}  // namespace quorvel::sql
