#pragma once
// ALTER TABLE: ADD COLUMN and DROP COLUMN (no stored row is rewritten: a
// dropped column's slot is retired, an added column takes a new slot), the
// renames, and the trigger switches.
#include <cstdint>
#include <string_view>

#include "sql/catalog/schema_cache.h"
#include "sql/parser/statement.h"
#include "sql/session/result.h"
#include "sql/values/schema.h"
#include "sql/values/sql_error.h"

namespace quorvel::txn {
class WriteTxn;
}

namespace quorvel::sql {

// Creates "_schema" when missing, then runs `alter_table`.
SqlResult<ExecutionResult> execute_alter_table(txn::WriteTxn& txn, SchemaCache& cache, const AlterTableStmt& stmt);
SqlResult<ExecutionResult> alter_table(txn::WriteTxn& txn, SchemaCache& cache, const AlterTableStmt& stmt);

// The definition without the column at `position` (never a primary-key
// column): its physical slot retired, later positions moved down by one in
// every reference by position.
SqlResult<TableSchema> table_without_column(const TableSchema& table, std::uint16_t position);

// Renames and trigger switches.
SqlResult<ExecutionResult> alter_rename_column(txn::WriteTxn& txn, SchemaCache& cache, std::string_view table,
                                               const AlterTableOp::RenameColumn& op);
SqlResult<ExecutionResult> alter_rename_table(txn::WriteTxn& txn, SchemaCache& cache, std::string_view table,
                                              const AlterTableOp::RenameTable& op);
SqlResult<ExecutionResult> alter_switch_trigger(txn::WriteTxn& txn, SchemaCache& cache, std::string_view name,
                                                bool enabled);
SqlResult<ExecutionResult> alter_switch_all_triggers(txn::WriteTxn& txn, SchemaCache& cache, std::string_view table,
                                                     bool enabled);

// Re-targets the deferred foreign-key checks queued in the transaction: the
// checks naming the old table (or column) are kept and followed by copies
// naming the new one.
void requeue_checks_for_renamed_table(txn::WriteTxn& txn, std::string_view old_name, std::string_view new_name);
void requeue_checks_for_renamed_column(txn::WriteTxn& txn, std::string_view table, std::string_view old_name,
                                       std::string_view new_name);

}  // namespace quorvel::sql
