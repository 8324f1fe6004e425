/*
 * Chooses between a point lookup, a key range, a key prefix and a full scan by matching the AND
 * terms of a WHERE against the primary key, in that order, and returns the first that fits. Each
 * term is reduced to column, operator and constant; for lookups and ranges the constant is then
 * coerced to the column's type. What cannot be folded or coerced yields none instead of an error,
 * which makes the path inexact or moves planning on to a weaker one. Lookups and ranges carry an
 * exact flag, set only when their keys account for the whole WHERE.
 */
#include "sql/exec/planner.h"

#include "sql/parser/placement.h"

#include <cmath>
#include <limits>

#include "sql/eval/eval_state.h"
#include "sql/exec/pipeline_eval.h"
#include "sql/values/key_encoding.h"

namespace quorvel::sql {

namespace {

bool is_comparison(BinaryOpKind op) noexcept {
  return op == BinaryOpKind::Eq || op == BinaryOpKind::Lt || op == BinaryOpKind::Gt || op == BinaryOpKind::LtEq ||
         op == BinaryOpKind::GtEq;
}
bool is_range(BinaryOpKind op) noexcept { return is_comparison(op) && op != BinaryOpKind::Eq; }
bool is_lower(BinaryOpKind op) noexcept { return op == BinaryOpKind::Gt || op == BinaryOpKind::GtEq; }

}  // namespace

BinaryOpKind flip_comparison(BinaryOpKind op) noexcept {
  switch (op) {
    case BinaryOpKind::Lt: return BinaryOpKind::Gt;
    case BinaryOpKind::Gt: return BinaryOpKind::Lt;
    case BinaryOpKind::LtEq: return BinaryOpKind::GtEq;
    case BinaryOpKind::GtEq: return BinaryOpKind::LtEq;
    default: return op;
  }
}

namespace {

// The column name of a plain or qualified reference (qualifier ignored).
const std::string* column_ref_name(const Expr& e) noexcept {
  if (auto* c = e.get_if<Expr::Column>()) return &c->name;
  if (auto* q = e.get_if<Expr::QualifiedColumn>()) return &q->column;
  return nullptr;
}

}  // namespace

// The qualifier plays no part in the match, so the caller must know that the reference belongs to
// this table. The first column whose name matches wins.
std::optional<std::size_t> table_column_of(const TableSchema& t, const Expr& e) {
  const std::string* name = column_ref_name(e);
  if (!name) return std::nullopt;
  const auto& cols = t.columns();
  for (std::size_t i = 0; i < cols.size(); ++i) {
    if (ascii_eq_ignore_case(cols[i].name, *name)) return i;
  }
  return std::nullopt;
}

namespace {

struct ColumnConstraint {
  Value value;
  std::size_t column = 0;
  BinaryOpKind op = BinaryOpKind::Eq;
};

// Brings a comparison into the form column, operator, constant, so `5 < id` comes back as `id >
// 5`. The left side is tried as the column first, then the right. A comparison of two columns
// folds on neither side and gives none.
std::optional<ColumnConstraint> extract_key_constraint(const TableSchema& t, const Expr& term,
                                                       std::span<const Value> params) {
  auto* b = term.get_if<Expr::BinaryOp>();
  if (!b || !is_comparison(b->op)) return std::nullopt;
  if (column_ref_name(*b->left)) {
    if (auto v = fold_key_constant(*b->right, params)) {
      auto col = table_column_of(t, *b->left);
      if (!col) return std::nullopt;
      return ColumnConstraint{std::move(*v), *col, b->op};
    }
  }
  if (column_ref_name(*b->right)) {
    if (auto v = fold_key_constant(*b->left, params)) {
      auto col = table_column_of(t, *b->right);
      if (!col) return std::nullopt;
      return ColumnConstraint{std::move(*v), *col, flip_comparison(b->op)};
    }
  }
  return std::nullopt;
}

// Non-negated BETWEENs over a table column with folding bounds, walking the AND tree.
void collect_between_bounds(const TableSchema& t, const Expr& e, std::span<const Value> params,
                            std::vector<ColumnConstraint>& out) {
  // Only AND is descended: a BETWEEN under an OR need not hold for every matching row, so it must
  // not narrow the scan.
  if (auto* b = e.get_if<Expr::BinaryOp>(); b && b->op == BinaryOpKind::And) {
    collect_between_bounds(t, *b->left, params, out);
    collect_between_bounds(t, *b->right, params, out);
    return;
  }
  auto* bt = e.get_if<Expr::Between>();
  if (!bt || bt->negated) return;
  auto col = table_column_of(t, *bt->expr);
  if (!col) return;
  auto lo = fold_key_constant(*bt->low, params);
  auto hi = fold_key_constant(*bt->high, params);
  // Both bounds must fold or neither is used. `id BETWEEN 3 AND 7` adds id >= 3 and id <= 7.
  if (!lo || !hi) return;
  out.push_back({std::move(*lo), *col, BinaryOpKind::GtEq});
  out.push_back({std::move(*hi), *col, BinaryOpKind::LtEq});
}

bool value_contains_interval(const Value& v) noexcept {
  if (v.is(ValueKind::Interval)) return true;
  if (v.is(ValueKind::Array)) {
    for (const Value& e : v.as_array()) {
      if (value_contains_interval(e)) return true;
    }
  }
  return false;
}

// 2^63 is exact as a double while the largest i64 is not, so the range checks compare against this
// value and exclude it at the top end.
constexpr double kTwo63 = 9223372036854775808.0;

// Smallest i64 >= r (strict: > r); none when no i64 qualifies.
std::optional<std::int64_t> smallest_int_at_least(double r, bool strict) {
  if (r < -kTwo63) return std::numeric_limits<std::int64_t>::min();
  // Strict turns 2.0 into 3 and non-strict leaves it at 2, while 2.5 becomes 3 either way.
  const double c = strict ? std::floor(r) + 1.0 : std::ceil(r);
  // This has to precede the cast below, because converting a double outside the i64 range is
  // undefined in C++.
  if (c >= kTwo63) return std::nullopt;
  if (c < -kTwo63) return std::numeric_limits<std::int64_t>::min();
  return static_cast<std::int64_t>(c);
}

// The two zeros compare equal as numbers, so a bound at zero picks the sign that keeps them
// together, taking -0.0 to sort before 0.0: `< 0` and `>= 0` use -0.0, `> 0` and `<= 0` use 0.0.
// Equality with zero gives none, since one key cannot stand for both, and NaN gives none for every
// operator.
std::optional<KeyBound> real_key(BinaryOpKind op, double r) {
  if (std::isnan(r)) return std::nullopt;
  if (r != 0.0) return KeyBound{op, Value::real(r)};
  switch (op) {
    case BinaryOpKind::Lt: return KeyBound{op, Value::real(-0.0)};
    case BinaryOpKind::Gt: return KeyBound{op, Value::real(0.0)};
    case BinaryOpKind::LtEq: return KeyBound{op, Value::real(0.0)};
    case BinaryOpKind::GtEq: return KeyBound{op, Value::real(-0.0)};
    default: return std::nullopt;
  }
}

// The collation counts only where it fits the column type: NoCase and Rtrim on text,
// IntervalLength on intervals. Any other pairing reports Binary, meaning the key holds the value
// unchanged.
Collation key_normalization(const ColumnSpec& c) noexcept {
  const bool folded = c.key_collation == Collation::NoCase || c.key_collation == Collation::Rtrim;
  if (c.data_type.kind == ValueKind::Text && folded) {
    return c.key_collation;
  }
  if (c.data_type.kind == ValueKind::Interval && c.key_collation == Collation::IntervalLength) return c.key_collation;
  return Collation::Binary;
}

bool is_prefix_type(ValueKind k) noexcept {
  switch (k) {
    case ValueKind::Integer:
    case ValueKind::Text:
    case ValueKind::Blob:
    case ValueKind::Boolean:
    case ValueKind::Time:
    case ValueKind::Date:
    case ValueKind::Timestamp: return true;
    default: return false;
  }
}

bool is_literal_or_param(const Expr& e) noexcept { return e.is<Expr::Literal>() || e.is<Expr::Parameter>(); }

// The term is literally column = literal-or-parameter, in either order.
bool is_plain_equality(const Expr& term) noexcept {
  // Narrower than fold_key_constant, which also accepts a CAST; the key-prefix search relies on
  // this difference to leave CAST terms out.
  auto* b = term.get_if<Expr::BinaryOp>();
  if (!b || b->op != BinaryOpKind::Eq) return false;
  return (column_ref_name(*b->left) && is_literal_or_param(*b->right)) ||
         (column_ref_name(*b->right) && is_literal_or_param(*b->left));
}

}  // namespace

std::vector<const Expr*> split_conjuncts(const Expr& e) {
  std::vector<const Expr*> out;
  std::vector<const Expr*> stack{&e};
  while (!stack.empty()) {
    const Expr* x = stack.back();
    stack.pop_back();
    if (auto* b = x->get_if<Expr::BinaryOp>(); b && b->op == BinaryOpKind::And) {
      // The right side is pushed first so that the left is popped first: `a AND (b AND c)` comes
      // out as a, b, c. The returned pointers refer into the caller's tree, which must outlive
      // them.
      stack.push_back(b->right.get());
      stack.push_back(b->left.get());
      continue;
    }
    out.push_back(x);
  }
  return out;
}

// The returned operator can differ from the one passed in, so callers must use the pair as a
// whole. NULL gives none, as does a value that is an interval or an array containing one.
std::optional<KeyBound> check_key_constant_type(DataType type, BinaryOpKind op, const Value& v) {
  if (v.is_null() || value_contains_interval(v)) return std::nullopt;
  if (type.kind == ValueKind::Integer) {
    if (v.is(ValueKind::Integer)) return KeyBound{op, v};
    if (!v.is(ValueKind::Real) || !std::isfinite(v.as_real())) return std::nullopt;
    const double r = v.as_real();
    if (op == BinaryOpKind::Eq) {
      // The range test comes before the cast, which would be undefined for a value outside i64. A
      // fraction is caught after it: 2.5 casts to 2, which no longer equals 2.5.
      if (r < -kTwo63 || r >= kTwo63) return std::nullopt;
      const auto n = static_cast<std::int64_t>(r);
      if (static_cast<double>(n) != r) return std::nullopt;
      // The REAL must name exactly one integer.
      if (n != std::numeric_limits<std::int64_t>::min() && static_cast<double>(n - 1) == r) return std::nullopt;
      // For example, 9007199254740992.0 is refused because the integer 9007199254740993 converts
      // to the same double. The comparison with the limit keeps n + 1 from overflowing.
      if (n != std::numeric_limits<std::int64_t>::max() && static_cast<double>(n + 1) == r) return std::nullopt;
      return KeyBound{op, Value::integer(n)};
    }
    switch (op) {
      // Rounding up keeps these operators as they are: `id < 2.5` becomes `id < 3`, and `id >=
      // 2.5` becomes `id >= 3`.
      case BinaryOpKind::Lt:
      case BinaryOpKind::GtEq: {
        auto c = smallest_int_at_least(r, false);
        if (!c) return std::nullopt;
        return KeyBound{op, Value::integer(*c)};
      }
      // These two swap strictness as they move to the next integer: `id > 2.5` becomes `id >= 3`,
      // and `id <= 2.0` becomes `id < 3`.
      case BinaryOpKind::Gt:
      case BinaryOpKind::LtEq: {
        auto c = smallest_int_at_least(r, true);
        if (!c) return std::nullopt;
        return KeyBound{op == BinaryOpKind::Gt ? BinaryOpKind::GtEq : BinaryOpKind::Lt, Value::integer(*c)};
      }
      default: return std::nullopt;
    }
  }
  if (type.kind == ValueKind::Real) {
    if (v.is(ValueKind::Integer)) return real_key(op, static_cast<double>(v.as_integer()));
    if (v.is(ValueKind::Real)) return real_key(op, v.as_real());
    return std::nullopt;
  }
  // Other types get no conversion; both the full data type and the kind must agree with the
  // column.
  if (!(value_data_type(v) == type) || v.kind() != type.kind) return std::nullopt;
  return KeyBound{op, v};
}

std::optional<Value> fold_key_constant(const Expr& e, std::span<const Value> params) {
  if (auto* l = e.get_if<Expr::Literal>()) return l->value;
  if (auto* p = e.get_if<Expr::Parameter>()) {
    // An empty span means the caller passed no parameters, so those of the running statement are
    // used. Indexes count from 1, and one that is zero or past the end folds to none.
    if (params.empty()) params = statement_parameters();
    if (p->index == 0 || p->index > params.size()) return std::nullopt;
    return params[p->index - 1];
  }
  if (auto* c = e.get_if<Expr::Cast>()) {
    // Only a CAST directly around a literal or parameter is evaluated, so a nested CAST does not
    // fold. A failing conversion gives none, not an error.
    if (!is_literal_or_param(*c->expr)) return std::nullopt;
    RowEvalEnv env;
    env.params = params;
    auto v = eval_constant(e, env);
    if (!v) return std::nullopt;
    return std::move(*v);
  }
  return std::nullopt;
}

bool column_is_plainly_keyed(const ColumnSpec& c) noexcept { return key_normalization(c) == Collation::Binary; }

AccessPath plan_access_path(const TableSchema& table, const Expr* where, bool /*allow_inverted*/,
                            std::span<const Value> params) {
  if (where == nullptr) return {AccessPath::FullScan{}};
  const auto terms = split_conjuncts(*where);
  // Runs parallel to `terms`: entry i belongs to term i and is empty when that term is no usable
  // comparison. The exactness checks and the prefix search depend on the shared index.
  std::vector<std::optional<ColumnConstraint>> cons;
  cons.reserve(terms.size());
  for (const Expr* t : terms) cons.push_back(extract_key_constraint(table, *t, params));

  const auto& cols = table.columns();
  const auto& pk = table.primary_key();
  auto pk_slot = [&pk](std::size_t col) -> std::optional<std::size_t> {
    for (std::size_t i = 0; i < pk.size(); ++i) {
      if (pk[i] == col) return i;
    }
    return std::nullopt;
  };
  // A table without a primary key starts out false, which rules out both the lookup and the range.
  bool all_plain = !pk.empty();
  for (std::uint16_t c : pk) all_plain = all_plain && c < cols.size() && column_is_plainly_keyed(cols[c]);

  // Point lookup: every primary-key column fixed by "=".
  if (all_plain) {
    std::vector<std::optional<Value>> slots(pk.size());
    for (const auto& c : cons) {
      if (!c || c->op != BinaryOpKind::Eq) continue;
      auto s = pk_slot(c->column);
      if (!s) continue;
      auto k = check_key_constant_type(cols[c->column].data_type, BinaryOpKind::Eq, c->value);
      // A later equality on the same column overwrites the earlier one, and one that cannot be
      // coerced empties the slot again. `id = 1 AND id = 2` looks up 2; having two terms for one
      // key column, it is marked inexact.
      slots[*s] = k ? std::optional<Value>(std::move(k->second)) : std::nullopt;
    }
    bool full = true;
    for (const auto& s : slots) full = full && s.has_value();
    if (full) {
      AccessPath::PkLookup p;
      for (auto& s : slots) p.values.push_back(std::move(*s));
      // With key (a, b), `a = 1 AND b = 2` is exact; adding `AND c = 3` makes three terms for two
      // key columns, so it is not.
      p.exact = terms.size() == pk.size();
      for (const auto& c : cons) p.exact = p.exact && c && c->op == BinaryOpKind::Eq && pk_slot(c->column);
      return {std::move(p)};
    }
  }

  // Range over a single-column primary key.
  if (pk.size() == 1 && all_plain) {
    const std::size_t pkc = pk[0];
    std::vector<ColumnConstraint> ranges;
    for (const auto& c : cons) {
      if (c && is_range(c->op)) ranges.push_back(*c);
    }
    // BETWEEN terms are absent from `cons`, which holds plain comparisons only, so they are
    // gathered from the tree separately.
    collect_between_bounds(table, *where, params, ranges);
    bool exact = true;
    for (std::size_t i = 0; i < terms.size(); ++i) {
      bool consumed = cons[i] && is_range(cons[i]->op) && cons[i]->column == pkc;
      if (!consumed) {
        if (auto* bt = terms[i]->get_if<Expr::Between>(); bt && !bt->negated) {
          auto col = table_column_of(table, *bt->expr);
          consumed = col && *col == pkc && fold_key_constant(*bt->low, params) && fold_key_constant(*bt->high, params);
        }
      }
      exact = exact && consumed;
    }
    AccessPath::PkRange r;
    bool usable = false;
    bool failed = false;
    for (const auto& c : ranges) {
      if (c.column != pkc) continue;
      auto k = check_key_constant_type(cols[pkc].data_type, c.op, c.value);
      if (!k) {
        // One bound that cannot be coerced gives up the whole range instead of being skipped, so
        // `id > 5 AND id < NULL` ends as a full scan.
        failed = true;
        break;
      }
      usable = true;
      // Only lower bounds move the start, and the greatest encoding wins: `id > 3 AND id >= 7`
      // starts at the key of 7. The start does not record strictness; that stays in `bounds`,
      // which receives every bound, upper ones included.
      if (is_lower(k->first)) {
        ByteBuffer enc;
        encode_key_value(k->second, enc);
        if (r.start_key.empty() || enc > r.start_key) r.start_key = std::move(enc);
      }
      r.bounds.push_back(std::move(*k));
    }
    if (usable && !failed) {
      r.exact = exact;
      return {std::move(r)};
    }
  }

  // Primary-key prefix of literal equalities.
  std::optional<AccessPath::PkPrefix> prefix;
  if (pk.size() > 1) {
    AccessPath::PkPrefix p;
    // Key columns are taken in key order and the walk stops at the first without a usable
    // equality. With key (a, b, c), `a = 1 AND c = 3` gives a prefix of a alone.
    for (std::size_t i = 0; i < pk.size(); ++i) {
      const std::size_t col = pk[i];
      bool repeated = false;
      for (std::size_t j = 0; j < i; ++j) repeated = repeated || pk[j] == col;
      if (repeated) break;
      const ColumnConstraint* found = nullptr;
      for (std::size_t t = 0; t < terms.size(); ++t) {
        if (cons[t] && cons[t]->op == BinaryOpKind::Eq && cons[t]->column == col && is_plain_equality(*terms[t])) {
          found = &*cons[t];
          break;
        }
      }
      if (!found) break;
      const ColumnSpec& cs = cols[col];
      // No coercion happens here: a REAL constant against an INTEGER column ends the prefix, even
      // when it is a whole number.
      if (found->value.kind() != cs.data_type.kind || !is_prefix_type(cs.data_type.kind)) break;
      if (cs.data_type.kind == ValueKind::Text && key_normalization(cs) != Collation::Binary) break;
      encode_key_value(found->value, p.prefix_key);
      p.values.push_back(found->value);
    }
    // An empty prefix narrows nothing, and one covering the full key is not a prefix; both leave
    // the full scan.
    if (!p.values.empty() && p.values.size() < pk.size()) prefix = std::move(p);
  }
  if (prefix) return {std::move(*prefix)};
  return {AccessPath::FullScan{}};
}

}  // namespace quorvel::sql
