/*
 * Turns a stored key and row record back into column values. decode_row_into fills the list in
 * passes whose order matters: primary-key columns from the key, stored columns from the record,
 * defaults for positions the record does not reach, then virtual columns, whose expressions read
 * the values already filled in. decode_row wraps it with a fresh list. After an error the list may
 * be partly filled.
 */
#include "sql/session/row_decode.h"

#include "sql/values/casts.h"
#include "sql/values/decode_plan.h"
#include "sql/values/eval_context.h"
#include "sql/values/key_encoding.h"
#include "sql/values/row_record.h"

namespace quorvel::sql {

SqlResult<std::vector<Value>> decode_row(const TableSchema& table, std::span<const std::uint8_t> key,
                                         std::span<const std::uint8_t> value, const core::CancelToken* cancel) {
  std::vector<Value> out;
  if (auto ok = decode_row_into(table, key, value, out, cancel); !ok) return sql_fail(std::move(ok.error()));
  return out;
}

SqlStatus decode_row_into(const TableSchema& table, std::span<const std::uint8_t> key,
                          std::span<const std::uint8_t> value, std::vector<Value>& out,
                          const core::CancelToken* cancel) {
  const auto& columns = table.columns();
  if (out.size() == columns.size()) {
    // Clears values left from the previous row, so a column that no pass writes reads as null.
    for (Value& v : out) v = Value();
  } else {
    out.clear();
    out.resize(columns.size());
  }

  std::size_t offset = 0;
  for (std::uint16_t col : table.primary_key()) {
    // Key parts lie back to back in primary-key order, each consumed length giving the next start.
    // The clamp keeps subspan in range, so an exhausted key yields an empty span.
    auto v = decode_tagged_value(key.subspan(std::min(offset, key.size())));
    if (!v) return sql_fail(std::move(v.error()));
    if (col < out.size()) out[col] = std::move(v->value);
    offset += v->consumed;
  }

  if (value.size() < 2) return fail_invalid("row data too short");
  // Little-endian: one flag selects the column encoding, the remaining bits count the stored
  // columns. A count of 10 needs (10 + 7) / 8 = 2 bitmap bytes, so payloads start at byte 4.
  const std::uint16_t header = static_cast<std::uint16_t>(value[0] | (value[1] << 8));
  const std::size_t n = header & ~kRowFormatFlag;
  const bool format_flag = (header & kRowFormatFlag) != 0;
  const std::size_t bitmap_len = (n + 7) / 8;
  if (value.size() < 2 + bitmap_len) return fail_invalid("truncated null bitmap");

  const auto& layout = table.physical_to_column();
  std::size_t pos = 2 + bitmap_len;
  for (std::size_t i = 0; i < n; ++i) {
    // A set bit means null with no payload bytes, so pos stays put. Position 9 is bit 1 of the
    // second bitmap byte.
    if ((value[2 + i / 8] >> (i % 8)) & 1) continue;
    auto span = encoded_column_span(value, pos, format_flag);
    if (!span) return sql_fail(std::move(span.error()));
    pos = span->next;
    // Checked only after pos has moved: a position that maps to no column still occupies bytes in
    // the record.
    if (i >= layout.size() || !layout[i]) continue;
    auto v = decode_column_payload(span->tag, span->payload);
    if (!v) return sql_fail(std::move(v.error()));
    out[*layout[i]] = std::move(*v);
  }

  // Columns added after the row was written take their DEFAULT.
  for (std::size_t p = n; p < layout.size(); ++p) {
    if (!layout[p]) continue;
    const ColumnSpec& c = columns[*layout[p]];
    if (!c.default_expr) continue;
    auto v = evaluate_column_default(*c.default_expr, c.data_type, c.nullable, c.name, table.strict(), cancel);
    if (!v) return sql_fail(std::move(v.error()));
    out[*layout[p]] = std::move(*v);
  }

  if (!table.has_virtual_columns()) return {};
  const ColumnMap& map = table.column_map();
  for (std::size_t i = 0; i < columns.size(); ++i) {
    const ColumnSpec& c = columns[i];
    if (c.generated_kind != GeneratedKind::Virtual || !c.generated_expr) continue;
    EvalContext ctx;
    ctx.row = out;
    ctx.columns = &map;
    ctx.cancel = cancel;
    auto v = c.generated_expr->eval(ctx);
    if (!v) return sql_fail(std::move(v.error()));
    if (v->is_null()) {
      out[i] = Value();
      continue;
    }
    auto coerced = coerce_to_column_type(*v, c.data_type, table.strict());
    if (!coerced) return sql_fail(std::move(coerced.error()));
    out[i] = std::move(*coerced);
  }
  return {};
}

}  // namespace quorvel::sql
