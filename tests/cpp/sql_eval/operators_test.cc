// Binary and unary operators, three-valued logic, IN, BETWEEN and CASE.
#include "eval_fixture.h"

#include <limits>

namespace quorvel::sql::testing {
namespace {

// One value of each kind the operators meet.
TestRow kinds_row() {
  // Names and values are matched by position, so a new kind has to be added at the same place in
  // both lists.
  TestRow r;
  r.names = {"i", "r", "t", "b", "n", "bl", "d", "ts", "tm", "iv", "iv30", "j", "arr", "arr2", "big", "small"};
  // The DATE counts days and the TIMESTAMP microseconds: 19723 * 86400000000 puts ts exactly at
  // the start of d, which the temporal tests rely on. The TIME of 3600000000 microseconds is
  // 01:00:00. The two intervals are one month and thirty days, different fields that compare
  // equal.
  r.values = {Value::integer(7),
              Value::real(2.5),
              Value::text("abc"),
              Value::boolean(true),
              Value::null(),
              Value::blob(std::string_view("\x01\x02", 2)),
              Value::date(19723),                       // 2024-01-01
              Value::timestamp(19723LL * 86400000000),  // its midnight
              Value::time(3600000000),
              Value::interval(1, 0, 0),
              Value::interval(0, 30, 0),
              Value::json("{\"a\":1}"),
              Value::array(std::vector<Value>{Value::integer(1), Value::integer(2)}),
              Value::array(std::vector<Value>{Value::integer(1), Value::integer(3)}),
              Value::integer(std::numeric_limits<std::int64_t>::max()),
              Value::integer(std::numeric_limits<std::int64_t>::min())};
  return r;
}

// The rows fix the order of the checks. A NULL operand wins over everything, so n / 0 is Null. A
// zero divisor comes next, so t / 0 reports the division although t is TEXT, and only t / 2
// reaches the type mismatch. Integer division truncates toward zero and the remainder follows it:
// -7 / 2 is -3 and -7 % 2 is -1, since -3 * 2 - 1 = -7. Overflow is an error, never a switch to
// REAL, and small % -1 counts as overflow too.
TEST(Operators, Arithmetic) {
  const Case cases[] = {
      {"i + 1", "Integer(8)"},
      {"i - 10", "Integer(-3)"},
      {"i * 3", "Integer(21)"},
      {"7 / 2", "Integer(3)"},
      {"-7 / 2", "Integer(-3)"},
      {"-7 % 2", "Integer(-1)"},
      {"7.5 % 2", "Real(1.5)"},
      {"1 + 0.5", "Real(1.5)"},
      {"r * 2", "Real(5)"},
      {"r - i", "Real(-4.5)"},
      {"big + 1", "error: integer overflow"},
      {"small - 1", "error: integer overflow"},
      {"big * 2", "error: integer overflow"},
      {"small / -1", "error: integer overflow"},
      {"small % -1", "error: integer overflow"},
      {"1 / 0", "error: division by zero"},
      {"1.0 / 0", "error: division by zero"},
      {"1 / 0.0", "error: division by zero"},
      {"1 % -0.0", "error: division by zero"},
      {"t / 0", "error: division by zero"},
      {"t / 2", "error: type mismatch: expected numeric, got TEXT and INTEGER"},
      {"b + 1", "error: type mismatch: expected numeric, got BOOLEAN and INTEGER"},
      {"arr + 1", "error: type mismatch: expected numeric, got ARRAY and INTEGER"},
      {"bl * r", "error: type mismatch: expected numeric, got BLOB and REAL"},
      {"n + 1", "Null"},
      {"1 - n", "Null"},
      {"n / 0", "Null"},
      {"big + n", "Null"},
  };
  expect_cases(cases, kinds_row());
}

// Comparison does not convert TEXT to a number, so '1' = 1 is false, whereas || turns numbers and
// arrays into text. NULL makes both kinds of operator Null. In the nested concatenation, abcx must
// survive while abcyy is being built; a result that still pointed into the shared buffer would be
// overwritten.
TEST(Operators, ComparisonAndConcatenation) {
  const Case cases[] = {
      {"1 = 1.0", "Boolean(true)"},
      {"'1' = 1", "Boolean(false)"},
      {"i <> 7", "Boolean(false)"},
      {"i > r", "Boolean(true)"},
      {"'abc' < 'abd'", "Boolean(true)"},
      {"t >= 'abc'", "Boolean(true)"},
      {"b > 1", "Boolean(false)"},  // BOOLEAN sorts before every other kind
      {"arr < arr2", "Boolean(true)"},
      {"arr = arr", "Boolean(true)"},
      {"n = n", "Null"},
      {"n < 1", "Null"},
      {"'a' || 1", "Text(\"a1\")"},
      {"1 || 2.5", "Text(\"12.5\")"},
      {"t || n", "Null"},
      {"arr || 'x'", "Text(\"{1,2}x\")"},
      // Two texts are joined in a buffer the thread reuses: each result keeps its own bytes.
      {"(t || 'x') || (t || 'yy') || t", "Text(\"abcxabcyyabc\")"},
  };
  expect_cases(cases, kinds_row());
  // The same for long texts, below and above the buffer's 1 MiB.
  const std::string a(700000, 'a'), b(300, 'b');
  TestRow long_texts;
  long_texts.names = {"a", "b", "ab", "ba", "aab"};
  // The expected strings are joined in C++, so the operator is not checked against itself.
  long_texts.values = {Value::text(a), Value::text(b), Value::text(a + b), Value::text(b + a), Value::text(a + a + b)};
  // a || b has 700,300 bytes and stays below 1 MiB (1,048,576), while a || a has 1,400,000 and
  // goes above it. The first row joins two results of the smaller size into one of the larger.
  const Case long_cases[] = {
      {"(a || b) || (b || a) = ab || ba", "Boolean(true)"},
      {"(a || b) = ab AND (b || a) = ba AND (a || b) <> ba", "Boolean(true)"},
      {"(a || a) || b = aab", "Boolean(true)"},
  };
  expect_cases(long_cases, long_texts);
}

// NULL gives way when the other side decides alone: FALSE for AND, TRUE for OR. INTEGER operands
// count as truth values, with any nonzero one true as in 2 OR 0, but TEXT and REAL are refused.
// Adding a short circuit would turn the last four rows from errors into Booleans.
TEST(Operators, LogicEvaluatesBothSides) {
  const Case cases[] = {
      {"NULL AND FALSE", "Boolean(false)"},
      {"NULL OR TRUE", "Boolean(true)"},
      {"NULL AND TRUE", "Null"},
      {"NULL OR FALSE", "Null"},
      {"0 AND 1", "Boolean(false)"},
      {"2 OR 0", "Boolean(true)"},
      {"TRUE AND TRUE", "Boolean(true)"},
      // No short circuit: the right side is evaluated and judged.
      {"FALSE AND 'x'", "error: type mismatch: expected BOOLEAN, got TEXT"},
      {"TRUE OR 1.5", "error: type mismatch: expected BOOLEAN, got REAL"},
      {"FALSE AND 1 / 0 = 1", "error: division by zero"},
      {"TRUE OR 1 / 0 = 1", "error: division by zero"},
  };
  expect_cases(cases);
}

// The smallest INTEGER has no positive counterpart in 64 bits, so negating it overflows. Negating
// 0.0 must flip the sign; computing 0 - x instead would give plain zero and lose the Real(-0). An
// interval is negated field by field.
TEST(Operators, Unary) {
  const Case cases[] = {
      {"NOT 0", "Boolean(true)"},
      {"NOT 5", "Boolean(false)"},
      {"NOT b", "Boolean(false)"},
      {"NOT n", "Null"},
      {"NOT t", "error: type mismatch: expected BOOLEAN, got TEXT"},
      {"-i", "Integer(-7)"},
      {"-small", "error: integer overflow"},
      {"-(0.0)", "Real(-0)"},
      {"-iv", "Interval { months: -1, days: 0, micros: 0 }"},
      {"-n", "Null"},
      {"-t", "error: type mismatch: expected numeric or INTERVAL, got TEXT"},
  };
  expect_cases(cases, kinds_row());
  TestRow r;
  r.names = {"m"};
  // The days field is 32 bits wide, and the opposite of -2147483648 does not fit. The failure is
  // reported as an interval out of range, not as integer overflow.
  r.values = {Value::interval(0, std::numeric_limits<std::int32_t>::min(), 0)};
  EXPECT_EQ(run("-m", r), "error: invalid value: interval out of range");
}

// Which message appears depends on the pair of kinds. REAL with a DATE or TIMESTAMP gets the hint
// about CAST, INTEGER with a TIMESTAMP is told to use an INTERVAL, and other pairs such as
// INTERVAL and TIME fall back to the numeric message. The kinds are named in operand order, which
// is why ts + 1 and 1 + ts both appear.
TEST(Operators, TemporalComparisonAndMismatches) {
  const Case cases[] = {
      {"iv = iv30", "Boolean(true)"},  // a month is 30 days
      {"iv > iv30", "Boolean(false)"},
      {"d = ts", "Boolean(true)"},  // a DATE is its midnight
      {"ts >= d", "Boolean(true)"},
      {"d = 19723", "Boolean(true)"},  // the INTEGER converts to a DATE
      {"d = 'abc'", "Boolean(false)"},  // no conversion: general rules
      {"d + r", "error: type mismatch: expected INTEGER or INTERVAL for date/time arithmetic (use CAST for REAL), got DATE and REAL"},
      {"r - ts", "error: type mismatch: expected INTEGER or INTERVAL for date/time arithmetic (use CAST for REAL), got REAL and TIMESTAMP"},
      {"ts + 1", "error: type mismatch: expected INTERVAL (use CAST or explicit unit), got TIMESTAMP and INTEGER"},
      {"1 + ts", "error: type mismatch: expected INTERVAL (use CAST or explicit unit), got INTEGER and TIMESTAMP"},
      {"iv + tm", "error: type mismatch: expected numeric, got INTERVAL and TIME"},
      {"ts * 2", "error: type mismatch: expected numeric, got TIMESTAMP and INTEGER"},
      {"tm || 'x'", "Text(\"01:00:00x\")"},
      {"d < n", "Null"},
  };
  expect_cases(cases, kinds_row());
}

// A NULL item does not end the search; it only turns a final "not found" into Null. So 1 IN (1,
// NULL) is true, while 1 IN (2, NULL) is Null, and NOT leaves that Null as it is.
TEST(Operators, InList) {
  const Case cases[] = {
      {"1 IN (1, 2)", "Boolean(true)"},
      {"1 IN (2, NULL)", "Null"},
      {"1 IN (1, NULL)", "Boolean(true)"},
      {"1 NOT IN (2, NULL)", "Null"},
      {"1 NOT IN (2, 3)", "Boolean(true)"},
      {"NULL IN (1)", "Null"},
      {"1 IN (1.0)", "Boolean(true)"},
      {"1 IN ('1')", "Boolean(false)"},
      // Items after the first match are never evaluated.
      {"1 IN (1, 1 / 0)", "Boolean(true)"},
      {"1 IN (2, 1 / 0)", "error: division by zero"},
      // The needle is evaluated even when no item follows it.
      {"(1 / 0) IN (1)", "error: division by zero"},
  };
  expect_cases(cases);
}

TEST(Operators, InListEmpty) {
  // The converter has no syntax for an empty list; build the node directly.
  for (bool negated : {false, true}) {
    for (Value needle : {Value::integer(1), Value::null()}) {
      // The empty braces are the item list. With nothing to compare against, even a NULL needle
      // gives a definite answer, unlike NULL IN (1), which is Null.
      Expr e = Expr::InList{Box<Expr>(Expr(Expr::Literal{needle})), {}, negated};
      EvalContext ctx;
      EXPECT_EQ(show(eval_expr(e, ctx)), negated ? "Boolean(true)" : "Boolean(false)");
    }
  }
}

// Builds the set form of IN by hand from a literal needle and its members. A NULL member is not
// put among the values but stated through has_null: needle 2 with members {1} and has_null set
// stands for 2 IN (1, NULL).
Expr in_set(Value needle, std::vector<Value> members, bool has_null, bool negated,
            Collation collation = Collation::Binary) {
  Expr::InSet s;
  s.expr = Box<Expr>(Expr(Expr::Literal{std::move(needle)}));
  for (Value& v : members) {
    // The kind has to be read before the next line moves the value away. The bits are merged with
    // OR, so families covers the kinds of all members together.
    s.families.bits |= ConversionFamilies::of(v.kind()).bits;
    s.values.insert(std::move(v));
  }
  s.has_null = has_null;
  s.negated = negated;
  s.collation = collation;
  return Expr(std::move(s));
}

// The set form must answer as the list form does, including an empty set deciding before a NULL
// needle and a match outranking has_null.
TEST(Operators, InSet) {
  EvalContext ctx;
  auto check = [&](Expr e) { return show(eval_expr(e, ctx)); };
  EXPECT_EQ(check(in_set(Value::integer(1), {}, false, false)), "Boolean(false)");
  EXPECT_EQ(check(in_set(Value::null(), {}, false, true)), "Boolean(true)");
  EXPECT_EQ(check(in_set(Value::null(), {Value::integer(1)}, false, false)), "Null");
  // 2 is not among the values, but the NULL member might have equalled it, so the answer is
  // unknown.
  EXPECT_EQ(check(in_set(Value::integer(2), {Value::integer(1)}, true, false)), "Null");
  EXPECT_EQ(check(in_set(Value::integer(1), {Value::integer(1)}, true, true)), "Boolean(false)");
  // Numeric equality crosses kinds here as in 1 IN (1.0): REAL 1.0 has to find INTEGER 1.
  EXPECT_EQ(check(in_set(Value::real(1.0), {Value::integer(1)}, false, false)), "Boolean(true)");
  // An INTEGER needle never finds the TEXT 1.
  EXPECT_EQ(check(in_set(Value::integer(1), {Value::text("1")}, false, false)), "Boolean(false)");
  // A DATE finds the TIMESTAMP at its midnight (scan, not hash probe).
  EXPECT_EQ(check(in_set(Value::date(2), {Value::timestamp(2LL * 86400000000)}, false, false)), "Boolean(true)");
  // The set's recorded collation applies when the needle has none.
  EXPECT_EQ(check(in_set(Value::text("ABC"), {Value::text("abc")}, false, false, Collation::NoCase)),
            "Boolean(true)");
  // The same needle and member under the default Binary collation: the match above came from the
  // recorded NoCase alone.
  EXPECT_EQ(check(in_set(Value::text("ABC"), {Value::text("abc")}, false, false)), "Boolean(false)");
}

// BETWEEN behaves as two comparisons joined by a three-valued AND. For 0 BETWEEN 1 AND NULL the
// lower bound already fails, so the result is false; for 5 it holds and the NULL bound leaves
// Null. NOT flips the first to true and keeps the second Null. The last row expects the upper
// bound to be evaluated and its error to surface.
TEST(Operators, Between) {
  TestRow r;
  r.names = {"nc", "bin"};
  // Collations line up with the names. Without regard to case, b lies between A and C; by bytes it
  // is 0x62, above C at 0x43, so only nc is in range.
  r.collations = {Collation::NoCase, Collation::Binary};
  r.values = {Value::text("b"), Value::text("b")};
  const Case cases[] = {
      {"5 BETWEEN 1 AND 10", "Boolean(true)"},
      {"5 BETWEEN 1 AND NULL", "Null"},
      {"0 BETWEEN 1 AND NULL", "Boolean(false)"},
      {"0 NOT BETWEEN 1 AND NULL", "Boolean(true)"},
      {"5 NOT BETWEEN 1 AND NULL", "Null"},
      {"nc BETWEEN 'A' AND 'C'", "Boolean(true)"},
      {"bin BETWEEN 'A' AND 'C'", "Boolean(false)"},
      {"1 BETWEEN 'a' AND 1 / 0", "error: division by zero"},
  };
  expect_cases(cases, r);
}

TEST(Operators, Case) {
  const Case cases[] = {
      {"CASE NULL WHEN NULL THEN 1 ELSE 2 END", "Integer(2)"},
      {"CASE 1 WHEN 2 THEN 'a' WHEN 1 THEN 'b' END", "Text(\"b\")"},
      {"CASE 3 WHEN 2 THEN 'a' END", "Null"},
      {"CASE WHEN 0 THEN 'a' ELSE 'b' END", "Text(\"b\")"},
      {"CASE WHEN 'x' THEN 'a' ELSE 'b' END", "Text(\"a\")"},
      {"CASE WHEN 0.0 THEN 'a' ELSE 'b' END", "Text(\"a\")"},
      {"CASE WHEN NULL THEN 'a' ELSE 'b' END", "Text(\"b\")"},
      // Nothing after the chosen branch is evaluated.
      {"CASE WHEN TRUE THEN 1 ELSE 1 / 0 END", "Integer(1)"},
      {"CASE 1 WHEN 1 THEN 1 WHEN 1 / 0 THEN 2 END", "Integer(1)"},
      {"CASE 1 WHEN 1 / 0 THEN 1 END", "error: division by zero"},
  };
  expect_cases(cases);
}

TEST(Operators, VectorAndJsonDispatch) {
  TestRow r;
  r.names = {"a", "b", "c", "z", "v3", "j", "jb", "e0", "tv_short", "tv_empty"};
  // Small numbers keep the results checkable by hand. L2 of a and b is sqrt(9 + 16) = 5. The inner
  // product of c and b is 1 * 3 + 0 * 4 = 3, returned negated. Their cosine distance is 1 - 3 / (1
  // * 5) = 0.4.
  const float a[] = {0, 0}, b[] = {3, 4}, c[] = {1, 0}, v3[] = {1, 2, 3};
  r.values = {Value::vector(a), Value::vector(b), Value::vector(c), Value::vector(a), Value::vector(v3),
              Value::json("{\"a\":1,\"b\":2}"), Value::json("[10,20,30]"), Value::vector(std::span<const float>()),
              Value::tsvector(std::span<const std::uint8_t>(reinterpret_cast<const std::uint8_t*>("abc"), 3)),
              Value::tsvector(std::span<const std::uint8_t>())};
  // A zero or empty vector has no norm to divide by, so cosine gives Null, whereas the empty inner
  // product is a negated zero, hence Real(-0). The cast hint takes its dimension from the VECTOR
  // operand; with TEXT on both sides there is none to name and the hint is left out. For JSON,
  // index -1 counts from the end, and an index past the end gives Null, not an error.
  const Case cases[] = {
      {"a <-> b", "Real(5)"},
      {"c <#> b", "Real(-3)"},
      {"c <=> b", "Real(0.4)"},
      {"z <=> c", "Null"},
      {"e0 <-> e0", "Real(0)"},
      {"e0 <#> e0", "Real(-0)"},
      {"e0 <=> e0", "Null"},
      {"tv_short || tv_empty", "error: invalid value: empty tsvector"},
      {"tv_short || tv_short", "error: invalid value: truncated tsvector header"},
      {"v3 <-> a", "error: invalid value: vector dimension mismatch: 3 vs 2"},
      {"a <-> 1", "error: type mismatch: expected VECTOR, got VECTOR(2) vs INTEGER"},
      // A quoted literal is TEXT: the message says how to make it a VECTOR.
      {"a <-> '[1,1]'",
       "error: type mismatch: expected VECTOR, got VECTOR(2) vs TEXT (cast a vector literal with ::vector(2))"},
      {"'[1,1]' <=> a",
       "error: type mismatch: expected VECTOR, got TEXT vs VECTOR(2) (cast a vector literal with ::vector(2))"},
      {"'[1,1]' <#> '[1,1]'", "error: type mismatch: expected VECTOR, got TEXT vs TEXT"},
      {"a <-> CAST('[1,1]' AS VECTOR(2))", "Real(1.4142135623730951)"},
      // An ARRAY (a Python list) compared with a vector is refused as the distances refuse it.
      {"a = ARRAY[0, 0]", "error: type mismatch: expected VECTOR, got VECTOR(2) vs ARRAY"},
      {"ARRAY[0, 0] <> a", "error: type mismatch: expected VECTOR, got ARRAY vs VECTOR(2)"},
      {"a = NULL", "Null"},
      {"j - 'a'", "Json(\"{\\\"b\\\":2}\")"},
      {"j || jb", "Json(\"[{\\\"a\\\":1,\\\"b\\\":2},10,20,30]\")"},
      {"jb -> -1", "Json(\"30\")"},
      {"jb -> 3", "Null"},
      {"j ->> 'a'", "Text(\"1\")"},
      {"j -> 1.5", "Null"},
      {"'abc' -> 'a'", "error: type mismatch: expected JSON or JSONB, got TEXT"},
      {"j || 1", "error: type mismatch: expected JSON or JSONB, got INTEGER"},
  };
  expect_cases(cases, r);
}

}  // namespace
}  // namespace quorvel::sql::testing

namespace quorvel::sql::testing {
namespace {

// A JSON null stays a jsonb value under -> but becomes SQL NULL under ->>. Numbers keep their
// written form, so 1.0 is not shortened to 1, while nested values come back compact and with
// sorted keys. Paths step through one level per element: '{1,0}' picks [2] out of [[1],[2]] and
// then its 2. A path element that is no index, such as x on an array, gives Null.
TEST(Operators, JsonExtractionOperators) {
  const Case cases[] = {
      {"'{\"a\":null}'::jsonb ->> 'a'", "Null"},
      {"TYPEOF('{\"a\":null}'::jsonb -> 'a')", "Text(\"jsonb\")"},
      {"'{\"a\":1.0}'::jsonb ->> 'a'", "Text(\"1.0\")"},
      {"'{\"a\":\"x\\u0041y\"}'::json ->> 'a'", "Text(\"xAy\")"},
      {"'{\"a\":{\"b\":[1, 2]}}'::json ->> 'a'", "Text(\"{\\\"b\\\":[1,2]}\")"},
      {"'{\"a\":[1,2]}'::json #> '{a,-1}'", "Json(\"2\")"},
      {"'{\"a\":[1,2]}'::json #> '{a,x}'", "Null"},
      {"'[[1],[2]]'::jsonb #>> '{1,0}'", "Text(\"2\")"},
      {"'{\"x\": {\"b\": 1, \"a\": 2}}'::json -> 'x'", "Json(\"{\\\"a\\\":2,\\\"b\\\":1}\")"},
      {"'{\"a\":1}'::jsonb ? 'a'", "Boolean(true)"},
      {"'{\"a\":1}'::jsonb @> '{}'::jsonb", "Boolean(true)"},
      {"'{\"a\":1}'::jsonb @? '$.a'", "Boolean(true)"},
      {"NULL::jsonb -> 'a'", "Null"},
  };
  expect_cases(cases);
}

}  // namespace
}  // namespace quorvel::sql::testing
