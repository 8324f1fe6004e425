/*
 * Evaluates the SQL date-time functions over argument spans, returning a Value or an SqlError.
 * Handlers with a fixed argument count check it first, then let a null argument make the result
 * null, and only then look at types and ranges. Instants are microseconds in 64 bits and dates are
 * day counts in 32 bits, so arithmetic is overflow-checked or widened before a result is narrowed.
 * Functions that depend on the present take clock and zone from DateTimeContext and, unless they
 * want the bare instant, go through local_date_time. Infinite timestamps are sentinel values that
 * must be caught before any division or splitting.
 */
#include "sql/datetime/functions.h"

#include <fmt/format.h>

#include <cmath>
#include <limits>

#include "sql/datetime/arithmetic.h"
#include "sql/datetime/date_time_text.h"
#include "sql/eval/civil.h"
#include "sql/eval/eval_state.h"
#include "sql/eval/functions.h"
#include "sql/parser/placement.h"
#include "sql/values/text_render.h"

namespace quorvel::sql::datetime {

std::unexpected<SqlError> argument_mismatch(std::string expected, const Value& got) {
  return sql_fail(SqlError::type_mismatch(std::move(expected), value_data_type(got).to_string()));
}

namespace {

std::unexpected<SqlError> timestamp_out_of_range() { return fail_invalid("timestamp out of range"); }
// Handlers call this ahead of their type checks, so null wins over a mismatch: MAKE_DATE(NULL,
// 'x', 1) is null, not an error.
bool any_null(std::span<const Value> args) {
  for (const Value& v : args) {
    if (v.is_null()) return true;
  }
  return false;
}
// The value must already be known to be Text, since as_text is called without a check.
bool is_now(const Value& v) { return ascii_eq_ignore_case(v.as_text(), "now"); }
// Used to quote an argument inside an error message, so a failed rendering becomes an empty string
// instead of replacing the error being reported.
std::string value_text(const Value& v) {
  auto t = value_to_text_uninterruptible(v);
  return t ? std::move(*t) : std::string();
}

// Lets callers hand over an unchecked result: an error passes through unchanged and a count is
// wrapped as a timestamp.
SqlResult<Value> timestamp_value(SqlResult<std::int64_t> t) {
  if (!t) return sql_fail(std::move(t.error()));
  return Value::timestamp(*t);
}

// Unix seconds to microseconds.
SqlResult<std::int64_t> unix_seconds_micros(std::int64_t n) {
  std::int64_t out;
  if (__builtin_mul_overflow(n, kMicrosPerSecond, &out)) return timestamp_out_of_range();
  return out;
}

// An INTEGER argument of the MAKE_* constructors.
SqlResult<std::int64_t> integer_arg(const Value& v, std::string_view label) {
  if (!v.is(ValueKind::Integer)) return argument_mismatch(fmt::format("INTEGER ({})", label), v);
  return v.as_integer();
}

// Seconds of MAKE_TIME / MAKE_TIMESTAMP as microseconds; nullopt when out of range.
SqlResult<std::optional<std::int64_t>> seconds_arg(const Value& v) {
  if (v.is(ValueKind::Integer)) {
    std::int64_t us;
    // Overflow is reported as an absent value, not an error, so that make_time_micros can raise
    // the same out-of-range message as for any other bad field.
    if (__builtin_mul_overflow(v.as_integer(), kMicrosPerSecond, &us)) return std::optional<std::int64_t>();
    return std::optional<std::int64_t>(us);
  }
  if (v.is(ValueKind::Real)) {
    // Fractions are rounded to the nearest microsecond, so 1.5 becomes 1500000.
    const double x = std::nearbyint(v.as_real() * 1e6);
    // Written as a negated range test so that NaN, which fails both comparisons, is refused too.
    // The upper bound is strict because 2^63 is a valid double but one more than int64 can hold,
    // and casting it would be undefined.
    if (!(x >= -9223372036854775808.0 && x < 9223372036854775808.0)) return std::optional<std::int64_t>();
    return std::optional<std::int64_t>(static_cast<std::int64_t>(x));
  }
  return argument_mismatch("numeric seconds", v);
}

SqlResult<std::int32_t> make_date_days(std::string_view name, std::int64_t y, std::int64_t m, std::int64_t d) {
  std::optional<std::int32_t> days;
  if (y != 0 && m >= 0 && m <= 255 && d >= 0 && d <= 255) {
    // Years before the era are written as negatives with no year 0, while the civil functions
    // count through zero. So -1 becomes 0 and -44 becomes -43; a literal 0 was refused above.
    const std::int64_t year = y < 0 ? y + 1 : y;
    if (year >= kI32Min && year <= kI32Max) days = checked_days_from_civil(year, m, d);
  }
  if (!days) {
    return sql_fail(
        SqlError::invalid_date_literal(fmt::format("{}: date field value out of range: {}-{}-{}", name, y, m, d)));
  }
  return *days;
}

SqlResult<std::int64_t> make_time_micros(std::string_view name, std::int64_t h, std::int64_t m,
                                         std::optional<std::int64_t> sec, const Value& sec_arg) {
  // Sixty seconds are accepted and carry over: 10:59:60 gives 11:00:00. The field limits are
  // tested before the multiplications below, which therefore cannot overflow.
  if (sec && h >= 0 && h <= 24 && m >= 0 && m <= 59 && *sec >= 0 && *sec <= 60 * kMicrosPerSecond) {
    const std::int64_t total = h * kMicrosPerHour + m * kMicrosPerMinute + *sec;
    // Hour 24 passes the field test, but this limit leaves only 24:00:00 itself; 24:00:01 falls
    // through to the error.
    if (total <= kMicrosPerDay) return total;
  }
  // sec_arg is the original argument, used so that the message shows what the caller wrote even
  // when sec is absent.
  return sql_fail(SqlError::invalid_time_literal(
      fmt::format("{}: time field value out of range: {}:{}:{}", name, h, m, value_text(sec_arg))));
}

}  // namespace

// With transaction_clock set, repeated calls agree. Without it each call reads the system clock,
// so a handler that needs one consistent moment should call this once.
std::int64_t DateTimeContext::now() const { return transaction_clock ? *transaction_clock : system_clock_micros(); }
const TimeZone& DateTimeContext::zone() const {
  // Static so that the reference returned when no session zone is set outlives the call.
  static constexpr TimeZone kUtc;
  return session_zone != nullptr ? *session_zone : kUtc;
}

SqlResult<LocalDateTime> local_date_time(std::int64_t instant, const TimeZone& zone) {
  std::optional<std::int32_t> offset;
  // The range test comes first, so the zone is never asked about an instant outside the civil
  // range. floor_div puts instants before 1970 in the right second: -1 microsecond belongs to
  // second -1, not 0. Both failures share the error below.
  if (in_civil_range(instant)) offset = zone.offset_at(floor_div(instant, kMicrosPerSecond));
  if (!offset) return sql_fail(SqlError::invalid_timestamp_literal(std::string(kCivilRangeError)));
  // Shifting by the offset before splitting lets the date change with the zone. Instant 0 at
  // offset 19800 seconds gives day 0 and 05:30 as the time of day.
  const DaySplit s = split_micros(instant + static_cast<std::int64_t>(*offset) * kMicrosPerSecond);
  return LocalDateTime{static_cast<std::int32_t>(s.day), s.micros_of_day};
}

SqlResult<std::int32_t> current_local_date(const DateTimeContext& ctx) {
  auto l = local_date_time(ctx.now(), ctx.zone());
  if (!l) return sql_fail(std::move(l.error()));
  return l->date;
}
SqlResult<std::int64_t> current_local_time(const DateTimeContext& ctx) {
  auto l = local_date_time(ctx.now(), ctx.zone());
  if (!l) return sql_fail(std::move(l.error()));
  return l->micros_of_day;
}
SqlResult<std::int64_t> current_local_timestamp(const DateTimeContext& ctx) {
  auto l = local_date_time(ctx.now(), ctx.zone());
  if (!l) return sql_fail(std::move(l.error()));
  std::int64_t t;
  // Rebuilds a single count from the local parts, so the result is a wall-clock reading and no
  // longer an instant. A sum equal to an infinity sentinel is refused, as it would otherwise read
  // back as infinite.
  if (__builtin_mul_overflow(static_cast<std::int64_t>(l->date), kMicrosPerDay, &t) ||
      __builtin_add_overflow(t, l->micros_of_day, &t) || is_infinite_timestamp(t)) {
    return timestamp_out_of_range();
  }
  return t;
}

// Rounds to p fractional digits, with halves going away from zero. For v = 1234567 and p = 3 the
// unit is 1000: adding 500 gives 1235067, and dropping the remainder 67 leaves 1235000. For v =
// -1500000 and p = 0 the result is -2000000.
SqlResult<std::int64_t> round_time_precision(std::int64_t v, std::int64_t p) {
  if (p >= 6) return v;
  std::int64_t unit = 1;
  for (std::int64_t i = p; i < 6; ++i) unit *= 10;
  std::int64_t sum;
  // Half a unit is moved in the direction of v's sign because the remainder below truncates toward
  // zero; adding it to a negative value would round the wrong way.
  if (v >= 0 ? __builtin_add_overflow(v, unit / 2, &sum) : __builtin_sub_overflow(v, unit / 2, &sum)) {
    return sql_fail(SqlError::integer_overflow());
  }
  return sum - sum % unit;
}

// Text is not parsed here, so functions built on this reject '2024-01-01' as a string. Infinite
// timestamps pass through and are left for the caller to handle.
SqlResult<std::int64_t> to_timestamp_arg(const Value& v) {
  if (v.is(ValueKind::Timestamp)) return v.as_timestamp();
  if (v.is(ValueKind::Date)) return date_to_timestamp(v.as_date());
  return argument_mismatch("TIMESTAMP or DATE", v);
}

std::optional<std::int32_t> checked_days_from_civil(std::int64_t year, std::int64_t month, std::int64_t day) {
  // The month must be proven valid before days_in_month sees it, and the short-circuit order
  // ensures that. 2023-02-29 yields nullopt, not a date in March.
  if (month < 1 || month > 12 || day < 1 || day > days_in_month(year, static_cast<int>(month))) return std::nullopt;
  const std::int64_t days = days_from_civil(year, static_cast<int>(month), static_cast<int>(day));
  // Both ends of the 32-bit range are excluded, not just values beyond them, so a constructed date
  // never takes either extreme value.
  if (days <= kI32Min || days >= kI32Max) return std::nullopt;
  return static_cast<std::int32_t>(days);
}

// ---- current date and time

SqlResult<Value> fn_current_date(std::span<const Value>, const DateTimeContext& ctx) {
  auto d = current_local_date(ctx);
  if (!d) return sql_fail(std::move(d.error()));
  return Value::date(*d);
}

SqlResult<Value> fn_current_time(std::string_view name, std::span<const Value> args, const DateTimeContext& ctx) {
  auto p = optional_precision_arg(name, args);
  if (!p) return sql_fail(std::move(p.error()));
  auto t = current_local_time(ctx);
  if (!t) return sql_fail(std::move(t.error()));
  // The outer result holds an error and the inner optional tells whether a precision was given at
  // all. Without one the time keeps full microseconds.
  if (*p) {
    t = round_time_precision(*t, **p);
    if (!t) return sql_fail(std::move(t.error()));
  }
  return Value::time(*t);
}

SqlResult<Value> fn_localtimestamp(std::span<const Value> args, const DateTimeContext& ctx) {
  auto p = optional_precision_arg("LOCALTIMESTAMP", args);
  if (!p) return sql_fail(std::move(p.error()));
  auto t = current_local_timestamp(ctx);
  // Rounding is skipped when t holds an error, which timestamp_value then passes on.
  if (t && *p) t = round_time_precision(*t, **p);
  return timestamp_value(std::move(t));
}

SqlResult<Value> fn_current_timestamp(std::span<const Value> args, const DateTimeContext& ctx) {
  auto p = optional_precision_arg("CURRENT_TIMESTAMP", args);
  if (!p) return sql_fail(std::move(p.error()));
  // Takes the instant itself with no zone shift, unlike LOCALTIMESTAMP. With the clock at 0 and a
  // zone at +05:30, this gives 00:00 and LOCALTIMESTAMP gives 05:30. t surely holds a value here,
  // so it may be dereferenced unchecked below.
  SqlResult<std::int64_t> t = ctx.now();
  if (*p) t = round_time_precision(*t, **p);
  return timestamp_value(std::move(t));
}

// ---- conversions

SqlResult<Value> fn_date(std::span<const Value> args, const DateTimeContext& ctx) {
  if (args.empty()) return fn_current_date(args, ctx);
  const Value& v = args[0];
  switch (v.kind()) {
    case ValueKind::Null: return Value();
    case ValueKind::Integer: {
      auto t = unix_seconds_micros(v.as_integer());
      if (!t) return sql_fail(std::move(t.error()));
      // Floors so that times before 1970 land on the earlier day: -1 second is day -1, where
      // truncation would give day 0. A 64-bit microsecond count divided by a day fits in 32 bits,
      // so the cast loses nothing.
      return Value::date(static_cast<std::int32_t>(floor_div(*t, kMicrosPerDay)));
    }
    case ValueKind::Text: {
      if (is_now(v)) return fn_current_date({}, ctx);
      auto d = parse_date_text(v.as_text());
      if (!d) return sql_fail(std::move(d.error()));
      return Value::date(*d);
    }
    case ValueKind::Date: return v;
    case ValueKind::Timestamp: {
      const std::int64_t t = v.as_timestamp();
      // Infinities are mapped to their date counterparts before the division, which would turn
      // them into ordinary-looking dates.
      if (t == kTimestampNegInfinity) return Value::date(kDateNegInfinity);
      if (t == kTimestampPosInfinity) return Value::date(kDatePosInfinity);
      return Value::date(static_cast<std::int32_t>(floor_div(t, kMicrosPerDay)));
    }
    default: return argument_mismatch("TIMESTAMP, DATE, TEXT, or INTEGER", v);
  }
}

SqlResult<Value> fn_time(std::span<const Value> args, const DateTimeContext& ctx) {
  // Shared by the call without arguments and the text 'now', so both give the same zone-adjusted
  // time.
  auto now_time = [&ctx]() -> SqlResult<Value> {
    auto t = current_local_time(ctx);
    if (!t) return sql_fail(std::move(t.error()));
    return Value::time(*t);
  };
  if (args.empty()) return now_time();
  const Value& v = args[0];
  switch (v.kind()) {
    case ValueKind::Null: return Value();
    case ValueKind::Text: {
      if (is_now(v)) return now_time();
      auto t = parse_time_text(v.as_text());
      if (!t) return sql_fail(std::move(t.error()));
      return Value::time(*t);
    }
    case ValueKind::Time: return v;
    case ValueKind::Timestamp:
      // An infinite timestamp has no time of day, so the result is null, not an error.
      if (is_infinite_timestamp(v.as_timestamp())) return Value();
      // floor_mod keeps the time non-negative for timestamps before 1970: -1 microsecond gives
      // 23:59:59.999999.
      return Value::time(floor_mod(v.as_timestamp(), kMicrosPerDay));
    default: return argument_mismatch("TIMESTAMP, TIME, or TEXT", v);
  }
}

SqlResult<Value> fn_datetime(std::span<const Value> args, const DateTimeContext& ctx) {
  if (args.empty()) return timestamp_value(current_local_timestamp(ctx));
  const Value& v = args[0];
  switch (v.kind()) {
    case ValueKind::Null: return Value();
    case ValueKind::Integer: return timestamp_value(unix_seconds_micros(v.as_integer()));
    case ValueKind::Text:
      if (is_now(v)) return timestamp_value(current_local_timestamp(ctx));
      return timestamp_value(parse_timestamp_text(v.as_text()));
    case ValueKind::Date: return timestamp_value(date_to_timestamp(v.as_date()));
    case ValueKind::Timestamp: return v;
    default: return argument_mismatch("TIMESTAMP, DATE, TEXT, or INTEGER", v);
  }
}

namespace {
// The first argument of JULIANDAY / UNIXEPOCH as a finite instant.
SqlResult<std::optional<std::int64_t>> finite_instant_arg(std::string_view name, std::span<const Value> args) {
  if (args.empty()) return fail_invalid(fmt::format("{} requires at least 1 argument", name));
  if (args[0].is_null()) return std::optional<std::int64_t>();
  auto t = to_timestamp_arg(args[0]);
  if (!t) return sql_fail(std::move(t.error()));
  if (is_infinite_timestamp(*t)) return fail_invalid(fmt::format("{} is not defined for infinite timestamps", name));
  return std::optional<std::int64_t>(*t);
}
}  // namespace

SqlResult<Value> fn_julianday(std::span<const Value> args) {
  auto t = finite_instant_arg("JULIANDAY", args);
  if (!t) return sql_fail(std::move(t.error()));
  if (!*t) return Value();
  const DaySplit s = split_micros(**t);
  // Instant 0 gives 2440587.5 and noon on the same day gives 2440588.0. Day and fraction are
  // converted separately, so the fraction is computed from a small number before it is added to
  // the large one.
  return Value::real(static_cast<double>(s.day) + 2440587.5 +
                     static_cast<double>(s.micros_of_day) / static_cast<double>(kMicrosPerDay));
}

SqlResult<Value> fn_unixepoch(std::span<const Value> args) {
  auto t = finite_instant_arg("UNIXEPOCH", args);
  if (!t) return sql_fail(std::move(t.error()));
  if (!*t) return Value();
  // Only these two words switch to a fractional result: 1500000 microseconds gives 1.5 with
  // 'subsec' and 1 without. Any other second argument is ignored, null included.
  if (args.size() >= 2 && args[1].is(ValueKind::Text) &&
      (ascii_eq_ignore_case(args[1].as_text(), "subsec") || ascii_eq_ignore_case(args[1].as_text(), "subsecond"))) {
    return Value::real(static_cast<double>(**t) / 1e6);
  }
  return Value::integer(**t / kMicrosPerSecond);
}

SqlResult<Value> fn_timediff(std::span<const Value> args) {
  if (auto ok = check_arity_exact("TIMEDIFF", args.size(), 2); !ok) return sql_fail(std::move(ok.error()));
  if (any_null(args)) return Value();
  auto a = to_timestamp_arg(args[0]);
  if (!a) return sql_fail(std::move(a.error()));
  auto b = to_timestamp_arg(args[1]);
  if (!b) return sql_fail(std::move(b.error()));
  auto d = timestamp_minus(*a, *b);
  if (!d) return sql_fail(std::move(d.error()));
  // The day count decides the sign, and micros matters only when days is zero.
  const bool negative = d->days < 0 || (d->days == 0 && d->micros < 0);
  // Widened before the negation, since the smallest 32-bit value has no positive counterpart in 32
  // bits.
  const std::int64_t days = d->days < 0 ? -static_cast<std::int64_t>(d->days) : d->days;
  const std::int64_t r = d->micros < 0 ? -d->micros : d->micros;
  return Value::text(fmt::format("{}{:04}-00-00 {:02}:{:02}:{:02}.{:06}", negative ? '-' : '+', days,
                                 r / kMicrosPerHour, r / kMicrosPerMinute % 60, r / kMicrosPerSecond % 60,
                                 r % kMicrosPerSecond));
}

// ---- constructors

SqlResult<Value> fn_make_date(std::span<const Value> args) {
  if (auto ok = check_arity_exact("MAKE_DATE", args.size(), 3); !ok) return sql_fail(std::move(ok.error()));
  if (any_null(args)) return Value();
  std::int64_t f[3];
  constexpr std::string_view kLabels[] = {"MAKE_DATE year", "MAKE_DATE month", "MAKE_DATE day"};
  for (int i = 0; i < 3; ++i) {
    auto v = integer_arg(args[i], kLabels[i]);
    if (!v) return sql_fail(std::move(v.error()));
    f[i] = *v;
  }
  auto d = make_date_days("make_date", f[0], f[1], f[2]);
  if (!d) return sql_fail(std::move(d.error()));
  return Value::date(*d);
}

SqlResult<Value> fn_make_time(std::span<const Value> args) {
  if (auto ok = check_arity_exact("MAKE_TIME", args.size(), 3); !ok) return sql_fail(std::move(ok.error()));
  if (any_null(args)) return Value();
  auto h = integer_arg(args[0], "MAKE_TIME hour");
  if (!h) return sql_fail(std::move(h.error()));
  auto m = integer_arg(args[1], "MAKE_TIME minute");
  if (!m) return sql_fail(std::move(m.error()));
  auto s = seconds_arg(args[2]);
  if (!s) return sql_fail(std::move(s.error()));
  // s holds an optional, passed on even when empty; make_time_micros then raises the range error,
  // quoting args[2].
  auto t = make_time_micros("make_time", *h, *m, *s, args[2]);
  if (!t) return sql_fail(std::move(t.error()));
  return Value::time(*t);
}

SqlResult<Value> fn_make_timestamp(std::span<const Value> args) {
  if (auto ok = check_arity_exact("MAKE_TIMESTAMP", args.size(), 6); !ok) return sql_fail(std::move(ok.error()));
  if (any_null(args)) return Value();
  std::int64_t f[5];
  constexpr std::string_view kLabels[] = {"MAKE_TIMESTAMP year", "MAKE_TIMESTAMP month", "MAKE_TIMESTAMP day",
                                          "MAKE_TIMESTAMP hour", "MAKE_TIMESTAMP min"};
  for (int i = 0; i < 5; ++i) {
    auto v = integer_arg(args[i], kLabels[i]);
    if (!v) return sql_fail(std::move(v.error()));
    f[i] = *v;
  }
  // The type of the seconds is checked before any field's range, so a wrong type is reported ahead
  // of a bad date. Among range errors, the date comes before the time.
  auto s = seconds_arg(args[5]);
  if (!s) return sql_fail(std::move(s.error()));
  auto d = make_date_days("make_timestamp", f[0], f[1], f[2]);
  if (!d) return sql_fail(std::move(d.error()));
  auto t = make_time_micros("make_timestamp", f[3], f[4], *s, args[5]);
  if (!t) return sql_fail(std::move(t.error()));
  std::int64_t r;
  // A time of 24:00:00 needs no special case: adding a full day of microseconds lands on the next
  // midnight.
  if (__builtin_mul_overflow(static_cast<std::int64_t>(*d), kMicrosPerDay, &r) || __builtin_add_overflow(r, *t, &r) ||
      is_infinite_timestamp(r)) {
    return timestamp_out_of_range();
  }
  return Value::timestamp(r);
}

SqlResult<Value> fn_make_interval(std::span<const Value> args) {
  // This limit also guards the indexing of kField and kScale, which have exactly seven entries.
  // Fewer arguments are fine, and none at all gives a zero interval.
  if (args.size() > 7) return fail_invalid("MAKE_INTERVAL accepts at most 7 arguments");
  // years, months, weeks, days, hours, minutes, seconds: the field each feeds and its multiplier.
  enum Field { kMonths, kDays, kMicros };
  constexpr Field kField[] = {kMonths, kMonths, kDays, kDays, kMicros, kMicros, kMicros};
  // Runs parallel to kField, so a change to one needs the same change in the other. Arguments 2
  // and 3 for years and months add 2 * 12 + 3 = 27 to the month sum.
  constexpr std::int64_t kScale[] = {12, 1, 7, 1, kMicrosPerHour, kMicrosPerMinute, kMicrosPerSecond};
  std::int64_t sums[3] = {0, 0, 0};
  for (std::size_t i = 0; i < args.size(); ++i) {
    const Value& v = args[i];
    // A null counts as zero here, like an omitted argument, instead of making the whole result
    // null.
    if (v.is_null()) continue;
    std::int64_t amount;
    if (v.is(ValueKind::Integer)) {
      if (__builtin_mul_overflow(v.as_integer(), kScale[i], &amount)) return sql_fail(interval_out_of_range_error());
    } else if (v.is(ValueKind::Real)) {
      // Only seconds keep a fraction, rounded to microseconds; the other units are cut to whole
      // numbers first, so 1.9 years is 12 months.
      const double x = i == 6 ? std::nearbyint(v.as_real() * 1e6) : std::trunc(v.as_real());
      if (!(x >= -9223372036854775808.0 && x < 9223372036854775808.0)) return sql_fail(interval_out_of_range_error());
      amount = static_cast<std::int64_t>(x);
      // Seconds were already scaled to microseconds by the 1e6 above, so scaling them again would
      // multiply twice.
      if (i != 6 && __builtin_mul_overflow(amount, kScale[i], &amount)) return sql_fail(interval_out_of_range_error());
    } else {
      return argument_mismatch("numeric", v);
    }
    if (__builtin_add_overflow(sums[kField[i]], amount, &sums[kField[i]])) {
      return sql_fail(interval_out_of_range_error());
    }
  }
  // The sums are 64-bit, so large parts of opposite sign may cancel before this check on the
  // narrower interval fields.
  if (sums[kMonths] < kI32Min || sums[kMonths] > kI32Max || sums[kDays] < kI32Min || sums[kDays] > kI32Max) {
    return sql_fail(interval_out_of_range_error());
  }
  return Value::interval(static_cast<std::int32_t>(sums[kMonths]), static_cast<std::int32_t>(sums[kDays]),
                         sums[kMicros]);
}

// ---- normalisers

SqlResult<Value> fn_justify(std::string_view name, std::span<const Value> args) {
  if (auto ok = check_arity_exact(name, args.size(), 1); !ok) return sql_fail(std::move(ok.error()));
  const Value& v = args[0];
  if (v.is_null()) return Value();
  if (!v.is(ValueKind::Interval)) return argument_mismatch("INTERVAL", v);
  const Interval iv = v.as_interval();
  // Works in 64 bits because the carries can push months or days past 32 bits; the range check at
  // the end decides whether the result fits.
  std::int64_t m = iv.months, d = iv.days, u = iv.micros;
  const bool days = name == "JUSTIFY_DAYS", hours = name == "JUSTIFY_HOURS";
  if (days) {
    m += d / 30;
    d %= 30;
    // Borrows a month of 30 days so that both parts share a sign: 1 month -5 days becomes 25 days.
    // The mirrored branch does the same for negative months.
    if (d < 0 && m > 0) {
      d += 30;
      m -= 1;
    } else if (d > 0 && m < 0) {
      d -= 30;
      m += 1;
    }
  } else if (hours) {
    d += u / kMicrosPerDay;
    u %= kMicrosPerDay;
    // The same borrowing between days and time: 1 day -1 hour becomes 23 hours.
    if (u < 0 && d > 0) {
      u += kMicrosPerDay;
      d -= 1;
    } else if (u > 0 && d < 0) {
      u -= kMicrosPerDay;
      d += 1;
    }
  } else {
    if ((d > 0 && u > 0) || (d < 0 && u < 0)) {
      m += d / 30;
      d %= 30;
    }
    // Carries run upward, time into days and then days into months, so that days gained from the
    // time can still complete a month. 35 days 25 hours ends as 1 month 6 days 1 hour.
    d += u / kMicrosPerDay;
    u %= kMicrosPerDay;
    m += d / 30;
    d %= 30;
    // The month borrow must precede the day borrow below, as it can create the sign clash that one
    // settles. 1 month -1 hour first becomes 30 days -1 hour, then 29 days 23 hours.
    if (m > 0 && (d < 0 || (d == 0 && u < 0))) {
      d += 30;
      m -= 1;
    } else if (m < 0 && (d > 0 || (d == 0 && u > 0))) {
      d -= 30;
      m += 1;
    }
    if (d > 0 && u < 0) {
      u += kMicrosPerDay;
      d -= 1;
    } else if (d < 0 && u > 0) {
      u -= kMicrosPerDay;
      d += 1;
    }
  }
  if (m < kI32Min || m > kI32Max || d < kI32Min || d > kI32Max) return sql_fail(interval_out_of_range_error());
  return Value::interval(static_cast<std::int32_t>(m), static_cast<std::int32_t>(d), u);
}

SqlResult<Value> fn_age(std::span<const Value> args, const DateTimeContext& ctx) {
  if (args.size() != 1) {
    if (auto ok = check_arity_exact("AGE", args.size(), 2); !ok) return sql_fail(std::move(ok.error()));
  }
  if (any_null(args)) return Value();
  std::int64_t a, b;
  if (args.size() == 1) {
    auto t = to_timestamp_arg(args[0]);
    if (!t) return sql_fail(std::move(t.error()));
    b = *t;
    // With one argument the age is measured from local midnight today, not from the current time,
    // so it stays the same throughout the day.
    auto today = current_local_date(ctx);
    if (!today) return sql_fail(std::move(today.error()));
    auto midnight = date_to_timestamp(*today);
    if (!midnight) return sql_fail(std::move(midnight.error()));
    a = *midnight;
  } else {
    auto ta = to_timestamp_arg(args[0]);
    if (!ta) return sql_fail(std::move(ta.error()));
    auto tb = to_timestamp_arg(args[1]);
    if (!tb) return sql_fail(std::move(tb.error()));
    a = *ta;
    b = *tb;
  }
  if (is_infinite_timestamp(a) || is_infinite_timestamp(b)) return fail_invalid("cannot subtract infinite timestamps");
  // The difference is taken as later minus earlier and the sign is applied at the end, so swapping
  // the arguments just negates each part.
  const std::int64_t sign = a >= b ? 1 : -1;
  const DaySplit x = split_micros(a >= b ? a : b), y = split_micros(a >= b ? b : a);
  const CivilDate cx = civil_from_days(x.day), cy = civil_from_days(y.day);
  std::int64_t time = x.micros_of_day - y.micros_of_day;
  std::int64_t days = cx.day - cy.day, months = cx.month - cy.month, years = cx.year - cy.year;
  if (time < 0) {
    time += kMicrosPerDay;
    days -= 1;
  }
  if (days < 0) {
    // Borrows the length of the earlier date's month. From 2024-01-31 to 2024-03-15 the raw parts
    // are 2 months -16 days; adding January's 31 days gives 1 month 15 days.
    days += days_in_month(cy.year, cy.month);
    months -= 1;
  }
  if (months < 0) {
    months += 12;
    years -= 1;
  }
  const std::int64_t total = sign * (years * 12 + months);
  if (total < kI32Min || total > kI32Max) return sql_fail(interval_out_of_range_error());
  return Value::interval(static_cast<std::int32_t>(total), static_cast<std::int32_t>(sign * days), sign * time);
}

SqlResult<Value> fn_date_bin(std::span<const Value> args) {
  if (auto ok = check_arity_exact("DATE_BIN", args.size(), 3); !ok) return sql_fail(std::move(ok.error()));
  if (any_null(args)) return Value();
  if (!args[0].is(ValueKind::Interval)) return argument_mismatch("INTERVAL stride", args[0]);
  const Interval stride = args[0].as_interval();
  // A month has no fixed length in microseconds, so it cannot form equal bins.
  if (stride.months != 0) return sql_fail(SqlError::unsupported("DATE_BIN stride cannot contain months or years"));
  std::int64_t len;
  if (__builtin_mul_overflow(static_cast<std::int64_t>(stride.days), kMicrosPerDay, &len) ||
      __builtin_add_overflow(len, stride.micros, &len) || len <= 0) {
    return fail_invalid("DATE_BIN stride must be positive");
  }
  if (!args[1].is(ValueKind::Timestamp) || !args[2].is(ValueKind::Timestamp)) {
    return sql_fail(SqlError::type_mismatch(
        "TIMESTAMP, TIMESTAMP", value_data_type(args[1]).to_string() + ", " + value_data_type(args[2]).to_string()));
  }
  const std::int64_t source = args[1].as_timestamp(), origin = args[2].as_timestamp();
  // An infinite source is returned as it stands, even if the origin is infinite too, because this
  // test comes first.
  if (is_infinite_timestamp(source)) return args[1];
  if (is_infinite_timestamp(origin)) return fail_invalid("DATE_BIN origin must be finite");
  // The distance between two 64-bit timestamps can need 65 bits, hence the 128-bit arithmetic.
  const __int128 diff = static_cast<__int128>(source) - origin;
  __int128 rem = diff % len;
  // Makes the remainder non-negative so that bins start at or before the source even when it
  // precedes the origin. With a 15-minute stride and origin 00:00, 23:55 the day before has
  // remainder -5, corrected to 10, and falls in the bin at 23:45.
  if (rem < 0) rem += len;
  const __int128 r = static_cast<__int128>(source) - rem;
  if (r <= std::numeric_limits<std::int64_t>::min() || r >= std::numeric_limits<std::int64_t>::max()) {
    return fail_invalid("DATE_BIN result is out of timestamp range");
  }
  return Value::timestamp(static_cast<std::int64_t>(r));
}

SqlResult<Value> fn_isfinite(std::span<const Value> args) {
  if (auto ok = check_arity_exact("ISFINITE", args.size(), 1); !ok) return sql_fail(std::move(ok.error()));
  const Value& v = args[0];
  if (v.is_null()) return Value();
  if (v.is(ValueKind::Date)) return Value::boolean(!is_infinite_date(v.as_date()));
  if (v.is(ValueKind::Timestamp)) return Value::boolean(!is_infinite_timestamp(v.as_timestamp()));
  // Non-null values of other kinds are accepted and reported as finite instead of raising a type
  // mismatch.
  return Value::boolean(true);
}

SqlResult<Value> fn_at_timezone(std::span<const Value> args) {
  if (auto ok = check_arity_exact("AT_TIMEZONE", args.size(), 2); !ok) return sql_fail(std::move(ok.error()));
  if (any_null(args)) return Value();
  auto t = to_timestamp_arg(args[0]);
  if (!t) return sql_fail(std::move(t.error()));
  if (!args[1].is(ValueKind::Text)) return argument_mismatch("TEXT time zone", args[1]);
  const std::string_view zone = args[1].as_text();
  // Four characters take in the sign, so plain 'UTC' passes. The sign is what is ambiguous: ISO
  // offsets count east as positive, while POSIX-style names such as 'Etc/GMT-5' do the reverse.
  const std::string_view head = zone.substr(0, 4);
  if (ascii_eq_ignore_case(head, "UTC+") || ascii_eq_ignore_case(head, "UTC-")) {
    return sql_fail(SqlError::invalid_timezone(fmt::format(
        "'{}' is ambiguous \u2014 use ISO-8601 offset like '+05:00' or named zone like 'Etc/GMT-5'", zone)));
  }
  auto text = format_timestamp_at_zone(*t, zone);
  if (!text) return sql_fail(std::move(text.error()));
  // The result is TEXT, so further date arithmetic on it needs a conversion back.
  return Value::text(*text);
}

}  // namespace quorvel::sql::datetime
