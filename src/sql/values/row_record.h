#pragma once
// The row record: the B+tree value of a table row, holding every physical
// (non-primary-key) column. Little-endian; a u16 header (column count, bit 15
// the format flag), a NULL bitmap, then one tagged entry per non-NULL column.
#include <cstddef>
#include <cstdint>
#include <span>

#include "sql/values/key_encoding.h"
#include "sql/values/sql_error.h"
#include "sql/values/value.h"

namespace quorvel::sql {

inline constexpr std::uint16_t kRowFormatFlag = 0x8000;
inline constexpr std::size_t kMaxPhysicalColumns = 32767;

// Writes the record of a row given its physical columns in order (NULL for
// VIRTUAL generated columns and dropped slots). Appends to `out`.
SqlStatus encode_row(std::span<const Value> physical, ByteBuffer& out);
// Appends one column entry (tag and payload) of a non-NULL value.
SqlStatus encode_value(const Value& v, ByteBuffer& out);

struct ColumnSpan {
  std::span<const std::uint8_t> payload;
  std::uint8_t tag = 0;
  std::size_t next = 0;  // position of the following entry
};
SqlResult<ColumnSpan> encoded_column_span(std::span<const std::uint8_t> record, std::size_t pos, bool format_flag);

// Where physical column `slot` of a record is, found from the header, the
// NULL bitmap and the extents of the entries before it; no value is checked.
// Malformed when the bytes run short on the way (the checked decoders then
// name the fault).
struct ColumnEntry {
  enum class State : std::uint8_t { Found, Null, Absent, Malformed };
  State state = State::Malformed;
  ColumnSpan span;  // when Found
};
ColumnEntry locate_column_entry(std::span<const std::uint8_t> record, std::size_t slot) noexcept;

SqlResult<Value> decode_column_payload(std::uint8_t tag, std::span<const std::uint8_t> payload);
// The same decoding straight into `out`, which keeps its value on failure.
SqlStatus decode_column_payload_into(std::uint8_t tag, std::span<const std::uint8_t> payload, Value& out);
SqlResult<Value> decode_array_payload(std::span<const std::uint8_t> payload);
SqlResult<Value> decode_vector_payload(std::span<const std::uint8_t> payload);

// The physical column count of a record's header.
SqlResult<std::uint16_t> row_record_column_count(std::span<const std::uint8_t> record);

// Fills the wanted physical positions (ascending) that the record holds into
// out[slots[i]]; positions at or past the record's column count stay as they
// are. Slots filled before a failure keep their values.
SqlStatus decode_row_columns(std::span<const std::uint8_t> record, std::span<const std::uint16_t> wanted,
                             std::span<const std::size_t> slots, std::span<Value> out);

}  // namespace quorvel::sql
