#pragma once

#include <cstdint>
#include <span>
#include <string>

#include "sql/values/schema_objects.h"

namespace quorvel::sql {

// The column as a source of a join names it: by its own name under the new
// source (a qualifier it was merely shown with is not the new source's, but
// its full name still finds it), keeping its type and collation. Written
// into `out`, a fresh column in place, so wide joins move no columns.
inline void name_join_source_column(ColumnSpec& out, const ColumnSpec& c, const std::string& source,
                                    std::size_t position) {
  out.name = c.name;
  out.qualifier = source;
  out.qualifier_role = QualifierRole::Source;
  if (c.qualifier_role == QualifierRole::Shown) out.shown_qualifier = c.qualifier;
  out.name_split_unknown = c.name_split_unknown;
  out.data_type = c.data_type;
  out.nullable = c.nullable;
  out.key_collation = c.key_collation;
  out.position = static_cast<std::uint16_t>(position);
}

// Whether a table record carries its columns' qualifiers: one whose shown
// names hold a '.' (a materialized view's `t.x`, a column "t0.a") does.
inline bool records_qualifiers(std::span<const ColumnSpec> columns) noexcept {
  for (const ColumnSpec& c : columns) {
    if (!c.qualifier.empty() || c.name.find('.') != std::string::npos) return true;
  }
  return false;
}

// In a table record's qualifier sizes: a name whose split is not known.
inline constexpr std::uint16_t kUnknownNameSplit = 0xFFFF;

}  // namespace quorvel::sql
