/*
 * Finds the base table a write statement targets. Views and materialized views are turned away
 * first, each with its own error, so a name that denotes one of them never reaches the plain table
 * lookup.
 */
#include "sql/exec/dml_statement.h"

#include <algorithm>

#include <fmt/format.h>

#include "sql/catalog/schema_cache.h"

namespace quorvel::sql {

SqlResult<const TableSchema*> resolve_dml_target(const SchemaCache& schema, std::string_view name,
                                                 TriggerEvent::Kind event) {
  if (schema.lookup_view(name) != nullptr) {
    for (const TriggerDef& t : schema.table_triggers(ascii_lowercase(name))) {
      if (!t.enabled || t.timing != TriggerTiming::InsteadOf || t.granularity != TriggerGranularity::ForEachRow) {
        continue;
      }
      // A match changes just the error text: an enabled row-level INSTEAD OF trigger for this
      // event yields "not supported yet", anything else yields the cannot-modify error.
      if (std::any_of(t.events.begin(), t.events.end(), [&](const TriggerEvent& e) { return e.kind == event; })) {
        return sql_fail(SqlError::unsupported("writes to a view through INSTEAD OF triggers are not supported yet"));
      }
    }
    return sql_fail(SqlError::cannot_modify_view(std::string(name)));
  }
  if (schema.get_matview(name) != nullptr) {
    return sql_fail(SqlError::cannot_modify_view(
        fmt::format("materialized view '{}' is read-only — use REFRESH MATERIALIZED VIEW", name)));
  }
  const TableSchema* table = schema.get_table(name);
  if (table == nullptr) return sql_fail(SqlError::table_not_found(std::string(name)));
  return table;
}

}  // namespace quorvel::sql
