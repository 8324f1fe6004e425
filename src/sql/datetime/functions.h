#pragma once
// The date-time functions of the scalar library: current date and time in the
// session zone, conversions (DATE, TIME, DATETIME, JULIANDAY, UNIXEPOCH,
// TIMEDIFF), constructors, JUSTIFY_*, AGE, DATE_BIN, ISFINITE, AT_TIMEZONE,
// DATE_TRUNC, DATE_PART and STRFTIME.
//
// Each takes its evaluated arguments and a `DateTimeContext`; argument counts
// are checked here too, with the library's messages, so the functions can be
// called on their own.
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "sql/eval/time_zone.h"
#include "sql/values/sql_error.h"
#include "sql/values/value.h"

namespace quorvel::sql {
struct DateTimeHooks;
}

namespace quorvel::sql::datetime {

// TypeMismatch: `expected` named, the data type of `got` found.
std::unexpected<SqlError> argument_mismatch(std::string expected, const Value& got);

// What the functions read of the evaluating thread: the transaction clock
// (the current instant; the system clock when absent) and the session zone
// (UTC when null).
struct DateTimeContext {
  std::optional<std::int64_t> transaction_clock;
  const TimeZone* session_zone = nullptr;

  std::int64_t now() const;
  const TimeZone& zone() const;
};

// The local date and time of day (microseconds) of an instant in a zone;
// InvalidTimestampLiteral outside the civil range.
struct LocalDateTime {
  std::int32_t date;
  std::int64_t micros_of_day;
};
SqlResult<LocalDateTime> local_date_time(std::int64_t instant, const TimeZone& zone);

SqlResult<std::int32_t> current_local_date(const DateTimeContext& ctx);
SqlResult<std::int64_t> current_local_time(const DateTimeContext& ctx);
SqlResult<std::int64_t> current_local_timestamp(const DateTimeContext& ctx);
// Rounds to p (0..6) fractional digits, halves away from zero; IntegerOverflow.
SqlResult<std::int64_t> round_time_precision(std::int64_t micros, std::int64_t p);
// TIMESTAMP as itself, DATE at its midnight; TypeMismatch "TIMESTAMP or DATE".
SqlResult<std::int64_t> to_timestamp_arg(const Value& v);
// A validated civil date's day count; nullopt when invalid or on a sentinel.
std::optional<std::int32_t> checked_days_from_civil(std::int64_t year, std::int64_t month, std::int64_t day);

// One function by its upper-case name; nullopt when the name is not a
// date-time function. The evaluator reaches the same functions by id through
// its date-time hook (`register_date_time_support`).
std::optional<SqlResult<Value>> call_date_time_function(std::string_view upper_name, std::span<const Value> args,
                                                        const DateTimeContext& ctx);

// What the evaluator's date-time hook points at (the functions by id, the
// operator arithmetic and zone offsets).
const DateTimeHooks& date_time_hooks();

// The functions themselves (their upper-case names without underscores).
SqlResult<Value> fn_current_date(std::span<const Value> args, const DateTimeContext& ctx);
SqlResult<Value> fn_current_time(std::string_view name, std::span<const Value> args, const DateTimeContext& ctx);
SqlResult<Value> fn_localtimestamp(std::span<const Value> args, const DateTimeContext& ctx);
SqlResult<Value> fn_current_timestamp(std::span<const Value> args, const DateTimeContext& ctx);
SqlResult<Value> fn_date(std::span<const Value> args, const DateTimeContext& ctx);
SqlResult<Value> fn_time(std::span<const Value> args, const DateTimeContext& ctx);
SqlResult<Value> fn_datetime(std::span<const Value> args, const DateTimeContext& ctx);
SqlResult<Value> fn_julianday(std::span<const Value> args);
SqlResult<Value> fn_unixepoch(std::span<const Value> args);
SqlResult<Value> fn_timediff(std::span<const Value> args);
SqlResult<Value> fn_make_date(std::span<const Value> args);
SqlResult<Value> fn_make_time(std::span<const Value> args);
SqlResult<Value> fn_make_timestamp(std::span<const Value> args);
SqlResult<Value> fn_make_interval(std::span<const Value> args);
SqlResult<Value> fn_justify(std::string_view name, std::span<const Value> args);
SqlResult<Value> fn_age(std::span<const Value> args, const DateTimeContext& ctx);
SqlResult<Value> fn_date_bin(std::span<const Value> args);
SqlResult<Value> fn_isfinite(std::span<const Value> args);
SqlResult<Value> fn_at_timezone(std::span<const Value> args);
SqlResult<Value> fn_date_trunc(std::span<const Value> args);
SqlResult<Value> fn_date_part(std::string_view name, std::span<const Value> args);
SqlResult<Value> fn_strftime(std::span<const Value> args);

// DATE_TRUNC and DATE_PART building blocks.
SqlResult<std::int32_t> truncate_date(std::string_view unit, std::int32_t days);
SqlResult<std::int64_t> truncate_timestamp(std::string_view unit, std::int64_t micros);
// STRFTIME on a TIME, DATE or TIMESTAMP, in UTC.
SqlResult<std::string> strftime_text(std::string_view format, const Value& v);

}  // namespace quorvel::sql::datetime
