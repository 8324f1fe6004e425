#pragma once
// Datetime items of the path language: recognition of datetime strings,
// user templates, conversion between kinds with precision, and comparison
// under the session time zone. A value is its kind and canonical text.
#include <compare>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "jsonpath/ast.h"
#include "jsonpath/error.h"

namespace quorvel::jsonpath {

enum class DatetimeKind : std::uint8_t { Date = 0, Time = 1, TimeTz = 2, Timestamp = 3, TimestampTz = 4 };

// "date", "time without time zone", ... (the .type() names).
const char* datetime_type_name(DatetimeKind k) noexcept;

struct DatetimeValue {
  DatetimeKind kind = DatetimeKind::Date;
  std::string text;
};

struct SessionZoneContext {
  PathZone zone;  // UTC by default
  CivilDate current_date;
  bool tz_usage_allowed = false;
};

// .datetime() without a template.
PathResult<DatetimeValue> recognize_datetime(std::string_view text);
// .datetime(template).
PathResult<DatetimeValue> parse_datetime_template(std::string_view input, std::string_view tmpl);
// .date(), .time(), .time_tz(), .timestamp(), .timestamp_tz() on a string.
PathResult<DatetimeValue> convert_datetime(std::string_view text, const SessionZoneContext& session,
                                           const char* method, DatetimeKind target,
                                           std::optional<std::int64_t> precision);

// less, equal or greater; nullopt when not comparable.
using DatetimeOrder = std::optional<std::strong_ordering>;
PathResult<DatetimeOrder> compare_datetimes(const DatetimeValue& left, const DatetimeValue& right,
                                            const SessionZoneContext& session);

// Trims Unicode white space from both ends.
std::string_view trim_unicode_space(std::string_view s);

}  // namespace quorvel::jsonpath
