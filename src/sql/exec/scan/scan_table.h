#pragma once
// The read-side row source of single-table reads: runs one access path over
// one table in a read snapshot, charging the read budget, polling the cancel
// flag, decoding and filtering each entry, and stopping at a row limit.
#include <cstdint>
#include <functional>
#include <optional>

#include "sql/exec/plan/access_path.h"
#include "sql/exec/scan/scan_filter.h"
#include "sql/values/row_table.h"
#include "sql/values/schema.h"

namespace quorvel::txn {
class ReadTxn;
class WriteTxn;
}  // namespace quorvel::txn

namespace quorvel::sql {

struct ScanResult {
  RowTable rows;  // one value per table column, schema order
  // True when the rows are already filtered by the WHERE clause.
  bool where_applied = false;
};

// `params` are the statement's parameters (bound `$N` operands of the WHERE).
SqlResult<ScanResult> scan_table(txn::ReadTxn& snapshot, const TableSchema& table, const Expr* where,
                                 std::optional<std::uint64_t> limit, AccessPath path, const ScanFilter* scan_filter,
                                 std::span<const Value> params);

// Where a read hands its rows: `consume` takes each chunk of at most
// `chunk_rows` rows, which is emptied after it returns.
struct RowChunkSink {
  std::size_t chunk_rows = 0;
  std::function<SqlStatus(RowTable&)> consume;
};

// `scan_table` without a row limit whose rows go to `sink` as they are read
// instead of into one table, so a large read holds one chunk at a time. Full
// scans and primary-key prefix and range paths stream; other paths read
// their (few) rows whole and hand them on as one chunk. Every row handed on
// passed the WHERE.
SqlStatus scan_table_chunked(txn::ReadTxn& snapshot, const TableSchema& table, const Expr* where, AccessPath path,
                             const ScanFilter* scan_filter, std::span<const Value> params, const RowChunkSink& sink);

// The stored rows of a primary-key range, in key order: `visit` sees each
// row's key and value bytes (an overflow value read whole) until it answers
// false. Charges the read budget and polls the cancel flag as scans do.
SqlStatus walk_pk_range(txn::ReadTxn& snapshot, const TableSchema& table, const AccessPath::PkRange& range,
                        const std::function<SqlResult<bool>(std::span<const std::uint8_t> key,
                                                            std::span<const std::uint8_t> value)>& visit);

// The same paths read through the write transaction, which sees its own
// uncommitted rows.
SqlResult<ScanResult> scan_table_in_write_txn(txn::WriteTxn& txn, const TableSchema& table, const Expr* where,
                                              std::optional<std::uint64_t> limit, AccessPath path,
                                              const ScanFilter* scan_filter, std::span<const Value> params,
                                              const core::CancelToken* cancel);

}  // namespace quorvel::sql
