#pragma once
// Text forms of values: the plain form (CAST AS TEXT, concatenation) and the
// display form (shell, EXPLAIN, array elements), built from shared per-kind
// formatters.
#include <cstdint>
#include <span>
#include <string>
#include <string_view>

#include "core/cancel.h"
#include "sql/values/sql_error.h"
#include "sql/values/value.h"

namespace quorvel::sql {

SqlResult<std::string> value_to_text(const Value& v, const core::CancelToken* cancel = nullptr);
SqlResult<std::string> value_to_text_uninterruptible(const Value& v);
// Appends the display form; never fails (undecodable binary values show a marker).
void format_value_literal(const Value& v, std::string& out);

std::string format_i64(std::int64_t v);
std::string format_real(double x);
std::string format_time(std::int64_t micros);
std::string format_date(std::int32_t days);
std::string format_timestamp(std::int64_t micros);
std::string format_interval(std::int32_t months, std::int32_t days, std::int64_t micros);
std::string format_vector(std::span<const float> v);
std::string format_blob_hex(std::span<const std::uint8_t> b);
SqlResult<std::string> format_jsonb_value(std::span<const std::uint8_t> jsonb);
SqlResult<std::string> format_jsonb_interruptible(std::span<const std::uint8_t> jsonb, const core::CancelToken* cancel);
SqlResult<std::string> format_tsvector_text(std::span<const std::uint8_t> tsvector, const core::CancelToken* cancel);
std::string format_tsvector_value(std::span<const std::uint8_t> tsvector);
SqlResult<std::string> format_tsquery_interruptible(std::span<const std::uint8_t> tsquery, const core::CancelToken* cancel);
std::string format_tsquery_value(std::span<const std::uint8_t> tsquery);
SqlResult<std::string> format_array_text(std::span<const Value> elems, const core::CancelToken* cancel);

// Every occurrence of `ch` replaced by the two characters `pair`.
std::string replace_char_with_pair(std::string_view text, char ch, const char (&pair)[3]);

}  // namespace quorvel::sql
