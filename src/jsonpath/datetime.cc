/*
 * Recognises SQL/JSON date-time strings, converts them between the five date-time kinds, rounds
 * their fractions and orders them. Input text is first normalised (years BC, zone abbreviations,
 * loose offsets), then matched against a list of patterns and rendered in one canonical form with
 * a "T" between date and time. Later steps work on that canonical text, parsing it again with the
 * strict helpers when they need numbers. Two number forms recur: microseconds since 2000-01-01 for
 * timestamps and nanoseconds of the day for times. The session zone and current date come in with
 * the caller's context, and conversions between zoned and unzoned kinds first ask whether zone use
 * is allowed.
 */
#include "jsonpath/datetime.h"

#include <date/tz.h>
#include <fmt/format.h>

#include <chrono>
#include <cstdlib>

#include "jsonpath/chars.h"
#include "sql/values/schema_objects.h"

namespace quorvel::jsonpath {

using K = JsonPathError::Kind;

namespace {

constexpr std::int64_t kMicrosPerDay = 86400000000LL;
// Julian day 0 at midnight, -4713-11-24, as microseconds from 2000-01-01: -2451545 days times
// kMicrosPerDay.
constexpr std::int64_t kMinInstant = -211813488000000000LL;
// Midnight of 294277-01-01, which is 106751983 days after 2000-01-01, so the last accepted
// timestamp lies one microsecond before it.
constexpr std::int64_t kMaxInstant = 9223371331200000000LL;  // exclusive
constexpr std::int64_t kJdnEpoch2000 = 2451545;

// ---- civil calendar

std::int64_t days_from_civil(std::int64_t y, unsigned m, unsigned d) {
  // January and February count as months of the year before, which puts the leap day at the end of
  // the shifted year. For 2000-01-01 this gives y = 1999, era 4, yoe 399, doy 306 and doe 146037,
  // and the result is 10957 days since 1970-01-01.
  y -= m <= 2;
  // Division truncates toward zero, so negative years are moved down by 399 to get the floor. That
  // keeps yoe within 0..399 and makes the unsigned arithmetic below valid.
  const std::int64_t era = (y >= 0 ? y : y - 399) / 400;
  const auto yoe = static_cast<unsigned>(y - era * 400);
  const unsigned doy = (153 * (m + (m > 2 ? -3 : 9)) + 2) / 5 + d - 1;
  const unsigned doe = yoe * 365 + yoe / 4 - yoe / 100 + doy;
  return era * 146097 + static_cast<std::int64_t>(doe) - 719468;
}

// Inverse of days_from_civil, using the same 400-year eras and years that start in March. For
// 10957 it finds doe 146037, yoe 399 and doy 306, hence mp 10 and January 1; the final m <= 2
// correction turns 1999 into 2000.
CivilDate civil_from_days(std::int64_t z) {
  z += 719468;
  const std::int64_t era = (z >= 0 ? z : z - 146096) / 146097;
  const auto doe = static_cast<unsigned>(z - era * 146097);
  const unsigned yoe = (doe - doe / 1460 + doe / 36524 - doe / 146096) / 365;
  const std::int64_t y = static_cast<std::int64_t>(yoe) + era * 400;
  const unsigned doy = doe - (365 * yoe + yoe / 4 - yoe / 100);
  const unsigned mp = (5 * doy + 2) / 153;
  const unsigned d = doy - (153 * mp + 2) / 5 + 1;
  const unsigned m = mp < 10 ? mp + 3 : mp - 9;
  return CivilDate{static_cast<std::int32_t>(y + (m <= 2)), m, d};
}

// The month must already be within 1..12, since it indexes the table directly.
unsigned month_days(std::int64_t y, unsigned m) {
  static const unsigned kDays[] = {31, 28, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
  return m == 2 && leap(y) ? 29 : kDays[m - 1];
}
// The constant is the Julian day number of 1970-01-01, so 2000-01-01 gives 10957 + 2440588 =
// 2451545, the value of kJdnEpoch2000.
std::int64_t jdn(const CivilDate& d) { return days_from_civil(d.year, d.month, d.day) + 2440588; }

// A coarse limit by year and month. It admits a few days before Julian day 0 and some months
// beyond the last date, which validate_pg_date cuts off by day number.
bool in_julian_window(std::int64_t y, unsigned m) {
  return (y > -4713 || (y == -4713 && m >= 11)) && (y < 5874898 || (y == 5874898 && m <= 5));
}
bool civil_ok(const CivilDate& d) {
  // The order of these tests matters: the month range is checked before month_days uses the month
  // as an index.
  return d.month >= 1 && d.month <= 12 && in_julian_window(d.year, d.month) && d.day >= 1 &&
         d.day <= month_days(d.year, d.month);
}

// Microseconds from 2000-01-01T00:00:00 on the same clock as the arguments, with no zone applied.
// 2000-01-02 with 1 microsecond gives 86400000001.
std::int64_t instant_of(const CivilDate& d, std::int64_t micros) {
  return (jdn(d) - kJdnEpoch2000) * kMicrosPerDay + micros;
}
bool instant_in_range(std::int64_t v) { return v >= kMinInstant && v < kMaxInstant; }

// Zeros go in front of the whole text, sign included, so the value must not be negative: -5 at
// width 4 would come out as "00-5".
std::string pad(std::int64_t v, int width) {
  std::string s = std::to_string(v);
  if (static_cast<int>(s.size()) < width) s.insert(0, static_cast<std::size_t>(width) - s.size(), '0');
  return s;
}

// ---- texts

std::optional<std::int64_t> read_i32(std::string_view s) {
  if (s.empty()) return std::nullopt;
  bool neg = false;
  if (s.front() == '+' || s.front() == '-') {
    neg = s.front() == '-';
    s.remove_prefix(1);
  }
  if (s.empty()) return std::nullopt;
  std::int64_t v = 0;
  for (char c : s) {
    if (!digit(c)) return std::nullopt;
    v = v * 10 + (c - '0');
    // Checked after each digit so that v cannot overflow however long the text is. 2147483648
    // passes here because it is valid after a minus sign; the test below refuses it when positive.
    if (v > 2147483648LL) return std::nullopt;
  }
  if (neg) v = -v;
  if (v > 2147483647LL) return std::nullopt;
  return v;
}

// Requires exactly two digits and leaves v alone on failure, so callers may read v only after a
// true result.
bool two_digits(std::string_view s, unsigned& v) {
  if (s.size() != 2 || !digit(s[0]) || !digit(s[1])) return false;
  v = static_cast<unsigned>((s[0] - '0') * 10 + (s[1] - '0'));
  return true;
}

// "hh:mm:ss" at the start of the text, each field within its range.
bool read_hms(std::string_view t, unsigned& h, unsigned& m, unsigned& s) {
  // The length test comes first because the next accesses index up to position 5. Text after the
  // eighth character is ignored; callers check it themselves.
  if (t.size() < 8 || t[2] != ':' || t[5] != ':') return false;
  if (!two_digits(t.substr(0, 2), h) || !two_digits(t.substr(3, 2), m) || !two_digits(t.substr(6, 2), s)) return false;
  return h <= 23 && m <= 59 && s <= 59;
}

// Splits year, month and day without checking the calendar, so 2023-02-31 passes here. Callers add
// civil_ok or validate_pg_date.
std::optional<CivilDate> parse_pg_date(std::string_view t) {
  // A leading sign belongs to the year, so the search for the first separator starts after it. In
  // "-0044-03-15" the separators are at 5 and 8 and the year is -44.
  const std::size_t from = !t.empty() && (t[0] == '+' || t[0] == '-') ? 1 : 0;
  const std::size_t d1 = t.find('-', from);
  if (d1 == std::string_view::npos) return std::nullopt;
  const std::size_t d2 = t.find('-', d1 + 1);
  if (d2 == std::string_view::npos) return std::nullopt;
  auto y = read_i32(t.substr(0, d1));
  unsigned m, d;
  if (!y || !two_digits(t.substr(d1 + 1, d2 - d1 - 1), m) || !two_digits(t.substr(d2 + 1), d)) return std::nullopt;
  return CivilDate{static_cast<std::int32_t>(*y), m, d};
}

std::optional<CivilDate> validate_pg_date(std::string_view t) {
  auto d = parse_pg_date(t);
  if (!d || !civil_ok(*d)) return std::nullopt;
  const std::int64_t j = jdn(*d);
  // The last accepted day number, 2147483493, is 5874897-12-31. The lower test removes the early
  // days of November -4713 that the month window lets through.
  if (j < 0 || j > 2147483493) return std::nullopt;
  return d;
}

// A wall-clock reading without a zone. parse_pg_timestamp and micros_to_civil keep micros within
// one day, 0 to 86399999999.
struct LocalDateTime {
  CivilDate date;
  std::int64_t micros = 0;  // of the day
};

std::optional<LocalDateTime> parse_pg_timestamp(std::string_view t) {
  const std::size_t sep = t.find_first_of("T ");
  if (sep == std::string_view::npos) return std::nullopt;
  auto d = parse_pg_date(t.substr(0, sep));
  if (!d || !civil_ok(*d)) return std::nullopt;
  std::string_view r = t.substr(sep + 1);
  // A second separator is refused, so a space before an offset or a trailing word makes the whole
  // text invalid.
  if (r.find_first_of("T ") != std::string_view::npos) return std::nullopt;
  unsigned h, m, s;
  if (!read_hms(r, h, m, s)) return std::nullopt;
  std::int64_t frac = 0;
  if (r.size() > 8) {
    // Sizes 10 to 15 mean a point followed by one to six digits. ".5" adds 5 * 100000 = 500000
    // microseconds, and a bare point is refused.
    if (r[8] != '.' || r.size() < 10 || r.size() > 15) return std::nullopt;
    std::int64_t scale = 100000;
    for (char c : r.substr(9)) {
      if (!digit(c)) return std::nullopt;
      frac += (c - '0') * scale;
      scale /= 10;
    }
  }
  return LocalDateTime{*d, ((h * 60 + m) * 60 + s) * 1000000LL + frac};
}

bool timestamp_in_range(const LocalDateTime& v) { return instant_in_range(instant_of(v.date, v.micros)); }

std::optional<std::int64_t> timestamp_micros(std::string_view t) {
  auto v = parse_pg_timestamp(t);
  if (!v) return std::nullopt;
  const std::int64_t i = instant_of(v->date, v->micros);
  if (!instant_in_range(i)) return std::nullopt;
  return i;
}

std::optional<std::int32_t> parse_utc_offset(std::string_view t) {
  // The length is tested first, which makes the indexed accesses valid. Only "+hh:mm" and
  // "+hh:mm:ss" shapes, with either sign, go further.
  if ((t.size() != 6 && t.size() != 9) || (t[0] != '+' && t[0] != '-') || t[3] != ':') return std::nullopt;
  unsigned h, m, s = 0;
  if (!two_digits(t.substr(1, 2), h) || !two_digits(t.substr(4, 2), m)) return std::nullopt;
  if (t.size() == 9 && (t[6] != ':' || !two_digits(t.substr(7, 2), s))) return std::nullopt;
  if (m >= 60 || s >= 60) return std::nullopt;
  const std::int32_t v = static_cast<std::int32_t>(h * 3600 + m * 60 + s);
  // Offsets must stay below 26 hours. The sign is applied to the whole sum afterwards, so "-03:30"
  // becomes -12600 rather than -3 hours plus 30 minutes.
  if (v >= 93600) return std::nullopt;
  return t[0] == '-' ? -v : v;
}

// The rightmost "+"/"-" (not at 0) whose suffix is an offset.
std::optional<std::pair<std::size_t, std::int32_t>> split_offset(std::string_view t) {
  // The decrement in the condition makes i run from the last index down to 1, so the sign of a
  // year is never taken as an offset. "2024-05-06T07:08:09-03:30" yields position 19 and -12600,
  // while the date's hyphens fail parse_utc_offset.
  for (std::size_t i = t.size(); i-- > 1;) {
    if (t[i] != '+' && t[i] != '-') continue;
    if (auto o = parse_utc_offset(t.substr(i))) return std::pair{i, *o};
  }
  return std::nullopt;
}

std::optional<std::int64_t> parse_time_of_day(std::string_view t) {
  // The end of the day is a value of its own, one past the largest normal time. It may carry a
  // fraction of zeros, but "24:00:00.1" is refused.
  if (t.starts_with("24:00:00")) {
    std::string_view r = t.substr(8);
    if (r.empty()) return 86400000000000LL;
    if (r[0] == '.' && r.size() > 1 && r.substr(1).find_first_not_of('0') == std::string_view::npos)
      return 86400000000000LL;
    return std::nullopt;
  }
  unsigned h, m, s;
  if (!read_hms(t, h, m, s)) return std::nullopt;
  std::int64_t ns = 0;
  if (t.size() > 8) {
    // Times take up to nine fraction digits, against six in parse_pg_timestamp, which is why this
    // result is in nanoseconds.
    if (t[8] != '.' || t.size() < 10 || t.size() > 18) return std::nullopt;
    std::int64_t scale = 100000000;
    for (char c : t.substr(9)) {
      if (!digit(c)) return std::nullopt;
      ns += (c - '0') * scale;
      scale /= 10;
    }
  }
  return ((h * 60 + m) * 60 + static_cast<std::int64_t>(s)) * 1000000000LL + ns;
}

std::optional<std::int64_t> timestamp_tz_to_utc(std::string_view local, std::int32_t offset) {
  auto v = parse_pg_timestamp(local);
  if (!v) return std::nullopt;
  // Local time minus offset is UTC: 00:30 at +01:00 is 23:30 on the previous day. The limits apply
  // to the UTC instant, not to the local reading.
  const std::int64_t i = instant_of(v->date, v->micros) - std::int64_t{offset} * 1000000;
  if (!instant_in_range(i)) return std::nullopt;
  return i;
}

std::string format_pg_date(const CivilDate& d) {
  // The sign is written apart because a width of four would count it, turning -44 into "-044"
  // instead of "-0044". Widening before the negation avoids overflow at the smallest year.
  if (d.year < 0) return fmt::format("-{:04}-{:02}-{:02}", -static_cast<std::int64_t>(d.year), d.month, d.day);
  return fmt::format("{:04}-{:02}-{:02}", d.year, d.month, d.day);
}

std::string format_offset(std::int32_t seconds) {
  const std::int32_t a = std::abs(seconds);
  // The sign comes from the whole value, since the hours alone lose it: -1800 has 0 hours but must
  // print "-00:30". Seconds are written only when they are not zero.
  const char sign = seconds < 0 ? '-' : '+';
  if (a % 60 != 0) return fmt::format("{}{:02}:{:02}:{:02}", sign, a / 3600, a / 60 % 60, a % 60);
  return fmt::format("{}{:02}:{:02}", sign, a / 3600, a / 60 % 60);
}

// hh:mm:ss with the fraction's significant digits (from nanoseconds).
std::string format_time_nanos(std::int64_t ns) {
  // Example: 45296500000000 splits into 45296 seconds and 500000000, giving "12:34:56.5". A full
  // day of nanoseconds prints as "24:00:00".
  const std::int64_t secs = ns / 1000000000LL, frac = ns % 1000000000LL;
  std::string s = pad(secs / 3600, 2) + ":" + pad(secs / 60 % 60, 2) + ":" + pad(secs % 60, 2);
  if (frac != 0) {
    std::string f = pad(frac, 9);
    while (f.back() == '0') f.pop_back();
    s += "." + f;
  }
  return s;
}
std::string format_time_of_day(std::int64_t micros) { return format_time_nanos(micros * 1000); }
std::string format_pg_timestamp(const LocalDateTime& v) {
  return format_pg_date(v.date) + "T" + format_time_of_day(v.micros);
}

std::optional<LocalDateTime> micros_to_civil(std::int64_t instant) {
  std::int64_t day = instant / kMicrosPerDay, rem = instant % kMicrosPerDay;
  // Turns truncated division into floor division for instants before 2000. An instant of -1
  // becomes day -1 with remainder 86399999999, that is 1999-12-31T23:59:59.999999.
  if (rem < 0) {
    rem += kMicrosPerDay;
    --day;
  }
  const CivilDate d = civil_from_days(day + kJdnEpoch2000 - 2440588);
  if (!civil_ok(d)) return std::nullopt;
  return LocalDateTime{d, rem};
}

// ---- zones

std::int64_t fold_year(std::int64_t y) { return y >= 9001 ? 9200 + y % 400 : y; }

// Offset of the zone at a local date-time: a gap takes the offset before the
// transition, a fold the one after it.
std::int32_t utc_offset_at(const PathZone& z, const CivilDate& d, std::int64_t micros) {
  if (z.named == nullptr) return z.fixed_offset;
  try {
    const auto days = days_from_civil(fold_year(d.year), d.month, d.day);
    const date::local_seconds lt{std::chrono::seconds(days * 86400 + micros / 1000000)};
    // For New York, 02:30 on 2024-03-10 does not exist and takes the earlier -05:00; 01:30 on
    // 2024-11-03 happens twice and takes the later -05:00.
    const date::local_info info = z.named->get_info(lt);
    if (info.result == date::local_info::ambiguous) return static_cast<std::int32_t>(info.second.offset.count());
    return static_cast<std::int32_t>(info.first.offset.count());
  } catch (...) {
    // A failure in the zone library is treated as UTC instead of being passed on.
    return 0;
  }
}

// Offset of the zone at an instant (microseconds since 2000-01-01 UTC).
std::int32_t utc_offset_at_instant(const PathZone& z, std::int64_t instant) {
  if (z.named == nullptr) return z.fixed_offset;
  auto civil = micros_to_civil(instant);
  // Rounds down to whole seconds and moves the origin from 2000 to 1970; 946684800 is the Unix
  // time of 2000-01-01. An instant of -1 therefore gives 946684799, not 946684800.
  std::int64_t secs = instant / 1000000 - (instant % 1000000 < 0 ? 1 : 0) + 946684800LL;
  if (civil && civil->date.year >= 9001) {
    CivilDate f = civil->date;
    // Only the year is folded; month, day and time of day are kept, and the seconds are rebuilt
    // from them with the same fold as utc_offset_at.
    f.year = static_cast<std::int32_t>(fold_year(f.year));
    secs = days_from_civil(f.year, f.month, f.day) * 86400 + civil->micros / 1000000;
  }
  try {
    const date::sys_seconds st{std::chrono::seconds(secs)};
    return static_cast<std::int32_t>(z.named->get_info(st).offset.count());
  } catch (...) {
    return 0;
  }
}

std::optional<std::int64_t> local_timestamp_to_utc(const PathZone& z, std::string_view text) {
  auto v = parse_pg_timestamp(text);
  if (!v) return std::nullopt;
  const std::int64_t local = instant_of(v->date, v->micros);
  // Both the local reading and the UTC result must be in range, because the offset can carry a
  // value near either end across the limit.
  if (!instant_in_range(local)) return std::nullopt;
  const std::int64_t u = local - std::int64_t{utc_offset_at(z, v->date, v->micros)} * 1000000;
  if (!instant_in_range(u)) return std::nullopt;
  return u;
}

std::optional<LocalDateTime> utc_to_local(std::int64_t instant, const PathZone& z, std::int32_t& offset) {
  // The offset is written before the conversion, so the caller's variable is set even when the
  // result is empty.
  offset = utc_offset_at_instant(z, instant);
  return micros_to_civil(instant + std::int64_t{offset} * 1000000);
}

// ---- recognition

struct Abbrev {
  const char* name;
  std::int32_t offset;
};
// A negative hour makes the minutes count downwards too: HM(-9, 30) is -32400 - 1800 = -34200.
#define HM(h, m) ((h) * 3600 + ((h) < 0 ? -(m) : (m)) * 60)
// Abbreviations with one fixed offset in seconds east of UTC. The search takes the first match,
// ignoring ASCII case, and comes before the dynamic table, so a name listed here hides the same
// name there.
const Abbrev kFixedAbbrevs[] = {
    {"EAT", HM(3, 0)},    {"SAST", HM(2, 0)},   {"WAT", HM(1, 0)},     {"ACT", HM(-5, 0)},   {"AKDT", HM(-8, 0)},
    {"AKST", HM(-9, 0)},  {"BOT", HM(-4, 0)},   {"BRA", HM(-3, 0)},    {"BRST", HM(-2, 0)},  {"BRT", HM(-3, 0)},
    {"COT", HM(-5, 0)},   {"CDT", HM(-5, 0)},   {"CLST", HM(-3, 0)},   {"CST", HM(-6, 0)},   {"EDT", HM(-4, 0)},
    {"EGST", 0},          {"EGT", HM(-1, 0)},   {"EST", HM(-5, 0)},    {"FNT", HM(-2, 0)},   {"FNST", HM(-1, 0)},
    {"GFT", HM(-3, 0)},   {"MDT", HM(-6, 0)},   {"MST", HM(-7, 0)},    {"NDT", -9000},       {"NFT", -12600},
    {"NST", -12600},      {"PET", HM(-5, 0)},   {"PDT", HM(-7, 0)},    {"PMDT", HM(-2, 0)},  {"PMST", HM(-3, 0)},
    {"PST", HM(-8, 0)},   {"PYST", HM(-3, 0)},  {"UYST", HM(-2, 0)},   {"UYT", HM(-3, 0)},   {"WGST", HM(-2, 0)},
    {"WGT", HM(-3, 0)},   {"DDUT", HM(10, 0)},  {"AFT", HM(4, 30)},    {"ALMT", HM(6, 0)},   {"ALMST", HM(7, 0)},
    {"AMT", HM(-4, 0)},   {"BDT", HM(6, 0)},    {"BNT", HM(8, 0)},     {"BORT", HM(8, 0)},   {"BTT", HM(6, 0)},
    {"CCT", HM(8, 0)},    {"HKT", HM(8, 0)},    {"ICT", HM(7, 0)},     {"IDT", HM(3, 0)},    {"IRT", HM(3, 30)},
    {"IST", HM(2, 0)},    {"JAYT", HM(9, 0)},   {"JST", HM(9, 0)},     {"KDT", HM(10, 0)},   {"KGST", HM(6, 0)},
    {"KST", HM(9, 0)},    {"MMT", HM(6, 30)},   {"MYT", HM(8, 0)},     {"NPT", HM(5, 45)},   {"PHT", HM(8, 0)},
    {"PKT", HM(5, 0)},    {"PKST", HM(6, 0)},   {"TJT", HM(5, 0)},     {"ULAST", HM(9, 0)},  {"UZST", HM(6, 0)},
    {"UZT", HM(5, 0)},    {"XJT", HM(6, 0)},    {"YEKST", HM(6, 0)},   {"ADT", HM(-3, 0)},   {"AST", HM(-4, 0)},
    {"AZOST", 0},         {"AZOT", HM(-1, 0)},  {"ACSST", HM(10, 30)}, {"ACDT", HM(10, 30)}, {"ACST", HM(9, 30)},
    {"ACWST", HM(8, 45)}, {"AESST", HM(11, 0)}, {"AEDT", HM(11, 0)},   {"AEST", HM(10, 0)},  {"AWSST", HM(9, 0)},
    {"AWST", HM(8, 0)},   {"CADT", HM(10, 30)}, {"CAST", HM(9, 30)},   {"LHST", HM(10, 30)}, {"LIGT", HM(10, 0)},
    {"NZT", HM(12, 0)},   {"SADT", HM(10, 30)}, {"WADT", HM(8, 0)},    {"WAST", HM(7, 0)},   {"WDT", HM(9, 0)},
    {"GMT", 0},           {"UCT", 0},           {"UT", 0},             {"UTC", 0},           {"Z", 0},
    {"ZULU", 0},          {"BST", HM(1, 0)},    {"BDST", HM(2, 0)},    {"CEST", HM(2, 0)},   {"CET", HM(1, 0)},
    {"CETDST", HM(2, 0)}, {"EEST", HM(3, 0)},   {"EET", HM(2, 0)},     {"EETDST", HM(3, 0)}, {"FET", HM(3, 0)},
    {"MEST", HM(2, 0)},   {"MESZ", HM(2, 0)},   {"MET", HM(1, 0)},     {"METDST", HM(2, 0)}, {"MEZ", HM(1, 0)},
    {"MSD", HM(4, 0)},    {"WET", 0},           {"WETDST", HM(1, 0)},  {"CXT", HM(7, 0)},    {"MUT", HM(4, 0)},
    {"MUST", HM(5, 0)},   {"MVT", HM(5, 0)},    {"RET", HM(4, 0)},     {"SCT", HM(4, 0)},    {"TFT", HM(5, 0)},
    {"CHADT", HM(13, 45)}, {"CHAST", HM(12, 45)}, {"CHUT", HM(10, 0)}, {"FJST", HM(13, 0)},  {"FJT", HM(12, 0)},
    {"GALT", HM(-6, 0)},  {"GAMT", HM(-9, 0)},  {"GILT", HM(12, 0)},   {"HST", HM(-10, 0)},  {"MART", -34200},
    {"MHT", HM(12, 0)},   {"MPT", HM(10, 0)},   {"NZDT", HM(13, 0)},   {"NZST", HM(12, 0)},  {"PGT", HM(10, 0)},
    {"PONT", HM(11, 0)},  {"PWT", HM(9, 0)},    {"TAHT", HM(-10, 0)},  {"TOT", HM(13, 0)},   {"TRUT", HM(10, 0)},
    {"TVT", HM(12, 0)},   {"VUT", HM(11, 0)},   {"WAKT", HM(12, 0)},   {"WFT", HM(12, 0)},   {"YAPT", HM(10, 0)},
};
#undef HM

// An abbreviation whose offset depends on the date, paired with the zone whose history gives it.
struct DynAbbrev {
  const char* name;
  const char* zone;
};
const DynAbbrev kDynamicAbbrevs[] = {
    {"ART", "America/Argentina/Buenos_Aires"}, {"ARST", "America/Argentina/Buenos_Aires"},
    {"CLT", "America/Santiago"},   {"GYT", "America/Guyana"},     {"PYT", "America/Asuncion"},
    {"VET", "America/Caracas"},    {"DAVT", "Antarctica/Davis"},  {"MAWT", "Antarctica/Mawson"},
    {"AMST", "Asia/Yerevan"},      {"ANAST", "Asia/Anadyr"},      {"ANAT", "Asia/Anadyr"},
    {"AZST", "Asia/Baku"},         {"AZT", "Asia/Baku"},          {"GEST", "Asia/Tbilisi"},
    {"GET", "Asia/Tbilisi"},       {"IRKST", "Asia/Irkutsk"},     {"IRKT", "Asia/Irkutsk"},
    {"KGT", "Asia/Bishkek"},       {"KRAST", "Asia/Krasnoyarsk"}, {"KRAT", "Asia/Krasnoyarsk"},
    {"LKT", "Asia/Colombo"},       {"MAGST", "Asia/Magadan"},     {"MAGT", "Asia/Magadan"},
    {"NOVST", "Asia/Novosibirsk"}, {"NOVT", "Asia/Novosibirsk"},  {"OMSST", "Asia/Omsk"},
    {"OMST", "Asia/Omsk"},         {"PETST", "Asia/Kamchatka"},   {"PETT", "Asia/Kamchatka"},
    {"SGT", "Asia/Singapore"},     {"TMT", "Asia/Ashgabat"},      {"ULAT", "Asia/Ulaanbaatar"},
    {"VLAST", "Asia/Vladivostok"}, {"VLAT", "Asia/Vladivostok"},  {"YAKST", "Asia/Yakutsk"},
    {"YAKT", "Asia/Yakutsk"},      {"YEKT", "Asia/Yekaterinburg"}, {"FKST", "Atlantic/Stanley"},
    {"FKT", "Atlantic/Stanley"},   {"LHDT", "Australia/Lord_Howe"}, {"MSK", "Europe/Moscow"},
    {"VOLT", "Europe/Volgograd"},  {"IOT", "Indian/Chagos"},      {"CKT", "Pacific/Rarotonga"},
    {"EASST", "Pacific/Easter"},   {"EAST", "Pacific/Easter"},    {"KOST", "Pacific/Kosrae"},
    {"LINT", "Pacific/Kiritimati"}, {"NUT", "Pacific/Niue"},      {"TKT", "Pacific/Fakaofo"},
};

bool same_ascii_ci(std::string_view a, std::string_view b) { return sql::ascii_equal_ignore_case(a, b); }

const date::time_zone* find_zone(const char* name) {
  try {
    // locate_zone throws for an unknown name; a null result lets the caller carry on without a
    // zone.
    return date::locate_zone(name);
  } catch (...) {
    return nullptr;
  }
}

// The offset a dynamic abbreviation had at a local date-time.
std::optional<std::int32_t> dynamic_offset(const char* zone_name, std::string_view abbrev, const LocalDateTime& p) {
  const date::time_zone* tz = find_zone(zone_name);
  if (tz == nullptr) return std::nullopt;
  const PathZone z{tz, 0};
  const std::int32_t o0 = utc_offset_at(z, p.date, p.micros);
  try {
    const std::int64_t unix_secs =
        days_from_civil(fold_year(p.date.year), p.date.month, p.date.day) * 86400 + p.micros / 1000000 - o0;
    date::sys_seconds t{std::chrono::seconds(unix_secs)};
    auto info = tz->get_info(t);
    for (int i = 0; i < 2000; ++i) {
      if (same_ascii_ci(info.abbrev, abbrev)) return static_cast<std::int32_t>(info.offset.count());
      // Stops about a year short of the smallest time point, where stepping back a further second
      // could leave the representable range. The forward walk has the same guard at the other end.
      if (info.begin <= date::sys_seconds::min() + std::chrono::hours(24 * 366)) break;
      // One second before a period begins lies in the preceding period, so each turn moves back by
      // one transition.
      info = tz->get_info(info.begin - std::chrono::seconds(1));
    }
    info = tz->get_info(t);
    for (int i = 0; i < 2000; ++i) {
      if (info.end >= date::sys_seconds::max() - std::chrono::hours(24 * 366)) break;
      info = tz->get_info(info.end);
      if (same_ascii_ci(info.abbrev, abbrev)) return static_cast<std::int32_t>(info.offset.count());
    }
  } catch (...) {
  }
  return o0;
}

// The pattern grammar of recognition: %Y, %m, %d, %H, %M, %S, fraction, %:z.
struct Fields {
  CivilDate date;
  unsigned hour = 0, minute = 0, second = 0;
  std::int64_t nanos = 0;
  std::int32_t offset = 0;
};

// A cursor over the text. A failed step does not put back what it consumed, so after a false
// result the scan must be given up, as scan() does.
class Scanner {
 public:
  explicit Scanner(std::string_view t) : t_(t) {}
  bool done() const { return i_ == t_.size(); }
  bool lit(char c) {
    if (i_ < t_.size() && t_[i_] == c) {
      ++i_;
      return true;
    }
    return false;
  }
  // Skips leading white space and takes as many digits as allowed, so "5" and " 5" are read like
  // "05". Digits beyond max_digits stay in the text and make the next step fail.
  bool num(unsigned max_digits, unsigned lo, unsigned hi, unsigned& out) {
    while (i_ < t_.size() && ascii_space(t_[i_])) ++i_;
    unsigned v = 0, n = 0;
    while (n < max_digits && i_ < t_.size() && digit(t_[i_])) v = v * 10 + static_cast<unsigned>(t_[i_++] - '0'), ++n;
    if (n == 0 || v < lo || v > hi) return false;
    out = v;
    return true;
  }
  // Reads at most four digits: "12345-01-01" stops before the 5 and then fails on the hyphen. Such
  // years are handled at the end of recognize_datetime.
  bool year(std::int32_t& y) {
    while (i_ < t_.size() && ascii_space(t_[i_])) ++i_;
    bool neg = false;
    if (i_ < t_.size() && (t_[i_] == '+' || t_[i_] == '-')) neg = t_[i_++] == '-';
    unsigned v;
    if (!num(4, 0, 9999, v)) return false;
    y = neg ? -static_cast<std::int32_t>(v) : static_cast<std::int32_t>(v);
    return true;
  }
  bool fraction(std::int64_t& ns) {
    // The first digit weighs 100000000 nanoseconds, so ".5" is 500000000 and ".05" is 50000000. A
    // tenth digit stays unread and later fails done().
    std::int64_t scale = 100000000, v = 0;
    unsigned n = 0;
    while (n < 9 && i_ < t_.size() && digit(t_[i_])) v += (t_[i_++] - '0') * scale, scale /= 10, ++n;
    if (n == 0) return false;
    ns = v;
    return true;
  }
  bool offset(std::int32_t& o) {
    if (i_ >= t_.size() || (t_[i_] != '+' && t_[i_] != '-')) return false;
    const bool neg = t_[i_++] == '-';
    unsigned h, m;
    // The length test comes first because t_[i_ + 2] is read directly. Seconds are not part of
    // this form, so "+05:30:15" leaves ":15" unread.
    if (i_ + 5 > t_.size() || !two_digits(t_.substr(i_, 2), h) || t_[i_ + 2] != ':' ||
        !two_digits(t_.substr(i_ + 3, 2), m) || m > 59)
      return false;
    i_ += 5;
    o = static_cast<std::int32_t>(h * 3600 + m * 60);
    if (neg) o = -o;
    return true;
  }

 private:
  std::string_view t_;
  std::size_t i_ = 0;
};

// One recognition pattern: which parts it has.
struct Pattern {
  bool date, time, frac, zone;
  char sep;
  DatetimeKind kind;
};
// Tried from top to bottom. Since scan needs the whole text consumed, a shorter pattern cannot
// accept the front of a longer text.
const Pattern kPatterns[] = {
    {true, false, false, false, 0, DatetimeKind::Date},          {false, true, true, true, 0, DatetimeKind::TimeTz},
    {false, true, false, true, 0, DatetimeKind::TimeTz},         {false, true, true, false, 0, DatetimeKind::Time},
    {false, true, false, false, 0, DatetimeKind::Time},          {true, true, true, true, ' ', DatetimeKind::TimestampTz},
    {true, true, false, true, ' ', DatetimeKind::TimestampTz},   {true, true, true, true, 'T', DatetimeKind::TimestampTz},
    {true, true, false, true, 'T', DatetimeKind::TimestampTz},   {true, true, true, false, ' ', DatetimeKind::Timestamp},
    {true, true, false, false, ' ', DatetimeKind::Timestamp},    {true, true, true, false, 'T', DatetimeKind::Timestamp},
    {true, true, false, false, 'T', DatetimeKind::Timestamp},
};

std::optional<Fields> scan(std::string_view t, const Pattern& p) {
  Scanner s(t);
  Fields f;
  if (p.date) {
    unsigned m, d;
    if (!s.year(f.date.year) || !s.lit('-') || !s.num(2, 1, 12, m) || !s.lit('-') || !s.num(2, 1, 31, d))
      return std::nullopt;
    f.date.month = m;
    f.date.day = d;
    // num admits days up to 31 for every month; this stops 2023-02-29 and must follow the month
    // check, because month_days indexes by month.
    if (d > month_days(f.date.year, m)) return std::nullopt;
    if (p.time && !s.lit(p.sep)) return std::nullopt;
  }
  if (p.time) {
    if (!s.num(2, 0, 23, f.hour) || !s.lit(':') || !s.num(2, 0, 59, f.minute) || !s.lit(':') ||
        !s.num(2, 0, 59, f.second))
      return std::nullopt;
    if (p.frac && (!s.lit('.') || !s.fraction(f.nanos))) return std::nullopt;
    if (p.zone && !s.offset(f.offset)) return std::nullopt;
  }
  if (!s.done()) return std::nullopt;
  return f;
}

// Writes the canonical text that the rest of the code relies on: padded fields, "T" as separator
// whatever the input had, and a fraction without trailing zeros. "2024-5-6 7:08:09.50" becomes
// "2024-05-06T07:08:09.5".
std::string render_fields(const Fields& f, DatetimeKind k) {
  const std::string time =
      format_time_nanos(((f.hour * 60 + f.minute) * 60 + std::int64_t{f.second}) * 1000000000LL + f.nanos);
  switch (k) {
    case DatetimeKind::Date: return format_pg_date(f.date);
    case DatetimeKind::Time: return time;
    case DatetimeKind::TimeTz: return time + format_offset(f.offset);
    case DatetimeKind::Timestamp: return format_pg_date(f.date) + "T" + time;
    case DatetimeKind::TimestampTz: return format_pg_date(f.date) + "T" + time + format_offset(f.offset);
  }
  return {};
}

// scan checks fields but not the supported range, so the rendered text is parsed again here.
// Timestamps with more than six significant fraction digits also fail at this point, whereas times
// may keep nine. ".1234560" still passes, because rendering has dropped the last zero.
bool check_rendered(DatetimeKind k, const std::string& text) {
  switch (k) {
    case DatetimeKind::Date: return validate_pg_date(text).has_value();
    case DatetimeKind::Timestamp: return timestamp_micros(text).has_value();
    case DatetimeKind::TimestampTz: {
      auto o = split_offset(text);
      return o && timestamp_tz_to_utc(std::string_view(text).substr(0, o->first), o->second).has_value();
    }
    default: return true;
  }
}

// A local date-time for the attached-abbreviation step.
std::optional<LocalDateTime> local_date_time(std::string_view p) {
  for (const Pattern& pat : {Pattern{true, true, true, false, 'T', DatetimeKind::Timestamp},
                             Pattern{true, true, false, false, 'T', DatetimeKind::Timestamp}}) {
    // The first pass takes the text as it stands and the second replaces its first space with "T",
    // so both separators work with the two "T" patterns.
    std::string q(p);
    for (int pass = 0; pass < 2; ++pass) {
      if (pass == 1) {
        const std::size_t sp = q.find(' ');
        if (sp == std::string::npos) break;
        q[sp] = 'T';
      }
      if (auto f = scan(q, pat))
        return LocalDateTime{f->date, ((f->hour * 60 + f->minute) * 60 + std::int64_t{f->second}) * 1000000 +
                                          f->nanos / 1000};
    }
  }
  auto v = parse_pg_timestamp(p);
  // The strict parser accepts longer years, but this step is limited to four-digit ones.
  if (v && v->date.year >= -9999 && v->date.year <= 9999) return v;
  return std::nullopt;
}

JsonPathError not_recognized(std::string_view trimmed) {
  return JsonPathError(K::DatetimeFormatNotRecognized, fmt::format("\"{}\"", trimmed));
}

}  // namespace

const char* datetime_type_name(DatetimeKind k) noexcept {
  switch (k) {
    case DatetimeKind::Date: return "date";
    case DatetimeKind::Time: return "time without time zone";
    case DatetimeKind::TimeTz: return "time with time zone";
    case DatetimeKind::Timestamp: return "timestamp without time zone";
    case DatetimeKind::TimestampTz: return "timestamp with time zone";
  }
  return "";
}

PathResult<DatetimeValue> recognize_datetime(std::string_view input) {
  const std::string_view trimmed = trim_unicode_space(input);
  std::string t(trimmed);
  // Years BC written with a leading "-".
  if (t.size() > 1 && t[0] == '-') {
    // The search starts at 2 to pass the leading sign, so it finds the hyphen after the year.
    const std::size_t second = t.find('-', 2);
    if (second != std::string::npos) {
      if (auto y = read_i32(std::string_view(t).substr(1, second - 1))) {
        // The calendar here has a year 0, so n BC is 1 - n: "-0044-03-15" becomes "-43-03-15" and
        // year 1 BC becomes "0000". The missing padding does no harm, since the scanner reads
        // shorter years and rendering pads them.
        const std::int64_t astro = 1 - *y;
        std::string year = astro < 0 ? fmt::format("-{}", -astro) : pad(astro, 4);
        t = year + t.substr(second);
      }
    }
  }
  t = std::string(trim_unicode_space(t));
  bool zone_done = false;
  // Attached zone abbreviation.
  {
    std::size_t w = t.size();
    while (w > 0 && ((t[w - 1] >= 'a' && t[w - 1] <= 'z') || (t[w - 1] >= 'A' && t[w - 1] <= 'Z'))) --w;
    const std::string_view word = std::string_view(t).substr(w), before = std::string_view(t).substr(0, w);
    // Only an abbreviation written directly after the time is handled. With white space between
    // them the text stays unchanged in this step.
    const bool spaced = !before.empty() && std::string_view(" \t\n\f\r").find(before.back()) != std::string_view::npos;
    if (!word.empty() && !before.empty() && !spaced) {
      // The rest must be a full local date-time, both to avoid treating other trailing letters as
      // a zone and because dynamic_offset needs the date.
      if (auto local = local_date_time(before)) {
        std::optional<std::int32_t> offset;
        for (const Abbrev& a : kFixedAbbrevs) {
          if (same_ascii_ci(a.name, word)) {
            offset = a.offset;
            break;
          }
        }
        if (!offset) {
          for (const DynAbbrev& a : kDynamicAbbrevs) {
            if (same_ascii_ci(a.name, word)) {
              offset = dynamic_offset(a.zone, word, *local);
              break;
            }
          }
        }
        if (offset) {
          // The name is replaced by its offset: "2024-05-06T07:08:09CET" ends in "+01:00". The
          // loose step below must then be skipped, because format_offset may write seconds and
          // that step rejects an offset with two colons.
          t = std::string(before) + format_offset(*offset);
          zone_done = true;
        }
      }
    }
  }
  // Numeric offset written loosely ("+5", " +05").
  if (!zone_done) {
    // Stops at index 8 because a time of eight characters, hh:mm:ss, has to come before the
    // offset.
    for (std::size_t i = t.size(); i-- > 8;) {
      if (t[i] != '+' && t[i] != '-') continue;
      // A colon must occur before the sign, which keeps the hyphens of a date from being read as
      // offsets.
      if (t.find(':') >= i || i + 1 >= t.size() || !(digit(t[i - 1]) || t[i - 1] == ' ')) continue;
      if (t.find_first_not_of("0123456789:", i + 1) != std::string::npos) continue;
      const std::string rest = t.substr(i + 1);
      const std::size_t colon = rest.find(':');
      const std::string hours = rest.substr(0, colon);
      const std::string minutes = colon == std::string::npos ? "0" : rest.substr(colon + 1);
      // Once a sign is taken as an offset, a malformed one rejects the whole input instead of
      // trying another position.
      if ((colon != std::string::npos && rest.find(':', colon + 1) != std::string::npos) || hours.empty() ||
          minutes.empty())
        return path_fail(not_recognized(trimmed));
      // More than four digits are replaced by 9999, which the check below refuses, so strtol only
      // sees short numbers.
      const long h = hours.size() > 4 ? 9999 : std::strtol(hours.c_str(), nullptr, 10);
      const long m = minutes.size() > 4 ? 9999 : std::strtol(minutes.c_str(), nullptr, 10);
      // Hours end at 15, so a compact "+0530" reads as 530 hours and is refused.
      if (h > 15 || m > 59) return path_fail(not_recognized(trimmed));
      std::string head = t.substr(0, i);
      while (!head.empty() && ascii_space(head.back())) head.pop_back();
      // "12:00:00 +5" becomes "12:00:00+05:00", the only offset form Scanner::offset accepts.
      t = head + t[i] + pad(h, 2) + ":" + pad(m, 2);
      break;
    }
  }
  for (const Pattern& p : kPatterns) {
    auto f = scan(t, p);
    if (!f) continue;
    std::string text = render_fields(*f, p.kind);
    // A range failure does not end recognition: the remaining patterns and the strict parsers
    // below still get their turn.
    if (!check_rendered(p.kind, text)) continue;
    return DatetimeValue{p.kind, std::move(text)};
  }
  // Years outside -9999..9999.
  if (t.find_first_of("T ") == std::string::npos) {
    // The strict parsers read any 32-bit year within range, so "12345-01-01" is recognised here as
    // a date.
    if (auto d = validate_pg_date(t)) return DatetimeValue{DatetimeKind::Date, format_pg_date(*d)};
  } else if (auto o = split_offset(t)) {
    // This branch also takes offsets with seconds, which the patterns cannot read; they can come
    // from the abbreviation step. The offset is appended exactly as written.
    const std::string_view local = std::string_view(t).substr(0, o->first);
    auto v = parse_pg_timestamp(local);
    if (v && timestamp_tz_to_utc(local, o->second))
      return DatetimeValue{DatetimeKind::TimestampTz, format_pg_timestamp(*v) + t.substr(o->first)};
  } else if (auto v = parse_pg_timestamp(t); v && timestamp_in_range(*v)) {
    return DatetimeValue{DatetimeKind::Timestamp, format_pg_timestamp(*v)};
  }
  return path_fail(not_recognized(trimmed));
}

namespace {

const char* zone_type_name(DatetimeKind k) {
  // The enum value is the index, so the names must follow the declaration order of DatetimeKind.
  static const char* const kNames[] = {"date", "time", "timetz", "timestamp", "timestamptz"};
  return kNames[static_cast<int>(k)];
}

JsonPathError tz_usage(const char* from, const char* to) { return JsonPathError(K::TimeZoneUsage, from, to); }

// The session offset of a local date, timestamp or time text.
std::string session_offset_text(const SessionZoneContext& s, std::string_view text) {
  if (auto v = parse_pg_timestamp(text)) return format_offset(utc_offset_at(s.zone, v->date, v->micros));
  if (auto d = validate_pg_date(text)) return format_offset(utc_offset_at(s.zone, *d, 0));
  const std::int64_t ns = parse_time_of_day(text).value_or(0);
  return format_offset(utc_offset_at(s.zone, s.current_date, ns / 1000));
}

std::optional<LocalDateTime> timestamp_tz_to_local(const SessionZoneContext& s, std::string_view text) {
  auto o = split_offset(text);
  if (!o) return std::nullopt;
  auto u = timestamp_tz_to_utc(text.substr(0, o->first), o->second);
  if (!u) return std::nullopt;
  std::int32_t off;
  // The text's own offset is used only to reach UTC; the reading returned is that of the session
  // zone.
  return utc_to_local(*u, s.zone, off);
}

// Returns the new text in the target kind. An empty result has two meanings: with err set, zone
// use was needed but not allowed; without it, the conversion does not exist or leaves the range.
// Callers must therefore look at err first. Equal source and target kinds are not handled here.
std::optional<std::string> convert_kind(const DatetimeValue& v, const SessionZoneContext& s, DatetimeKind target,
                                        std::optional<JsonPathError>& err) {
  using D = DatetimeKind;
  const std::string& t = v.text;
  auto need_zone = [&](D from, D to) {
    if (s.tz_usage_allowed) return true;
    err = tz_usage(zone_type_name(from), zone_type_name(to));
    return false;
  };
  switch (v.kind) {
    case D::Date:
      if (target == D::Timestamp) {
        std::string r = t + "T00:00:00";
        // Dates reach further than timestamps: 294277-01-01 is a valid date, but its midnight
        // equals kMaxInstant and is refused.
        if (!timestamp_micros(r)) return std::nullopt;
        return r;
      }
      if (target == D::TimestampTz) {
        if (!need_zone(D::Date, D::TimestampTz)) return std::nullopt;
        auto d = validate_pg_date(t);
        if (!d) return std::nullopt;
        const std::int32_t off = utc_offset_at(s.zone, *d, 0);
        const std::int64_t local = instant_of(*d, 0);
        // Midnight has to be in range both as a local reading and after the offset is taken off.
        if (!instant_in_range(local) || !instant_in_range(local - std::int64_t{off} * 1000000)) return std::nullopt;
        return t + "T00:00:00" + format_offset(off);
      }
      return std::nullopt;
    case D::Time:
      if (target == D::TimeTz) {
        if (!need_zone(D::Time, D::TimeTz)) return std::nullopt;
        return t + session_offset_text(s, t);
      }
      return std::nullopt;
    case D::TimeTz:
      if (target == D::Time) {
        if (!need_zone(D::TimeTz, D::Time)) return std::nullopt;
        auto o = split_offset(t);
        if (!o) return std::nullopt;
        // The clock reading is kept and only the offset is dropped, with no shift:
        // "12:00:00+05:00" becomes "12:00:00".
        return t.substr(0, o->first);
      }
      return std::nullopt;
    case D::Timestamp: {
      // Relies on the canonical "T" separator; date and time are cut out of the text without
      // parsing it again.
      const std::size_t tpos = t.find('T');
      if (target == D::Date) return t.substr(0, tpos);
      if (target == D::Time) return t.substr(tpos + 1);
      if (target == D::TimestampTz) {
        if (!need_zone(D::Timestamp, D::TimestampTz)) return std::nullopt;
        // Called for its range check alone. The result keeps the local reading and gains the
        // session offset, instead of being rewritten in UTC.
        if (!local_timestamp_to_utc(s.zone, t)) return std::nullopt;
        return t + session_offset_text(s, t);
      }
      return std::nullopt;
    }
    case D::TimestampTz: {
      if (target == D::TimeTz) {
        auto o = split_offset(t);
        if (!o) return std::nullopt;
        auto u = timestamp_tz_to_utc(std::string_view(t).substr(0, o->first), o->second);
        if (!u) return std::nullopt;
        std::int32_t off;
        // The time is restated in the session zone: 10:00 at +00:00 becomes "12:00:00+02:00" when
        // the session is two hours east.
        auto l = utc_to_local(*u, s.zone, off);
        if (!l) return std::nullopt;
        return format_time_of_day(l->micros) + format_offset(off);
      }
      // Unsupported targets are turned away before the permission check, so they do not produce a
      // zone usage error.
      if (target != D::Date && target != D::Time && target != D::Timestamp) return std::nullopt;
      if (!need_zone(D::TimestampTz, target)) return std::nullopt;
      auto l = timestamp_tz_to_local(s, t);
      if (!l) return std::nullopt;
      if (target == D::Date) {
        if (jdn(l->date) > 2147483493) return std::nullopt;
        return format_pg_date(l->date);
      }
      if (target == D::Time) return format_time_of_day(l->micros);
      // The instant was valid in UTC, but the shift to local time can carry it past a limit.
      if (!timestamp_in_range(*l)) return std::nullopt;
      return format_pg_timestamp(*l);
    }
  }
  return std::nullopt;
}

std::int64_t round_micros(std::int64_t m, std::int64_t c) {
  // Adds half a unit and cuts off the remainder; with c = 1000, 1499 gives 1000 and 1500 gives
  // 2000. Zero is the start of 2000, so the branch below serves earlier instants: at whole
  // seconds, 1999-12-31T23:59:58.5 is -1500000, q is 2, and the result is 23:59:58.
  if (m >= 0) return (m + c / 2) - (m + c / 2) % c;
  // Halves away from zero below zero.
  std::int64_t q = (c / 2 - m) / c;
  if ((c / 2 - m) % c != 0 && (c / 2 - m) < 0) --q;
  return -c * q;
}

std::optional<std::string> apply_time_precision(const DatetimeValue& v, std::int64_t p) {
  std::int64_t c = 1;
  // c is the rounding unit in microseconds, 10 to the power 6 - p: 1000 for precision 3, 1 for
  // precision 6. The caller has already limited p to 0..6.
  for (std::int64_t i = p; i < 6; ++i) c *= 10;
  std::string body = v.text, suffix;
  using D = DatetimeKind;
  if (v.kind == D::Date) return v.text;
  if (v.kind == D::TimeTz || v.kind == D::TimestampTz) {
    auto o = split_offset(v.text);
    if (!o) return std::nullopt;
    // The offset is set aside and put back unchanged, so rounding never alters it.
    body = v.text.substr(0, o->first);
    suffix = v.text.substr(o->first);
  }
  if (v.kind == D::Time || v.kind == D::TimeTz) {
    auto ns = parse_time_of_day(body);
    if (!ns) return std::nullopt;
    // Digits below a microsecond are cut, not rounded, so precision 6 turns .1234569 into .123456.
    const std::int64_t m = *ns / 1000;
    const std::int64_t r = (m + c / 2) - ((m + c / 2) % c);
    // Rounding up at the end of the day gives 24:00:00 and does not wrap to 00:00:00. For
    // 23:59:59.5 at precision 0, r is exactly 86400000000.
    if (r >= kMicrosPerDay) return "24:00:00" + suffix;
    return format_time_of_day(r) + suffix;
  }
  if (v.kind == D::Timestamp) {
    auto m = timestamp_micros(body);
    if (!m) return std::nullopt;
    const std::int64_t r = round_micros(*m, c);
    // Rounding up can reach the exclusive upper limit, so the range is tested again.
    if (!instant_in_range(r)) return std::nullopt;
    auto l = micros_to_civil(r);
    if (!l) return std::nullopt;
    return format_pg_timestamp(*l);
  }
  auto o = parse_utc_offset(suffix);
  if (!o) return std::nullopt;
  auto u = timestamp_tz_to_utc(body, *o);
  if (!u) return std::nullopt;
  const std::int64_t r = round_micros(*u, c);
  if (!instant_in_range(r)) return std::nullopt;
  // Rounding was done on the UTC instant; adding the original offset restores the local reading
  // that goes with the kept suffix.
  auto l = micros_to_civil(r + std::int64_t{*o} * 1000000);
  if (!l) return std::nullopt;
  return format_pg_timestamp(*l) + suffix;
}

}  // namespace

// Recognises the text, converts it to the target kind and only then rounds, so the precision
// applies to the converted value. Texts that are not recognised and conversions that do not exist
// give the same error, which quotes the caller's original text.
PathResult<DatetimeValue> convert_datetime(std::string_view text, const SessionZoneContext& session,
                                           const char* method, DatetimeKind target,
                                           std::optional<std::int64_t> precision) {
  if (precision) {
    // Values that do not fit 32 bits are an error, while other out-of-range precisions are
    // clamped: 9 becomes 6 and -1 becomes 0.
    if (*precision < INT32_MIN || *precision > INT32_MAX)
      return path_fail(JsonPathError(K::TimePrecisionNotInteger, method));
    precision = std::clamp<std::int64_t>(*precision, 0, 6);
  }
  auto v = recognize_datetime(text);
  auto unrecognized = [&] { return path_fail(JsonPathError(K::FormatNotRecognized, method, std::string(text))); };
  if (!v) return unrecognized();
  DatetimeValue r = std::move(*v);
  if (r.kind != target) {
    std::optional<JsonPathError> err;
    auto t = convert_kind(r, session, target, err);
    if (err) return path_fail(std::move(*err));
    if (!t) return unrecognized();
    r = DatetimeValue{target, std::move(*t)};
  }
  if (precision) {
    auto t = apply_time_precision(r, *precision);
    // By now r holds the converted value, so this error quotes that text and not the input.
    if (!t) return path_fail(JsonPathError(K::InvalidDatetimeInput, r.text));
    r.text = std::move(*t);
  }
  return r;
}

namespace {

// Yields the time of day and its offset, both in nanoseconds, for tz_time_order. A time without a
// zone takes the session offset on the current date.
std::optional<std::pair<std::int64_t, std::int64_t>> time_tz_compare_key(const DatetimeValue& v,
                                                                         const SessionZoneContext& s) {
  if (v.kind == DatetimeKind::TimeTz) {
    auto o = split_offset(v.text);
    if (!o) return std::nullopt;
    auto t = parse_time_of_day(std::string_view(v.text).substr(0, o->first));
    if (!t) return std::nullopt;
    return std::pair{*t, std::int64_t{o->second} * 1000000000LL};
  }
  auto t = parse_time_of_day(v.text);
  if (!t) return std::nullopt;
  CivilDate d = s.current_date;
  std::int64_t at = *t / 1000;
  // 24:00:00 belongs to the next day, so the offset is looked up at that day's midnight, which
  // matters when the zone changes in between. The time itself stays at 24 hours.
  if (*t >= 86400000000000LL) {
    const CivilDate next = civil_from_days(days_from_civil(d.year, d.month, d.day) + 1);
    if (next.year > 9999) return std::nullopt;
    d = next;
    at = 0;
  }
  return std::pair{*t, std::int64_t{utc_offset_at(s.zone, d, at)} * 1000000000LL};
}

// Puts dates, timestamps and zoned timestamps on one scale, UTC microseconds since 2000-01-01, so
// that mixed pairs compare as plain numbers. Unzoned values are read in the session zone, a date
// as its midnight.
std::optional<std::int64_t> instant_compare_key(const DatetimeValue& v, const SessionZoneContext& s) {
  switch (v.kind) {
    case DatetimeKind::Date: {
      auto d = validate_pg_date(v.text);
      if (!d) return std::nullopt;
      return instant_of(*d, 0) - std::int64_t{utc_offset_at(s.zone, *d, 0)} * 1000000;
    }
    case DatetimeKind::Timestamp: return local_timestamp_to_utc(s.zone, v.text);
    case DatetimeKind::TimestampTz: {
      auto o = split_offset(v.text);
      if (!o) return std::nullopt;
      return timestamp_tz_to_utc(std::string_view(v.text).substr(0, o->first), o->second);
    }
    default: return std::nullopt;
  }
}

std::optional<LocalDateTime> civil_of(const DatetimeValue& v) {
  if (v.kind == DatetimeKind::Date) {
    auto d = validate_pg_date(v.text);
    if (!d) return std::nullopt;
    // A date counts as its own midnight, so it equals a timestamp at 00:00:00 of that day and
    // precedes later ones.
    return LocalDateTime{*d, 0};
  }
  return parse_pg_timestamp(v.text);
}

DatetimeOrder civil_order(const std::optional<LocalDateTime>& a, const std::optional<LocalDateTime>& b) {
  if (!a || !b) return std::nullopt;
  return std::tuple(a->date.year, a->date.month, a->date.day, a->micros) <=>
         std::tuple(b->date.year, b->date.month, b->date.day, b->micros);
}

DatetimeOrder tz_time_order(const std::optional<std::pair<std::int64_t, std::int64_t>>& a,
                            const std::optional<std::pair<std::int64_t, std::int64_t>>& b) {
  if (!a || !b) return std::nullopt;
  // Compares UTC times without wrapping at midnight: 00:30 at +01:00 is minus 30 minutes and sorts
  // before 23:30 at +00:00.
  const auto c = (a->first - a->second) <=> (b->first - b->second);
  if (c != 0) return c;
  // Settles equal instants: 12:00:00+02:00 and 11:00:00+01:00 are both 10:00 UTC, and the first
  // sorts lower.
  return b->second <=> a->second;  // the larger offset is the lesser value
}

}  // namespace

// An empty order in a successful result means the two values cannot be compared; an error is
// returned only when zone use is needed and not allowed.
PathResult<DatetimeOrder> compare_datetimes(const DatetimeValue& l, const DatetimeValue& r,
                                            const SessionZoneContext& s) {
  using D = DatetimeKind;
  if (l.kind == r.kind) {
    switch (l.kind) {
      case D::Date:
      case D::Timestamp: return civil_order(civil_of(l), civil_of(r));
      // Canonical times sort correctly as text: fields are padded to two digits and fractions have
      // no trailing zeros, so "12:00:00" < "12:00:00.05" < "12:00:00.5".
      case D::Time: return DatetimeOrder(l.text.compare(r.text) <=> 0);
      case D::TimeTz: return tz_time_order(time_tz_compare_key(l, s), time_tz_compare_key(r, s));
      case D::TimestampTz: {
        auto a = instant_compare_key(l, s), b = instant_compare_key(r, s);
        if (!a || !b) return DatetimeOrder();
        return DatetimeOrder(*a <=> *b);
      }
    }
  }
  const bool zoned = l.kind == D::TimeTz || l.kind == D::TimestampTz || r.kind == D::TimeTz || r.kind == D::TimestampTz;
  // Reached only for different kinds, so two zoned values of one kind compare without permission.
  // The check comes before the pairs are examined, so a time against a zoned timestamp gives this
  // error and not an empty order.
  if (zoned && !s.tz_usage_allowed) {
    // The unzoned side names the source type; two zoned kinds name timestamptz
    // (TimeTz on the left) or timetz (TimeTz on the right) as the source.
    auto unzoned = [](D k) { return k == D::Date || k == D::Time || k == D::Timestamp; };
    const char* from = nullptr;
    const char* to = "timestamptz";
    if (unzoned(l.kind) || unzoned(r.kind)) {
      const D a = unzoned(l.kind) ? l.kind : r.kind;
      const D z = unzoned(l.kind) ? r.kind : l.kind;
      from = zone_type_name(a);
      if (a == D::Time && z == D::TimeTz) to = "timetz";
    } else {
      from = l.kind == D::TimeTz ? "timestamptz" : "timetz";
    }
    return path_fail(tz_usage(from, to));
  }
  // Matches a pair in either order; the calls below still pass l and r in place, which keeps the
  // direction of the result.
  auto pair = [&](D a, D b) { return (l.kind == a && r.kind == b) || (l.kind == b && r.kind == a); };
  if (pair(D::Date, D::Timestamp)) return civil_order(civil_of(l), civil_of(r));
  if (pair(D::Date, D::TimestampTz) || pair(D::Timestamp, D::TimestampTz)) {
    auto a = instant_compare_key(l, s), b = instant_compare_key(r, s);
    if (!a || !b) return DatetimeOrder();
    return DatetimeOrder(*a <=> *b);
  }
  if (pair(D::Time, D::TimeTz)) return tz_time_order(time_tz_compare_key(l, s), time_tz_compare_key(r, s));
  // What remains mixes a time kind with a kind that has a date, and no order is defined for those.
  return DatetimeOrder();
}

}  // namespace quorvel::jsonpath
