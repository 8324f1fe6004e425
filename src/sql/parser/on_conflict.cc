/*
 * Matches conflict column lists without regard to order, and turns SET assignments into column
 * positions, stopping at the first name that cannot be updated.
 */
#include "sql/parser/on_conflict.h"

#include <algorithm>

#include "sql/parser/placement.h"
#include "sql/values/schema.h"

namespace quorvel::sql {

bool conflict_columns_equal(std::span<const std::uint16_t> a, std::span<const std::uint16_t> b) {
  if (a.size() != b.size()) return false;
  // Sorted copies keep duplicates, so {1, 1, 2} and {1, 2, 2} differ although both hold three
  // entries, and the caller's spans stay as they were.
  std::vector<std::uint16_t> x(a.begin(), a.end()), y(b.begin(), b.end());
  std::sort(x.begin(), x.end());
  std::sort(y.begin(), y.end());
  return x == y;
}

SqlResult<std::vector<ResolvedAssignment>> resolve_conflict_assignments(
    const std::vector<std::pair<std::string, Expr>>& assignments, const TableSchema& table) {
  const std::vector<ColumnSpec>& columns = table.columns();
  std::vector<ResolvedAssignment> out;
  out.reserve(assignments.size());
  for (const auto& assignment : assignments) {
    const std::string& name = assignment.first;
    const Expr& value = assignment.second;
    auto it = std::find_if(columns.begin(), columns.end(),
                           [&](const ColumnSpec& c) { return ascii_eq_ignore_case(c.name, name); });
    if (it == columns.end()) return std::unexpected(SqlError::column_not_found(name));
    if (it->generated_kind != GeneratedKind::None) return std::unexpected(SqlError::cannot_update_generated_column(name));
    // The distance from begin() is the position, so the third column gives 2.
    out.push_back(ResolvedAssignment{static_cast<std::uint16_t>(it - columns.begin()), value});
  }
  return out;
}

}  // namespace quorvel::sql
