/*
 * Serves the built-in listings as relations that statements can read by name. Registration enters
 * each table in the schema cache under its lowercased name, and a read looks it up there and asks
 * it for its rows. For a SELECT, the names in FROM and JOIN are resolved this way into in-memory
 * relations, held in a map together with the relations already bound.
 */
#include "sql/exec/system_tables/system_tables.h"

#include "sql/exec/select/cte.h"
#include "sql/exec/select/from_source.h"
#include "sql/exec/system_tables/system_tables_common.h"
#include "sql/parser/expr.h"
#include "sql/session/statement_context.h"

namespace quorvel::sql {

void register_system_tables(SchemaCache& cache) {
  using namespace system_tables;
  const std::shared_ptr<const SystemTable> tables[] = {
      make_timezone_names(),           make_timezone_abbrevs(), make_information_schema_tables(),
      make_information_schema_columns(), make_key_column_usage(), make_table_constraints(),
      make_information_schema_triggers(), make_triggers_status(), make_pg_matviews(),
  };
  for (const auto& t : tables) {
    // The key is lowercased for lookup while the entry keeps the table's own spelling; registering
    // again replaces the entry.
    cache.system_tables.insert_or_assign(ascii_lowercase(t->name()), SystemTableEntry{std::string(t->name()), t});
  }
}

SqlResult<std::optional<QueryResult>> read_system_table(const SchemaCache& cache, std::string_view name,
                                                        const core::CancelToken* cancel) {
  const SystemTableEntry* entry = lookup_system_relation(ascii_lowercase(name), cache);
  // An empty optional means the name has no system table behind it, which callers must tell apart
  // from an error.
  if (entry == nullptr || !entry->table) return std::optional<QueryResult>();
  auto rows = entry->table->rows(cache, cancel);
  if (!rows) return std::unexpected(std::move(rows.error()));
  return std::optional<QueryResult>(std::move(*rows));
}

namespace {

// A listing as an in-memory relation: its column names, its rows, BINARY everywhere.
RelationPtr to_relation(QueryResult q) {
  auto rel = std::make_shared<MaterializedRelation>();
  // Read before `columns` is moved from, because `collations` needs one entry per column.
  const std::size_t width = q.columns.size();
  rel->columns = std::move(q.columns);
  rel->collations.assign(width, Collation::Binary);
  rel->rows = std::move(q.rows);
  return rel;
}

}  // namespace

SqlResult<std::optional<CteMap>> system_relations_for(StatementContext& ctx, const SelectStmt& stmt) {
  std::optional<CteMap> out;
  auto add = [&](const std::string& name) -> SqlStatus {
    // Relations bound by the statement come first and win.
    if (name.empty() || find_cte_relation(name)) return {};
    std::string lower = ascii_lowercase(name);
    // A listing named twice, as in a self join, is read only once.
    if (out && out->find(lower)) return {};
    auto rows = read_system_table(ctx.schema, lower, ctx.cancel);
    if (!rows) return std::unexpected(std::move(rows.error()));
    if (!*rows) return {};
    if (!out) {
      const CteMap* current = current_relations();
      // Starting from a clone keeps the relations already bound in the result; without a system
      // table, `out` stays empty.
      out = current ? current->clone() : CteMap{};
    }
    out->insert(std::move(lower), to_relation(std::move(**rows)));
    return {};
  };
  if (!stmt.from_subquery && !stmt.from_args) {
    if (auto s = add(stmt.from); !s) return std::unexpected(std::move(s.error()));
  }
  for (const JoinClause& j : stmt.joins) {
    if (j.subquery || j.table.args) continue;
    if (auto s = add(j.table.name); !s) return std::unexpected(std::move(s.error()));
  }
  return out;
}

}  // namespace quorvel::sql
