/*
 * Infers, without running an expression, which types its non-NULL values can have, and uses that
 * answer to reject operators that no operand value could satisfy. A recursive walk computes the
 * type sets of an operator's or a call's operands first and feeds them to the rule functions for
 * binary operators, unary operators and library functions; alternatives merge through the set
 * union. The rules restate what evaluation returns, so a changed result type in an operator or
 * function needs the same change here. The operand check reruns the first refused operator on
 * sample values and reports only the error the evaluator itself gives.
 */
#include "sql/eval/expr_type.h"

#include <bit>
#include <type_traits>
#include <variant>

#include "sql/eval/functions.h"
#include "sql/eval/operators.h"
#include "sql/values/casts.h"
#include "sql/parser/timezone_dependency.h"

namespace quorvel::sql {

namespace {

// Each kind owns one bit of a 32-bit mask, so kind numbers must stay below 32: a wider shift is
// undefined behaviour.
constexpr std::uint32_t bit(ValueKind k) noexcept { return std::uint32_t{1} << static_cast<unsigned>(k); }

}  // namespace

// The mask stays zero, so two unknown sets compare equal under the defaulted operator==.
ValueTypes ValueTypes::unknown() noexcept {
  ValueTypes t;
  t.unknown_ = true;
  return t;
}

ValueTypes ValueTypes::of(DataType type) noexcept {
  ValueTypes t;
  // NULL sets no bit and so is neutral in a union: {INTEGER} joined with it stays {INTEGER}.
  if (type.kind == ValueKind::Null) return t;
  t.kinds_ = bit(type.kind);
  if (type.is_vector()) t.dim_ = type.dim;
  return t;
}

ValueTypes ValueTypes::of_kinds(std::initializer_list<ValueKind> kinds) noexcept {
  ValueTypes t;
  for (ValueKind k : kinds) t |= of(DataType(k));
  return t;
}

bool ValueTypes::has(ValueKind k) const noexcept { return unknown_ || (kinds_ & bit(k)) != 0; }

std::optional<DataType> ValueTypes::single() const noexcept {
  // Empty, unknown and many-member sets all give none; a caller that must tell them apart asks
  // known() and empty().
  if (unknown_ || std::popcount(kinds_) != 1) return std::nullopt;
  // The position of the lone bit is the kind number: a mask of binary 100 gives kind 2.
  const auto kind = static_cast<ValueKind>(std::countr_zero(kinds_));
  return kind == ValueKind::Vector ? DataType::vector(dim_) : DataType(kind);
}

std::vector<DataType> ValueTypes::types() const {
  std::vector<DataType> out;
  // An unknown set also gives an empty list, so callers must test known() first, as pairwise() and
  // within() do.
  if (unknown_) return out;
  for (int k = 0; k < kValueKindCount; ++k) {
    const auto kind = static_cast<ValueKind>(k);
    if ((kinds_ & bit(kind)) == 0) continue;
    out.push_back(kind == ValueKind::Vector ? DataType::vector(dim_) : DataType(kind));
  }
  return out;
}

ValueTypes& ValueTypes::operator|=(const ValueTypes& o) noexcept {
  if (unknown_ || o.unknown_) return *this = unknown();
  // There is room for one dimension only. VECTOR(3) joined with VECTOR(4) turns unknown, because
  // keeping either dimension would be a false claim about the other.
  if (has(ValueKind::Vector) && o.has(ValueKind::Vector) && dim_ != o.dim_) return *this = unknown();
  // Copied only when the other side has a VECTOR member; otherwise its zero would wipe out the
  // dimension held here.
  if (o.has(ValueKind::Vector)) dim_ = o.dim_;
  kinds_ |= o.kinds_;
  return *this;
}

namespace {

using K = ValueKind;

bool temporal_kind(K k) noexcept { return k == K::Time || k == K::Date || k == K::Timestamp || k == K::Interval; }
bool is_numeric(K k) noexcept { return k == K::Integer || k == K::Real; }
bool json_kind(K k) noexcept { return k == K::Json || k == K::Jsonb; }

ValueTypes only(K k) { return ValueTypes::of(DataType(k)); }

// The types of `t` among `kinds`; unknown gives them all.
ValueTypes among(const ValueTypes& t, std::initializer_list<K> kinds) {
  ValueTypes out;
  for (K k : kinds) {
    if (t.has(k)) out |= only(k);
  }
  return out;
}

// True when every type of a known set is one of `kinds`.
bool within(const ValueTypes& t, std::initializer_list<K> kinds) {
  if (!t.known()) return false;
  for (const DataType& d : t.types()) {
    bool found = false;
    for (K k : kinds) found = found || d.kind == k;
    if (!found) return false;
  }
  // The empty set passes, having no member outside the list. An operand that gives only NULL
  // therefore counts as within any list, and the JSON access rules return the empty set for it,
  // not unknown.
  return true;
}

// A binary rule applied to every pair of member types; a pair the rule
// refuses adds nothing. Unknown on either side is unknown.
template <class Rule>
ValueTypes pairwise(const ValueTypes& l, const ValueTypes& r, Rule rule) {
  // Unknown is tested before emptiness: unknown with an only-NULL side is unknown, while a known
  // side with an only-NULL side runs no pair and gives the empty set.
  if (!l.known() || !r.known()) return ValueTypes::unknown();
  ValueTypes out;
  for (const DataType& a : l.types()) {
    for (const DataType& b : r.types()) {
      // Results accumulate over the pairs: {INTEGER, REAL} + {INTEGER} tries INTEGER with INTEGER
      // and REAL with INTEGER, and gives {INTEGER, REAL}.
      if (auto k = rule(a.kind, b.kind)) out |= only(*k);
    }
  }
  return out;
}

// +, -, *, / and % on two non-NULL values: the date-time combinations, the
// JSON removal, then numbers; none where the operator refuses the pair.
std::optional<K> arithmetic_kind(BinaryOpKind op, K l, K r) {
  const bool add = op == BinaryOpKind::Add, sub = op == BinaryOpKind::Sub;
  if (temporal_kind(l) || temporal_kind(r)) {
    // REAL is refused for + and - before the single pairs are tried. It stays allowed as a factor
    // or divisor of an INTERVAL further down.
    if ((add || sub) && (l == K::Real || r == K::Real)) return std::nullopt;
    if (add || sub) {
      if (l == K::Date && r == K::Integer) return K::Date;
      // The swapped order is accepted for + only: 1 + DATE is a DATE, but 1 - DATE matches no line
      // here, is not a pair of numbers either, and ends as refused.
      if (add && l == K::Integer && r == K::Date) return K::Date;
      if (sub && l == K::Date && r == K::Date) return K::Integer;
      if (l == K::Date && r == K::Interval) return K::Timestamp;
      if (add && l == K::Interval && r == K::Date) return K::Timestamp;
      if (l == K::Timestamp && r == K::Interval) return K::Timestamp;
      if (add && l == K::Interval && r == K::Timestamp) return K::Timestamp;
      if (sub && l == K::Timestamp && r == K::Timestamp) return K::Interval;
      if (l == K::Time && r == K::Interval) return K::Time;
      if (sub && l == K::Time && r == K::Time) return K::Interval;
      if (l == K::Interval && r == K::Interval) return K::Interval;
    }
    if (op == BinaryOpKind::Mul && ((l == K::Interval && is_numeric(r)) || (is_numeric(l) && r == K::Interval))) {
      return K::Interval;
    }
    if (op == BinaryOpKind::Div && l == K::Interval && is_numeric(r)) return K::Interval;
  }
  // The right-hand type plays no part: JSONB minus a value of any non-NULL type is typed JSONB, so
  // the operand check does not report a removal from JSON.
  if (sub && json_kind(l)) return l;
  // INTEGER survives only when both sides are INTEGER, for / and % as well: 7 / 2 is typed INTEGER
  // and 7 / 2.0 REAL. A date-time operand that matched no pair above fails this test and is
  // refused.
  if (is_numeric(l) && is_numeric(r)) return l == K::Integer && r == K::Integer ? K::Integer : K::Real;
  return std::nullopt;
}

std::optional<K> concat_kind(K l, K r) {
  if (json_kind(l) || json_kind(r)) {
    // JSON joins only with JSON. JSON || TEXT is refused, whereas TEXT || DATE reaches the last
    // line and is TEXT.
    if (!json_kind(l) || !json_kind(r)) return std::nullopt;
    return l == K::Jsonb || r == K::Jsonb ? K::Jsonb : K::Json;
  }
  if (l == K::TsVector && r == K::TsVector) return K::TsVector;
  return K::Text;
}

// Comparisons, logic and JSON tests have a fixed type whatever their operands are. Only arithmetic
// and || can turn two non-empty sets into an empty one, so these are the only binary operators
// that check_operand_types() can report.
ValueTypes binary_types(BinaryOpKind op, const ValueTypes& l, const ValueTypes& r) {
  using B = BinaryOpKind;
  switch (op) {
    case B::Add:
    case B::Sub:
    case B::Mul:
    case B::Div:
    case B::Mod: return pairwise(l, r, [op](K a, K b) { return arithmetic_kind(op, a, b); });
    case B::Concat: return pairwise(l, r, concat_kind);
    case B::Eq:
    case B::NotEq:
    case B::Lt:
    case B::Gt:
    case B::LtEq:
    case B::GtEq:
    case B::And:
    case B::Or:
    case B::JsonContains:
    case B::JsonContainedBy:
    case B::JsonHasKey:
    case B::JsonHasAnyKey:
    case B::JsonHasAllKeys:
    case B::JsonPathExists:
    case B::JsonPathMatch:
    case B::JsonPathExistsTz:
    case B::JsonPathMatchTz: return only(K::Boolean);
    case B::JsonGetText:
    case B::JsonPathText: return only(K::Text);
    // A member or a path of a JSON value keeps its form; what other
    // operands give is theirs to tell.
    case B::JsonGet:
    case B::JsonPath:
    // The left set is passed on whole, so {JSON, JSONB} stays both. One member of another type
    // makes the answer unknown.
    case B::JsonDeletePath: return within(l, {K::Json, K::Jsonb}) ? l : ValueTypes::unknown();
    case B::VectorL2:
    case B::VectorInner:
    case B::VectorCosine: return only(K::Real);
  }
  // Reached only by a value that has no case above; unknown keeps such an operator out of the
  // operand check.
  return ValueTypes::unknown();
}

ValueTypes unary_types(UnaryOpKind op, const ValueTypes& operand) {
  if (op == UnaryOpKind::Not) return only(K::Boolean);
  // TEXT has no member in this list, so negating it gives the empty set and is noted as refused.
  // An unknown operand gives all three kinds and is not.
  return among(operand, {K::Integer, K::Real, K::Interval});
}

// What a library function returns for its arguments' types.
ValueTypes function_types(FunctionId id, const std::vector<ValueTypes>& args) {
  using F = FunctionId;
  // A missing argument reads as the empty set, so a call with too few arguments still gets an
  // answer here; the wrong count is reported by check_arity() when the call runs.
  auto arg = [&](std::size_t i) { return i < args.size() ? args[i] : ValueTypes(); };
  switch (id) {
    case F::Abs: return among(arg(0), {K::Integer, K::Real});
    case F::Sign:
    case F::Floor:
    case F::Ceil:
    case F::Ceiling:
    case F::Random:
    case F::Length:
    case F::Instr:
    case F::JsonArrayLength:
    case F::JsonbArrayLength:
    case F::JsonObjectLength:
    case F::JsonbObjectLength:
    case F::Numnode: return only(K::Integer);
    // These widen: fn_sqrt() and fn_round() return a REAL for an INTEGER argument too.
    case F::Sqrt:
    case F::Round:
    case F::Julianday:
    case F::TsRank:
    case F::TsRankCd: return only(K::Real);
    // One of the arguments, unconverted.
    case F::Min:
    case F::Max:
    case F::Least:
    case F::Greatest: {
      // Starts empty, the neutral element of the union. MAX(1, 2.5) gives {INTEGER, REAL}, since
      // either argument may be returned, and one unknown argument makes the whole answer unknown.
      ValueTypes out;
      for (const ValueTypes& a : args) out |= a;
      return out;
    }
    case F::Upper:
    case F::Lower:
    case F::Trim:
    case F::Ltrim:
    case F::Rtrim:
    case F::Replace:
    case F::Concat:
    case F::Hex:
    case F::Typeof:
    case F::Timediff:
    case F::Strftime:
    case F::AtTimezone:
    case F::JsonTypeof:
    case F::JsonbTypeof:
    case F::JsonPretty:
    case F::JsonbPretty:
    case F::JsonExtractPathText:
    case F::JsonbExtractPathText:
    case F::TsLexize:
    case F::TsHeadline: return only(K::Text);
    // A BLOB is cut by bytes and stays a BLOB; anything else by characters.
    case F::Substr:
    case F::Substring: {
      const ValueTypes v = arg(0);
      if (!v.known()) return ValueTypes::of_kinds({K::Text, K::Blob});
      ValueTypes out = v.has(K::Blob) ? only(K::Blob) : ValueTypes();
      // TEXT joins as soon as some member is not BLOB: {BLOB} gives BLOB, {INTEGER} gives TEXT,
      // {TEXT, BLOB} gives both. An argument that is only NULL adds nothing.
      if (!v.empty() && v.single() != DataType(K::Blob)) out |= only(K::Text);
      return out;
    }
    case F::Now:
    case F::TransactionTimestamp:
    case F::StatementTimestamp:
    case F::ClockTimestamp:
    case F::CurrentTimestamp:
    case F::LocalTimestamp:
    case F::Datetime:
    case F::MakeTimestamp:
    case F::DateBin: return only(K::Timestamp);
    case F::CurrentTime:
    case F::LocalTime:
    case F::Time:
    case F::MakeTime: return only(K::Time);
    case F::CurrentDate:
    case F::Date:
    case F::MakeDate: return only(K::Date);
    case F::Age:
    case F::MakeInterval:
    case F::JustifyDays:
    case F::JustifyHours:
    case F::JustifyInterval: return only(K::Interval);
    case F::Unixepoch:
    case F::DatePart:
    case F::Datepart:
    case F::Extract: return ValueTypes::of_kinds({K::Integer, K::Real});
    case F::Isfinite:
    case F::JsonValid:
    case F::JsonHasKey:
    case F::JsonbHasKey:
    case F::JsonHasAnyKey:
    case F::JsonbHasAnyKey:
    case F::JsonHasAllKeys:
    case F::JsonbHasAllKeys:
    case F::JsonExists:
    case F::JsonbPathExists:
    case F::JsonbPathMatch:
    case F::JsonbPathExistsTz:
    case F::JsonbPathMatchTz: return only(K::Boolean);
    // The truncated value keeps its date-time type.
    case F::DateTrunc: {
      // The value to truncate is the second argument. A set with any member outside the four
      // date-time kinds, such as TEXT, gives unknown.
      const ValueTypes v = arg(1);
      return within(v, {K::Date, K::Time, K::Timestamp, K::Interval}) ? v : ValueTypes::unknown();
    }
    case F::ToJson:
    case F::RowToJson:
    case F::JsonStripNulls:
    case F::JsonSet:
    case F::JsonInsert:
    case F::JsonExtractPath:
    case F::JsonObject:
    case F::JsonBuildArray:
    case F::JsonBuildObject: return only(K::Json);
    case F::ToJsonb:
    case F::RowToJsonb:
    case F::JsonbStripNulls:
    case F::JsonbSet:
    case F::JsonbInsert:
    case F::JsonbExtractPath:
    case F::JsonbBuildArray:
    case F::JsonbBuildObject:
    case F::JsonQuery:
    case F::JsonbPathQueryArray:
    case F::JsonbPathQueryFirst:
    case F::JsonbPathQueryArrayTz:
    case F::JsonbPathQueryFirstTz:
    case F::JsonbPathQueryTz: return only(K::Jsonb);
    case F::JsonValue: return only(K::Text);
    case F::ToTsvector:
    case F::Strip:
    case F::Setweight: return only(K::TsVector);
    case F::ToTsquery:
    case F::PlaintoTsquery:
    case F::PhrasetoTsquery:
    case F::WebsearchToTsquery: return only(K::TsQuery);
    // A JSON member as the SQL value of its own kind.
    case F::JsonExtract:
    // A name that find_scalar_function() does not know arrives here too, so operators applied to
    // its result are not refused.
    case F::Unknown: return ValueTypes::unknown();
  }
  return ValueTypes::unknown();
}

// An operator whose operands' types are known and not empty, and whose own
// types came out empty: it refuses every pair of values it can be given.
struct RefusedOperator {
  // Points into the expression being checked, so it is valid only while that tree lives. Null
  // means nothing was refused.
  const Expr* node = nullptr;
  // One member of each operand's set; for a unary operator the right one is the NULL type.
  DataType left, right;
};

// Operands are walked before the operator above them, so the innermost, leftmost refusal among the
// visited nodes is recorded first. The walker keeps references to the lookup and the recorder,
// which must both outlive it.
class TypeWalk {
 public:
  explicit TypeWalk(const ColumnTypeLookup& column_type, RefusedOperator* refused = nullptr)
      : column_type_(column_type), refused_(refused) {}

  ValueTypes of(const Expr& e) const {
    // The whole expression travels along with its node, because the column lookup,
    // infer_expr_type() and the refusal record take the Expr and not the alternative inside it.
    return std::visit([&](const auto& n) { return node(n, e); }, e.node);
  }

 private:
  // An absent child gives NULL, hence the empty set: a CASE without ELSE gets its type from its
  // THEN branches alone.
  ValueTypes of(const Box<Expr>& e) const { return e ? of(*e) : ValueTypes(); }

  ValueTypes column(const Expr& e) const {
    // The lookup is optional, and calling an empty std::function throws.
    if (!column_type_) return ValueTypes::unknown();
    auto t = column_type_(e);
    return t ? ValueTypes::of(*t) : ValueTypes::unknown();
  }

  // Every alternative of the expression variant is compiled through this chain. A kind without a
  // branch ends in the last else as unknown, so a new node kind builds without a rule and simply
  // has no told type.
  template <class T>
  ValueTypes node([[maybe_unused]] const T& n, [[maybe_unused]] const Expr& e) const {
    if constexpr (std::is_same_v<T, Expr::Literal> || std::is_same_v<T, Expr::BoundColumn> ||
                  std::is_same_v<T, Expr::Cast>) {
      // The type a literal or a CAST declares.
      auto t = infer_expr_type(e);
      return t ? ValueTypes::of(*t) : ValueTypes::unknown();
    } else if constexpr (std::is_same_v<T, Expr::Column> || std::is_same_v<T, Expr::QualifiedColumn>) {
      return column(e);
    } else if constexpr (std::is_same_v<T, Expr::BinaryOp>) {
      // Declarators are initialised in order, so the left operand is walked first and its refusal
      // wins over one on the right.
      const ValueTypes l = of(n.left), r = of(n.right);
      ValueTypes out = binary_types(n.op, l, r);
      // An only-NULL operand is not told, so NULL + DATE is no refusal. This also keeps a refused
      // inner operator, whose set is empty, from implicating its parent. Any member can stand for
      // its set, since every pair was refused.
      if (out.empty() && told(l) && told(r)) note_refused(e, l.types().front(), r.types().front());
      return out;
    } else if constexpr (std::is_same_v<T, Expr::UnaryOp>) {
      const ValueTypes operand = of(n.expr);
      ValueTypes out = unary_types(n.op, operand);
      if (out.empty() && told(operand)) note_refused(e, operand.types().front(), DataType(K::Null));
      return out;
    } else if constexpr (std::is_same_v<T, Expr::Function>) {
      std::vector<ValueTypes> args;
      args.reserve(n.args.size());
      for (const Expr& a : n.args) args.push_back(of(a));
      return function_types(find_scalar_function(n.name), args);
    } else if constexpr (std::is_same_v<T, Expr::IsNull> || std::is_same_v<T, Expr::IsNotNull> ||
                         std::is_same_v<T, Expr::InSubquery> || std::is_same_v<T, Expr::InList> ||
                         std::is_same_v<T, Expr::Exists> || std::is_same_v<T, Expr::InSet> ||
                         std::is_same_v<T, Expr::Between> || std::is_same_v<T, Expr::IsDistinctFrom> ||
                         std::is_same_v<T, Expr::Like> || std::is_same_v<T, Expr::Quantified>) {
      return only(K::Boolean);
    } else if constexpr (std::is_same_v<T, Expr::Case>) {
      // The chosen branch's value as it is: any THEN, or the ELSE.
      ValueTypes out = of(n.else_result);
      for (const auto& [when, then] : n.conditions) out |= of(then);
      return out;
    } else if constexpr (std::is_same_v<T, Expr::Coalesce>) {
      ValueTypes out;
      for (const Expr& a : n.args) out |= of(a);
      return out;
    } else if constexpr (std::is_same_v<T, Expr::Collate>) {
      return of(n.expr);
    } else if constexpr (std::is_same_v<T, Expr::ArrayLiteral>) {
      return only(K::Array);
    } else if constexpr (std::is_same_v<T, Expr::TypedNullRecord>) {
      return ValueTypes();
    } else {
      // Input slots, parameters, subqueries, aggregates and window calls.
      return ValueTypes::unknown();
    }
  }

  static bool told(const ValueTypes& t) { return t.known() && !t.empty(); }

  void note_refused(const Expr& e, DataType left, DataType right) const {
    // The recorder is null when only the type is wanted. Once it is filled, later refusals are
    // dropped, so the error belongs to the operator evaluation meets first.
    if (refused_ == nullptr || refused_->node != nullptr) return;
    *refused_ = RefusedOperator{&e, left, right};
  }

  const ColumnTypeLookup& column_type_;
  RefusedOperator* refused_ = nullptr;
};

}  // namespace

ValueTypes expr_value_types(const Expr& e, const ColumnTypeLookup& column_type) { return TypeWalk(column_type).of(e); }

std::optional<Value> sample_value_of(const DataType& type) {
  if (type.is_vector()) {
    // Without a dimension no vector can be built whose type equals the requested one.
    if (type.dim == 0) return std::nullopt;
    const std::vector<float> zeros(type.dim, 0.0F);
    return Value::vector(zeros);
  }
  if (type.kind == ValueKind::Null) return std::nullopt;
  // Zero of the type: numbers and texts take it from an INTEGER, JSON from its text.
  for (const Value& zero : {Value::integer(0), Value::text("0")}) {
    auto v = cast_value(zero, type);
    // A cast that succeeds with a different type does not count, and the next candidate is tried:
    // INTEGER 0 first, then the text '0'. If neither fits, the caller gets none and the operand
    // check stays silent.
    if (v && value_data_type(*v) == type) return std::move(*v);
  }
  return std::nullopt;
}

// For DATE * INTEGER the rule finds no result type, the walk records the two types, and a DATE and
// an INTEGER sample go through eval_binary_op(); if that fails, its error is returned.
SqlStatus check_operand_types(const Expr& e, const ColumnTypeLookup& column_type) {
  RefusedOperator refused;
  // The type of the whole expression is not needed here; the walk runs for what it records.
  TypeWalk(column_type, &refused).of(e);
  if (refused.node == nullptr) return {};
  // The evaluator has the last word and gives the message: the rule and the
  // evaluator agreeing, each write with such operands fails with this error.
  const std::optional<Value> left = sample_value_of(refused.left);
  // Without a sample the refusal cannot be confirmed, so the expression is accepted.
  if (!left) return {};
  SqlResult<Value> r;
  if (const auto* b = refused.node->get_if<Expr::BinaryOp>()) {
    const std::optional<Value> right = sample_value_of(refused.right);
    if (!right) return {};
    r = eval_binary_op(*left, b->op, *right);
  } else if (const auto* u = refused.node->get_if<Expr::UnaryOp>()) {
    r = eval_unary_op(u->op, *left);
  }
  // The evaluator took the samples, so the type rule was stricter than evaluation and nothing is
  // reported.
  if (r) return {};
  return sql_fail(std::move(r.error()));
}

}  // namespace quorvel::sql
