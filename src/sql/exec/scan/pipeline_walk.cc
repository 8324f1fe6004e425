#include "sql/exec/scan/pipeline_walk.h"

#include "sql/parser/placement.h"

#include <algorithm>

namespace quorvel::sql {

bool expr_contains_window_function(const Expr& e) noexcept {
  return expr_any(e, [](const Expr& x) { return x.is<Expr::WindowFunction>(); });
}

std::optional<std::vector<std::size_t>> referenced_table_columns(const Expr& e, std::span<const ColumnSpec> columns) {
  if (expr_contains_subquery(e)) return std::nullopt;
  std::vector<std::size_t> out;
  expr_any(e, [&](const Expr& x) {
    const std::string* name = nullptr;
    if (auto* c = x.get_if<Expr::Column>()) name = &c->name;
    if (auto* q = x.get_if<Expr::QualifiedColumn>()) name = &q->column;
    if (name) {
      for (std::size_t i = 0; i < columns.size(); ++i) {
        if (ascii_eq_ignore_case(columns[i].name, *name)) out.push_back(i);
      }
    }
    return false;
  });
  std::sort(out.begin(), out.end());
  out.erase(std::unique(out.begin(), out.end()), out.end());
  return out;
}

}  // namespace quorvel::sql
