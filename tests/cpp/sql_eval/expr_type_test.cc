// The types an expression's values can have, told before it runs: pinned
// for every function of the library and every operator, and held against
// what the evaluator gives for the same expression over a row of every type.
#include "eval_fixture.h"

#include <set>
#include <string>

#include "sql/datetime/register.h"
#include "sql/eval/expr_type.h"
#include "sql/eval/functions.h"

namespace quorvel::sql::testing {
namespace {

// One column of each type, named by what it holds.
const TestRow& typed_row() {
  // The lambda runs on the first call only, so the told types and the evaluated values in each
  // case come from the same stored row. Later calls return a reference to it, and no case can
  // change it.
  static const TestRow row = [] {
    // eval_sql registers only the JSON support by itself, so the date-time functions need this
    // call. It sits here because types_of and expect_types both go through typed_row() before any
    // case is evaluated.
    register_date_time_support();
    // Each pair is a column name and the SQL that makes its value. The SQL is evaluated without a
    // row, so a cell must be a constant expression and cannot refer to another column.
    const std::pair<const char*, const char*> columns[] = {
        {"i", "3"},
        {"r", "2.5"},
        {"t", "'abc'"},
        {"b", "CAST('ab' AS BLOB)"},
        {"bo", "TRUE"},
        {"tm", "CAST('12:30:00' AS TIME)"},
        {"d", "CAST('2024-01-02' AS DATE)"},
        {"ts", "CAST('2024-01-02 03:04:05' AS TIMESTAMP)"},
        {"iv", "CAST('1 day 2 hours' AS INTERVAL)"},
        {"j", "CAST('{\"a\": 1, \"b\": [1, 2]}' AS JSON)"},
        {"jb", "CAST('{\"a\": 1, \"b\": [1, 2]}' AS JSONB)"},
        {"tv", "to_tsvector('the quick brown fox')"},
        {"q", "to_tsquery('quick')"},
        {"arr", "ARRAY[1, 2]"},
        {"v", "CAST('[1, 2]' AS VECTOR(2))"},
    };
    TestRow r;
    for (const auto& [name, sql] : columns) {
      auto v = eval_sql(sql);
      // EXPECT and not ASSERT: a fatal assertion returns without a value, which does not compile
      // in a lambda that returns a TestRow.
      EXPECT_TRUE(v.has_value()) << sql << ": " << (v ? "" : v.error().text());
      r.names.push_back(name);
      r.collations.push_back(Collation::Binary);
      // A cell that failed still gets a default Value, so names, collations and values keep equal
      // lengths and every later column stays at its own index.
      r.values.push_back(v ? *v : Value());
    }
    return r;
  }();
  return row;
}

// Tells the types without evaluating the expression. The callback supplies the type of a column
// reference, read from the value stored in the typed row; parameters are not passed in, which is
// why a lone $1 is told as "?".
ValueTypes types_of(std::string_view sql) {
  const TestRow& row = typed_row();
  const ColumnMap map = row.map();
  return expr_value_types(parse(sql), [&](const Expr& ref) -> std::optional<DataType> {
    // There are two layers to check before the index can be read: the lookup itself may fail, or
    // it may succeed and hold no index. Either way the callback answers with no type, and only
    // then is the double dereference below valid.
    auto at = resolve_column_reference(ref, map);
    if (!at || !*at) return std::nullopt;
    // Taking the type from the value and not from the column's name keeps details such as the
    // dimension: column v holds [1, 2] and so counts as VECTOR(2).
    return value_data_type(row.values[**at]);
  });
}

// "INTEGER|REAL", "?" for unknown, "" for none.
std::string show_types(const ValueTypes& t) {
  // Unknown has to be tested first, since it differs from an empty set: $1 could be anything and
  // shows "?", while NULL is known to have no type and shows "".
  if (!t.known()) return "?";
  std::string out;
  // The names come out in the order types() lists them, so an expected string with several types
  // must use that order, as in "INTEGER|REAL".
  for (const DataType& d : t.types()) out += (out.empty() ? "" : "|") + d.to_string();
  return out;
}

struct TypeCase {
  const char* sql;
  const char* types;
};

// Each expression's types as told, and its value over the typed row (with
// $1 the INTEGER 1): a typed expression gives a value of one of its types,
// one told to give none (an operator refusing every pair) gives NULL or fails.
void expect_types(std::span<const TypeCase> cases) {
  // Only the evaluation sees this value. ABS($1) is therefore told as INTEGER|REAL although it
  // evaluates to an INTEGER here.
  const Value params[] = {Value::integer(1)};
  for (const TypeCase& c : cases) {
    SCOPED_TRACE(c.sql);
    const ValueTypes told = types_of(c.sql);
    EXPECT_EQ(show_types(told), c.types);
    auto v = eval_sql(c.sql, typed_row(), params);
    // An unknown set promises nothing, so whatever the evaluation gave is accepted. SUM(i) is such
    // a case: as a scalar function it ends in an error.
    if (!told.known()) continue;
    if (told.empty()) {
      EXPECT_TRUE(!v || v->is_null()) << "evaluates to " << show(v);
      continue;
    }
    // A NULL or an error would satisfy no claim about a type, so a typed case must be written to
    // produce a real value over the typed row. The loop goes on afterwards, so one bad case does
    // not hide the others.
    if (!v || v->is_null()) {
      ADD_FAILURE() << "evaluates to " << show(v);
      continue;
    }
    // This compares the kind alone, which is all that can be asked when several types are told.
    // For INTEGER|REAL either kind passes.
    EXPECT_TRUE(told.has(v->kind())) << "evaluates to " << show(v);
    // With exactly one type told, the whole data type must match, parameters included: a VECTOR(2)
    // told for a value of another dimension passes the kind check but fails here.
    if (auto one = told.single()) {
      EXPECT_EQ(*one, value_data_type(*v));
    }
  }
}

// Every function of the library, called as it works.
const TypeCase kFunctions[] = {
    {"ABS(i)", "INTEGER"},
    {"ABS(r)", "REAL"},
    {"ABS($1)", "INTEGER|REAL"},
    {"SIGN(r)", "INTEGER"},
    {"SQRT(i)", "REAL"},
    {"FLOOR(r)", "INTEGER"},
    {"CEIL(r)", "INTEGER"},
    {"CEILING(i)", "INTEGER"},
    {"ROUND(i)", "REAL"},
    {"RANDOM()", "INTEGER"},
    {"MIN(i, r)", "INTEGER|REAL"},
    {"MAX(t, 'b')", "TEXT"},
    {"LEAST(d, ts)", "DATE|TIMESTAMP"},
    {"GREATEST(i, $1)", "?"},
    {"LENGTH(b)", "INTEGER"},
    {"UPPER(i)", "TEXT"},
    {"LOWER(t)", "TEXT"},
    {"TRIM(t)", "TEXT"},
    {"LTRIM(t, 'a')", "TEXT"},
    {"RTRIM(d)", "TEXT"},
    {"SUBSTR(t, 2)", "TEXT"},
    {"SUBSTRING(b FROM 1 FOR 1)", "BLOB"},
    {"SUBSTR($1, 1)", "TEXT|BLOB"},
    {"INSTR(t, 'b')", "INTEGER"},
    {"REPLACE(t, 'a', 'b')", "TEXT"},
    {"CONCAT(t, i, NULL)", "TEXT"},
    {"HEX(b)", "TEXT"},
    {"TYPEOF(v)", "TEXT"},
    {"NOW()", "TIMESTAMP"},
    {"TRANSACTION_TIMESTAMP()", "TIMESTAMP"},
    {"STATEMENT_TIMESTAMP()", "TIMESTAMP"},
    {"CLOCK_TIMESTAMP()", "TIMESTAMP"},
    {"CURRENT_TIMESTAMP", "TIMESTAMP"},
    {"LOCALTIMESTAMP", "TIMESTAMP"},
    {"CURRENT_TIME", "TIME"},
    {"LOCALTIME", "TIME"},
    {"CURRENT_DATE", "DATE"},
    {"DATE('now')", "DATE"},
    {"TIME(ts)", "TIME"},
    {"DATETIME(d)", "TIMESTAMP"},
    {"JULIANDAY(d)", "REAL"},
    {"UNIXEPOCH(ts)", "INTEGER|REAL"},
    {"TIMEDIFF(ts, d)", "TEXT"},
    {"AGE(ts, d)", "INTERVAL"},
    {"MAKE_DATE(2024, 1, 2)", "DATE"},
    {"MAKE_TIME(1, 2, 3.5)", "TIME"},
    {"MAKE_TIMESTAMP(2024, 1, 2, 3, 4, 5)", "TIMESTAMP"},
    {"MAKE_INTERVAL(1, 2)", "INTERVAL"},
    {"JUSTIFY_DAYS(iv)", "INTERVAL"},
    {"JUSTIFY_HOURS(iv)", "INTERVAL"},
    {"JUSTIFY_INTERVAL(iv)", "INTERVAL"},
    {"DATE_BIN(iv, ts, ts)", "TIMESTAMP"},
    {"ISFINITE(d)", "BOOLEAN"},
    {"STRFTIME('%Y', ts)", "TEXT"},
    {"DATE_TRUNC('day', ts)", "TIMESTAMP"},
    {"DATE_TRUNC('day', d)", "DATE"},
    {"DATE_TRUNC('day', t)", "?"},
    {"DATE_PART('year', d)", "INTEGER|REAL"},
    {"DATEPART('year', ts)", "INTEGER|REAL"},
    {"EXTRACT(epoch FROM ts)", "INTEGER|REAL"},
    {"ts AT TIME ZONE 'UTC'", "TEXT"},
    {"TO_JSON(i)", "JSON"},
    {"TO_JSONB(t)", "JSONB"},
    {"ROW_TO_JSON(jb)", "JSON"},
    {"ROW_TO_JSONB(j)", "JSONB"},
    {"JSON_VALID(t)", "BOOLEAN"},
    {"JSON_TYPEOF(j)", "TEXT"},
    {"JSONB_TYPEOF(jb)", "TEXT"},
    {"JSON_PRETTY(j)", "TEXT"},
    {"JSONB_PRETTY(jb)", "TEXT"},
    {"JSON_STRIP_NULLS(j)", "JSON"},
    {"JSONB_STRIP_NULLS(jb)", "JSONB"},
    {"JSON_ARRAY_LENGTH(j -> 'b')", "INTEGER"},
    {"JSONB_ARRAY_LENGTH(jb -> 'b')", "INTEGER"},
    {"JSON_OBJECT_LENGTH(j)", "INTEGER"},
    {"JSONB_OBJECT_LENGTH(jb)", "INTEGER"},
    {"JSON_EXTRACT(j, '$.a')", "?"},
    {"JSON_HAS_KEY(j, 'a')", "BOOLEAN"},
    {"JSONB_HAS_KEY(jb, 'a')", "BOOLEAN"},
    {"JSON_HAS_ANY_KEY(j, '[\"a\"]')", "BOOLEAN"},
    {"JSONB_HAS_ANY_KEY(jb, '[\"a\"]')", "BOOLEAN"},
    {"JSON_HAS_ALL_KEYS(j, 'a')", "BOOLEAN"},
    {"JSONB_HAS_ALL_KEYS(jb, 'a')", "BOOLEAN"},
    {"JSON_SET(j, '$.a', 2)", "JSON"},
    {"JSONB_SET(jb, '$.a', 2)", "JSONB"},
    {"JSON_INSERT(j, '$.c', 2)", "JSON"},
    {"JSONB_INSERT(jb, '$.c', 2)", "JSONB"},
    {"JSON_EXTRACT_PATH(j, 'b')", "JSON"},
    {"JSONB_EXTRACT_PATH(jb, 'b')", "JSONB"},
    {"JSON_EXTRACT_PATH_TEXT(j, 'a')", "TEXT"},
    {"JSONB_EXTRACT_PATH_TEXT(jb, 'a')", "TEXT"},
    {"JSON_OBJECT(CAST('[\"a\", \"b\"]' AS JSON))", "JSON"},
    {"JSON_BUILD_ARRAY(i, t)", "JSON"},
    {"JSONB_BUILD_ARRAY(i, t)", "JSONB"},
    {"JSON_BUILD_OBJECT('a', i)", "JSON"},
    {"JSONB_BUILD_OBJECT('a', i)", "JSONB"},
    {"JSON_VALUE(jb, '$.a')", "TEXT"},
    {"JSON_QUERY(jb, '$.b')", "JSONB"},
    {"JSON_EXISTS(jb, '$.a')", "BOOLEAN"},
    {"JSONB_PATH_EXISTS(jb, '$.a')", "BOOLEAN"},
    {"JSONB_PATH_MATCH(jb, '$.a == 1')", "BOOLEAN"},
    {"JSONB_PATH_QUERY_ARRAY(jb, '$.b[*]')", "JSONB"},
    {"JSONB_PATH_QUERY_FIRST(jb, '$.b[*]')", "JSONB"},
    {"JSONB_PATH_EXISTS_TZ(jb, '$.a')", "BOOLEAN"},
    {"JSONB_PATH_MATCH_TZ(jb, '$.a == 1')", "BOOLEAN"},
    {"JSONB_PATH_QUERY_ARRAY_TZ(jb, '$.b[*]')", "JSONB"},
    {"JSONB_PATH_QUERY_FIRST_TZ(jb, '$.b[*]')", "JSONB"},
    {"JSONB_PATH_QUERY_TZ(jb, '$.b[*]')", "JSONB"},
    {"TO_TSVECTOR('english', t)", "TSVECTOR"},
    {"TO_TSQUERY('quick')", "TSQUERY"},
    {"PLAINTO_TSQUERY(t)", "TSQUERY"},
    {"PHRASETO_TSQUERY(t)", "TSQUERY"},
    {"WEBSEARCH_TO_TSQUERY(t)", "TSQUERY"},
    {"STRIP(tv)", "TSVECTOR"},
    {"NUMNODE(q)", "INTEGER"},
    {"SETWEIGHT(tv, 'A')", "TSVECTOR"},
    {"TS_LEXIZE('english', 'running')", "TEXT"},
    {"TS_RANK(tv, q)", "REAL"},
    {"TS_RANK_CD(tv, q)", "REAL"},
    {"TS_HEADLINE(t, q)", "TEXT"},
    // Not a function of the library: an aggregate, or a name nobody knows.
    {"SUM(i)", "?"},
};

// Works in two passes: the table is checked case by case, then the function names found in its
// parsed expressions are compared with the library's own list of ids, so a function without a case
// fails the test.
TEST(ExprType, EveryFunctionOfTheLibrary) {
  expect_types(kFunctions);
  // A function added to the library is added here too.
  std::set<std::string> called;
  for (const TypeCase& c : kFunctions) {
    // A std::function because the lambda calls itself by name. It descends through function
    // arguments only, so a call nested under an operator, a CAST or a CASE is not counted as
    // covered.
    std::function<void(const Expr&)> walk = [&](const Expr& e) {
      if (const auto* f = e.get_if<Expr::Function>()) {
        // The name is the one the parser stored, not the text of the case, and it must equal the
        // spelling of scalar_function_name exactly. Extra names such as SUM do no harm, as the set
        // is only searched for library names.
        called.insert(f->name);
        for (const Expr& a : f->args) walk(a);
      }
    };
    walk(parse(c.sql));
  }
  // SUBSTRING(...) reads as a SUBSTR call; a call of the name itself is typed alike.
  Expr::Function call;
  call.name = "SUBSTRING";
  call.args = {parse("'abc'"), parse("2")};
  // No column callback is needed, because both arguments are literals.
  const ValueTypes substring = expr_value_types(Expr(std::move(call)));
  EXPECT_EQ(show_types(substring), "TEXT");
  // Added by hand, since the walk above only ever meets this function as SUBSTR.
  called.insert("SUBSTRING");
  // Relies on the ids running from 0 without gaps up to Unknown; an id placed after Unknown would
  // not be checked.
  for (int id = 0; id < static_cast<int>(FunctionId::Unknown); ++id) {
    const std::string name(scalar_function_name(static_cast<FunctionId>(id)));
    EXPECT_TRUE(called.contains(name)) << name << " has no case";
  }
}

TEST(ExprType, Operators) {
  // Column names refer to the typed row, so each case is also evaluated with those values. In the
  // CASE expressions bo is TRUE, so only the THEN branch is actually run, while the told set
  // covers both branches.
  const TypeCase cases[] = {
      // Numbers, and the date-time combinations of + - * /.
      {"i + i", "INTEGER"},
      {"i * r", "REAL"},
      {"r % i", "REAL"},
      {"-i", "INTEGER"},
      {"-iv", "INTERVAL"},
      {"d + i", "DATE"},
      {"i + d", "DATE"},
      {"d - i", "DATE"},
      {"d - d", "INTEGER"},
      {"d + iv", "TIMESTAMP"},
      {"iv + d", "TIMESTAMP"},
      {"d - iv", "TIMESTAMP"},
      {"ts + iv", "TIMESTAMP"},
      {"iv + ts", "TIMESTAMP"},
      {"ts - iv", "TIMESTAMP"},
      {"ts - ts", "INTERVAL"},
      {"tm + CAST('2 hours' AS INTERVAL)", "TIME"},
      {"tm - CAST('2 hours' AS INTERVAL)", "TIME"},
      {"tm - tm", "INTERVAL"},
      {"iv - iv", "INTERVAL"},
      {"iv * i", "INTERVAL"},
      {"r * iv", "INTERVAL"},
      {"iv / r", "INTERVAL"},
      // What the operator refuses for every pair gives nothing.
      {"t + 1", ""},
      {"d + r", ""},
      {"ts + i", ""},
      {"iv + tm", ""},
      {"-t", ""},
      {"i + $1", "?"},
      // Concatenation: text forms, JSON and TSVECTOR.
      {"t || i", "TEXT"},
      {"d || iv", "TEXT"},
      {"j || j", "JSON"},
      {"j || jb", "JSONB"},
      {"j || t", ""},
      {"tv || tv", "TSVECTOR"},
      {"t || $1", "?"},
      // JSON operators keep the form; text forms, tests and distances.
      {"j -> 'a'", "JSON"},
      {"jb -> 'b'", "JSONB"},
      {"jb #> '{b}'", "JSONB"},
      {"j ->> 'a'", "TEXT"},
      {"jb #>> '{b}'", "TEXT"},
      {"jb - 'a'", "JSONB"},
      {"jb #- '{a}'", "JSONB"},
      {"$1 -> 'a'", "?"},
      {"jb @> jb", "BOOLEAN"},
      {"jb <@ jb", "BOOLEAN"},
      {"jb ? 'a'", "BOOLEAN"},
      {"jb ?| '[\"a\"]'", "BOOLEAN"},
      {"jb ?& 'a'", "BOOLEAN"},
      {"jb @? '$.a'", "BOOLEAN"},
      {"jb @@ '$.a == 1'", "BOOLEAN"},
      {"tv @@ q", "BOOLEAN"},
      {"v <-> v", "REAL"},
      {"v <#> v", "REAL"},
      {"v <=> v", "REAL"},
      // Tests give BOOLEAN whatever they compare.
      {"i = $1", "BOOLEAN"},
      {"t < 'b' AND NOT bo", "BOOLEAN"},
      {"i IS NULL", "BOOLEAN"},
      {"i IN (1, 2)", "BOOLEAN"},
      {"i BETWEEN 1 AND 5", "BOOLEAN"},
      {"t LIKE 'a%'", "BOOLEAN"},
      {"i IS DISTINCT FROM r", "BOOLEAN"},
      {"i = ANY(arr)", "BOOLEAN"},
      // CASE and COALESCE give the chosen value as it is.
      {"CASE WHEN bo THEN i ELSE r END", "INTEGER|REAL"},
      {"CASE WHEN bo THEN 1 ELSE 'x' END", "INTEGER|TEXT"},
      {"CASE i WHEN 3 THEN 'x' END", "TEXT"},
      {"COALESCE(NULL, d, CURRENT_DATE)", "DATE"},
      {"COALESCE(i, $1)", "?"},
      {"CAST(i AS TEXT) COLLATE NOCASE", "TEXT"},
      {"CAST('[1, 2]' AS VECTOR(2))", "VECTOR(2)"},
      {"ARRAY[i, t]", "ARRAY"},
      {"NULL", ""},
      {"$1", "?"},
  };
  expect_types(cases);
}

// Two VECTOR dimensions are no one set; the set is then unknown.
TEST(ExprType, VectorDimensionsDoNotMix) {
  // The branches have dimensions 2 and 1. Only the told types are checked here; nothing is
  // evaluated.
  EXPECT_EQ(show_types(types_of("CASE WHEN bo THEN v ELSE CAST('[1]' AS VECTOR(1)) END")), "?");
  // Equal dimensions on both sides keep the set known, with the dimension intact.
  EXPECT_EQ(show_types(types_of("COALESCE(v, CAST('[3, 4]' AS VECTOR(2)))")), "VECTOR(2)");
}

}  // namespace
}  // namespace quorvel::sql::testing
