// The scalar function library: arity and argument errors, NULL rules and the
// string, numeric, comparison and JSON functions.
#include "eval_fixture.h"

#include <cmath>
#include <limits>

namespace quorvel::sql::testing {
namespace {

// The argument count is checked before the NULL rule, so lower(NULL, NULL) is an error and not
// Null. The minimum differs between relatives: MAX needs two arguments, LEAST needs one and CONCAT
// accepts none. Messages use a fixed spelling of the name whatever the query wrote: lower is
// reported as LOWER, and TO_TSVECTOR as to_tsvector.
TEST(Functions, Arity) {
  const Case cases[] = {
      {"ABS()", "error: invalid value: ABS requires 1 argument(s), got 0"},
      {"ABS(1, 2)", "error: invalid value: ABS requires 1 argument(s), got 2"},
      {"RANDOM(1)", "error: invalid value: RANDOM requires 0 argument(s), got 1"},
      {"CLOCK_TIMESTAMP(1)", "error: invalid value: CLOCK_TIMESTAMP requires 0 argument(s), got 1"},
      {"MAX(1)", "error: invalid value: MAX requires at least 2 argument(s), got 1"},
      {"LEAST()", "error: invalid value: LEAST requires at least 1 argument(s), got 0"},
      {"ROUND()", "error: invalid value: ROUND requires 1 or 2 arguments"},
      {"ROUND(1, 2, 3)", "error: invalid value: ROUND requires 1 or 2 arguments"},
      {"LTRIM('a', 'b', 'c')", "error: invalid value: LTRIM requires 1 or 2 arguments"},
      {"SUBSTR('a')", "error: invalid value: SUBSTR requires 2 or 3 arguments"},
      {"REPLACE('a', 'b')", "error: invalid value: REPLACE requires 3 argument(s), got 2"},
      {"JSON_SET('{}', '$.a')", "error: invalid value: JSON_SET requires 3 or 4 arguments"},
      {"JSONB_EXTRACT_PATH()", "error: invalid value: JSONB_EXTRACT_PATH requires at least 1 argument"},
      {"TO_TSVECTOR()", "error: invalid value: to_tsvector requires 1 or 2 arguments"},
      {"lower(NULL, NULL)", "error: invalid value: LOWER requires 1 argument(s), got 2"},
      {"CONCAT()", "Text(\"\")"},
  };
  expect_cases(cases);
}

TEST(Functions, Numeric) {
  TestRow r;
  // Both values reach the cases as columns. The magnitude of the smallest 64-bit integer is one
  // more than the largest, so ABS(small) has no integer result and must report overflow. The nan
  // column shows that SIGN and CEIL turn NaN into integer 0.
  r.names = {"small", "nan"};
  r.values = {Value::integer(std::numeric_limits<std::int64_t>::min()), Value::real(std::nan(""))};
  // FLOOR and CEIL return integers and clamp at the 64-bit limits, so 1e300 becomes the largest
  // integer. ROUND returns a real and takes halves away from zero: 1250 at -2 digits is 12.5
  // hundreds, which rounds to 13 and gives 1300. The input 0.49999999999999994 is the largest
  // double below 0.5; adding 0.5 and taking the floor would wrongly give 1. A NULL digit count
  // yields Null even when the first argument has the wrong type.
  const Case cases[] = {
      {"ABS(-3)", "Integer(3)"},
      {"ABS(-2.5)", "Real(2.5)"},
      {"ABS(-0.0)", "Real(0)"},
      {"ABS(small)", "error: integer overflow"},
      {"ABS('x')", "error: type mismatch: expected numeric, got TEXT"},
      {"ABS(NULL)", "Null"},
      {"SIGN(-7)", "Integer(-1)"},
      {"SIGN(-0.0)", "Integer(0)"},
      {"SIGN(nan)", "Integer(0)"},
      {"SQRT(-4)", "Null"},
      {"SQRT(16)", "Real(4)"},
      {"SQRT(TRUE)", "error: type mismatch: expected numeric, got BOOLEAN"},
      {"FLOOR(-1.5)", "Integer(-2)"},
      {"CEIL(1.2)", "Integer(2)"},
      {"CEILING(5)", "Integer(5)"},
      {"FLOOR(1e300)", "Integer(9223372036854775807)"},
      {"FLOOR(-1e300)", "Integer(-9223372036854775808)"},
      {"CEIL(nan)", "Integer(0)"},
      {"ROUND(2.5)", "Real(3)"},
      {"ROUND(-2.5)", "Real(-3)"},
      {"ROUND(0.49999999999999994)", "Real(0)"},
      {"ROUND(1234.5678, 2)", "Real(1234.57)"},
      {"ROUND(1250, -2)", "Real(1300)"},
      {"ROUND(1, NULL)", "Null"},
      {"ROUND('a', NULL)", "Null"},
      {"ROUND(1, 1.5)", "error: type mismatch: expected INTEGER, got REAL"},
      {"ROUND('a')", "error: type mismatch: expected numeric, got TEXT"},
      {"TYPEOF(RANDOM())", "Text(\"integer\")"},
  };
  expect_cases(cases, r);
  // A random value cannot be listed in a table, so two separate evaluations are compared instead.
  // A generator that restarted from the same state for each statement would fail here.
  EXPECT_NE(run("RANDOM()"), run("RANDOM()"));
}

// Two NULL rules stand side by side: one NULL argument makes MIN or MAX Null, whereas LEAST skips
// NULLs and gives Null only when nothing else is left. On ties LEAST keeps the first argument,
// unlike MIN, so LEAST(2, 2.0) stays an integer.
TEST(Functions, Comparison) {
  // Text ranks above numbers, which is why GREATEST(1, 'a', 2) picks 'a'. Without a collation 'a'
  // beats 'B' because its byte value is higher; NOCASE on the first argument governs the whole
  // comparison and reverses that.
  const Case cases[] = {
      {"MIN(1, NULL, 3)", "Null"},
      {"MIN(3, 1, 2)", "Integer(1)"},
      {"MAX(1, 3.5, 2)", "Real(3.5)"},
      {"MIN(1, 1.0)", "Real(1)"},  // among equals MIN keeps the last
      {"MAX(1, 1.0)", "Integer(1)"},  // and MAX the first
      {"LEAST(1, NULL, 3)", "Integer(1)"},
      {"LEAST(NULL, NULL)", "Null"},
      {"GREATEST(1, 'a', 2)", "Text(\"a\")"},
      {"LEAST(2, 2.0)", "Integer(2)"},
      {"MAX('a' COLLATE NOCASE, 'B')", "Text(\"B\")"},
      {"MAX('a', 'B')", "Text(\"a\")"},
  };
  expect_cases(cases);
}

// Text is measured in characters and blobs in bytes, while numbers are first turned into text, so
// LENGTH(1.5) is 3. Case mapping changes ASCII letters only and leaves ß and À alone. REPLACE with
// an empty search string returns its input before a NULL replacement is considered; with a search
// string that is not empty, the NULL replacement gives Null.
TEST(Functions, Strings) {
  TestRow r;
  r.names = {"bl", "e"};
  // The explicit lengths fix the size of each blob. The bytes of bl equal their own 1-based
  // positions, so the Blob([2, 3]) expected from SUBSTR(bl, 2, 2) shows directly which bytes were
  // taken.
  r.values = {Value::blob(std::string_view("\x01\x02\x03\x04\x05", 5)), Value::blob(std::string_view("\x0a\xff", 2))};
  // SUBSTR counts from 1, and a window may start before the text. Start 0 with length 2 covers
  // positions 0 and 1, leaving "h". Start -7 on five characters is position -1, so length 3 covers
  // -1, 0 and 1, again "h". A negative length takes the characters before the start: (4, -2)
  // covers positions 2 and 3, "el".
  const Case cases[] = {
      {"UPPER('straße')", "Text(\"STRAßE\")"},
      {"LOWER('ÀB')", "Text(\"Àb\")"},
      {"UPPER(12)", "Text(\"12\")"},
      {"LENGTH('naïve')", "Integer(5)"},
      {"LENGTH(e)", "Integer(2)"},
      {"LENGTH(1.5)", "Integer(3)"},
      {"LENGTH(NULL)", "Null"},
      {"TRIM('xxhixx', 'x')", "Text(\"hi\")"},
      {"LTRIM('  a  ')", "Text(\"a  \")"},
      {"RTRIM('  a  ')", "Text(\"  a\")"},
      {"TRIM('yxhixy', 'xy')", "Text(\"hi\")"},
      {"TRIM('ééaé', 'é')", "Text(\"a\")"},
      {"TRIM('abc', NULL)", "Null"},
      {"TRIM(NULL)", "Null"},
      {"SUBSTR('hello', 2, 3)", "Text(\"ell\")"},
      {"SUBSTR('hello', 0, 2)", "Text(\"h\")"},
      {"SUBSTR('hello', -3)", "Text(\"llo\")"},
      {"SUBSTR('hello', 4, -2)", "Text(\"el\")"},
      {"SUBSTR('hello', -7, 3)", "Text(\"h\")"},
      {"SUBSTR('hello', -7, -1)", "Text(\"\")"},
      {"SUBSTR('hello', 9)", "Text(\"\")"},
      {"SUBSTRING('naïve', 3, 2)", "Text(\"ïv\")"},
      {"SUBSTR(bl, 2, 2)", "Blob([2, 3])"},
      {"SUBSTR('abc', 1.5)", "error: type mismatch: expected INTEGER, got REAL"},
      {"SUBSTR('abc', 1, NULL)", "Null"},
      {"INSTR('abcabc', 'c')", "Integer(3)"},
      {"INSTR('naïve', 'v')", "Integer(4)"},
      {"INSTR('abc', '')", "Integer(1)"},
      {"INSTR('abc', 'z')", "Integer(0)"},
      {"REPLACE('abc', '', NULL)", "Text(\"abc\")"},
      {"REPLACE('aaa', 'aa', 'b')", "Text(\"ba\")"},
      {"REPLACE('abc', 'b', NULL)", "Null"},
      {"REPLACE(NULL, 'b', 'c')", "Null"},
      {"REPLACE(123, 2, 9)", "Text(\"193\")"},
      {"CONCAT('a', NULL, 1, 2.5)", "Text(\"a12.5\")"},
      {"CONCAT(NULL)", "Text(\"\")"},
      {"HEX('A')", "Text(\"41\")"},
      {"HEX(e)", "Text(\"0AFF\")"},
      {"HEX(255)", "Text(\"255\")"},
      {"HEX('')", "Text(\"\")"},
      {"TYPEOF(NULL)", "Text(\"null\")"},
      {"TYPEOF(1.5)", "Text(\"real\")"},
      {"TYPEOF(ARRAY[1])", "Text(\"array\")"},
  };
  expect_cases(cases, r);
}

// A NULL document makes the result Null, but a NULL element passed to an array builder becomes a
// JSON null inside the array.
TEST(Functions, JsonDispatch) {
  // JSON results are quoted twice, once by the rendering and once by the C++ literal, so a single
  // quote mark in the document appears as \\\" here.
  const Case cases[] = {
      {"JSON_VALID('{\"a\":1}')", "Boolean(true)"},
      {"JSON_VALID(NULL)", "Null"},
      {"JSON_TYPEOF('[1]'::json)", "Text(\"array\")"},
      {"JSON_SET('{\"a\":1}'::json, '$.b', 2)", "Json(\"{\\\"a\\\":1,\\\"b\\\":2}\")"},
      {"JSON_SET(NULL, '$.b', 2)", "Null"},
      {"TYPEOF(JSONB_BUILD_ARRAY(1, NULL))", "Text(\"jsonb\")"},
      {"JSON_BUILD_ARRAY(1, NULL)", "Json(\"[1,null]\")"},
      {"JSON_EXTRACT_PATH_TEXT('{\"a\":{\"b\":\"x\"}}'::json, 'a', 'b')", "Text(\"x\")"},
      {"TO_JSON('a')", "Json(\"\\\"a\\\"\")"},
  };
  expect_cases(cases);
}

// Makes no registration call of its own, unlike the full text tests. A NULL argument is handled
// before the types are checked: JSON_VALUE('{}', NULL) is Null, although the same text document is
// rejected once a real path is given.
TEST(Functions, NotYetAvailableFamilies) {
  const Case cases[] = {
      {"TO_TSVECTOR('english', NULL)", "Null"},
      {"TO_TSVECTOR(42)", "error: type mismatch: expected TEXT, got INTEGER"},
      {"TO_TSQUERY(1, 'a')", "error: type mismatch: expected TEXT (config), got INTEGER"},
      {"TO_TSVECTOR('a')", "TsVector(5 bytes)"},
      {"TS_RANK(1, 2)", "error: type mismatch: expected TSVECTOR, got INTEGER"},
      {"JSON_VALUE('{}', NULL)", "Null"},
      {"JSON_VALUE('{}', '$')", "error: type mismatch: expected JSON or JSONB, got TEXT"},
  };
  expect_cases(cases);
}

}  // namespace
}  // namespace quorvel::sql::testing
