/*
 * Turns table rows into secondary-index entries and decides which rows a partial index covers.
 * While an index is being built, one context made from the table and index holds two decode plans,
 * and each stored row is run against it: the predicate columns are decoded first, then the key and
 * primary-key columns. B-tree entries get a key and value from the shared encoders, while other
 * index kinds get the primary key paired with the raw column value. The primary key goes into
 * either the key or the value, depending on uniqueness and NULLs. The caller owns the row and
 * primary-key buffers, which are overwritten for each row.
 */
#include "sql/values/index_entry.h"

#include <algorithm>

#include "sql/values/seams.h"

namespace quorvel::sql {

namespace {

void append_pk(std::span<const Value> pk_values, ByteBuffer& out) {
  for (const Value& v : pk_values) encode_key_value(v, out);
}

// The collation applies to plain columns only; an expression result is encoded as it is, even if
// the part names a collation.
void append_key_part(const IndexKeyPart& part, const Value& v, ByteBuffer& out) {
  if (!part.is_expression() && part.collation != Collation::Binary) {
    encode_key_value_collated(v, part.collation, out);
  } else {
    encode_key_value(v, out);
  }
}

bool has_expression_part(const IndexDef& index) {
  return std::any_of(index.key_parts.begin(), index.key_parts.end(), [](const IndexKeyPart& k) { return k.is_expression(); });
}

}  // namespace

SqlResult<std::vector<Value>> evaluate_index_key_parts(const IndexDef& index, std::span<const Value> row,
                                                       const EvalContext& ctx) {
  std::vector<Value> out;
  out.reserve(index.key_parts.size());
  for (const IndexKeyPart& k : index.key_parts) {
    if (k.is_expression()) {
      // The caller's context supplies the columns, parameters and cancel token, but its row is
      // replaced by the one passed in.
      EvalContext c = ctx;
      c.row = row;
      auto v = k.expr->eval(c);
      if (!v) return std::unexpected(std::move(v.error()));
      out.push_back(std::move(*v));
    } else {
      if (k.column >= row.size()) return fail_invalid("index key column outside the row");
      out.push_back(row[k.column]);
    }
  }
  return out;
}

// Parts are appended in key_parts order, because that order defines the index's sort order. If a
// part fails, `out` may already hold the earlier ones, so it is usable only on success.
SqlResult<bool> encode_index_key(const IndexDef& index, std::span<const Value> row, std::span<const Value> pk_values,
                                 ByteBuffer& out, const EvalContext& ctx) {
  out.clear();
  bool null_key = false;
  if (has_expression_part(index)) {
    auto vals = evaluate_index_key_parts(index, row, ctx);
    if (!vals) return std::unexpected(std::move(vals.error()));
    for (std::size_t i = 0; i < vals->size(); ++i) {
      null_key |= (*vals)[i].is_null();
      append_key_part(index.key_parts[i], (*vals)[i], out);
    }
  } else {
    // Without expressions the columns are encoded straight from the row, which avoids building a
    // vector of copied values.
    for (const IndexKeyPart& k : index.key_parts) {
      if (k.column >= row.size()) return fail_invalid("index key column outside the row");
      null_key |= row[k.column].is_null();
      append_key_part(k, row[k.column], out);
    }
  }
  const bool unique_null = index.unique && null_key;
  // A unique key without NULLs stays bare so that two rows with equal values produce the same key.
  // Otherwise the primary key is added to tell rows apart: a unique index on one integer column
  // gives 04 81 05 for value 5, but 00 04 81 07 for NULL in the row with primary key 7.
  if (!index.unique || unique_null) append_pk(pk_values, out);
  return unique_null;
}

// A non-unique index gets an empty value because its key already ends in the primary key. A unique
// index stores the primary key here unless one of its plain columns is NULL or outside the row.
ByteBuffer index_entry_value(const IndexDef& index, std::span<const Value> row, std::span<const Value> pk_values) {
  ByteBuffer out;
  if (!index.unique) return out;
  for (const IndexKeyPart& k : index.key_parts) {
    if (!k.is_expression() && (k.column >= row.size() || row[k.column].is_null())) return out;
  }
  append_pk(pk_values, out);
  return out;
}

SqlResult<bool> index_predicate_matches(const IndexDef& index, std::span<const Value> row, std::span<const Value> params,
                                        const core::CancelToken* cancel, const ColumnMap* columns) {
  if (!index.predicate_expr) return true;
  EvalContext ctx;
  ctx.row = row;
  ctx.columns = columns != nullptr ? columns : &ColumnMap::empty();
  ctx.params = params;
  ctx.cancel = cancel;
  auto v = index.predicate_expr->eval(ctx);
  if (!v) return std::unexpected(std::move(v.error()));
  // As in a WHERE clause, an unknown result does not select the row.
  if (v->is_null()) return false;
  if (v->is(ValueKind::Boolean)) return v->as_boolean();
  if (v->is(ValueKind::Integer)) return v->as_integer() != 0;
  return true;
}

void push_index_entry(IndexEntryBatch& batch, ByteBuffer key, ByteBuffer value) {
  batch.btree.emplace_back(std::move(key), std::move(value));
}

// The context keeps pointers to the table, index and token, so these must outlive it. `params`
// stays empty here and has to be set by the caller if expressions use parameters.
IndexBuildContext IndexBuildContext::make(const TableSchema& table, const IndexDef& index, const core::CancelToken* cancel) {
  IndexBuildContext c;
  c.table = &table;
  c.index = &index;
  c.cancel = cancel;
  if (index.predicate_expr) {
    c.predicate_plan = build_scan_decode_plan(table, collect_referenced_columns(*index.predicate_expr, table.column_map()));
  }
  std::vector<std::size_t> needed;
  for (const IndexKeyPart& k : index.key_parts) {
    if (k.is_expression()) {
      auto refs = collect_referenced_columns(*k.expr, table.column_map());
      needed.insert(needed.end(), refs.begin(), refs.end());
    } else {
      needed.push_back(k.column);
    }
  }
  for (std::uint16_t p : table.primary_key()) needed.push_back(p);
  // std::unique drops only adjacent duplicates, so the sort must come first. Key columns 3 and 1
  // with primary key 1 give {1, 3}.
  std::sort(needed.begin(), needed.end());
  needed.erase(std::unique(needed.begin(), needed.end()), needed.end());
  c.row_plan = build_scan_decode_plan(table, needed);
  return c;
}

SqlStatus build_index_row_entry(const IndexBuildContext& ctx, std::span<const std::uint8_t> key_bytes,
                                std::span<const std::uint8_t> value_bytes, std::vector<Value>& row_buffer,
                                std::vector<Value>& pk_buffer, IndexEntryBatch& batch) {
  if (auto c = check_cancel(ctx.cancel); !c) return c;
  const IndexDef& index = *ctx.index;
  const TableSchema& table = *ctx.table;
  if (index.predicate_expr) {
    // Decoding only the predicate's columns first spares the second decode for rows the index
    // leaves out. Such rows return success and add nothing to the batch.
    if (auto s = decode_row_reusing_buffer(ctx.predicate_plan, key_bytes, value_bytes, row_buffer, ctx.cancel); !s) return s;
    auto m = index_predicate_matches(index, row_buffer, ctx.params, ctx.cancel, &table.column_map());
    if (!m) return std::unexpected(std::move(m.error()));
    if (!*m) return {};
  }
  // This reuses the same buffer, so predicate values must not be relied on after this point.
  if (auto s = decode_row_reusing_buffer(ctx.row_plan, key_bytes, value_bytes, row_buffer, ctx.cancel); !s) return s;
  pk_buffer.clear();
  // The values are copied, not moved, because the key may use the same columns.
  for (std::uint16_t p : table.primary_key()) pk_buffer.push_back(row_buffer[p]);
  if (index.kind == IndexKind::BTree) {
    EvalContext ec;
    ec.columns = &table.column_map();
    ec.params = ctx.params;
    ec.cancel = ctx.cancel;
    ByteBuffer key;
    auto k = encode_index_key(index, row_buffer, pk_buffer, key, ec);
    if (!k) return std::unexpected(std::move(k.error()));
    push_index_entry(batch, std::move(key), index_entry_value(index, row_buffer, pk_buffer));
    return {};
  }
  // The other index kinds take a single plain column, the first key part. Expressions and NULLs
  // yield no entry.
  if (index.key_parts.empty() || index.key_parts[0].is_expression()) return {};
  const std::uint16_t col = index.key_parts[0].column;
  if (col >= row_buffer.size() || row_buffer[col].is_null()) return {};
  batch.column_values.emplace_back(encode_key_values(pk_buffer), std::move(row_buffer[col]));
  // The value was moved out above, so the slot is reset to NULL before the buffer is reused for
  // the next row.
  row_buffer[col] = Value();
  return {};
}

}  // namespace quorvel::sql
