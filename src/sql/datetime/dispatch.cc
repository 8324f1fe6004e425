// The date-time functions by name and by the evaluator's function id, and the
// hook through which the evaluator reaches them and the operator arithmetic.
#include <fmt/format.h>

#include "sql/datetime/arithmetic.h"
#include "sql/datetime/functions.h"
#include "sql/eval/eval_state.h"
#include "sql/eval/functions.h"

namespace quorvel::sql::datetime {

namespace {

// Routes an id to its handler, passing args on unchecked. The optional is the outer layer: nullopt
// means the id is not handled here, while a handler's own failure comes back as a present optional
// holding an error, so callers must not confuse the two.
std::optional<SqlResult<Value>> call_by_id(FunctionId id, std::span<const Value> args, const DateTimeContext& ctx) {
  // Needed by the handlers that serve several ids. fn_justify picks its rule by comparing this
  // name with "JUSTIFY_DAYS" and "JUSTIFY_HOURS", so the spelling matters beyond error messages.
  const std::string_view name = scalar_function_name(id);
  switch (id) {
    case FunctionId::CurrentDate: return fn_current_date(args, ctx);
    case FunctionId::CurrentTime:
    case FunctionId::LocalTime: return fn_current_time(name, args, ctx);
    case FunctionId::LocalTimestamp: return fn_localtimestamp(args, ctx);
    case FunctionId::CurrentTimestamp: return fn_current_timestamp(args, ctx);
    case FunctionId::Date: return fn_date(args, ctx);
    case FunctionId::Time: return fn_time(args, ctx);
    case FunctionId::Datetime: return fn_datetime(args, ctx);
    case FunctionId::Julianday: return fn_julianday(args);
    case FunctionId::Unixepoch: return fn_unixepoch(args);
    case FunctionId::Timediff: return fn_timediff(args);
    case FunctionId::Age: return fn_age(args, ctx);
    case FunctionId::MakeDate: return fn_make_date(args);
    case FunctionId::MakeTime: return fn_make_time(args);
    case FunctionId::MakeTimestamp: return fn_make_timestamp(args);
    case FunctionId::MakeInterval: return fn_make_interval(args);
    case FunctionId::JustifyDays:
    case FunctionId::JustifyHours:
    case FunctionId::JustifyInterval: return fn_justify(name, args);
    case FunctionId::DateBin: return fn_date_bin(args);
    case FunctionId::Isfinite: return fn_isfinite(args);
    case FunctionId::Strftime: return fn_strftime(args);
    case FunctionId::DateTrunc: return fn_date_trunc(args);
    case FunctionId::DatePart:
    case FunctionId::Datepart:
    case FunctionId::Extract: return fn_date_part(name, args);
    case FunctionId::AtTimezone: return fn_at_timezone(args);
    default: return std::nullopt;
  }
}

// The evaluator's view: the clock and zone come from the thread's slots.
SqlResult<Value> hook_call(FunctionId id, std::span<const Value> args, const EvalContext&) {
  // The context only borrows the zone through a raw pointer, so the thread's slot must keep the
  // zone alive until the handler returns.
  const DateTimeContext ctx{transaction_clock(), datetime_session_zone().get()};
  if (auto r = call_by_id(id, args, ctx)) return std::move(*r);
  return sql_fail(SqlError::unsupported(fmt::format("scalar function: {}", scalar_function_name(id))));
}

// An instant for which the zone yields no offset counts as offset 0, because the hook's return
// type has no room for an error.
std::int64_t hook_utc_offset(const TimeZone& zone, std::int64_t unix_seconds) {
  return zone.offset_at(unix_seconds).value_or(0);
}

}  // namespace

std::optional<SqlResult<Value>> call_date_time_function(std::string_view upper_name, std::span<const Value> args,
                                                        const DateTimeContext& ctx) {
  const FunctionId id = find_scalar_function(upper_name);
  // Returning nullopt here, as call_by_id does for ids outside its switch, lets the caller look
  // elsewhere. hook_call turns the same outcome into an error.
  if (id == FunctionId::Unknown) return std::nullopt;
  return call_by_id(id, args, ctx);
}

const DateTimeHooks& date_time_hooks() {
  // The initialisers are positional and must follow the field order of DateTimeHooks. Static
  // storage keeps the returned reference valid after the call.
  static const DateTimeHooks kHooks{&hook_call, &date_time_arithmetic, &hook_utc_offset};
  return kHooks;
}

}  // namespace quorvel::sql::datetime
