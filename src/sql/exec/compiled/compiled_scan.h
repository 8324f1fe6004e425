#pragma once
// Prebuilt plans of filtered single-table SELECTs held by a compiled SELECT:
// everything that does not depend on the parameter values is fixed once (the
// table, the columns to decode, the projection and, when the WHERE pins the
// whole primary key, a key template); each execution only builds the key or
// chooses the access path with the current parameters.
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "sql/catalog/schema_cache.h"
#include "sql/exec/compiled/compiled_analysis.h"
#include "sql/exec/plan/access_path.h"
#include "sql/exec/scan/pipeline_eval.h"
#include "sql/exec/scan/prepared_scan.h"
#include "sql/session/result.h"
#include "sql/values/decode_plan.h"
#include "sql/values/key_encoding.h"

namespace quorvel::txn {
class ReadTxn;
}

namespace quorvel::sql {

// A secondary index whose entries hold every column a plan reads: where each
// key part and each primary-key value of an entry goes in the built row.
struct CoveringIndex {
  std::string name;
  std::vector<std::optional<std::size_t>> part_columns;  // per key part; none: skipped
  std::vector<std::optional<std::size_t>> pk_columns;    // per primary-key column
};

struct TableScanPlan {
  // Table, WHERE, output decode plan and names (a KeyLookup or a FilteredScan).
  PreparedScanPlan base;
  // Present for a key template: one item per primary-key column.
  std::optional<std::vector<KeyItem>> key_items;
  // The key equalities are the whole WHERE: a found row needs no re-check
  // when every key value already had its column's type.
  bool where_is_key = false;
  // Sorted table columns that the WHERE and the SELECT list read.
  std::vector<std::size_t> needed_columns;
  // Decodes exactly `needed_columns` of a stored row.
  DecodePlan row_decode;
  // The plain indexes that can answer the plan alone.
  std::vector<CoveringIndex> covering;

  const TableSchema& table() const noexcept;
  const Expr& where() const noexcept;
  const FilterDecodePlan& decode() const noexcept;
  const std::vector<std::string>& column_names() const noexcept;
};

std::optional<TableScanPlan> build_table_scan_plan(const SchemaCache& schema, const SelectStmt& select);

// Rows of the plan in the snapshot; `params` are the statement's `$N` values.
SqlResult<QueryResult> execute_table_scan_plan(txn::ReadTxn& snapshot, const TableScanPlan& plan,
                                               std::span<const Value> params);

// The covering description of the index an index path walks, if it has one.
const CoveringIndex* find_covering_index(const TableScanPlan& plan, const AccessPath::IndexScan& path) noexcept;

// What the covering walk does with one index entry.
enum class CoveringStep : std::uint8_t { Row, PassOver, Stop };

// One entry of a covering index walk: ends at a key outside the path's prefix
// or range, else fills the needed columns of `row` (one slot per table
// column) from the entry's key parts and primary-key values.
SqlResult<CoveringStep> collect_covering_index_row(std::span<const std::uint8_t> key,
                                                   std::span<const std::uint8_t> value,
                                                   const AccessPath::IndexScan& path, const CoveringIndex& index,
                                                   std::uint64_t part_count, bool unique, std::vector<Value>& row);

// The encoded lookup key into `out`; false when some value cannot be compared
// with its key column through the stored key (the caller then scans).
// ParameterCountMismatch when an item reads a parameter beyond `params`.
SqlResult<bool> resolve_pk_lookup_key(std::span<const KeyItem> items, const TableSchema& table,
                                      std::span<const Value> params, ByteBuffer& out, bool* exact_types = nullptr);

// The encoded length of the key value starting at `bytes` (InvalidValue on
// malformed input).
SqlResult<std::size_t> key_value_length(std::span<const std::uint8_t> bytes);

// Fills `out` (one slot per output column) with the output row of a decoded
// table row under a decode plan.
SqlStatus project_table_row(const FilterDecodePlan& decode, const TableSchema& table, std::span<const Value> row,
                            const RowEvalEnv& env, std::span<Value> out);
// The same into a new row of `out`; nothing is appended on failure.
SqlStatus append_projected_row(const FilterDecodePlan& decode, const TableSchema& table, std::span<const Value> row,
                               const RowEvalEnv& env, RowTable& out);

}  // namespace quorvel::sql
