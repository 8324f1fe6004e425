#pragma once
// Index builds: validating a secondary index against its table's column
// types, computing its entries from the table's rows (inside the write
// transaction or from a read snapshot), and writing a batch of entries into
// the index's tree.
#include <span>
#include <string_view>
#include <vector>

#include "core/cancel.h"
#include "sql/values/index_entry.h"
#include "sql/values/schema.h"
#include "sql/values/sql_error.h"

namespace quorvel::txn {
class WriteTxn;
class ReadTxn;
}  // namespace quorvel::txn

namespace quorvel::sql {

// Checks the kind against the key column's type (inverted kinds need exactly
// one plain column key of a fitting type and refuse UNIQUE) and prepares the
// decode plans. The plan refers to `table`, `index` and `cancel`, which must
// outlive it. Does not fill the index.
SqlResult<IndexBuildContext> build_secondary_index(const TableSchema& table, const IndexDef& index,
                                                   const core::CancelToken* cancel);

// Every row of the table through the write transaction (its own writes seen),
// in key order: the index's entries, nothing written.
SqlResult<IndexEntryBatch> collect_index_entries_in_txn(const IndexBuildContext& plan, txn::WriteTxn& txn,
                                                        std::string_view table);
// The same through a read snapshot.
SqlResult<IndexEntryBatch> collect_index_entries_from_snapshot(const IndexBuildContext& plan, txn::ReadTxn& snapshot,
                                                               std::string_view table);

// Writes a batch into the index tree: B-tree pairs as they are (a key already
// present in a unique index is a UniqueViolation naming the index), and the
// per-row values of inverted indexes expanded into their token keys
// (token, 0x1F, row key). ANN indexes get no entries. Polls the flag per entry.
SqlStatus write_index_entries(txn::WriteTxn& txn, const IndexDef& index, const core::CancelToken* cancel,
                              std::string_view tree, IndexEntryBatch batch);

// The keys of a GIN index for one row's column value: (token, 0x1F, row key)
// per token; none for B-tree and ANN indexes.
SqlResult<std::vector<ByteBuffer>> inverted_entry_keys(const IndexDef& index, const Value& value,
                                                       std::span<const std::uint8_t> row_key,
                                                       const core::CancelToken* cancel);

// collect_index_entries_in_txn, then write_index_entries: fills an index tree
// that already exists from the table's current rows.
SqlStatus backfill_index(const IndexBuildContext& plan, txn::WriteTxn& txn, std::string_view tree);

}  // namespace quorvel::sql
