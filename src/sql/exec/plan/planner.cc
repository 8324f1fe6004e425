/*
 * Chooses how a table is read for a WHERE clause. The clause is split at its ANDs, and each term
 * of the form column-compares-constant becomes a constraint whose constant is folded and coerced
 * to the column's key form. plan_access_path matches those constraints against the primary key and
 * the indexes and returns the first or best path found, falling back to a full scan. A term is
 * left out of the keys whenever its value has no exact key form, so the planner declines rather
 * than risk skipping a matching row. The earlier part decides which expressions keep one value for
 * a whole scan, with a memo for repeated questions.
 */
#include "sql/exec/plan/planner.h"

#include <algorithm>
#include <bit>
#include <cmath>
#include <limits>

#include "page/page.h"
#include "sql/catalog/internal_names.h"
#include "sql/catalog/stored_expr.h"
#include "sql/eval/collation.h"
#include "sql/eval/eval.h"
#include "sql/eval/eval_state.h"
#include "sql/eval/operators.h"
#include "sql/exec/plan/scan_constant_memo.h"
#include "sql/exec/scan/pipeline_eval.h"
#include "sql/exec/scan/pipeline_walk.h"
#include "sql/fts/index_entries.h"
#include "sql/fts/values.h"
#include "sql/parser/placement.h"
#include "sql/parser/timezone_dependency.h"
#include "sql/values/key_encoding.h"
#include "sql/values/schema_objects.h"

namespace quorvel::sql {

namespace {

// NotEq is left out because the values it accepts form no single key or contiguous key range.
bool is_index_comparison(BinaryOpKind op) noexcept {
  return op == BinaryOpKind::Eq || op == BinaryOpKind::Lt || op == BinaryOpKind::Gt || op == BinaryOpKind::LtEq ||
         op == BinaryOpKind::GtEq;
}
bool is_range(BinaryOpKind op) noexcept { return is_index_comparison(op) && op != BinaryOpKind::Eq; }
bool is_lower(BinaryOpKind op) noexcept { return op == BinaryOpKind::Gt || op == BinaryOpKind::GtEq; }

// The column name of a plain or qualified reference (qualifier ignored).
const std::string* column_ref_name(const Expr& e) noexcept {
  if (auto* c = e.get_if<Expr::Column>()) return &c->name;
  if (auto* q = e.get_if<Expr::QualifiedColumn>()) return &q->column;
  return nullptr;
}

}  // namespace

// Swapping the sides of a comparison turns its direction round: 5 < a means a > 5. Eq, and every
// operator not listed, comes back unchanged.
BinaryOpKind flip_comparison(BinaryOpKind op) noexcept {
  switch (op) {
    case BinaryOpKind::Lt: return BinaryOpKind::Gt;
    case BinaryOpKind::Gt: return BinaryOpKind::Lt;
    case BinaryOpKind::LtEq: return BinaryOpKind::GtEq;
    case BinaryOpKind::GtEq: return BinaryOpKind::LtEq;
    default: return op;
  }
}

std::optional<std::size_t> table_column_of(const TableSchema& t, const Expr& e) {
  return referenced_column(e, t.column_map());
}

// An ambiguous name counts as no column, so a caller never builds a key for a column picked
// arbitrarily.
std::optional<std::size_t> table_column_named(const TableSchema& t, std::string_view name) {
  const auto p = t.column_map().find(name);
  if (!p || *p == ColumnMap::kAmbiguous) return std::nullopt;
  return p;
}

// ---- shared analyses ----

bool function_is_scan_stable(std::string_view upper_name, const std::vector<Expr>& args) {
  // The calls that follow the clock or the session time zone go first, since the rules below judge
  // by name alone and end by accepting whatever is left.
  if (is_time_dependent_call(upper_name, args)) return false;
  if (json_path_call_depends_on_session_tz(upper_name, args)) return false;
  // These three need a literal first argument. With no argument, or with a parameter or nested
  // call whose text cannot be read here, the call is treated as changing, even if that operand is
  // itself constant.
  if (upper_name == "DATE" || upper_name == "TIME" || upper_name == "DATETIME") {
    return !args.empty() && args[0].is<Expr::Literal>();
  }
  return true;
}

namespace {

bool json_or_unknown(const std::optional<DataType>& t) {
  return !t || t->kind == ValueKind::Json || t->kind == ValueKind::Jsonb;
}

// Whether `e` is fixed for a whole scan, given the answer for each operand
// it reads (`operand(child)`): the one rule behind the direct walk and the
// memo, which differ only in how an operand's answer is found.
template <class Operand>
bool scan_constant_node(const Expr& e, Operand&& operand) {
  auto all = [&](const std::vector<Expr>& v) {
    return std::all_of(v.begin(), v.end(), [&](const Expr& x) { return operand(x); });
  };
  return std::visit(
      [&](const auto& n) -> bool {
        using T = std::decay_t<decltype(n)>;
        // A bound column carries its value inside the node and a parameter is set for the whole
        // run, so both count as constant, unlike a plain column reference, which ends in the last
        // branch.
        if constexpr (std::is_same_v<T, Expr::Literal> || std::is_same_v<T, Expr::BoundColumn> ||
                      std::is_same_v<T, Expr::Parameter> || std::is_same_v<T, Expr::TypedNullRecord>) {
          return true;
        } else if constexpr (std::is_same_v<T, Expr::UnaryOp> || std::is_same_v<T, Expr::IsNull> ||
                             std::is_same_v<T, Expr::IsNotNull> || std::is_same_v<T, Expr::Cast> ||
                             std::is_same_v<T, Expr::Collate> || std::is_same_v<T, Expr::InSet>) {
          return operand(*n.expr);
        } else if constexpr (std::is_same_v<T, Expr::InList>) {
          return operand(*n.expr) && all(n.list);
        } else if constexpr (std::is_same_v<T, Expr::Between>) {
          return operand(*n.expr) && operand(*n.low) && operand(*n.high);
        } else if constexpr (std::is_same_v<T, Expr::IsDistinctFrom>) {
          return operand(*n.left) && operand(*n.right);
        } else if constexpr (std::is_same_v<T, Expr::Like>) {
          return operand(*n.expr) && operand(*n.pattern) && (!n.escape || operand(*n.escape));
        } else if constexpr (std::is_same_v<T, Expr::Case>) {
          if (n.operand && !operand(*n.operand)) return false;
          for (const auto& [w, t] : n.conditions) {
            if (!operand(w) || !operand(t)) return false;
          }
          return !n.else_result || operand(*n.else_result);
        } else if constexpr (std::is_same_v<T, Expr::Coalesce>) {
          return all(n.args);
        } else if constexpr (std::is_same_v<T, Expr::ArrayLiteral>) {
          return all(n.elements);
        } else if constexpr (std::is_same_v<T, Expr::Quantified>) {
          // Only the array form can be constant; a subquery operand answers false. The operator
          // must also be one of the six plain comparisons.
          if (n.right.kind != QuantifiedOperand::Kind::Array || !n.right.array) return false;
          return is_index_comparison(n.op) || n.op == BinaryOpKind::NotEq
                     ? operand(*n.left) && operand(*n.right.array)
                     : false;
        } else if constexpr (std::is_same_v<T, Expr::Function>) {
          return function_is_scan_stable(ascii_uppercase(n.name), n.args) && all(n.args);
        } else if constexpr (std::is_same_v<T, Expr::BinaryOp>) {
          if (!operand(*n.left) || !operand(*n.right)) return false;
          switch (n.op) {
            case BinaryOpKind::JsonPathExistsTz:
            case BinaryOpKind::JsonPathMatchTz: return false;
            case BinaryOpKind::JsonPathExists: return !json_path_arg_depends_on_session_tz(n.right.get());
            // This operator serves both JSON path matching and text search. Only the JSON reading
            // can depend on the session time zone, so the right side is checked when the operand
            // types allow that reading; an operand of unknown type is assumed to allow it.
            case BinaryOpKind::JsonPathMatch: {
              const auto lt = infer_expr_type(*n.left);
              const auto rt = infer_expr_type(*n.right);
              if (json_or_unknown(lt) && (!rt || rt->kind == ValueKind::Text)) {
                return !json_path_arg_depends_on_session_tz(n.right.get());
              }
              return true;
            }
            default: return true;
          }
        } else {
          // Column references, input references, COUNT(*), window calls, subqueries.
          return false;
        }
      },
      e.node);
}

}  // namespace

// Walks the tree anew at each call. Asking it about every node of a deep tree repeats the work
// below each one, which ScanConstantMemo avoids by using the same rule with remembered answers.
bool is_scan_constant_expr(const Expr& e) {
  return scan_constant_node(e, [](const Expr& c) { return is_scan_constant_expr(c); });
}

// Open addressing with linear probing, keyed by node address. The nodes must therefore stay where
// they are while the table is used, and a null pointer cannot be a key because it marks an empty
// slot. Adding a known node merges the new bits into the old ones.
void ExprFactBits::add(const Expr* e, std::uint8_t bits) {
  // Keeps the table at most half full, so the probe below always meets an empty slot and ends.
  // With 64 slots the 33rd node gives 2 * 33 = 66 > 64 and doubles the table first.
  if (2 * (used_ + 1) > slots_.size()) grow();
  for (std::size_t i = home(e);; i = (i + 1) & (slots_.size() - 1)) {
    if (slots_[i].key == e) {
      slots_[i].bits |= bits;
      return;
    }
    if (slots_[i].key == nullptr) {
      slots_[i] = Slot{e, bits};
      ++used_;
      return;
    }
  }
}

// Doubles the table, starting from 64. Sizes stay powers of two because the probe wraps with a
// mask of size - 1.
void ExprFactBits::grow() {
  std::vector<Slot> old = std::move(slots_);
  const std::size_t size = old.empty() ? 64 : old.size() * 2;
  slots_.assign(size, Slot{});
  // 64 minus the base-2 logarithm of the size: for 64 slots the shift is 58, which leaves 6 bits
  // of a 64-bit number, an index from 0 to 63.
  shift_ = 64 - static_cast<unsigned>(std::countr_zero(size));
  // Must be reset before the loop, as add counts each entry again. The old entries fill at most a
  // quarter of the new table, so these calls do not grow it once more.
  used_ = 0;
  for (const Slot& s : old) {
    if (s.key != nullptr) add(s.key, s.bits);
  }
}

// Passes itself as the operand test, so a first question about a node also notes the answers for
// the operands it visits, and later questions about those are lookups.
bool ScanConstantMemo::operator()(const Expr& e) {
  // Nodes without operands are answered at once; only the others are noted.
  if (e.is<Expr::Literal>() || e.is<Expr::Parameter>() || e.is<Expr::Column>() || e.is<Expr::QualifiedColumn>() ||
      e.is<Expr::BoundColumn>() || e.is<Expr::InputRef>()) {
    return scan_constant_node(e, *this);
  }
  // Two bits are needed because a node found not constant must differ from one not yet examined:
  // the first has kKnown alone, the second has neither.
  if (const std::uint8_t bits = known_.get(&e); bits & kKnown) return (bits & kConstant) != 0;
  const bool constant = scan_constant_node(e, *this);
  known_.add(&e, constant ? kKnown | kConstant : kKnown);
  return constant;
}

bool expr_has_parameter(const Expr& e) {
  return expr_any(e, [](const Expr& x) { return x.is<Expr::Parameter>(); });
}

// ---- constants and their coercion ----

namespace {

// One usable WHERE term, always read as `column op value` with the column on the left. The value
// is as folded, not yet coerced to the column type.
struct ColumnConstraint {
  Value value;
  std::size_t column = 0;
  BinaryOpKind op = BinaryOpKind::Eq;
};

// True when a bound value occurs anywhere in the tree, not just at its root.
bool holds_bound_value(const Expr& e) {
  return expr_any(e, [](const Expr& x) { return x.is<Expr::BoundColumn>(); });
}

// The key value of one side of `column op side`. Beside what
// `fold_key_constant` takes, a subquery run for one outer row holds that
// row's values as bound nodes, as constant over the run as a parameter: a
// bound value, and an expression over bound values and constants, is
// evaluated once. A TEXT value keys the column only where the comparison
// compares under the collation the column's keys are stored in; elsewhere
// the key would find other rows than the comparison.
std::optional<Value> fold_term_constant(const TableSchema& t, const Expr::BinaryOp& term, const Expr& side,
                                        std::size_t column, std::span<const Value> params) {
  if (auto v = fold_key_constant(side, params)) return v;
  // Without a bound value the term stays unkeyed even if it is constant: `1 + 2` is not folded by
  // fold_key_constant and is not evaluated here either.
  if (!holds_bound_value(side) || !is_scan_constant_expr(side)) return std::nullopt;
  std::optional<Value> v;
  if (auto* b = side.get_if<Expr::BoundColumn>()) {
    v = b->value;
  } else {
    RowEvalEnv env;
    // The caller's parameters win; the statement's own are used when none were passed. If
    // evaluation fails the term gives no key and the error is not reported from here.
    env.params = params.empty() ? statement_parameters() : params;
    auto r = eval_constant(side, env);
    if (!r) return std::nullopt;
    v = std::move(*r);
  }
  if (v->is(ValueKind::Text)) {
    const Collation c = comparison_collation(*term.left, *term.right, t.column_map());
    // No collation at all counts as BINARY on the comparison's side, so that it can equal the
    // BINARY that column_key_normalization returns for unfolded columns.
    if ((c == kNoCollation ? Collation::Binary : c) != column_key_normalization(t.columns()[column])) {
      return std::nullopt;
    }
  }
  return v;
}

// Turns one AND term into a constraint, or nothing if it is not a column compared with a constant.
// A NULL constant still passes here and is refused later, when the value is coerced to a key.
std::optional<ColumnConstraint> extract_key_constraint(const TableSchema& t, const Expr& term,
                                                       std::span<const Value> params) {
  auto* b = term.get_if<Expr::BinaryOp>();
  if (!b || !is_index_comparison(b->op)) return std::nullopt;
  if (column_ref_name(*b->left)) {
    auto col = table_column_of(t, *b->left);
    if (!col) return std::nullopt;
    if (auto v = fold_term_constant(t, *b, *b->right, *col, params)) {
      return ColumnConstraint{std::move(*v), *col, b->op};
    }
  }
  // Reached also when the left side is a column but the right is not constant. The operator is
  // flipped so the column reads as the left side: `10 >= a` gives a <= 10.
  if (column_ref_name(*b->right)) {
    auto col = table_column_of(t, *b->right);
    if (!col) return std::nullopt;
    if (auto v = fold_term_constant(t, *b, *b->left, *col, params)) {
      return ColumnConstraint{std::move(*v), *col, flip_comparison(b->op)};
    }
  }
  return std::nullopt;
}

// Non-negated BETWEENs over a table column with folding bounds, walking the AND tree.
void collect_between_bounds(const TableSchema& t, const Expr& e, std::span<const Value> params,
                            std::vector<ColumnConstraint>& out) {
  // Only ANDs are descended. A BETWEEN under an OR or a NOT need not hold for a matching row, so
  // it must not narrow the range.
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
  // Both ends must fold or neither is used. plan_access_path asks for the same two folds when it
  // decides whether a BETWEEN term is fully covered by the range.
  if (!lo || !hi) return;
  out.push_back({std::move(*lo), *col, BinaryOpKind::GtEq});
  out.push_back({std::move(*hi), *col, BinaryOpKind::LtEq});
}

// 2 to the 63rd, one more than the largest 64-bit integer and exact as a double; its negative is
// exactly the smallest integer. Range tests are therefore `>= kTwo63` above but `< -kTwo63` below.
constexpr double kTwo63 = 9223372036854775808.0;

// Smallest i64 >= r (strict: > r); none when no i64 qualifies.
std::optional<std::int64_t> smallest_int_at_least(double r, bool strict) {
  if (r < -kTwo63) return std::numeric_limits<std::int64_t>::min();
  const double c = strict ? std::floor(r) + 1.0 : std::ceil(r);
  // Converting a double outside the integer range is undefined behaviour in C++, so such values
  // must be turned away before the cast.
  if (c >= kTwo63) return std::nullopt;
  if (c < -kTwo63) return std::numeric_limits<std::int64_t>::min();
  return static_cast<std::int64_t>(c);
}

// The REAL bound for an operator. NaN gives no bound, and every value but zero is used as it is.
std::optional<KeyBound> real_key(BinaryOpKind op, double r) {
  if (std::isnan(r)) return std::nullopt;
  // Past this line the value is a zero. Negative and positive zero are equal as numbers, so each
  // bound picks the sign that puts both on the same side: < and >= take -0.0, > and <= take 0.0.
  // Equality with zero has no single key and is declined.
  if (r != 0.0) return KeyBound{op, Value::real(r)};
  switch (op) {
    case BinaryOpKind::Lt: return KeyBound{op, Value::real(-0.0)};
    case BinaryOpKind::Gt: return KeyBound{op, Value::real(0.0)};
    case BinaryOpKind::LtEq: return KeyBound{op, Value::real(0.0)};
    case BinaryOpKind::GtEq: return KeyBound{op, Value::real(-0.0)};
    default: return std::nullopt;
  }
}

// Types whose values may form part of a primary-key prefix. REAL is not among them, so a REAL
// column can take part in a lookup of the whole key but ends a prefix.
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
  // Stricter than extract_key_constraint, which also accepts casts, function calls and bound
  // values. The primary-key prefix is built from terms of this plain form only.
  auto* b = term.get_if<Expr::BinaryOp>();
  if (!b || b->op != BinaryOpKind::Eq) return false;
  return (column_ref_name(*b->left) && is_literal_or_param(*b->right)) ||
         (column_ref_name(*b->right) && is_literal_or_param(*b->left));
}

// Column types whose stored keys compare exactly as `=` compares their values.
bool is_in_list_key_type(ValueKind k) noexcept { return k == ValueKind::Real || is_prefix_type(k); }

// A non-negated IN list over a table column, its items folded and coerced to
// the column type, NULLs left out (they never match). Only lists whose every
// item keys the column exactly are kept: a row's key then equals one of the
// values exactly when the IN term is true for it.
struct InListTerm {
  std::size_t term = 0;
  std::size_t column = 0;
  std::vector<Value> values;
};

std::vector<InListTerm> extract_in_list_terms(const TableSchema& t, const std::vector<const Expr*>& terms,
                                              std::span<const Value> params) {
  std::vector<InListTerm> out;
  for (std::size_t i = 0; i < terms.size(); ++i) {
    auto* in = terms[i]->get_if<Expr::InList>();
    if (!in || in->negated || in->list.empty()) continue;
    auto col = table_column_of(t, *in->expr);
    if (!col) continue;
    const ColumnSpec& cs = t.columns()[*col];
    // Folded TEXT and length-ordered INTERVAL keys would match other rows than the IN term does,
    // so lists over such columns are not turned into keys.
    if (!column_is_plainly_keyed(cs) || !is_in_list_key_type(cs.data_type.kind)) continue;
    InListTerm term{i, *col, {}};
    term.values.reserve(in->list.size());
    bool usable = true;
    for (const Expr& item : in->list) {
      // One item that does not fold spoils the whole list: rows matching only that item would
      // otherwise never be looked up.
      auto v = fold_key_constant(item, params);
      if (!v) {
        usable = false;
        break;
      }
      // A list of nothing but NULLs is kept with no values. It later yields no keys, which is
      // right because such an IN is never true.
      if (v->is_null()) continue;
      auto k = check_key_constant_type(cs.data_type, BinaryOpKind::Eq, *v);
      // The coerced value must still equal the item. A coercion that changes the value would look
      // up a key the IN term does not name, so it drops the list as well.
      if (!k || !Value::eq(k->second, *v)) {
        usable = false;
        break;
      }
      term.values.push_back(std::move(k->second));
    }
    if (usable) out.push_back(std::move(term));
  }
  return out;
}

void sort_unique_keys(std::vector<ByteBuffer>& keys) {
  // The storage's key order; the vectors' own operator< leads g++ 12 to a
  // false -Wstringop-overread in its memcmp.
  std::sort(keys.begin(), keys.end(),
            [](const ByteBuffer& a, const ByteBuffer& b) { return page::compare_keys(a, b) < 0; });
  // std::unique removes only neighbouring duplicates, so the sort has to come first. Afterwards
  // the keys are ascending and distinct, as InListLookup requires.
  keys.erase(std::unique(keys.begin(), keys.end()), keys.end());
}

}  // namespace

// Returns pointers into the given tree, which must outlive them. An explicit stack replaces
// recursion, so a long chain of ANDs does not deepen the call stack.
std::vector<const Expr*> split_conjuncts(const Expr& e) {
  std::vector<const Expr*> out;
  std::vector<const Expr*> stack{&e};
  while (!stack.empty()) {
    const Expr* x = stack.back();
    stack.pop_back();
    if (auto* b = x->get_if<Expr::BinaryOp>(); b && b->op == BinaryOpKind::And) {
      // The right side is pushed first so that the left is popped first and terms come out in
      // written order. `a AND (b AND c)` gives a, b, c; an InListTerm refers to its term by this
      // position.
      stack.push_back(b->right.get());
      stack.push_back(b->left.get());
      continue;
    }
    out.push_back(x);
  }
  return out;
}

// Turns a constant into a bound on a column of the given type, or nothing when no exact key
// exists. The operator may change too, so callers must use the returned one: for an INTEGER
// column, `> 2.5` comes back as `>= 3`.
std::optional<KeyBound> check_key_constant_type(DataType type, BinaryOpKind op, const Value& v) {
  // A comparison with NULL is never true, so it has no key. Intervals are refused here as well;
  // prepare_key_value deals with them before calling.
  if (v.is_null() || value_contains_interval(v)) return std::nullopt;
  if (type.kind == ValueKind::Integer) {
    if (v.is(ValueKind::Integer)) return KeyBound{op, v};
    if (!v.is(ValueKind::Real) || !std::isfinite(v.as_real())) return std::nullopt;
    const double r = v.as_real();
    // An integer equals a REAL only if the REAL is whole: 3.0 gives the key 3, while 3.5 fails the
    // round trip through the cast and gives none.
    if (op == BinaryOpKind::Eq) {
      // Must come before the cast, which is undefined for values outside the 64-bit range.
      if (r < -kTwo63 || r >= kTwo63) return std::nullopt;
      const auto n = static_cast<std::int64_t>(r);
      if (static_cast<double>(n) != r) return std::nullopt;
      // The REAL must name exactly one integer.
      if (n != std::numeric_limits<std::int64_t>::min() && static_cast<double>(n - 1) == r) return std::nullopt;
      // Beyond 2 to the 53rd several integers share one REAL. For 9007199254740992.0, adding one
      // gives 9007199254740993, which converts back to the same REAL, so a single key could miss a
      // match. The limit tests keep the addition and subtraction from overflowing.
      if (n != std::numeric_limits<std::int64_t>::max() && static_cast<double>(n + 1) == r) return std::nullopt;
      return KeyBound{op, Value::integer(n)};
    }
    switch (op) {
      case BinaryOpKind::Lt:
      // Both operators can round up without changing which integers qualify: `< 2.5` becomes `< 3`
      // and `>= 2.5` becomes `>= 3`. A whole value such as 2.0 stays 2.
      case BinaryOpKind::GtEq: {
        auto c = smallest_int_at_least(r, false);
        if (!c) return std::nullopt;
        return KeyBound{op, Value::integer(*c)};
      }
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
  // All other types need a constant of the very same data type; nothing is converted. A TEXT
  // constant against a DATE column, for instance, gives no key.
  if (!(value_data_type(v) == type) || v.kind() != type.kind) return std::nullopt;
  return KeyBound{op, v};
}

// The value of a literal, a parameter, or a cast or function call that is constant over the scan.
// Other forms, such as `1 + 2` or a column, give nothing, and the term is then not used for a key.
std::optional<Value> fold_key_constant(const Expr& e, std::span<const Value> params) {
  if (auto* l = e.get_if<Expr::Literal>()) return l->value;
  if (params.empty()) params = statement_parameters();
  if (auto* p = e.get_if<Expr::Parameter>()) {
    // Parameter numbers start at 1, so 0 and numbers past the supplied values have no value to
    // return.
    if (p->index == 0 || p->index > params.size()) return std::nullopt;
    return params[p->index - 1];
  }
  if (e.is<Expr::Cast>() || e.is<Expr::Function>()) {
    // This test has to come before the evaluation: a call that depends on the clock or on a column
    // would otherwise be frozen into one key for the whole scan.
    if (!is_scan_constant_expr(e)) return std::nullopt;
    RowEvalEnv env;
    env.params = params;
    auto v = eval_constant(e, env);
    if (!v) return std::nullopt;
    return std::move(*v);
  }
  return std::nullopt;
}

// The form in which a column's keys are stored. Only TEXT under NOCASE or RTRIM and INTERVAL
// ordered by length are altered; a key collation on a column of another type has no effect and
// counts as BINARY.
Collation column_key_normalization(const ColumnSpec& c) noexcept {
  const bool folded = c.key_collation == Collation::NoCase || c.key_collation == Collation::Rtrim;
  if (c.data_type.kind == ValueKind::Text && folded) return c.key_collation;
  if (c.data_type.kind == ValueKind::Interval && c.key_collation == Collation::IntervalLength) return c.key_collation;
  return Collation::Binary;
}

bool column_is_plainly_keyed(const ColumnSpec& c) noexcept {
  return column_key_normalization(c) == Collation::Binary;
}

// ---- index candidates ----

namespace {

// The candidate ranking: (eq_count, has_range, unique), larger first.
struct Score {
  // The defaulted comparison goes through the members in declaration order, so reordering them
  // changes which index wins. Two equality columns without a range beat one equality column with a
  // range on a unique index.
  std::uint64_t eq_count = 0;
  bool has_range = false;
  bool unique = false;
  auto operator<=>(const Score&) const = default;
};

Score score_of(const AccessPath::IndexScan& p) { return {p.eq_count, !p.bounds.empty(), p.unique}; }

// A stored expression (index key or partial predicate) parsed back from its text.
std::optional<Expr> parse_stored(const std::string& sql) {
  auto e = parse_expr_text(sql);
  if (!e) return std::nullopt;
  return std::move(*e);
}

// Compares the debug renderings, so any difference they show, such as in the case of a name or the
// order of operands, makes two expressions differ.
bool identical(const Expr& a, const Expr& b) { return a.debug() == b.debug(); }

// Whether every row the WHERE accepts is present in a partial index. A false answer only costs the
// use of the index, while a wrong true would lose rows, so only plain cases are recognised.
bool predicate_is_implied(const TableSchema& table, const IndexDef& index, const Expr& where,
                          const std::vector<const Expr*>& terms) {
  // An index without a predicate covers every row of the table.
  if (!index.predicate_sql) return true;
  auto pred = parse_stored(*index.predicate_sql);
  if (!pred) return false;
  const std::string rendered = pred->debug();
  if (rendered == where.debug()) return true;
  for (const Expr* t : terms) {
    if (t->debug() == rendered) return true;
  }
  // The one deduction beyond equal text: an index on rows where a column IS NOT NULL.
  auto* nn = pred->get_if<Expr::IsNotNull>();
  const std::optional<std::size_t> col = nn ? table_column_of(table, *nn->expr) : std::nullopt;
  if (!col) return false;
  auto names_col = [&](const Expr& x) { return table_column_of(table, x) == col; };
  for (const Expr* t : terms) {
    if (auto* n = t->get_if<Expr::IsNotNull>(); n && names_col(*n->expr)) return true;
    // A comparison with a NULL operand is not true, so any such term that names the column
    // directly, even `a <> 5`, shows that the column is not NULL in matching rows.
    if (auto* b = t->get_if<Expr::BinaryOp>(); b && (is_index_comparison(b->op) || b->op == BinaryOpKind::NotEq)) {
      if (names_col(*b->left) || names_col(*b->right)) return true;
    }
  }
  return false;
}

// The value a constraint contributes to a key part: coerced to the column
// type and normalised under the part's collation.
std::optional<KeyBound> prepare_key_value(const ColumnSpec& col, Collation part_collation, BinaryOpKind op,
                                          const Value& v) {
  // Must come before check_key_constant_type, which refuses intervals. An index part ordered by
  // length stores the length form, and the constant is brought to the same form.
  if (part_collation == Collation::IntervalLength && v.is(ValueKind::Interval)) {
    return KeyBound{op, normalize_key_value(v, Collation::IntervalLength)};
  }
  auto k = check_key_constant_type(col.data_type, op, v);
  if (!k) return std::nullopt;
  k->second = normalize_key_value(k->second, part_collation);
  return k;
}

// Matches constraints to the index columns from the left: equalities extend eq_key, and the first
// column without one may take range bounds. For an index on (a, b, c), `a = 1 AND b = 2 AND c > 5`
// gives eq_count 2, eq_key holding 1 then 2, and the bound c > 5.
std::optional<AccessPath::IndexScan> build_index_path(const TableSchema& table, const IndexDef& index,
                                                      const std::vector<std::optional<ColumnConstraint>>& cons) {
  AccessPath::IndexScan out;
  for (const IndexKeyPart& part : index.key_parts) {
    // An expression in any position rules this path out, not only in the first one;
    // build_expression_index_path covers an expression in the lead.
    if (part.is_expression()) return std::nullopt;
    out.key_columns.push_back(part.column);
  }
  if (out.key_columns.empty()) return std::nullopt;
  const auto& cols = table.columns();
  std::vector<bool> used(cons.size(), false);
  std::size_t p = 0;
  for (; p < index.key_parts.size(); ++p) {
    const IndexKeyPart& part = index.key_parts[p];
    if (part.column >= cols.size()) return std::nullopt;
    const ColumnSpec& col = cols[part.column];
    // The part must store its keys in the form the column's constants are brought to. A mismatch
    // on the first part leaves nothing to use, while one further on just ends the prefix there.
    if (part.collation != column_key_normalization(col)) {
      if (p == 0) return std::nullopt;
      break;
    }
    bool found = false;
    for (std::size_t i = 0; i < cons.size() && !found; ++i) {
      const auto& c = cons[i];
      if (used[i] || !c || c->op != BinaryOpKind::Eq || c->column != part.column) continue;
      auto k = prepare_key_value(col, part.collation, BinaryOpKind::Eq, c->value);
      // An equality that has no key form is passed over and the next one on the same column is
      // tried. Of `a = 1 AND a = 2` only the first enters the key; the other does not narrow the
      // path.
      if (!k) continue;
      encode_key_value_collated(k->second, part.collation, out.eq_key);
      used[i] = true;
      found = true;
    }
    if (!found) break;
  }
  // The number of leading parts fixed by an equality. It is also the position of the part that may
  // take the range bounds below.
  out.eq_count = p;
  if (p < index.key_parts.size()) {
    const IndexKeyPart& part = index.key_parts[p];
    if (part.column < cols.size() && part.collation == column_key_normalization(cols[part.column])) {
      for (std::size_t i = 0; i < cons.size(); ++i) {
        const auto& c = cons[i];
        if (used[i] || !c || !is_range(c->op) || c->column != part.column) continue;
        auto k = prepare_key_value(cols[part.column], part.collation, c->op, c->value);
        // A bound without a key form gives up the whole index, unlike an equality, which is only
        // passed over.
        if (!k) return std::nullopt;
        out.bounds.push_back(std::move(*k));
      }
    }
  }
  // With neither an equality nor a bound the path would walk the entire index, so it is not
  // offered.
  if (out.eq_count == 0 && out.bounds.empty()) return std::nullopt;
  out.index_name = index.name;
  out.tree_name = index_tree_name(table.name(), index.name);
  out.unique = index.unique;
  return out;
}

// An IN list on the key column right after an equality prefix: one prefix
// per list value. The list column must be keyed plainly under BINARY.
std::optional<AccessPath::InListLookup> build_index_in_list_path(const TableSchema& table, const IndexDef& index,
                                                                 const std::vector<std::optional<ColumnConstraint>>& cons,
                                                                 const std::vector<InListTerm>& lists) {
  if (lists.empty()) return std::nullopt;
  AccessPath::IndexScan base;
  for (const IndexKeyPart& part : index.key_parts) {
    if (part.is_expression()) return std::nullopt;
    base.key_columns.push_back(part.column);
  }
  const auto& cols = table.columns();
  std::vector<bool> used(cons.size(), false);
  std::size_t p = 0;
  for (; p < index.key_parts.size(); ++p) {
    const IndexKeyPart& part = index.key_parts[p];
    if (part.column >= cols.size() || part.collation != column_key_normalization(cols[part.column])) break;
    bool found = false;
    for (std::size_t i = 0; i < cons.size() && !found; ++i) {
      const auto& c = cons[i];
      if (used[i] || !c || c->op != BinaryOpKind::Eq || c->column != part.column) continue;
      auto k = prepare_key_value(cols[part.column], part.collation, BinaryOpKind::Eq, c->value);
      if (!k) continue;
      encode_key_value_collated(k->second, part.collation, base.eq_key);
      used[i] = true;
      found = true;
    }
    if (!found) break;
  }
  // Every part is already fixed by an equality, which leaves no column for the list;
  // build_index_path serves this case.
  if (p >= index.key_parts.size()) return std::nullopt;
  const IndexKeyPart& part = index.key_parts[p];
  // The list values are encoded without a collation below. The column itself needs no check here,
  // as extract_in_list_terms keeps only plainly keyed ones.
  if (part.collation != Collation::Binary) return std::nullopt;
  const InListTerm* list = nullptr;
  for (const InListTerm& l : lists) {
    if (l.column == part.column) {
      list = &l;
      break;
    }
  }
  if (!list) return std::nullopt;
  AccessPath::InListLookup out;
  out.in_term = list->term;
  out.in_position = p;
  out.keys.reserve(list->values.size());
  // Each key is the shared equality prefix followed by one list value. For an index on (a, b), `a
  // = 1 AND b IN (3, 2, 3)` gives the keys (1, 2) and (1, 3) once sorted, and value_count 2.
  for (const Value& v : list->values) {
    ByteBuffer key = base.eq_key;
    encode_key_value(v, key);
    out.keys.push_back(std::move(key));
  }
  sort_unique_keys(out.keys);
  out.value_count = out.keys.size();
  // The prefix is already part of each key, so it is not kept separately. The list column counts
  // as one more equality column in eq_count, which lets the path be ranked against plain index
  // paths.
  base.eq_key.clear();
  base.eq_count = p + 1;
  base.index_name = index.name;
  base.tree_name = index_tree_name(table.name(), index.name);
  base.unique = index.unique;
  out.index = std::move(base);
  return out;
}

// ---- expression keys ----

// The canonical text of an expression for matching expression indexes:
// qualifiers dropped, names folded, commutative operands ordered.
std::string expr_key(const Expr& e) {
  // The letter in front keeps kinds apart, so a literal and a column that happen to render alike
  // never give the same text.
  if (e.is<Expr::Literal>()) return "L(" + e.debug() + ")";
  if (const std::string* name = column_ref_name(e)) return "C(" + ascii_lowercase(*name) + ")";
  if (auto* f = e.get_if<Expr::Function>()) {
    std::string s = "F(" + ascii_lowercase(f->name);
    for (const Expr& a : f->args) s += "," + expr_key(a);
    return s + ")";
  }
  if (auto* b = e.get_if<Expr::BinaryOp>()) {
    std::string l = expr_key(*b->left);
    std::string r = expr_key(*b->right);
    const bool commutative = b->op == BinaryOpKind::Add || b->op == BinaryOpKind::Mul ||
                             b->op == BinaryOpKind::And || b->op == BinaryOpKind::Or;
    // Orders the two operand texts, so `b + a` and `a + b` agree. Grouping is not evened out: `a +
    // (b + c)` and `(a + b) + c` still differ.
    if (commutative && r < l) std::swap(l, r);
    return "B(" + std::to_string(static_cast<int>(b->op)) + "," + l + "," + r + ")";
  }
  if (auto* u = e.get_if<Expr::UnaryOp>()) {
    return "U(" + std::to_string(static_cast<int>(u->op)) + "," + expr_key(*u->expr) + ")";
  }
  if (auto* c = e.get_if<Expr::Cast>()) return "T(" + expr_key(*c->expr) + "," + c->data_type.to_string() + ")";
  if (auto* c = e.get_if<Expr::Collate>()) {
    return "K(" + expr_key(*c->expr) + "," + std::to_string(static_cast<int>(c->collation)) + ")";
  }
  // Node kinds not handled above use their debug text, so inside them qualifiers and letter case
  // do count.
  return "O(" + e.debug() + ")";
}

// An indexed expression has no column to supply a type, yet the constant must be coerced to the
// type of the stored keys. Only a cast to one of three types, or a function listed here as giving
// TEXT, is accepted; otherwise the index is not used.
std::optional<DataType> index_expr_key_type(const Expr& e) {
  const Expr* x = &e;
  while (auto* c = x->get_if<Expr::Collate>()) x = c->expr.get();
  if (auto* c = x->get_if<Expr::Cast>()) {
    const ValueKind k = c->data_type.kind;
    if (k == ValueKind::Integer || k == ValueKind::Real || k == ValueKind::Text) return c->data_type;
    return std::nullopt;
  }
  if (auto* f = x->get_if<Expr::Function>()) {
    static constexpr std::string_view kText[] = {"HEX",    "TRIM",   "LOWER",  "UPPER",   "LTRIM",    "RTRIM",
                                                 "SUBSTR", "CONCAT", "TYPEOF", "REPLACE", "SUBSTRING"};
    const std::string up = ascii_uppercase(f->name);
    for (std::string_view n : kText) {
      if (up == n) return DataType(ValueKind::Text);
    }
  }
  return std::nullopt;
}

// Looks for a term `expression = constant` whose expression is the leading key of the index. It
// reads key_parts[0] unchecked, so the caller must have made sure that the index has a first part
// and that it is an expression. Only equality is served, never a range.
std::optional<AccessPath::IndexScan> build_expression_index_path(const TableSchema& table, const IndexDef& index,
                                                                 const std::vector<const Expr*>& terms,
                                                                 std::span<const Value> params) {
  auto key = parse_stored(index.key_parts[0].sql);
  if (!key || expr_has_parameter(*key)) return std::nullopt;
  const auto key_type = index_expr_key_type(*key);
  if (!key_type) return std::nullopt;
  // Numeric keys and keys with an explicit COLLATE must match in their exact debug form. Plain
  // TEXT keys are compared through expr_key, which forgives qualifiers, the case of names and
  // swapped operands.
  const bool exact_mode = key_type->kind == ValueKind::Integer || key_type->kind == ValueKind::Real ||
                          expr_explicit_collation(*key) != kNoCollation;
  const std::string key_canon = exact_mode ? std::string() : expr_key(*key);
  for (const Expr* term : terms) {
    auto* b = term->get_if<Expr::BinaryOp>();
    if (!b || b->op != BinaryOpKind::Eq) continue;
    const Expr* constant = nullptr;
    const Expr* candidate = nullptr;
    if (is_literal_or_param(*b->left)) {
      constant = b->left.get();
      candidate = b->right.get();
    } else if (is_literal_or_param(*b->right)) {
      constant = b->right.get();
      candidate = b->left.get();
    } else {
      continue;
    }
    const bool matches = exact_mode || expr_explicit_collation(*candidate) != kNoCollation
                             ? identical(*candidate, *key)
                             : expr_key(*candidate) == key_canon;
    if (!matches) continue;
    auto v = fold_key_constant(*constant, params);
    if (!v) return std::nullopt;
    auto k = check_key_constant_type(*key_type, BinaryOpKind::Eq, *v);
    if (!k) return std::nullopt;
    if (k->second.is(ValueKind::Text)) {
      // The key below is encoded without folding, so a comparison under NOCASE, for example, would
      // find too few entries. Such a term is skipped and later terms still get their chance.
      const Collation c = comparison_collation(*b->left, *b->right, table.column_map());
      if (c != kNoCollation && c != Collation::Binary) continue;
    }
    AccessPath::IndexScan out;
    out.index_name = index.name;
    out.tree_name = index_tree_name(table.name(), index.name);
    encode_key_value(k->second, out.eq_key);
    // Just the leading expression is fixed, whatever further parts the index has.
    out.eq_count = 1;
    out.unique = index.unique;
    return out;
  }
  return std::nullopt;
}

// ---- inverted indexes ----

struct LexemeWalk {
  // Every lexeme gathered here must occur in a matching document, since the walk goes only through
  // AND and phrase nodes.
  std::vector<std::string> lexemes;
  bool plain_and = true;  // only AND nodes over plain lexemes
};

// Collects lexemes through AND and phrase nodes; answers whether the node is required.
bool collect_required_lexemes(const fts::TsQueryNode& n, LexemeWalk& w) {
  using K = fts::TsQueryNode::Kind;
  switch (n.kind) {
    case K::Lexeme:
      // A weighted lexeme is still required, but finding it does not settle the match, so the
      // query no longer counts as a plain AND. A prefix names no single lexeme to probe and is not
      // gathered.
      if (n.prefix || n.weights != 0) w.plain_and = false;
      if (n.prefix) return false;
      w.lexemes.push_back(n.text);
      return true;
    case K::And: {
      // Each side is walked into its own variable, so a failing left side does not stop the
      // lexemes on the right from being gathered. One required side is enough to make the AND
      // required.
      const bool l = n.left && collect_required_lexemes(*n.left, w);
      const bool r = n.right && collect_required_lexemes(*n.right, w);
      return l || r;
    }
    case K::Phrase: {
      w.plain_and = false;
      const bool l = n.left && collect_required_lexemes(*n.left, w);
      const bool r = n.right && collect_required_lexemes(*n.right, w);
      // Unlike AND, a phrase is answered as required only if both its sides are, so a phrase with
      // a prefix in it does not carry a query on its own.
      return l && r;
    }
    default:
      // Any other kind of node is not entered. Lexemes below it may be absent from a matching
      // document, and probing for them would lose rows.
      w.plain_and = false;
      return false;
  }
}

// Works only when the entire WHERE is one text-search or containment operator with an indexed
// column on its left; an AND around it finds no path here.
std::optional<AccessPath> plan_select_inverted(const TableSchema& table, const Expr& where,
                                               std::span<const Value> params) {
  auto* b = where.get_if<Expr::BinaryOp>();
  if (!b || (b->op != BinaryOpKind::JsonPathMatch && b->op != BinaryOpKind::JsonContains)) return std::nullopt;
  auto col = table_column_of(table, *b->left);
  if (!col) return std::nullopt;
  auto value = fold_key_constant(*b->right, params);
  if (!value) return std::nullopt;
  const IndexDef* index = nullptr;
  for (const IndexDef& ix : table.indexes()) {
    // A partial index is refused outright, without asking whether its predicate is implied,
    // because it may lack matching rows.
    if (ix.kind == IndexKind::BTree || ix.is_partial()) continue;
    const IndexKeyPart* first = nullptr;
    for (const IndexKeyPart& p : ix.key_parts) {
      if (!p.is_expression()) {
        first = &p;
        break;
      }
    }
    if (first && first->column == *col) {
      index = &ix;
      break;
    }
  }
  if (!index || index->kind == IndexKind::Ann) return std::nullopt;
  if (index->kind == IndexKind::Fts && b->op != BinaryOpKind::JsonPathMatch) return std::nullopt;
  // TEXT @@ TSQUERY reads the text under english: an index built under
  // another configuration holds other lexemes and cannot answer it.
  if (index->kind == IndexKind::Fts && table.columns()[*col].data_type.kind == ValueKind::Text &&
      index->option != static_cast<std::uint8_t>(FtsConfig::English)) {
    return std::nullopt;
  }
  if (index->kind == IndexKind::Gin && b->op != BinaryOpKind::JsonContains) return std::nullopt;

  AccessPath::InvertedScan out;
  if (index->kind == IndexKind::Gin) {
    auto keys = fts::jsonb_gin_keys(*value, index->option, nullptr);
    if (!keys) return std::nullopt;
    for (std::string& k : *keys) {
      if ((index->option & 1) == 0 && !k.empty() && static_cast<std::uint8_t>(k[0]) == 1) continue;
      out.keys.emplace_back(k.begin(), k.end());
    }
    out.complex_query = 1;
  } else {
    if (!value->is(ValueKind::TsQuery)) return std::nullopt;
    auto tree = fts::decode_tsquery(value->as_bytes());
    if (!tree || !*tree) return std::nullopt;
    LexemeWalk w;
    // The tree must have at least one required lexeme. A query that is a lone prefix, or an OR at
    // the top, has none, so no lookup could bound the result.
    if (!collect_required_lexemes(**tree, w) || w.lexemes.empty()) return std::nullopt;
    // Rows are indexed without their overlong lexemes: such a term cannot be probed.
    for (const std::string& l : w.lexemes)
      if (l.size() > fts::kMaxIndexedLexemeBytes) return std::nullopt;
    std::sort(w.lexemes.begin(), w.lexemes.end());
    w.lexemes.erase(std::unique(w.lexemes.begin(), w.lexemes.end()), w.lexemes.end());
    for (const std::string& l : w.lexemes) out.keys.emplace_back(l.begin(), l.end());
    // 0 says the query is only an AND of plain lexemes; 1 says that it has weights, prefixes,
    // phrases or other nodes beyond the lexemes probed.
    out.complex_query = w.plain_and ? 0 : 1;
  }
  // Without a key there is nothing to look up, and every row would remain a candidate.
  if (out.keys.empty()) return std::nullopt;
  out.predicate = where;
  out.tree_name = index_tree_name(table.name(), index->name);
  out.kind = index->kind == IndexKind::Gin ? 0 : 1;
  out.option = index->option;
  out.column = static_cast<std::uint16_t>(*col);
  return AccessPath{std::move(out)};
}

const IndexDef* find_index_exact(const TableSchema& table, std::string_view name) {
  for (const IndexDef& ix : table.indexes()) {
    if (ix.name == name) return &ix;
  }
  return nullptr;
}

}  // namespace

// Tells whether the key part right after the equality prefix is the table's only primary-key
// column, stored plainly. With primary key id and an index on (b, id), the path `b = 7` qualifies:
// below b = 7 the entries run in id order.
bool is_single_pk_column_lookup(const TableSchema& table, const AccessPath::IndexScan& path) {
  const auto& pk = table.primary_key();
  if (pk.size() != 1) return false;
  const IndexDef* index = find_index_exact(table, path.index_name);
  if (!index || index->kind != IndexKind::BTree) return false;
  for (const IndexKeyPart& p : index->key_parts) {
    if (p.is_expression()) return false;
  }
  // A prefix that covers all the parts has no next part, and the read below would run past the
  // end.
  if (path.eq_count >= index->key_parts.size()) return false;
  const IndexKeyPart& next = index->key_parts[path.eq_count];
  if (next.column != pk[0] || next.collation != Collation::Binary) return false;
  return next.column < table.columns().size() &&
         column_key_normalization(table.columns()[next.column]) == Collation::Binary;
}

// True when walking the path meets rows in primary-key order. Either the key column follows the
// equality prefix, or the equalities fix every part; the second case relies on entries with equal
// index keys being kept in primary-key order. Expression indexes never qualify for the second.
bool index_path_follows_pk_order(const TableSchema& table, const AccessPath::IndexScan& path) {
  if (table.primary_key().size() != 1) return false;
  if (is_single_pk_column_lookup(table, path)) return true;
  const IndexDef* index = find_index_exact(table, path.index_name);
  if (!index || index->kind != IndexKind::BTree || path.eq_count != index->key_parts.size()) return false;
  for (const IndexKeyPart& p : index->key_parts) {
    if (p.is_expression()) return false;
  }
  return true;
}

// Offers the planner's own reading of a term to callers outside, so both agree on what counts as a
// column comparison. The operator is already flipped for a constant on the left, and the value is
// not yet coerced.
std::optional<ColumnComparisonTerm> classify_column_comparison(const Expr& conjunct, const TableSchema& table,
                                                               std::span<const Value> params) {
  auto c = extract_key_constraint(table, conjunct, params);
  if (!c) return std::nullopt;
  return ColumnComparisonTerm{std::move(c->value), c->op, c->column};
}

// Tries paths from narrowest to widest: the whole primary key, an IN list completing that key, a
// range on a single-column key, an inverted index, then key prefixes and secondary indexes weighed
// together, and last a full scan. Most steps return at once, so their order decides which path
// wins.
AccessPath plan_access_path(const TableSchema& table, const Expr* where, bool allow_inverted,
                            std::span<const Value> params) {
  if (where == nullptr) return {AccessPath::FullScan{}};
  const auto terms = split_conjuncts(*where);
  std::vector<std::optional<ColumnConstraint>> cons;
  cons.reserve(terms.size());
  // One entry per term, empty where the term is unusable. Keeping cons and terms the same length
  // lets the code below use one position for both.
  for (const Expr* t : terms) cons.push_back(extract_key_constraint(table, *t, params));

  const auto& cols = table.columns();
  const auto& pk = table.primary_key();
  auto pk_slot = [&pk](std::size_t col) -> std::optional<std::size_t> {
    for (std::size_t i = 0; i < pk.size(); ++i) {
      if (pk[i] == col) return i;
    }
    return std::nullopt;
  };
  // False for a table without a primary key, which closes off the key lookups below. One folded
  // key column also makes it false, since those keys are encoded without a collation.
  bool all_plain = !pk.empty();
  for (std::uint16_t c : pk) all_plain = all_plain && c < cols.size() && column_is_plainly_keyed(cols[c]);

  // The value each primary-key column is fixed to by "=" (the last term wins).
  auto pk_equalities = [&] {
    std::vector<std::optional<Value>> slots(pk.size());
    for (const auto& c : cons) {
      if (!c || c->op != BinaryOpKind::Eq) continue;
      auto s = pk_slot(c->column);
      if (!s) continue;
      auto k = check_key_constant_type(cols[c->column].data_type, BinaryOpKind::Eq, c->value);
      // If the last equality on a column has no key form, the slot is emptied even when an earlier
      // one had filled it.
      slots[*s] = k ? std::optional<Value>(std::move(k->second)) : std::nullopt;
    }
    return slots;
  };

  // Point lookup: every primary-key column fixed by "=".
  if (all_plain) {
    std::vector<std::optional<Value>> slots = pk_equalities();
    bool full = true;
    for (const auto& s : slots) full = full && s.has_value();
    if (full) {
      AccessPath::PkLookup p;
      for (auto& s : slots) p.values.push_back(std::move(*s));
      // Exact means that the lookup alone decides the WHERE: as many terms as key columns, each an
      // equality on a key column. `id = 1 AND id = 2` has two terms for one column, so it looks up
      // 2 and is not exact.
      p.exact = terms.size() == pk.size();
      for (const auto& c : cons) p.exact = p.exact && c && c->op == BinaryOpKind::Eq && pk_slot(c->column);
      return {std::move(p)};
    }
  }

  // An IN list on a primary-key column, the other key columns fixed by "=":
  // one point lookup per list value. With only the key columns before the
  // list column fixed, each list value names a key prefix whose rows are read.
  const std::vector<InListTerm> lists = extract_in_list_terms(table, terms, params);
  std::optional<AccessPath::InListLookup> pk_list_prefix;
  if (all_plain && !lists.empty()) {
    std::vector<std::optional<Value>> slots = pk_equalities();
    for (const InListTerm& l : lists) {
      auto at = pk_slot(l.column);
      if (!at) continue;
      // Whether all the other key columns are fixed, ignoring the list column itself. If so each
      // key is a whole row key; otherwise only a prefix is possible.
      bool others = true;
      for (std::size_t i = 0; i < slots.size(); ++i) others = others && (i == *at || slots[i].has_value());
      if (!others) {
        // Prefix keys must not be prefixes of other values' keys: only the
        // self-delimiting encodings qualify, as for an equality prefix.
        bool leading = is_prefix_type(cols[l.column].data_type.kind);
        for (std::size_t i = 0; i < *at && leading; ++i) {
          leading = slots[i].has_value() && slots[i]->kind() == cols[pk[i]].data_type.kind &&
                    is_prefix_type(slots[i]->kind());
        }
        // Among several usable prefix lists the one furthest along the key is kept, because it
        // fixes more columns.
        if (!leading || (pk_list_prefix && pk_list_prefix->in_position >= *at)) continue;
      }
      AccessPath::InListLookup p;
      p.in_term = l.term;
      p.in_position = *at;
      p.key_prefixes = !others;
      // With the key (a, b, c), `a = 1 AND b IN (2, 3)` leaves c open, so two parts are used and
      // the keys are the prefixes (1, 2) and (1, 3).
      const std::size_t key_parts = others ? slots.size() : *at + 1;
      for (std::size_t i = 0; i < key_parts; ++i) p.pk_values.push_back(i == *at ? Value::null() : *slots[i]);
      std::vector<Value> key_values = p.pk_values;
      p.keys.reserve(l.values.size());
      for (const Value& v : l.values) {
        // Only the list column changes between keys; the other values stay in place in the reused
        // vector.
        key_values[*at] = v;
        p.keys.push_back(encode_key_values(key_values));
      }
      sort_unique_keys(p.keys);
      p.value_count = p.keys.size();
      // Whole-key lookups win at once. A prefix list waits, because a secondary index may still
      // fix more columns.
      if (others) return {std::move(p)};
      pk_list_prefix = std::move(p);
    }
  }

  // Range over a single-column primary key.
  if (pk.size() == 1 && all_plain) {
    const std::size_t pkc = pk[0];
    std::vector<ColumnConstraint> ranges;
    for (const auto& c : cons) {
      if (c && is_range(c->op)) ranges.push_back(*c);
    }
    // BETWEEN terms give no entry in cons, so their two bounds are gathered separately. Bounds on
    // other columns come along and are skipped further down.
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
      // A single term that the bounds do not cover makes the range inexact, so rows inside it may
      // still fail the WHERE.
      exact = exact && consumed;
    }
    AccessPath::PkRange r;
    bool usable = false;
    bool failed = false;
    for (const auto& c : ranges) {
      if (c.column != pkc) continue;
      auto k = check_key_constant_type(cols[pkc].data_type, c.op, c.value);
      // A single bound on the key column that cannot be coerced abandons the range as a whole, and
      // planning goes on with the steps below.
      if (!k) {
        failed = true;
        break;
      }
      usable = true;
      if (is_lower(k->first)) {
        ByteBuffer enc;
        encode_key_value(k->second, enc);
        // All the bounds must hold, so the scan can begin at the greatest lower one: `id >= 3 AND
        // id > 5.5` starts at 6. The start includes an entry equal to the bound, so a strict >
        // still relies on the list of bounds.
        if (r.start_key.empty() || enc > r.start_key) r.start_key = std::move(enc);
      }
      r.bounds.push_back(std::move(*k));
    }
    if (usable && !failed) {
      r.exact = exact;
      if (exact) return {std::move(r)};
      // A secondary index with an equality prefix followed by the key column
      // narrows the same range further.
      std::optional<AccessPath::IndexScan> best;
      for (const IndexDef& ix : table.indexes()) {
        if (!predicate_is_implied(table, ix, *where, terms)) continue;
        auto cand = build_index_path(table, ix, cons);
        if (!cand || cand->eq_count < 1 || !is_single_pk_column_lookup(table, *cand)) continue;
        // The index replaces the range only if it enforces exactly the same bounds in the same
        // order. BETWEEN bounds never reach build_index_path, so a range that includes them fails
        // this count.
        if (cand->bounds.size() != r.bounds.size()) continue;
        bool same = true;
        for (std::size_t i = 0; i < r.bounds.size() && same; ++i) {
          same = cand->bounds[i].first == r.bounds[i].first && Value::eq(cand->bounds[i].second, r.bounds[i].second);
        }
        if (!same) continue;
        if (!best || score_of(*cand) > score_of(*best)) best = std::move(cand);
      }
      if (best) return {std::move(*best)};
      return {std::move(r)};
    }
  }

  if (allow_inverted) {
    if (auto inv = plan_select_inverted(table, *where, params)) return std::move(*inv);
  }

  // Primary-key prefix of literal equalities.
  std::optional<AccessPath::PkPrefix> prefix;
  {
    AccessPath::PkPrefix p;
    for (std::size_t i = 0; i < pk.size(); ++i) {
      const std::size_t col = pk[i];
      bool repeated = false;
      // A column listed twice in the key ends the prefix at its second place.
      for (std::size_t j = 0; j < i; ++j) repeated = repeated || pk[j] == col;
      if (repeated || col >= cols.size()) break;
      const ColumnConstraint* found = nullptr;
      for (std::size_t t = 0; t < terms.size(); ++t) {
        if (cons[t] && cons[t]->op == BinaryOpKind::Eq && cons[t]->column == col && is_plain_equality(*terms[t])) {
          found = &*cons[t];
          break;
        }
      }
      if (!found) break;
      const ColumnSpec& cs = cols[col];
      // No coercion takes place here: with an INTEGER key column, `id = 3.0` ends the prefix
      // although 3.0 could name the key 3.
      if (found->value.kind() != cs.data_type.kind || !is_prefix_type(cs.data_type.kind)) break;
      if (cs.data_type.kind == ValueKind::Text && column_key_normalization(cs) != Collation::Binary) break;
      encode_key_value(found->value, p.prefix_key);
      p.values.push_back(found->value);
    }
    // The prefix must be shorter than the key; a fully fixed key is the business of the point
    // lookup above.
    if (!p.values.empty() && p.values.size() < pk.size()) {
      // When the prefix uses up every term, no index has a further term to narrow by, so the
      // search ends here.
      if (p.values.size() == terms.size()) return {std::move(p)};
      prefix = std::move(p);
    }
  }

  // Secondary indexes, in stored order; the best score wins, earlier on ties.
  std::optional<AccessPath::IndexScan> best;
  auto offer = [&best](std::optional<AccessPath::IndexScan> cand) {
    // Strictly greater, so that the index stored first keeps its place on a tie.
    if (cand && (!best || score_of(*cand) > score_of(*best))) best = std::move(cand);
  };
  // An index IN list competes as one more equality column.
  std::optional<AccessPath::InListLookup> best_list;
  for (const IndexDef& ix : table.indexes()) {
    // Only B-tree indexes serve equality and range paths.
    if (ix.kind != IndexKind::BTree) continue;
    if (!predicate_is_implied(table, ix, *where, terms)) continue;
    offer(build_index_path(table, ix, cons));
    if (!ix.key_parts.empty() && ix.key_parts[0].is_expression()) {
      offer(build_expression_index_path(table, ix, terms, params));
    }
    auto list = build_index_in_list_path(table, ix, cons, lists);
    if (list && (!best_list || list->index.eq_count > best_list->index.eq_count)) best_list = std::move(list);
  }
  // The list wins only with more fixed columns than the best plain index path; on a tie the plain
  // path is taken.
  if (best_list && (!best || best_list->index.eq_count > best->eq_count)) return {std::move(*best_list)};
  if (best) return {std::move(*best)};
  // A list's prefixes reach past the equality prefix they start with.
  if (pk_list_prefix && (!prefix || prefix->values.size() <= pk_list_prefix->in_position)) {
    // With the key (a, b, c), `a = 1 AND b IN (2, 3)` gives a prefix of one value and a list at
    // position 1. As 1 <= 1, the list is chosen, because it also fixes b.
    return {std::move(*pk_list_prefix)};
  }
  if (prefix) return {std::move(*prefix)};
  // Nothing narrows the read, so every row is visited. This is always correct, which is why each
  // step above may decline freely.
  return {AccessPath::FullScan{}};
}

}  // namespace quorvel::sql
