#pragma once
// A query result's rows as one vector per row: comparisons against expected
// rows print both sides on failure.
#include <vector>

#include "sql/session/result.h"

namespace quorvel::sql {

inline std::vector<Row> rows_of(const RowTable& rows) {
  std::vector<Row> out;
  out.reserve(rows.size());
  for (std::size_t i = 0; i < rows.size(); ++i) out.emplace_back(rows[i].begin(), rows[i].end());
  return out;
}

inline std::vector<Row> rows_of(const QueryResult& q) { return rows_of(q.rows); }

// A table of `width` values per row holding these rows.
inline RowTable table_of(std::size_t width, const std::vector<Row>& rows) {
  RowTable out(width);
  for (const Row& r : rows) out.append_row(r);
  return out;
}

}  // namespace quorvel::sql
