#include "sql/exec/dml/dml_statement.h"

#include <fmt/format.h>

#include "sql/catalog/schema_cache.h"

namespace quorvel::sql {

SqlResult<const TableSchema*> resolve_dml_target(const SchemaCache& schema, std::string_view name) {
  if (schema.lookup_view(name) != nullptr) return sql_fail(SqlError::cannot_modify_view(std::string(name)));
  if (schema.get_matview(name) != nullptr) {
    return sql_fail(SqlError::cannot_modify_view(
        fmt::format("materialized view '{}' is read-only — use REFRESH MATERIALIZED VIEW", name)));
  }
  const TableSchema* table = schema.get_table(name);
  if (table == nullptr) return sql_fail(SqlError::table_not_found(std::string(name)));
  return table;
}

}  // namespace quorvel::sql
