/*
 * Decides whether an index can back a primary key or a foreign key by comparing key parts by
 * position and collation. Each column is first reduced to the collation that affects its key, and
 * the later rules build on that value. A foreign key is resolved to positions and collations in
 * the referenced table, and that result is then matched against the referenced table's indexes or
 * the child's. No schema is changed here; the index builder only returns a new definition.
 */
#include "sql/catalog/constraint_rules.h"

#include <fmt/format.h>

namespace quorvel::sql {

namespace {

// A partial index leaves out rows, so a predicate in either form, parsed or text, rules the index
// out.
bool plain_btree(const IndexDef& ix) noexcept {
  return ix.kind == IndexKind::BTree && !ix.predicate_expr && !ix.predicate_sql;
}

}  // namespace

Collation effective_key_collation(const ColumnSpec& column) noexcept {
  switch (column.data_type.kind) {
    case ValueKind::Text: return column.key_collation;
    case ValueKind::Interval:
      return column.key_collation == Collation::IntervalLength ? Collation::IntervalLength : Collation::Binary;
    default: return Collation::Binary;
  }
}

bool column_needs_collated_key(const ColumnSpec& column) noexcept {
  return effective_key_collation(column) != Collation::Binary;
}

bool primary_key_needs_collated_key(const TableSchema& table) noexcept {
  for (std::uint16_t c : table.primary_key()) {
    // A key position past the end of the column list is skipped, not read.
    if (c < table.columns().size() && column_needs_collated_key(table.columns()[c])) return true;
  }
  return false;
}

bool index_backs_collated_primary_key(const TableSchema& table, const IndexDef& index) noexcept {
  if (!primary_key_needs_collated_key(table)) return false;
  const auto& pk = table.primary_key();
  if (!index.unique || !plain_btree(index) || index.key_parts.size() != pk.size()) return false;
  for (std::size_t i = 0; i < pk.size(); ++i) {
    const IndexKeyPart& part = index.key_parts[i];
    if (part.is_expression() || part.column != pk[i]) return false;
    const ColumnSpec& col = table.columns()[pk[i]];
    // TEXT needs the exact collation, INTERVAL only agreement on whether IntervalLength is used;
    // other kinds are matched by position alone.
    if (col.data_type.kind == ValueKind::Text && part.collation != col.key_collation) return false;
    if (col.data_type.kind == ValueKind::Interval &&
        (part.collation == Collation::IntervalLength) != (col.key_collation == Collation::IntervalLength)) {
      return false;
    }
  }
  return true;
}

// Names are looked up before the counts are compared, so an unknown name is the error reported
// when both are wrong. Both vectors grow together: collations[i] belongs to columns[i].
SqlResult<ResolvedForeignKey> resolve_referenced_columns(const ForeignKeySchema& fk, const TableSchema& referenced) {
  ResolvedForeignKey r;
  r.columns.reserve(fk.referred_columns.size());
  for (const std::string& name : fk.referred_columns) {
    auto c = referenced.find_column(name);
    if (!c) return sql_fail(SqlError::column_not_found(name));
    r.columns.push_back(static_cast<std::uint16_t>(*c));
    r.collations.push_back(effective_key_collation(referenced.columns()[*c]));
  }
  if (r.columns.size() != fk.columns.size()) {
    return sql_fail(SqlError::foreign_key_violation("foreign key column count mismatch"));
  }
  return r;
}

// A non-null result points into the referenced table's own index list, so it must not outlive that
// list.
SqlResult<const IndexDef*> check_fk_target_index(const TableSchema& referenced, const ResolvedForeignKey& fk) {
  // Order counts: with primary key (0, 1), a foreign key on (0, 1) enters this branch, while (1,
  // 0) needs a unique index in that order from the loop below.
  if (fk.columns == referenced.primary_key()) {
    if (!primary_key_needs_collated_key(referenced)) return static_cast<const IndexDef*>(nullptr);
    for (const IndexDef& ix : referenced.indexes()) {
      if (index_backs_collated_primary_key(referenced, ix)) return &ix;
    }
    return sql_fail(
        SqlError::foreign_key_violation(fmt::format("no equality index backs the primary key in '{}'", referenced.name())));
  }
  for (const IndexDef& ix : referenced.indexes()) {
    if (!ix.unique || !plain_btree(ix) || ix.key_parts.size() != fk.columns.size()) continue;
    bool ok = true;
    for (std::size_t i = 0; ok && i < fk.columns.size(); ++i) {
      const IndexKeyPart& part = ix.key_parts[i];
      ok = !part.is_expression() && part.column == fk.columns[i] &&
           (fk.collations[i] == Collation::Binary || part.collation == fk.collations[i]);
    }
    if (ok) return &ix;
  }
  return sql_fail(SqlError::foreign_key_violation(
      fmt::format("no compatible unique index backs the referenced columns in '{}'", referenced.name())));
}

SqlResult<ResolvedForeignKey> find_fk_backing_index(const ForeignKeySchema& fk, const TableSchema& referenced) {
  auto r = resolve_referenced_columns(fk, referenced);
  if (!r) return r;
  // Only the error matters here: a null index is a success, meaning the primary key itself serves.
  if (auto ix = check_fk_target_index(referenced, *r); !ix) return std::unexpected(std::move(ix.error()));
  return r;
}

// Uniqueness is not required, because many child rows may refer to one parent row.
bool fk_backed_on_child_side(const TableSchema& child, const ForeignKeySchema& fk, const ResolvedForeignKey& resolved) {
  for (const IndexDef& ix : child.indexes()) {
    if (!plain_btree(ix) || ix.key_parts.size() != fk.columns.size()) continue;
    bool ok = true;
    for (std::size_t i = 0; ok && i < fk.columns.size(); ++i) {
      const IndexKeyPart& part = ix.key_parts[i];
      const Collation want = i < resolved.collations.size() ? resolved.collations[i] : Collation::Binary;
      ok = !part.is_expression() && part.column == fk.columns[i] &&
           (want == Collation::Binary || part.collation == want);
    }
    if (ok) return true;
  }
  return false;
}

IndexDef build_column_key_parts(std::string name, const std::vector<std::uint16_t>& columns,
                                const std::vector<Collation>& collations, bool unique) {
  IndexDef ix;
  ix.name = std::move(name);
  ix.unique = unique;
  // Three columns with two collations give two parts; with no collations they give three Binary
  // parts.
  const std::size_t n = collations.empty() ? columns.size() : std::min(columns.size(), collations.size());
  ix.key_parts.reserve(n);
  for (std::size_t i = 0; i < n; ++i) {
    ix.key_parts.push_back(IndexKeyPart::column_part(columns[i], collations.empty() ? Collation::Binary : collations[i]));
  }
  return ix;
}

}  // namespace quorvel::sql
