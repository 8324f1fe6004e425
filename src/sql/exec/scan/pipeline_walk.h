#pragma once
// Walks over expression trees for the executors' analyses: the direct child
// expressions of a node (subquery bodies are not entered), and the tests
// built on it.
#include <span>
#include <string>
#include <vector>

#include "sql/parser/expr.h"
#include "sql/parser/placement.h"
#include "sql/values/schema.h"

namespace quorvel::sql {

// Calls f(child) for each direct child expression of e, subqueries excluded
// (E is Expr or const Expr).
template <class E, class F>
void for_each_child_expr(E& e, F&& f) {
  std::visit(
      [&](auto& n) {
        using T = std::decay_t<decltype(n)>;
        if constexpr (std::is_same_v<T, Expr::BinaryOp>) {
          f(*n.left);
          f(*n.right);
        } else if constexpr (std::is_same_v<T, Expr::UnaryOp> || std::is_same_v<T, Expr::IsNull> ||
                             std::is_same_v<T, Expr::IsNotNull> || std::is_same_v<T, Expr::Cast> ||
                             std::is_same_v<T, Expr::Collate> || std::is_same_v<T, Expr::InSet> ||
                             std::is_same_v<T, Expr::InSubquery>) {
          f(*n.expr);
        } else if constexpr (std::is_same_v<T, Expr::Function>) {
          for (auto& a : n.args) f(a);
          if (n.filter) f(*n.filter);
        } else if constexpr (std::is_same_v<T, Expr::InList>) {
          f(*n.expr);
          for (auto& a : n.list) f(a);
        } else if constexpr (std::is_same_v<T, Expr::Between>) {
          f(*n.expr);
          f(*n.low);
          f(*n.high);
        } else if constexpr (std::is_same_v<T, Expr::IsDistinctFrom>) {
          f(*n.left);
          f(*n.right);
        } else if constexpr (std::is_same_v<T, Expr::Like>) {
          f(*n.expr);
          f(*n.pattern);
          if (n.escape) f(*n.escape);
        } else if constexpr (std::is_same_v<T, Expr::Case>) {
          if (n.operand) f(*n.operand);
          for (auto& [w, t] : n.conditions) {
            f(w);
            f(t);
          }
          if (n.else_result) f(*n.else_result);
        } else if constexpr (std::is_same_v<T, Expr::Coalesce>) {
          for (auto& a : n.args) f(a);
        } else if constexpr (std::is_same_v<T, Expr::ArrayLiteral>) {
          for (auto& a : n.elements) f(a);
        } else if constexpr (std::is_same_v<T, Expr::WindowFunction>) {
          for (auto& a : n.args) f(a);
          if (n.spec) {
            for (auto& p : n.spec->partition_by) f(p);
            for (auto& o : n.spec->order_by) f(o.expr);
          }
        } else if constexpr (std::is_same_v<T, Expr::Quantified>) {
          f(*n.left);
          if (n.right.kind == QuantifiedOperand::Kind::Array && n.right.array) f(*n.right.array);
        }
      },
      e.node);
}

// True when any node (this one included) satisfies pred; subqueries not entered.
template <class P>
bool expr_any(const Expr& e, P&& pred) {
  if (pred(e)) return true;
  bool found = false;
  for_each_child_expr(e, [&](const Expr& c) { found = found || expr_any(c, pred); });
  return found;
}

// A window-function call outside subqueries (aggregates, subqueries and
// aggregate names: sql/parser/placement.h).
bool expr_contains_window_function(const Expr& e) noexcept;
// The positions of the table columns an expression's references find, by the
// evaluator's rule (`resolve_column_reference`; sorted, unique); none when it
// holds a subquery (its references cannot be told apart).
std::optional<std::vector<std::size_t>> referenced_table_columns(const Expr& e, const TableSchema& table);

}  // namespace quorvel::sql
