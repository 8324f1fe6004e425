// LIKE (and ILIKE, the same node): wildcards, ASCII-only case folding,
// ESCAPE and the pattern limit.
#include "eval_fixture.h"

#include "sql/eval/like.h"

namespace quorvel::sql::testing {
namespace {

// Each row pairs an expression with the debug text of its result, or with "error: " and the
// message. A pattern must cover the whole text: 'abcbc' LIKE '%bc' holds only if % gives up the
// first bc and takes in "abc", while 'abcbd' has no bc at its end. An underscore stands for one
// character, not one byte, so the two characters of '日本' need '__'. NULL is settled before the
// type check: 1 LIKE NULL is Null, but 1 LIKE '1' is an error.
TEST(Like, Matching) {
  const Case cases[] = {
      {"'' LIKE ''", "Boolean(true)"},
      {"'a' LIKE ''", "Boolean(false)"},
      {"'' LIKE '%'", "Boolean(true)"},
      {"'anything' LIKE '%'", "Boolean(true)"},
      {"'abc' LIKE 'ABC'", "Boolean(true)"},
      {"'abc' ILIKE 'aBc'", "Boolean(true)"},
      {"'é' LIKE 'É'", "Boolean(false)"},
      {"'é' LIKE '_'", "Boolean(true)"},
      {"'日本' LIKE '__'", "Boolean(true)"},
      {"'日本' LIKE '_'", "Boolean(false)"},
      {"'abcbc' LIKE '%bc'", "Boolean(true)"},
      {"'abcbd' LIKE '%bc'", "Boolean(false)"},
      {"'aXbXc' LIKE 'a%b%c'", "Boolean(true)"},
      {"'abc' LIKE 'a%%%c'", "Boolean(true)"},
      {"'ab' LIKE 'a_%_'", "Boolean(false)"},
      {"'abc' LIKE 'a_%_'", "Boolean(true)"},
      {"'mississippi' LIKE '%iss%ppi'", "Boolean(true)"},
      {"'abc' NOT LIKE 'x%'", "Boolean(true)"},
      {"NULL NOT LIKE 'x'", "Null"},
      {"1 LIKE NULL", "Null"},
      {"'a' LIKE NULL", "Null"},
      {"1 LIKE '1'", "error: type mismatch: expected TEXT, got INTEGER"},
      {"'1' LIKE 1", "error: type mismatch: expected TEXT, got INTEGER"},
  };
  expect_cases(cases);
}

// C++ halves the backslashes, so '\\' reaches the SQL parser as a single one. An escaped letter
// still folds case, which is why '!a' matches 'A'. The escape is measured in characters: 'é' is
// accepted although it takes two bytes, while an empty or two-character escape is an error.
TEST(Like, Escape) {
  const Case cases[] = {
      {"'a%' LIKE 'a\\%' ESCAPE '\\'", "Boolean(true)"},
      {"'ab' LIKE 'a\\%' ESCAPE '\\'", "Boolean(false)"},
      {"'a_' LIKE 'a!_' ESCAPE '!'", "Boolean(true)"},
      {"'ab' LIKE 'a!_' ESCAPE '!'", "Boolean(false)"},
      {"'A' LIKE '!a' ESCAPE '!'", "Boolean(true)"},
      // A trailing escape character is an ordinary character.
      {"'a!' LIKE 'a!' ESCAPE '!'", "Boolean(true)"},
      // The escape test comes first: an escape of % escapes when followed.
      {"'%' LIKE '%%' ESCAPE '%'", "Boolean(true)"},
      {"'x' LIKE '%%' ESCAPE '%'", "Boolean(false)"},
      {"'ab' LIKE 'a%' ESCAPE 'é'", "Boolean(true)"},
      {"'a%' LIKE 'aé%' ESCAPE 'é'", "Boolean(true)"},
      {"'a' LIKE 'a' ESCAPE ''", "error: invalid value: ESCAPE must be a single character"},
      {"'a' LIKE 'a' ESCAPE 'xy'", "error: invalid value: ESCAPE must be a single character"},
  };
  expect_cases(cases);
  // The converter only accepts a quoted ESCAPE; other escape values reach
  // the matcher from bound rows.
  const Value a = Value::text("a"), null = Value::null(), one = Value::integer(1);
  // A pointer to a NULL value differs from the nullptr passed further down: here an escape is
  // given and is NULL, so the result is Null even though text and pattern are equal.
  EXPECT_EQ(show(eval_like(a, a, &null, false)), "Null");
  EXPECT_EQ(show(eval_like(a, a, &one, false)), "error: type mismatch: expected TEXT, got non-text");
}

TEST(Like, PatternLimitCountsBytes) {
  const Value text = Value::text("x");
  // The limit is inclusive: 10,000 bytes still match and one more is refused.
  EXPECT_EQ(show(eval_like(text, Value::text(std::string(10000, '%')), nullptr, false)), "Boolean(true)");
  EXPECT_EQ(show(eval_like(text, Value::text(std::string(10001, '%')), nullptr, false)),
            "error: invalid value: LIKE pattern too long (10001 chars, max 10000)");
  // 5,001 two-byte characters: under 10,001 characters, over 10,000 bytes.
  std::string wide;
  // Each é adds two bytes, so the pattern ends at 5001 * 2 = 10002 bytes, the number the message
  // reports as chars.
  for (int i = 0; i < 5001; ++i) wide += "é";
  EXPECT_EQ(show(eval_like(text, Value::text(wide), nullptr, false)),
            "error: invalid value: LIKE pattern too long (10002 chars, max 10000)");
  // The limit is checked before the escape.
  const Value bad_escape = Value::text("xy");
  // With a pattern of legal length, "xy" would give the single-character error, so the length
  // message proves the order of the checks.
  EXPECT_EQ(show(eval_like(text, Value::text(std::string(10001, 'a')), &bad_escape, false)),
            "error: invalid value: LIKE pattern too long (10001 chars, max 10000)");
}

TEST(Like, LongRunsStayLinearEnough) {
  // The worst case of the single-backtrack matcher on the largest pattern.
  const std::string t(20000, 'a');
  std::string p;
  // The pattern comes to 4999 * 2 + 1 = 9999 bytes, just within the limit that eval_like applies.
  for (int i = 0; i < 4999; ++i) p += "%a";
  p += "b";
  EXPECT_FALSE(like_match(t, p, kNoLikeEscape));
  EXPECT_TRUE(like_match(t + "b", p, kNoLikeEscape));
}

}  // namespace
}  // namespace quorvel::sql::testing

namespace quorvel::sql::testing {
namespace {

TEST(Like, ShortcutsAgreeWithTheMatcher) {
  const char* patterns[] = {"", "%", "%%", "ab", "AB%", "ab%%", "%Bc", "%%bc", "%b%", "%é%", "é%", "%É",
                            "a_c", "a%c", "%a%c%"};
  const char* texts[] = {"", "a", "ab", "abc", "ABC", "xabc", "bc", "éb", "aé", "Éa", "abcbc", "b", "zzbzz"};
  for (const char* p : patterns) {
    const LikeShortcut plan = plan_like_pattern(p);
    const bool shortcut = plan.kind != LikeShortcut::Kind::None;
    // A shortcut is expected unless the pattern has an underscore or a % between two literal
    // parts. The latter patterns are listed by name, so another one added to the array must be
    // added here too.
    EXPECT_EQ(shortcut, std::string_view(p).find_first_of("_") == std::string_view::npos &&
                            std::string_view(p) != "a%c" && std::string_view(p) != "%a%c%")
        << p;
    if (!shortcut) continue;
    // like_match is the reference: a plan may only be a faster way to the same answer, for case
    // folding and the unfolded é as well.
    for (const char* t : texts) EXPECT_EQ(like_shortcut_match(plan, t), like_match(t, p, kNoLikeEscape)) << t << " / " << p;
  }
  // The compiled form takes the shortcut; NOT LIKE and NULL follow the rules.
  TestRow r;
  r.names = {"s", "n"};
  r.values = {Value::text("ABcd"), Value::null()};
  const Case cases[] = {
      {"s LIKE 'ab%'", "Boolean(true)"},
      {"s NOT LIKE 'ab%'", "Boolean(false)"},
      {"s LIKE '%CD'", "Boolean(true)"},
      {"n LIKE 'ab%'", "Null"},
      {"1 LIKE 'ab%'", "error: type mismatch: expected TEXT, got INTEGER"},
  };
  expect_cases(cases, r);
}

}  // namespace
}  // namespace quorvel::sql::testing
