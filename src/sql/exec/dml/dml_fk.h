#pragma once
// Foreign keys. On the child side: checking that a row's key references an
// existing parent row inside the write transaction, or postponing the check
// to COMMIT for DEFERRABLE INITIALLY DEFERRED keys. On the parent side:
// finding the rows that reference a changed key and re-checking them.
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "sql/catalog/constraint_rules.h"
#include "sql/exec/dml/dml_rows.h"
#include "sql/values/key_encoding.h"
#include "sql/values/schema.h"
#include "sql/values/sql_error.h"
#include "txn/write_txn.h"

namespace quorvel::sql {

class SchemaCache;

// Checks one foreign key of one row (column order). A key with a NULL column
// passes; a DEFERRABLE INITIALLY DEFERRED key queues a DeferredFkRecord that
// COMMIT runs (through `check_fk_reference`, registered as the session's
// foreign-key probe); a row referencing its own key values passes. `key_buffer` is scratch reused from row to row.
SqlStatus check_row_foreign_key(txn::WriteTxn& txn, const SchemaCache& schema, const TableSchema& child,
                                const ForeignKeySchema& fk, std::span<const Value> row, ByteBuffer& key_buffer);

// The parent side of a key, resolved once: the parent table, its referenced
// columns with their key collations, and the backing unique index (none when
// the primary key backs the key) with its tree.
struct FkTarget {
  const TableSchema* parent = nullptr;
  ResolvedForeignKey resolved;
  const IndexDef* index = nullptr;
  std::vector<Collation> part_collations;
  std::string tree;
  bool recheck = false;  // the index folds more than the key compares
};
SqlResult<FkTarget> resolve_fk_target(const SchemaCache& schema, const ForeignKeySchema& fk);
// Looks the row's key up through a resolved target (the row has no NULL key column).
SqlStatus probe_fk_target(txn::WriteTxn& txn, const FkTarget& target, const ForeignKeySchema& fk,
                          std::span<const Value> row, ByteBuffer& key_buffer);

// The checks of every foreign key of one table for the rows of a statement:
// what each key needs of the catalog is resolved at its first non-NULL row
// and kept for the next rows.
class ForeignKeyChecks {
 public:
  struct Slot {
    std::optional<FkTarget> target;
    std::optional<ResolvedForeignKey> self;  // a self-referencing key
    ByteBuffer own_key;
  };
  void reset(const TableSchema& child);
  SqlStatus check(txn::WriteTxn& txn, const SchemaCache& schema, std::span<const Value> row, ByteBuffer& key_buffer);

 private:
  const TableSchema* child_ = nullptr;
  std::vector<Slot> slots_;
};

// Whether the parent row that the row's key names exists: through the
// parent's primary key or its backing unique index. ForeignKeyViolation
// (the constraint name, else the referenced table) when it does not.
SqlStatus check_fk_reference(txn::WriteTxn& txn, const SchemaCache& schema, const ForeignKeySchema& fk,
                             std::span<const Value> row, ByteBuffer& key_buffer);

// Clears the buffer and appends the values at `positions`, each under its collation.
void encode_fk_key_collated(ByteBuffer& out, std::span<const Value> row, std::span<const std::uint16_t> positions,
                            std::span<const Collation> collations);

// ---- the parent side: referencing rows of a changed or deleted parent row ----

// Every foreign key, in any table, whose referenced table is `table` (byte
// for byte): (the child's stored name, the key). Grouped by child table, one
// child's keys in declaration order.
std::vector<std::pair<std::string, const ForeignKeySchema*>> foreign_keys_referencing(const SchemaCache& schema,
                                                                            std::string_view table);

// The first plain, unconditional B-tree index of the child whose key parts
// are exactly the key's local columns in order, with the key's collation
// wherever that is not BINARY; none when no index qualifies.
const IndexDef* find_child_backing_index(const TableSchema& child, const ForeignKeySchema& fk,
                                         std::span<const Collation> key_collations);

// Strict identity for change detection: tags must match, REALs and VECTOR
// elements compare by bit pattern, ARRAYs element by element.
bool value_identical(const Value& a, const Value& b);

// Whether a row change touches what `fk` references in `parent`: always for
// an insertion, never when an OLD key column is NULL.
SqlResult<bool> referenced_key_changed(const TableSchema& parent, const ForeignKeySchema& fk,
                                       std::optional<std::span<const Value>> old_row,
                                       std::optional<std::span<const Value>> new_row);

// The plain key encoding of the row's values of the named columns; a copy of
// `ready` when there is no row.
SqlResult<ByteBuffer> encode_referenced_key(const TableSchema& table, std::span<const std::string> columns,
                                            std::span<const std::uint8_t> ready,
                                            std::optional<std::span<const Value>> row);

// Gathers the entries of the child's backing index that reference the
// encoded parent key; under folding collations each candidate row is re-read
// and kept only when its key matches under the key's own collations.
SqlStatus collect_referencing_entries(txn::WriteTxn& txn, const TableSchema& child, const IndexDef& index,
                                      std::span<const Collation> key_collations,
                                      std::span<const std::uint8_t> parent_key, KeyCollector& out);

// The rows behind the gathered entries, in their order; rows gone are skipped.
SqlResult<std::vector<KeyedRow>> fetch_keyed_rows(txn::WriteTxn& txn, const TableSchema& table,
                                                  const KeyCollector& entries);

// A NO ACTION key whose referenced key was changed or deleted while
// referencing rows existed, re-checked at the end of the batch.
struct DeferredFkCheck {
  std::vector<std::uint16_t> referenced_columns;
  std::vector<Collation> collations;
  ByteBuffer old_key;  // plain key encoding
  const TableSchema* child = nullptr;
  const ForeignKeySchema* fk = nullptr;
};

// Re-reads the rows that still reference each record's old key and checks
// them against the parents as they are now; the first violation is returned.
SqlStatus enforce_foreign_keys(txn::WriteTxn& txn, const SchemaCache& schema, std::vector<DeferredFkCheck> checks);

}  // namespace quorvel::sql
