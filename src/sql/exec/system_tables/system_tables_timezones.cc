// pg_timezone_names and pg_timezone_abbrevs: every zone of the loaded zone
// database at the instant of the read, in the database's listing order.
#include <date/tz.h>

#include <algorithm>
#include <array>
#include <chrono>
#include <unordered_set>
#include <vector>

#include "sql/eval/time_zone.h"
#include "sql/exec/system_tables/system_tables_common.h"

namespace quorvel::sql::system_tables {

namespace {

// The zone names of the loaded database, ordered by their ASCII-lowercased
// bytes; empty when the database cannot be read.
std::vector<std::string_view> zone_names() {
  std::vector<std::string_view> names;
  try {
    const date::tzdb& db = date::get_tzdb();
    names.reserve(db.zones.size());
    for (const date::time_zone& z : db.zones) names.emplace_back(z.name());
  } catch (...) {
    return {};
  }
  auto fold = [](char c) { return static_cast<unsigned char>(c >= 'A' && c <= 'Z' ? c + 32 : c); };
  std::stable_sort(names.begin(), names.end(), [&](std::string_view a, std::string_view b) {
    return std::lexicographical_compare(a.begin(), a.end(), b.begin(), b.end(),
                                        [&](char x, char y) { return fold(x) < fold(y); });
  });
  return names;
}

struct ZoneState {
  std::int32_t offset_seconds = 0;
  bool is_dst = false;
  std::string abbrev;
};

// The zone's offset, daylight-saving flag and abbreviation at `now`; none
// when the zone cannot be looked up or answered.
std::optional<ZoneState> zone_state(std::string_view name, date::sys_seconds now) {
  const auto zone = datetime::lookup_zone_name(name);
  if (!zone || zone->database_zone() == nullptr) return std::nullopt;
  try {
    const date::sys_info info = zone->database_zone()->get_info(now);
    return ZoneState{static_cast<std::int32_t>(info.offset.count()), info.save.count() != 0, info.abbrev};
  } catch (...) {
    return std::nullopt;
  }
}

Value offset_interval(std::int32_t seconds) { return Value::interval(0, 0, std::int64_t{seconds} * 1'000'000); }

class ZoneListing : public SystemTable {
 public:
  ZoneListing(std::string_view name, std::string_view first_column, bool abbreviations)
      : name_(name), columns_{first_column, "utc_offset", "is_dst"}, abbreviations_(abbreviations) {}
  std::string_view name() const noexcept override { return name_; }
  std::span<const std::string_view> columns() const noexcept override { return columns_; }

  SqlResult<QueryResult> rows(const SchemaCache&, const core::CancelToken* cancel) const override {
    if (auto s = poll(cancel); !s) return std::unexpected(s.error());
    // One instant for every zone of this read.
    const auto now = std::chrono::time_point_cast<std::chrono::seconds>(std::chrono::system_clock::now());
    QueryResult r = empty_result(columns());
    std::unordered_set<std::string> seen;
    const std::vector<std::string_view> names = zone_names();
    for (std::size_t i = 0; i < names.size(); ++i) {
      if (auto s = poll_at(i, cancel); !s) return std::unexpected(s.error());
      auto state = zone_state(names[i], date::sys_seconds{now.time_since_epoch()});
      if (!state) continue;
      if (abbreviations_) {
        // The first zone in listing order that uses an abbreviation gives its row.
        if (!seen.insert(state->abbrev).second) continue;
        add_row(r, {Value::text(state->abbrev), offset_interval(state->offset_seconds), Value::boolean(state->is_dst)});
      } else {
        add_row(r, {Value::text(names[i]), offset_interval(state->offset_seconds), Value::boolean(state->is_dst)});
      }
    }
    return finish(std::move(r), cancel);
  }

 private:
  std::string_view name_;
  std::array<std::string_view, 3> columns_;
  bool abbreviations_;
};

}  // namespace

std::shared_ptr<const SystemTable> make_timezone_names() {
  return std::make_shared<ZoneListing>("pg_timezone_names", "name", false);
}
std::shared_ptr<const SystemTable> make_timezone_abbrevs() {
  return std::make_shared<ZoneListing>("pg_timezone_abbrevs", "abbrev", true);
}

}  // namespace quorvel::sql::system_tables
