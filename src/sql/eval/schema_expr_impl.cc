/*
 * Wraps a parsed expression tree as a stored expression that can be examined without a row and
 * evaluated against rows. Examination goes through one shared child visitor or direct matches on
 * the tree, to find column references, recognise simple integer arithmetic and prove that
 * evaluation cannot fail. Evaluation compiles the tree for the column map of the row context and
 * keeps the result in an atomic slot, so that later rows with the same map id skip the compile.
 * The tree itself stays unbound, which is why one object can serve several row shapes in turn.
 */
#include "sql/eval/schema_expr_impl.h"

#include <algorithm>
#include <atomic>
#include <initializer_list>
#include <memory>
#include <optional>
#include <span>
#include <utility>

#include "sql/catalog/stored_expr.h"
#include "sql/eval/eval.h"
#include "sql/eval/functions.h"
#include "sql/values/eval_context.h"
#include "sql/values/schema_objects.h"

namespace quorvel::sql {

namespace {

// Calls f on each direct child expression, subqueries excluded.
template <class F>
void for_each_child(const Expr& e, F&& f) {
  // Optional children, such as the operand of a CASE or the filter of a function, are empty boxes
  // when absent and are passed over.
  auto one = [&](const Box<Expr>& b) {
    if (b) f(*b);
  };
  auto all = [&](const std::vector<Expr>& v) {
    for (const Expr& x : v) f(x);
  };
  // Literals and columns match no branch and yield nothing. A new node kind with children needs a
  // branch here, or the walks below silently miss what lies under it.
  std::visit(
      [&](const auto& n) {
        using T = std::decay_t<decltype(n)>;
        if constexpr (std::is_same_v<T, Expr::BinaryOp> || std::is_same_v<T, Expr::IsDistinctFrom>) {
          one(n.left);
          one(n.right);
        } else if constexpr (std::is_same_v<T, Expr::UnaryOp> || std::is_same_v<T, Expr::IsNull> ||
                             std::is_same_v<T, Expr::IsNotNull> || std::is_same_v<T, Expr::Cast> ||
                             std::is_same_v<T, Expr::Collate> || std::is_same_v<T, Expr::InSet> ||
                             std::is_same_v<T, Expr::InSubquery>) {
          // For IN over a set or a subquery this is the left operand; the right side is not
          // visited.
          one(n.expr);
        } else if constexpr (std::is_same_v<T, Expr::Function>) {
          all(n.args);
          one(n.filter);
        } else if constexpr (std::is_same_v<T, Expr::WindowFunction> || std::is_same_v<T, Expr::Coalesce>) {
          all(n.args);
        } else if constexpr (std::is_same_v<T, Expr::ArrayLiteral>) {
          all(n.elements);
        } else if constexpr (std::is_same_v<T, Expr::InList>) {
          one(n.expr);
          all(n.list);
        } else if constexpr (std::is_same_v<T, Expr::Between>) {
          one(n.expr);
          one(n.low);
          one(n.high);
        } else if constexpr (std::is_same_v<T, Expr::Like>) {
          one(n.expr);
          one(n.pattern);
          one(n.escape);
        } else if constexpr (std::is_same_v<T, Expr::Case>) {
          one(n.operand);
          for (const auto& [when, then] : n.conditions) {
            f(when);
            f(then);
          }
          one(n.else_result);
        } else if constexpr (std::is_same_v<T, Expr::Quantified>) {
          one(n.left);
          if (n.right.kind == QuantifiedOperand::Kind::Array) one(n.right.array);
        }
      },
      e.node);
}

// Once one is found, the remaining siblings are no longer descended into, though the loop over
// them still runs.
bool has_bound_column(const Expr& e) {
  if (e.is<Expr::BoundColumn>() || e.is<Expr::InputRef>()) return true;
  bool found = false;
  for_each_child(e, [&](const Expr& c) { found = found || has_bound_column(c); });
  return found;
}

// References are appended in tree order and duplicates stay: a + a yields two entries.
void collect_refs(const Expr& e, std::vector<ColumnRef>& out) {
  if (const auto* c = e.get_if<Expr::Column>()) out.push_back({"", c->name});
  if (const auto* q = e.get_if<Expr::QualifiedColumn>()) out.push_back({q->table, q->column});
  for_each_child(e, [&](const Expr& c) { collect_refs(c, out); });
}

// The pointer refers into the tree and is valid as long as the tree is. The table name is dropped,
// so t.a and a both give a.
const std::string* column_name(const Expr& e) {
  if (const auto* c = e.get_if<Expr::Column>()) return &c->name;
  if (const auto* q = e.get_if<Expr::QualifiedColumn>()) return &q->column;
  return nullptr;
}

// Takes a bare literal node alone: a negation or a cast around a number is another node kind and
// gives nothing.
std::optional<std::int64_t> integer_literal(const Expr& e) {
  const auto* l = e.get_if<Expr::Literal>();
  if (l == nullptr || !l->value.is(ValueKind::Integer)) return std::nullopt;
  return l->value.as_integer();
}

// The operands of `b` when one is a column and the other an INTEGER
// literal, in either order: the column's name and the literal.
std::optional<std::pair<const std::string*, std::int64_t>> column_and_literal(const Expr::BinaryOp& b) {
  // Both orders are tried, so a * 3 and 3 * a both give (a, 3). Both operands must be present.
  for (auto [col, lit] : {std::pair{b.left.get(), b.right.get()}, std::pair{b.right.get(), b.left.get()}}) {
    const std::string* name = column_name(*col);
    const auto k = integer_literal(*lit);
    if (name != nullptr && k) return std::pair{name, *k};
  }
  return std::nullopt;
}

// column × literal or literal × column.
bool scaled(const Expr& e, ArithmeticShape& s) {
  const auto* b = e.get_if<Expr::BinaryOp>();
  if (b == nullptr || b->op != BinaryOpKind::Mul) return false;
  const auto operands = column_and_literal(*b);
  if (!operands) return false;
  // Nothing is written to s before the match is certain, so after a false the caller can go on to
  // try other shapes with it.
  s.kind = ArithmeticShape::Kind::Scaled;
  s.column1 = *operands->first;
  s.multiplier = operands->second;
  return true;
}

// See `infallible_kind`; NULL stands for an operand that is
// always NULL, which every operator taken here passes on as NULL. Only what
// the evaluator computes without any error path is taken: column values,
// literals, UPPER and LOWER of a text, `||` of texts and integers, and `+`,
// `-` and `*` where one side is DOUBLE (INTEGER arithmetic can overflow).
std::optional<ValueKind> infallible_kind_of(const Expr& e, const ColumnMap& columns, std::span<const DataType> types) {
  if (const auto* l = e.get_if<Expr::Literal>()) return l->value.kind();
  if (e.is<Expr::Column>() || e.is<Expr::QualifiedColumn>()) {
    // A column that does not resolve, or has no entry in types, proves nothing.
    const auto at = referenced_column(e, columns);
    if (!at || *at >= types.size()) return std::nullopt;
    return types[*at].kind;
  }
  // COLLATE affects comparison and leaves the value's kind alone, so the operand decides.
  if (const auto* c = e.get_if<Expr::Collate>()) return c->expr ? infallible_kind_of(*c->expr, columns, types) : std::nullopt;
  auto one_of = [](std::optional<ValueKind> k, std::initializer_list<ValueKind> kinds) {
    return k && (*k == ValueKind::Null || std::find(kinds.begin(), kinds.end(), *k) != kinds.end());
  };
  if (const auto* f = e.get_if<Expr::Function>()) {
    // A call with DISTINCT, a filter or another argument count is turned down instead of being
    // assumed to evaluate.
    if (f->distinct || f->filter || f->args.size() != 1) return std::nullopt;
    const FunctionId id = find_scalar_function(ascii_uppercase(f->name));
    if (id != FunctionId::Upper && id != FunctionId::Lower) return std::nullopt;
    if (!one_of(infallible_kind_of(f->args[0], columns, types), {ValueKind::Text})) return std::nullopt;
    // UPPER of a NULL literal also answers Text, since the kind speaks of non-NULL results and
    // there are none.
    return ValueKind::Text;
  }
  const auto* b = e.get_if<Expr::BinaryOp>();
  if (b == nullptr || !b->left || !b->right) return std::nullopt;
  const auto left = infallible_kind_of(*b->left, columns, types);
  const auto right = infallible_kind_of(*b->right, columns, types);
  switch (b->op) {
    case BinaryOpKind::Concat:
      if (!one_of(left, {ValueKind::Text, ValueKind::Integer}) || !one_of(right, {ValueKind::Text, ValueKind::Integer}))
        return std::nullopt;
      return ValueKind::Text;
    case BinaryOpKind::Add:
    case BinaryOpKind::Sub:
    case BinaryOpKind::Mul:
      if (!one_of(left, {ValueKind::Integer, ValueKind::Real}) || !one_of(right, {ValueKind::Integer, ValueKind::Real}))
        return std::nullopt;
      // One side must surely be Real. For a DOUBLE r, r * 2 gives Real; for an INTEGER i, i * 2
      // may overflow and gives nothing, and NULL + i is turned down by the same test.
      if (*left != ValueKind::Real && *right != ValueKind::Real) return std::nullopt;
      return ValueKind::Real;
    default: return std::nullopt;
  }
}

// The tree is fixed after construction. Just the cached compiled form changes, under const calls,
// and it is replaced as a whole through the atomic pointer.
class ParsedSchemaExpr final : public SchemaExpr {
 public:
  explicit ParsedSchemaExpr(Expr expr) : expr_(std::move(expr)) {}

  bool contains_bound_column() const override { return has_bound_column(expr_); }
  void collect_column_refs(std::vector<ColumnRef>& out) const override { collect_refs(expr_, out); }

  // Matches a * 2 as Scaled, a * 2 + 5 as ScaledPlus with multiplier 2 and addend 5, a + 5 as
  // ScaledPlus with multiplier 1, and a + b as Sum. Any other tree gives a default-constructed
  // shape.
  ArithmeticShape arithmetic_shape() const override {
    ArithmeticShape s;
    if (scaled(expr_, s)) return s;
    const auto* b = expr_.get_if<Expr::BinaryOp>();
    if (b == nullptr || b->op != BinaryOpKind::Add) return {};
    // The literal has to stand on the right in this form: 5 + a * 2 matches neither this nor the
    // later tests and gives the default shape.
    if (const auto a = integer_literal(*b->right); a && scaled(*b->left, s)) {
      s.kind = ArithmeticShape::Kind::ScaledPlus;
      s.addend = *a;
      return s;
    }
    // column + literal and literal + column: the column scaled by 1.
    if (const auto operands = column_and_literal(*b)) {
      s.kind = ArithmeticShape::Kind::ScaledPlus;
      s.column1 = *operands->first;
      s.multiplier = 1;
      s.addend = operands->second;
      return s;
    }
    const std::string* c1 = column_name(*b->left);
    const std::string* c2 = column_name(*b->right);
    if (c1 != nullptr && c2 != nullptr) {
      s.kind = ArithmeticShape::Kind::Sum;
      s.column1 = *c1;
      s.column2 = *c2;
      return s;
    }
    return {};
  }

  const Expr& expr() const noexcept { return expr_; }

  SqlResult<Value> eval(const EvalContext& ctx) const override {
    // A context without columns uses the shared empty map, whose id is cached like that of any
    // other map.
    const ColumnMap& map = ctx.columns != nullptr ? *ctx.columns : ColumnMap::empty();
    // Holding a shared pointer keeps this compiled form alive through the evaluation, even if
    // another thread replaces the slot meanwhile.
    std::shared_ptr<const Bound> b = bound_.load(std::memory_order_acquire);
    if (!b || b->map_id != map.id()) {
      // Two threads may compile at the same time; each evaluates its own result and the later
      // store stays. One form is kept, so calls that alternate between two maps compile on every
      // call.
      b = std::make_shared<const Bound>(Bound{map.id(), CompiledExpr::compile(expr_, map)});
      bound_.store(b, std::memory_order_release);
    }
    return b->compiled.eval(ctx);
  }

 private:
  struct Bound {
    std::uint64_t map_id;
    CompiledExpr compiled;
  };
  Expr expr_;
  // The form bound to the row shape seen last.
  mutable std::atomic<std::shared_ptr<const Bound>> bound_;
};

}  // namespace

// Takes over the tree and compiles nothing yet; that waits for the first evaluation.
SqlResult<SchemaExprPtr> make_schema_expr(Expr&& expr) {
  return SchemaExprPtr(std::make_shared<const ParsedSchemaExpr>(std::move(expr)));
}

std::optional<ValueKind> infallible_kind(const SchemaExpr& expr, const ColumnMap& columns,
                                         std::span<const DataType> types) {
  const auto* parsed = dynamic_cast<const ParsedSchemaExpr*>(&expr);
  if (parsed == nullptr) return std::nullopt;
  return infallible_kind_of(parsed->expr(), columns, types);
}

void register_eval_support() noexcept { register_schema_expr_factory(&make_schema_expr); }

}  // namespace quorvel::sql
