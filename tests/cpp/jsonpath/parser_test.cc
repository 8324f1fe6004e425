/*
 * Parses path texts and compares the outcome with an expected string. A successful parse is
 * written out as a tree in prefix notation by three functions that call one another, and a failed
 * parse as its error text, so one table of input and output pairs can cover both. The later tests
 * look at the parse result itself: zone dependence, limits on nesting and tree height, and what a
 * copied path shares with its source.
 */
#include <gtest/gtest.h>

#include <span>

#include "jsonpath/parser.h"

namespace quorvel::jsonpath {
namespace {

// Declared ahead because the three dump functions are mutually recursive: a parenthesised
// expression holds a body, a body may hold a predicate, and a predicate holds expressions.
std::string dump_pred(const PathPredicate& p);
std::string dump_body(const PathBody& b);

// Writes operators before their operands, which makes precedence and grouping visible: "1 + 2 * 3"
// gives "+(1, *(2, 3))", while "1 - 2 - 3" gives "-(-(1, 2), 3)". Accessors are appended after
// their base instead. A kind without a case ends in "?", which matches no expected tree.
std::string dump_expr(const PathExpr& e) {
  switch (e.kind) {
    case PathExpr::Kind::Primary:
      switch (e.primary.kind) {
        case PathPrimary::Kind::Root: return "$";
        case PathPrimary::Kind::Current: return "@";
        case PathPrimary::Kind::Last: return "last";
        // The parenthesised part is a whole body, so a predicate inside it carries its "P:" mark,
        // as in "Paren(P:>(@, 1))".
        case PathPrimary::Kind::Paren: return "Paren(" + dump_body(*e.primary.paren) + ")";
        case PathPrimary::Kind::Value:
          switch (e.primary.value.kind) {
            case PathValue::Kind::Null: return "null";
            case PathValue::Kind::Bool: return e.primary.value.boolean ? "true" : "false";
            // The number is printed as the parser stored it, so the tables also pin its normal
            // form: "0x1F" is stored as "31", but "1.50" keeps its trailing zero.
            case PathValue::Kind::Number: return e.primary.value.text;
            case PathValue::Kind::String: return "\"" + e.primary.value.text + "\"";
            case PathValue::Kind::Variable: return "$" + e.primary.value.text;
          }
      }
      return "?";
    case PathExpr::Kind::Unary: return std::string(op_symbol(e.unary_op)) + "(" + dump_expr(*e.left) + ")";
    case PathExpr::Kind::Binary:
      return std::string(op_symbol(e.binary_op)) + "(" + dump_expr(*e.left) + ", " + dump_expr(*e.right) + ")";
    case PathExpr::Kind::Accessor: {
      const PathAccessor& a = e.accessor;
      // The left child is what the accessor applies to, so the last step of a chain is the root of
      // the tree. Dumping the base first restores source order: "$.a[0].b" is member b over a
      // subscript over member a over "$".
      std::string base = dump_expr(*e.left);
      switch (a.kind) {
        // Keys are quoted whether or not the source quoted them. That tells the member in "$.1",
        // shown as $."1", from the variable "$1".
        case PathAccessor::Kind::Member: return base + ".\"" + a.key + "\"";
        case PathAccessor::Kind::MemberWildcard: return base + ".*";
        case PathAccessor::Kind::ElementWildcard: return base + "[*]";
        case PathAccessor::Kind::FilterAccessor: return base + "?(" + dump_pred(*a.filter) + ")";
        case PathAccessor::Kind::Method: {
          std::string s = base + "." + method_keyword(a.method.kind) + "(";
          // The arguments are optional and independent here. The comma is written with the scale,
          // so "decimal(5, 2)" becomes "decimal(5,2)" and a call without arguments keeps its empty
          // parentheses.
          if (a.method.template_text) s += *a.method.template_text;
          if (a.method.precision) s += std::to_string(*a.method.precision);
          if (a.method.scale) s += "," + std::to_string(*a.method.scale);
          return s + ")";
        }
        case PathAccessor::Kind::AnyLevel: {
          // The number in a level has meaning only when its last flag is not set, so the flag is
          // tested first.
          auto lv = [](PathLevel l) { return l.last ? std::string("last") : std::to_string(l.n); };
          if (a.levels.kind == LevelBounds::Kind::All) return base + ".**";
          // A single level is read from the lower bound alone. The table expects "{2 to 2}" to
          // come back as "{2}", so equal bounds must reach this branch and not the range below.
          if (a.levels.kind == LevelBounds::Kind::Single) return base + ".**{" + lv(a.levels.from) + "}";
          return base + ".**{" + lv(a.levels.from) + " to " + lv(a.levels.to) + "}";
        }
        case PathAccessor::Kind::Elements: {
          std::string s = base + "[";
          for (std::size_t i = 0; i < a.subscripts.size(); ++i) {
            if (i) s += ", ";
            s += dump_expr(*a.subscripts[i].from);
            // The upper end is null for a plain index and set for a range, which is how "[1 to 2,
            // last]" mixes both forms in one list.
            if (a.subscripts[i].to) s += " to " + dump_expr(*a.subscripts[i].to);
          }
          return s + "]";
        }
      }
      return "?";
    }
  }
  return "?";
}

std::string dump_pred(const PathPredicate& p) {
  // Indexed by the numeric value of the comparison operator, so the order of these texts must
  // follow the order of that enum. Reordering either one alone would print the wrong operator.
  static const char* const kOps[] = {"==", "!=", "<", "<=", ">", ">="};
  switch (p.kind) {
    case PathPredicate::Kind::Compare:
      return std::string(kOps[static_cast<int>(p.op)]) + "(" + dump_expr(*p.left) + ", " + dump_expr(*p.right) + ")";
    case PathPredicate::Kind::Exists: return "exists(" + dump_expr(*p.left) + ")";
    // And and Or need both child predicates, whereas Not and IsUnknown read just the first one.
    // The explicit nesting shows that && binds tighter than ||.
    case PathPredicate::Kind::And: return "And(" + dump_pred(*p.p) + ", " + dump_pred(*p.q) + ")";
    case PathPredicate::Kind::Or: return "Or(" + dump_pred(*p.p) + ", " + dump_pred(*p.q) + ")";
    case PathPredicate::Kind::Not: return "Not(" + dump_pred(*p.p) + ")";
    case PathPredicate::Kind::IsUnknown: return "IsUnknown(" + dump_pred(*p.p) + ")";
    // The prefix is printed without quotes or a dollar sign, so the string "a" and the variable $p
    // both appear as bare names.
    case PathPredicate::Kind::StartsWith: return "StartsWith(" + dump_expr(*p.left) + ", " + p.prefix.text + ")";
    // The pattern is left out of the dump and the flags are shown as stored, which reveals that a
    // repeated flag is dropped: "iim" becomes "im".
    case PathPredicate::Kind::LikeRegex: return "LikeRegex(" + dump_expr(*p.left) + ", " + p.flags + ")";
  }
  return "?";
}

// A body is either a predicate or an expression. The expression is dereferenced whenever the
// predicate is null, so one of the two must be set. The "P:" mark separates a top-level "$.a > 1"
// from a plain value.
std::string dump_body(const PathBody& b) { return b.pred ? "P:" + dump_pred(*b.pred) : dump_expr(*b.expr); }

// Strict mode gets a prefix and lax mode gets none, so "LAX $" and "$" produce the same string.
// The error branch starts with "error: ", which lets success and failure share one table.
std::string parsed(std::string_view text) {
  auto p = parse_json_path(text);
  if (!p) return "error: " + p.error().text();
  return std::string(p->mode == JsonPathMode::Strict ? "strict " : "") + dump_body(p->body);
}

struct Case {
  const char* text;
  const char* expected;
};

// Uses the non-fatal check, so one failing row does not hide the rows after it. The input text is
// added to the message to identify the row.
void expect(std::span<const Case> cases) {
  for (const Case& c : cases) EXPECT_EQ(parsed(c.text), c.expected) << c.text;
}

TEST(JsonPathParser, TreesAndModes) {
  // Some rows pin less obvious rules. Parentheses vanish around "$" but stay as Paren around
  // "$.a"; plus is folded into a number while minus stays an operator; a method name matches in
  // any case when a call follows, yet "$.Type" remains a member with its case kept. A precision
  // too large for 64 bits is clamped to 9223372036854775807, and the reversed range "{5 to 2}" is
  // accepted unchanged.
  const Case cases[] = {
      {"$", "$"},
      {"Strict $.a", "strict $.\"a\""},
      {"LAX $", "$"},
      {"strict$.a", "strict $.\"a\""},
      {"($)", "$"},
      {"$ ? ((((@))) > 1)", "$?(>(@, 1))"},
      {"($.a)", "Paren($.\"a\")"},
      {"$ ? ((@ > 1) == true)", "$?(==(Paren(P:>(@, 1)), true))"},
      {"$ ? ((@ > 1))", "$?(>(@, 1))"},
      {"($.a > 1)", "P:>($.\"a\", 1)"},
      {"+1", "1"},
      {"+(1)", "1"},
      {"+$.a", "+($.\"a\")"},
      {"-1", "-(1)"},
      {"--1", "-(-(1))"},
      {"1 - 2 - 3", "-(-(1, 2), 3)"},
      {"1 + 2 * 3", "+(1, *(2, 3))"},
      {"-$.a.b", "-($.\"a\".\"b\")"},
      {"$.a * -1", "*($.\"a\", -(1))"},
      {"$.a[0].b", "$.\"a\"[0].\"b\""},
      {"$.a > 1", "P:>($.\"a\", 1)"},
      {"$.a + 1", "+($.\"a\", 1)"},
      {"$ ? (@.a == 1 || @.b == 2 && @.c == 3)", "$?(Or(==(@.\"a\", 1), And(==(@.\"b\", 2), ==(@.\"c\", 3))))"},
      {"$ ? ((@ == 1) is unknown)", "$?(IsUnknown(==(@, 1)))"},
      {"$ ? (!(@ == 1))", "$?(Not(==(@, 1)))"},
      {"$ ? (! exists(@.a))", "$?(Not(exists(@.\"a\")))"},
      {"$ ? (@ starts with \"a\")", "$?(StartsWith(@, a))"},
      {"$ ? (@ starts with $p)", "$?(StartsWith(@, p))"},
      {"$ ? (@ like_regex \"a\" flag \"iim\")", "$?(LikeRegex(@, im))"},
      {"$.TYPE()", "$.type()"},
      {"$.Type", "$.\"Type\""},
      {"$.size", "$.\"size\""},
      {"$.\"a b\"", "$.\"a b\""},
      {"$. a", "$.\"a\""},
      {"$.1", "$.\"1\""},
      {"$1", "$1"},
      {"$.decimal(5, 2)", "$.decimal(5,2)"},
      {"$.decimal(- 5)", "$.decimal(-5)"},
      {"$.decimal()", "$.decimal()"},
      {"$.time(3)", "$.time(3)"},
      {"$.datetime(\"HH24:MI\")", "$.datetime(HH24:MI)"},
      {"$.decimal(99999999999999999999)", "$.decimal(9223372036854775807)"},
      {"$.time_tz()", "$.time_tz()"},
      {"$.timestamp_tz(2)", "$.timestamp_tz(2)"},
      {"$.**{1 to 3}", "$.**{1 to 3}"},
      {"$.**{last}", "$.**{last}"},
      {"$.**{2 TO last}", "$.**{2 to last}"},
      {"$.**{2 to 2}", "$.**{2}"},
      {"$.**{last to last}", "$.**{last}"},
      {"$.**{5 to 2}", "$.**{5 to 2}"},
      {"$[1 to 2, last]", "$[1 to 2, last]"},
      {"$[ * ]", "$[*]"},
      {"0x1F", "31"},
      {"0o17", "15"},
      {"0b1_0", "2"},
      {"1_000.000_1", "1000.0001"},
      {".5", "0.5"},
      {"5.", "5"},
      {"1.e3", "1000"},
      {"1.50", "1.50"},
      {"2e3", "2000"},
      {"1.5e-2", "0.015"},
      {"\"\\/\"", "\"/\""},
      {"\t$\n", "$"},
      {"$[@]", "$[@]"},
      {"$[last - 1]", "$[-(last, 1)]"},
      {"$[0] ? (@ > 0)", "$[0]?(>(@, 0))"},
  };
  expect(cases);
}

TEST(JsonPathParser, SyntaxErrorsArePositioned) {
  // Positions count from zero. An unfinished group is reported where it opens and not where the
  // text ends: "lax (1 +" fails at 4, the parenthesis. Tab and newline are skipped as blanks, but
  // a form feed is an error, and a text of no-break spaces counts as empty.
  const Case cases[] = {
      {"", "error: at position 0, empty jsonpath"},
      {"   ", "error: at position 0, empty jsonpath"},
      {"\xC2\xA0\xC2\xA0", "error: at position 0, empty jsonpath"},
      {"$\f", "error: at position 1, syntax error at or near \"\f\" of jsonpath input"},
      {"strict", "error: at position 6, syntax error at end of jsonpath input"},
      {"laxity", "error: at position 3, syntax error at or near \"ity\" of jsonpath input"},
      {"$.a ==", "error: at position 4, syntax error at or near \"=\" of jsonpath input"},
      {"$.a 12abc", "error: at position 4, syntax error at or near \"12abc\" of jsonpath input"},
      {"$.a.b.", "error: at position 5, syntax error at or near \".\" of jsonpath input"},
      {"1.type()", "error: at position 2, syntax error at or near \"type\" of jsonpath input"},
      {"012", "error: at position 1, syntax error at or near \"12\" of jsonpath input"},
      {"$ ? (@ == 1", "error: at position 2, syntax error at or near \"?\" of jsonpath input"},
      {"$.** {1}", "error: at position 5, syntax error at or near \"{\" of jsonpath input"},
      {"(1 +", "error: at position 0, syntax error at or near \"(\" of jsonpath input"},
      {"lax (1 +", "error: at position 4, syntax error at or near \"(\" of jsonpath input"},
      {"- -)", "error: at position 3, syntax error at or near \")\" of jsonpath input"},
      {"+)", "error: at position 0, syntax error at or near \"+\" of jsonpath input"},
      {"$.a == 1 == 2", "error: at position 4, syntax error at or near \"=\" of jsonpath input"},
      {"$ ? (@.flag)", "error: at position 2, syntax error at or near \"?\" of jsonpath input"},
      {"$ ? (true)", "error: at position 2, syntax error at or near \"?\" of jsonpath input"},
      {"NULL", "error: at position 0, syntax error at or near \"NULL\" of jsonpath input"},
      {"$\"x\"", "error: at position 1, syntax error at or near \"\"\" of jsonpath input"},
      {"$.sizes()", "error: at position 7, syntax error at or near \"(\" of jsonpath input"},
      {"$.time(-1)", "error: at position 6, syntax error at or near \"(\" of jsonpath input"},
      {"$.decimal(5,)", "error: at position 9, syntax error at or near \"(\" of jsonpath input"},
      {"$.**{4294967296}", "error: at position 4, syntax error at or near \"{\" of jsonpath input"},
      {"$[]", "error: at position 1, syntax error at or near \"[\" of jsonpath input"},
      {"0x", "error: at position 0, syntax error at or near \"0x\" of jsonpath input"},
      {"1e", "error: at position 0, syntax error at or near \"1e\" of jsonpath input"},
      {"1__0", "error: at position 1, syntax error at or near \"__0\" of jsonpath input"},
      {"\"a\\u0041\"", "error: at position 0, syntax error at or near \"\"\" of jsonpath input"},
      {"\"a\nb\"", "error: at position 0, syntax error at or near \"\"\" of jsonpath input"},
  };
  expect(cases);
}

TEST(JsonPathParser, PlacementAndRegexErrors) {
  // A misplaced @ or last is reported at position 0 wherever it stands, as "(@ + 1)" shows. The
  // accepted row proves that last is allowed again inside a subscript within a filter. Flag errors
  // point at 5, where the like_regex predicate begins.
  const Case cases[] = {
      {"@.a", "error: at position 0, @ is not allowed in root expressions"},
      {"$ ? (@ == last)", "error: at position 0, LAST is allowed only in array subscripts"},
      {"(@ + 1)", "error: at position 0, @ is not allowed in root expressions"},
      {"$[0 to last] ? (@[last] > 1)", "$[0 to last]?(>(@[last], 1))"},
      {"$ ? (@ like_regex \"a\" flag \"z\")",
       "error: at position 5, Unrecognized flag character \"z\" in LIKE_REGEX predicate."},
      {"$ ? (@ like_regex \"a\" flag \"x\")",
       "error: at position 5, XQuery \"x\" flag (expanded regular expressions) is not implemented"},
  };
  expect(cases);
  // The pattern is compiled during parsing, so an unbalanced group fails here and not at
  // evaluation. Only a fragment of the message is compared, which leaves its remaining wording
  // free.
  auto bad = parse_json_path("$ ? (@ like_regex \"(\")");
  ASSERT_FALSE(bad.has_value());
  EXPECT_EQ(bad.error().position, 5u);
  EXPECT_NE(bad.error().message.find("missing )"), std::string::npos) << bad.error().message;
}

TEST(JsonPathParser, SessionZoneDependence) {
  // The call must be found wherever it hides: in a plain chain, inside a subscript, inside a
  // filter predicate, and below a parenthesised base with another method on top.
  for (const char* yes : {"$.a.time_tz()", "$[$.x.time_tz()]", "$ ? ((@.time_tz() > $x))", "($.t.time_tz()).type()"}) {
    auto p = parse_json_path(yes);
    ASSERT_TRUE(p.has_value()) << yes;
    EXPECT_TRUE(path_depends_on_session_tz(p->body)) << yes;
  }
  // These must not count: two other time methods, and a pattern string that merely contains the
  // text of the call.
  for (const char* no : {"$.a.timestamp_tz()", "$.a.time()", "$ ? (@ like_regex \"time_tz()\")"}) {
    auto p = parse_json_path(no);
    ASSERT_TRUE(p.has_value()) << no;
    EXPECT_FALSE(path_depends_on_session_tz(p->body)) << no;
  }
}

TEST(JsonPathParser, DeepNestingFailsInsteadOfExhaustingTheStack) {
  // Nested parenthesised predicates parse in linear work; beyond the limit
  // the parse fails with a syntax error.
  std::string ok = "$ ? (";
  // Thirty levels also guard the cost. A parser that tried each parenthesis twice, as predicate
  // and as expression, would double its work per level and need about 2^30 steps.
  for (int i = 0; i < 30; ++i) ok += "(";
  ok += "@ > 1";
  for (int i = 0; i < 30; ++i) ok += ")";
  ok += ")";
  EXPECT_TRUE(parse_json_path(ok).has_value());
  // The parentheses are balanced, so depth alone can make this fail. Leading minus signs are tried
  // too, because they nest without any parenthesis.
  std::string deep(100000, '(');
  auto r = parse_json_path(deep + "1" + std::string(100000, ')'));
  ASSERT_FALSE(r.has_value());
  EXPECT_NE(r.error().message.find("syntax error"), std::string::npos);
  std::string minus(100000, '-');
  EXPECT_FALSE(parse_json_path(minus + "1").has_value());
}

TEST(JsonPathParser, CopiesShareTheCompiledPattern) {
  auto p = parse_json_path("$ ? (@ like_regex \"a+\")");
  ASSERT_TRUE(p.has_value());
  JsonPath copy = *p;
  // The filter is the last step of the path, so the root expression is the filter accessor itself
  // and its predicate is the like_regex node.
  const PathPredicate& a = *p->body.expr->accessor.filter;
  const PathPredicate& b = *copy.body.expr->accessor.filter;
  // Copying must duplicate the expression tree but keep pointing at the same compiled matcher, so
  // a copy does not compile the pattern again.
  EXPECT_EQ(a.matcher.get(), b.matcher.get());
  EXPECT_NE(p->body.expr.get(), copy.body.expr.get());
}

}  // namespace
}  // namespace quorvel::jsonpath

namespace quorvel::jsonpath {
namespace {

TEST(JsonPathParser, LongChainsAreBoundedByTreeHeight) {
  // Chains are read in loops, but evaluation, copies and release recurse
  // once per level: a tree taller than the limit is a syntax error.
  std::string members = "$";
  // The same string is extended below, so the second parse sees 100400 members. The limit
  // therefore lies somewhere from 400 up, and its exact value is not pinned.
  for (int i = 0; i < 400; ++i) members += ".a";
  EXPECT_TRUE(parse_json_path(members).has_value());
  for (int i = 0; i < 100000; ++i) members += ".a";
  EXPECT_FALSE(parse_json_path(members).has_value());
  std::string sum = "1";
  // Addition groups to the left, so each further term puts one more level on top of the tree
  // although the source has no nesting. The || chain below checks the same for predicates.
  for (int i = 0; i < 100000; ++i) sum += " + 1";
  auto r = parse_json_path(sum);
  ASSERT_FALSE(r.has_value());
  EXPECT_NE(r.error().message.find("syntax error"), std::string::npos);
  std::string ors = "$ ? (@ == 1";
  for (int i = 0; i < 100000; ++i) ors += " || @ == 1";
  EXPECT_FALSE(parse_json_path(ors + ")").has_value());
}

}  // namespace
}  // namespace quorvel::jsonpath
