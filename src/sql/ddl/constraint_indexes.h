#pragma once
// The indexes that constraints need: unique indexes backing UNIQUE
// constraints and a collation-aware primary key, child-side indexes of
// foreign keys, and the checks that a foreign key's target can be backed.
#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "sql/catalog/constraint_rules.h"
#include "sql/catalog/schema_cache.h"
#include "sql/parser/statement.h"
#include "sql/values/schema.h"
#include "sql/values/sql_error.h"

namespace quorvel::txn {
class WriteTxn;
}

namespace quorvel::sql {

// The statement's foreign keys in stored form, resolved against the new
// table's stored columns.
SqlResult<std::vector<ForeignKeySchema>> collect_foreign_keys(std::span<const ColumnSpec> columns,
                                                              std::span<const ForeignKeyDef> defs);
// Appends the unique indexes of the UNIQUE constraints and, when needed, the
// index backing a collation-aware primary key.
SqlResult<TableSchema> add_constraint_backing_indexes(const SchemaCache& cache, const TableSchema& table,
                                                      std::span<const UniqueIndexDef> uniques);
// One empty tree "__idx_{table}_{index}" per index of the table.
SqlStatus create_index_trees(txn::WriteTxn& txn, const TableSchema& table);
// A parent named through one of the connection's TEMP aliases is recorded
// under its stored name, since the alias is the connection's alone; only a
// TEMP table (stored as "__temp_...") may reference a TEMP table.
SqlStatus resolve_temp_parent(const SchemaCache& cache, std::string_view child, ForeignKeySchema& fk);
// Every foreign key must point at an existing table whose referenced columns
// a unique index (or the primary key) backs.
SqlStatus check_foreign_key_targets(const SchemaCache& cache, const TableSchema& table);
// Refusals of `keys` (foreign keys of `table`, being declared) that the
// stored definition would otherwise carry into failures later: a referenced
// relation that is a view or a materialized view (its rows are not the
// table rows the key is kept against), and an action that would write a
// generated referencing column (ON DELETE SET NULL or SET DEFAULT, ON
// UPDATE CASCADE, SET NULL or SET DEFAULT). Definitions already stored are
// not checked again.
SqlStatus check_declared_foreign_keys(const SchemaCache& cache, const TableSchema& table,
                                      std::span<const ForeignKeySchema> keys);
// Each of `keys` (foreign keys of `table`, being declared) must pair columns
// of one type: keys of different types are encoded differently, so no child
// value could ever find its parent. Unresolvable targets are left to
// check_foreign_key_targets. Definitions already stored are not checked again.
SqlStatus check_foreign_key_types(const SchemaCache& cache, const TableSchema& table,
                                  std::span<const ForeignKeySchema> keys);
// Why `fk`, a stored foreign key of `table`, would be refused if it were
// declared again as it is, with the refusals of a declaration in their order
// (check_declared_foreign_keys, the key's target as check_foreign_key_targets
// checks it, check_foreign_key_types); success when it would be accepted.
// ALTER TABLE checks a key it adds so; a file written before those refusals
// may hold a key that fails.
SqlStatus check_foreign_key_as_declared(const SchemaCache& cache, const TableSchema& table, const ForeignKeySchema& fk);
// Gives each foreign key without a usable child-side index one, built from
// the table's rows, and appends it.
SqlResult<TableSchema> add_foreign_key_indexes(txn::WriteTxn& txn, const SchemaCache& cache, const TableSchema& table);

// The referenced table of a foreign key: the table itself for a
// self-reference, else the cache's table; null when missing.
const TableSchema* referenced_table(const SchemaCache& cache, const TableSchema& table, const ForeignKeySchema& fk);

// The first of base, base_1, base_2, ... that no index of the table (ASCII
// case-insensitive) and no index of any cached table (exact bytes) is named.
std::string free_index_name(const SchemaCache& cache, const TableSchema& table, const std::string& base);

// Creates an index tree after making sure no tree holds its name.
SqlStatus create_internal_index_tree(txn::WriteTxn& txn, std::string_view tree);

}  // namespace quorvel::sql
