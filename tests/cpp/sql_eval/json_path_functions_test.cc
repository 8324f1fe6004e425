/*
 * Checks JSON path functions, the path operators @@ and @?, and the extraction operators -> and
 * ->>, mostly through tables of SQL and expected text. Path errors are matched word for word,
 * including the position reported for a syntax error. The remaining tests depend on state set up
 * around the evaluation: a session time zone, the registered path parser or a cancel token. In
 * those the order of steps matters, because the same expression gives a different result once that
 * state changes.
 */
#include <memory>

#include "eval_fixture.h"
#include "jsonpath/parser.h"
#include "sql/eval/eval_state.h"
#include "sql/eval/time_zone.h"
#include "sql/parser/timezone_dependency.h"

namespace quorvel::sql::testing {
namespace {

// JSON_VALUE returns a string item without its quotes and an object as compact text, and gives
// Null both for a JSON null and for no item. JSON_QUERY returns a single item as it is and puts
// several into an array, so '$[0]' gives 1 while '$[*]' gives [1,2]. A comparison that cannot be
// decided yields a null item: the first-item query shows it as JSON null, while JSONB_PATH_MATCH
// rejects it as not a boolean.
TEST(JsonPathFunctions, ResultConversion) {
  // The fourth argument, when true, turns evaluation errors such as division by zero or a missing
  // key into Null or an empty array. It does not hide a path syntax error, an undefined variable
  // or a vars argument that is not an object. A NULL document is answered first, so
  // JSONB_PATH_EXISTS(NULL, '$', 1, 2, 3) is Null despite having too many arguments.
  const Case cases[] = {
      {"JSON_VALUE('{\"a\":\"x\"}'::jsonb, '$.a')", "Text(\"x\")"},
      {"JSON_VALUE('{\"a\":{\"b\":1}}'::json, '$.a')", "Text(\"{\\\"b\\\":1}\")"},
      {"JSON_VALUE('{\"a\":null}'::jsonb, '$.a')", "Null"},
      {"JSON_VALUE('{\"a\":1}'::jsonb, '$.b')", "Null"},
      {"JSON_VALUE('{\"a\":1.50}'::json, '$.a * 2')", "Text(\"3.00\")"},
      {"JSON_VALUE('{\"a\":1}'::jsonb, '$.a / 0')", "error: invalid value: JSON path eval: division by zero"},
      {"JSON_VALUE('{\"a\":1}'::jsonb, '$.a > 1 == 2')",
       "error: invalid value: invalid JSON path: at position 4, syntax error at or near \">\" of jsonpath input"},
      {"JSON_VALUE('{\"a\":\"x\"}'::jsonb, '$.a > 1')", "Null"},
      {"(JSON_QUERY('[1,2]'::jsonb, '$[*]'))::text", "Text(\"[1,2]\")"},
      {"(JSON_QUERY('[1,2]'::jsonb, '$[0]'))::text", "Text(\"1\")"},
      {"JSON_QUERY('[1,2]'::jsonb, '$[5]')", "Null"},
      {"JSON_EXISTS('{\"a\":1}'::jsonb, '$.a')", "Boolean(true)"},
      {"JSON_EXISTS('{\"a\":1}'::jsonb, 'strict $.b')",
       "error: invalid value: JSON path eval: JSON object does not contain key \"b\""},
      {"JSONB_PATH_EXISTS('{\"a\":1}'::jsonb, 'strict $.b', NULL, true)", "Null"},
      {"(JSONB_PATH_QUERY_ARRAY('{\"a\":[1,2,3]}'::jsonb, '$.a[*] ? (@ > $m)', '{\"m\":1}'::jsonb))::text", "Text(\"[2,3]\")"},
      {"(JSONB_PATH_QUERY_ARRAY('[1]'::jsonb, '$ / 0', NULL, true))::text", "Text(\"[]\")"},
      {"JSONB_PATH_QUERY_FIRST('[1]'::jsonb, '$ / 0', NULL, true)", "Null"},
      {"JSONB_PATH_MATCH('[1]'::jsonb, '$ / 0', NULL, true)", "Null"},
      {"(JSONB_PATH_QUERY_FIRST('{\"a\":\"x\"}'::jsonb, '$.a > 1'))::text", "Text(\"null\")"},
      {"JSONB_PATH_MATCH('{\"a\":\"x\"}'::jsonb, '$.a > 1')",
       "error: invalid value: jsonb_path_match: result is not a boolean"},
      {"JSONB_PATH_MATCH('{\"a\":\"x\"}'::jsonb, '$.a > 1', NULL, true)", "Null"},
      {"JSONB_PATH_MATCH('[true,false]'::jsonb, '$[*]')",
       "error: invalid value: jsonb_path_match: expected exactly one boolean result"},
      {"JSONB_PATH_MATCH('{\"a\":true}'::jsonb, '$.a')", "Boolean(true)"},
      {"JSONB_PATH_MATCH('{\"a\":2}'::jsonb, '$.a > 1')", "Boolean(true)"},
      {"JSONB_PATH_QUERY_FIRST('[1]'::jsonb, '$x', NULL, true)",
       "error: invalid value: JSON path eval: could not find jsonpath variable \"x\""},
      {"JSONB_PATH_QUERY_FIRST('[1]'::jsonb, '$', '[1]'::json, true)",
       "error: invalid value: jsonpath vars argument must be a JSONB object"},
      {"JSONB_PATH_QUERY_FIRST('[1]'::jsonb, '$$', NULL, true)",
       "error: invalid value: invalid JSON path: at position 1, syntax error at or near \"$\" of jsonpath input"},
      {"JSONB_PATH_QUERY_FIRST('[1]'::jsonb, '$', 'x', true)", "error: type mismatch: expected JSON or JSONB, got TEXT"},
      {"JSONB_PATH_QUERY_FIRST('[1]'::jsonb, '$', NULL, 1)", "error: type mismatch: expected BOOLEAN, got INTEGER"},
      {"(JSONB_PATH_QUERY_FIRST('[1]'::jsonb, '$[0]', NULL, NULL))::text", "Text(\"1\")"},
      {"JSONB_PATH_QUERY_FIRST('[1]'::jsonb, '$', '{}'::jsonb, true, 1)",
       "error: invalid value: jsonb_path_query_first: expected 2..=4 arguments"},
      {"JSONB_PATH_QUERY_TZ('[1]'::jsonb, '$', '{}'::jsonb, true, 1)",
       "error: invalid value: jsonb_path_query_first_tz: expected 2..=4 arguments"},
      {"JSONB_PATH_EXISTS(NULL, '$', 1, 2, 3)", "Null"},
      {"JSONB_PATH_EXISTS('[1]'::jsonb)", "error: invalid value: JSONB_PATH_EXISTS requires at least 2 argument(s), got 1"},
      {"JSON_VALUE('[1]'::jsonb, '$', 1)", "error: invalid value: JSON_VALUE requires 2 argument(s), got 3"},
      {"JSON_VALUE('{\"a\":1}', '$.a')", "error: type mismatch: expected JSON or JSONB, got TEXT"},
      {"JSON_VALUE('{\"a\":1}'::jsonb, 1)", "error: type mismatch: expected TEXT path, got INTEGER"},
      // A JSON path argument is taken as path text unparsed: here a string literal.
      {"JSON_VALUE('{\"a\":1}'::jsonb, '\"$.a\"'::json)", "Text(\"$.a\")"},
  };
  expect_cases(cases);
}

// In lax mode the first item decides existence: 1 passes floor(), so "x" raises nothing.
// JSON_QUERY has to collect each item and therefore fails on "x", as does the strict existence
// check. Stopping early must not reach into operands: '$.a[*] + 1' still has to see that the left
// side has two items and report it.
TEST(JsonPathFunctions, ExistenceStopsAtTheFirstItemOnlyInLaxMode) {
  const Case cases[] = {
      {"JSON_EXISTS('[1,\"x\"]'::jsonb, '$[*].floor()')", "Boolean(true)"},
      {"JSON_QUERY('[1,\"x\"]'::jsonb, '$[*].floor()')",
       "error: invalid value: JSON path eval: jsonpath item method .floor() can only be applied to a numeric value"},
      {"JSON_EXISTS('[1,\"x\"]'::jsonb, 'strict $[*].floor()')",
       "error: invalid value: JSON path eval: jsonpath item method .floor() can only be applied to a numeric value"},
      {"JSON_EXISTS('{\"a\":[1,2]}'::jsonb, '$.a[*] + 1')",
       "error: invalid value: JSON path eval: left operand of jsonpath operator + is not a single numeric value"},
  };
  expect_cases(cases);
}

TEST(JsonPathFunctions, SessionZoneOnlyForTzForms) {
  // Converting a timestamp without an offset needs a zone, and the plain forms refuse it even with
  // the silent argument set to true. Without a session zone the _TZ forms fall back to +00:00,
  // which makes the bare date 2024-03-15 equal to midnight at +00:00 on that day.
  const Case cases[] = {
      {"JSONB_PATH_EXISTS('\"2024-03-15 10:30:00\"'::jsonb, '$.timestamp_tz()')",
       "error: invalid value: JSON path eval: cannot convert value from timestamp to timestamptz without time zone "
       "usage"},
      {"JSONB_PATH_EXISTS('\"2024-03-15 10:30:00\"'::jsonb, '$.timestamp_tz()', NULL, true)",
       "error: invalid value: JSON path eval: cannot convert value from timestamp to timestamptz without time zone "
       "usage"},
      {"(JSONB_PATH_QUERY_FIRST_TZ('\"2024-03-15 10:30:00\"'::jsonb, '$.timestamp_tz().string()'))::text",
       "Text(\"\\\"2024-03-15T10:30:00+00:00\\\"\")"},
      {"'[\"2024-03-15\", \"2024-03-15T00:00:00+00:00\"]'::jsonb @?_tz 'strict $ ? (@[0].datetime() == @[1].datetime())'",
       "Boolean(true)"},
      {"'[\"2024-03-15\", \"2024-03-15T00:00:00+00:00\"]'::jsonb @? 'strict $ ? (@[0].datetime() == @[1].datetime())'",
       "error: invalid value: JSON path eval: cannot convert value from date to timestamptz without time zone usage"},
  };
  // Has to run before the zone is installed below, since one of the cases expects the +00:00
  // fallback.
  expect_cases(cases);
  // With a session zone installed the _TZ forms use it.
  auto zone = datetime::lookup_zone_name("America/New_York");
  // The optional is dereferenced in the next statement, so the test must stop here if the zone
  // name is not found.
  ASSERT_TRUE(zone.has_value());
  // Held in a named local so that it lives through the three checks below; an unnamed temporary
  // would be destroyed at the end of this statement.
  SlotGuard g(set_json_session_time_zone,
              std::optional<JsonSessionZone>(JsonSessionZone{std::make_shared<datetime::TimeZone>(*zone), 19797}));
  // New York is on daylight time on 15 March 2024, so the offset is -04:00 and not the winter
  // -05:00. The clock time stays 10:30 because the zone is attached to it, not used to shift it.
  EXPECT_EQ(run("(JSONB_PATH_QUERY_FIRST_TZ('\"2024-03-15 10:30:00\"'::jsonb, '$.timestamp_tz().string()'))::text"),
            "Text(\"\\\"2024-03-15T10:30:00-04:00\\\"\")");
  // A bare time carries no date, so the value alone cannot say whether daylight time applies; the
  // offset has to come from the session state.
  EXPECT_EQ(run("JSONB_PATH_MATCH_TZ('\"10:30:00\"'::jsonb, '$.time_tz().string() == \"10:30:00-04:00\"')"),
            "Boolean(true)");
  EXPECT_EQ(run("'\"10:30:00\"'::jsonb @@_tz '$.time_tz().string() == \"10:30:00-04:00\"'"), "Boolean(true)");
}

// The @@ operator is more forgiving than JSONB_PATH_MATCH: a result that is missing, undecided or
// not a boolean gives false, not an error. With several items the first decides, so [true,false]
// is true. Strict-mode errors still surface through @?, as the missing key b shows.
TEST(JsonPathOperators, PathPredicatesAndMatch) {
  // NULL @@ 5 is Null, so the NULL check comes before the operand types are examined. The right
  // side of @@ must be text; a JSON value is refused there, although JSON_VALUE accepts one as its
  // path. '$[*] > 0' produces one boolean for the whole comparison, not one for each element.
  const Case cases[] = {
      {"'{\"a\":[true,false]}'::jsonb @@ '$.a[*]'", "Boolean(true)"},
      {"'{\"a\":1}'::jsonb @@ '$.a > 0'", "Boolean(true)"},
      {"'{\"a\":1}'::json @@ '$.a'", "Boolean(false)"},
      {"'{\"a\":1}'::jsonb @@ '$.b'", "Boolean(false)"},
      {"'{\"a\":\"x\"}'::jsonb @@ '$.a > 0'", "Boolean(false)"},
      {"'{\"a\":1}'::jsonb @@ '$.a >'",
       "error: invalid value: invalid JSON path: at position 4, syntax error at or near \">\" of jsonpath input"},
      {"NULL @@ 5", "Null"},
      {"5 @@ 'a'", "error: type mismatch: expected JSONB @@ text, tsvector @@ tsquery, got INTEGER @@ TEXT"},
      {"'{}'::jsonb @@ '\"$\"'::json", "error: type mismatch: expected JSONB @@ text, tsvector @@ tsquery, got JSONB @@ JSON"},
      {"'{\"a\":1}'::jsonb @? '$.b'", "Boolean(false)"},
      {"'{\"a\":1}'::jsonb @? '$.a ? (@ > 0)'", "Boolean(true)"},
      {"'{\"a\":1}'::jsonb @? 'strict $.b'",
       "error: invalid value: JSON path eval: JSON object does not contain key \"b\""},
      {"'{\"a\":1}'::jsonb @? 1", "error: type mismatch: expected TEXT path, got INTEGER"},
      {"'abc' @? '$'", "error: type mismatch: expected JSON or JSONB, got TEXT"},
      {"'{\"a\":2}'::jsonb @@_tz '$.a > 1'", "Boolean(true)"},
      {"'[1,2]'::jsonb @@_tz '$[*] > 0'", "Boolean(true)"},
  };
  expect_cases(cases);
}

TEST(JsonPathOperators, TimeZoneAnalysisSeesTheParser) {
  // The analysis has to parse the path text to see which methods it uses, so the parser is
  // registered before the checks.
  jsonpath::register_json_path_support();
  // A path that is absent or cannot be parsed counts as depending on the session zone. That is the
  // cautious answer: only a path that parses and uses no zone-aware method, such as time(), is
  // reported as independent.
  EXPECT_TRUE(json_path_arg_depends_on_session_tz(nullptr));
  const Expr plain = parse("'$.a.time()'");
  const Expr zoned = parse("'$.a.time_tz()'");
  const Expr broken = parse("'$$'");
  EXPECT_FALSE(json_path_arg_depends_on_session_tz(&plain));
  EXPECT_TRUE(json_path_arg_depends_on_session_tz(&zoned));
  EXPECT_TRUE(json_path_arg_depends_on_session_tz(&broken));
  // Leaves the seam null at the end, so code that runs later in the same process cannot rely on
  // the registration made above.
  register_json_path_seam(nullptr);
}

}  // namespace
}  // namespace quorvel::sql::testing

namespace quorvel::sql::testing {
namespace {

// Negative indexes count from the end: on three elements -1 is 30, while -4 falls before the start
// and gives Null. A selector that does not fit the container, such as a key on an array or a real
// number on an object, also gives Null and never a type error in these cases.
TEST(JsonOperators, JsonbExtractionReadsOnlyTheSelectedNode) {
  const Case cases[] = {
      {"('[10,20,30]'::jsonb -> -1)::text", "Text(\"30\")"},
      {"'[10,20,30]'::jsonb -> 3", "Null"},
      {"'[10,20,30]'::jsonb -> -4", "Null"},
      {"('[10,20,30]'::json -> -1)::text", "Text(\"30\")"},
      {"'[10,20,30]'::json -> -4", "Null"},
      {"'{\"a\":1}'::jsonb -> 0", "Null"},
      {"'[1]'::jsonb -> 'a'", "Null"},
      {"'5'::jsonb -> 'a'", "Null"},
      {"'{\"a\":1}'::jsonb -> 1.5", "Null"},
      {"'{\"a\":1}'::jsonb -> true", "Null"},
      {"'{\"a\":null}'::jsonb ->> 'a'", "Null"},
      {"('{\"a\":null}'::jsonb -> 'a')::text", "Text(\"null\")"},
      {"'{\"a\":{\"b\":[1, 2]},\"c\":true}'::jsonb ->> 'a'", "Text(\"{\\\"b\\\":[1,2]}\")"},
      {"'{\"a\":{\"b\":[1, 2]},\"c\":true}'::jsonb ->> 'c'", "Text(\"true\")"},
      {"'{\"a\":\"x\\u0041y\"}'::jsonb ->> 'a'", "Text(\"xAy\")"},
      {"'{\"a\":1.5,\"b\":12}'::jsonb ->> 'b'", "Text(\"12\")"},
      {"('{\"ab\":1,\"a\":[1,{\"k\":2}]}'::jsonb -> 'a' -> 1 -> 'k')::text", "Text(\"2\")"},
      {"'{\"ab\":1,\"a\":[1,{\"k\":2}]}'::jsonb -> 'a' ->> -1", "Text(\"{\\\"k\\\":2}\")"},
  };
  expect_cases(cases);
}

// The token is cancelled before anything is evaluated, so even a tiny extraction has to notice it.
// Cancellation must come back as an error; a Null would look like a missing key.
TEST(JsonOperators, CancelledStatementStopsExtraction) {
  // Registered explicitly because this test calls eval_expr itself and does not go through the
  // table helper.
  register_json_support();
  core::CancelToken token;
  token.cancel();
  const Expr e = parse("'{\"a\":1}'::jsonb -> 'a'");
  EvalContext ctx;
  // The context holds only the address of the token, so the token must outlive both evaluations
  // below.
  ctx.cancel = &token;
  EXPECT_EQ(show(eval_expr(e, ctx)), "error: storage error: the operation was cancelled");
  // Uses the same cancelled context to show that a path function stops just as the operator does.
  const Expr f = parse("JSONB_PATH_EXISTS('{\"a\":1}'::jsonb, '$.a')");
  EXPECT_EQ(show(eval_expr(f, ctx)), "error: storage error: the operation was cancelled");
}

}  // namespace
}  // namespace quorvel::sql::testing
