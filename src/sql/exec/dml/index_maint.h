#pragma once
// Keeping a table's secondary indexes in step with changed and deleted rows:
// the stored form of a changed row, which index entries an UPDATE must
// replace, and the removal and addition of B-tree and inverted entries.
#include <cstdint>
#include <span>
#include <utility>
#include <vector>

#include "sql/values/key_encoding.h"
#include "sql/values/schema.h"
#include "sql/values/sql_error.h"
#include "sql/values/value.h"
#include "txn/write_txn.h"

namespace quorvel::sql {

// Lays the row (column order) out in physical slots (`scratch`, reused from
// row to row; VIRTUAL columns and dropped slots NULL) and encodes it into `out`.
SqlStatus encode_stored_row(const TableSchema& table, std::span<const Value> row, std::vector<Value>& scratch,
                            ByteBuffer& out);

// Per index, in index order: (remove the old entry, add the new one).
using IndexChangePlan = std::vector<std::pair<bool, bool>>;
SqlResult<IndexChangePlan> plan_index_changes(const TableSchema& table, std::span<const Value> old_row,
                                              std::span<const Value> new_row, bool key_changed,
                                              const core::CancelToken* cancel);

// Every entry of a deleted row (only of the partial indexes it belongs to).
SqlStatus remove_row_index_entries(txn::WriteTxn& txn, const TableSchema& table, std::span<const Value> row,
                                   std::span<const Value> pk_values);
SqlStatus remove_index_entries(txn::WriteTxn& txn, const TableSchema& table, const IndexDef& index,
                               std::span<const Value> row, std::span<const Value> pk_values);
// The entry of a changed row in one index. A B-tree key already held by
// another row is never replaced: a clash is UniqueViolation (DuplicateKey
// for the index backing a collation-aware primary key) unless a key value
// is NULL. Inverted indexes go through the registered entry writer.
SqlStatus add_index_entry(txn::WriteTxn& txn, const TableSchema& table, const IndexDef& index,
                          std::span<const Value> row, std::span<const Value> pk_values);

}  // namespace quorvel::sql
