#pragma once
// Relation-name checks and the small schema-cache lookups DDL shares.
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "sql/catalog/relation_reads.h"
#include "sql/catalog/schema_cache.h"
#include "sql/values/schema.h"
#include "sql/values/sql_error.h"

namespace quorvel::sql {

// Whether a relation name (already ASCII lower case) is taken: a scoped
// relation alias of this thread, a materialized view, a session name-map
// entry, or a table. Views are not considered.
bool schema_name_in_use(const SchemaCache& cache, std::string_view lowered);
// The same for a name in any letter case.
bool relation_name_in_use(const SchemaCache& cache, std::string_view name);

// Why a new table cannot take a name (lower case; `written` as the statement
// has it): ViewAlreadyExists for a view's name, TableAlreadyExists for a
// name `schema_name_in_use` reports. None when the name is free. CREATE
// TABLE and ALTER TABLE RENAME TO both ask it.
std::optional<SqlError> new_table_name_clash(const SchemaCache& cache, std::string_view lowered,
                                             std::string_view written);

// DROP TABLE and ALTER TABLE act on tables only: on a materialized view's
// name (lower case) they would leave its definition without its rows.
// Unsupported naming DROP MATERIALIZED VIEW; `statement` is "DROP TABLE" or
// "ALTER TABLE".
SqlStatus refuse_materialized_view_as_table(const SchemaCache& cache, std::string_view lowered,
                                            std::string_view statement);

// The table stored under the lower-cased name in the tables map alone (no
// scoped names, mapped names or materialized views).
const TableSchema* table_by_key(const SchemaCache& cache, std::string_view name);

// The name the session maps a lower-cased relation name to, or the name itself.
std::string map_relation_name(const SchemaCache& cache, std::string_view lowered);

// The foreign keys that reference a table (its own self-references
// included), each with the referencing table's stored name.
std::vector<std::pair<std::string, const ForeignKeySchema*>> fk_children_of(const SchemaCache& cache,
                                                                           std::string_view table);

// A view or materialized view defined as `sql` under `key` (lower case;
// `written` as the statement has it) that would read itself, through the
// views and materialized views it reads, is refused naming the chain: no
// query could ever read it, and no script could create it again.
SqlStatus refuse_read_cycle(const SchemaCache& cache, std::string_view key, RelationGraph::Kind kind,
                            std::string_view sql, std::string_view written);

}  // namespace quorvel::sql
