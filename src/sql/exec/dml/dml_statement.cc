/*
 * Resolves the table a DML statement writes and picks the error for an inserted NULL.
 */
#include "sql/exec/dml/dml_statement.h"

#include <algorithm>

#include "sql/catalog/schema_cache.h"

namespace quorvel::sql {

SqlResult<const TableSchema*> resolve_dml_target(const SchemaCache& schema, std::string_view name,
                                                 std::string_view written) {
  if (written.empty()) written = name;
  // Views and materialized views are tested before tables, so such a name gets the cannot-modify
  // refusal and not table-not-found.
  if (schema.lookup_view(name) != nullptr) return sql_fail(SqlError::cannot_modify_view(std::string(written)));
  if (schema.get_matview(name) != nullptr) {
    return sql_fail(SqlError::cannot_modify_matview(std::string(written)));
  }
  const TableSchema* table = schema.get_table(name);
  if (table == nullptr) return sql_fail(SqlError::table_not_found(std::string(written)));
  return table;
}

SqlError inserted_null_error(const TableSchema& table, std::size_t column) {
  const auto& pk = table.primary_key();
  const std::string& name = table.columns()[column].name;
  // The primary key lists column positions, so `column` is matched by position, and a member of a
  // composite key counts as much as a single key column.
  if (std::find(pk.begin(), pk.end(), column) != pk.end()) return SqlError::not_null_key_violation(name);
  return SqlError::not_null_violation(name);
}

}  // namespace quorvel::sql
