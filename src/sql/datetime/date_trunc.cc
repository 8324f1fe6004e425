// DATE_TRUNC and DATE_PART.
#include <fmt/format.h>

#include <limits>

#include "sql/datetime/functions.h"
#include "sql/eval/civil.h"
#include "sql/eval/functions.h"
#include "sql/parser/convert.h"
#include "sql/parser/placement.h"
#include "sql/values/casts.h"
#include "sql/values/seams.h"

namespace quorvel::sql::datetime {

namespace {

// Units and fields compare trimmed and ASCII-lower-cased.
std::string normalise(std::string_view s) { return ascii_lowercase_string(trim_unicode_whitespace(s)); }

// Expects a normalised name. DATE_TRUNC returns a DATE unchanged for these units, and DATE_PART
// answers 0 for them.
bool is_sub_day_unit(std::string_view u) {
  return u == "hour" || u == "minute" || u == "second" || u == "milliseconds" || u == "microseconds";
}

// First year of the century / millennium holding an astronomical year.
std::int64_t period_start(std::int64_t y, std::int64_t span) {
  // Periods start in years 1, 101 and so on, and years below 1 are counted back from 0. With span
  // 100, 2024 gives 2023 / 100 * 100 + 1 = 2001, year 0 gives -99 and year -100 gives -199.
  return y >= 1 ? (y - 1) / span * span + 1 : -((-y) / span) * span - (span - 1);
}
// There is no period 0: year 1 lies in century 1 and year 0 in century -1. Year 2000 gives 1999 /
// 100 + 1 = 20, and 2001 gives 21.
std::int64_t period_number(std::int64_t y, std::int64_t span) {
  return y >= 1 ? (y - 1) / span + 1 : -((-y) / span) - 1;
}

// Takes 128 bits because truncating downward can leave the 64-bit range. Both ends are excluded,
// as they mark the infinities.
SqlResult<std::int64_t> checked_timestamp(__int128 r) {
  if (r <= std::numeric_limits<std::int64_t>::min() || r >= std::numeric_limits<std::int64_t>::max()) {
    return fail_invalid("timestamp out of range");
  }
  return static_cast<std::int64_t>(r);
}

SqlResult<Value> truncate_time(const std::string& unit, std::int64_t v) {
  std::int64_t step = 0;
  if (unit == "hour") step = kMicrosPerHour;
  else if (unit == "minute") step = kMicrosPerMinute;
  else if (unit == "second") step = kMicrosPerSecond;
  else if (unit == "milliseconds") step = 1000;
  else if (unit == "microseconds") step = 1;
  else return sql_fail(SqlError::invalid_date_trunc_unit(fmt::format("{} is invalid for TIME", unit)));
  // 24:00:00 is a multiple of each step and stays as it is. Units of a day or more were refused
  // above.
  return Value::time(v - v % step);
}

// Keeps the fields above the unit and clears those below, rounding toward zero: -90 minutes
// truncated to the hour is -1 hour. Nothing carries between fields, so 26 hours truncated to the
// day leave 0 days. A week is not accepted, as it has no branch.
SqlResult<Value> truncate_interval(const std::string& u, Interval iv) {
  const std::int32_t m = iv.months, d = iv.days;
  const std::int64_t us = iv.micros;
  if (u == "microseconds") return Value::interval(iv);
  if (u == "milliseconds") return Value::interval(m, d, us / 1000 * 1000);
  if (u == "second") return Value::interval(m, d, us / kMicrosPerSecond * kMicrosPerSecond);
  if (u == "minute") return Value::interval(m, d, us / kMicrosPerMinute * kMicrosPerMinute);
  if (u == "hour") return Value::interval(m, d, us / kMicrosPerHour * kMicrosPerHour);
  if (u == "day") return Value::interval(m, d, 0);
  if (u == "month") return Value::interval(m, 0, 0);
  // An interval keeps its years inside the month count, so the larger units are multiples of
  // months: 30 months truncated to the year are 24.
  if (u == "quarter") return Value::interval(m / 3 * 3, 0, 0);
  if (u == "year") return Value::interval(m / 12 * 12, 0, 0);
  if (u == "decade") return Value::interval(m / 120 * 120, 0, 0);
  if (u == "century") return Value::interval(m / 1200 * 1200, 0, 0);
  if (u == "millennium") return Value::interval(m / 12000 * 12000, 0, 0);
  return sql_fail(SqlError::invalid_date_trunc_unit(u));
}

// DATE_TRUNC of a TIMESTAMP in a zone: truncate the wall-clock reading.
SqlResult<Value> truncate_in_zone(const std::string& unit, std::int64_t t, std::string_view zone_text) {
  // The zone is resolved before t is looked at, so a bad zone name is an error even for an
  // infinite timestamp.
  auto zone = resolve_time_zone(zone_text);
  if (!zone) return sql_fail(std::move(zone.error()));
  if (is_infinite_timestamp(t)) return Value::timestamp(t);
  std::optional<std::int32_t> offset_s;
  // Floors to whole seconds, so an instant before 1970 with a fraction is looked up in the second
  // that contains it.
  if (in_civil_range(t)) offset_s = zone->offset_at(floor_div(t, kMicrosPerSecond));
  if (!offset_s) return fail_invalid(fmt::format("ts: {}", kCivilRangeError));
  const std::int64_t off = static_cast<std::int64_t>(*offset_s) * kMicrosPerSecond;
  auto w = truncate_timestamp(unit, t + off);
  if (!w) return sql_fail(std::move(w.error()));
  // Small units go back with the offset the instant already had. This keeps the two passes through
  // a repeated hour apart at a clock change, which a lookup by local time could not do.
  if (is_sub_day_unit(unit)) {
    std::int64_t r;
    if (__builtin_sub_overflow(*w, off, &r) || is_infinite_timestamp(r)) {
      return fail_invalid("date_trunc timestamp overflow");
    }
    return Value::timestamp(r);
  }
  // From a day upward, the start of the period may have another offset than t. A July instant
  // truncated to the year lands in January, so the zone is asked again for that local time.
  if (!in_civil_range(*w)) return fail_invalid(std::string(kCivilRangeError));
  auto utc = zone->local_to_utc(floor_div(*w, kMicrosPerSecond));
  if (!utc) return fail_invalid(std::string(kCivilRangeError));
  return Value::timestamp(*utc * kMicrosPerSecond + floor_mod(*w, kMicrosPerSecond));
}

// ---- DATE_PART

std::optional<Value> date_field(std::string_view f, std::int64_t days) {
  const CivilDate c = civil_from_days(days);
  const std::int64_t y = c.year;
  // Day 0, 1970-01-01, was a Thursday: floor_mod(3, 7) + 1 = 4. The floored remainder keeps days
  // before 1970 correct.
  const std::int64_t w = floor_mod(days + 3, 7) + 1;  // Monday 1 .. Sunday 7
  auto iso = [&] {
    // An ISO week belongs to the year that holds its Thursday. For Friday 1 January 2021, w is 5
    // and the Thursday is 31 December 2020, so the result is year 2020 and week 365 / 7 + 1 = 53.
    const std::int64_t thursday = days + 4 - w;
    const std::int64_t iso_year = civil_from_days(thursday).year;
    return std::pair{iso_year, (thursday - days_from_civil(iso_year, 1, 1)) / 7 + 1};
  };
  if (f == "day") return Value::integer(c.day);
  // Sunday, 7 in w, becomes 0, and the other days keep their number.
  if (f == "dow") return Value::integer(w % 7);
  if (f == "isodow") return Value::integer(w);
  if (f == "doy") return Value::integer(days - days_from_civil(y, 1, 1) + 1);
  if (f == "week") return Value::integer(iso().second);
  if (f == "isoyear") {
    const std::int64_t iy = iso().first;
    // Reported years skip 0, so astronomical 0 becomes -1, for 1 BC. The "year" field does the
    // same.
    return Value::integer(iy <= 0 ? iy - 1 : iy);
  }
  if (f == "month") return Value::integer(c.month);
  if (f == "quarter") return Value::integer((c.month - 1) / 3 + 1);
  if (f == "year") return Value::integer(y >= 1 ? y : y - 1);
  // Decades use the astronomical year and do have a 0: 1999 gives 199, 5 gives 0 and -1 gives -1.
  if (f == "decade") return Value::integer(floor_div(y, 10));
  if (f == "century") return Value::integer(period_number(y, 100));
  if (f == "millennium") return Value::integer(period_number(y, 1000));
  // Counts on from 2440588 at 1970-01-01.
  if (f == "julian") return Value::integer(days + 2440588);
  return std::nullopt;
}

std::optional<Value> time_field(std::string_view f, std::int64_t v) {
  // v is a time of day and must not be negative. s holds the seconds within the minute, and frac
  // the microseconds within the second.
  const std::int64_t s = v % kMicrosPerMinute / kMicrosPerSecond, frac = v % kMicrosPerSecond;
  if (f == "hour") return Value::integer(v / kMicrosPerHour);
  if (f == "minute") return Value::integer(v % kMicrosPerHour / kMicrosPerMinute);
  if (f == "second") {
    // The result type depends on the value: 5 seconds give INTEGER 5, while 5.25 seconds give REAL
    // 5.25.
    if (frac == 0) return Value::integer(s);
    return Value::real(static_cast<double>(s) + static_cast<double>(frac) / 1e6);
  }
  // Milliseconds and microseconds include the whole seconds of the minute: 5.25 seconds give
  // 5250.0 here and 5250000 below.
  if (f == "milliseconds") return Value::real(static_cast<double>(s) * 1000.0 + static_cast<double>(frac) / 1000.0);
  if (f == "microseconds") return Value::integer(s * kMicrosPerSecond + frac);
  if (f == "epoch") {
    if (frac == 0) return Value::integer(v / kMicrosPerSecond);
    return Value::real(static_cast<double>(v) / 1e6);
  }
  return std::nullopt;
}

// Division truncates toward zero, so parts of a negative interval are negative: -14 months give
// year -1 and month -2. Hours are not wrapped at 24, because days are a field of their own.
std::optional<Value> interval_field(std::string_view f, Interval iv) {
  const std::int64_t m = iv.months, u = iv.micros;
  if (f == "day") return Value::integer(iv.days);
  if (f == "month") return Value::integer(m % 12);
  if (f == "year") return Value::integer(m / 12);
  if (f == "hour") return Value::integer(u / kMicrosPerHour);
  if (f == "minute") return Value::integer(u % kMicrosPerHour / kMicrosPerMinute);
  if (f == "second") {
    const std::int64_t rest = u % kMicrosPerMinute;
    if (rest % kMicrosPerSecond == 0) return Value::integer(rest / kMicrosPerSecond);
    return Value::real(static_cast<double>(rest % kMicrosPerSecond) / 1e6 +
                       static_cast<double>(rest / kMicrosPerSecond));
  }
  if (f == "microseconds") return Value::integer(u % kMicrosPerMinute);
  if (f == "epoch") {
    // Counts each full 12 months as 365.25 days and each left-over month as 30: 13 months give
    // (365.25 + 30) * 86400 = 34149600 seconds.
    return Value::real(static_cast<double>(u) / 1e6 +
                       (static_cast<double>(iv.days) + static_cast<double>(m % 12) * 30.0 +
                        static_cast<double>(m / 12) * 365.25) *
                           86400.0);
  }
  return std::nullopt;
}

// A field of an infinite DATE or TIMESTAMP: NULL, ±Infinity, or nothing.
std::optional<Value> infinite_field(std::string_view f, bool negative) {
  constexpr double kInf = std::numeric_limits<double>::infinity();
  // Fields that repeat in cycles have no value at infinity. Value() is a found field that is NULL,
  // unlike nullopt, which marks an unknown name.
  for (std::string_view n : {"day", "dow", "doy", "isodow", "hour", "minute", "second", "week", "month", "quarter",
                             "milliseconds", "microseconds"}) {
    if (f == n) return Value();
  }
  // These fields keep growing with time, so they take the sign of the infinity.
  for (std::string_view n : {"year", "epoch", "decade", "julian", "century", "isoyear", "millennium"}) {
    if (f == n) return Value::real(negative ? -kInf : kInf);
  }
  return std::nullopt;
}

// Turns an empty optional into the error for an unknown field. A NULL Value counts as an answer
// and passes through.
SqlResult<Value> field_or_error(std::optional<Value> v, const std::string& field, std::string_view type) {
  if (v) return std::move(*v);
  return sql_fail(SqlError::invalid_extract_field(fmt::format("{} from {}", field, type)));
}

}  // namespace

// Expects a normalised unit. Infinite dates return before the unit is looked at.
SqlResult<std::int32_t> truncate_date(std::string_view unit, std::int32_t days) {
  if (is_infinite_date(days)) return days;
  if (unit == "day" || is_sub_day_unit(unit)) return days;
  if (unit == "week") {
    // Steps back to Monday: for day 0, a Thursday, floor_mod(3, 7) is 3 and the result is -3, 29
    // December 1969. 64 bits are needed because the step can leave the 32-bit range.
    const std::int64_t r = static_cast<std::int64_t>(days) - floor_mod(static_cast<std::int64_t>(days) + 3, 7);
    if (r <= kDateNegInfinity || r >= kDatePosInfinity) return fail_invalid("date out of range");
    return static_cast<std::int32_t>(r);
  }
  const CivilDate c = civil_from_days(days);
  // Starts from 1 January of the date's year, and each branch changes only what its unit needs.
  // The year branch is therefore empty.
  std::int64_t year = c.year, month = 1;
  if (unit == "month") month = c.month;
  else if (unit == "quarter") month = (c.month - 1) / 3 * 3 + 1;
  else if (unit == "year") {
  } else if (unit == "decade") year = floor_div(c.year, 10) * 10;
  else if (unit == "century") year = period_start(c.year, 100);
  else if (unit == "millennium") year = period_start(c.year, 1000);
  else return sql_fail(SqlError::invalid_date_trunc_unit(std::string(unit)));
  // The start of a period can lie before the first valid date even when the date itself is valid,
  // hence the checked conversion.
  auto first = checked_days_from_civil(year, month, 1);
  if (!first) return fail_invalid(fmt::format("date_trunc {}", unit));
  return *first;
}

SqlResult<std::int64_t> truncate_timestamp(std::string_view unit, std::int64_t t) {
  if (is_infinite_timestamp(t)) return t;
  const DaySplit s = split_micros(t);
  // The midnight of the earliest day lies below the 64-bit minimum, so the product needs 128 bits.
  const __int128 base = static_cast<__int128>(s.day) * kMicrosPerDay;
  std::int64_t step = 0;
  if (unit == "microseconds") return t;
  if (unit == "milliseconds") step = 1000;
  else if (unit == "second") step = kMicrosPerSecond;
  else if (unit == "minute") step = kMicrosPerMinute;
  else if (unit == "hour") step = kMicrosPerHour;
  // Works on the time of day and not on t, because t % step would round toward 1970 for earlier
  // timestamps. One microsecond before 1970 truncates to 23:00 of 31 December 1969 for "hour".
  if (step != 0) return checked_timestamp(base + (s.micros_of_day - s.micros_of_day % step));
  if (unit == "day") {
    // Day -106751991 is the first one whose midnight still fits in 64-bit microseconds.
    if (s.day < -106751991) return fail_invalid("timestamp out of range");
    return checked_timestamp(base);
  }
  // A 64-bit timestamp spans about 107 million days on either side of 1970, so the cast loses
  // nothing.
  auto d = truncate_date(unit, static_cast<std::int32_t>(s.day));
  if (!d) return sql_fail(std::move(d.error()));
  return checked_timestamp(static_cast<__int128>(*d) * kMicrosPerDay);
}

SqlResult<Value> fn_date_trunc(std::span<const Value> args) {
  if (args.size() < 2 || args.size() > 3) return fail_invalid("DATE_TRUNC requires 2 or 3 arguments");
  if (args[0].is_null()) return Value();
  if (!args[0].is(ValueKind::Text)) return argument_mismatch("TEXT unit name", args[0]);
  const Value& v = args[1];
  if (v.is_null()) return Value();
  const std::string unit = normalise(args[0].as_text());
  // The zone counts only for a TIMESTAMP with a TEXT third argument. For other kinds the argument
  // has no effect, and "utc" needs no shift, so both go on to the switch.
  if (args.size() == 3 && args[2].is(ValueKind::Text) && !ascii_eq_ignore_case(args[2].as_text(), "utc") &&
      v.is(ValueKind::Timestamp)) {
    return truncate_in_zone(unit, v.as_timestamp(), args[2].as_text());
  }
  switch (v.kind()) {
    case ValueKind::Time: return truncate_time(unit, v.as_time());
    case ValueKind::Date: {
      auto d = truncate_date(unit, v.as_date());
      if (!d) return sql_fail(std::move(d.error()));
      return Value::date(*d);
    }
    case ValueKind::Timestamp: {
      auto t = truncate_timestamp(unit, v.as_timestamp());
      if (!t) return sql_fail(std::move(t.error()));
      return Value::timestamp(*t);
    }
    case ValueKind::Interval: return truncate_interval(unit, v.as_interval());
    default: return argument_mismatch("temporal type", v);
  }
}

SqlResult<Value> fn_date_part(std::string_view name, std::span<const Value> args) {
  if (auto ok = check_arity_exact(name, args.size(), 2); !ok) return sql_fail(std::move(ok.error()));
  if (args[0].is_null()) return Value();
  if (!args[0].is(ValueKind::Text)) return argument_mismatch("TEXT field name", args[0]);
  const Value& v = args[1];
  if (v.is_null()) return Value();
  const std::string f = normalise(args[0].as_text());
  switch (v.kind()) {
    case ValueKind::Time: return field_or_error(time_field(f, v.as_time()), f, "TIME");
    case ValueKind::Date: {
      const std::int32_t d = v.as_date();
      if (is_infinite_date(d)) return field_or_error(infinite_field(f, d == kDateNegInfinity), f, "DATE");
      // Handled here because date_field knows neither "epoch" nor the units below a day.
      if (f == "epoch") return Value::integer(static_cast<std::int64_t>(d) * 86400);
      if (is_sub_day_unit(f)) return Value::integer(0);
      return field_or_error(date_field(f, d), f, "DATE");
    }
    case ValueKind::Timestamp: {
      const std::int64_t t = v.as_timestamp();
      if (is_infinite_timestamp(t)) {
        return field_or_error(infinite_field(f, t == kTimestampNegInfinity), f, "TIMESTAMP");
      }
      const DaySplit s = split_micros(t);
      if (is_sub_day_unit(f)) return field_or_error(time_field(f, s.micros_of_day), f, "TIMESTAMP");
      // Computed from t itself, since the time of day alone would lose the date. Whole seconds
      // give an INTEGER, others a REAL.
      if (f == "epoch") {
        if (t % kMicrosPerSecond == 0) return Value::integer(t / kMicrosPerSecond);
        return Value::real(static_cast<double>(t) / 1e6);
      }
      // The time of day becomes a fraction: noon on 1970-01-01 gives 2440588.5. At midnight
      // date_field answers with an INTEGER.
      if (f == "julian" && s.micros_of_day != 0) {
        return Value::real(static_cast<double>(s.micros_of_day) / static_cast<double>(kMicrosPerDay) +
                           static_cast<double>(s.day + 2440588));
      }
      return field_or_error(date_field(f, s.day), f, "TIMESTAMP");
    }
    case ValueKind::Interval: return field_or_error(interval_field(f, v.as_interval()), f, "INTERVAL");
    default: return argument_mismatch("temporal type", v);
  }
}

}  // namespace quorvel::sql::datetime
