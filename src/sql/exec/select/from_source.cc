/*
 * Lays the columns of several FROM sources end to end in one combined row and turns column names
 * into slots of that row. A scope is built first, with its entries in the order the sources were
 * given. The lookups then ask an entry's column map for an index within that source and add the
 * entry's first slot, so the source order must match the order of the row's columns.
 */
#include "sql/exec/select/from_source.h"

#include <fmt/format.h>

#include "sql/catalog/schema_cache.h"
#include "sql/eval/eval_state.h"
#include "sql/exec/join/join_driver.h"

namespace quorvel::sql {

namespace {

bool ascii_ieq(std::string_view a, std::string_view b) noexcept {
  if (a.size() != b.size()) return false;
  for (std::size_t i = 0; i < a.size(); ++i) {
    char x = a[i], y = b[i];
    // Only A to Z are folded, whatever the locale; other bytes must match exactly.
    if (x >= 'A' && x <= 'Z') x = static_cast<char>(x + 32);
    if (y >= 'A' && y <= 'Z') y = static_cast<char>(y + 32);
    if (x != y) return false;
  }
  return true;
}

}  // namespace

SourceScope build_source_scope(std::span<const ScopeInputItem> items) {
  SourceScope scope;
  std::size_t slot = 0;
  for (std::size_t i = 0; i < items.size(); ++i) {
    SourceScopeEntry e;
    e.qualifiers.push_back(ascii_lowercase(items[i].qualifier));
    bool claimed = ascii_ieq(items[i].relation_name, items[i].qualifier);
    // A relation name shared by two sources goes to neither: for t AS a joined with t AS b, only a
    // and b qualify columns. A name equal to the source's own qualifier is already in the list.
    for (std::size_t j = 0; j < items.size() && !claimed; ++j) {
      if (j == i) continue;
      claimed = ascii_ieq(items[i].relation_name, items[j].qualifier) ||
                ascii_ieq(items[i].relation_name, items[j].relation_name);
    }
    if (!claimed) e.qualifiers.push_back(ascii_lowercase(items[i].relation_name));
    for (const ColumnSpec& c : items[i].columns) e.columns.push_back({ascii_lowercase(c.name), c.key_collation});
    e.map = ColumnMap::build(items[i].columns);
    // Sources of 3 and 2 columns start at slots 0 and 3, so index 1 of the second is slot 4.
    e.first_slot = slot;
    slot += items[i].columns.size();
    scope.entries.push_back(std::move(e));
  }
  return scope;
}

SourceScope build_join_scope(std::span<const JoinSource> sources) {
  std::vector<ScopeInputItem> items;
  for (const JoinSource& s : sources) items.push_back({s.qualifier, s.relation_name, s.columns});
  return build_source_scope(items);
}

const SystemTableEntry* lookup_system_relation(std::string_view name, const SchemaCache& schema) {
  if (schema.get_table(name) || schema.lookup_view(name)) return nullptr;
  // These comparisons are exact, so a name in another case misses both short forms.
  if (name == "timezone_names") return schema.system_table("pg_timezone_names");
  if (name == "timezone_abbrevs") return schema.system_table("pg_timezone_abbrevs");
  return schema.system_table(name);
}

SqlResult<std::optional<OuterColumn>> find_outer_column(const SourceScope& scope, std::string_view name) {
  const std::string lower = ascii_lowercase(name);
  std::optional<OuterColumn> found;
  for (const SourceScopeEntry& e : scope.entries) {
    auto c = e.map.resolve(lower);
    if (!c && c.error().kind() == SqlError::Kind::ColumnNotFound) continue;
    // A match does not end the loop, since a later source may hold the name too. Any error but
    // ColumnNotFound within one source also counts as ambiguous.
    if (!c || found) return sql_fail(SqlError::ambiguous_column(std::string(name)));
    found = OuterColumn{e.first_slot + *c, e.columns[*c].collation};
  }
  return found;
}

SqlResult<std::optional<OuterColumn>> find_outer_qualified_column(const SourceScope& scope, std::string_view qualifier,
                                                                  std::string_view column) {
  // While a row trigger fires, NEW and OLD are its rows, as the evaluator
  // reads them, whatever a source is called.
  if (current_trigger_context() != nullptr && (ascii_ieq(qualifier, "new") || ascii_ieq(qualifier, "old")))
    return std::optional<OuterColumn>{};
  for (const SourceScopeEntry& e : scope.entries) {
    bool named = false;
    for (const std::string& q : e.qualifiers) named = named || ascii_ieq(q, qualifier);
    // The first entry with the qualifier decides the result, even when it lacks the column; later
    // entries are not tried.
    if (!named) continue;
    auto c = e.map.resolve(ascii_lowercase(column));
    if (c) return OuterColumn{e.first_slot + *c, e.columns[*c].collation};
    const std::string text = fmt::format("{}.{}", qualifier, column);
    if (c.error().kind() == SqlError::Kind::AmbiguousColumn) return sql_fail(SqlError::ambiguous_column(text));
    return sql_fail(SqlError::column_not_found(text));
  }
  return std::optional<OuterColumn>{};
}

}  // namespace quorvel::sql
