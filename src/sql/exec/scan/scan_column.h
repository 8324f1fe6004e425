#pragma once
// Single columns read straight out of a stored row record as cells that borrow
// the record's bytes, compared with constants without building a Value.
#include <cstdint>
#include <span>
#include <string_view>
#include <vector>

#include "sql/parser/expr.h"
#include "sql/values/sql_error.h"
#include "sql/values/value.h"

namespace quorvel::sql {

// One stored column decoded in place. Kinds in their own numbering.
struct ColumnCell {
  enum class Kind : std::uint8_t {
    Null = 0,
    Integer = 1,
    Real = 2,
    Boolean = 3,
    Text = 4,
    Blob = 5,
    Time = 6,
    Date = 7,
    Timestamp = 8,
    Interval = 9,
    Json = 10,
    Jsonb = 11,
    TsVector = 12,
    TsQuery = 13,
    Array = 14,
    Vector = 15,
  };
  Kind kind = Kind::Null;
  std::int64_t i = 0;  // Integer, Time, Timestamp, Date; interval microseconds
  double r = 0;
  std::int32_t months = 0, days = 0;  // Interval
  bool b = false;
  std::span<const std::uint8_t> bytes;  // text, blob, binary and undecoded payloads

  std::string_view text() const noexcept { return {reinterpret_cast<const char*>(bytes.data()), bytes.size()}; }
};

// A slot at or beyond the record's column count.
struct DecodedColumn {
  bool absent = false;
  ColumnCell cell;
};

enum class CellOrder : std::uint8_t { Less, Equal, Greater, Incomparable };

SqlResult<DecodedColumn> decode_row_column(std::span<const std::uint8_t> record, std::size_t slot);
// The cells of strictly ascending slots in one pass over the record; false
// when a slot lies beyond the record's columns (a row older than the column).
SqlResult<bool> decode_row_cells(std::span<const std::uint8_t> record, std::span<const std::uint16_t> slots,
                                 std::span<ColumnCell> out);
SqlResult<ColumnCell> decode_column_value(std::uint8_t tag, std::span<const std::uint8_t> payload);
// Owned values of the requested slots (strictly ascending); missing slots give NULL.
SqlResult<std::vector<Value>> decode_row_columns_owned(std::span<const std::uint8_t> record,
                                                       std::span<const std::uint16_t> slots);

SqlResult<bool> compare_cell_op(const ColumnCell& cell, BinaryOpKind op, const Value& constant);
SqlResult<bool> cell_equals(const ColumnCell& cell, const Value& constant);
SqlResult<CellOrder> cell_order(const ColumnCell& cell, const Value& constant);
SqlResult<Value> materialize_value(const ColumnCell& cell);

// Two values under a comparison operator as the stored-bytes filters decide:
// false when either is NULL; ARRAYs by `Value::compare`; `=`/`<>` by
// `Value::eq`; order operators by `Value::compare_general`.
bool compare_values_op(const Value& a, BinaryOpKind op, const Value& b) noexcept;

}  // namespace quorvel::sql
