#pragma once

#include <cstdint>
#include <span>
#include <string>
#include <string_view>

#include "sql/values/schema_objects.h"

namespace quorvel::sql {

// The name a column has as a source of a join: a name another join made
// after its own source (`t.x`) is `x` again there, the new source's column;
// any other name whole (`"t0.a"`, a name whose join prefix is not known).
inline std::string_view name_as_join_source(std::string_view name, std::uint16_t join_prefix) noexcept {
  if (join_prefix > 0 && join_prefix != kJoinPrefixUnknown && join_prefix < name.size() && name[join_prefix] == '.') {
    return name.substr(join_prefix + 1);
  }
  return name;
}
inline std::string_view name_as_join_source(const ColumnSpec& c) noexcept {
  return name_as_join_source(c.name, c.join_prefix_size);
}

// A column of a table read from a record that did not record the join
// prefixes of its names (one an earlier build wrote): a name given whole
// until the catalog tells it (`name_loaded_matview_columns`).
inline constexpr std::uint16_t kJoinPrefixNotRecorded = 0xFFFE;

// Whether a table record carries its join prefixes: those of a table with a
// name holding a '.' (a materialized view's `t.x`, a column "t0.a") do.
inline bool records_join_prefixes(std::span<const ColumnSpec> columns) noexcept {
  for (const ColumnSpec& c : columns) {
    if (c.name.find('.') != std::string::npos) return true;
  }
  return false;
}

// Its join prefix there: 0 for a name made anew, else the column's own.
inline std::uint16_t join_prefix_as_join_source(const ColumnSpec& c) noexcept {
  return name_as_join_source(c).size() == c.name.size() ? c.join_prefix_size : 0;
}

}  // namespace quorvel::sql
