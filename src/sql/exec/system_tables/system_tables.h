#pragma once
// The read-only system relations: catalog listings (tables, columns, keys,
// constraints, triggers, materialized views) and the time-zone database.
// Each is a stateless object that builds all of its rows on every read from
// the connection's schema cache; a SELECT reads them like derived tables.
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "core/cancel.h"
#include "sql/catalog/schema_cache.h"
#include "sql/session/result.h"
#include "sql/values/sql_error.h"

namespace quorvel::sql {

struct SelectStmt;
struct StatementContext;
class CteMap;

class SystemTable {
 public:
  virtual ~SystemTable() = default;
  // The relation name ("information_schema.tables", "pg_matviews", ...).
  virtual std::string_view name() const noexcept = 0;
  // The output column names, fixed, in column order.
  virtual std::span<const std::string_view> columns() const noexcept = 0;
  // All rows, built now from `cache`; Interrupted when `cancel` is set at a check.
  virtual SqlResult<QueryResult> rows(const SchemaCache& cache, const core::CancelToken* cancel) const = 0;
};

// Fills the cache's registry with the nine system tables (replacing entries
// of the same names). The schema cache calls it on every build.
void register_system_tables(SchemaCache& cache);

// The rows of the system relation a FROM name reaches (after lower-casing;
// tables and views of the schema shadow it; "timezone_names" and
// "timezone_abbrevs" stand for their pg_ relations); none when the name
// reaches no system relation.
SqlResult<std::optional<QueryResult>> read_system_table(const SchemaCache& cache, std::string_view name,
                                                        const core::CancelToken* cancel);

// The relations the SELECT's FROM and JOIN names reach among the system
// tables (names already bound as relations of the statement are left alone),
// read now and added to a copy of the relations in force; none when the
// statement names no system relation.
SqlResult<std::optional<CteMap>> system_relations_for(StatementContext& ctx, const SelectStmt& stmt);

}  // namespace quorvel::sql
