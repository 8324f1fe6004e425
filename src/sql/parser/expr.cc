/*
 * Implements the operator name tables, the hashed lookup behind `ValueSet`, and the text form of
 * expressions. A `ValueSet` keeps its values in `members_` and finds them through `slots_`, an
 * open-addressed table of positions; `insert` and `contains` both reach it through `hash`, which
 * has to agree with `Value::eq`. `Expr::to_sql` hands an empty string to the recursive `render`,
 * which appends to it node by node.
 */
#include "sql/parser/expr.h"

#include <bit>
#include <cstring>
#include <limits>

#include "sql/values/text_render.h"

namespace quorvel::sql {

namespace {
struct OpNames {
  const char* name;
  const char* sql;
};
// Indexed by the numeric value of `BinaryOpKind`, so rows must stay in the enum's order; the size
// check below notices a missing row but not two swapped ones.
constexpr OpNames kOps[] = {
    {"Add", "+"},
    {"Sub", "-"},
    {"Mul", "*"},
    {"Div", "/"},
    {"Mod", "%"},
    {"Eq", "="},
    {"NotEq", "<>"},
    {"Lt", "<"},
    {"Gt", ">"},
    {"LtEq", "<="},
    {"GtEq", ">="},
    {"And", "AND"},
    {"Or", "OR"},
    {"Concat", "||"},
    {"JsonGet", "->"},
    {"JsonGetText", "->>"},
    {"JsonPath", "#>"},
    {"JsonPathText", "#>>"},
    {"JsonContains", "@>"},
    {"JsonContainedBy", "<@"},
    {"JsonHasKey", "?"},
    {"JsonHasAnyKey", "?|"},
    {"JsonHasAllKeys", "?&"},
    {"JsonDeletePath", "#-"},
    {"JsonPathExists", "@?"},
    {"JsonPathMatch", "@@"},
    {"JsonPathExistsTz", "@?_tz"},
    {"JsonPathMatchTz", "@@_tz"},
    {"VectorL2", "<->"},
    {"VectorInner", "<#>"},
    {"VectorCosine", "<=>"},
};
static_assert(std::size(kOps) == 31);
}  // namespace

const char* binary_op_name(BinaryOpKind k) noexcept { return kOps[static_cast<int>(k)].name; }
const char* binary_op_sql(BinaryOpKind k) noexcept { return kOps[static_cast<int>(k)].sql; }

// Each convertible kind has its own bit, so the families of several values can be combined with
// bitwise OR; other kinds contribute nothing.
ConversionFamilies ConversionFamilies::of(ValueKind k) noexcept {
  switch (k) {
    case ValueKind::Integer: return {32};
    case ValueKind::Text: return {16};
    case ValueKind::Interval: return {8};
    case ValueKind::Timestamp: return {4};
    case ValueKind::Time: return {2};
    case ValueKind::Date: return {1};
    default: return {0};
  }
}

// ---- ValueSet ----

namespace {
constexpr std::uint64_t kFnvOffset = 0xcbf29ce484222325ULL;
constexpr std::uint64_t kFnvPrime = 0x100000001b3ULL;

// Takes the running hash and returns the new one, so several fields can be chained into one
// result.
std::uint64_t fnv(std::uint64_t h, const void* data, std::size_t n) {
  const auto* p = static_cast<const std::uint8_t*>(data);
  for (std::size_t i = 0; i < n; ++i) {
    h ^= p[i];
    h *= kFnvPrime;
  }
  return h;
}

// Folds high bits into the low ones, because the table picks a bucket from the low bits alone.
std::uint64_t mix(std::uint64_t x) {
  x ^= x >> 33;
  x *= 0xff51afd7ed558ccdULL;
  x ^= x >> 33;
  return x;
}
}  // namespace

// Values that compare equal must hash alike, or `contains` would miss them. Numbers therefore
// return before the kind byte is added: INTEGER 1 and REAL 1.0 both hash the bits of 1.0.
std::uint64_t ValueSet::hash(const Value& v) noexcept {
  std::uint64_t h = kFnvOffset;
  ValueKind k = v.kind();
  switch (k) {
    case ValueKind::Integer:
    case ValueKind::Real: {
      // INTEGER and REAL are equal when their 64-bit float values are, so both
      // hash through the float.
      double d = k == ValueKind::Integer ? static_cast<double>(v.as_integer()) : v.as_real();
      if (d == 0) d = 0;  // -0.0 equals 0.0
      if (d != d) d = std::numeric_limits<double>::quiet_NaN();  // every NaN equals every NaN
      std::uint64_t bits = std::bit_cast<std::uint64_t>(d);
      return mix(fnv(h, &bits, sizeof bits));
    }
    default:
      break;
  }
  // Keeps kinds with the same payload apart, such as a TEXT and a BLOB of identical bytes.
  auto kb = static_cast<std::uint8_t>(k);
  h = fnv(h, &kb, 1);
  switch (k) {
    case ValueKind::Boolean: {
      std::uint8_t b = v.as_boolean();
      h = fnv(h, &b, 1);
      break;
    }
    case ValueKind::Time:
    case ValueKind::Timestamp: {
      std::int64_t x = v.as_integer();
      h = fnv(h, &x, sizeof x);
      break;
    }
    case ValueKind::Date: {
      std::int32_t x = v.as_date();
      h = fnv(h, &x, sizeof x);
      break;
    }
    case ValueKind::Interval: {
      Interval iv = v.as_interval();
      h = fnv(h, &iv.months, sizeof iv.months);
      h = fnv(h, &iv.days, sizeof iv.days);
      h = fnv(h, &iv.micros, sizeof iv.micros);
      break;
    }
    case ValueKind::Text:
    case ValueKind::Json:
    case ValueKind::Blob:
    case ValueKind::Jsonb:
    case ValueKind::TsVector:
    case ValueKind::TsQuery: {
      auto b = v.as_bytes();
      h = fnv(h, b.data(), b.size());
      break;
    }
    default:
      // Arrays and vectors are rare set members; equal ones share this bucket chain.
      break;
  }
  return mix(h);
}

// `buckets` must be a power of two, since `buckets - 1` serves as the mask, and must exceed the
// member count, or the probe for a free slot would not end. Only positions are rebuilt; `members_`
// keeps its order.
void ValueSet::rehash(std::size_t buckets) {
  slots_.assign(buckets, 0);
  for (std::size_t i = 0; i < members_.size(); ++i) {
    std::size_t b = hash(members_[i]) & (buckets - 1);
    while (slots_[b]) b = (b + 1) & (buckets - 1);
    slots_[b] = static_cast<std::uint32_t>(i + 1);
  }
}

bool ValueSet::contains(const Value& v) const {
  if (slots_.empty()) return false;
  std::size_t mask = slots_.size() - 1;
  // An empty slot ends the search. That holds because members are never removed and `insert`
  // leaves at least half the slots free.
  for (std::size_t b = hash(v) & mask; slots_[b]; b = (b + 1) & mask)
    if (Value::eq(members_[slots_[b] - 1], v)) return true;
  return false;
}

bool ValueSet::insert(Value v) {
  if (contains(v)) return false;
  members_.push_back(std::move(v));
  // The table grows once it would be more than half full: the first insert allocates 16 slots, and
  // the ninth (18 > 16) doubles them to 32. The new member is already in `members_`, so `rehash`
  // indexes it too.
  if (members_.size() * 2 > slots_.size()) {
    rehash(slots_.empty() ? 16 : slots_.size() * 2);
  } else {
    std::size_t mask = slots_.size() - 1;
    std::size_t b = hash(members_.back()) & mask;
    while (slots_[b]) b = (b + 1) & mask;
    slots_[b] = static_cast<std::uint32_t>(members_.size());
  }
  return true;
}

// ---- rendering to SQL (result column names) ----

namespace {
// Operands are joined without parentheses, so a product whose left side is `a + b` reads `a + b *
// c`. The text labels a column and does not preserve grouping.
void render(const Expr& e, std::string& out) {
  if (auto* l = e.get_if<Expr::Literal>()) {
    format_value_literal(l->value, out);
  } else if (auto* c = e.get_if<Expr::Column>()) {
    out += c->name;
  } else if (auto* q = e.get_if<Expr::QualifiedColumn>()) {
    out += q->table;
    out += '.';
    out += q->column;
  } else if (auto* b = e.get_if<Expr::BinaryOp>()) {
    render(*b->left, out);
    out += ' ';
    out += binary_op_sql(b->op);
    out += ' ';
    render(*b->right, out);
  } else if (auto* f = e.get_if<Expr::Function>()) {
    if (!f->distinct && f->args.empty() && f->name == "COUNT") {
      out += "COUNT(*)";
    } else {
      out += f->name;
      out += '(';
      if (f->distinct) out += "DISTINCT ";
      for (std::size_t i = 0; i < f->args.size(); ++i) {
        if (i) out += ", ";
        render(f->args[i], out);
      }
      out += ')';
    }
    if (f->filter) {
      out += " FILTER (WHERE ";
      render(*f->filter, out);
      out += ')';
    }
  } else if (e.is<Expr::CountStar>()) {
    out += "COUNT(*)";
  } else if (auto* w = e.get_if<Expr::WindowFunction>()) {
    out += w->name;
    out += '(';
    for (std::size_t i = 0; i < w->args.size(); ++i) {
      if (i) out += ", ";
      render(w->args[i], out);
    }
    out += ')';
  } else {
    // Node kinds not handled above, such as CASE or CAST, become a question mark, also when
    // nested: `a + ?`.
    out += '?';
  }
}
}  // namespace

std::string Expr::to_sql() const {
  std::string out;
  render(*this, out);
  return out;
}

}  // namespace quorvel::sql
