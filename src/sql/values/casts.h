#pragma once
// Conversions between value kinds: the implicit coercion (no message), the
// explicit CAST (fixed messages), its cancellable form, and the column-type
// conversion applied before a value is stored.
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "core/cancel.h"
#include "sql/values/sql_error.h"
#include "sql/values/value.h"

namespace quorvel::sql {

struct ColumnSpec;

// The implicit conversion; nullopt when the value is not convertible.
std::optional<Value> coerce_value(const Value& v, DataType target);
// SQL CAST; every failure is InvalidValue.
SqlResult<Value> cast_value(const Value& v, DataType target);
// The CAST the evaluator runs: polls the flag while converting large values.
SqlResult<Value> cast_value_interruptible(const Value& v, DataType target, const core::CancelToken* cancel);
// The advice a TEXT met where a VECTOR of `dim` elements was wanted gets:
// " (cast a vector literal with ::vector(N))"; TEXT never turns into VECTOR by itself.
std::string vector_literal_cast_hint(std::uint32_t dim);
// A vector literal of exactly `dim` elements ("[1,2,3]" or "1,2,3").
SqlResult<Value> parse_vector_literal(std::string_view text, std::uint32_t dim);

// The lossless conversions of strict tables; nullopt when there is none.
std::optional<Value> coerce_strict(const Value& v, DataType target);
// Conversion to a column's type; TypeMismatch when there is none.
SqlResult<Value> coerce_to_column_type(const Value& v, DataType target, bool strict);
// A value converted for a column as a write stores it: NULL and values of
// the column's type as they are, anything else through
// `coerce_to_column_type`, whose refusal then names the column (and the `$N`
// parameter that gave the value, when `parameter` is not 0).
SqlResult<Value> coerce_for_column(Value v, const ColumnSpec& column, bool strict, std::uint64_t parameter = 0);
// Whether every value of type `from` converts to a column of type `to` (the
// conversions above, by type alone): those that look at the value's type,
// not at what it holds (numbers widened, BOOLEAN and INTEGER, text forms,
// DATE and TIMESTAMP, the JSON forms), never those that parse text, read an
// INTEGER as days, seconds or microseconds, or refuse what a strict table
// could not keep exactly. The infinities and dates beyond the TIMESTAMP
// range, which no clock or date-time arithmetic of today's dates gives, are
// left aside.
bool column_type_accepts(DataType from, DataType to, bool strict) noexcept;

// Number grammar of casts (exposed for the evaluator): a decimal integer with
// optional sign, and a double (decimal, exponent, inf, infinity, nan).
std::optional<std::int64_t> parse_i64_text(std::string_view s);
std::optional<double> parse_f64_text(std::string_view s);
// Removes leading and trailing Unicode white space.
std::string_view trim_unicode_whitespace(std::string_view s);
// Length of the Unicode white-space character starting at s[i] (0 if none).
std::size_t unicode_space_at(std::string_view s, std::size_t i);

}  // namespace quorvel::sql
