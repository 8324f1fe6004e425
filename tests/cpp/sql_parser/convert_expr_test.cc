// Expression, function-call, data-type and SET TIME ZONE conversion: each
// accepted form against its expected tree, each refusal against its text.
#include <fmt/format.h>
#include <gtest/gtest.h>

#include <string>
#include <string_view>

#include "sql/parser/convert_expr.h"
#include "sql/parser/dialect.h"
#include "sql/parser/parse.h"
#include "sql/parser/parser.h"
#include "sql/values/seams.h"

namespace quorvel::sql {
namespace {

// The debug rendering of the converted expression, or the error's text.
std::string conv(std::string_view sql) {
  // A failure here gets the "PARSER: " prefix, which no expected text in the tables carries. A row
  // that expects a refusal therefore passes only if the SQL parsed and convert_expr turned it
  // down, even where the expected text itself begins with "parse error:".
  auto parsed = Parser::parse_expr_text(quorvel_dialect(), sql);
  if (!parsed) return "PARSER: " + parsed.error().message;
  auto e = convert_expr(*parsed);
  return e ? e->debug() : e.error().text();
}

// Plain pointers are enough because the rows are string literals. Tests that build their expected
// text at run time declare a local struct with a std::string instead.
struct Case {
  const char* sql;
  const char* out;
};

// EXPECT_EQ lets the remaining rows run after a mismatch. The SQL is streamed into the message
// because every row fails at the same source position and could not be told apart otherwise.
void check_all(std::initializer_list<Case> cases) {
  for (const Case& c : cases) EXPECT_EQ(conv(c.sql), c.out) << c.sql;
}

// Date-time and JSON readers stand in for the subsystems that provide them;
// the interval reader records the text it was handed.
std::string g_interval_text;

// Accepts a single text and gives its day count from 1970-01-01: 2024-01-01 is day 19723, and 30
// more days make 19753. A text such as 2024-02-30 is refused because it is not that text, not
// because a calendar was consulted.
SqlResult<std::int32_t> fake_date(std::string_view s) {
  if (s == "2024-01-31") return 19753;
  return sql_fail(SqlError::invalid_date_literal(std::string(s)));
}
// The value is microseconds since midnight: 10 * 3600 * 1000000 = 36000000000.
SqlResult<std::int64_t> fake_time(std::string_view s) {
  if (s == "10:00:00") return std::int64_t{36000000000};
  return sql_fail(SqlError::invalid_time_literal(std::string(s)));
}
// Microseconds since the 1970 epoch, with the text read as UTC: 19723 days * 86400 + 36000 seconds
// = 1704103200, then times 1000000.
SqlResult<std::int64_t> fake_timestamp(std::string_view s) {
  if (s == "2024-01-01 10:00:00") return std::int64_t{1704103200000000};
  return sql_fail(SqlError::invalid_timestamp_literal(std::string(s)));
}
// Converts a fixed set of interval texts by exact match. The wording matters, including the plural
// the converter appends: INTERVAL '1' DAY arrives as "1 days", so that form has to be in the
// table.
SqlResult<Interval> fake_interval(std::string_view s) {
  // Recorded before the lookup, so a test can inspect the text even when it is not in the table
  // and the call fails.
  g_interval_text = std::string(s);
  // The fields are months, days and microseconds, so "1 day 3 hours" is {0, 1, 3 * 3600 *
  // 1000000}. In the last row the LL suffix keeps the product out of int arithmetic, since 600000
  // * 3600 = 2160000000 already passes the 32-bit limit of 2147483647. The SET TIME ZONE test uses
  // that same excess to reach its "out of range" refusal.
  static const std::pair<std::string_view, Interval> known[] = {
      {"1 day 3 hours", {0, 1, 10800000000}},
      {"1 days", {0, 1, 0}},
      {"1 month", {1, 0, 0}},
      {"-08:00", {0, 0, -28800000000}},
      {"1800.5 seconds", {0, 0, 1800500000}},
      {"16 hours", {0, 0, 57600000000}},
      {"600000 hours", {0, 0, 600000LL * 3600 * 1000000}},
  };
  for (const auto& [text, iv] : known)
    if (text == s) return iv;
  return sql_fail(SqlError::invalid_interval_literal(std::string(s)));
}
// Accepts one exact document and refuses everything else with fixed wording, so a test can
// recognise the reader's own message in the conversion's error. The cancel token is ignored.
SqlStatus fake_validate_json(std::string_view s, const core::CancelToken*) {
  if (s == "{\"a\":1}") return {};
  return sql_fail(SqlError::invalid_value("invalid JSON: bad"));
}
// Runs the same check as the JSON reader, so a text refused for json is refused for jsonb with the
// same message. On success the bytes are fixed and do not depend on the input; the test looks for
// them in the literal to show that the reader's result was used. Static storage keeps them valid
// after the return.
SqlResult<Value> fake_to_jsonb(std::string_view s, const core::CancelToken* c) {
  if (auto ok = fake_validate_json(s, c); !ok) return sql_fail(ok.error());
  static const std::uint8_t kBytes[] = {74, 66};
  return Value::jsonb(kBytes);
}

// The readers are given by position: time, date, timestamp, interval. Time and timestamp have the
// same signature, so swapping them would still compile and would show up only as failing rows.
// Both seam objects sit at namespace scope because their addresses are registered and must stay
// valid for the whole test.
const DateTimeSeam kDateTime{fake_time, fake_date, fake_timestamp, fake_interval};
// The third entry is null; a test that depends on it has to supply a function here first.
const JsonSeam kJson{fake_validate_json, fake_to_jsonb, nullptr};

// Fixture for tests that need literals read during conversion. The seams are installed before each
// test body and removed after it, so tests declared with plain TEST keep running without these
// readers whatever the order of execution.
class WithReaders : public ::testing::Test {
 protected:
  void SetUp() override {
    register_date_time_seam(&kDateTime);
    register_json_seam(&kJson);
  }
  void TearDown() override {
    // Clearing matters because the result of a conversion depends on it: with the JSON reader
    // installed a quoted text cast to json becomes a Json literal, while CastsAndTypedNulls, which
    // runs without it, expects a Cast node for JSON '{"a":1}'.
    register_date_time_seam(nullptr);
    register_json_seam(nullptr);
  }
};

// Names are lowercased even when quoted, and a three-part name folds its first two parts into the
// table, as in "s.t". Integers turn into Real once they pass the signed 64-bit maximum, so
// 9223372036854775808 alone is Real. With a minus sign in front it must stay an Integer, as it is
// the 64-bit minimum, so the sign and digits have to be looked at together there. An ordinary -5
// remains a Neg operator over 5.
TEST(ConvertExpr, IdentifiersNumbersAndPlaceholders) {
  // Parameters are $ plus a decimal index from 1, and leading zeros are dropped, so $007 is
  // parameter 7. An index too large to hold is reported as invalid rather than wrapped. The % sign
  // depends on position: at the start %s is a refused placeholder, but after an operand, as in 7
  // %s, it is the modulo operator applied to column s.
  check_all({
      {"A", "Column(\"a\")"},
      {"T.b", "QualifiedColumn { table: \"t\", column: \"b\" }"},
      {"\"X\".\"Y\"", "QualifiedColumn { table: \"x\", column: \"y\" }"},
      {"S.T.C", "QualifiedColumn { table: \"s.t\", column: \"c\" }"},
      {"9223372036854775807", "Literal(Integer(9223372036854775807))"},
      {"9223372036854775808", "Literal(Real(9.223372036854776e18))"},
      {"-9223372036854775808", "Literal(Integer(-9223372036854775808))"},
      {"-5", "UnaryOp { op: Neg, expr: Literal(Integer(5)) }"},
      {"1.5e3", "Literal(Real(1500.0))"},
      {"1e400", "Literal(Real(inf))"},
      {"'it''s'", "Literal(Text(\"it's\"))"},
      {"NULL", "Literal(Null)"},
      {"TRUE", "Literal(Boolean(true))"},
      {"NOT x", "UnaryOp { op: Not, expr: Column(\"x\") }"},
      {"$1", "Parameter(1)"},
      {"$007", "Parameter(7)"},
      {"$0", "parse error: placeholder index must be >= 1"},
      {"$", "parse error: invalid placeholder index: $"},
      {"$a", "parse error: invalid placeholder index: $a"},
      {"$99999999999999999999", "parse error: invalid placeholder index: $99999999999999999999"},
      {"?", "parse error: invalid placeholder: ?; write parameters as $1, $2, ..."},
      {":name", "parse error: invalid placeholder: :name; write parameters as $1, $2, ..."},
      {"%s", "parse error: invalid placeholder: %s; write parameters as $1, $2, ..."},
      {"7 %s", "BinaryOp { left: Literal(Integer(7)), op: Mod, right: Column(\"s\") }"},
      {"+5", "unsupported: unary op: +"},
      {"~x", "unsupported: unary op: ~"},
      {"E'ab'", "unsupported: value type: E'ab'"},
      {"X'0A'", "Literal(Blob([10]))"},
      {"X'ABC'", "invalid value: hexadecimal literal needs an even number of digits: X'ABC'"},
      {"$$a$$", "unsupported: value type: $$a$$"},
      {"N'x'", "unsupported: value type: N'x'"},
  });
}

// Negated forms share a node with the plain form and differ in the negated flag, while IS NOT NULL
// has a node of its own. For IS NOT DISTINCT FROM, negated: true stands for the NOT. The right
// side of ANY and ALL is wrapped in Array(...), even for a parameter, and operators other than
// comparisons are refused by their tree name, such as Add or JsonGet.
TEST(ConvertExpr, OperatorsAndPredicates) {
  check_all({
      {"a <=> b", "BinaryOp { left: Column(\"a\"), op: VectorCosine, right: Column(\"b\") }"},
      {"a <-> b", "BinaryOp { left: Column(\"a\"), op: VectorL2, right: Column(\"b\") }"},
      {"a <#> b", "BinaryOp { left: Column(\"a\"), op: VectorInner, right: Column(\"b\") }"},
      {"a != b", "BinaryOp { left: Column(\"a\"), op: NotEq, right: Column(\"b\") }"},
      {"j @?_tz p", "BinaryOp { left: Column(\"j\"), op: JsonPathExistsTz, right: Column(\"p\") }"},
      {"j ->> 'k'", "BinaryOp { left: Column(\"j\"), op: JsonGetText, right: Literal(Text(\"k\")) }"},
      {"x = ANY(ARRAY[1,2])",
       "Quantified { left: Column(\"x\"), op: Eq, quantifier: Any, right: Array(ArrayLiteral([Literal(Integer(1)), "
       "Literal(Integer(2))])) }"},
      {"x < ALL($1)", "Quantified { left: Column(\"x\"), op: Lt, quantifier: All, right: Array(Parameter(1)) }"},
      {"x NOT IN (1, 2)", "InList { expr: Column(\"x\"), list: [Literal(Integer(1)), Literal(Integer(2))], negated: true }"},
      {"x NOT BETWEEN 1 AND 2",
       "Between { expr: Column(\"x\"), low: Literal(Integer(1)), high: Literal(Integer(2)), negated: true }"},
      {"a IS NOT DISTINCT FROM b", "IsDistinctFrom { left: Column(\"a\"), right: Column(\"b\"), negated: true }"},
      {"x IS NOT NULL", "IsNotNull(Column(\"x\"))"},
      {"x LIKE 'a!%' ESCAPE '!'",
       "Like { expr: Column(\"x\"), pattern: Literal(Text(\"a!%\")), escape: Some(Literal(Text(\"!\"))), negated: false }"},
      {"x NOT ILIKE 'a%'", "Like { expr: Column(\"x\"), pattern: Literal(Text(\"a%\")), escape: None, negated: true }"},
      {"x COLLATE nocase", "Collate { expr: Column(\"x\"), collation: NoCase }"},
      {"x COLLATE Rtrim", "Collate { expr: Column(\"x\"), collation: Rtrim }"},
      {"CASE x WHEN 1 THEN 2 ELSE 3 END",
       "Case { operand: Some(Column(\"x\")), conditions: [(Literal(Integer(1)), Literal(Integer(2)))], else_result: "
       "Some(Literal(Integer(3))) }"},
      {"[1, 2]", "ArrayLiteral([Literal(Integer(1)), Literal(Integer(2))])"},
      // refusals
      {"2 ^ 3", "unsupported: binary op: ^"},
      {"x XOR y", "unsupported: binary op: XOR"},
      {"x OPERATOR(pg_catalog.+) y", "unsupported: binary op: OPERATOR(pg_catalog.+)"},
      {"x + ANY(ARRAY[1])", "unsupported: ANY/ALL only supports comparison operators, got Add"},
      {"x -> ALL(ARRAY[1])", "unsupported: ANY/ALL only supports comparison operators, got JsonGet"},
      {"x LIKE 'a' ESCAPE $1", "unsupported: ESCAPE value: $1"},
      {"x NOT LIKE ANY ('a', 'b')", "unsupported: expression: ('a', 'b')"},
      {"x SIMILAR TO 'a'", "unsupported: expression: x SIMILAR TO 'a'"},
      {"x IS TRUE", "unsupported: expression: x IS TRUE"},
      {"(a, b) = (1, 2)", "unsupported: expression: (a, b)"},
      {"arr[1]", "unsupported: expression: arr[1]"},
      {"x COLLATE \"C\"", "unsupported: collation 'C' not supported (BINARY/NOCASE/RTRIM only)"},
  });
  // ILIKE and LIKE build the same node; SOME is ANY.
  EXPECT_EQ(conv("x ILIKE 'a%'"), conv("x LIKE 'a%'"));
  // Parentheses around one pattern are mere grouping, so ANY over it means the same as a plain
  // LIKE. With two patterns they form a tuple, which the refusal rows above show is not supported.
  EXPECT_EQ(conv("x LIKE ANY ('a%')"), conv("x LIKE 'a%'"));
  EXPECT_EQ(conv("x = SOME (ARRAY[1])"), conv("x = ANY (ARRAY[1])"));
}

// These syntaxes end up as ordinary named calls, sometimes with the arguments reordered:
// POSITION('b' IN s) becomes INSTR(s, 'b'), and the side given to TRIM picks TRIM, LTRIM or RTRIM.
// EXTRACT fields are mapped to a fixed spelling, so DATE becomes "day" and MICROSECOND becomes
// "microseconds", but that is no general plural rule, since DAYS is refused.
TEST(ConvertExpr, SpecialSyntaxesBecomeCalls) {
  // Doubled braces are how fmt prints a literal brace. DISTINCT and FILTER are fixed at their
  // absent values, so a row built with this helper also checks that the rewrite adds neither.
  auto call = [](const char* name, const char* args) {
    return fmt::format("Function {{ name: \"{}\", args: [{}], distinct: false, filter: None }}", name, args);
  };
  struct C {
    const char* sql;
    // Owns its text because call() returns a temporary string, to which a const char* would be
    // left dangling.
    std::string out;
  } cases[] = {
      {"t AT TIME ZONE 'UTC'", call("AT_TIMEZONE", "Column(\"t\"), Literal(Text(\"UTC\"))")},
      {"EXTRACT(DATE FROM t)", call("EXTRACT", "Literal(Text(\"day\")), Column(\"t\")")},
      {"EXTRACT(MICROSECOND FROM t)", call("EXTRACT", "Literal(Text(\"microseconds\")), Column(\"t\")")},
      {"EXTRACT(ISOYEAR FROM t)", call("EXTRACT", "Literal(Text(\"isoyear\")), Column(\"t\")")},
      {"POSITION('b' IN s)", call("INSTR", "Column(\"s\"), Literal(Text(\"b\"))")},
      {"TRIM(x)", call("TRIM", "Column(\"x\")")},
      {"TRIM(BOTH 'x' FROM s)", call("TRIM", "Column(\"s\"), Literal(Text(\"x\"))")},
      {"TRIM(LEADING 'x' FROM s)", call("LTRIM", "Column(\"s\"), Literal(Text(\"x\"))")},
      {"TRIM(TRAILING FROM s)", call("RTRIM", "Column(\"s\")")},
      {"TRIM(s, 'ab')", call("TRIM", "Column(\"s\"), Literal(Text(\"ab\"))")},
      {"SUBSTRING(x FROM 2 FOR 3)", call("SUBSTR", "Column(\"x\"), Literal(Integer(2)), Literal(Integer(3))")},
      {"SUBSTRING(x, 2)", call("SUBSTR", "Column(\"x\"), Literal(Integer(2))")},
      // Without FROM the start is the first character.
      {"SUBSTRING(x FOR 2)", call("SUBSTR", "Column(\"x\"), Literal(Integer(1)), Literal(Integer(2))")},
      {"FLOOR(x)", call("FLOOR", "Column(\"x\")")},
      {"CURRENT_TIMESTAMP", call("CURRENT_TIMESTAMP", "")},
      {"EXTRACT(NANOSECOND FROM t)", "invalid EXTRACT field: NANOSECOND"},
      {"EXTRACT(DAYS FROM t)", "invalid EXTRACT field: DAYS"},
      // Forms whose meaning the engine cannot honour are refused, not approximated.
      {"CEIL(x TO DAY)", "unsupported: CEIL(x TO field)"},
      {"CEIL(x, 2)", "unsupported: CEIL(x, n)"},
      {"FLOOR(x, 2)", "unsupported: FLOOR(x, n)"},
      {"TRY_CAST(x AS INT)", "unsupported: TRY_CAST"},
      {"SAFE_CAST(x AS INT)", "unsupported: SAFE_CAST"},
  };
  for (const C& c : cases) EXPECT_EQ(conv(c.sql), c.out) << c.sql;
}

// No readers are installed here, so typed literals stay as Cast nodes. A bare NULL cast to an
// unknown name becomes a typed null record and keeps the name's spelling, as with "MyRec"; the
// same name on a column is refused as a data type. VECTOR without a dimension is taken as such a
// record name, whereas vector(3) is a real type and gives a Cast.
TEST(ConvertExpr, CastsAndTypedNulls) {
  check_all({
      {"NULL::mytable", "TypedNullRecord(\"mytable\")"},
      {"CAST(NULL AS \"MyRec\")", "TypedNullRecord(\"MyRec\")"},
      {"NULL::vector", "TypedNullRecord(\"vector\")"},
      {"NULL::vector(3)", "Cast { expr: Literal(Null), data_type: Vector { dim: 3 } }"},
      {"NULL::integer", "Cast { expr: Literal(Null), data_type: Integer }"},
      {"x::mytable", "unsupported: data type: mytable"},
      {"'[1,2]'::VECTOR(2)", "Cast { expr: Literal(Text(\"[1,2]\")), data_type: Vector { dim: 2 } }"},
      {"INTEGER '5'", "Cast { expr: Literal(Text(\"5\")), data_type: Integer }"},
      {"JSON '{\"a\":1}'", "Cast { expr: Literal(Text(\"{\\\"a\\\":1}\")), data_type: Json }"},
  });
}

// With readers present, a constant text is read during conversion, so malformed JSON fails here
// and not at execution. A column cast such as x::json has no text to read yet and stays a Cast.
// The last three INTERVAL rows are refused by the converter itself: their wording is not what the
// fake reader would return.
TEST_F(WithReaders, LiteralFoldingAndTypedLiterals) {
  check_all({
      {"'{\"a\":1}'::json", "Literal(Json(\"{\\\"a\\\":1}\"))"},
      {"'{\"a\":1}'::jsonb", "Literal(Jsonb([74, 66]))"},
      {"'{x'::json", "invalid value: invalid JSON: bad"},
      {"CAST('{x' AS JSONB)", "invalid value: invalid JSON: bad"},
      {"x::json", "Cast { expr: Column(\"x\"), data_type: Json }"},
      {"DATE '2024-01-31'", "Literal(Date(19753))"},
      {"DATE '2024-02-30'", "invalid DATE literal: 2024-02-30"},
      {"TIME '10:00:00'", "Literal(Time(36000000000))"},
      {"TIMESTAMP '2024-01-01 10:00:00'", "Literal(Timestamp(1704103200000000))"},
      {"TIMESTAMP WITH TIME ZONE '2024-01-01 10:00:00'", "Literal(Timestamp(1704103200000000))"},
      {"INTERVAL '1 day 3 hours'", "Literal(Interval { months: 0, days: 1, micros: 10800000000 })"},
      {"INTERVAL '1' NANOSECOND", "invalid INTERVAL literal: unsupported leading field: NANOSECOND"},
      {"INTERVAL x DAY", "invalid INTERVAL literal: unsupported inner expr: x"},
      {"INTERVAL TRUE DAY", "invalid INTERVAL literal: unsupported inner value: TRUE"},
  });
  // The text handed to the interval reader: the unit of the leading field is
  // appended, except for an H:M text under HOUR; the trailing field is ignored.
  struct T {
    const char* sql;
    const char* text;
  } texts[] = {
      {"INTERVAL '2' DAY", "2 days"},
      {"INTERVAL '3' DAY TO HOUR", "3 days"},
      {"INTERVAL '1:30' HOUR TO MINUTE", "1:30"},
      {"INTERVAL '1 day'", "1 day"},
      {"INTERVAL 16 HOUR", "16 hours"},
  };
  for (const T& t : texts) {
    // Without this reset a row that never reached the reader could pass on the text left by an
    // earlier row.
    g_interval_text.clear();
    // The result is dropped on purpose. Texts such as "2 days" and "1:30" are not in the fake's
    // table, so those conversions fail, yet the reader has recorded its input by then.
    conv(t.sql);
    EXPECT_EQ(g_interval_text, t.text) << t.sql;
  }
}

// The first three checks show that CTEs and set operations are refused wherever the subquery
// stands: in EXISTS, in IN, or as a scalar value. The accepted shapes are compared by the start or
// end of their text, which leaves the remaining SelectStmt fields free to change without breaking
// this test.
TEST(ConvertExpr, SubqueryShapes) {
  EXPECT_EQ(conv("EXISTS (WITH c AS (SELECT 1) SELECT * FROM c)"), "unsupported: CTEs in subqueries");
  EXPECT_EQ(conv("x IN (SELECT 1 UNION SELECT 2)"), "unsupported: UNION/INTERSECT/EXCEPT in subqueries");
  EXPECT_EQ(conv("(SELECT 1 EXCEPT SELECT 2)"), "unsupported: UNION/INTERSECT/EXCEPT in subqueries");
  std::string in = conv("x NOT IN (SELECT a FROM t WHERE b = 1)");
  EXPECT_TRUE(in.starts_with("InSubquery { expr: Column(\"x\"), subquery: SelectStmt { columns: [Expr { expr: "
                             "Column(\"a\"), alias: None }], from: \"t\""))
      << in;
  EXPECT_TRUE(in.ends_with("negated: true }")) << in;
  // Over a subquery the right side is tagged Subquery(...), not Array(...) as it is for an array
  // operand, and SOME is again stored as Any.
  EXPECT_TRUE(conv("x = SOME (SELECT 1)").starts_with("Quantified { left: Column(\"x\"), op: Eq, quantifier: Any, "
                                                      "right: Subquery(SelectStmt {"));
  EXPECT_TRUE(conv("NOT EXISTS (SELECT 1)").ends_with("negated: true }"));
  EXPECT_TRUE(conv("(SELECT 1)").starts_with("ScalarSubquery(SelectStmt {"));
}

// count(*) and count() both become CountStar, but that node has no place for a filter, so adding
// FILTER yields a COUNT call with no arguments. IIF and NULLIF are rewritten to CASE: nullif(a +
// 1, b) turns into "when a + 1 = b then NULL else a + 1", so the first argument appears twice in
// the tree. Because of these rewrites the argument counts must be checked during conversion.
TEST(ConvertFunctionCall, NamesCountStarAndRewrites) {
  check_all({
      {"count(*)", "CountStar"},
      {"COUNT(*)", "CountStar"},
      {"count()", "CountStar"},
      {"count(*) FILTER (WHERE x > 0)",
       "Function { name: \"COUNT\", args: [], distinct: false, filter: Some(BinaryOp { left: Column(\"x\"), op: Gt, "
       "right: Literal(Integer(0)) }) }"},
      {"lower(x)", "Function { name: \"LOWER\", args: [Column(\"x\")], distinct: false, filter: None }"},
      {"s.f(x)", "Function { name: \"S.F\", args: [Column(\"x\")], distinct: false, filter: None }"},
      {"sum(DISTINCT x)", "Function { name: \"SUM\", args: [Column(\"x\")], distinct: true, filter: None }"},
      {"iif(a, b, c)",
       "Case { operand: None, conditions: [(Column(\"a\"), Column(\"b\"))], else_result: Some(Column(\"c\")) }"},
      {"nullif(a + 1, b)",
       "Case { operand: None, conditions: [(BinaryOp { left: BinaryOp { left: Column(\"a\"), op: Add, right: "
       "Literal(Integer(1)) }, op: Eq, right: Column(\"b\") }, Literal(Null))], else_result: Some(BinaryOp { left: "
       "Column(\"a\"), op: Add, right: Literal(Integer(1)) }) }"},
      {"coalesce(a)", "Coalesce([Column(\"a\")])"},
      {"iif(a, b)", "parse error: IIF requires exactly three arguments"},
      {"nullif(a)", "parse error: NULLIF requires exactly two arguments"},
      {"coalesce()", "parse error: COALESCE requires at least one argument"},
  });
  // Quoting the name does not switch the rewrite off: both spellings give the same tree.
  EXPECT_EQ(conv("Coalesce(x)"), conv("\"coalesce\"(x)"));
}

// Many rows sit next to a form accepted elsewhere and differ by one detail. FILTER works on sum
// but not on lower, nor when its condition holds an aggregate or window call. DISTINCT works with
// one argument to sum, while max(DISTINCT a, b) gets the scalar refusal. NULL treatment has two
// messages, depending on whether it is written inside the parentheses or after them. The last row
// shows that an error inside the window's ORDER BY reaches the caller unchanged.
TEST(ConvertFunctionCall, Refusals) {
  check_all({
      {"count(DISTINCT *)", "unsupported: COUNT(DISTINCT *)"},
      {"count(*, 1)", "unsupported: wildcard must be the sole argument of COUNT, got COUNT"},
      {"sum(*)", "unsupported: wildcard must be the sole argument of COUNT, got SUM"},
      {"count(t.*)", "unsupported: function arg type in COUNT"},
      {"f(a => 1)", "unsupported: function arg type in F"},
      {"f(SELECT 1)", "unsupported: subquery in function"},
      {"f(x)(y)", "unsupported: parametric functions"},
      {"upper(DISTINCT x)", "unsupported: DISTINCT on scalar expressions"},
      {"max(DISTINCT a, b)", "unsupported: DISTINCT on scalar expressions"},
      {"sum(DISTINCT x) OVER ()", "unsupported: DISTINCT window functions"},
      {"sum(x) FILTER (WHERE count(*) > 0)", "unsupported: aggregate or window functions in FILTER"},
      {"sum(x) FILTER (WHERE rank() OVER () > 0)", "unsupported: aggregate or window functions in FILTER"},
      {"lower(x) FILTER (WHERE true)", "unsupported: FILTER on scalar functions"},
      {"sum(x) FILTER (WHERE y) OVER ()", "unsupported: aggregate FILTER in window functions"},
      {"lag(x) IGNORE NULLS OVER (ORDER BY t)", "unsupported: function NULL treatment"},
      {"sum(x) RESPECT NULLS", "unsupported: function NULL treatment"},
      {"sum(x RESPECT NULLS)", "unsupported: function argument NULL treatment"},
      {"lag(x IGNORE NULLS) OVER (ORDER BY t)", "unsupported: function argument NULL treatment"},
      {"string_agg(x, ',' ORDER BY x)", "unsupported: function argument ORDER BY"},
      {"f(x LIMIT 1)", "unsupported: function argument LIMIT"},
      {"percentile_cont(0.5) WITHIN GROUP (ORDER BY x)", "unsupported: WITHIN GROUP"},
      {"row_number() OVER w", "unsupported: named windows"},
      {"row_number() OVER (w ORDER BY x)", "unsupported: named base windows"},
      {"sum(x) OVER (ORDER BY t GROUPS 1 PRECEDING)", "unsupported: GROUPS window frame"},
      {"sum(x) OVER (ORDER BY +a)", "unsupported: unary op: +"},
  });
}

TEST(ConvertFunctionCall, WindowCalls) {
  // Shared ORDER BY text for the windows sorted by t alone. nulls_first: None means that no NULLS
  // clause was written, which is kept apart from an explicit Some(true).
  const std::string by_t =
      "order_by: [OrderByItem { expr: Column(\"t\"), output_name: None, output_ordinal: None, descending: false, "
      "nulls_first: None }]";
  // A frame given with one bound gets CurrentRow as its end, so ROWS 2 PRECEDING equals ROWS
  // BETWEEN 2 PRECEDING AND CURRENT ROW.
  EXPECT_EQ(conv("sum(x) OVER (ORDER BY t ROWS 2 PRECEDING)"),
            "WindowFunction { name: \"SUM\", args: [Column(\"x\")], spec: WindowSpec { partition_by: [], " + by_t +
                ", frame: Some(WindowFrame { units: Rows, start: Preceding(Literal(Integer(2))), end: CurrentRow }) } }");
  EXPECT_EQ(conv("sum(x) OVER (PARTITION BY a ORDER BY t DESC NULLS FIRST RANGE BETWEEN UNBOUNDED PRECEDING AND "
                 "UNBOUNDED FOLLOWING)"),
            "WindowFunction { name: \"SUM\", args: [Column(\"x\")], spec: WindowSpec { partition_by: [Column(\"a\")], "
            "order_by: [OrderByItem { expr: Column(\"t\"), output_name: None, output_ordinal: None, descending: true, "
            "nulls_first: Some(true) }], frame: Some(WindowFrame { units: Range, start: UnboundedPreceding, end: "
            "UnboundedFollowing }) } }");
  // A frame bound is stored as an expression, so a parameter is accepted where a number could
  // stand.
  EXPECT_EQ(conv("sum(x) OVER (ORDER BY t ROWS BETWEEN CURRENT ROW AND $1 FOLLOWING)"),
            "WindowFunction { name: \"SUM\", args: [Column(\"x\")], spec: WindowSpec { partition_by: [], " + by_t +
                ", frame: Some(WindowFrame { units: Rows, start: CurrentRow, end: Following(Parameter(1)) }) } }");
  // RESPECT NULLS is accepted on the four navigation calls with OVER and leaves no trace.
  EXPECT_EQ(conv("lag(x) RESPECT NULLS OVER (ORDER BY t)"), conv("lag(x) OVER (ORDER BY t)"));
  // The NULL treatment may be written inside the parentheses as well as after them; both give the
  // tree of the plain call.
  EXPECT_EQ(conv("first_value(x RESPECT NULLS) OVER (ORDER BY t)"), conv("first_value(x) OVER (ORDER BY t)"));
  // No rewrites under OVER.
  EXPECT_EQ(conv("count(*) OVER ()"),
            "WindowFunction { name: \"COUNT\", args: [], spec: WindowSpec { partition_by: [], order_by: [], frame: "
            "None } }");
  EXPECT_TRUE(conv("coalesce(a, b) OVER ()").starts_with("WindowFunction { name: \"COALESCE\""));
}

// Lengths and precisions are accepted and then dropped, so VARCHAR(255) is just Text. VECTOR keeps
// its dimension, which must lie in 1..65535. The two dimension messages split by stage: 65536, -5
// and -0 do not read as a number at all, while 0 and +0 read as zero and then fail the minimum.
// Refused names are printed from the parsed type, hence NUMERIC(10, 2) with a space. The serial
// rows take the hint from its constant, so rewording it needs no change here.
TEST(ConvertDataType, AcceptedAndRefusedNames) {
  struct T {
    const char* type;
    std::string out;
  } cases[] = {
      {"INT", "Integer"},
      {"INT4", "Integer"},
      {"INT8", "Integer"},
      {"BIGINT", "Integer"},
      {"SMALLINT", "Integer"},
      {"VARCHAR(255)", "Text"},
      {"CHAR(3)", "Text"},
      {"STRING", "Text"},
      {"FLOAT(53)", "Real"},
      {"DOUBLE PRECISION", "Real"},
      {"FLOAT4", "Real"},
      {"BYTEA", "Blob"},
      {"BOOL", "Boolean"},
      {"TIMETZ", "Time"},
      {"TIME WITH TIME ZONE", "Time"},
      {"TIMESTAMPTZ", "Timestamp"},
      {"TIMESTAMP(3) WITH TIME ZONE", "Timestamp"},
      {"INTERVAL DAY TO SECOND", "Interval"},
      {"JSONB", "Jsonb"},
      {"TSQUERY", "TsQuery"},
      {"VECTOR(384)", "Vector { dim: 384 }"},
      {"vector(384)", "Vector { dim: 384 }"},
      {"\"Vector\"(384)", "Vector { dim: 384 }"},
      {"VECTOR(65535)", "Vector { dim: 65535 }"},
      {"VECTOR(+5)", "Vector { dim: 5 }"},
      {"VECTOR(+0)", "parse error: VECTOR dimension must be >= 1"},
      {"FLOAT8", "unsupported: data type: FLOAT8"},
      {"NUMERIC(10,2)", "unsupported: data type: NUMERIC(10, 2)"},
      {"CHARACTER VARYING(20)", "unsupported: data type: CHARACTER VARYING(20)"},
      {"UUID", "unsupported: data type: UUID"},
      {"DATETIME", "unsupported: data type: DATETIME"},
      {"INTEGER[]", "unsupported: data type: INTEGER[]"},
      {"myschema.vector(3)", "unsupported: data type: myschema.vector(3)"},
      {"VECTOR(65536)", "parse error: VECTOR dimension must be a positive integer, got '65536'"},
      {"VECTOR(abc)", "parse error: VECTOR dimension must be a positive integer, got 'abc'"},
      {"VECTOR(-5)", "parse error: VECTOR dimension must be a positive integer, got '-5'"},
      {"VECTOR(-0)", "parse error: VECTOR dimension must be a positive integer, got '-0'"},
      {"SMALLSERIAL", "unsupported: data type: SMALLSERIAL; " + std::string(kNoAutoFillHint)},
      {"serial2", "unsupported: data type: serial2; " + std::string(kNoAutoFillHint)},
      {"Serial4", "unsupported: data type: Serial4; " + std::string(kNoAutoFillHint)},
      {"SERIAL8", "unsupported: data type: SERIAL8; " + std::string(kNoAutoFillHint)},
      {"VECTOR(0)", "parse error: VECTOR dimension must be >= 1"},
      {"VECTOR", "parse error: VECTOR requires exactly one dimension argument"},
      {"VECTOR(3, 4)", "parse error: VECTOR requires exactly one dimension argument"},
  };
  for (const T& c : cases) {
    // A type name is not an expression, so it is wrapped in a cast to get it through the
    // expression parser. The parsed type is then passed straight to convert_data_type, without
    // going through the cast handling of convert_expr.
    std::string sql = fmt::format("CAST(x AS {})", c.type);
    auto parsed = Parser::parse_expr_text(quorvel_dialect(), sql);
    // ASSERT rather than EXPECT because the next line dereferences the parse result. A failure
    // here ends the test, and the later rows do not run.
    ASSERT_TRUE(parsed) << sql;
    auto t = convert_data_type(*parsed->data_type);
    EXPECT_EQ(t ? debug_string(*t) : t.error().text(), c.out) << c.type;
  }
}

// The converted SET TIME ZONE statement's zone, or the error's text.
std::string zone(std::string_view sql) {
  // Covers the whole path from text to statement, so parser and converter errors are both returned
  // as text. The success text is the full statement, including its local flag, which also lets the
  // work_memory test use this helper.
  auto r = parse_statement(sql, false);
  if (!r) return r.error().text();
  std::string d = r->debug();
  return d;
}

// A unit suffix is binary, so '1MB' is 1024 * 1024 = 1048576, and a bare number counts bytes.
// SESSION gives the same result as no scope word, LOCAL sets the flag, and DEFAULT is stored as
// None. A schema-qualified name is not recognised as this setting.
TEST(SetWorkMemory, ScopesAndDefault) {
  const std::pair<const char*, const char*> cases[] = {
      {"SET work_memory = '1MB'", "SetWorkMemory { bytes: Some(1048576), local: false }"},
      {"SET SESSION work_memory TO 65536", "SetWorkMemory { bytes: Some(65536), local: false }"},
      {"SET LOCAL work_memory TO DEFAULT", "SetWorkMemory { bytes: None, local: true }"},
      {"SET public.work_memory = '1MB'", "unsupported: statement type: SET public.work_memory = '1MB'"},
  };
  for (const auto& [sql, out] : cases) EXPECT_EQ(zone(sql), out) << sql;
}

// Numbers are hours, turned into seconds and cut toward zero before the range check: 15.99999 *
// 3600 = 57599.964 gives 57599, which is still allowed, and -16.0001 gives -57600, reported as
// -16:00. The exponent is applied first, so 150e-2 is 1.5 hours or 5400 seconds. DEFAULT is a
// keyword even in double quotes, but 'default' as a string is a zone name.
TEST_F(WithReaders, SetTimeZoneValues) {
  // Fixes local: false, as none of the rows uses SET LOCAL.
  auto z = [](const char* spec) { return fmt::format("SetTimezone {{ zone: {}, local: false }}", spec); };
  struct C {
    const char* sql;
    std::string out;
  } cases[] = {
      {"SET TIME ZONE DEFAULT", z("Default")},
      {"SET TIME ZONE default", z("Default")},
      {"SET TIME ZONE \"Default\"", z("Default")},
      {"SET TIME ZONE LOCAL", z("Local")},
      {"SET TIME ZONE 'UTC'", z("Named(\"UTC\")")},
      {"SET TIME ZONE utc", z("Named(\"utc\")")},
      {"SET TIME ZONE 'default'", z("Named(\"default\")")},
      {"SET TIME ZONE 'Europe/Paris'", z("Named(\"Europe/Paris\")")},
      {"SET TIME ZONE TRUE", z("Named(\"TRUE\")")},
      {"SET TIME ZONE 5.5", z("OffsetSeconds(19800)")},
      {"SET TIME ZONE -8", z("OffsetSeconds(-28800)")},
      {"SET TIME ZONE +2", z("OffsetSeconds(7200)")},
      {"SET TIME ZONE 0.5e1", z("OffsetSeconds(18000)")},
      {"SET TIME ZONE 15.99999", z("OffsetSeconds(57599)")},
      {"SET TIME ZONE -15.99999", z("OffsetSeconds(-57599)")},
      {"SET TIME ZONE 0.0001", z("OffsetSeconds(0)")},
      {"SET TIME ZONE -0", z("OffsetSeconds(0)")},
      {"SET TIME ZONE 150e-2", z("OffsetSeconds(5400)")},
      {"SET TIME ZONE 16", "invalid timezone: UTC offset +16:00 is outside PostgreSQL's -15:59:59..+15:59:59 range"},
      {"SET TIME ZONE -16.0001",
       "invalid timezone: UTC offset -16:00 is outside PostgreSQL's -15:59:59..+15:59:59 range"},
      {"SET TIME ZONE 1e10", "invalid timezone: 1e10: numeric offset is out of range"},
      {"SET TIME ZONE 1e99999999999999999999", "invalid timezone: 1e99999999999999999999: invalid numeric offset"},
      {"SET TIME ZONE 1e9223372036854775807", "invalid timezone: 1e9223372036854775807: invalid numeric offset"},
      {"SET TIME ZONE 1e-9223372036854775807", z("OffsetSeconds(0)")},
      {"SET TIME ZONE 123456789012345678901234567890e-20",
       "invalid timezone: 123456789012345678901234567890e-20: numeric offset is out of range"},
      {"SET TIME ZONE 100", "invalid timezone: UTC offset +100:00 is outside PostgreSQL's -15:59:59..+15:59:59 range"},
      {"SET TIME ZONE 16.0025", "invalid timezone: UTC offset +16:00:09 is outside PostgreSQL's -15:59:59..+15:59:59 range"},
      {"SET TIME ZONE INTERVAL '-08:00' HOUR TO MINUTE", z("OffsetSeconds(-28800)")},
      {"SET TIME ZONE INTERVAL '1800.5' SECOND", z("OffsetSeconds(1800)")},
      {"SET TIME ZONE INTERVAL '1' DAY", "invalid timezone: time zone intervals cannot contain months or days"},
      {"SET TIME ZONE INTERVAL '1 month'", "invalid timezone: time zone intervals cannot contain months or days"},
      {"SET TIME ZONE INTERVAL '600000' HOUR", "invalid timezone: time zone interval is out of range"},
      {"SET TIME ZONE INTERVAL '16' HOUR",
       "invalid timezone: UTC offset +16:00 is outside PostgreSQL's -15:59:59..+15:59:59 range"},
      {"SET TIME ZONE INTERVAL x HOUR", "invalid INTERVAL literal: unsupported inner expr: x"},
      {"SET TIME ZONE 1 + 2",
       "parse error: SET TIME ZONE expects DEFAULT, LOCAL, a string literal, or an identifier, got: 1 + 2"},
      {"SET TIME ZONE -'5'", "parse error: SET TIME ZONE expects a numeric offset after -, got: '5'"},
      {"SET TIME ZONE -x", "parse error: SET TIME ZONE expects a numeric offset after -, got: x"},
      {"SET TIME ZONE ~5", "parse error: SET TIME ZONE expects a signed numeric offset, got: 5"},
      {"SET timezone = 'UTC'", z("Named(\"UTC\")")},
  };
  // The INTERVAL rows depend on fake_interval knowing the exact text built from value and unit,
  // such as "1800.5 seconds", whose half second is then dropped. 600000 hours fails as too large
  // before the UTC offset limit is considered, while 16 hours reaches that limit and gets its
  // message.
  for (const C& c : cases) EXPECT_EQ(zone(c.sql), c.out) << c.sql;
}

// A digit is needed on at least one side of the point, so ".5" is 1800 seconds and "5." is 18000,
// but "." alone fails. An exponent mark must be followed by digits. The length of the text is no
// limit in itself: 21 leading zeros before a 1 still give one hour.
TEST(SetTimeZone, NumericOffsetText) {
  // Texts the tokenizer never hands over whole, checked at the reader.
  struct C {
    const char* text;
    const char* out;
  } cases[] = {
      {".", "invalid timezone: .: invalid numeric offset"},
      {"1.2.3", "invalid timezone: 1.2.3: invalid numeric offset"},
      {"1e", "invalid timezone: 1e: invalid numeric offset"},
      {"1e+", "invalid timezone: 1e+: invalid numeric offset"},
      {"e5", "invalid timezone: e5: invalid numeric offset"},
      {"--1", "invalid timezone: --1: invalid numeric offset"},
      {"1x", "invalid timezone: 1x: invalid numeric offset"},
      {".5", "ok 1800"},
      {"5.", "ok 18000"},
      {"-1E+0", "ok -3600"},
      {"0000000000000000000001", "ok 3600"},
  };
  for (const C& c : cases) {
    auto r = parse_numeric_offset_hours(c.text);
    // The "ok " prefix keeps a successful value from being mistaken for error text. std::get
    // throws if the result holds another kind of zone, so the row also checks that a plain offset
    // came back.
    std::string got = r ? fmt::format("ok {}", std::get<TimezoneSpec::OffsetSeconds>(r->node).seconds) : r.error().text();
    EXPECT_EQ(got, c.out) << c.text;
  }
}

}  // namespace
}  // namespace quorvel::sql
