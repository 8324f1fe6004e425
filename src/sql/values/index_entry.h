#pragma once
// Secondary-index entries built from table rows: the key and value bytes of a
// B-tree entry, partial-index predicates, and the row visitor that fills a new
// index from a table.
#include <cstdint>
#include <span>
#include <utility>
#include <vector>

#include "core/cancel.h"
#include "sql/values/decode_plan.h"
#include "sql/values/key_encoding.h"
#include "sql/values/schema.h"

namespace quorvel::sql {

// Writes the key of `index` for a row into `out` (cleared first). Returns
// true when the index is unique and a key value was NULL.
SqlResult<bool> encode_index_key(const IndexDef& index, std::span<const Value> row, std::span<const Value> pk_values,
                                 ByteBuffer& out, const EvalContext& ctx);
ByteBuffer index_entry_value(const IndexDef& index, std::span<const Value> row, std::span<const Value> pk_values);
SqlResult<bool> index_predicate_matches(const IndexDef& index, std::span<const Value> row, std::span<const Value> params,
                                        const core::CancelToken* cancel, const ColumnMap* columns = nullptr);
SqlResult<std::vector<Value>> evaluate_index_key_parts(const IndexDef& index, std::span<const Value> row,
                                                       const EvalContext& ctx);

struct IndexEntryBatch {
  std::vector<std::pair<ByteBuffer, ByteBuffer>> btree;     // (key, value)
  std::vector<std::pair<ByteBuffer, Value>> column_values;  // inverted / ANN: (primary key, column value)
};
void push_index_entry(IndexEntryBatch& batch, ByteBuffer key, ByteBuffer value);

// What CREATE INDEX and REINDEX know while visiting a table's rows.
struct IndexBuildContext {
  const TableSchema* table = nullptr;
  const IndexDef* index = nullptr;
  DecodePlan predicate_plan;  // columns the partial-index predicate reads
  DecodePlan row_plan;        // key columns and primary-key columns
  std::span<const Value> params;
  const core::CancelToken* cancel = nullptr;

  static IndexBuildContext make(const TableSchema& table, const IndexDef& index, const core::CancelToken* cancel);
};

SqlStatus build_index_row_entry(const IndexBuildContext& ctx, std::span<const std::uint8_t> key_bytes,
                                std::span<const std::uint8_t> value_bytes, std::vector<Value>& row_buffer,
                                std::vector<Value>& pk_buffer, IndexEntryBatch& batch);

}  // namespace quorvel::sql
