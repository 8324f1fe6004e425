/*
 * Turns INTERVAL text into months, days and microseconds. parse_interval_text picks the form by
 * its prefix, and parse_iso or parse_words then walks the text. Both read numbers with
 * parse_interval_number and add them through apply_unit into one Accumulators, so units that
 * repeat add up. combine ends either path by applying the overall sign and folding years into
 * months. The helpers that add report overflow as false, and the parsers turn that into an
 * out-of-range error.
 */
#include "sql/datetime/interval_text.h"

#include <fmt/format.h>

#include <cmath>
#include <cstdlib>
#include <limits>
#include <string>

#include "sql/eval/civil.h"
#include "sql/parser/convert.h"
#include "sql/values/casts.h"

namespace quorvel::sql::datetime {

namespace {

std::unexpected<SqlError> interval_error(std::string text) {
  return sql_fail(SqlError::invalid_interval_literal(std::move(text)));
}
std::unexpected<SqlError> out_of_range(std::string_view what) {
  return interval_error(fmt::format("field value out of range: {}", what));
}

bool all_digits(std::string_view s) {
  for (char c : s) {
    if (c < '0' || c > '9') return false;
  }
  return true;
}

// "0." followed by the digits, as a double.
double decimal_fraction(std::string_view digits) {
  std::string text = "0.";
  text.append(digits);
  return std::strtod(text.c_str(), nullptr);
}

// Truncation toward zero into 32 bits, saturating; NaN gives 0.
std::int32_t t32(double x) {
  // The checks come before the cast, since casting NaN or a value beyond 32 bits to an integer is
  // undefined behaviour.
  if (std::isnan(x)) return 0;
  if (x >= 2147483647.0) return kI32Max;
  if (x <= -2147483648.0) return kI32Min;
  return static_cast<std::int32_t>(x);
}
// Nearest integer with halves toward zero.
std::int64_t r0(double x) {
  const std::int64_t t = trunc_to_i64(x);
  // 2.5 leaves a rest of exactly 0.5 and stays 2, while 2.6 becomes 3; the limit tests keep the
  // step from overflowing.
  const double rest = x - static_cast<double>(t);
  if (rest > 0.5 && t < std::numeric_limits<std::int64_t>::max()) return t + 1;
  if (rest < -0.5 && t > kI64Min) return t - 1;
  return t;
}

bool fits_i32(std::int64_t v) { return v >= kI32Min && v <= kI32Max; }

// Running sums with no carrying between them: 25 hours stays in micros and does not become a day.
// Once an add returns false the sums are meaningless, because the overflow builtins store the
// wrapped value.
struct Accumulators {
  std::int32_t years = 0, months = 0, days = 0;
  std::int64_t micros = 0;

  static bool add32(std::int32_t& field, std::int64_t v) {
    return fits_i32(v) && !__builtin_add_overflow(field, static_cast<std::int32_t>(v), &field);
  }
  bool add_years(std::int64_t v) { return add32(years, v); }
  bool add_months(std::int64_t v) { return add32(months, v); }
  bool add_days(std::int64_t v) { return add32(days, v); }
  bool add_micros(std::int64_t v) { return !__builtin_add_overflow(micros, v, &micros); }
  bool add_scaled_micros(std::int64_t w, std::int64_t unit) {
    std::int64_t p;
    return !__builtin_mul_overflow(w, unit, &p) && add_micros(p);
  }
  // A fraction of a day-based unit spread into days and microseconds.
  bool add_day_fraction(double x) {
    // x = 3.5 adds 3 days and 43,200,000,000 microseconds; for a negative x both parts carry the
    // minus sign.
    const std::int32_t whole = t32(x);
    return add_days(whole) && add_micros(r0((x - whole) * static_cast<double>(kMicrosPerDay)));
  }
};

enum class Unit { Year, Month, Week, Day, Hour, Minute, Second, Millisecond, Microsecond };

// Expects lower case, which parse_words provides. A bare "m" is minutes; months need at least
// "mon".
std::optional<Unit> word_unit(std::string_view u) {
  auto in = [u](std::initializer_list<std::string_view> names) {
    for (std::string_view n : names) {
      if (u == n) return true;
    }
    return false;
  };
  if (in({"y", "yr", "yrs", "year", "years"})) return Unit::Year;
  if (in({"mon", "mons", "month", "months"})) return Unit::Month;
  if (in({"w", "week", "weeks"})) return Unit::Week;
  if (in({"d", "day", "days"})) return Unit::Day;
  if (in({"h", "hr", "hrs", "hour", "hours"})) return Unit::Hour;
  if (in({"m", "min", "mins", "minute", "minutes"})) return Unit::Minute;
  if (in({"s", "sec", "secs", "second", "seconds"})) return Unit::Second;
  if (in({"ms", "millisecond", "milliseconds"})) return Unit::Millisecond;
  if (in({"us", "microsecond", "microseconds"})) return Unit::Microsecond;
  return std::nullopt;
}

// Adds W and F of one number in one unit; false on overflow.
bool apply_unit(Accumulators& a, Unit unit, const IntervalNumber& n) {
  const std::int64_t w = n.whole;
  const double f = n.fraction;
  auto sub_day = [&](std::int64_t per_unit) {
    // The whole part is multiplied as an integer and stays exact; only the fraction goes through a
    // double. 1.5 hours gives 3,600,000,000 + 1,800,000,000.
    return a.add_scaled_micros(w, per_unit) && a.add_micros(r0(f * static_cast<double>(per_unit)));
  };
  switch (unit) {
    case Unit::Year:
      // The fraction is rounded to whole months and leaves nothing for days: 1.3 years is 1 year
      // and 4 months, from 3.6.
      return fits_i32(w) && a.add_years(w) && a.add_months(t32(static_cast<double>(rint_to_i64(f * 12.0))));
    case Unit::Month: return fits_i32(w) && a.add_months(w) && a.add_day_fraction(f * 30.0);
    // 1.5 weeks adds 7 days for the whole part, then 3.5 days from the fraction, giving 10 days
    // and 12 hours.
    case Unit::Week: {
      std::int64_t d;
      return !__builtin_mul_overflow(w, std::int64_t{7}, &d) && fits_i32(d) && a.add_days(d) &&
             a.add_day_fraction(f * 7.0);
    }
    case Unit::Day: return fits_i32(w) && a.add_days(w) && a.add_day_fraction(f);
    case Unit::Hour: return sub_day(kMicrosPerHour);
    case Unit::Minute: return sub_day(kMicrosPerMinute);
    case Unit::Second: return sub_day(kMicrosPerSecond);
    case Unit::Millisecond: return sub_day(1000);
    case Unit::Microsecond: return sub_day(1);
  }
  return false;
}

// A word-form time field "[+-]H:MM[:SS[.frac]]" in microseconds.
SqlResult<std::int64_t> parse_time_field(std::string_view token) {
  std::string_view s = token;
  bool neg = false;
  if (!s.empty() && (s.front() == '-' || s.front() == '+')) {
    neg = s.front() == '-';
    s.remove_prefix(1);
  }
  auto invalid = [token] { return interval_error(fmt::format("invalid time field: {}", token)); };
  std::string_view fields[3];
  std::size_t n = 0, start = 0;
  for (;;) {
    // Checked before the store, so a fourth field is refused rather than written past the end of
    // the array.
    if (n == 3) return invalid();
    const std::size_t colon = s.find(':', start);
    if (colon == std::string_view::npos) {
      fields[n++] = s.substr(start);
      break;
    }
    fields[n++] = s.substr(start, colon - start);
    start = colon + 1;
  }
  if (n < 2) return invalid();
  std::string_view secs = n == 3 ? fields[2] : std::string_view("0");
  std::string_view frac;
  if (const std::size_t dot = secs.find('.'); dot != std::string_view::npos) {
    frac = secs.substr(dot + 1);
    secs = secs.substr(0, dot);
  }
  for (std::string_view f : {fields[0], fields[1], secs}) {
    if (f.empty() || !all_digits(f)) return invalid();
  }
  if (!all_digits(frac)) return invalid();
  const auto h = parse_i64_text(fields[0]), m = parse_i64_text(fields[1]), sec = parse_i64_text(secs);
  // Hours have no limit but overflow, and a seconds value of 60 is accepted, so "0:00:60" is one
  // minute.
  if (!h || !m || !sec || *m > 59 || *sec > 60) return out_of_range(token);
  const std::int64_t frac_micros = frac.empty() ? 0 : rint_to_i64(decimal_fraction(frac) * 1000000.0);
  std::int64_t hm, total;
  // Minutes, seconds and fraction are bounded by now, so only the hours can overflow. "04:05:06"
  // gives 14,400,000,000 + 306,000,000 microseconds.
  if (__builtin_mul_overflow(*h, kMicrosPerHour, &hm) ||
      __builtin_add_overflow(hm, *m * kMicrosPerMinute + *sec * kMicrosPerSecond + frac_micros, &total)) {
    return out_of_range(token);
  }
  return neg ? -total : total;
}

// Negation, then years × 12 + months.
SqlResult<Interval> combine(Accumulators a, bool negate, std::string_view context) {
  if (negate) {
    // The lowest value of a signed type has no positive counterpart, so negating it would
    // overflow.
    if (a.years == kI32Min || a.months == kI32Min || a.days == kI32Min || a.micros == kI64Min) {
      return out_of_range(context);
    }
    a.years = -a.years;
    a.months = -a.months;
    a.days = -a.days;
    a.micros = -a.micros;
  }
  // Widened to 64 bits so that the product cannot overflow before the range check; 2 years and -3
  // months give 21.
  const std::int64_t months = static_cast<std::int64_t>(a.years) * 12 + a.months;
  if (!fits_i32(months)) return out_of_range(context);
  return Interval{static_cast<std::int32_t>(months), a.days, a.micros};
}

// The bytes of the UTF-8 character starting at `i`.
std::string_view char_at(std::string_view s, std::size_t i) {
  // The lead byte alone gives the length, and substr cuts it at the end of the text, so a
  // truncated character still yields at least one byte and the callers' loops advance.
  const auto c = static_cast<unsigned char>(s[i]);
  const std::size_t n = c < 0x80 ? 1 : c < 0xE0 ? 2 : c < 0xF0 ? 3 : 4;
  return s.substr(i, n);
}

// Collects a run of number characters and lets the next designator consume it. `rest` is the text
// after 'P', and designators must be upper case. The sign before 'P' is applied to the sums at the
// end, so "-P-1D" is one day forward.
SqlResult<Interval> parse_iso(std::string_view rest, bool negate) {
  Accumulators a;
  bool in_time = false;
  std::size_t pending_start = 0, pending_len = 0;
  for (std::size_t i = 0; i < rest.size();) {
    const char c = rest[i];
    // Characters are only gathered here; a misplaced sign or dot, as in "1-2", is refused by
    // parse_interval_number.
    if ((c >= '0' && c <= '9') || c == '-' || c == '.') {
      if (pending_len == 0) pending_start = i;
      ++pending_len;
      ++i;
      continue;
    }
    const std::string_view designator = char_at(rest, i);
    i += designator.size();
    if (c == 'T') {
      // A number written directly before 'T' has no unit to take it.
      if (pending_len != 0) {
        return interval_error(fmt::format("trailing number without unit: {}", rest.substr(pending_start, pending_len)));
      }
      in_time = true;
      continue;
    }
    if (pending_len == 0) return interval_error(fmt::format("expected number before '{}'", designator));
    auto number = parse_interval_number(rest.substr(pending_start, pending_len));
    if (!number) return sql_fail(std::move(number.error()));
    pending_len = 0;
    std::optional<Unit> unit;
    // 'M' is months before 'T' and minutes after it, hence the two sets.
    if (!in_time) {
      if (c == 'Y') unit = Unit::Year;
      if (c == 'M') unit = Unit::Month;
      if (c == 'W') unit = Unit::Week;
      if (c == 'D') unit = Unit::Day;
    } else {
      if (c == 'H') unit = Unit::Hour;
      if (c == 'M') unit = Unit::Minute;
      if (c == 'S') unit = Unit::Second;
    }
    if (!unit) return interval_error(fmt::format("unknown unit '{}' (in_time={})", designator, in_time));
    if (!apply_unit(a, *unit, *number)) return out_of_range(rest);
  }
  if (pending_len != 0) {
    return interval_error(fmt::format("trailing number without unit: {}", rest.substr(pending_start, pending_len)));
  }
  return combine(a, negate, rest);
}

// The length of the Unicode white-space character at `i`, or 0.
std::size_t space_len(std::string_view s, std::size_t i) {
  const auto c = static_cast<unsigned char>(s[i]);
  if (c == ' ' || (c >= 0x09 && c <= 0x0D)) return 1;
  if (c < 0x80) return 0;
  const std::string_view ch = char_at(s, i);
  return trim_unicode_whitespace(ch).empty() ? ch.size() : 0;
}

SqlResult<Interval> parse_words(std::string_view trimmed) {
  const std::string lower = ascii_lowercase_string(trimmed);
  // `s` and the tokens are views into `lower`, which must therefore stay alive and unchanged to
  // the end.
  std::string_view s = lower;
  if (!s.empty() && s.front() == '@') s = trim_unicode_whitespace(s.substr(1));
  bool negate = false;
  // Flips the sign of every part: "1 day -2 hours ago" is -1 day and +2 hours.
  if (s.size() > 3 && s.ends_with(" ago")) {
    s = trim_unicode_whitespace(s.substr(0, s.size() - 4));
    negate = true;
  }
  // Tokens split at white space.
  std::vector<std::string_view> tokens;
  for (std::size_t i = 0; i < s.size();) {
    if (std::size_t n = space_len(s, i)) {
      i += n;
      continue;
    }
    const std::size_t start = i;
    while (i < s.size() && space_len(s, i) == 0) i += char_at(s, i).size();
    tokens.push_back(s.substr(start, i - start));
  }
  Accumulators a;
  for (std::size_t i = 0; i < tokens.size();) {
    const std::string_view token = tokens[i];
    // A time field carries its own units and takes one token; a number takes two, itself and its
    // unit.
    if (token.find(':') != std::string_view::npos) {
      auto micros = parse_time_field(token);
      if (!micros) return sql_fail(std::move(micros.error()));
      if (!a.add_micros(*micros)) return out_of_range(s);
      ++i;
      continue;
    }
    auto number = parse_interval_number(token);
    if (!number) return sql_fail(std::move(number.error()));
    if (i + 1 >= tokens.size()) return interval_error(fmt::format("missing unit after '{}'", token));
    std::string_view unit_text = tokens[i + 1];
    while (!unit_text.empty() && unit_text.back() == ',') unit_text.remove_suffix(1);
    const auto unit = word_unit(unit_text);
    if (!unit) return interval_error(fmt::format("unknown unit: {}", unit_text));
    if (!apply_unit(a, *unit, *number)) return out_of_range(s);
    i += 2;
  }
  return combine(a, negate, s);
}

}  // namespace

// Keeps the sign in both parts, because "-0.5" has a whole part of 0 that cannot carry it. "-2.25"
// gives -2 and -0.25.
SqlResult<IntervalNumber> parse_interval_number(std::string_view token) {
  std::string_view s = token;
  bool neg = false;
  if (!s.empty() && (s.front() == '-' || s.front() == '+')) {
    neg = s.front() == '-';
    s.remove_prefix(1);
  }
  std::string_view whole = s, frac;
  if (const std::size_t dot = s.find('.'); dot != std::string_view::npos) {
    whole = s.substr(0, dot);
    frac = s.substr(dot + 1);
  }
  // One side of the dot may be empty, so "5." and ".5" pass, while ".", "-" and the empty token
  // fail.
  if ((whole.empty() && frac.empty()) || !all_digits(whole) || !all_digits(frac)) {
    return interval_error(fmt::format("invalid number: {}", token));
  }
  IntervalNumber n;
  // The length handed over is the sign plus the whole digits: for "-12.5" it is 5 - 4 + 2 = 3,
  // "-12". Reading the sign too admits the lowest 64-bit value, whose digits alone would not fit.
  if (!whole.empty()) {
    // The sign and the digits, read as one signed number.
    auto w = parse_i64_text(token.substr(0, token.size() - s.size() + whole.size()));
    if (!w) return out_of_range(token);
    n.whole = *w;
  }
  if (!frac.empty()) n.fraction = neg ? -decimal_fraction(frac) : decimal_fraction(frac);
  return n;
}

// The prefix test is case-sensitive: "p1d" falls through to the word form and fails there as an
// invalid number.
SqlResult<Interval> parse_interval_text(std::string_view text) {
  const std::string_view t = trim_unicode_whitespace(text);
  if (t.empty()) return interval_error("empty interval");
  if (t.front() == 'P') return parse_iso(t.substr(1), false);
  if (t.size() >= 2 && t.starts_with("-P")) return parse_iso(t.substr(2), true);
  return parse_words(t);
}

}  // namespace quorvel::sql::datetime
