/*
 * Picks the collation under which two expressions compare and applies it to a pair of values. The
 * choice searches both trees for an explicit COLLATE and then falls back to the column an operand
 * names. BINARY counts as an answer and ends that search, unlike kNoCollation, which lets it go
 * on. The outcome is narrowed to NOCASE or RTRIM at the end, so the two evaluation functions need
 * a special path for those alone and hand the rest to eval_binary_op.
 */
#include "sql/eval/collation.h"

#include "sql/eval/operators.h"
#include "sql/values/compare.h"

namespace quorvel::sql {

namespace {

// Codes above IntervalLength, the marker 255 among them, all read as no collation.
Collation code_or_none(Collation c) noexcept {
  return static_cast<std::uint8_t>(c) <= static_cast<std::uint8_t>(Collation::IntervalLength) ? c : kNoCollation;
}

Collation first_explicit(std::span<const Expr> items) noexcept {
  for (const Expr& e : items) {
    if (Collation c = expr_explicit_collation(e); c != kNoCollation) return c;
  }
  return kNoCollation;
}

Collation first_explicit_of(std::initializer_list<const Expr*> items) noexcept {
  for (const Expr* e : items) {
    // Optional children, such as the ESCAPE of a LIKE or the operand of a searched CASE, arrive as
    // null pointers.
    if (e == nullptr) continue;
    if (Collation c = expr_explicit_collation(*e); c != kNoCollation) return c;
  }
  return kNoCollation;
}

// Looks through casts for a bound column that carries a code.
bool bound_with_code(const Expr& e) noexcept {
  // The cast's target type is ignored here, unlike in expr_implicit_collation; a needless true
  // only costs the caller the full search.
  const Expr* p = &e;
  while (const auto* cast = p->get_if<Expr::Cast>()) p = cast->expr.get();
  if (const auto* b = p->get_if<Expr::BoundColumn>()) return code_or_none(b->collation) != kNoCollation;
  if (const auto* r = p->get_if<Expr::InputRef>()) return r->collation && code_or_none(*r->collation) != kNoCollation;
  return false;
}

}  // namespace

Collation expr_explicit_collation(const Expr& expr) noexcept {
  return std::visit(
      [](const auto& n) -> Collation {
        using T = std::decay_t<decltype(n)>;
        // The walk ends at this node without looking into its operand, so the outermost of two
        // nested COLLATEs wins.
        if constexpr (std::is_same_v<T, Expr::Collate>) {
          return n.collation;
        } else if constexpr (std::is_same_v<T, Expr::BinaryOp>) {
          return first_explicit_of({n.left.get(), n.right.get()});
        } else if constexpr (std::is_same_v<T, Expr::IsDistinctFrom>) {
          return first_explicit_of({n.left.get(), n.right.get()});
        } else if constexpr (std::is_same_v<T, Expr::UnaryOp> || std::is_same_v<T, Expr::IsNull> ||
                             std::is_same_v<T, Expr::IsNotNull> || std::is_same_v<T, Expr::Cast> ||
                             std::is_same_v<T, Expr::InSubquery> || std::is_same_v<T, Expr::InSet>) {
          return first_explicit_of({n.expr.get()});
        } else if constexpr (std::is_same_v<T, Expr::Function> || std::is_same_v<T, Expr::WindowFunction> ||
                             std::is_same_v<T, Expr::Coalesce>) {
          return first_explicit(n.args);
        } else if constexpr (std::is_same_v<T, Expr::ArrayLiteral>) {
          return first_explicit(n.elements);
        } else if constexpr (std::is_same_v<T, Expr::InList>) {
          if (Collation c = first_explicit_of({n.expr.get()}); c != kNoCollation) return c;
          return first_explicit(n.list);
        } else if constexpr (std::is_same_v<T, Expr::Between>) {
          return first_explicit_of({n.expr.get(), n.low.get(), n.high.get()});
        } else if constexpr (std::is_same_v<T, Expr::Like>) {
          return first_explicit_of({n.expr.get(), n.pattern.get(), n.escape.get()});
        } else if constexpr (std::is_same_v<T, Expr::Case>) {
          if (Collation c = first_explicit_of({n.operand.get()}); c != kNoCollation) return c;
          for (const auto& [when, then] : n.conditions) {
            if (Collation c = first_explicit_of({&when, &then}); c != kNoCollation) return c;
          }
          return first_explicit_of({n.else_result.get()});
        } else if constexpr (std::is_same_v<T, Expr::Quantified>) {
          // Only an array operand is searched; a COLLATE inside a quantified subquery has no say.
          const Expr* right = n.right.kind == QuantifiedOperand::Kind::Array ? n.right.array.get() : nullptr;
          return first_explicit_of({n.left.get(), right});
        } else {
          // Leaves and the node types not named above, EXISTS and scalar subqueries among them,
          // contribute nothing.
          return kNoCollation;
        }
      },
      expr.node);
}

// Only a column, bare or under casts, has an implicit collation; an operator or function over
// columns yields none.
Collation expr_implicit_collation(const Expr& expr, const ColumnMap& map) noexcept {
  if (const auto* b = expr.get_if<Expr::BoundColumn>()) return code_or_none(b->collation);
  if (const auto* r = expr.get_if<Expr::InputRef>()) return r->collation ? code_or_none(*r->collation) : kNoCollation;
  if (const auto* c = expr.get_if<Expr::Column>()) {
    // A failed lookup just means no collation here, as this function has no way to report an
    // error.
    auto idx = map.resolve(c->name);
    return idx ? map.collation(*idx) : kNoCollation;
  }
  if (const auto* q = expr.get_if<Expr::QualifiedColumn>()) {
    auto idx = map.resolve_qualified(q->table, q->column);
    return idx ? map.collation(*idx) : kNoCollation;
  }
  if (const auto* cast = expr.get_if<Expr::Cast>()) {
    Collation inner = expr_implicit_collation(*cast->expr, map);
    // The interval ordering means nothing once the value is cast to another kind, so it is
    // dropped; the other codes survive a cast.
    if (inner == Collation::IntervalLength && cast->data_type.kind != ValueKind::Interval) return kNoCollation;
    return inner;
  }
  return kNoCollation;
}

Collation expr_collation(const Expr& expr, const ColumnMap& map) noexcept {
  Collation c = expr_explicit_collation(expr);
  return c != kNoCollation ? c : expr_implicit_collation(expr, map);
}

Collation comparison_collation(const Expr& left, const Expr& right, const ColumnMap& map) noexcept {
  return comparison_collation(left, map, right, map);
}

Collation comparison_collation(const Expr& left, const ColumnMap& left_map, const Expr& right,
                               const ColumnMap& right_map) noexcept {
  // An explicit COLLATE on the right outranks a declared collation on the left: with a NOCASE
  // column a, the comparison a = b COLLATE RTRIM runs under RTRIM.
  Collation c = expr_explicit_collation(left);
  if (c == kNoCollation) c = expr_explicit_collation(right);
  if (c == kNoCollation) {
    // Without NOCASE or RTRIM columns only a bound node can carry a code.
    if (!left_map.has_text_collation() && !right_map.has_text_collation() && !bound_with_code(left) &&
        !bound_with_code(right)) {
      return kNoCollation;
    }
    // Any code of the left operand's own, BINARY included, ends the search.
    c = expr_implicit_collation(left, left_map);
    if (c == kNoCollation) c = expr_implicit_collation(right, right_map);
  }
  // A BINARY code found above becomes kNoCollation, so a BINARY column on the left of a NOCASE
  // column compares without folding.
  return is_text_collation(c) ? c : kNoCollation;
}

Collation binary_op_collation(BinaryOpKind op, const Expr& left, const Expr& right, const ColumnMap& map) noexcept {
  return is_comparison_op(op) ? comparison_collation(left, right, map) : kNoCollation;
}

SqlResult<Value> eval_binary_with_collation(const Value& left, BinaryOpKind op, const Value& right,
                                            Collation collation, const core::CancelToken* cancel) {
  // Both values must be TEXT; a NULL on either side therefore falls through to eval_binary_op.
  if (is_text_collation(collation) && left.is(ValueKind::Text) && right.is(ValueKind::Text)) {
    if (is_comparison_op(op)) {
      return Value::boolean(ordering_satisfies(compare_text_collated(collation, left.as_text(), right.as_text()), op));
    }
  }
  return eval_binary_op(left, op, right, cancel);
}

SqlResult<bool> eval_equality_with_collation(const Value& left, const Value& right, Collation collation) {
  if (is_text_collation(collation) && left.is(ValueKind::Text) && right.is(ValueKind::Text)) {
    return compare_text_collated(collation, left.as_text(), right.as_text()) == 0;
  }
  auto r = eval_binary_op(left, BinaryOpKind::Eq, right, nullptr);
  if (!r) return sql_fail(std::move(r.error()));
  // A NULL or other non-boolean outcome counts as unequal, which is how the result stays a plain
  // bool.
  return r->is(ValueKind::Boolean) && r->as_boolean();
}

}  // namespace quorvel::sql
