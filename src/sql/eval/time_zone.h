#pragma once
// Time-zone values and the one resolver that turns zone text into a zone:
// IANA names of the system database, Z/UTC and ISO-8601 offsets limited to
// -15:59:59..+15:59:59.
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "sql/values/sql_error.h"

namespace date {
class time_zone;
}

namespace quorvel::sql::datetime {

// UTC, a fixed offset in seconds east of UTC, or a named zone of the database.
// A plain value: named zones point into the process-wide database, which
// lives as long as the process.
class TimeZone {
 public:
  enum class Kind : std::uint8_t { Utc, Fixed, Named };

  constexpr TimeZone() = default;  // UTC
  static constexpr TimeZone utc() { return TimeZone(); }
  // No range check here; `fixed_offset_time_zone` applies the limit.
  static constexpr TimeZone fixed(std::int32_t seconds) {
    TimeZone z;
    z.kind_ = seconds == 0 ? Kind::Utc : Kind::Fixed;
    z.offset_ = seconds;
    return z;
  }
  static TimeZone named(const date::time_zone* zone) {
    TimeZone z;
    z.kind_ = Kind::Named;
    z.zone_ = zone;
    return z;
  }

  Kind kind() const { return kind_; }
  std::int32_t fixed_offset() const { return offset_; }
  const date::time_zone* database_zone() const { return zone_; }
  // "UTC", the offset text ("+05:30") or the database name.
  std::string name() const;

  // UTC offset in seconds at an instant given in seconds since the epoch;
  // nullopt when the database cannot answer.
  std::optional<std::int32_t> offset_at(std::int64_t utc_seconds) const;
  // The instant (seconds since the epoch) of a local wall-clock reading, by
  // the "compatible" rule: a reading in a gap uses the offset before the gap
  // (it moves forward), one in a fold takes the earlier instant.
  std::optional<std::int64_t> local_to_utc(std::int64_t local_seconds) const;

  bool operator==(const TimeZone& o) const {
    return kind_ == o.kind_ && offset_ == o.offset_ && zone_ == o.zone_;
  }

 private:
  Kind kind_ = Kind::Utc;
  std::int32_t offset_ = 0;
  const date::time_zone* zone_ = nullptr;
};

// A name of the IANA database (exact match against its list of zones; the
// text is never used as a file path). nullopt when absent.
std::optional<TimeZone> lookup_zone_name(std::string_view name);

// Zone text to a zone; every error is InvalidTimezone.
SqlResult<TimeZone> resolve_time_zone(std::string_view text);
// A fixed offset of |seconds| < 57,600; 0 gives UTC.
SqlResult<TimeZone> fixed_offset_time_zone(std::int32_t seconds);
// "+05:30", "-16:00:30": sign, hours, minutes, and seconds when not zero.
std::string format_utc_offset(std::int32_t seconds);

// The instant as local wall-clock text with its offset ("2024-07-01 14:00:00+02:00").
SqlResult<std::string> format_timestamp_at_zone(std::int64_t micros, std::string_view zone_text);

// Text of the range error for instants outside the civil range.
inline constexpr std::string_view kCivilRangeError = "timestamp is outside the supported range of years -9999 to 9999";

}  // namespace quorvel::sql::datetime
