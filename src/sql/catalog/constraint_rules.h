#pragma once
// When an index backs a primary key or a foreign key: the rules shared by the
// catalog findings, CREATE TABLE and the foreign-key checks.
#include <cstdint>
#include <string>
#include <vector>

#include "sql/values/schema.h"
#include "sql/values/sql_error.h"

namespace quorvel::sql {

// The key collation that matters for a column: any code of a TEXT column,
// IntervalLength (or Binary) for an INTERVAL column, Binary otherwise.
Collation effective_key_collation(const ColumnSpec& column) noexcept;
// A TEXT column with a non-BINARY key collation, or an INTERVAL column with IntervalLength.
bool column_needs_collated_key(const ColumnSpec& column) noexcept;
bool primary_key_needs_collated_key(const TableSchema& table) noexcept;
// True when the primary key needs a collation-aware key and the index (unique,
// B-tree, not partial, exactly the key columns in order with matching
// collations) backs it.
bool index_backs_collated_primary_key(const TableSchema& table, const IndexDef& index) noexcept;

// The referenced columns of a foreign key, positions in the referenced table
// with their effective key collations.
struct ResolvedForeignKey {
  std::vector<std::uint16_t> columns;
  std::vector<Collation> collations;
};
// ColumnNotFound for an unknown name; ForeignKeyViolation "foreign key column
// count mismatch" when the counts differ.
SqlResult<ResolvedForeignKey> resolve_referenced_columns(const ForeignKeySchema& fk, const TableSchema& referenced);
// The referenced table's backing index, or null when the primary key itself
// backs the foreign key; ForeignKeyViolation when nothing does.
SqlResult<const IndexDef*> check_fk_target_index(const TableSchema& referenced, const ResolvedForeignKey& fk);
SqlResult<ResolvedForeignKey> find_fk_backing_index(const ForeignKeySchema& fk, const TableSchema& referenced);
// Whether the child table has a B-tree, non-partial index over the local
// columns in order, with the referenced collations where they are not BINARY.
bool fk_backed_on_child_side(const TableSchema& child, const ForeignKeySchema& fk, const ResolvedForeignKey& resolved);

// A B-tree index with one column part per column; collations paired by
// position (as many parts as the shorter list), or all BINARY when empty.
IndexDef build_column_key_parts(std::string name, const std::vector<std::uint16_t>& columns,
                                const std::vector<Collation>& collations, bool unique);

}  // namespace quorvel::sql
