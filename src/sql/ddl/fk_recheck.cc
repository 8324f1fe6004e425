/*
 * Walks the stored rows of a table in batches and runs foreign key checks on each decoded row. A
 * batch is copied out of the tree scan first, and its rows are visited only after that scan has
 * returned, so the checks do their own reads outside the scan callback. When a parent table
 * changed, the keys pointing at it are gathered per child table and the same walk runs over each
 * child. The first failing row ends the work with its error.
 */
#include "sql/ddl/fk_recheck.h"

#include <string>
#include <unordered_set>
#include <utility>
#include <vector>

#include "sql/ddl/relation_names.h"
#include "sql/exec/dml/dml_fk.h"
#include "sql/session/row_decode.h"
#include "txn/write_txn.h"

namespace quorvel::sql {

namespace {

constexpr std::size_t kBatchRows = 256;

struct ScanBatch {
  std::vector<std::pair<ByteBuffer, ByteBuffer>> entries;
  // The last key of the previous batch, unset before the first one. The next scan starts at it and
  // the collector skips it.
  std::optional<ByteBuffer> resume;
};

// The visitor of one batch: skips the entry that ended the previous batch and
// stops once the batch is full.
txn::VisitStep collect_scan_entry(ScanBatch& batch, txn::Bytes key, txn::Bytes value) {
  if (batch.resume && key.size() == batch.resume->size() &&
      std::equal(key.begin(), key.end(), batch.resume->begin())) {
    return txn::VisitStep::Continue;
  }
  // Copied, because the entries are decoded after the scan that lent these bytes is over.
  batch.entries.emplace_back(ByteBuffer(key.begin(), key.end()), ByteBuffer(value.begin(), value.end()));
  return batch.entries.size() < kBatchRows ? txn::VisitStep::Continue : txn::VisitStep::Stop;
}

}  // namespace

SqlStatus for_each_stored_row(txn::WriteTxn& txn, const TableSchema& table, const StoredRowVisitor& visit_row) {
  ScanBatch batch;
  std::vector<Value> row;
  const core::CancelToken* cancel = txn.cancel.get();
  for (;;) {
    batch.entries.clear();
    const txn::Bytes start = batch.resume ? txn::Bytes(*batch.resume) : txn::Bytes();
    auto visit = [&](txn::Bytes k, txn::Bytes v) { return collect_scan_entry(batch, k, v); };
    if (auto r = txn.for_each_entry_raw(table.name(), start, visit); !r) return sql_fail(SqlError(std::move(r.error())));
    for (const auto& [key, value] : batch.entries) {
      if (auto d = decode_row_into(table, key, value, row, cancel); !d) return d;
      auto more = visit_row(row);
      if (!more) return std::unexpected(std::move(more.error()));
      if (!*more) return {};
    }
    // A short batch means the end of the table. 600 rows take scans of 256, 256 and 88; exactly
    // 256 rows need a second scan that collects nothing.
    if (batch.entries.size() < kBatchRows) return {};
    batch.resume = batch.entries.back().first;
  }
}

SqlStatus check_foreign_keys_of_table(txn::WriteTxn& txn, const SchemaCache& cache, const TableSchema& table,
                                      std::span<const ForeignKeySchema> keys) {
  ByteBuffer scratch;
  return for_each_stored_row(txn, table, [&](std::span<const Value> row) -> SqlResult<bool> {
    for (const ForeignKeySchema& fk : keys) {
      if (auto c = check_row_foreign_key(txn, cache, table, fk, row, scratch); !c) return std::unexpected(c.error());
    }
    return true;
  });
}

SqlStatus revalidate_referencing_foreign_keys(txn::WriteTxn& txn, const SchemaCache& cache, const TableSchema& table) {
  std::unordered_set<std::string> done;
  for (const auto& [child_name, unused] : fk_children_of(cache, table.name())) {
    // One walk covers all the keys a child has to this table, so a repeated child is skipped.
    if (!done.insert(child_name).second) continue;
    const TableSchema* child = cache.get_table(child_name);
    if (child == nullptr) return sql_fail(SqlError::table_not_found(child_name));
    std::vector<ForeignKeySchema> keys;
    for (const ForeignKeySchema& fk : child->foreign_keys()) {
      if (fk.foreign_table == table.name()) keys.push_back(fk);
    }
    if (auto c = check_foreign_keys_of_table(txn, cache, *child, keys); !c) return c;
  }
  return {};
}

}  // namespace quorvel::sql
