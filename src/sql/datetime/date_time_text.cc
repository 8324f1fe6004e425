/*
 * Reads dates, times of day and timestamps from text into day or microsecond counts. Dates and
 * times go through a small pattern matcher that fills a Broken record, which is range-checked
 * before it is converted. Timestamps are tried in a fixed order: infinities, the RFC 3339 and RFC
 * 9557 grammar, the plain patterns, and last a plain pattern followed by a zone name. The inner
 * readers signal failure with a short reason or an empty optional, and an SqlError is built only
 * once a public reader gives up.
 */
#include "sql/datetime/date_time_text.h"

#include <fmt/format.h>

#include <array>
#include <optional>
#include <string>

#include "sql/eval/civil.h"
#include "sql/eval/time_zone.h"
#include "sql/parser/placement.h"
#include "sql/values/casts.h"

namespace quorvel::sql::datetime {

namespace {

// Reasons reported after ": " when a text does not fit a pattern.
constexpr std::string_view kInvalid = "input contains invalid characters";
constexpr std::string_view kTooShort = "premature end of input";
constexpr std::string_view kTooLong = "trailing input";
constexpr std::string_view kOutOfRange = "input is out of range";

// Fields read by a pattern; absent time fields mean midnight.
struct Broken {
  // Astronomical numbering, where 0 is 1 BC and -1 is 2 BC. This is why a year written with BC is
  // stored as 1 - year.
  std::int64_t year = 0;
  int month = 0, day = 0;
  int hour = 0, minute = 0, second = 0;
  std::int64_t nanos = 0;
  bool has_date = false;
};

bool is_digit(char c) { return c >= '0' && c <= '9'; }

// Reads min..max digits at `pos` (greedy).
std::optional<std::string_view> read_number(std::string_view s, std::size_t& pos, std::size_t min_digits,
                                            std::size_t max_digits, std::int64_t& value) {
  // Callers ask for at most 9 digits, so the running value stays far from 64-bit overflow.
  std::size_t n = 0;
  value = 0;
  while (pos + n < s.size() && n < max_digits && is_digit(s[pos + n])) value = value * 10 + (s[pos + n++] - '0');
  // Too few digits has two causes: the text ended, or another character stood in the way. In both
  // cases pos stays where it was.
  if (n < min_digits) return pos + n >= s.size() ? kTooShort : kInvalid;
  pos += n;
  return std::nullopt;
}

// Digits of a fraction of a second (1-9) as nanoseconds.
std::int64_t fraction_nanos(std::string_view digits) {
  std::int64_t v = 0;
  // Pads with zeros on the right, so "5" becomes 500000000 and "000001" becomes 1000.
  for (std::size_t i = 0; i < 9; ++i) v = v * 10 + (i < digits.size() ? digits[i] - '0' : 0);
  return v;
}

// Matches the whole text against a pattern of %Y %m %d %H %M %S %.f and
// literal characters; nullopt on success, else the reason.
std::optional<std::string_view> match_pattern(std::string_view s, std::string_view pattern, Broken& out) {
  // Callers reuse one Broken for several patterns, so the reset keeps fields of a failed attempt
  // out of the next one.
  out = Broken{};
  std::size_t pos = 0;
  for (std::size_t p = 0; p < pattern.size(); ++p) {
    if (pattern[p] != '%') {
      if (pos >= s.size()) return kTooShort;
      if (s[pos] != pattern[p]) return kInvalid;
      ++pos;
      continue;
    }
    // Relies on a character following each '%', which holds for the patterns in this file.
    const char d = pattern[++p];
    std::int64_t v = 0;
    std::optional<std::string_view> err;
    switch (d) {
      case 'Y': {
        bool neg = false;
        // The year takes an optional sign and 1 to 9 digits, so "24-1-5" means year 24 and not
        // 2024. The limit of four digits is applied later by check_date.
        if (pos < s.size() && (s[pos] == '+' || s[pos] == '-')) neg = s[pos++] == '-';
        err = read_number(s, pos, 1, 9, v);
        out.year = neg ? -v : v;
        out.has_date = true;
        break;
      }
      // One digit is enough for these fields, so "2024-1-5" reads like "2024-01-05". The RFC
      // reader further down insists on two.
      case 'm': err = read_number(s, pos, 1, 2, v), out.month = static_cast<int>(v); break;
      case 'd': err = read_number(s, pos, 1, 2, v), out.day = static_cast<int>(v); break;
      case 'H': err = read_number(s, pos, 1, 2, v), out.hour = static_cast<int>(v); break;
      case 'M': err = read_number(s, pos, 1, 2, v), out.minute = static_cast<int>(v); break;
      case 'S': err = read_number(s, pos, 1, 2, v), out.second = static_cast<int>(v); break;
      case '.': {  // %.f: an optional '.' with 1-9 digits
        // Moves on to the 'f', which the loop then passes. Without a '.' in the text nothing is
        // consumed and nanos stays 0, so "%S%.f" also fits whole seconds, but a '.' with no digit
        // after it is an error.
        ++p;
        if (pos < s.size() && s[pos] == '.') {
          const std::size_t start = ++pos;
          err = read_number(s, pos, 1, 9, v);
          if (!err) out.nanos = fraction_nanos(s.substr(start, pos - start));
        }
        break;
      }
      default: return kInvalid;
    }
    if (err) return err;
  }
  // The pattern has to use up the whole text. A tenth fraction digit ends here as well, since only
  // nine are read.
  if (pos < s.size()) return kTooLong;
  return std::nullopt;
}

// Returns the reason, or nullopt when the time is valid. Seconds stop at 59, so a leap second
// written as 60 is refused. Negative fields need no test, because the readers accept only digits
// here.
std::optional<std::string_view> check_time(const Broken& b) {
  if (b.hour > 23 || b.minute > 59 || b.second > 59 || b.nanos >= 1000000000) return kOutOfRange;
  return std::nullopt;
}
// The month is tested ahead of days_in_month, so that call sees only 1 to 12. The year bounds are
// astronomical, which makes -9999 the year 10000 BC.
std::optional<std::string_view> check_date(std::int64_t year, int month, int day) {
  if (year < -9999 || year > 9999 || month < 1 || month > 12 || day < 1 || day > days_in_month(year, month)) {
    return kOutOfRange;
  }
  return std::nullopt;
}

// Parses and builds a civil date-time (a date is required); nullopt on success.
std::optional<std::string_view> read_date_time(std::string_view s, std::string_view pattern, Broken& b) {
  if (auto e = match_pattern(s, pattern, b)) return e;
  if (auto e = check_date(b.year, b.month, b.day)) return e;
  return check_time(b);
}

// Takes the fields as they stand, without any zone shift. The rounded fraction is a plain addend,
// so one that rounds up to a full second carries into the larger fields by itself.
std::int64_t local_micros(const Broken& b) {
  return days_from_civil(b.year, b.month, b.day) * kMicrosPerDay + b.hour * kMicrosPerHour +
         b.minute * kMicrosPerMinute + b.second * kMicrosPerSecond + round_nanos_to_micros(b.nanos);
}
// Leaves the fraction out because the zone conversions work in whole seconds. Callers add it after
// converting to UTC.
std::int64_t local_seconds(const Broken& b) {
  return days_from_civil(b.year, b.month, b.day) * 86400 + b.hour * 3600 + b.minute * 60 + b.second;
}

// 1 for "infinity" or "+infinity", -1 for "-infinity" (any ASCII case), else 0.
int infinity_sign(std::string_view t) {
  if (ascii_eq_ignore_case(t, "infinity") || ascii_eq_ignore_case(t, "+infinity")) return 1;
  if (ascii_eq_ignore_case(t, "-infinity")) return -1;
  return 0;
}

// Cuts a " BC" / " bc" suffix (case as written, at least 3 bytes).
bool cut_bc_suffix(std::string_view& t) {
  if (t.size() >= 3 && (t.ends_with(" BC") || t.ends_with(" bc"))) {
    // Narrows the caller's view and trims again, so extra blanks before the suffix disappear too.
    t = trim_unicode_whitespace(t.substr(0, t.size() - 3));
    return true;
  }
  return false;
}

// Tried in order. Since a match must cover the whole text, a short pattern cannot accept just the
// head of a longer one. The last entry reads a bare date as midnight.
constexpr std::array<std::string_view, 7> kTimestampPatterns = {
    "%Y-%m-%d %H:%M:%S%.f", "%Y-%m-%dT%H:%M:%S%.f", "%Y-%m-%d %H:%M:%S", "%Y-%m-%dT%H:%M:%S",
    "%Y-%m-%d %H:%M",       "%Y-%m-%dT%H:%M",       "%Y-%m-%d",
};

// The first of the seven patterns that builds a civil date-time.
std::optional<Broken> read_timestamp_patterns(std::string_view s) {
  Broken b;
  for (std::string_view p : kTimestampPatterns) {
    // An empty result means success, so b is complete at this point. The reasons of failed
    // patterns are dropped, and the caller words its own message.
    if (!read_date_time(s, p, b)) return b;
  }
  return std::nullopt;
}

// ---- RFC 3339 / RFC 9557 reading

struct RfcDateTime {
  Broken local;
  bool has_time = false;
  // Zulu and Numeric are kept apart because rfc_instant compares a numeric offset with the
  // annotated zone but does not do so for Z.
  enum class Offset { None, Zulu, Numeric } offset = Offset::None;
  std::int32_t offset_seconds = 0;
  std::optional<TimeZone> zone;  // the bracketed annotation
};

// Leaves pos alone when c is not next, so calls can be chained to try alternatives.
bool take(std::string_view s, std::size_t& pos, char c) {
  if (pos < s.size() && s[pos] == c) {
    ++pos;
    return true;
  }
  return false;
}
// Needs exactly n digits and moves pos only on success. Further digits stay in the text for the
// next step to deal with.
bool take_digits(std::string_view s, std::size_t& pos, std::size_t n, std::int64_t& v) {
  v = 0;
  for (std::size_t i = 0; i < n; ++i) {
    if (pos + i >= s.size() || !is_digit(s[pos + i])) return false;
    v = v * 10 + (s[pos + i] - '0');
  }
  pos += n;
  return true;
}

// ±HH, ±HHMM, ±HH:MM, ±HHMMSS, ±HH:MM:SS.
bool take_offset(std::string_view s, std::size_t& pos, std::int32_t& seconds) {
  if (pos >= s.size() || (s[pos] != '+' && s[pos] != '-')) return false;
  const bool neg = s[pos++] == '-';
  std::int64_t h = 0, m = 0, sec = 0;
  if (!take_digits(s, pos, 2, h) || h > 25) return false;
  // The first separator fixes the style: after a colon, seconds need a colon too, and without one
  // the digits must follow directly. "+05:3015" therefore leaves "15" unread, which the callers
  // reject.
  const bool colon = take(s, pos, ':');
  if (colon || (pos < s.size() && is_digit(s[pos]))) {
    if (!take_digits(s, pos, 2, m) || m > 59) return false;
    const bool colon2 = colon ? take(s, pos, ':') : false;
    if (colon2 || (!colon && pos < s.size() && is_digit(s[pos]))) {
      if (!take_digits(s, pos, 2, sec) || sec > 59) return false;
    }
  }
  const auto v = static_cast<std::int32_t>(h * 3600 + m * 60 + sec);
  // The sign covers the whole sum, so "-05:30" is -(18000 + 1800) = -19800.
  seconds = neg ? -v : v;
  return true;
}

// Walks the text once with pos as cursor, and a mismatch ends the read with nullopt so that the
// looser patterns can be tried. A bare date or a time without offset is accepted here; rfc_instant
// decides whether that is enough for an instant.
std::optional<RfcDateTime> read_rfc9557(std::string_view s) {
  RfcDateTime r;
  Broken& b = r.local;
  std::size_t pos = 0;
  std::int64_t v = 0;
  // Date: YYYY-MM-DD or ±YYYYYY-MM-DD.
  if (pos < s.size() && (s[pos] == '+' || s[pos] == '-')) {
    const bool neg = s[pos++] == '-';
    if (!take_digits(s, pos, 6, v)) return std::nullopt;
    b.year = neg ? -v : v;
  } else {
    if (!take_digits(s, pos, 4, v)) return std::nullopt;
    b.year = v;
  }
  std::int64_t mo = 0, d = 0;
  if (!take(s, pos, '-') || !take_digits(s, pos, 2, mo) || !take(s, pos, '-') || !take_digits(s, pos, 2, d)) {
    return std::nullopt;
  }
  b.month = static_cast<int>(mo);
  b.day = static_cast<int>(d);
  b.has_date = true;
  // check_date returns a reason on failure, so a value here means a bad date.
  if (check_date(b.year, b.month, b.day)) return std::nullopt;
  // Time: HH:MM[:SS[.fraction]].
  if (pos < s.size() && (s[pos] == 'T' || s[pos] == 't' || s[pos] == ' ')) {
    ++pos;
    std::int64_t h = 0, mi = 0, sec = 0;
    if (!take_digits(s, pos, 2, h) || !take(s, pos, ':') || !take_digits(s, pos, 2, mi)) return std::nullopt;
    if (take(s, pos, ':')) {
      if (!take_digits(s, pos, 2, sec)) return std::nullopt;
      if (take(s, pos, '.') || take(s, pos, ',')) {
        const std::size_t start = pos;
        while (pos < s.size() && is_digit(s[pos]) && pos - start < 9) ++pos;
        // A separator needs at least one digit after it. A tenth digit stays unread and fails the
        // final length check.
        if (pos == start) return std::nullopt;
        b.nanos = fraction_nanos(s.substr(start, pos - start));
      }
    }
    b.hour = static_cast<int>(h);
    b.minute = static_cast<int>(mi);
    b.second = static_cast<int>(sec);
    if (check_time(b)) return std::nullopt;
    r.has_time = true;
    // An offset is looked for only after a time, so "2024-05-01Z" fails at the end as leftover
    // text.
    if (take(s, pos, 'Z') || take(s, pos, 'z')) {
      r.offset = RfcDateTime::Offset::Zulu;
    } else if (pos < s.size() && (s[pos] == '+' || s[pos] == '-')) {
      if (!take_offset(s, pos, r.offset_seconds)) return std::nullopt;
      r.offset = RfcDateTime::Offset::Numeric;
    }
  }
  // Annotations: one optional zone first, then key=value ones (ignored).
  bool first = true;
  while (take(s, pos, '[')) {
    // The '!' flag is skipped without effect, for zones and key=value tags alike.
    take(s, pos, '!');
    const std::size_t close = s.find(']', pos);
    if (close == std::string_view::npos) return std::nullopt;
    const std::string_view body = s.substr(pos, close - pos);
    pos = close + 1;
    if (body.find('=') != std::string_view::npos) {
      // A tag closes the slot for the zone, so "[u-ca=gregory][Europe/Paris]" is refused.
      first = false;
      continue;
    }
    if (!first || body.empty()) return std::nullopt;
    first = false;
    if (body.front() == '+' || body.front() == '-') {
      std::size_t p = 0;
      std::int32_t off = 0;
      // The offset must fill the brackets completely, so "[+01:00x]" is refused.
      if (!take_offset(body, p, off) || p != body.size()) return std::nullopt;
      r.zone = TimeZone::fixed(off);
    } else {
      r.zone = lookup_zone_name(body);
      if (!r.zone) return std::nullopt;
    }
  }
  if (pos != s.size()) return std::nullopt;
  return r;
}

// The instant of an RFC 9557 text read as a zoned date-time (a zone
// annotation is required) or as an instant (time and offset required).
std::optional<std::int64_t> rfc_instant(const RfcDateTime& r, bool zoned) {
  const std::int64_t local = local_seconds(r.local);
  std::int64_t utc = 0;
  if (zoned) {
    if (!r.zone) return std::nullopt;
    if (r.offset == RfcDateTime::Offset::None) {
      auto u = r.zone->local_to_utc(local);
      if (!u) return std::nullopt;
      utc = *u;
    } else {
      // Z counts as offset 0 and is not compared with the zone: "10:00Z[Europe/Paris]" is 10:00
      // UTC.
      const std::int32_t off = r.offset == RfcDateTime::Offset::Numeric ? r.offset_seconds : 0;
      utc = local - off;
      // A numeric offset must be one the zone has at that local time.
      if (r.offset == RfcDateTime::Offset::Numeric && r.zone->offset_at(utc) != off) return std::nullopt;
    }
  } else {
    if (!r.has_time || r.offset == RfcDateTime::Offset::None) return std::nullopt;
    utc = local - r.offset_seconds;
  }
  return utc * kMicrosPerSecond + round_nanos_to_micros(r.local.nanos);
}

constexpr std::string_view kTimestampYearZero = "year 0 is not supported; use 'YYYY-MM-DD HH:MM:SS BC' for 1 BC";

std::unexpected<SqlError> timestamp_error(std::string text) {
  return sql_fail(SqlError::invalid_timestamp_literal(std::move(text)));
}

}  // namespace

SqlResult<std::int64_t> parse_time_text(std::string_view text) {
  const std::string_view t = trim_unicode_whitespace(text);
  // Hour 24 is accepted in these two spellings only and gives a full day, one past
  // 23:59:59.999999. check_time would refuse it.
  if (t == "24:00:00" || t == "24:00:00.000000") return kMicrosPerDay;
  std::string_view reason;
  Broken b;
  for (std::string_view p : {"%H:%M:%S%.f", "%H:%M:%S", "%H:%M"}) {
    auto e = match_pattern(t, p, b);
    if (!e) e = check_time(b);
    if (!e) {
      return b.hour * kMicrosPerHour + b.minute * kMicrosPerMinute + b.second * kMicrosPerSecond +
             round_nanos_to_micros(b.nanos);
    }
    // The error carries the reason of the last pattern, "%H:%M", so "12:30:75" is reported as
    // trailing input.
    reason = *e;
  }
  return sql_fail(SqlError::invalid_time_literal(fmt::format("{}: {}", t, reason)));
}

SqlResult<std::int32_t> parse_date_text(std::string_view text) {
  std::string_view t = trim_unicode_whitespace(text);
  if (const int inf = infinity_sign(t)) return inf > 0 ? kDatePosInfinity : kDateNegInfinity;
  const bool bc = cut_bc_suffix(t);
  // Captures t after the suffix was cut, so messages show the text without BC.
  auto fail = [t](std::string_view reason) {
    return sql_fail(SqlError::invalid_date_literal(fmt::format("{}: {}", t, reason)));
  };
  Broken b;
  if (auto e = match_pattern(t, "%Y-%m-%d", b)) return fail(*e);
  if (auto e = check_date(b.year, b.month, b.day)) return fail(*e);
  if (b.year == 0) {
    return sql_fail(SqlError::invalid_date_literal("year 0 is not supported; use '0001-01-01 BC' for 1 BC"));
  }
  if (bc) {
    // 44 BC becomes -43. The second check is needed because leap years shift with the numbering:
    // 29 February 4 BC passes as year 4 and fails as year -3.
    b.year = 1 - b.year;
    if (auto e = check_date(b.year, b.month, b.day)) return fail(*e);
  }
  return static_cast<std::int32_t>(days_from_civil(b.year, b.month, b.day));
}

SqlResult<std::int64_t> parse_timestamp_text(std::string_view text) {
  const std::string_view trimmed = trim_unicode_whitespace(text);
  if (const int inf = infinity_sign(trimmed)) return inf > 0 ? kTimestampPosInfinity : kTimestampNegInfinity;
  std::string_view t = trimmed;
  const bool bc = cut_bc_suffix(t);
  if (!bc) {
    if (auto r = read_rfc9557(t)) {
      // The zoned reading goes first. A text whose numeric offset disagrees with its zone fails
      // there and is then read by its offset alone.
      for (bool zoned : {true, false}) {
        if (auto micros = rfc_instant(*r, zoned)) {
          // Tests the year of the UTC instant and not the written one, so
          // "0001-01-01T00:00+01:00", which falls in the previous year in UTC, is refused.
          if (civil_from_days(floor_div(*micros, kMicrosPerDay)).year == 0) {
            return timestamp_error(std::string(kTimestampYearZero));
          }
          return *micros;
        }
      }
    }
  }
  if (auto b = read_timestamp_patterns(t)) {
    if (b->year == 0) return timestamp_error(std::string(kTimestampYearZero));
    if (bc) {
      b->year = 1 - b->year;
      if (auto e = check_date(b->year, b->month, b->day)) return timestamp_error(fmt::format("{}: {}", t, *e));
    }
    return local_micros(*b);
  }
  if (!bc) {
    // Splits at the last blank, because the date and time on the left may contain one themselves,
    // as in "2024-05-01 10:00 Europe/Paris".
    if (const std::size_t blank = t.rfind(' '); blank != std::string_view::npos) {
      if (auto zone = lookup_zone_name(trim_unicode_whitespace(t.substr(blank + 1)))) {
        if (auto b = read_timestamp_patterns(trim_unicode_whitespace(t.substr(0, blank)))) {
          if (b->year == 0) return timestamp_error(std::string(kTimestampYearZero));
          auto utc = zone->local_to_utc(local_seconds(*b));
          if (!utc) return timestamp_error(fmt::format("{}: {}", t, kOutOfRange));
          return *utc * kMicrosPerSecond + round_nanos_to_micros(b->nanos);
        }
      }
    }
  }
  return timestamp_error(fmt::format("{}: unrecognized timestamp format", trimmed));
}

}  // namespace quorvel::sql::datetime
