#pragma once
// What UPDATE and DELETE (and INSERT ... ON CONFLICT DO UPDATE) share around
// their rows: the refusals of views and materialized views, the table
// lookup, and the statement savepoint that takes every write of a failed
// statement out again (its rows, their index entries and every cascaded change).
#include <string_view>
#include <utility>

#include "sql/values/casts.h"
#include "sql/values/schema.h"
#include "sql/values/sql_error.h"
#include "txn/write_txn.h"

namespace quorvel::sql {

class SchemaCache;

// The table a statement writes; CannotModifyView for a view or a
// materialized view, TableNotFound, each naming the target as `written`
// (the name as the statement wrote it; `name` when not given).
SqlResult<const TableSchema*> resolve_dml_target(const SchemaCache& schema, std::string_view name,
                                                 std::string_view written = {});

// The refusal of an INSERT that leaves a NOT NULL column without a value; a
// primary-key column's adds that nothing fills it in.
SqlError inserted_null_error(const TableSchema& table, std::size_t column);

// Whether a value is stored in a column of `type` as it is: NULL or already
// of the type.
inline bool stored_as_is(const Value& v, DataType type) noexcept {
  return v.is_null() || value_data_type(v) == type;
}
// A value converted for storing in a column of `type` (under the table's
// strictness).
inline SqlResult<Value> convert_for_column(Value v, DataType type, bool strict) {
  if (stored_as_is(v, type)) return v;
  return coerce_to_column_type(v, type, strict);
}

// Runs `work()` (returning SqlResult<T>) inside a savepoint of the write
// transaction; on failure the transaction returns to the savepoint, so it
// stays usable and unchanged. A failed rollback is returned instead.
template <class Work>
auto run_statement_atomically(txn::WriteTxn& txn, Work&& work) -> decltype(work()) {
  auto savepoint = txn.savepoint();
  if (!savepoint) return sql_fail(SqlError::storage(std::move(savepoint.error())));
  auto result = work();
  if (!result) {
    if (auto rolled = txn.rollback_to(std::move(*savepoint)); !rolled) {
      return sql_fail(SqlError::storage(std::move(rolled.error())));
    }
  } else {
    // The copies kept for the way back are let go; a savepoint already made
    // obsolete is just dropped.
    (void)txn.release(std::move(*savepoint));
  }
  return result;
}

}  // namespace quorvel::sql
