// STRFTIME: %J, %f and %s are rewritten first, then a small strftime-style
// formatter renders the UTC civil date and time.
#include <fmt/format.h>

#include <charconv>
#include <string>

#include "sql/datetime/functions.h"
#include "sql/eval/civil.h"
#include "sql/values/seams.h"

namespace quorvel::sql::datetime {

namespace {

// Monday first, to be indexed by weekday - 1. The first three letters of a name also serve as its
// short form.
constexpr const char* kWeekdays[] = {"Monday", "Tuesday", "Wednesday", "Thursday", "Friday", "Saturday", "Sunday"};
constexpr const char* kMonths[] = {"January", "February", "March",     "April",   "May",      "June",
                                   "July",    "August",   "September", "October", "November", "December"};

struct StrftimeFields {
  std::int64_t year;
  int month, day;
  std::int64_t yday;      // 1..366
  int weekday;            // Monday 1 .. Sunday 7
  std::int64_t hour, minute, second;
};

void append_year(std::string& out, std::int64_t y) {
  if (y < 0) {
    // The width counts the minus sign, so -44 becomes "-0044", with four digits just as 44 becomes
    // "0044".
    fmt::format_to(std::back_inserter(out), "{:05}", y);
  } else {
    fmt::format_to(std::back_inserter(out), "{:04}", y);
  }
}

// Renders one conversion directive; false for a directive it does not know.
bool format_directive(std::string& out, char c, const StrftimeFields& b) {
  auto two = [&out](std::int64_t v) { fmt::format_to(std::back_inserter(out), "{:02}", v); };
  switch (c) {
    case 'Y': append_year(out, b.year); return true;
    // Floor division keeps %y within 0..99 for years before 0: -44 gives century -1 and year 56.
    case 'C': two(floor_div(b.year, 100)); return true;
    case 'y': two(floor_mod(b.year, 100)); return true;
    case 'm': two(b.month); return true;
    case 'd': two(b.day); return true;
    case 'e': fmt::format_to(std::back_inserter(out), "{:>2}", b.day); return true;
    case 'j': fmt::format_to(std::back_inserter(out), "{:03}", b.yday); return true;
    case 'H': two(b.hour); return true;
    // Hours 0 and 12 both show as 12, and 13 shows as 01.
    case 'I': two(b.hour % 12 == 0 ? 12 : b.hour % 12); return true;
    case 'M': two(b.minute); return true;
    case 'S': two(b.second); return true;
    case 'p': out += b.hour < 12 ? "AM" : "PM"; return true;
    case 'a': out.append(kWeekdays[b.weekday - 1], 3); return true;
    case 'A': out += kWeekdays[b.weekday - 1]; return true;
    case 'b':
    case 'h': out.append(kMonths[b.month - 1], 3); return true;
    case 'B': out += kMonths[b.month - 1]; return true;
    case 'u': out += static_cast<char>('0' + b.weekday); return true;
    case 'w': out += static_cast<char>('0' + b.weekday % 7); return true;
    case 'F':
      append_year(out, b.year);
      fmt::format_to(std::back_inserter(out), "-{:02}-{:02}", b.month, b.day);
      return true;
    case 'T': fmt::format_to(std::back_inserter(out), "{:02}:{:02}:{:02}", b.hour, b.minute, b.second); return true;
    case 'R': fmt::format_to(std::back_inserter(out), "{:02}:{:02}", b.hour, b.minute); return true;
    case 'D':
      fmt::format_to(std::back_inserter(out), "{:02}/{:02}/{:02}", b.month, b.day, floor_mod(b.year, 100));
      return true;
    case 'Z': out += "UTC"; return true;
    case 'z': out += "+0000"; return true;
    case 'n': out += '\n'; return true;
    case 't': out += '\t'; return true;
    case '%': out += '%'; return true;
    default: return false;
  }
}

// The length of the UTF-8 sequence starting with byte c.
std::size_t utf8_len(unsigned char c) { return c < 0x80 ? 1 : c < 0xE0 ? 2 : c < 0xF0 ? 3 : 4; }

// Shortest text of a double that reads back the same, without an exponent.
void append_shortest(std::string& out, double x) {
  char buf[64];
  // Fixed format rules out an exponent; the epoch's Julian day comes out as 2440587.5.
  auto r = std::to_chars(buf, buf + sizeof buf, x, std::chars_format::fixed);
  out.append(buf, r.ptr);
}

}  // namespace

// Works in two passes: the first replaces %J, %f and %s with numbers, the second renders the other
// directives from the split fields. The numbers contain no '%', so the second pass copies them as
// they are. The result is either the complete text or an error, not a partial text.
SqlResult<std::string> strftime_text(std::string_view format, const Value& v) {
  std::int64_t t = 0;
  if (v.is(ValueKind::Timestamp)) {
    t = v.as_timestamp();
  } else if (v.is(ValueKind::Time)) {
    // A TIME is taken as an offset from the epoch, so date directives print 1970-01-01 for it.
    t = v.as_time();
  } else if (v.is(ValueKind::Date)) {
    auto r = date_to_timestamp(v.as_date());
    if (!r) return sql_fail(std::move(r.error()));
    t = *r;
  } else {
    return sql_fail(SqlError::type_mismatch("temporal type", value_data_type(v).to_string()));
  }
  // Refused before the day is turned into a civil date, so the fields below are built only for an
  // instant in range.
  if (!in_civil_range(t)) return fail_invalid(fmt::format("ts: {}", kCivilRangeError));
  const DaySplit s = split_micros(t);

  // Pre-pass: the engine's own %J, %f and %s.
  std::string pattern;
  pattern.reserve(format.size());
  for (std::size_t i = 0; i < format.size();) {
    const std::size_t n = utf8_len(static_cast<unsigned char>(format[i]));
    if (format[i] != '%' || i + 1 >= format.size()) {
      pattern.append(format.substr(i, n));
      i += n;
      continue;
    }
    const char next = format[i + 1];
    if (next == 'J') {
      // Julian days start at noon, hence the half: 1970-01-01 00:00 is 2440587.5, and noon that
      // day is 2440588.
      append_shortest(pattern, static_cast<double>(s.day) + 2440587.5 +
                                   static_cast<double>(s.micros_of_day) / static_cast<double>(kMicrosPerDay));
    } else if (next == 'f') {
      // The microseconds within the second, with leading zeros: 2,000,345 gives "000345".
      fmt::format_to(std::back_inserter(pattern), "{:06}", s.micros_of_day % kMicrosPerSecond);
    } else if (next == 's') {
      fmt::format_to(std::back_inserter(pattern), "{}", t / kMicrosPerSecond);
    } else {
      // "%%" is copied as a pair, which keeps its second '%' from opening a directive: "%%f"
      // reaches the second pass unchanged and ends as "%f".
      const std::size_t m = utf8_len(static_cast<unsigned char>(next));
      pattern.append(format.substr(i, 1 + m));
      i += 1 + m;
      continue;
    }
    i += 2;
  }

  const CivilDate c = civil_from_days(s.day);
  // Day 0 is a Thursday: (0 + 3) mod 7 + 1 = 4, with Monday as 1. The floor modulus keeps earlier
  // days in 1..7 too, so day -4 gives 7, a Sunday. The day of the year is the distance from
  // January 1 plus 1.
  const StrftimeFields b{c.year,
                         c.month,
                         c.day,
                         s.day - days_from_civil(c.year, 1, 1) + 1,
                         static_cast<int>(floor_mod(s.day + 3, 7)) + 1,
                         s.micros_of_day / kMicrosPerHour,
                         s.micros_of_day / kMicrosPerMinute % 60,
                         s.micros_of_day / kMicrosPerSecond % 60};
  std::string out;
  out.reserve(pattern.size() + 16);
  // Going byte by byte is enough, as no byte inside a multi-byte UTF-8 character equals '%'.
  for (std::size_t i = 0; i < pattern.size(); ++i) {
    if (pattern[i] != '%') {
      out += pattern[i];
      continue;
    }
    if (i + 1 == pattern.size()) {  // a lone trailing '%' stays
      out += '%';
      break;
    }
    if (!format_directive(out, pattern[i + 1], b)) {
      // Takes the directive's whole character so that the message does not cut a multi-byte one.
      const std::size_t m = utf8_len(static_cast<unsigned char>(pattern[i + 1]));
      return fail_invalid(fmt::format("strftime: invalid format '{}': unsupported directive '%{}'",
                                      format, std::string_view(pattern).substr(i + 1, m)));
    }
    ++i;
  }
  return out;
}

SqlResult<Value> fn_strftime(std::span<const Value> args) {
  if (args.size() < 2) return fail_invalid("STRFTIME requires format + value");
  // NULL is tested before the types, so a NULL value gives NULL even when the format is not TEXT.
  if (args[0].is_null() || args[1].is_null()) return Value();
  if (!args[0].is(ValueKind::Text)) {
    return sql_fail(SqlError::type_mismatch("TEXT format", value_data_type(args[0]).to_string()));
  }
  auto text = strftime_text(args[0].as_text(), args[1]);
  if (!text) return sql_fail(std::move(text.error()));
  return Value::text(*text);
}

}  // namespace quorvel::sql::datetime
