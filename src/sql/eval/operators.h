#pragma once
// What two values do under a binary operator, one value under a unary one,
// and the predicates built on equality and order (IN set, BETWEEN).
#include <compare>
#include <cstdint>
#include <limits>
#include <optional>

#include "core/cancel.h"
#include "sql/parser/expr.h"
#include "sql/values/sql_error.h"
#include "sql/values/value.h"

namespace quorvel::sql {

SqlResult<Value> eval_binary_op(const Value& left, BinaryOpKind op, const Value& right,
                                const core::CancelToken* cancel = nullptr);
SqlResult<Value> eval_unary_op(UnaryOpKind op, const Value& operand);

// The truth of an AND/OR operand: nullopt is unknown.
SqlResult<std::optional<bool>> truth_value(const Value& v);

// Checked INTEGER +, -, *, / and %: false on overflow or a zero divisor.
inline bool integer_arith_checked(BinaryOpKind op, std::int64_t a, std::int64_t b, std::int64_t* out) noexcept {
  switch (op) {
    case BinaryOpKind::Add: return !__builtin_add_overflow(a, b, out);
    case BinaryOpKind::Sub: return !__builtin_sub_overflow(a, b, out);
    case BinaryOpKind::Mul: return !__builtin_mul_overflow(a, b, out);
    case BinaryOpKind::Div:
    case BinaryOpKind::Mod:
      if (b == 0 || (b == -1 && a == std::numeric_limits<std::int64_t>::min())) return false;
      *out = op == BinaryOpKind::Div ? a / b : a % b;
      return true;
    default: return false;
  }
}

// Three-valued AND or OR of two operand truths; nullopt is unknown.
constexpr std::optional<bool> combine_logic(BinaryOpKind op, std::optional<bool> t1, std::optional<bool> t2) noexcept {
  const bool decisive = op == BinaryOpKind::Or;  // OR: a true decides; AND: a false decides
  if ((t1 && *t1 == decisive) || (t2 && *t2 == decisive)) return decisive;
  if (!t1 || !t2) return std::nullopt;
  return !decisive;
}
// The result value of a truth: BOOLEAN, or NULL for unknown.
inline Value truth_to_value(std::optional<bool> t) { return t ? Value::boolean(*t) : Value::null(); }

// +, -, *, / and % on two numbers (zero divisors are refused before this).
using IntegerOp = bool (*)(std::int64_t a, std::int64_t b, std::int64_t* out);  // false on overflow
using RealOp = double (*)(double a, double b);
SqlResult<Value> eval_numeric_arith(const Value& left, const Value& right, IntegerOp integer_op, RealOp real_op);

// needle IN (materialized subquery result).
SqlResult<Value> eval_in_set(const Value& needle, const Expr::InSet& set, Collation collation);

// value BETWEEN low AND high, each bound compared under its own collation.
SqlResult<Value> eval_between(const Value& value, const Value& low, const Value& high, bool negated,
                              Collation low_collation, Collation high_collation);

// True when an ARRAY holds an INTERVAL at any depth.
bool value_contains_interval(const Value& v) noexcept;

// The six comparisons, and whether an ordering satisfies one of them.
constexpr bool is_comparison_op(BinaryOpKind op) noexcept {
  return op >= BinaryOpKind::Eq && op <= BinaryOpKind::GtEq;
}
constexpr bool ordering_satisfies(std::weak_ordering o, BinaryOpKind op) noexcept {
  switch (op) {
    case BinaryOpKind::Eq: return o == 0;
    case BinaryOpKind::NotEq: return o != 0;
    case BinaryOpKind::Lt: return o < 0;
    case BinaryOpKind::Gt: return o > 0;
    case BinaryOpKind::LtEq: return o <= 0;
    default: return o >= 0;
  }
}

// The "numeric" type mismatch of arithmetic on two values.
SqlError numeric_type_mismatch(const Value& left, const Value& right);

}  // namespace quorvel::sql
