#pragma once
// The name space of a row made of several FROM sources: under which
// qualifiers each source may be named, its columns, and where its columns
// sit in the combined row. Subqueries that read the current row are bound
// against it.
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "sql/values/schema.h"
#include "sql/values/sql_error.h"

namespace quorvel::sql {

struct JoinSource;
class SchemaCache;
struct SystemTableEntry;

struct SourceScopeColumn {
  std::string name;  // ASCII-lowercased
  Collation collation = Collation::Binary;
};

struct SourceScopeEntry {
  std::vector<std::string> qualifiers;  // the qualifier, then (when no other source claims it) the relation name
  std::vector<SourceScopeColumn> columns;
  std::size_t first_slot = 0;
  ColumnMap map;  // the columns' names: a name finds a column of the source by its rule
};

struct SourceScope {
  std::vector<SourceScopeEntry> entries;
};

struct ScopeInputItem {
  std::string qualifier;
  std::string relation_name;
  std::span<const ColumnSpec> columns;
};

SourceScope build_source_scope(std::span<const ScopeInputItem> items);
SourceScope build_join_scope(std::span<const JoinSource> sources);

// The system relation a FROM name reaches: none when a stored table or a
// view has the name; "timezone_names" and "timezone_abbrevs" stand for their
// pg_ relations.
const SystemTableEntry* lookup_system_relation(std::string_view name, const SchemaCache& schema);

// A column of the scope: its row slot and collation.
struct OuterColumn {
  std::size_t slot = 0;
  Collation collation = Collation::Binary;
};
// A bare name: none, the first match, or AmbiguousColumn when a later source has it too.
SqlResult<std::optional<OuterColumn>> find_outer_column(const SourceScope& scope, std::string_view name);
// qualifier.column: none without such a qualifier; ColumnNotFound when its source lacks the column.
SqlResult<std::optional<OuterColumn>> find_outer_qualified_column(const SourceScope& scope, std::string_view qualifier,
                                                                  std::string_view column);

}  // namespace quorvel::sql
