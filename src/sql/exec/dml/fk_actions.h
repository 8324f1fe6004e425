#pragma once
// Referential actions: what a changed or deleted parent row does to the rows
// that reference it (NO ACTION queued for the end of the statement, RESTRICT
// refused, CASCADE / SET NULL / SET DEFAULT applied as a child batch), and
// the RESTRICT test that runs before the parent row is written.
#include <cstddef>
#include <memory>
#include <optional>
#include <span>
#include <vector>

#include "sql/exec/dml/row_change.h"

namespace quorvel::sql {

// Fails with "cannot change '{}': referenced by '{}'" when a RESTRICT key of
// the change's action still has referencing rows (for a DELETE, a row that
// references only itself is exempt).
// `children` is `foreign_keys_referencing` of the parent.
using ReferencingKeyList = std::vector<std::pair<std::string, const ForeignKeySchema*>>;
SqlStatus check_restrict_references(txn::WriteTxn& txn, SchemaCache& schema, const TableSchema& parent,
                                    const ReferencingKeyList& children, std::span<const std::uint8_t> key,
                                    std::span<const Value> old_row, std::optional<std::span<const Value>> new_row);

// One step of the referential work of a written row: the referencing key at
// position `next` of the parent's list. `more` is false when `next` is past
// the list; `child` is the batch to run before the next step.
struct ReferencingStep {
  bool more = false;
  std::unique_ptr<RowChangeBatch> child;
};
SqlResult<ReferencingStep> run_referencing_key(txn::WriteTxn& txn, SchemaCache& schema, const TableSchema& parent,
                                               const ReferencingKeyList& children, std::span<const Value> old_row,
                                               std::optional<std::span<const Value>> new_row, std::size_t next,
                                               std::vector<DeferredFkCheck>& deferred);

// The re-check one referencing key needs after a parent row changed (or,
// without `new_row`, went), whatever the key's action: none when the change
// leaves the referenced key alone or no row references the old key.
// Replication writes rows without referential actions and runs these checks
// through `enforce_foreign_keys`.
SqlResult<std::optional<DeferredFkCheck>> referencing_recheck(txn::WriteTxn& txn, const SchemaCache& schema,
                                                              const TableSchema& parent, std::string_view child_name,
                                                              const ForeignKeySchema& fk,
                                                              std::span<const Value> old_row,
                                                              std::optional<std::span<const Value>> new_row);

// The SET list of a child batch: per local column, the parent's new value
// (CASCADE on UPDATE), NULL (SET NULL) or the column's default (SET DEFAULT).
SqlResult<SetList> referential_assignments(FkAction action, const ForeignKeySchema& fk, const TableSchema& child,
                                           const TableSchema& parent, std::optional<std::span<const Value>> new_row);

}  // namespace quorvel::sql
