/*
 * Turns zone text into a TimeZone and uses it to move instants between UTC and local time. Text is
 * tried as a database name, then as Z or UTC, then as a signed offset; what is left over becomes
 * an error. Named zones ask the date library for the offset at each instant, while the other kinds
 * carry one constant offset. The database and the case-folded name index are each built once, on
 * first use, and shared by later calls.
 */
#include "sql/eval/time_zone.h"

#include <date/tz.h>
#include <fmt/format.h>

#include <algorithm>
#include <chrono>
#include <vector>

#include "sql/eval/civil.h"
#include "sql/parser/placement.h"
#include "sql/values/casts.h"
#include "sql/values/schema_objects.h"

namespace quorvel::sql::datetime {

namespace {

// The process-wide database, opened on first use; nullptr when it cannot be read.
const date::tzdb* database() {
  // The static runs the load once, so a failure is kept too: after one failed read each later call
  // gets nullptr, and named zones stay unknown for the life of the process.
  static const date::tzdb* db = []() -> const date::tzdb* {
    try {
      return &date::get_tzdb();
    } catch (...) {
      return nullptr;
    }
  }();
  return db;
}

bool nonempty_digits(std::string_view s) {
  if (s.empty()) return false;
  return std::all_of(s.begin(), s.end(), [](char c) { return c >= '0' && c <= '9'; });
}

// A decimal field of an offset; nullopt when it is not a number (or too long to matter).
std::optional<int> offset_field(std::string_view s) {
  // Nine digits surely fit an int (at most 999,999,999), so the sum below cannot overflow.
  if (!nonempty_digits(s) || s.size() > 9) return std::nullopt;
  int v = 0;
  for (char c : s) v = v * 10 + (c - '0');
  return v;
}

// The seconds of an ISO-8601 offset text ("+05", "+0530", "+05:30", "+05:30:00");
// nullopt when the text is no offset or a field is out of its range.
std::optional<std::int32_t> parse_iso_offset(std::string_view t) {
  // The text must hold a sign and at least one more character. The sign is kept apart from the
  // hour so that "-00:30" comes out as -1800.
  const int sign = t.front() == '-' ? -1 : 1;
  const std::string_view rest = t.substr(1);
  // Only s starts at 0; h and m start empty and each branch must fill them. A field that fails to
  // parse leaves its optional empty and is refused at the end.
  std::optional<int> h, m, s = 0;
  if (const std::size_t c1 = rest.find(':'); c1 != std::string_view::npos) {
    const std::size_t c2 = rest.find(':', c1 + 1);
    if (c2 == std::string_view::npos) {
      h = offset_field(rest.substr(0, c1));
      m = offset_field(rest.substr(c1 + 1));
    } else {
      if (rest.find(':', c2 + 1) != std::string_view::npos) return std::nullopt;  // a fourth field
      h = offset_field(rest.substr(0, c1));
      m = offset_field(rest.substr(c1 + 1, c2 - c1 - 1));
      s = offset_field(rest.substr(c2 + 1));
    }
  } else if (t.size() == 3) {
    h = offset_field(t.substr(1, 2));
    m = 0;
  } else if (t.size() == 5) {
    h = offset_field(t.substr(1, 2));
    m = offset_field(t.substr(3, 2));
  } else {
    return std::nullopt;
  }
  // Hours up to 23 pass here although zones stop below 16: "+18:00" gives 64800, which
  // fixed_offset_time_zone then refuses with the range message instead of as unknown text.
  if (!h || !m || !s || *h > 23 || *m > 59 || *s > 59) return std::nullopt;
  return sign * (*h * 3600 + *m * 60 + *s);
}

std::unexpected<SqlError> zone_error(std::string text) { return sql_fail(SqlError::invalid_timezone(std::move(text))); }

}  // namespace

std::string TimeZone::name() const {
  switch (kind_) {
    case Kind::Utc: return "UTC";
    case Kind::Fixed: return format_utc_offset(offset_);
    case Kind::Named: return zone_->name();
  }
  return "UTC";
}

std::optional<std::int32_t> TimeZone::offset_at(std::int64_t utc_seconds) const {
  if (kind_ != Kind::Named) return offset_;
  try {
    const auto info = zone_->get_info(date::sys_seconds{std::chrono::seconds{utc_seconds}});
    return static_cast<std::int32_t>(info.offset.count());
  } catch (...) {
    return std::nullopt;
  }
}

std::optional<std::int64_t> TimeZone::local_to_utc(std::int64_t local_seconds) const {
  if (kind_ != Kind::Named) return local_seconds - offset_;
  try {
    // In a gap `first` is the period before it; in a fold it is the earlier
    // period: both cases of the compatible rule take its offset.
    const auto info = zone_->get_info(date::local_seconds{std::chrono::seconds{local_seconds}});
    // Local time is UTC plus the offset, so the offset is subtracted. In a gap where +01:00 turns
    // into +02:00, 02:30 becomes 01:30 UTC, which reads as 03:30 local.
    return local_seconds - info.first.offset.count();
  } catch (...) {
    return std::nullopt;
  }
}

std::optional<TimeZone> lookup_zone_name(std::string_view name) {
  if (name.empty()) return std::nullopt;
  const date::tzdb* db = database();
  if (db == nullptr) return std::nullopt;
  auto before = [](const date::time_zone& z, std::string_view n) { return std::string_view(z.name()) < n; };
  auto it = std::lower_bound(db->zones.begin(), db->zones.end(), name, before);
  if (it != db->zones.end() && it->name() == name) return TimeZone::named(&*it);
  // Names match in any ASCII letter case, and only against the loaded zone
  // list: the text never becomes a path.
  struct Folded {
    std::string name;
    const date::time_zone* zone;
  };
  // Built on the first name without an exact match. The entries point into db->zones, which holds
  // because database() returns the same database on each call.
  static const std::vector<Folded> folded = [db] {
    std::vector<Folded> out;
    out.reserve(db->zones.size());
    for (const date::time_zone& z : db->zones) out.push_back({ascii_lowercase(z.name()), &z});
    std::sort(out.begin(), out.end(), [](const Folded& a, const Folded& b) { return a.name < b.name; });
    return out;
  }();
  const std::string key = ascii_lowercase(name);
  auto f = std::lower_bound(folded.begin(), folded.end(), key,
                            [](const Folded& a, const std::string& k) { return a.name < k; });
  if (f == folded.end() || f->name != key) return std::nullopt;
  return TimeZone::named(f->zone);
}

std::string format_utc_offset(std::int32_t seconds) {
  // Widened before the negation, since the lowest int32 has no positive counterpart. 19800 gives
  // "+05:30" and -57630 gives "-16:00:30".
  const std::int64_t a = seconds < 0 ? -static_cast<std::int64_t>(seconds) : seconds;
  std::string out = fmt::format("{}{:02}:{:02}", seconds < 0 ? '-' : '+', a / 3600, a / 60 % 60);
  if (a % 60 != 0) out += fmt::format(":{:02}", a % 60);
  return out;
}

SqlResult<TimeZone> fixed_offset_time_zone(std::int32_t seconds) {
  if (seconds >= 57600 || seconds <= -57600) {
    return zone_error(fmt::format("UTC offset {} is outside PostgreSQL's -15:59:59..+15:59:59 range",
                                  format_utc_offset(seconds)));
  }
  return TimeZone::fixed(seconds);
}

SqlResult<TimeZone> resolve_time_zone(std::string_view text) {
  const std::string_view t = trim_unicode_whitespace(text);
  // Database names come first, so a listed name wins over the forms below. Z, UTC and offsets
  // still resolve when the database could not be read.
  if (auto z = lookup_zone_name(t)) return *z;
  if (t == "z" || t == "Z" || ascii_eq_ignore_case(t, "utc")) return fixed_offset_time_zone(0);
  if (t.size() > 1 && (t.front() == '+' || t.front() == '-')) {
    if (auto seconds = parse_iso_offset(t)) {
      auto z = fixed_offset_time_zone(*seconds);
      if (!z) return zone_error(fmt::format("{}: {}", text, z.error().text()));
      return z;
    }
  }
  // Text such as "UTC+5" gets its own message because POSIX counts offsets west of Greenwich as
  // positive, the reverse of ISO-8601.
  const std::string_view head = t.substr(0, 4);
  if (ascii_eq_ignore_case(head, "utc+") || ascii_eq_ignore_case(head, "utc-") || ascii_eq_ignore_case(head, "gmt+") ||
      ascii_eq_ignore_case(head, "gmt-")) {
    return zone_error(fmt::format("{}: ambiguous POSIX form; use ISO-8601 offset like '+05:00' or a named zone", text));
  }
  return zone_error(fmt::format("{}: not a recognized IANA name or ISO-8601 offset", text));
}

SqlResult<std::string> format_timestamp_at_zone(std::int64_t micros, std::string_view zone_text) {
  // The infinities return before the zone is resolved, so even unknown zone text gives no error
  // for them.
  if (micros == kTimestampNegInfinity) return std::string("-infinity");
  if (micros == kTimestampPosInfinity) return std::string("infinity");
  auto zone = resolve_time_zone(zone_text);
  if (!zone) return sql_fail(std::move(zone.error()));
  if (!in_civil_range(micros)) {
    return sql_fail(SqlError::invalid_timestamp_literal(fmt::format("{}: {}", micros, kCivilRangeError)));
  }
  // Floor, not truncation: one microsecond before the epoch belongs to second -1, not to second 0.
  const auto offset = zone->offset_at(floor_div(micros, kMicrosPerSecond));
  if (!offset) return sql_fail(SqlError::invalid_timestamp_literal(fmt::format("{}: {}", micros, kCivilRangeError)));
  const DaySplit local = split_micros(micros + static_cast<std::int64_t>(*offset) * kMicrosPerSecond);
  const CivilDate c = civil_from_days(local.day);
  const std::int64_t tod = local.micros_of_day;
  // The width counts the minus sign: year -44 prints as "-0044".
  std::string out = c.year < 0 ? fmt::format("{:05}", c.year) : fmt::format("{:04}", c.year);
  fmt::format_to(std::back_inserter(out), "-{:02}-{:02} {:02}:{:02}:{:02}", c.month, c.day, tod / kMicrosPerHour,
                 tod / kMicrosPerMinute % 60, tod / kMicrosPerSecond % 60);
  if (tod % kMicrosPerSecond != 0) fmt::format_to(std::back_inserter(out), ".{:06}", tod % kMicrosPerSecond);
  const std::int32_t off = *offset;
  const std::int32_t a = off < 0 ? -off : off;
  fmt::format_to(std::back_inserter(out), "{}{:02}:{:02}", off < 0 ? '-' : '+', a / 3600, a / 60 % 60);
  return out;
}

}  // namespace quorvel::sql::datetime
