#pragma once
// DROP TABLE, DROP INDEX and TRUNCATE, with the catalog-record removal and
// the tree count they share with other statements.
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "sql/catalog/schema_cache.h"
#include "sql/parser/statement.h"
#include "sql/session/result.h"
#include "sql/values/sql_error.h"

namespace quorvel::txn {
class WriteTxn;
}

namespace quorvel::sql {

// DROP TABLE: a materialized view's name is refused (see drop_table_definition).
SqlResult<ExecutionResult> execute_drop_table(txn::WriteTxn& txn, SchemaCache& cache, const DropTableStmt& stmt);
// The drop itself, also of a materialized view's backing table: its trees,
// ANN segments, triggers and "_schema" record, then its cache entries.
SqlResult<ExecutionResult> drop_table_definition(txn::WriteTxn& txn, SchemaCache& cache, const DropTableStmt& stmt);
// Removes the triggers of a table or view (lower-cased name): their
// "_triggers" records, then the cache's list. DROP TABLE and DROP VIEW.
SqlStatus drop_relation_triggers(txn::WriteTxn& txn, SchemaCache& cache, std::string_view relation);
SqlResult<ExecutionResult> execute_drop_index(txn::WriteTxn& txn, SchemaCache& cache, const DropIndexStmt& stmt);
// RowsAffected: the table rows removed (index entries not counted).
SqlResult<ExecutionResult> execute_truncate(txn::WriteTxn& txn, SchemaCache& cache,
                                            std::span<const std::string> tables);

// Deletes the "_schema" record of the lower-cased name; a missing "_schema"
// tree is TableNotFound naming the table as passed; a missing record is not
// an error.
SqlStatus delete_table_record(txn::WriteTxn& txn, std::string_view name);

// The entry count of a tree; none when the tree does not exist.
SqlResult<std::optional<std::uint64_t>> count_tree_entries(txn::WriteTxn& txn, std::string_view tree);

}  // namespace quorvel::sql
