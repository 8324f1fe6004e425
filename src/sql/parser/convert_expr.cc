// Expression conversion: the parser's expression nodes to the engine's `Expr`.
// Special syntaxes become ordinary function calls, a few literal casts are
// folded into constants, and every form the engine does not evaluate is
// refused with a fixed text.
#include "sql/parser/convert_expr.h"

#include <fmt/format.h>

#include <array>
#include <charconv>
#include <cstdint>
#include <cstdlib>
#include <limits>

#include "sql/parser/convert.h"
#include "sql/parser/convert_query.h"
#include "sql/values/schema_objects.h"
#include "sql/values/seams.h"
#include "sql/values/utf8.h"

namespace quorvel::sql {
namespace {

using K = ast::Expr::Kind;

template <class T>
using R = SqlResult<T>;

// Wraps an error so that it converts to any SqlResult type. Helpers whose result type differs from
// the caller's are passed on this way, as in fail(q.error()), while a helper of the same type can
// be returned directly.
std::unexpected<SqlError> fail(SqlError e) { return std::unexpected(std::move(e)); }

// The fallback refusal: it prints the node back as SQL, so the user sees which expression was not
// accepted.
std::unexpected<SqlError> refuse_node(const ast::Expr& e) {
  return fail(SqlError::unsupported(fmt::format("expression: {}", ast::to_sql(e))));
}

Box<Expr> box(Expr e) { return Box<Expr>(std::move(e)); }

Expr literal(Value v) { return Expr(Expr::Literal{std::move(v)}); }

// Builds the plain call that EXTRACT, CEIL, FLOOR, POSITION, SUBSTRING, TRIM and AT TIME ZONE turn
// into. Argument order is up to the caller, and the last two fields are the same for each call
// built here.
Expr function(std::string name, std::vector<Expr> args) {
  return Expr(Expr::Function{std::move(name), std::move(args), false, nullptr});
}

// Optional "+" then decimal digits only; the value when it fits 64 bits.
std::optional<std::uint64_t> unsigned_decimal(std::string_view t) {
  // At most one plus sign is dropped; a second one fails the digit test in the loop.
  if (!t.empty() && t.front() == '+') t.remove_prefix(1);
  if (t.empty()) return std::nullopt;
  std::uint64_t v = 0;
  for (char c : t) {
    if (c < '0' || c > '9') return std::nullopt;
    std::uint64_t d = static_cast<std::uint64_t>(c - '0');
    // Tests for overflow before multiplying. The maximum is 18446744073709551615: with v at
    // 1844674407370955161, a last digit of 5 still fits, while 6 lowers the bound to
    // 1844674407370955160 and gives nullopt.
    if (v > (std::numeric_limits<std::uint64_t>::max() - d) / 10) return std::nullopt;
    v = v * 10 + d;
  }
  return v;
}

// True for a digit string of any length, including one too long for 64 bits. unsigned_decimal
// returns nullopt both for overflow and for non-digits, so this is the test that tells an integer
// form from a fraction or exponent.
bool all_digits_after_plus(std::string_view t) {
  if (!t.empty() && t.front() == '+') t.remove_prefix(1);
  if (t.empty()) return false;
  for (char c : t)
    if (c < '0' || c > '9') return false;
  return true;
}

// Chooses between integer and real. "42" becomes the integer 42, "1.5" becomes a real, and
// "9223372036854775808", one past the signed maximum, falls through to the real path. No minus
// sign is accepted here; negation is handled in convert_unary.
R<Expr> convert_number(const std::string& text) {
  if (all_digits_after_plus(text)) {
    auto v = unsigned_decimal(text);
    if (v && *v <= static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max()))
      return literal(Value::integer(static_cast<std::int64_t>(*v)));
  }
  std::string_view t = text;
  // from_chars does not accept a leading plus, so it is dropped first.
  if (!t.empty() && t.front() == '+') t.remove_prefix(1);
  // Only decimal forms: from_chars would also read "inf" and "nan".
  if (t.empty() || (t.front() != '.' && (t.front() < '0' || t.front() > '9')))
    return fail(SqlError::invalid_value(fmt::format("cannot parse number: {}", text)));
  double d = 0;
  auto [end, ec] = std::from_chars(t.data(), t.data() + t.size(), d);
  // The whole text must be consumed, so "1.5x" is refused. An out-of-range result is let through
  // because from_chars then leaves d unchanged, and strtod is called to get the limiting value:
  // "1e999" gives infinity.
  if (end != t.data() + t.size() || (ec != std::errc() && ec != std::errc::result_out_of_range))
    return fail(SqlError::invalid_value(fmt::format("cannot parse number: {}", text)));
  // Beyond the double range the nearest value is an infinity or zero.
  if (ec == std::errc::result_out_of_range) d = std::strtod(std::string(t).c_str(), nullptr);
  return literal(Value::real(d));
}

constexpr std::string_view kPlaceholderHint = "write parameters as $1, $2, ...";

R<Expr> convert_placeholder(const std::string& text) {
  // ?, :name and @name are other engines' forms; the message gives ours.
  if (text.empty() || text.front() != '$')
    return fail(SqlError::parse(fmt::format("invalid placeholder: {}; {}", text, kPlaceholderHint)));
  auto n = unsigned_decimal(std::string_view(text).substr(1));
  if (!n) return fail(SqlError::parse(fmt::format("invalid placeholder index: {}", text)));
  // Parameters count from 1, so $0 is refused apart from malformed text. A bare "$" leaves no
  // digits and fails on the line before.
  if (*n == 0) return fail(SqlError::parse("placeholder index must be >= 1"));
  return Expr(Expr::Parameter{*n});
}

// Each literal kind maps to one constant, except placeholders, which become Parameter nodes. Kinds
// without a case of their own end in the default refusal.
R<Expr> convert_literal(const ast::Expr& e) {
  const ast::Literal& l = e.lit;
  switch (l.kind) {
    case ast::LitKind::Number: return convert_number(l.text);
    case ast::LitKind::SingleQuoted: return literal(Value::text(l.text));
    case ast::LitKind::Boolean: return literal(Value::boolean(l.boolean));
    case ast::LitKind::Null: return literal(Value::null());
    case ast::LitKind::Placeholder: return convert_placeholder(l.text);
    case ast::LitKind::HexString: {
      // X'00FF': the one literal form of arbitrary bytes (the tokenizer has
      // checked the digits).
      if (l.text.size() % 2 != 0)
        return fail(SqlError::invalid_value(fmt::format("hexadecimal literal needs an even number of digits: {}", ast::to_sql(e))));
      std::vector<std::uint8_t> bytes(l.text.size() / 2);
      // Setting bit 0x20 folds upper-case letters to lower case, so 'F' and 'f' both give 15. With
      // X'1F' the pair becomes 1 << 4 | 15, which is 31. An empty literal has no pairs and yields
      // an empty blob.
      auto digit = [](char h) { return h <= '9' ? h - '0' : (h | 0x20) - 'a' + 10; };
      for (std::size_t i = 0; i < bytes.size(); ++i)
        bytes[i] = static_cast<std::uint8_t>(digit(l.text[2 * i]) << 4 | digit(l.text[2 * i + 1]));
      return literal(Value::blob(bytes));
    }
    // The literal is quoted back; an E'' string may hold bytes that are not UTF-8.
    default: return fail(SqlError::unsupported(fmt::format("value type: {}", escape_invalid_utf8(ast::to_sql(e)))));
  }
}

// DATE '...', TIMESTAMP '...' and the other typed strings.
R<Expr> convert_typed_string(const ast::Expr& e) {
  std::string_view text = e.lit.text;
  while (!text.empty() && text.front() == '\'') text.remove_prefix(1);
  while (!text.empty() && text.back() == '\'') text.remove_suffix(1);
  // Relies on data_type being set, as it must be for a typed string.
  const ast::DataType& t = *e.data_type;
  // Only plain built-in names are parsed into constants here. An array or custom type skips this
  // block and becomes a cast from text, as does any built-in name not listed. Malformed text for a
  // listed type therefore fails at conversion, before the statement runs.
  if (!t.is_custom() && t.array_dims == 0) {
    if (t.name == "DATE") {
      auto d = parse_date_text(text);
      if (!d) return fail(d.error());
      return literal(Value::date(*d));
    }
    // Both spellings share one parser and give the same kind of value; the timestamp pair below
    // works the same way.
    if (t.name == "TIME" || t.name == "TIMETZ") {
      auto v = parse_time_text(text);
      if (!v) return fail(v.error());
      return literal(Value::time(*v));
    }
    if (t.name == "TIMESTAMP" || t.name == "TIMESTAMPTZ") {
      auto v = parse_timestamp_text(text);
      if (!v) return fail(v.error());
      return literal(Value::timestamp(*v));
    }
    if (t.name == "INTERVAL") {
      auto v = parse_interval_text(text);
      if (!v) return fail(v.error());
      return literal(Value::interval(*v));
    }
  }
  // The remaining types keep their text and are wrapped in a Cast node, so the text is not checked
  // against the type at this point.
  auto dt = convert_data_type(t);
  if (!dt) return fail(dt.error());
  return Expr(Expr::Cast{box(literal(Value::text(text))), *dt});
}

// Only minus and NOT have an engine form; any other unary operator is refused by its symbol.
R<Expr> convert_unary(const ast::Expr& e) {
  if (e.op == "-") {
    const ast::Expr& x = *e.a;
    // The smallest 64-bit integer needs a special case. In -9223372036854775808 the digits alone
    // exceed the signed maximum by one, so convert_number would make them a real and the result
    // would no longer be an integer. Smaller values need no help: -5 stays a negation of the
    // integer 5.
    if (x.kind == K::Literal && x.lit.kind == ast::LitKind::Number && all_digits_after_plus(x.lit.text)) {
      auto v = unsigned_decimal(x.lit.text);
      if (v && *v == static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max()) + 1)
        return literal(Value::integer(std::numeric_limits<std::int64_t>::min()));
    }
    auto inner = convert_expr(x);
    if (!inner) return inner;
    return Expr(Expr::UnaryOp{UnaryOpKind::Neg, box(std::move(*inner))});
  }
  if (e.op == "NOT") {
    auto inner = convert_expr(*e.a);
    if (!inner) return inner;
    return Expr(Expr::UnaryOp{UnaryOpKind::Not, box(std::move(*inner))});
  }
  return fail(SqlError::unsupported(fmt::format("unary op: {}", e.op)));
}

R<Expr> convert_binary(const ast::Expr& e) {
  // The operator is resolved before either operand, so an unknown operator is reported ahead of
  // errors inside the operands.
  auto op = convert_binary_op(e.op);
  if (!op) return fail(op.error());
  auto left = convert_expr(*e.a);
  if (!left) return left;
  auto right = convert_expr(*e.b);
  if (!right) return right;
  return Expr(Expr::BinaryOp{box(std::move(*left)), *op, box(std::move(*right))});
}

R<Expr> convert_like(const ast::Expr& e) {
  if (e.op != "LIKE" && e.op != "ILIKE") return refuse_node(e);  // SIMILAR TO
  // Stays empty when no ESCAPE was written, which keeps that case apart from an explicit escape
  // string.
  Box<Expr> escape;
  if (e.c) {
    // The escape must be a quoted string and does not go through convert_expr; convert_like_escape
    // refuses anything else.
    auto esc = convert_like_escape(*e.c);
    if (!esc) return esc;
    escape = box(std::move(*esc));
  }
  auto x = convert_expr(*e.a);
  if (!x) return x;
  auto pattern = convert_expr(*e.b);
  if (!pattern) return pattern;
  return Expr(Expr::Like{box(std::move(*x)), box(std::move(*pattern)), std::move(escape), e.negated});
}

R<Expr> convert_cast(const ast::Expr& e) {
  // TRY_CAST and SAFE_CAST promise NULL on failure; the engine has only the
  // failing cast, so they are refused rather than silently made strict.
  if (e.op == "TRY_CAST" || e.op == "SAFE_CAST") return fail(SqlError::unsupported(e.op));
  const ast::DataType& t = *e.data_type;
  const ast::Expr& x = *e.a;
  // NULL cast to a one-part custom type name becomes a typed null record that carries the name.
  // This is tested before convert_data_type, so the name is not resolved here. Modifiers, array
  // dimensions or a qualified name send the cast down the ordinary path.
  if (t.is_custom() && t.custom.size() == 1 && t.modifiers.empty() && t.array_dims == 0 && x.kind == K::Literal &&
      x.lit.kind == ast::LitKind::Null)
    return Expr(Expr::TypedNullRecord{t.custom[0].value});
  auto dt = convert_data_type(t);
  if (!dt) return fail(dt.error());
  auto inner = convert_expr(x);
  if (!inner) return inner;
  // A text constant cast to JSON or JSONB is folded into a value, so malformed JSON is reported
  // during conversion. The test is on the converted operand, not the syntax node. JSON keeps the
  // text as written once it has been validated, while JSONB stores the parsed result.
  if (const auto* lit = inner->get_if<Expr::Literal>(); lit && lit->value.is(ValueKind::Text)) {
    if (dt->kind == ValueKind::Json) {
      std::string_view text = lit->value.as_text();
      if (auto ok = validate_json_text(text); !ok) return fail(ok.error());
      return literal(Value::json(text));
    }
    if (dt->kind == ValueKind::Jsonb) {
      auto v = text_to_jsonb(lit->value.as_text());
      if (!v) return fail(v.error());
      return literal(std::move(*v));
    }
  }
  // Everything else, including a column cast to JSON, stays a Cast node holding the converted
  // operand.
  return Expr(Expr::Cast{box(std::move(*inner)), *dt});
}

R<Expr> convert_collate(const ast::Expr& e) {
  // The collation name is resolved first, so an unknown name is reported before the operand is
  // looked at.
  auto c = resolve_collation(e.idents);
  if (!c) return fail(c.error());
  auto inner = convert_expr(*e.a);
  if (!inner) return inner;
  return Expr(Expr::Collate{box(std::move(*inner)), *c});
}

// Pairs a field keyword with the word passed to the EXTRACT function as its first argument.
struct ExtractField {
  std::string_view field;
  std::string_view word;
};
// Several keywords may share a word: DATE and DAY both give "day", and MICROSECOND and
// MICROSECONDS both give "microseconds". The array size is spelled out, so it has to change
// together with the entries.
constexpr std::array<ExtractField, 22> kExtractFields = {{
    {"YEAR", "year"},         {"MONTH", "month"},       {"WEEK", "week"},
    {"DAY", "day"},           {"DATE", "day"},          {"HOUR", "hour"},
    {"MINUTE", "minute"},     {"SECOND", "second"},     {"CENTURY", "century"},
    {"DECADE", "decade"},     {"DOW", "dow"},           {"DOY", "doy"},
    {"EPOCH", "epoch"},       {"ISODOW", "isodow"},     {"ISOYEAR", "isoyear"},
    {"JULIAN", "julian"},     {"MICROSECOND", "microseconds"}, {"MICROSECONDS", "microseconds"},
    {"MILLISECOND", "milliseconds"}, {"MILLISECONDS", "milliseconds"}, {"MILLENNIUM", "millennium"},
    {"QUARTER", "quarter"},
}};

R<Expr> convert_extract(const ast::Expr& e) {
  // Stays empty for a quoted field as well as for an unknown keyword, so one test below refuses
  // both. The comparison is exact and expects upper-case field text.
  std::string_view word;
  if (!e.flag)  // a quoted field ('year') is not a field keyword
    for (const ExtractField& f : kExtractFields)
      if (f.field == e.text) word = f.word;
  if (word.empty())
    return fail(SqlError::invalid_extract_field(e.flag ? fmt::format("'{}'", e.text) : e.text));
  auto x = convert_expr(*e.a);
  if (!x) return x;
  std::vector<Expr> args;
  // The field travels as a text constant, so EXTRACT(YEAR FROM d) becomes EXTRACT('year', d).
  args.push_back(literal(Value::text(word)));
  args.push_back(std::move(*x));
  return function("EXTRACT", std::move(args));
}

R<Expr> convert_ceil_floor(const ast::Expr& e) {
  // CEIL/FLOOR to a field or a scale would round to something other than an
  // integer; the engine only has the plain form, so these are refused.
  if (e.b) return fail(SqlError::unsupported(fmt::format("{}(x, n)", e.op)));
  if (!e.text.empty()) return fail(SqlError::unsupported(fmt::format("{}(x TO field)", e.op)));
  auto x = convert_expr(*e.a);
  if (!x) return x;
  std::vector<Expr> args;
  args.push_back(std::move(*x));
  return function(e.op, std::move(args));
}

// The operands swap places: POSITION('b' IN 'abc') becomes INSTR('abc', 'b'). The node holds the
// sought string in a and the searched one in b.
R<Expr> convert_position(const ast::Expr& e) {
  auto haystack = convert_expr(*e.b);
  if (!haystack) return haystack;
  auto needle = convert_expr(*e.a);
  if (!needle) return needle;
  std::vector<Expr> args;
  args.push_back(std::move(*haystack));
  args.push_back(std::move(*needle));
  return function("INSTR", std::move(args));
}

// Arguments are appended in the order SUBSTR reads them: string, start, length. SUBSTRING(x FROM
// 2) gives two arguments, SUBSTRING(x FROM 2 FOR 3) gives three, and SUBSTRING(x FOR 3) becomes
// SUBSTR(x, 1, 3).
R<Expr> convert_substring(const ast::Expr& e) {
  std::vector<Expr> args;
  auto x = convert_expr(*e.a);
  if (!x) return x;
  args.push_back(std::move(*x));
  if (e.b) {
    auto from = convert_expr(*e.b);
    if (!from) return from;
    args.push_back(std::move(*from));
  } else if (e.c) {
    // SUBSTRING(x FOR n) starts at the first character; SUBSTR reads its
    // second argument as the start, so the start is made explicit.
    args.push_back(literal(Value::integer(1)));
  }
  if (e.c) {
    auto len = convert_expr(*e.c);
    if (!len) return len;
    args.push_back(std::move(*len));
  }
  return function("SUBSTR", std::move(args));
}

R<Expr> convert_trim(const ast::Expr& e) {
  // BOTH and an omitted side both end up as TRIM.
  const char* name = e.op == "LEADING" ? "LTRIM" : e.op == "TRAILING" ? "RTRIM" : "TRIM";
  std::vector<Expr> args;
  auto x = convert_expr(*e.a);
  if (!x) return x;
  args.push_back(std::move(*x));
  // The characters to strip can sit in b or be the first element of list; b wins when it is set.
  // With neither, the call gets one argument.
  const ast::Expr* chars = e.b ? e.b.get() : (!e.list.empty() ? &e.list[0] : nullptr);
  if (chars) {
    auto c = convert_expr(*chars);
    if (!c) return c;
    args.push_back(std::move(*c));
  }
  return function(name, std::move(args));
}

R<Expr> convert_case(const ast::Expr& e) {
  // Set only for the form CASE x WHEN ...; the searched form, CASE WHEN ..., leaves it empty. A
  // missing ELSE likewise leaves else_result empty, so neither is replaced by a NULL constant.
  Box<Expr> operand;
  if (e.a) {
    auto o = convert_expr(*e.a);
    if (!o) return o;
    operand = box(std::move(*o));
  }
  auto branches = convert_case_branches(e.list);
  if (!branches) return fail(branches.error());
  Box<Expr> else_result;
  if (e.c) {
    auto x = convert_expr(*e.c);
    if (!x) return x;
    else_result = box(std::move(*x));
  }
  return Expr(Expr::Case{std::move(operand), std::move(*branches), std::move(else_result)});
}

// NOT IN is not wrapped in a NOT node; the negated flag is carried in the record. InSubquery,
// Between, Like and Exists do the same.
R<Expr> convert_in_list(const ast::Expr& e) {
  auto x = convert_expr(*e.a);
  if (!x) return x;
  auto list = convert_expr_list(e.list);
  if (!list) return fail(list.error());
  return Expr(Expr::InList{box(std::move(*x)), std::move(*list), e.negated});
}

R<Expr> convert_in_subquery(const ast::Expr& e) {
  auto x = convert_expr(*e.a);
  if (!x) return x;
  // Subqueries here obey the limits of convert_expr_subquery: no WITH, no set operations and no
  // data-changing statements.
  auto q = convert_expr_subquery(*e.query);
  if (!q) return fail(q.error());
  return Expr(Expr::InSubquery{box(std::move(*x)), Box<SelectStmt>(std::move(*q)), e.negated});
}

R<Expr> convert_between(const ast::Expr& e) {
  auto x = convert_expr(*e.a);
  if (!x) return x;
  auto low = convert_expr(*e.b);
  if (!low) return low;
  auto high = convert_expr(*e.c);
  if (!high) return high;
  return Expr(Expr::Between{box(std::move(*x)), box(std::move(*low)), box(std::move(*high)), e.negated});
}

R<Expr> convert_identifier(const ast::ObjectName& parts) {
  if (parts.size() == 1) return Expr(Expr::Column{ascii_lowercase_string(parts[0].value)});
  std::string table;
  for (std::size_t i = 0; i + 1 < parts.size(); ++i) {
    if (i) table.push_back('.');
    table += ascii_lowercase_string(parts[i].value);
  }
  return Expr(Expr::QualifiedColumn{std::move(table), ascii_lowercase_string(parts.back().value)});
}

}  // namespace

// The entry point for every expression and the centre of the recursion: the helpers above call
// back into it for their operands. It returns at the first error, so no partial tree reaches the
// caller. The operand pointers a, b and c are dereferenced according to the node kind, which
// relies on the parser having filled them in.
SqlResult<Expr> convert_expr(const ast::Expr& e) {
  switch (e.kind) {
    case K::Identifier: return Expr(Expr::Column{ascii_lowercase_string(e.ident.value)});
    case K::CompoundIdentifier:
      if (e.idents.empty()) return refuse_node(e);
      return convert_identifier(e.idents);
    case K::Literal: return convert_literal(e);
    case K::TypedString: return convert_typed_string(e);
    case K::Interval: return convert_interval_expr(e);
    case K::UnaryOp: return convert_unary(e);
    case K::BinaryOp: return convert_binary(e);
    case K::Quantified: return convert_quantified(e);
    case K::IsNull: {
      auto x = convert_expr(*e.a);
      if (!x) return x;
      // IS NULL has two separate node types rather than a negated flag, unlike the other
      // predicates.
      if (e.negated) return Expr(Expr::IsNotNull{box(std::move(*x))});
      return Expr(Expr::IsNull{box(std::move(*x))});
    }
    case K::IsDistinctFrom: {
      auto l = convert_expr(*e.a);
      if (!l) return l;
      auto r = convert_expr(*e.b);
      if (!r) return r;
      // The flag is set for IS NOT DISTINCT FROM.
      return Expr(Expr::IsDistinctFrom{box(std::move(*l)), box(std::move(*r)), e.negated});
    }
    case K::InList: return convert_in_list(e);
    case K::InSubquery: return convert_in_subquery(e);
    case K::Between: return convert_between(e);
    case K::Like: return convert_like(e);
    case K::Cast: return convert_cast(e);
    case K::Collate: return convert_collate(e);
    case K::AtTimeZone: {
      auto x = convert_expr(*e.a);
      if (!x) return x;
      auto z = convert_expr(*e.b);
      if (!z) return z;
      std::vector<Expr> args;
      args.push_back(std::move(*x));
      args.push_back(std::move(*z));
      return function("AT_TIMEZONE", std::move(args));
    }
    case K::Extract: return convert_extract(e);
    case K::CeilFloor: return convert_ceil_floor(e);
    case K::Position: return convert_position(e);
    case K::Substring: return convert_substring(e);
    case K::Trim: return convert_trim(e);
    case K::Function: return convert_function_call(*e.func);
    case K::Case: return convert_case(e);
    case K::Exists: {
      auto q = convert_expr_subquery(*e.query);
      if (!q) return fail(q.error());
      return Expr(Expr::Exists{Box<SelectStmt>(std::move(*q)), e.negated});
    }
    case K::Subquery: {
      auto q = convert_expr_subquery(*e.query);
      if (!q) return fail(q.error());
      return Expr(Expr::ScalarSubquery{Box<SelectStmt>(std::move(*q))});
    }
    case K::Array: {
      auto items = convert_expr_list(e.list);
      if (!items) return fail(items.error());
      return Expr(Expr::ArrayLiteral{std::move(*items)});
    }
    default:
      // Wildcards, IS [NOT] TRUE/FALSE/UNKNOWN/NORMALIZED, row values and
      // subscripts have no engine form.
      return refuse_node(e);
  }
}

// Keeps the order and length of the input; the first element that fails discards the whole list.
// An empty input gives an empty list, not an error.
SqlResult<std::vector<Expr>> convert_expr_list(const std::vector<ast::Expr>& list) {
  std::vector<Expr> out;
  out.reserve(list.size());
  for (const ast::Expr& e : list) {
    auto x = convert_expr(e);
    if (!x) return fail(x.error());
    out.push_back(std::move(*x));
  }
  return out;
}

// Shared by IN, EXISTS, scalar and quantified subqueries. WITH is refused before the body is
// converted, since the returned SelectStmt would have no place for the CTEs.
SqlResult<SelectStmt> convert_expr_subquery(const ast::Query& query) {
  if (query.with) return fail(SqlError::unsupported("CTEs in subqueries"));
  auto converted = convert_query_body(query);
  if (!converted) return fail(converted.error());
  SelectBody& body = *converted;
  if (body.is_compound()) return fail(SqlError::unsupported("UNION/INTERSECT/EXCEPT in subqueries"));
  if (body.is_dml()) return fail(SqlError::unsupported("WITH-DML inside subqueries (PG forbids)"));
  // The two refusals above leave the plain select as the remaining alternative, which is what
  // std::get relies on; it throws if the variant holds anything else.
  return std::move(*std::get<Box<SelectStmt>>(body.node));
}

// Matches the operator text exactly, so AND and OR have to arrive in upper case. "<>" and "!="
// both map to NotEq. convert_quantified also uses this lookup and then narrows the result.
SqlResult<BinaryOpKind> convert_binary_op(std::string_view op) {
  struct Entry {
    std::string_view sql;
    BinaryOpKind kind;
  };
  static constexpr std::array<Entry, 32> kOps = {{
      {"+", BinaryOpKind::Add},
      {"-", BinaryOpKind::Sub},
      {"*", BinaryOpKind::Mul},
      {"/", BinaryOpKind::Div},
      {"%", BinaryOpKind::Mod},
      {"||", BinaryOpKind::Concat},
      {"=", BinaryOpKind::Eq},
      {"<>", BinaryOpKind::NotEq},
      {"!=", BinaryOpKind::NotEq},
      {"<", BinaryOpKind::Lt},
      {">", BinaryOpKind::Gt},
      {"<=", BinaryOpKind::LtEq},
      {">=", BinaryOpKind::GtEq},
      {"AND", BinaryOpKind::And},
      {"OR", BinaryOpKind::Or},
      {"->", BinaryOpKind::JsonGet},
      {"->>", BinaryOpKind::JsonGetText},
      {"#>", BinaryOpKind::JsonPath},
      {"#>>", BinaryOpKind::JsonPathText},
      {"@>", BinaryOpKind::JsonContains},
      {"<@", BinaryOpKind::JsonContainedBy},
      {"?", BinaryOpKind::JsonHasKey},
      {"?|", BinaryOpKind::JsonHasAnyKey},
      {"?&", BinaryOpKind::JsonHasAllKeys},
      {"#-", BinaryOpKind::JsonDeletePath},
      {"@?", BinaryOpKind::JsonPathExists},
      {"@@", BinaryOpKind::JsonPathMatch},
      {"@?_tz", BinaryOpKind::JsonPathExistsTz},
      {"@@_tz", BinaryOpKind::JsonPathMatchTz},
      {"<->", BinaryOpKind::VectorL2},
      {"<#>", BinaryOpKind::VectorInner},
      {"<=>", BinaryOpKind::VectorCosine},
  }};
  for (const Entry& e : kOps)
    if (e.sql == op) return e.kind;
  return fail(SqlError::unsupported(fmt::format("binary op: {}", op)));
}

SqlResult<Expr> convert_quantified(const ast::Expr& q) {
  auto left = convert_expr(*q.a);
  if (!left) return left;
  auto op = convert_binary_op(q.op);
  if (!op) return fail(op.error());
  // The lookup accepts every binary operator, so arithmetic, logical, JSON and vector ones are
  // filtered out here; x + ANY(...) is refused by operator name.
  switch (*op) {
    case BinaryOpKind::Eq:
    case BinaryOpKind::NotEq:
    case BinaryOpKind::Lt:
    case BinaryOpKind::Gt:
    case BinaryOpKind::LtEq:
    case BinaryOpKind::GtEq:
      break;
    default:
      return fail(SqlError::unsupported(
          fmt::format("ANY/ALL only supports comparison operators, got {}", binary_op_name(*op))));
  }
  QuantifiedOperand right;
  // A query node selects the subquery form; otherwise b must hold an expression, which is taken as
  // the array operand.
  if (q.query) {
    auto sub = convert_expr_subquery(*q.query);
    if (!sub) return fail(sub.error());
    right.kind = QuantifiedOperand::Kind::Subquery;
    right.subquery = Box<SelectStmt>(std::move(*sub));
  } else {
    auto arr = convert_expr(*q.b);
    if (!arr) return arr;
    right.kind = QuantifiedOperand::Kind::Array;
    right.array = box(std::move(*arr));
  }
  // Only the exact text "ALL" selects All; any other word reads as Any.
  QuantifierKind quantifier = q.text == "ALL" ? QuantifierKind::All : QuantifierKind::Any;
  return Expr(Expr::Quantified{box(std::move(*left)), *op, quantifier, std::move(right)});
}

SqlResult<Collation> resolve_collation(const ast::ObjectName& name) {
  // Matching ignores ASCII case, so nocase and NOCASE are the same, while the error repeats the
  // name as it was written. A qualified name matches none of the three and is refused.
  std::string written = object_name_to_string(name);
  std::string upper = ascii_uppercase(written);
  if (upper == "BINARY") return Collation::Binary;
  if (upper == "NOCASE") return Collation::NoCase;
  if (upper == "RTRIM") return Collation::Rtrim;
  return fail(
      SqlError::unsupported(fmt::format("collation '{}' not supported (BINARY/NOCASE/RTRIM only)", written)));
}

// Accepts only a single-quoted string. Its length is not checked here.
SqlResult<Expr> convert_like_escape(const ast::Expr& escape) {
  if (escape.kind == K::Literal && escape.lit.kind == ast::LitKind::SingleQuoted)
    return literal(Value::text(escape.lit.text));
  return fail(SqlError::unsupported(fmt::format("ESCAPE value: {}", ast::to_sql(escape))));
}

SqlResult<Expr> convert_interval_expr(const ast::Expr& interval) {
  const ast::Expr& value = *interval.a;
  // The interval must be known at conversion time, so a column or computed value inside INTERVAL
  // is refused, and so are literals other than numbers and quoted strings.
  if (value.kind != K::Literal)
    return fail(SqlError::invalid_interval_literal(fmt::format("unsupported inner expr: {}", ast::to_sql(value))));
  if (value.lit.kind != ast::LitKind::Number && value.lit.kind != ast::LitKind::SingleQuoted)
    return fail(SqlError::invalid_interval_literal(fmt::format("unsupported inner value: {}", ast::to_sql(value))));
  std::string text = value.lit.text;
  const std::string& lead = interval.op;
  // Without a leading field the text already names its own units. HOUR followed by text with a
  // colon, such as '1:30', is also left alone, because appending "hours" to a clock form would
  // change what is parsed.
  bool unchanged = lead.empty() || (lead == "HOUR" && text.find(':') != std::string::npos);
  if (!unchanged) {
    static constexpr std::array<std::pair<std::string_view, std::string_view>, 7> kUnits = {{
        {"YEAR", "years"},
        {"MONTH", "months"},
        {"WEEK", "weeks"},
        {"DAY", "days"},
        {"HOUR", "hours"},
        {"MINUTE", "minutes"},
        {"SECOND", "seconds"},
    }};
    std::string_view unit;
    for (const auto& [field, word] : kUnits)
      if (field == lead) unit = word;
    if (unit.empty())
      return fail(SqlError::invalid_interval_literal(fmt::format("unsupported leading field: {}", lead)));
    // The unit is appended as a word, so INTERVAL '5' DAY is parsed as "5 days", and the number
    // form INTERVAL 5 DAY gives the same text.
    text += ' ';
    text += unit;
  }
  auto v = parse_interval_text(text);
  if (!v) return fail(v.error());
  return literal(Value::interval(*v));
}

// The list is flat, with conditions and results alternating: w1, t1, w2, t2 becomes the pairs (w1,
// t1) and (w2, t2). The loop test on i + 1 keeps both reads of a step inside the list.
SqlResult<std::vector<std::pair<Expr, Expr>>> convert_case_branches(const std::vector<ast::Expr>& when_then) {
  std::vector<std::pair<Expr, Expr>> out;
  out.reserve(when_then.size() / 2);
  for (std::size_t i = 0; i + 1 < when_then.size(); i += 2) {
    auto when = convert_expr(when_then[i]);
    if (!when) return fail(when.error());
    auto then = convert_expr(when_then[i + 1]);
    if (!then) return fail(then.error());
    out.emplace_back(std::move(*when), std::move(*then));
  }
  return out;
}

}  // namespace quorvel::sql
