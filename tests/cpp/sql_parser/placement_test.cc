// Placement checks and tree questions: aggregates, windows, subqueries,
// volatile and session-time-zone-dependent calls.
#include <gtest/gtest.h>

#include <string>
#include <string_view>

#include "sql/parser/convert_expr.h"
#include "sql/parser/dialect.h"
#include "sql/parser/parser.h"
#include "sql/parser/placement.h"
#include "sql/parser/timezone_dependency.h"

namespace quorvel::sql {
namespace {

// Feeds SQL snippets to placement checks that work at two levels. The aggregate and window refusal
// reads the ast::Expr that parse returns, while the volatility, type, subquery and partial index
// checks read the Expr that expr converts from it. Results are mostly flattened to strings, so a
// table row can pair a snippet with its exact message. JSON path cases also depend on a shared
// parser registration, which WithPathParser installs before a test and removes after it; the tests
// outside that fixture run with none registered.
ast::Expr parse(std::string_view sql) {
  auto p = Parser::parse_expr_text(quorvel_dialect(), sql);
  EXPECT_TRUE(p) << sql;
  // A failed parse is recorded by the EXPECT above and yields an empty expression, so the
  // remaining rows of a table still run.
  return p ? std::move(*p) : ast::Expr{};
}

// A snippet that fails to parse still reaches convert_expr as a default ast::Expr, so look at the
// parse failure first when both steps report.
Expr expr(std::string_view sql) {
  auto e = convert_expr(parse(sql));
  EXPECT_TRUE(e) << sql << ": " << (e ? "" : e.error().text());
  return e ? std::move(*e) : Expr{};
}

// Keeping the whole message lets a row pin which check refused the snippet and which function it
// named, not just that it was refused.
std::string status_text(const SqlStatus& s) { return s ? "ok" : s.error().text(); }

// A schema prefix and mixed case do not hide an aggregate, as s.Bool_And(a) shows. string_agg is
// refused here although is_aggregate_function answers false for STRING_AGG, so a change to one set
// of names does not carry over to the other.
TEST(Placement, AggregatesAndWindowsOnTheParsedTree) {
  struct C {
    const char* sql;
    const char* out;
  } cases[] = {
      {"sum(a)", "unsupported: aggregate functions are not allowed in GENERATED"},
      {"row_number() OVER ()", "unsupported: window functions are not allowed in GENERATED"},
      {"a IS NULL OR sum(b) > 0", "unsupported: aggregate functions are not allowed in GENERATED"},
      {"-max(a)", "unsupported: aggregate functions are not allowed in GENERATED"},
      {"CAST(count(*) AS TEXT)", "unsupported: aggregate functions are not allowed in GENERATED"},
      {"CASE WHEN a THEN 1 ELSE avg(b) END", "unsupported: aggregate functions are not allowed in GENERATED"},
      {"lower(string_agg(a, ','))", "unsupported: aggregate functions are not allowed in GENERATED"},
      {"s.Bool_And(a)", "unsupported: aggregate functions are not allowed in GENERATED"},
      {"f(lag(a) OVER (ORDER BY b))", "unsupported: window functions are not allowed in GENERATED"},
      // Only operators, casts, CASE branches and plain arguments are entered.
      {"sum(b) IS NULL", "ok"},
      {"a IN (sum(b))", "ok"},
      {"CASE sum(a) WHEN 1 THEN 2 END", "ok"},
      {"f(x => sum(a))", "ok"},
      {"json_agg(a)", "ok"},
      {"lower(a) || 'x'", "ok"},
  };
  for (const C& c : cases) EXPECT_EQ(status_text(check_no_aggregates_or_windows(parse(c.sql), "GENERATED")), c.out) << c.sql;
}

// A path parser stand-in: a path consults the zone when it calls datetime().
std::optional<ParsedJsonPathTz> fake_parse_path(std::string_view text) {
  // The empty test must come first, because front() on an empty view is undefined. Returning
  // nullopt means the text is no path at all, which callers treat as zone-dependent, as the 'not a
  // path' row shows.
  if (text.empty() || text.front() != '$') return std::nullopt;
  // The flag is true when the path needs the zone: '$.a.datetime()' gives true and '$.a' gives
  // false.
  return ParsedJsonPathTz{text.find("datetime") != std::string_view::npos};
}
// Registration takes the address of this object, so it has static storage and outlives the tests
// that use it.
const JsonPathSeam kPaths{fake_parse_path};

class WithPathParser : public ::testing::Test {
 protected:
  void SetUp() override { register_json_path_seam(&kPaths); }
  // Without this reset the registration would leak into
  // PlainPathCallsDependWhenNoPathParserIsThere, whose result would then depend on test order.
  void TearDown() override { register_json_path_seam(nullptr); }
};

std::string volatility(std::string_view sql, std::string_view context = "index expression") {
  return status_text(check_no_volatile_calls(expr(sql), context));
}

// The argument count and literal values matter as well as the name: age(d) is volatile but age(a,
// b) is not, and date(' NOW ') is caught after trimming and case folding while date('2024-01-01')
// passes. No path parser is registered here, so the _tz forms are refused whatever their path, and
// jsonb_path_query passes even with datetime() in its path.
TEST(Placement, VolatileCalls) {
  struct C {
    const char* sql;
    const char* out;
  } cases[] = {
      {"now()", "unsupported: volatile function NOW() not allowed in index expression"},
      {"a + random()", "unsupported: volatile function RANDOM() not allowed in index expression"},
      {"CURRENT_DATE", "unsupported: volatile function CURRENT_DATE() not allowed in index expression"},
      {"t AT TIME ZONE 'UTC'", "unsupported: volatile function AT_TIMEZONE() not allowed in index expression"},
      {"age(d)", "unsupported: volatile function AGE() not allowed in index expression"},
      {"age(a, b)", "ok"},
      {"date('now')", "unsupported: volatile function DATE() not allowed in index expression"},
      {"date(' NOW ')", "unsupported: volatile function DATE() not allowed in index expression"},
      {"datetime()", "unsupported: volatile function DATETIME() not allowed in index expression"},
      {"date('2024-01-01')", "ok"},
      {"date(x)", "ok"},
      // The first offender in walk order: a node before its children, left before right.
      {"random() + now()", "unsupported: volatile function RANDOM() not allowed in index expression"},
      {"lower(upper(now()))", "unsupported: volatile function NOW() not allowed in index expression"},
      // Subqueries, window frames and CASE branches are walked.
      {"a > (SELECT max(b) FROM t WHERE c < now())",
       "unsupported: volatile function NOW() not allowed in index expression"},
      {"sum(a) OVER (ORDER BY b ROWS BETWEEN CURRENT ROW AND random() FOLLOWING)",
       "unsupported: volatile function RANDOM() not allowed in index expression"},
      {"CASE WHEN a THEN clock_timestamp() END",
       "unsupported: volatile function CLOCK_TIMESTAMP() not allowed in index expression"},
      {"lower(a)", "ok"},
      // Session-time-zone dependency.
      {"jsonb_path_query_first_tz(j, '$.a')",
       "unsupported: session-time-zone-dependent JSON path evaluation not allowed in index expression"},
      {"j @@_tz '$.a'", "unsupported: session-time-zone-dependent JSON path evaluation not allowed in index expression"},
      {"jsonb_path_query(j, '$.a.datetime()')", "ok"},
      // A full-text match shares "@@" and is never a path test.
      {"to_tsvector(a) @@ to_tsquery('x')", "ok"},
      {"x @@ to_tsquery('x')", "ok"},
  };
  for (const C& c : cases) EXPECT_EQ(volatility(c.sql), c.out) << c.sql;
  // The context is copied into the end of the message, so callers can name the place that refused
  // the call.
  EXPECT_EQ(volatility("now()", "GENERATED expression"),
            "unsupported: volatile function NOW() not allowed in GENERATED expression");
}

// The same two snippets are accepted under WithPathParser, so the missing registration alone makes
// them dependent.
TEST(Placement, PlainPathCallsDependWhenNoPathParserIsThere) {
  // Without the path language nothing can be shown to leave the zone alone.
  EXPECT_NE(volatility("jsonb_path_exists(j, '$.a')"), "ok");
  // The operator form has to follow the same rule as the function form.
  EXPECT_NE(volatility("j @? '$.a'"), "ok");
}

// A plain path call passes when its path can be read as a literal that the parser accepts and
// finds free of datetime(). Casts to TEXT and COLLATE are looked through, so CAST(CAST('$.a' AS
// TEXT) AS TEXT) still gives '$.a'. A column, a parameter, a missing argument, a cast to INTEGER
// or a concatenation leaves the path unknown, and unknown counts as dependent.
TEST_F(WithPathParser, PlainPathCallsDependOnTheirPath) {
  const char* dep = "unsupported: session-time-zone-dependent JSON path evaluation not allowed in index expression";
  struct C {
    const char* sql;
    const char* out;
  } cases[] = {
      {"jsonb_path_exists(j, '$.a')", "ok"},
      {"jsonb_path_exists(j, '$.a.datetime()')", dep},
      {"json_value(j, CAST('$.a' AS TEXT) COLLATE nocase)", "ok"},
      {"jsonb_path_match(j, CAST(CAST('$.a' AS TEXT) AS TEXT))", "ok"},
      {"jsonb_path_exists(j, p)", dep},
      {"jsonb_path_exists(j, $1)", dep},
      {"jsonb_path_exists(j)", dep},
      {"jsonb_path_exists(j, CAST('$.a' AS INTEGER))", dep},
      {"jsonb_path_exists(j, '$.a' || '')", dep},
      {"jsonb_path_exists(j, 'not a path')", dep},
      {"jsonb_path_query_tz(j, '$.a')", dep},
      {"j @? '$.a'", "ok"},
      {"j @? '$.datetime()'", dep},
      {"j @@ '$.a > 1'", "ok"},
      {"CAST(j AS JSONB) @@ p", dep},
      {"j @@ $1", dep},
  };
  for (const C& c : cases) EXPECT_EQ(volatility(c.sql), c.out) << c.sql;
}

// Inference answers from casts, literals and the text search functions, and COLLATE keeps the type
// of its operand. It does not work out operators or ordinary calls, so even 1 + 2 stays unknown;
// code that uses the result must handle having no type.
TEST(TimezoneDependency, InferredTypes) {
  auto type = [](std::string_view sql) {
    auto t = infer_expr_type(expr(sql));
    return t ? debug_string(*t) : std::string("unknown");
  };
  EXPECT_EQ(type("CAST(x AS JSONB)"), "Jsonb");
  EXPECT_EQ(type("x"), "unknown");
  EXPECT_EQ(type("to_tsquery('a')"), "TsQuery");
  EXPECT_EQ(type("to_tsvector(a) COLLATE nocase"), "TsVector");
  EXPECT_EQ(type("'[1,2]'::VECTOR(2)"), "Vector { dim: 2 }");
  EXPECT_EQ(type("NULL"), "Null");
  EXPECT_EQ(type("'a'"), "Text");
  EXPECT_EQ(type("lower(a)"), "unknown");
  EXPECT_EQ(type("1 + 2"), "unknown");
}

// One reason is reported even when several apply: count(*) > $1 holds both an aggregate and a
// bound parameter, and the aggregate wins.
TEST(Placement, PartialIndexPredicates) {
  struct C {
    const char* sql;
    const char* reason;
  } cases[] = {
      {"t.a > 0", "cross-table references"},
      {"a > $1", "bound parameters"},
      {"a > (SELECT 1)", "subqueries"},
      {"EXISTS (SELECT 1)", "subqueries"},
      {"a < random()", "non-deterministic functions"},
      {"count(*) > $1", "aggregates"},
      {"max(a) > 0", "aggregates"},
      {"row_number() OVER () > 1", "window functions"},
      {"a > 0 AND b IS NOT NULL", ""},
      {"lower(a) = 'x'", ""},
      {"a = ANY (SELECT b FROM u)", ""},
  };
  // An accepted predicate returns no value, which value_or turns into the empty reason used in the
  // table.
  for (const C& c : cases) EXPECT_EQ(partial_index_predicate_violation(expr(c.sql)).value_or(""), c.reason) << c.sql;
}

TEST(Placement, SubqueriesAndAggregatesInTrees) {
  EXPECT_TRUE(expr_contains_subquery(expr("a = ANY (SELECT b FROM t)")));
  // ANY over an array has no query inside, so the ANY form by itself must not count as a subquery.
  EXPECT_FALSE(expr_contains_subquery(expr("a = ANY (ARRAY[1, 2])")));
  EXPECT_TRUE(expr_contains_subquery(expr("CASE WHEN a THEN (SELECT 1) END")));
  EXPECT_TRUE(expr_contains_subquery(expr("lower(coalesce(a, (SELECT b FROM t)))")));
  EXPECT_TRUE(expr_contains_subquery(expr("sum(a) FILTER (WHERE b IN (SELECT c FROM t))")));
  EXPECT_FALSE(expr_contains_subquery(expr("a + 1 BETWEEN b AND c")));

  // An aggregate inside a subquery belongs to that inner query, so the outer expression does not
  // contain one, even with the flag set to true.
  EXPECT_FALSE(expr_contains_aggregate(expr("(SELECT count(*) FROM t)"), true));
  EXPECT_FALSE(expr_contains_aggregate(expr("a IN (SELECT max(b) FROM t)"), true));
  EXPECT_TRUE(expr_contains_aggregate(expr("1 + count(*)"), false));
  EXPECT_TRUE(expr_contains_aggregate(expr("lower(CAST(max(a) AS TEXT))"), false));
  EXPECT_TRUE(expr_contains_aggregate(expr("CASE WHEN a THEN 1 ELSE sum(b) END"), false));
  // With two arguments max is the scalar form that picks the larger value, not an aggregate.
  EXPECT_FALSE(expr_contains_aggregate(expr("max(a, b)"), false));
  // The last argument decides whether window functions count: rank() OVER (ORDER BY a) is found
  // with true and ignored with false. With false, an OVER clause also stops sum(a) from counting
  // as an aggregate.
  EXPECT_TRUE(expr_contains_aggregate(expr("rank() OVER (ORDER BY a)"), true));
  EXPECT_FALSE(expr_contains_aggregate(expr("rank() OVER (ORDER BY a)"), false));
  EXPECT_FALSE(expr_contains_aggregate(expr("sum(a) OVER ()"), false));
}

// Names match in any case, but some depend on the argument count: max is an aggregate with one
// argument and not with two, and json_object_agg needs two. Avg is accepted even with three, so
// its count is not checked here.
TEST(Placement, AggregateNames) {
  struct C {
    const char* name;
    std::size_t args;
    bool aggregate;
  } cases[] = {
      {"SUM", 1, true},          {"count", 0, true},       {"Avg", 3, true},          {"JSONB_AGG", 1, true},
      {"MAX", 1, true},          {"max", 2, false},        {"MIN", 0, false},         {"json_object_agg", 2, true},
      {"JSON_OBJECT_AGG", 1, false}, {"STRING_AGG", 2, false}, {"", 0, false},
  };
  // The argument count is printed with the name because max and json_object_agg appear in more
  // than one row, with different answers.
  for (const C& c : cases) EXPECT_EQ(is_aggregate_function(c.name, c.args), c.aggregate) << c.name << " " << c.args;
}

}  // namespace
}  // namespace quorvel::sql
