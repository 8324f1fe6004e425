/*
 * Computes the SQL operators on single values: logic, arithmetic, comparison, concatenation,
 * negation, IN and BETWEEN. eval_binary_op is the centre, and the order of its tests carries
 * meaning: AND and OR come first, then NULL, integer pairs, the temporal rules, arrays and
 * vectors, and last a switch by operator. Date-time arithmetic, JSON and vector distances are
 * passed on to other layers. Unknown truth travels as an empty optional inside a successful
 * result, while failures travel as SqlError, so the two must be kept apart. eval_between compares
 * through eval_binary_op, and eval_in_set looks members up directly where equality allows it.
 */
#include "sql/eval/operators.h"

#include <cmath>
#include <limits>
#include <string>

#include "sql/eval/collation.h"
#include "sql/eval/functions.h"
#include "sql/eval/structured_ops.h"
#include "sql/json/json_sql.h"
#include "sql/values/casts.h"
#include "sql/values/compare.h"
#include "sql/values/seams.h"
#include "sql/values/text_render.h"

namespace quorvel::sql {

namespace {

constexpr bool is_temporal(ValueKind k) noexcept {
  return k == ValueKind::Time || k == ValueKind::Date || k == ValueKind::Timestamp || k == ValueKind::Interval;
}
constexpr bool is_json(ValueKind k) noexcept { return k == ValueKind::Json || k == ValueKind::Jsonb; }

std::string pair_text(const Value& l, const Value& r) {
  std::string s = value_data_type(l).to_string();
  s += " and ";
  s += value_data_type(r).to_string();
  return s;
}

// These wrappers give each operator a plain function that eval_numeric_arith can take as a
// parameter. A false return is reported there as overflow.
bool add_i64(std::int64_t a, std::int64_t b, std::int64_t* out) { return integer_arith_checked(BinaryOpKind::Add, a, b, out); }
bool sub_i64(std::int64_t a, std::int64_t b, std::int64_t* out) { return integer_arith_checked(BinaryOpKind::Sub, a, b, out); }
bool mul_i64(std::int64_t a, std::int64_t b, std::int64_t* out) { return integer_arith_checked(BinaryOpKind::Mul, a, b, out); }
bool div_i64(std::int64_t a, std::int64_t b, std::int64_t* out) { return integer_arith_checked(BinaryOpKind::Div, a, b, out); }
bool mod_i64(std::int64_t a, std::int64_t b, std::int64_t* out) { return integer_arith_checked(BinaryOpKind::Mod, a, b, out); }
double add_f64(double a, double b) { return a + b; }
double sub_f64(double a, double b) { return a - b; }
double mul_f64(double a, double b) { return a * b; }
double div_f64(double a, double b) { return a / b; }
double mod_f64(double a, double b) { return std::fmod(a, b); }

// Must be asked before eval_numeric_arith, which would report a failed integer division as
// overflow and let a REAL division yield infinity or NaN. -0.0 counts as zero too.
bool is_zero_divisor(const Value& v) noexcept {
  return (v.is(ValueKind::Integer) && v.as_integer() == 0) || (v.is(ValueKind::Real) && v.as_real() == 0.0);
}

// The date, time and interval combinations that the date-time layer computes.
bool is_datetime_arithmetic(ValueKind l, BinaryOpKind op, ValueKind r) noexcept {
  using K = ValueKind;
  // The order of the operands matters: DATE - INTEGER is listed and INTEGER - DATE is not, so the
  // latter ends as a numeric type mismatch.
  auto is = [&](K a, K b) { return l == a && r == b; };
  switch (op) {
    case BinaryOpKind::Add:
      return is(K::Date, K::Integer) || is(K::Integer, K::Date) || is(K::Date, K::Interval) ||
             is(K::Interval, K::Date) || is(K::Timestamp, K::Interval) || is(K::Interval, K::Timestamp) ||
             is(K::Time, K::Interval) || is(K::Interval, K::Interval);
    case BinaryOpKind::Sub:
      return is(K::Date, K::Integer) || is(K::Date, K::Date) || is(K::Date, K::Interval) ||
             is(K::Timestamp, K::Interval) || is(K::Timestamp, K::Timestamp) || is(K::Time, K::Interval) ||
             is(K::Time, K::Time) || is(K::Interval, K::Interval);
    case BinaryOpKind::Mul:
      return is(K::Interval, K::Integer) || is(K::Integer, K::Interval) || is(K::Interval, K::Real) ||
             is(K::Real, K::Interval);
    case BinaryOpKind::Div:
      return is(K::Interval, K::Integer) || is(K::Interval, K::Real);
    default:
      return false;
  }
}

// Steps 9 and 10 of the operator rules: value equality and the general order.
Value plain_comparison(const Value& l, BinaryOpKind op, const Value& r) {
  if (op == BinaryOpKind::Eq) return Value::boolean(Value::eq(l, r));
  if (op == BinaryOpKind::NotEq) return Value::boolean(!Value::eq(l, r));
  return Value::boolean(ordering_satisfies(Value::compare_general(l, r), op));
}

// The rules for a temporal operand; nullopt continues with the general rules.
std::optional<SqlResult<Value>> temporal_rules(const Value& l, BinaryOpKind op, const Value& r) {
  const ValueKind lk = l.kind(), rk = r.kind();
  const bool additive = op == BinaryOpKind::Add || op == BinaryOpKind::Sub;
  // DATE + 1.5 stops here with a hint to use CAST. INTERVAL * 1.5 is not additive, so it passes on
  // to the date-time layer.
  if (additive && ((is_temporal(lk) && rk == ValueKind::Real) || (lk == ValueKind::Real && is_temporal(rk)))) {
    return sql_fail(SqlError::type_mismatch("INTEGER or INTERVAL for date/time arithmetic (use CAST for REAL)",
                                            pair_text(l, r)));
  }
  if (is_datetime_arithmetic(lk, op, rk)) {
    const DateTimeHooks* hooks = datetime_hooks();
    if (hooks == nullptr || hooks->arithmetic == nullptr) {
      return sql_fail(SqlError::unsupported("date/time arithmetic is not supported yet"));
    }
    return hooks->arithmetic(l, op, r);
  }
  // A bare number has no unit against a TIMESTAMP, whereas DATE + 1 was already taken above.
  // INTEGER - TIMESTAMP is not caught here and ends as a numeric type mismatch.
  if ((additive && lk == ValueKind::Timestamp && rk == ValueKind::Integer) ||
      (op == BinaryOpKind::Add && lk == ValueKind::Integer && rk == ValueKind::Timestamp)) {
    return sql_fail(SqlError::type_mismatch("INTERVAL (use CAST or explicit unit)", pair_text(l, r)));
  }
  if (!is_comparison_op(op)) return std::nullopt;
  // Even = and <> go by Value::compare here, not by Value::eq. eval_in_set has to respect this and
  // scans when an INTERVAL needle meets INTERVAL members.
  if (lk == ValueKind::Interval && rk == ValueKind::Interval) {
    return Value::boolean(ordering_satisfies(Value::compare(l, r), op));
  }
  if (is_temporal(lk) != is_temporal(rk)) {
    const bool left_temporal = is_temporal(lk);
    const Value& other = left_temporal ? r : l;
    // The other operand is converted to the temporal type, and both keep their sides so that < is
    // not turned round. A failed conversion is no error: the comparison falls back to the general
    // rules.
    if (auto converted = coerce_value(other, left_temporal ? DataType(lk) : DataType(rk))) {
      const auto o = left_temporal ? Value::compare(l, *converted) : Value::compare(*converted, r);
      return Value::boolean(ordering_satisfies(o, op));
    }
    return plain_comparison(l, op, r);
  }
  // The DATE is raised to a TIMESTAMP, and a date that cannot be converted fails the comparison.
  // Other mixed temporal pairs, such as DATE with TIME, use plain_comparison.
  if ((lk == ValueKind::Date && rk == ValueKind::Timestamp) || (lk == ValueKind::Timestamp && rk == ValueKind::Date)) {
    auto as_ts = [](const Value& v) -> SqlResult<Value> {
      if (v.is(ValueKind::Timestamp)) return v;
      auto t = date_to_timestamp(v.as_date());
      if (!t) return sql_fail(std::move(t.error()));
      return Value::timestamp(*t);
    };
    auto a = as_ts(l);
    if (!a) return sql_fail(std::move(a.error()));
    auto b = as_ts(r);
    if (!b) return sql_fail(std::move(b.error()));
    return Value::boolean(ordering_satisfies(Value::compare(*a, *b), op));
  }
  return plain_comparison(l, op, r);
}

// Two texts are joined in a buffer the thread keeps (for results up to this
// size) and then copied into the value. A temporary of the result's size,
// freed once the value is made, would leave a hole in the heap that the
// next, longer result does not fit: a text grown a step at a time (a
// recursive CTE's) would leave about as much in holes as it keeps.
constexpr std::size_t kConcatBufferBytes = std::size_t{1} << 20;

SqlResult<Value> concat_text(const Value& l, const Value& r, const core::CancelToken* cancel) {
  if (l.is(ValueKind::Text) && r.is(ValueKind::Text)) {
    const std::size_t n = l.as_text().size() + r.as_text().size();
    if (n <= kConcatBufferBytes) {
      thread_local std::string buffer;
      buffer.assign(l.as_text()).append(r.as_text());
      return Value::text(std::string_view(buffer));
    }
    std::string s;
    s.reserve(n);
    s.append(l.as_text()).append(r.as_text());
    return Value::text(std::move(s));
  }
  auto a = value_to_text(l, cancel);
  if (!a) return sql_fail(std::move(a.error()));
  auto b = value_to_text(r, cancel);
  if (!b) return sql_fail(std::move(b.error()));
  a->append(*b);
  return Value::text(std::move(*a));
}

// Takes only the arithmetic operators. Zero divisors are tested first because a false from the
// checked call is reported as overflow, as for 9223372036854775807 + 1.
SqlResult<Value> integer_arith(std::int64_t a, BinaryOpKind op, std::int64_t b) {
  if (b == 0 && (op == BinaryOpKind::Div || op == BinaryOpKind::Mod)) return sql_fail(SqlError::division_by_zero());
  std::int64_t out = 0;
  if (!integer_arith_checked(op, a, b, &out)) return sql_fail(SqlError::integer_overflow());
  return Value::integer(out);
}

}  // namespace

SqlError numeric_type_mismatch(const Value& left, const Value& right) {
  return SqlError::type_mismatch("numeric", pair_text(left, right));
}

// NULL is a success that holds an empty optional. Kinds other than INTEGER and BOOLEAN are an
// error, so 'x' AND FALSE fails rather than giving FALSE.
SqlResult<std::optional<bool>> truth_value(const Value& v) {
  switch (v.kind()) {
    case ValueKind::Null: return std::optional<bool>();
    case ValueKind::Integer: return std::optional<bool>(v.as_integer() != 0);
    case ValueKind::Boolean: return std::optional<bool>(v.as_boolean());
    default: return sql_fail(SqlError::type_mismatch("BOOLEAN", value_data_type(v).to_string()));
  }
}

// Two integers give an integer. One REAL turns both operands into doubles, so 2 + 0.5 is REAL 2.5,
// and integers beyond 2^53 may lose digits on the way. Callers must already have dealt with zero
// divisors and with NULL, which would be a type mismatch here.
SqlResult<Value> eval_numeric_arith(const Value& left, const Value& right, IntegerOp integer_op, RealOp real_op) {
  const ValueKind lk = left.kind(), rk = right.kind();
  if (lk == ValueKind::Integer && rk == ValueKind::Integer) {
    std::int64_t out = 0;
    if (!integer_op(left.as_integer(), right.as_integer(), &out)) return sql_fail(SqlError::integer_overflow());
    return Value::integer(out);
  }
  const bool ln = lk == ValueKind::Integer || lk == ValueKind::Real;
  const bool rn = rk == ValueKind::Integer || rk == ValueKind::Real;
  if (!ln || !rn) return sql_fail(numeric_type_mismatch(left, right));
  const double a = lk == ValueKind::Integer ? static_cast<double>(left.as_integer()) : left.as_real();
  const double b = rk == ValueKind::Integer ? static_cast<double>(right.as_integer()) : right.as_real();
  return Value::real(real_op(a, b));
}

SqlResult<Value> eval_binary_op(const Value& left, BinaryOpKind op, const Value& right,
                                const core::CancelToken* cancel) {
  // Comes ahead of the NULL rule because a NULL operand does not always make the result NULL:
  // FALSE AND NULL is FALSE.
  if (op == BinaryOpKind::And || op == BinaryOpKind::Or) {
    // Both operands are judged even when the first decides.
    auto t1 = truth_value(left);
    if (!t1) return sql_fail(std::move(t1.error()));
    auto t2 = truth_value(right);
    if (!t2) return sql_fail(std::move(t2.error()));
    return truth_to_value(combine_logic(op, *t1, *t2));
  }
  const ValueKind lk = left.kind(), rk = right.kind();
  if (lk == ValueKind::Null || rk == ValueKind::Null) return Value::null();
  if (lk == ValueKind::Integer && rk == ValueKind::Integer) {
    const std::int64_t a = left.as_integer(), b = right.as_integer();
    if (is_comparison_op(op)) return Value::boolean(ordering_satisfies(a <=> b, op));
    // Relies on the order of the enum: the values that reach this line and lie up to Mod must be
    // arithmetic operators, or integer_arith is handed one it is not meant for. Integer pairs
    // under other operators, such as ||, go on to the switch.
    if (op <= BinaryOpKind::Mod) return integer_arith(a, op, b);
  }
  // Runs before the switch, so INTERVAL / 0 is judged by the date-time layer and not by the zero
  // test for Div.
  if (is_temporal(lk) || is_temporal(rk)) {
    if (auto r = temporal_rules(left, op, right)) return std::move(*r);
  }
  if (lk == ValueKind::Array && rk == ValueKind::Array && is_comparison_op(op)) {
    return Value::boolean(ordering_satisfies(Value::compare(left, right), op));
  }
  // A Python list arrives as an ARRAY: compared with a vector it is refused
  // as the distance operators refuse it, not found unequal row after row.
  if (is_comparison_op(op) && ((lk == ValueKind::Vector && rk == ValueKind::Array) ||
                               (lk == ValueKind::Array && rk == ValueKind::Vector))) {
    return sql_fail(vector_operand_mismatch(left, right));
  }
  switch (op) {
    case BinaryOpKind::Add: return eval_numeric_arith(left, right, add_i64, add_f64);
    case BinaryOpKind::Mul: return eval_numeric_arith(left, right, mul_i64, mul_f64);
    case BinaryOpKind::Sub:
      if (is_json(lk)) return eval_json_subtract(left, right, cancel);
      return eval_numeric_arith(left, right, sub_i64, sub_f64);
    case BinaryOpKind::Div:
      // Comes before the type check, so 'x' / 0 reports division by zero and not a type mismatch.
      if (is_zero_divisor(right)) return sql_fail(SqlError::division_by_zero());
      return eval_numeric_arith(left, right, div_i64, div_f64);
    case BinaryOpKind::Mod:
      if (is_zero_divisor(right)) return sql_fail(SqlError::division_by_zero());
      return eval_numeric_arith(left, right, mod_i64, mod_f64);
    case BinaryOpKind::Concat:
      if (is_json(lk) || is_json(rk)) return eval_json_concat(left, right, cancel);
      if (lk == ValueKind::TsVector && rk == ValueKind::TsVector) return tsvector_concat(left, right, cancel);
      return concat_text(left, right, cancel);
    case BinaryOpKind::Eq:
    case BinaryOpKind::NotEq:
    case BinaryOpKind::Lt:
    case BinaryOpKind::Gt:
    case BinaryOpKind::LtEq:
    case BinaryOpKind::GtEq:
      return plain_comparison(left, op, right);
    case BinaryOpKind::VectorL2: return vector_distance_op(left, right, VectorMetric::L2);
    case BinaryOpKind::VectorInner: return vector_distance_op(left, right, VectorMetric::InnerProduct);
    case BinaryOpKind::VectorCosine: return vector_distance_op(left, right, VectorMetric::Cosine);
    // Operators without a case land here, so a new BinaryOpKind goes to the JSON layer until it is
    // given one.
    default: return eval_json_operator(left, op, right, cancel);
  }
}

SqlResult<Value> eval_unary_op(UnaryOpKind op, const Value& v) {
  if (v.is_null()) return Value::null();
  if (op == UnaryOpKind::Not) {
    if (v.is(ValueKind::Boolean)) return Value::boolean(!v.as_boolean());
    if (v.is(ValueKind::Integer)) return Value::boolean(v.as_integer() == 0);
    return sql_fail(SqlError::type_mismatch("BOOLEAN", value_data_type(v).to_string()));
  }
  switch (v.kind()) {
    case ValueKind::Integer:
      // -9223372036854775808 has no positive counterpart in 64 bits, and negating it would be
      // undefined behaviour. The interval fields below need the same test, each at its own width.
      if (v.as_integer() == std::numeric_limits<std::int64_t>::min()) return sql_fail(SqlError::integer_overflow());
      return Value::integer(-v.as_integer());
    case ValueKind::Real: return Value::real(-v.as_real());
    case ValueKind::Interval: {
      const Interval iv = v.as_interval();
      if (iv.months == std::numeric_limits<std::int32_t>::min() || iv.days == std::numeric_limits<std::int32_t>::min() ||
          iv.micros == std::numeric_limits<std::int64_t>::min()) {
        return fail_invalid("interval out of range");
      }
      return Value::interval(-iv.months, -iv.days, -iv.micros);
    }
    default: return sql_fail(SqlError::type_mismatch("numeric or INTERVAL", value_data_type(v).to_string()));
  }
}

// Looks into nested arrays as well. eval_in_set asks this of an ARRAY needle, where an INTERVAL at
// any depth rules out the direct lookup.
bool value_contains_interval(const Value& v) noexcept {
  if (v.is(ValueKind::Interval)) return true;
  if (!v.is(ValueKind::Array)) return false;
  for (const Value& e : v.as_array()) {
    if (value_contains_interval(e)) return true;
  }
  return false;
}

SqlResult<Value> eval_in_set(const Value& needle, const Expr::InSet& set, Collation collation) {
  // An empty list decides before the NULL test: a NULL needle gives FALSE for IN and TRUE for NOT
  // IN.
  if (set.values.empty() && !set.has_null) return Value::boolean(set.negated);
  if (needle.is_null()) return Value::null();
  // These bits must agree with the code that fills families.bits. A missing bit would choose the
  // lookup where a scan is needed, and matches could be lost.
  constexpr std::uint8_t kDate = 1, kTime = 2, kTimestamp = 4, kInterval = 8, kText = 16, kInteger = 32;
  const std::uint8_t f = set.families.bits;
  // The lookup serves where equality needs neither a conversion nor a collation. A DATE needle
  // among DATE members can use it, but a TEXT member forces a scan, since the text may first have
  // to become a date.
  bool scan = false;
  switch (needle.kind()) {
    case ValueKind::Text:
      scan = is_text_collation(collation) || (f & (kDate | kTime | kTimestamp | kInterval)) != 0;
      break;
    case ValueKind::Integer: scan = (f & (kDate | kTime | kTimestamp | kInterval)) != 0; break;
    case ValueKind::Time: scan = (f & (kText | kInteger)) != 0; break;
    case ValueKind::Date: scan = (f & (kText | kInteger | kTimestamp)) != 0; break;
    case ValueKind::Timestamp: scan = (f & (kText | kInteger | kDate)) != 0; break;
    case ValueKind::Interval: scan = (f & (kText | kInteger | kInterval)) != 0; break;
    case ValueKind::Array: scan = value_contains_interval(needle); break;
    default: break;
  }
  bool found = false;
  if (!scan) {
    found = set.values.contains(needle);
  } else {
    for (const Value& m : set.values) {
      // An error on one member fails the whole IN, unless an earlier member already matched and
      // ended the loop.
      auto eq = eval_equality_with_collation(needle, m, collation);
      if (!eq) return sql_fail(std::move(eq.error()));
      if (*eq) {
        found = true;
        break;
      }
    }
  }
  // A match outranks a NULL member: 3 IN (3, NULL) is TRUE, 3 IN (1, NULL) is NULL, and 3 NOT IN
  // (1, 2) is TRUE.
  if (found) return Value::boolean(!set.negated);
  if (set.has_null) return Value::null();
  return Value::boolean(set.negated);
}

SqlResult<Value> eval_between(const Value& value, const Value& low, const Value& high, bool negated,
                              Collation low_collation, Collation high_collation) {
  // Tests one bound under that bound's own collation, which applies only when both sides are TEXT;
  // otherwise the rules of eval_binary_op hold. An empty optional means that the comparison came
  // out NULL.
  auto bound = [&](const Value& b, BinaryOpKind op, Collation c) -> SqlResult<std::optional<bool>> {
    if (is_text_collation(c) && value.is(ValueKind::Text) && b.is(ValueKind::Text)) {
      return std::optional<bool>(ordering_satisfies(compare_text_collated(c, value.as_text(), b.as_text()), op));
    }
    auto r = eval_binary_op(value, op, b, nullptr);
    if (!r) return sql_fail(std::move(r.error()));
    if (!r->is(ValueKind::Boolean)) return std::optional<bool>();
    return std::optional<bool>(r->as_boolean());
  };
  auto ge = bound(low, BinaryOpKind::GtEq, low_collation);
  if (!ge) return sql_fail(std::move(ge.error()));
  // Worked out even if the low bound has already failed, so an error from the high bound is still
  // reported.
  auto le = bound(high, BinaryOpKind::LtEq, high_collation);
  if (!le) return sql_fail(std::move(le.error()));
  // One false bound decides even beside a NULL: 5 BETWEEN 10 AND NULL is FALSE, while 5 BETWEEN 1
  // AND NULL stays NULL.
  if ((*ge && !**ge) || (*le && !**le)) return Value::boolean(negated);
  if (!*ge || !*le) return Value::null();
  return Value::boolean(!negated);
}

}  // namespace quorvel::sql
