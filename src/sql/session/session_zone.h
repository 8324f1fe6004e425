#pragma once
// The session time zone: its text as set, the resolved zone, and a one-entry
// cache of the calendar date of a statement clock in that zone.
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <utility>

#include "sql/eval/time_zone.h"
#include "sql/values/eval_context.h"

namespace quorvel::sql {

struct SessionZone {
  std::string name = "UTC";
  // Never null.
  TimeZonePtr zone = std::make_shared<const datetime::TimeZone>();
  // (statement clock in microseconds, days since 1970-01-01 of that instant in the zone)
  std::optional<std::pair<std::int64_t, std::int32_t>> date_cache;
};

// Same kind and same definition.
inline bool same_zone(const SessionZone& a, const SessionZone& b) noexcept { return *a.zone == *b.zone; }

}  // namespace quorvel::sql
