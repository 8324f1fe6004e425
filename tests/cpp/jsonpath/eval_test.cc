/*
 * Runs jsonpath expressions against small JSON documents and compares the printed outcome with
 * expected text. Table rows give path, document and result: selected items are joined by ", ", an
 * empty string means nothing was selected, and errors appear as their message. A path without a
 * mode word runs as lax. The single eval_text calls cover what a row has no column for, chiefly
 * variables, which are passed as one JSON object. Together the tests trace a path from accessors
 * through arithmetic and predicates to item methods.
 */
#include "jsonpath/path_test_util.h"

namespace quorvel::jsonpath::testing {
namespace {

// Lax mode bridges shape mismatches that strict mode reports: a member accessor looks into the
// elements of an array, and an array accessor treats a lone value as a one-element array, so $[0]
// on 5 is 5. Subscripts drop their fraction, so 1.9 picks index 1. Lax ranges are clipped to the
// array: -5 to 1 covers indexes 0 and 1. Some errors stay errors even in lax mode: a non-numeric
// subscript, one beyond integer range, or an undefined variable.
TEST(JsonPathEval, AccessorsInLaxAndStrictMode) {
  // In a subscript, @ is the array being indexed: with three elements, @.size() - 1 is 2 and
  // selects 30. For .** the braces limit the depth, where level 0 is the starting value itself; a
  // reversed range or a level deeper than the document selects nothing.
  const PathCase cases[] = {
      {"lax $.a", R"({"b": 1})", ""},
      {"strict $.a", R"({"b": 1})", "error: JSON object does not contain key \"a\""},
      {"lax $.a", R"([{"a": 1}, {"b": 2}, {"a": 3}])", "1, 3"},
      {"lax $.*", R"([{"a": 1}, 2, {"b": 3}])", "1, 3"},
      {"strict $.a", R"([{"a": 1}])", "error: jsonpath member accessor can only be applied to an object"},
      {"strict $.*", R"([{"a": 1}])", "error: jsonpath wildcard member accessor can only be applied to an object"},
      {"lax $[0]", "5", "5"},
      {"lax $[1]", "5", ""},
      {"strict $[0]", "5", "error: jsonpath array accessor can only be applied to an array"},
      {"lax $[*]", R"({"a": 1})", R"({"a":1})"},
      {"strict $[*]", R"({"a": 1})", "error: jsonpath wildcard array accessor can only be applied to an array"},
      {"$[last]", "[10, 20, 30]", "30"},
      {"$[last - 1 to last]", "[10, 20, 30]", "20, 30"},
      {"$[1.9]", "[10, 20, 30]", "20"},
      {"$[-1]", "[10, 20, 30]", ""},
      {"strict $[-1]", "[10, 20, 30]", "error: jsonpath array subscript is out of bounds"},
      {"lax $[-5 to 1]", "[10, 20, 30]", "10, 20"},
      {"lax $[1 to 7]", "[10, 20, 30]", "20, 30"},
      {"strict $[1 to 7]", "[10, 20, 30]", "error: jsonpath array subscript is out of bounds"},
      {"$[2 to 1]", "[10, 20, 30]", ""},
      {"$[0, 0]", "[10, 20, 30]", "10, 10"},
      {"$[\"a\"]", "[10, 20, 30]", "error: jsonpath array subscript is not a single numeric value"},
      {"$[$.x]", "[10, 20, 30]", "error: jsonpath array subscript is not a single numeric value"},
      {"$[3000000000]", "[10, 20, 30]", "error: jsonpath array subscript is out of integer range"},
      {"$[@.size() - 1]", "[10, 20, 30]", "30"},
      {"$[last]", "[]", ""},
      {"$.**", R"({"a": {"b": 1}, "c": [2]})", R"({"a":{"b":1},"c":[2]}, {"b":1}, [2], 1)"},
      {"$.**{1}", R"({"a": {"b": 1}, "c": [2]})", R"({"b":1}, [2])"},
      {"$.**{last}", R"({"a": {"b": 1}, "c": [2]})", "1"},
      {"$.**{1 to last}", R"({"a": {"b": 1}, "c": [2]})", R"({"b":1}, [2], 1)"},
      {"$.**{5 to 2}", R"({"a": {"b": 1}})", ""},
      {"$.**{7}", R"({"a": {"b": 1}})", ""},
      {"lax $.**", "[1, [2]]", "1, [2]"},
      {"strict $.**", "[1, [2]]", "[1,[2]]"},
      {"$.a ? (@ > 1)", R"({"a": [1, 2, 3]})", "2, 3"},
      {"strict $.a ? (@ > 1)", R"({"a": [1, 2, 3]})", ""},
      {"$.x", "{}", ""},
      {"$x", "{}", "error: could not find jsonpath variable \"x\""},
      {"$[$x]", "[1]", "error: could not find jsonpath variable \"x\""},
      {"$ ? (@ == $x)", "1", "error: could not find jsonpath variable \"x\""},
      {"(1).type()", "null", "\"number\""},
      {"\"s\".a", "null", ""},
      {"{\"a\": 1}", "null", "syntax: at position 0, syntax error at or near \"{\" of jsonpath input"},
  };
  expect_path_cases(cases);
}

TEST(JsonPathEval, VariablesAndOwnedItems) {
  // The third argument binds variables by key, so $x is the object stored under "x" and the path
  // goes on into it as it would from $.
  EXPECT_EQ(eval_text("$x.a[1]", "null", R"({"x": {"a": [5, 6]}})"), "6");
  // A lax filter tests the elements of an array, a strict one the array itself.
  EXPECT_EQ(eval_text("$ ? (@ > $min)", "[1, 5, 9]", R"({"min": 4})"), "5, 9");
  EXPECT_EQ(eval_text("strict $ ? (@ > $min)", "[1, 5, 9]", R"({"min": 4})"), "");
  // Accessors over a computed value select parts of it, which stay valid.
  EXPECT_EQ(eval_text("$.keyvalue().value.b", R"({"k": {"b": 7}})"), "7");
  // Members come back in key order, not in the order written, so "a" precedes "b". Both carry the
  // same id because it identifies the object they came from.
  EXPECT_EQ(eval_text("$.keyvalue()", R"({"b": 1, "a": [2]})"),
            R"({"id":1,"key":"a","value":[2]}, {"id":1,"key":"b","value":1})");
  // Separate objects get different ids, numbered in the order they are reached.
  EXPECT_EQ(eval_text("$[*].keyvalue().id", R"([{"a": 1}, {"b": 2}, {"c": 3}])"), "1, 2, 3");
  // Both operands visit the same object and both see id 1, giving 2. If numbering ran on from one
  // operand to the next, the sum would be 3.
  EXPECT_EQ(eval_text("$.keyvalue().id + $.keyvalue().id", R"({"a": 1})"), "2");
}

// Expected values keep trailing zeros, so the tests pin the scale as well as the value. A sum
// takes the larger scale of its operands (1.50 + 2.5 is 4.00), and a product adds them (1.5 * 2 is
// 3.0). Quotients are cut to a limited number of digits and rounded, so 2 / 3 ends in 7. The
// remainder takes the sign of the dividend: 7 % -3 is 1.
TEST(JsonPathEval, ArithmeticIsExact) {
  // Unary minus works item by item, but a binary operator needs exactly one number on each side.
  // Lax mode unwraps [5] to meet that, while [1, 2] still fails. The long integers exceed what a
  // double can hold exactly, so a detour through floating point would change their last digits.
  const PathCase cases[] = {
      {"-$.a", R"({"a": [1, -2]})", "-1, 2"},
      {"strict -$.a", R"({"a": [1, -2]})", "error: operand of unary jsonpath operator - is not a numeric value"},
      {"-$.a", R"({"a": "x"})", "error: operand of unary jsonpath operator - is not a numeric value"},
      {"$.a + 1", R"({"a": [5]})", "6"},
      {"strict $.a + 1", R"({"a": [5]})", "error: left operand of jsonpath operator + is not a single numeric value"},
      {"$.a[*] + 1", R"({"a": [1, 2]})", "error: left operand of jsonpath operator + is not a single numeric value"},
      {"1 + $.a[*]", R"({"a": [1, 2]})", "error: right operand of jsonpath operator + is not a single numeric value"},
      {"$ % 2", "\"x\"", "error: left operand of jsonpath operator % is not a single numeric value"},
      {"1 / 0", "null", "error: division by zero"},
      {"1 % 0.0", "null", "error: division by zero"},
      {"1e2 + 0", "null", "100"},
      {"1.50 + 2.5", "null", "4.00"},
      {"0.1 + 0.2", "null", "0.3"},
      {"1.5 * 2", "null", "3.0"},
      {"0.5 * 0.5", "null", "0.25"},
      {"0 / 5", "null", "0.00000000000000000000"},
      {"1 / 3", "null", "0.33333333333333333333"},
      {"2 / 3", "null", "0.66666666666666666667"},
      {"10 / 4", "null", "2.5000000000000000"},
      {"7 % -3", "null", "1"},
      {"-7 % 3", "null", "-1"},
      {"-7.5 % 2", "null", "-1.5"},
      {"-0", "null", "0"},
      {"$ - 1", "12345678901234567890123456789", "12345678901234567890123456788"},
      {"$ * $", "123456789012345678901234567890", "15241578753238836750495351562536198787501905199875019052100"},
      {"$.a * 2", R"({"a": 0.1000000000000000000001})", "0.2000000000000000000002"},
  };
  expect_path_cases(cases);
}

// A predicate yields true, false or unknown; unknown prints as null at the top level and drops the
// item inside a filter. Lax comparison may stop at the first match, so 5 > 1 decides [0, 5, "s"]
// before the string matters, while strict mode must look at each pair and ends in unknown. JSON
// null can be compared with other types, but 1 == "1" is unknown.
TEST(JsonPathEval, PredicatesAndThreeValuedLogic) {
  // Errors inside a predicate, such as the division by zero in the last row, turn into unknown. An
  // undefined variable does not: it surfaces through negation, is unknown, and even an && whose
  // left side is already false. String order ignores locale, so "B" sorts before "a" and an
  // accented e after "z". In the backslash row the path string reduces to a\b, and \b matches the
  // backspace character that the same escape produces in the JSON input.
  const PathCase cases[] = {
      {"$ ? (@.a == 1)", R"({"a": [1, 2]})", ""},
      {"$.a[*] ? (@ == 1)", R"({"a": [1, 2]})", "1"},
      {"$.a == 1", "{}", "false"},
      {"strict $.a == 1", "{}", "null"},
      {"$.a == 1", R"({"a": []})", "null"},
      {"$.x[*] > 1", R"({"x": [0, 5, "s"]})", "true"},
      {"strict $.x[*] > 1", R"({"x": [0, 5, "s"]})", "null"},
      {"null == null", "null", "true"},
      {"null != 1", "null", "true"},
      {"null < 1", "null", "false"},
      {"null == \"a\"", "null", "false"},
      {"1 == \"1\"", "null", "null"},
      {"true > false", "null", "true"},
      {"1.0 == 1.00", "null", "true"},
      {"\"a\" < \"ab\"", "null", "true"},
      {"\"B\" < \"a\"", "null", "true"},
      {"\"\xC3\xA9\" > \"z\"", "null", "true"},
      {"exists($.a.b)", R"({"a": 1})", "false"},
      {"strict exists($.a.b)", R"({"a": 1})", "null"},
      {"$[*] ? (@ starts with \"ab\")", R"(["abc", "ab", "a", 12])", R"("abc", "ab")"},
      {"$[*] ? (@ like_regex \"^a.c$\" flag \"i\")", R"(["ABC", "abd"])", R"("ABC")"},
      {"$[*] ? (@ like_regex \"b\")", R"(["abc", "xyz"])", R"("abc")"},
      {"$[*] ? (@ like_regex \"a.b\" flag \"qi\")", R"(["A.B", "axb"])", R"("A.B")"},
      {"$[*] ? (@ like_regex \"^b\" flag \"m\")", R"(["a\nb", "ab"])", R"("a\nb")"},
      {"$[*] ? (@ like_regex \"a\\\\b\")", "[\"a\\b\", \"ab\"]", R"("a\b")"},
      {"($.a > 1) is unknown", R"({"a": "x"})", "true"},
      {"($.a > 1) is unknown", R"({"a": 5})", "false"},
      {"($.a > 1)", R"({"a": 2})", "true"},
      {"($.a > 1)", R"({"a": "x"})", "null"},
      {"($.a > 1)", "{}", "false"},
      {"$ ? (@ == 1 && $x == 1)", "2", "error: could not find jsonpath variable \"x\""},
      {"$ ? (!(@ == $x))", "2", "error: could not find jsonpath variable \"x\""},
      {"$ ? ((@ == $x) is unknown || true == true)", "2", "error: could not find jsonpath variable \"x\""},
      {"$ ? (@ starts with $x)", "\"a\"", "error: could not find jsonpath variable \"x\""},
      {"$ ? (@.a / 0 > 1)", R"({"a": 1})", ""},
  };
  expect_path_cases(cases);
  // A prefix that is not a string makes the test unknown instead of raising an error, so no item
  // passes.
  EXPECT_EQ(eval_text("$[*] ? (@ starts with $p)", R"(["ab", "b"])", R"({"p": 1})"), "");
  // With a string prefix the same path works normally and keeps only "ab".
  EXPECT_EQ(eval_text("$[*] ? (@ starts with $p)", R"(["ab", "b"])", R"({"p": "a"})"), R"("ab")");
}

// Conversions differ by input type. .integer() rounds a number half away from zero, so 2.5 gives 3
// and -2.5 gives -3, but it refuses the string "12.5". The range is checked after rounding:
// 2147483647.4 fits, while 2147483647.5 becomes one too many. .boolean() accepts unambiguous
// prefixes, so "of" is false while "o" could be on or off; among numbers it takes whole ones only
// and rejects 1.0.
TEST(JsonPathEval, ItemMethods) {
  // .decimal(p, s) rounds to the scale first and then requires the result to fit the precision:
  // 123.4 needs four digits and fails at (3, 1). A negative scale rounds left of the point,
  // turning 1234 into 1230, and an omitted scale is 0, so 9.5 becomes 10. The argument is parsed
  // before the precision is checked, which is why "x" with precision 0 reports the argument.
  // Rounding up to zero leaves no minus sign: the ceiling of -0.5 is 0.
  const PathCase cases[] = {
      {"lax $.floor()", "[1.5, [2.7, -0.5]]", "1, 2, -1"},
      {"strict $.floor()", "[1.5, [2.7, -0.5]]",
       "error: jsonpath item method .floor() can only be applied to a numeric value"},
      {"$.floor()", "\"1\"", "error: jsonpath item method .floor() can only be applied to a numeric value"},
      {"lax $.size()", "5", "1"},
      {"strict $.size()", "5", "error: jsonpath item method .size() can only be applied to an array"},
      {"$.size()", "[[1, 2], 3]", "2"},
      {"$.type()", "[1]", "\"array\""},
      {"$[*].type()", R"([null, true, 1, "s", {}])", R"("null", "boolean", "number", "string", "object")"},
      {"$.double()", "1.00000000000000000001", "1.00000000000000000001"},
      {"$.double()", "\" NaN \"", "error: NaN or Infinity is not allowed for jsonpath item method .double()"},
      {"$.double()", "\" -Infinity \"", "error: NaN or Infinity is not allowed for jsonpath item method .double()"},
      {"$.double()", "\"abc\"",
       "error: argument \"abc\" of jsonpath item method .double() is invalid for type double precision"},
      {"$[*].double()", R"(["1.5", "1e-7", "0.1", " 2e3 ", "0x1p-2"])", "1.5, 0.0000001, 0.1, 2000, 0.25"},
      {"$.integer()", "2147483647.4", "2147483647"},
      {"$.integer()", "2147483647.5",
       "error: argument \"2147483647.5\" of jsonpath item method .integer() is invalid for type integer"},
      {"$.integer()", "\" 0x7F \"", "127"},
      {"$.integer()", "\"12.5\"",
       "error: argument \"12.5\" of jsonpath item method .integer() is invalid for type integer"},
      {"$[*].integer()", "[2.5, -2.5]", "3, -3"},
      {"$.bigint()", "\"-9223372036854775808\"", "-9223372036854775808"},
      {"$.bigint()", "9223372036854775808",
       "error: argument \"9223372036854775808\" of jsonpath item method .bigint() is invalid for type bigint"},
      {"$.bigint()", "true", "error: jsonpath item method .bigint() can only be applied to a string or numeric value"},
      {"$[*].boolean()", R"(["TRUE", "y", "of", 0, 7, false])", "true, true, false, false, true, false"},
      {"$.boolean()", "1.0", "error: argument \"1.0\" of jsonpath item method .boolean() is invalid for type boolean"},
      {"$.boolean()", "\"o\"", "error: argument \"o\" of jsonpath item method .boolean() is invalid for type boolean"},
      {"$.boolean()", "null",
       "error: jsonpath item method .boolean() can only be applied to a boolean, string, or numeric value"},
      {"$.number()", "\"1e2\"", "100"},
      {"$.number()", "\"1.50\"", "1.50"},
      {"$.number()", "\"nan\"", "error: NaN or Infinity is not allowed for jsonpath item method .number()"},
      {"$.number()", "\"+nan\"", "error: argument \"+nan\" of jsonpath item method .number() is invalid for type numeric"},
      {"$.decimal(0)", "1", "error: NUMERIC precision 0 must be between 1 and 1000"},
      {"$.decimal(5, -1001)", "1", "error: NUMERIC scale -1001 must be between -1000 and 1000"},
      {"$.decimal(3000000000)", "1", "error: precision of jsonpath item method .decimal() is out of range for type integer"},
      {"$.decimal(0)", "\"x\"", "error: argument \"x\" of jsonpath item method .decimal() is invalid for type numeric"},
      {"$.decimal(6, 2)", "\"1234.567\"", "1234.57"},
      {"$.decimal(3, -1)", "1234", "1230"},
      {"$.decimal(4, 2)", "12.345", "12.35"},
      {"$.decimal(3, 1)", "123.4", "error: argument \"123.4\" of jsonpath item method .decimal() is invalid for type numeric"},
      {"$.decimal(2)", "9.5", "10"},
      {"$.string()", "1e2", "\"100\""},
      {"$.string()", "true", "\"true\""},
      {"$.string()", "null",
       "error: jsonpath item method .string() can only be applied to a boolean, string, numeric, or datetime value"},
      {"$.abs()", "-0", "0"},
      {"$.abs()", "-1.50", "1.50"},
      {"$.ceiling()", "-0.5", "0"},
      {"$.floor()", "-0.2", "-1"},
      {"$.ceiling()", "-0.2", "0"},
      {"$.keyvalue()", "[{\"a\": 1}]", R"({"id":1,"key":"a","value":1})"},
      {"strict $.keyvalue()", "[{\"a\": 1}]", "error: jsonpath item method .keyvalue() can only be applied to an object"},
      {"$.keyvalue()", "{}", ""},
  };
  expect_path_cases(cases);
  // 1e400 is a valid JSON number but too large for a double. The message shows it written out
  // without an exponent, a 1 followed by 400 zeros, so the expected text is built here.
  EXPECT_EQ(eval_text("$.double()", "1e400"),
            "error: argument \"1" + std::string(400, '0') +
                "\" of jsonpath item method .double() is invalid for type double precision");
}

}  // namespace
}  // namespace quorvel::jsonpath::testing
