/*
 * Answers questions about an expression tree by testing the nodes that expr_any reaches.
 */
#include "sql/exec/scan/pipeline_walk.h"

#include "sql/eval/eval.h"
#include "sql/parser/placement.h"

#include <algorithm>

namespace quorvel::sql {

bool expr_contains_window_function(const Expr& e) noexcept {
  return expr_any(e, [](const Expr& x) { return x.is<Expr::WindowFunction>(); });
}

std::optional<std::vector<std::size_t>> referenced_table_columns(const Expr& e, const TableSchema& table) {
  if (expr_contains_subquery(e)) return std::nullopt;
  const ColumnMap& columns = table.column_map();
  std::vector<std::size_t> out;
  expr_any(e, [&](const Expr& x) {
    // A name that finds no column fails when evaluated, whatever is decoded.
    if (auto r = resolve_column_reference(x, columns); r && *r) out.push_back(**r);
    // Returning false for each node keeps expr_any from stopping early, so the walk reaches all
    // references; column 3, then 1, then 3 again comes out as 1, 3.
    return false;
  });
  std::sort(out.begin(), out.end());
  out.erase(std::unique(out.begin(), out.end()), out.end());
  return out;
}

}  // namespace quorvel::sql
