#pragma once
// Seams to subsystems that sit above the value layer. The JSON module, the
// full-text module and the date-time code register their implementations
// here at start-up (once, before any statement runs); until they do, the
// conversions that need them answer `Unsupported` and the rest works.
#include <cstddef>
#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "core/cancel.h"
#include "sql/values/sql_error.h"
#include "sql/values/value.h"

namespace quorvel::sql {

// JSON reader and JSONB codec.
struct JsonSeam {
  // Parses the whole text as JSON (the tree is discarded): success, or
  // InvalidValue "invalid JSON: {}"; with a flag it polls it and returns the
  // cancellation error.
  SqlStatus (*validate_json)(std::string_view text, const core::CancelToken* cancel) = nullptr;
  // Parses, refuses U+0000 in strings and keys, and writes JSONB bytes.
  SqlResult<Value> (*text_to_jsonb)(std::string_view text, const core::CancelToken* cancel) = nullptr;
  // Decodes a whole JSONB value and renders compact JSON text.
  SqlResult<std::string> (*jsonb_to_text)(std::span<const std::uint8_t> jsonb, const core::CancelToken* cancel) = nullptr;
};

// One entry of a binary TSVECTOR.
struct TsLexemeEntry {
  std::span<const std::uint8_t> lexeme;
  std::vector<std::uint16_t> positions;  // top two bits: the weight
};

// Full-text value readers.
struct FullTextSeam {
  // Reads the entry at `offset` (entries start at byte 5) and advances it.
  SqlStatus (*next_lexeme)(std::span<const std::uint8_t> tsvector, std::size_t& offset, TsLexemeEntry& out) = nullptr;
  // Decodes a TSQUERY and renders its text, polling the flag when given.
  SqlResult<std::string> (*tsquery_to_text)(std::span<const std::uint8_t> tsquery, const core::CancelToken* cancel) = nullptr;
  // A CAST from TEXT: reads the texts a dump writes of each.
  SqlResult<Value> (*text_to_tsvector)(std::string_view text) = nullptr;
  SqlResult<Value> (*text_to_tsquery)(std::string_view text) = nullptr;
};

// Date-time text parsers.
struct DateTimeSeam {
  SqlResult<std::int64_t> (*parse_time_text)(std::string_view text) = nullptr;       // micros since midnight
  SqlResult<std::int32_t> (*parse_date_text)(std::string_view text) = nullptr;       // days since 1970-01-01
  SqlResult<std::int64_t> (*parse_timestamp_text)(std::string_view text) = nullptr;  // micros since the epoch
  SqlResult<Interval> (*parse_interval_text)(std::string_view text) = nullptr;
};

// Registration: the pointed-to table must outlive every later use (a static).
// Passing nullptr removes a registration (tests).
void register_json_seam(const JsonSeam* seam) noexcept;
void register_full_text_seam(const FullTextSeam* seam) noexcept;
void register_date_time_seam(const DateTimeSeam* seam) noexcept;
const JsonSeam* json_seam() noexcept;
const FullTextSeam* full_text_seam() noexcept;
const DateTimeSeam* date_time_seam() noexcept;

// Through the seams; `Unsupported` when nothing is registered.
SqlStatus validate_json_text(std::string_view text);
SqlResult<Value> text_to_jsonb(std::string_view text);
SqlResult<std::int64_t> parse_time_text(std::string_view text);
SqlResult<std::int32_t> parse_date_text(std::string_view text);
SqlResult<std::int64_t> parse_timestamp_text(std::string_view text);
SqlResult<Interval> parse_interval_text(std::string_view text);

// Midnight of a day in microseconds; the 32-bit infinities map to the 64-bit
// ones. InvalidValue "date out of range for timestamp" past 64 bits.
SqlResult<std::int64_t> date_to_timestamp(std::int32_t days);

// The cancellation error when the flag is set.
inline SqlStatus check_cancel(const core::CancelToken* cancel) {
  if (core::cancelled(cancel)) return sql_fail(SqlError::interrupted());
  return {};
}

}  // namespace quorvel::sql
