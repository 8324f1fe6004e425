// Column resolution, comparison collations and the evaluator's node kinds.
#include "eval_fixture.h"

#include "sql/eval/collation.h"
#include "sql/eval/eval_state.h"
#include "sql/eval/functions.h"
#include "sql/eval/time_zone.h"
#include "sql/values/schema_objects.h"

namespace quorvel::sql::testing {
namespace {

std::string resolved(const SqlResult<std::size_t>& r) {
  return r ? std::to_string(*r) : "error: " + r.error().text();
}

// A row's columns by their fields: a name, and a qualifier that is a join
// row's source or (`shown`) one the column is only shown with; `unknown`
// for a name whose split no query told.
struct Col {
  std::string qualifier;
  std::string name;
  bool shown = false;
  bool unknown = false;
};
std::vector<ColumnSpec> joined_columns(std::initializer_list<Col> columns) {
  std::vector<ColumnSpec> out;
  for (const Col& col : columns) {
    ColumnSpec& c = out.emplace_back();
    c.name = col.name;
    c.qualifier = col.qualifier;
    c.qualifier_role = col.qualifier.empty() ? QualifierRole::None
                       : col.shown           ? QualifierRole::Shown
                                             : QualifierRole::Source;
    c.name_split_unknown = col.unknown;
  }
  return out;
}

struct Probe {
  std::string qualifier;  // empty: a plain name
  std::string name;
  std::string want;
};

void expect_probes(const ColumnMap& m, std::initializer_list<Probe> probes) {
  for (const Probe& p : probes) {
    const auto got = p.qualifier.empty() ? m.resolve(p.name) : m.resolve_qualified(p.qualifier, p.name);
    EXPECT_EQ(resolved(got), p.want) << p.qualifier << "." << p.name;
  }
}

TEST(ColumnMapTest, ANameGivenWholeIsFoundOnlyWhole) {
  // A relation's own names given whole, dots and all (a table's "t0.a").
  const ColumnMap m = ColumnMap::from_names(std::vector<std::string>{"id", "t0.a", "a2", "a2", "s.t.c", "Name"});
  expect_probes(m, {
                       {"", "t0.a", "1"},
                       {"", "a", "error: column 'a' not found"},
                       {"t0", "a", "error: column 't0.a' not found"},  // its text is no source's a
                       {"t2", "a", "error: column 't2.a' not found"},
                       {"x", "t0.a", "1"},  // the qualifier names the one relation
                       {"x", "id", "0"},
                       {"", "c", "error: column 'c' not found"},
                       {"s", "t.c", "error: column 's.t.c' not found"},
                       {"", "s.t.c", "4"},
                       {"", "a2", "error: column 'a2' is ambiguous"},
                       {"t", "a2", "error: column 't.a2' is ambiguous"},
                       {"", "name", "5"},
                       {"", "Name", "error: column 'Name' not found"},  // probes are not folded
                   });
  EXPECT_FALSE(m.has_text_collation());
}

TEST(ColumnMapTest, AQualifierReadsOnlyItsSourceAndAJoinsNameAnswersToItsOwnPart) {
  // t0 (id, b) JOIN t2 (id, "t0.a") JOIN r (x), beside a derived table d over
  // a join's * (x and id shown as t.x, q.id; "q.r.x" and "l.a" given whole):
  // joined again, d's columns are named under d by their own names.
  const ColumnMap m = ColumnMap::build(joined_columns({{"t0", "id"},
                                                       {"t0", "b"},
                                                       {"t2", "id"},
                                                       {"t2", "t0.a"},
                                                       {"r", "x"},
                                                       {"d", "x"},
                                                       {"d", "id"},
                                                       {"d", "q.r.x"},
                                                       {"d", "l.a"}}));
  EXPECT_TRUE(m.has_source("t0") && m.has_source("d") && !m.has_source("t") && !m.has_source("q"));
  expect_probes(m, {
                       {"t0", "a", "error: column 't0.a' not found"},  // t2's "t0.a" is not t0's a
                       {"", "a", "error: column 'a' not found"},
                       {"t2", "a", "error: column 't2.a' not found"},
                       {"", "t0.a", "3"},
                       {"t2", "t0.a", "3"},
                       {"", "b", "1"},
                       {"t0", "id", "0"},
                       {"", "id", "error: column 'id' is ambiguous"},
                       {"", "x", "error: column 'x' is ambiguous"},  // r's x and d's t.x, named x
                       {"d", "x", "5"},
                       {"d", "t.x", "error: column 'd.t.x' not found"},  // shown so, named x
                       {"t", "x", "error: column 't.x' not found"},  // no source t
                       {"d", "id", "6"},
                       {"", "q.r.x", "7"},
                       {"d", "r.x", "error: column 'd.r.x' not found"},
                       {"d", "a", "error: column 'd.a' not found"},
                       {"", "l.a", "8"},
                       {"", "d.t.x", "error: column 'd.t.x' not found"},
                   });
  EXPECT_EQ(m.find("T0.A"), std::optional<std::size_t>(3));
  EXPECT_EQ(m.find("Q.R"), std::nullopt);

  // Names a join made, read back where the query that made them cannot tell
  // their split: also the part after any '.'.
  std::vector<ColumnSpec> rows = joined_columns(
      {{"", "t.x", false, true}, {"", "u.x", false, true}, {"", "u.z", false, true}, {"", "w", false, true}});
  const ColumnMap read_back = ColumnMap::build(rows);
  expect_probes(read_back, {
                               {"", "z", "2"},
                               {"", "x", "error: column 'x' is ambiguous"},
                               {"", "t.x", "0"},
                               {"s", "z", "2"},
                               {"", "w", "3"},
                           });
}

TEST(ColumnMapTest, AShownQualifierMakesAFullName) {
  // A query's output: x shown as t.x (a join's `*`), beside a stored column
  // named "t.x" whole, and a shown t0.a beside u.a: a column answers to its
  // own name and to its full name written as one name, so "t.x" finds both
  // (ambiguous), "t0.a" the shown t0.a, and a is ambiguous.
  const ColumnMap m = ColumnMap::build(
      joined_columns({{"t", "x", true}, {"", "t.x"}, {"t0", "a", true}, {"u", "a", true}, {"", "t0.b"}}));
  EXPECT_FALSE(m.has_source("t") || m.has_source("t0"));
  expect_probes(m, {
                       {"", "x", "0"},
                       {"", "t.x", "error: column 't.x' is ambiguous"},
                       {"", "a", "error: column 'a' is ambiguous"},
                       {"", "t0.a", "2"},
                       {"", "u.a", "3"},
                       {"", "t1.a", "error: column 't1.a' not found"},
                       {"", "b", "error: column 'b' not found"},
                       {"", "t0.b", "4"},
                       {"s", "x", "0"},  // the qualifier names the one relation
                   });
}

TEST(ColumnMapTest, AJoinsRowKeepsTheFullNamesItsSourcesShowed) {
  // Source s's x shown as t.x and as w.x there (a view of a join's `*`),
  // joined with u's x: each answers to its full name, alone or under s.
  std::vector<ColumnSpec> cols = joined_columns({{"s", "x"}, {"s", "x"}, {"u", "x"}});
  cols[0].shown_qualifier = "T";
  cols[1].shown_qualifier = "w";
  const ColumnMap m = ColumnMap::build(cols);
  expect_probes(m, {
                       {"", "x", "error: column 'x' is ambiguous"},
                       {"", "t.x", "0"},
                       {"", "w.x", "1"},
                       {"s", "t.x", "0"},
                       {"s", "w.x", "1"},
                       {"u", "t.x", "error: column 'u.t.x' not found"},
                       {"s", "x", "error: column 's.x' is ambiguous"},
                       {"u", "x", "2"},
                   });
}

TEST(ColumnMapTest, ComparisonCollationPrecedence) {
  TestRow r;
  r.names = {"n", "b", "iv"};
  r.collations = {Collation::NoCase, Collation::Binary, Collation::IntervalLength};
  r.values = {Value::text("abc"), Value::text("ABC"), Value::interval(0, 1, 0)};
  const ColumnMap m = r.map();
  auto coll = [&](const char* l, const char* rr) { return static_cast<int>(comparison_collation(parse(l), parse(rr), m)); };
  const int none = static_cast<int>(kNoCollation), nocase = 1, rtrim = 2;
  EXPECT_EQ(coll("n", "b"), nocase);
  EXPECT_EQ(coll("b", "n"), none);  // the left column's BINARY ends the search
  EXPECT_EQ(coll("'x'", "n"), nocase);
  EXPECT_EQ(coll("b COLLATE NOCASE", "n COLLATE RTRIM"), nocase);
  EXPECT_EQ(coll("b", "n COLLATE RTRIM"), rtrim);
  EXPECT_EQ(coll("CAST(n AS TEXT)", "b"), nocase);
  EXPECT_EQ(coll("iv", "iv"), none);

  const Case cases[] = {
      {"n = b", "Boolean(true)"},
      {"b = n", "Boolean(false)"},
      {"n < 'ABD'", "Boolean(true)"},
      {"n || 'X'", "Text(\"abcX\")"},
      {"n = 1", "Boolean(false)"},
      {"'a' IS DISTINCT FROM n", "Boolean(true)"},
      {"'ABC' IS DISTINCT FROM n", "Boolean(false)"},
      {"n IN ('x', 'ABC')", "Boolean(true)"},
      {"CASE n WHEN 'ABC' THEN 1 ELSE 2 END", "Integer(1)"},
      {"b = ANY(ARRAY['abc'])", "Boolean(false)"},
      {"n = ANY(ARRAY['x', 'ABC'])", "Boolean(true)"},
      {"MAX(n, 'ABD', 'abd')", "Text(\"ABD\")"},
  };
  expect_cases(cases, r);
  EXPECT_EQ(*eval_equality_with_collation(Value::null(), Value::null(), kNoCollation), false);
}

TEST(Evaluator, ColumnsParametersAndErrors) {
  TestRow r;
  // A relation's own names, "t.y" given whole: found only whole.
  r.names = {"x", "t.y"};
  r.values = {Value::integer(5), Value::text("why")};
  const Case cases[] = {
      {"x", "Integer(5)"},
      {"\"t.y\"", "Text(\"why\")"},
      {"t.y", "error: column 't.y' not found"},
      {"y", "error: column 'y' not found"},
      {"q.x", "Integer(5)"},
      {"zz + 1", "error: column 'zz' not found"},
      {"x IS NULL", "Boolean(false)"},
      {"NULL IS NOT NULL", "Boolean(false)"},
      {"COALESCE(NULL, x, 1 / 0)", "Integer(5)"},
      {"COALESCE(NULL, NULL)", "Null"},
      {"ABS(1 / 0) IS NULL", "error: division by zero"},
      {"CAST(x AS TEXT)", "Text(\"5\")"},
      {"ARRAY[x, NULL, 'a']", "Array([Integer(5), Null, Text(\"a\")])"},
      {"NULL IS DISTINCT FROM NULL", "Boolean(false)"},
      {"1 IS DISTINCT FROM NULL", "Boolean(true)"},
      {"1 IS NOT DISTINCT FROM 1.0", "Boolean(true)"},
  };
  expect_cases(cases, r);

  const Value params[] = {Value::integer(10), Value::text("p")};
  EXPECT_EQ(show(eval_sql("$2 || $1", {}, params)), "Text(\"p10\")");
  EXPECT_EQ(show(eval_sql("$3", {}, params)), "error: parameter count mismatch: expected 3, got 2");
  // Without parameters in the context, the statement's parameters serve.
  const Value stmt[] = {Value::integer(42)};
  SlotGuard g(set_statement_parameters, std::span<const Value>(stmt));
  EXPECT_EQ(run("$1"), "Integer(42)");
}

TEST(Evaluator, UnmaterializedAndMisplacedNodes) {
  const Case cases[] = {
      {"EXISTS (SELECT 1)", "error: unsupported: subquery not materialized (internal error)"},
      {"ARRAY[(SELECT 1)]", "error: unsupported: subquery not materialized (internal error)"},
      {"1 IN (SELECT 1)", "error: unsupported: subquery not materialized (internal error)"},
      {"1 = ANY(SELECT 1)", "error: unsupported: ANY/ALL subquery not materialized (internal error)"},
      {"COUNT(*)", "error: unsupported: COUNT(*) in non-aggregate context"},
      {"ROW_NUMBER() OVER ()", "error: unsupported: window functions are only allowed in SELECT columns"},
      {"SUM(1)", "error: unsupported: scalar function: SUM"},
      {"FOO(1)", "error: unsupported: scalar function: FOO"},
      {"FOO(1 / 0)", "error: division by zero"},
  };
  expect_cases(cases);
}

TEST(Evaluator, Quantified) {
  const Case cases[] = {
      {"1 = ANY(ARRAY[NULL, 1])", "Boolean(true)"},
      {"2 = ANY(ARRAY[NULL, 1])", "Null"},
      {"2 = ALL(ARRAY[2, NULL])", "Null"},
      {"2 = ALL(ARRAY[NULL, 3])", "Boolean(false)"},
      {"NULL = ANY(ARRAY[1])", "Null"},
      {"3 > ALL(ARRAY[1, 2])", "Boolean(true)"},
      {"1 = ANY(NULL)", "Null"},
      {"1 = ANY(5)", "error: type mismatch: expected ARRAY, got INTEGER"},
      {"1 = ANY(ARRAY[1 / 0])", "error: division by zero"},
  };
  expect_cases(cases);
  TestRow r;
  r.names = {"e", "ji"};
  r.values = {Value::array(std::vector<Value>{}), Value::array(std::vector<Value>{Value::json("1")})};
  const Case empty[] = {
      {"1 = ANY(e)", "Boolean(false)"},
      {"1 = ALL(e)", "Boolean(true)"},
      {"NULL = ANY(e)", "Boolean(false)"},
      {"NULL = ALL(e)", "Boolean(true)"},
      {"ji = ANY(ARRAY[1])", "Boolean(false)"},
  };
  expect_cases(empty, r);
}

// Serves slot 7 from the source, nothing else.
class SlotSeven : public InputSlotSource {
 public:
  std::optional<SqlResult<Value>> slot_value(std::size_t slot, const EvalContext&) const override {
    if (slot == 7) return SqlResult<Value>(Value::text("seven"));
    return std::nullopt;
  }
};

TEST(Evaluator, InputRefs) {
  const Value row[] = {Value::integer(0), Value::integer(1)};
  EvalContext ctx;
  ctx.row = row;
  auto eval_slot = [&](std::uint64_t slot, const InputSlotSource* src) {
    return show(eval_expr(Expr(Expr::InputRef{slot, std::nullopt}), ctx, src));
  };
  SlotSeven seven;
  EXPECT_EQ(eval_slot(7, &seven), "Text(\"seven\")");
  EXPECT_EQ(eval_slot(1, &seven), "Integer(1)");
  EXPECT_EQ(eval_slot(2, nullptr), "error: plan error: internal input slot 2 is outside the execution row");
  core::CancelToken token;
  token.cancel();
  ctx.cancel = &token;
  EXPECT_EQ(eval_slot(7, &seven), "error: storage error: the operation was cancelled");
  EXPECT_EQ(eval_slot(1, nullptr), "Integer(1)");  // no source: the flag is not polled
}

class ExcludedSource : public ExcludedRowSource {
 public:
  SqlResult<Value> value_at(std::size_t column) const override { return Value::integer(100 + static_cast<int>(column)); }
};

TEST(Evaluator, ExcludedNewAndOldRows) {
  const ColumnMap target = ColumnMap::from_names(std::vector<std::string>{"a", "b"});
  const Value row[] = {Value::integer(1), Value::integer(2)};
  const Value proposed[] = {Value::integer(10), Value::integer(20)};
  EvalContext ctx;
  ctx.row = row;
  ctx.columns = &target;
  ctx.excluded_map = &target;
  ctx.excluded_row = proposed;
  auto ev = [&](const char* sql) { return show(eval_expr(parse(sql), ctx)); };
  EXPECT_EQ(ev("EXCLUDED.b + b"), "Integer(22)");
  EXPECT_EQ(ev("excluded.a"), "Integer(10)");
  ExcludedSource src;
  ctx.excluded_source = &src;
  EXPECT_EQ(ev("excluded.b"), "Integer(101)");
  EXPECT_EQ(ev("excluded.zz"), "error: column 'zz' not found");

  // A DELETE trigger: NEW is absent, OLD holds the deleted row.
  EvalContext tctx;
  tctx.trigger_map = &target;
  tctx.old_row = std::span<const Value>(row);
  auto tev = [&](const char* sql) { return show(eval_expr(parse(sql), tctx)); };
  EXPECT_EQ(tev("new.a"), "Null");
  EXPECT_EQ(tev("OLD.b"), "Integer(2)");

  // Without trigger rows in the context, the thread's trigger context serves.
  ColumnSpec ca, cb;
  ca.name = "a";
  cb.name = "b";
  const ColumnSpec specs[] = {ca, cb};
  TriggerContext tc{specs, std::nullopt, std::span<const Value>(proposed)};
  EvalContext plain;
  const TriggerContext* prev = set_trigger_context(&tc);
  EXPECT_EQ(show(eval_expr(parse("NEW.b"), plain)), "Integer(20)");
  EXPECT_EQ(show(eval_expr(parse("old.b"), plain)), "Null");
  set_trigger_context(prev);
  EXPECT_EQ(show(eval_expr(parse("new.b"), plain)), "error: column 'new.b' not found");
}

TEST(Evaluator, CompiledExpressionRebindsToAnotherRowShape) {
  const Expr e = parse("b * 10 + a");
  const ColumnMap m1 = ColumnMap::from_names(std::vector<std::string>{"a", "b"});
  const ColumnMap m2 = ColumnMap::from_names(std::vector<std::string>{"b", "a"});
  const CompiledExpr c = CompiledExpr::compile(e, m1);
  const Value row[] = {Value::integer(1), Value::integer(2)};
  EvalContext ctx;
  ctx.row = row;
  ctx.columns = &m1;
  EXPECT_EQ(show(c.eval(ctx)), "Integer(21)");
  ctx.columns = &m2;
  EXPECT_EQ(show(c.eval(ctx)), "Integer(12)");
  // A row shorter than its map is refused, not read past.
  ctx.columns = &m1;
  ctx.row = std::span<const Value>(row, 1);
  EXPECT_EQ(show(c.eval(ctx)), "error: plan error: internal column 1 is outside the execution row");
}

TEST(Evaluator, StatementClockAndZoneSlots) {
  // Without a zone in the context nothing is installed.
  EXPECT_FALSE(json_session_zone().has_value());
  SlotGuard tx(set_transaction_clock, std::optional<std::int64_t>(86400000000LL * 3 + 5));
  SlotGuard st(set_statement_clock, std::optional<std::int64_t>(86400000000LL * 3 + 9));
  EXPECT_EQ(run("NOW()"), "Timestamp(259200000005)");
  EXPECT_EQ(run("TRANSACTION_TIMESTAMP()"), "Timestamp(259200000005)");
  EXPECT_EQ(run("STATEMENT_TIMESTAMP()"), "Timestamp(259200000009)");
  EXPECT_NE(run("CLOCK_TIMESTAMP()"), "Timestamp(259200000005)");
  EXPECT_EQ(run("NOW(1)"), "error: invalid value: NOW requires 0 argument(s), got 1");

  // A zone in the context installs the zone pair for the evaluation only,
  // with the local date of the transaction clock in that zone.
  auto zone = std::make_shared<const datetime::TimeZone>(datetime::TimeZone::utc());
  EvalContext ctx;
  ctx.session_time_zone = zone;
  std::int32_t seen_date = -1;
  struct Probe : InputSlotSource {
    std::int32_t* out;
    std::optional<SqlResult<Value>> slot_value(std::size_t, const EvalContext&) const override {
      *out = json_session_zone() ? json_session_zone()->local_date : -2;
      return SqlResult<Value>(Value::null());
    }
  } probe;
  probe.out = &seen_date;
  EXPECT_EQ(show(eval_expr(Expr(Expr::InputRef{0, std::nullopt}), ctx, &probe)), "Null");
  EXPECT_EQ(seen_date, 3);
  EXPECT_FALSE(json_session_zone().has_value());
  EXPECT_EQ(datetime_session_zone(), nullptr);

  // A clock outside the timestamp range ends the evaluation with an error.
  SlotGuard bad(set_transaction_clock, std::optional<std::int64_t>(std::numeric_limits<std::int64_t>::max()));
  EXPECT_EQ(show(eval_expr(parse("1"), ctx)), "error: plan error: SQL statement clock must be a valid timestamp");
  EXPECT_EQ(datetime_session_zone(), nullptr);
}

}  // namespace
}  // namespace quorvel::sql::testing

namespace quorvel::sql::testing {
namespace {

// The date-time layer's hook, faked: records what the dispatch hands over.
std::string g_seen;
const DateTimeHooks kFakeHooks{
    [](FunctionId id, std::span<const Value> args, const EvalContext&) -> SqlResult<Value> {
      g_seen = std::string(scalar_function_name(id)) + "/" + std::to_string(args.size());
      return Value::integer(1);
    },
    [](const Value& l, BinaryOpKind op, const Value& r) -> SqlResult<Value> {
      g_seen = l.debug() + " " + binary_op_sql(op) + " " + r.debug();
      return Value::integer(2);
    },
    [](const datetime::TimeZone&, std::int64_t) -> std::int64_t { return 0; },
};

TEST(Evaluator, DateTimeDispatchGoesThroughTheHook) {
  const DateTimeHooks* previous = datetime_hooks();
  register_datetime_hooks(&kFakeHooks);
  TestRow r;
  r.names = {"d", "iv", "tm"};
  r.values = {Value::date(5), Value::interval(0, 1, 0), Value::time(7)};
  EXPECT_EQ(run("DATE_TRUNC('day', d)", r), "Integer(1)");
  EXPECT_EQ(g_seen, "DATE_TRUNC/2");
  EXPECT_EQ(run("DATE_TRUNC('day')", r), "error: invalid value: DATE_TRUNC requires 2 or 3 arguments");
  EXPECT_EQ(run("MAKE_DATE(1, 2)", r), "error: invalid value: MAKE_DATE requires 3 argument(s), got 2");
  EXPECT_EQ(run("STRFTIME('%Y')", r), "error: invalid value: STRFTIME requires format + value");
  EXPECT_EQ(run("d + 1", r), "Integer(2)");
  EXPECT_EQ(g_seen, "Date(5) + Integer(1)");
  EXPECT_EQ(run("iv * 1.5", r), "Integer(2)");
  EXPECT_EQ(run("tm - tm", r), "Integer(2)");
  g_seen.clear();
  EXPECT_EQ(run("iv + tm", r), "error: type mismatch: expected numeric, got INTERVAL and TIME");
  EXPECT_EQ(g_seen, "");
  register_datetime_hooks(previous);
}

}  // namespace
}  // namespace quorvel::sql::testing
