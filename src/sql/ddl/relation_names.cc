/*
 * Answers DDL's questions about relation names from the schema cache: whether a name is taken,
 * what it maps to, which tables reference it and whether a definition would read itself. The cache
 * is taken as const throughout, so a statement can be refused here before it has changed anything.
 * Returned table and foreign key pointers reach into the cache's own table entries and must not be
 * used once those entries are removed.
 */
#include "sql/ddl/relation_names.h"

#include <fmt/format.h>

namespace quorvel::sql {

bool schema_name_in_use(const SchemaCache& cache, std::string_view lowered) {
  const std::string key(lowered);
  return resolve_scoped_alias(lowered) != nullptr || cache.matviews.contains(key) || cache.name_map.contains(key) ||
         cache.tables.contains(key);
}

bool relation_name_in_use(const SchemaCache& cache, std::string_view name) {
  // Only a name with upper-case letters needs a lowered copy.
  if (!has_ascii_upper(name)) return schema_name_in_use(cache, name);
  return schema_name_in_use(cache, ascii_lowercase(name));
}

std::optional<SqlError> new_table_name_clash(const SchemaCache& cache, std::string_view lowered,
                                             std::string_view written) {
  // Views are asked about separately because schema_name_in_use does not look at them.
  if (cache.lookup_view(lowered) != nullptr) return SqlError::view_already_exists(std::string(written));
  if (schema_name_in_use(cache, lowered)) return SqlError::table_already_exists(std::string(written));
  return std::nullopt;
}

SqlStatus refuse_materialized_view_as_table(const SchemaCache& cache, std::string_view lowered,
                                            std::string_view statement) {
  if (cache.get_matview(lowered) == nullptr) return {};
  return sql_fail(SqlError::unsupported(
      fmt::format("'{}' is a materialized view, not a table: {} cannot act on it (use DROP MATERIALIZED VIEW {})",
                  lowered, statement, lowered)));
}

const TableSchema* table_by_key(const SchemaCache& cache, std::string_view name) {
  auto it = cache.tables.find(ascii_lowercase(name));
  return it == cache.tables.end() ? nullptr : &it->second;
}

std::string map_relation_name(const SchemaCache& cache, std::string_view lowered) {
  auto it = cache.name_map.find(std::string(lowered));
  return it == cache.name_map.end() ? std::string(lowered) : it->second;
}

std::vector<std::pair<std::string, const ForeignKeySchema*>> fk_children_of(const SchemaCache& cache,
                                                                           std::string_view table) {
  const std::string target = ascii_lowercase(table);
  std::vector<std::pair<std::string, const ForeignKeySchema*>> out;
  // Scans all tables; one with two foreign keys to the target gives two entries.
  for (const auto& [name, t] : cache.tables) {
    for (const ForeignKeySchema& fk : t.foreign_keys()) {
      if (ascii_lowercase(fk.foreign_table) == target) out.emplace_back(t.name(), &fk);
    }
  }
  return out;
}

SqlStatus refuse_read_cycle(const SchemaCache& cache, std::string_view key, RelationGraph::Kind kind,
                            std::string_view sql, std::string_view written) {
  // The proposed definition joins a graph local to this call, so a cycle is found before anything
  // is stored: if view b reads a, defining a over b gives a chain from a back to a.
  RelationGraph graph(cache);
  graph.define(std::string(key), kind, std::string(sql));
  auto chain = graph.cycle_through(key);
  if (!chain) return {};
  return sql_fail(SqlError::unsupported(
      fmt::format("{} '{}' would read itself: {}", kind == RelationGraph::Kind::View ? "view" : "materialized view",
                  written, describe_relation_chain(*chain))));
}

}  // namespace quorvel::sql
