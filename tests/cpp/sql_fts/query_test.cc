/*
 * Checks the parsers that turn text into tsqueries, chiefly by comparing the printed query or
 * error with a fixed string. One table covers the operator syntax through q(), and others cover
 * plain, phrase and web-search input. The limits on nodes and depth are probed on both sides of
 * their edge, with inputs built by repeat() and cat(). English cases show stemming and stop words,
 * while Simple cases leave words unstemmed.
 */
#include <gtest/gtest.h>

#include <functional>

#include "fts_test_util.h"
#include "sql/fts/query.h"

namespace quorvel::sql::fts::testing {
namespace {

// Carries the "error: " prefix that show() adds, so it compares directly with what q() returns.
constexpr const char* kLimit = "error: invalid value: tsquery exceeds the complexity limit (4096 nodes, depth 64)";

std::string q(FtsConfig c, std::string_view text) { return show(text_to_tsquery(c, text, nullptr)); }

std::string repeat(std::string_view s, int n) {
  std::string out;
  for (int i = 0; i < n; ++i) out += s;
  return out;
}

// Concatenation by appends (operator+ on temporaries trips a compiler warning).
std::string cat(std::initializer_list<std::string_view> parts) {
  std::string out;
  for (auto p : parts) out += p;
  return out;
}

// The distance is checked twice: 16384 parses but is out of range, while 70000 is already refused
// as a number. A ! directly after a phrase operator is refused, yet it parses inside parentheses,
// as in the a <-> (!b) of match_test.cc. A bare colon adds nothing, so foo:x fails at the x.
TEST(ToTsquery, SyntaxAcceptedAndRefused) {
  struct C {
    const char* text;
    std::string want;
  } cases[] = {
      {"a & (b | c)", "'a' & ('b' | 'c')"},
      {"a | b | c", "(('a' | 'b') | 'c')"},
      {"a <-> b <-> c", "'a' <-> 'b' <-> 'c'"},
      {"a <-> b <2> c", "'a' <-> 'b' <2> 'c'"},
      {"!a <-> b", "!'a' <-> 'b'"},
      {"!!a", "!!'a'"},
      {"  a\t&\nb ", "'a' & 'b'"},
      {"'new york'", "'new york'"},
      {"foo:*Ab", "'foo':*AB"},
      {"foo:", "'foo'"},
      {"snake_case9", "'snake_case9'"},
      {"a <0> b", "error: invalid value: phrase distance 0 out of range 1..=16383"},
      {"a <16384> b", "error: invalid value: phrase distance 16384 out of range 1..=16383"},
      {"a <16383> b", "'a' <16383> 'b'"},
      {"a <70000> b", "error: invalid value: invalid phrase distance: 70000"},
      {"a <99999999999999999999> b", "error: invalid value: invalid phrase distance: 99999999999999999999"},
      {"a <5 b", "error: invalid value: expected '>' after distance"},
      {"a <-b", "error: invalid value: expected '<->' phrase op"},
      {"a < 2> b", "error: invalid value: expected distance after '<' in phrase op"},
      {"a <", "error: invalid value: expected distance after '<' in phrase op"},
      {"''", "error: invalid value: empty lexeme in tsquery"},
      {"'abc", "error: invalid value: unterminated quoted lexeme in tsquery"},
      {"a &", "error: invalid value: expected lexeme at: "},
      {"a & | b", "error: invalid value: expected lexeme at: | b"},
      {"a b", "error: invalid value: unexpected trailing input in tsquery: b"},
      {"(a", "error: invalid value: missing closing paren"},
      {"foo:x", "error: invalid value: unexpected trailing input in tsquery: x"},
      {"a <-> !b", "error: invalid value: expected lexeme at: !b"},
  };
  for (const auto& c : cases) EXPECT_EQ(q(FtsConfig::Simple, c.text), c.want) << c.text;
}

TEST(ToTsquery, NestingAndChainLimits) {
  // Parentheses leave no node in the result but still count towards the depth: 64 pass and 65
  // don't.
  EXPECT_EQ(q(FtsConfig::Simple, cat({repeat("(", 64), "a", repeat(")", 64)})), "'a'");
  EXPECT_EQ(q(FtsConfig::Simple, cat({repeat("(", 65), "a", repeat(")", 65)})), kLimit);
  // 63 negations and the lexeme make 64 levels, the most allowed; the size is 63 signs plus the
  // three characters of 'a'.
  EXPECT_EQ(q(FtsConfig::Simple, cat({repeat("!", 63), "a"})).size(), 63u + 3u);
  EXPECT_EQ(q(FtsConfig::Simple, cat({repeat("!", 64), "a"})), kLimit);
  // Chains lean left, one level per operator, so 63 operators and the lowest lexeme reach 64.
  EXPECT_NE(q(FtsConfig::Simple, cat({"a", repeat(" & a", 63)})), kLimit);
  EXPECT_EQ(q(FtsConfig::Simple, cat({"a", repeat(" & a", 64)})), kLimit);
  EXPECT_EQ(q(FtsConfig::Simple, cat({"a", repeat(" <-> a", 64)})), kLimit);
  // Balanced through parentheses: 2048 lexemes make 4095 nodes; one more
  // lexeme and operator make 4097.
  std::function<std::string(int)> balanced = [&](int n) -> std::string {
    if (n == 1) return "a";
    // The count n must be a power of two, or the halving would lose lexemes. 2048 is 2 to the
    // 11th, so the tree stays shallow and only the node limit can refuse it.
    return cat({"(", balanced(n / 2), " | ", balanced(n / 2), ")"});
  };
  EXPECT_NE(q(FtsConfig::Simple, balanced(2048)), kLimit);
  EXPECT_EQ(q(FtsConfig::Simple, cat({balanced(2048), " & a"})), kLimit);
}

TEST(ToTsquery, NormalisesLexemesUnderTheConfiguration) {
  EXPECT_EQ(q(FtsConfig::English, "Cats:*B & dogs"), "'cat':*B & 'dog'");
  // A stop word is an error here, named in its original spelling, whereas the phrase builder below
  // skips it.
  EXPECT_EQ(q(FtsConfig::English, "The & Cats"), "error: invalid value: tsquery: lexeme 'The' is a stop-word");
  EXPECT_EQ(q(FtsConfig::Simple, "The & Cats"), "'the' & 'cats'");
  // A quoted lexeme is normalised as one string, so stemming changes only its end and Running is
  // just lowercased.
  EXPECT_EQ(q(FtsConfig::English, "'Running Dogs'"), "'running dog'");
}

TEST(PlainAndPhraseTsquery, BuildFromText) {
  // Stop words vanish but keep their positions: cat is word 1 and mat word 4, hence <3>. Repeated
  // words stay, as "Cat cat" shows.
  struct C {
    SqlResult<Value> (*fn)(FtsConfig, std::string_view, const core::CancelToken*);
    FtsConfig config;
    const char* text;
    const char* want;
  } cases[] = {
      {text_to_plain_tsquery, FtsConfig::Simple, "Cat cat", "'cat' & 'cat'"},
      {text_to_plain_tsquery, FtsConfig::Simple, "a b c d e", "'a' & 'b' & 'c' & 'd' & 'e'"},
      {text_to_plain_tsquery, FtsConfig::English, "the and of",
       "error: invalid value: tsquery would be empty (input had only stop-words?)"},
      {text_to_plain_tsquery, FtsConfig::English, "fat & rats!", "'fat' & 'rat'"},
      {text_to_phrase_tsquery, FtsConfig::English, "cat on the mat", "'cat' <3> 'mat'"},
      {text_to_phrase_tsquery, FtsConfig::English, "big birds", "'big' <-> 'bird'"},
      {text_to_phrase_tsquery, FtsConfig::English, "of the",
       "error: invalid value: tsquery would be empty (input had only stop-words?)"},
  };
  for (const auto& c : cases) EXPECT_EQ(show(c.fn(c.config, c.text, nullptr)), c.want) << c.text;

  // The reduction is pairwise: a b c d e is And(And(And(a,b),And(c,d)),e).
  auto tree = plain_tsquery_tree(FtsConfig::Simple, "a b c d e", nullptr);
  ASSERT_TRUE(tree);
  EXPECT_EQ((*tree)->right->text, "e");
  EXPECT_EQ((*tree)->left->right->kind, TsQueryNode::Kind::And);

  // Pairing keeps 2048 words 12 levels deep, so the nodes decide: 2048 words make 4095, 2049 make
  // 4097.
  EXPECT_EQ(show(text_to_plain_tsquery(FtsConfig::Simple, repeat("w ", 2049), nullptr)), kLimit);
  EXPECT_NE(show(text_to_plain_tsquery(FtsConfig::Simple, repeat("w ", 2048), nullptr)), kLimit);
  // Phrases are chained instead of paired, so the depth limit stops them at 65 words.
  EXPECT_EQ(show(text_to_phrase_tsquery(FtsConfig::Simple, repeat("w ", 65), nullptr)), kLimit);
  EXPECT_NE(show(text_to_phrase_tsquery(FtsConfig::Simple, repeat("w ", 64), nullptr)), kLimit);
}

TEST(WebsearchTsquery, GroupsPhrasesAndNegation) {
  // An or at the start or end has nothing to join and is dropped, a minus works before quotes as
  // well as before a word, and an unclosed quote runs to the end of the text.
  struct C {
    const char* text;
    const char* want;
  } cases[] = {
      {"cats -dogs or \"big birds\"", "('cat' & !'dog' | 'big' <-> 'bird')"},
      {"OR cats", "'cat'"},
      {"cats or", "'cat'"},
      {"\"the of\"", "error: invalid value: tsquery would be empty (input had only stop-words?)"},
      {"the", "error: invalid value: tsquery would be empty (input had only stop-words?)"},
      {"", "error: invalid value: tsquery would be empty (input had only stop-words?)"},
      {"-\"big birds\" cats", "!'big' <-> 'bird' & 'cat'"},
      {"\"unclosed phrase", "'unclos' <-> 'phrase'"},
      {"x or y or z", "(('x' | 'y') | 'z')"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(show(text_to_websearch_tsquery(FtsConfig::English, c.text, nullptr)), c.want) << c.text;
  }
  EXPECT_EQ(show(text_to_websearch_tsquery(FtsConfig::Simple, "c++ rocks", nullptr)), "'c++' & 'rocks'");
}

TEST(QueryConstructors, HonourTheCancellationFlag) {
  core::CancelToken flag;
  // Cancelled before the calls, so even one-word input must notice it.
  flag.cancel();
  EXPECT_TRUE(text_to_tsquery(FtsConfig::Simple, "a", &flag).error().is_interrupted());
  EXPECT_TRUE(text_to_plain_tsquery(FtsConfig::Simple, "a", &flag).error().is_interrupted());
  EXPECT_TRUE(text_to_websearch_tsquery(FtsConfig::Simple, "\"a b\"", &flag).error().is_interrupted());
}

}  // namespace
}  // namespace quorvel::sql::fts::testing
