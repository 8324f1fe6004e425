/*
 * Pins the scores of ts_rank and ts_rank_cd, the markup of ts_headline, and how these functions
 * treat their arguments. The score tests mostly build documents with raw_tsvector, so that a test
 * chooses the positions and weights itself, and pass the raw bytes through rank. The argument and
 * headline tests call the eval functions with lists of Values instead. They compare the text made
 * by show, which gives values, nulls and errors one string form.
 */
#include <gtest/gtest.h>

#include <cmath>

#include "fts_test_util.h"
#include "sql/fts/functions.h"
#include "sql/fts/query.h"
#include "sql/fts/tokenizer.h"

namespace quorvel::sql::fts::testing {
namespace {

Value tsq(std::string_view text) { return *text_to_tsquery(FtsConfig::Simple, text, nullptr); }

// On an error the expectation fails with the query text and -1.0 comes back, which is below the
// scores expected here, so the caller's comparison fails too instead of reading an empty result.
double rank(const std::vector<std::uint8_t>& doc, std::string_view query, bool cd, std::int64_t flags = 0) {
  const Value q = tsq(query);
  auto r = cd ? ts_rank_cd_score(doc, q.as_bytes(), flags, nullptr) : ts_rank_score(doc, q.as_bytes(), flags, nullptr);
  EXPECT_TRUE(r) << query;
  return r ? *r : -1.0;
}

TEST(Rank, TsRankFigures) {
  const auto three = raw_tsvector({{"cat", {1, 4, 7}}, {"dog", {2}}});
  // A lexeme scores the sum of its position weights times (ln(1 + count) + 1). Three unlabelled
  // positions at 0.1 give 0.3 * (ln 4 + 1). Below, weights A and B give 1.0 + 0.4 = 1.4 over two
  // positions.
  const double cat = 0.3 * (std::log(4.0) + 1.0);
  EXPECT_NEAR(rank(three, "cat", false), cat, 1e-12);
  // The document does contain dog, so the query does not match it, yet the score is unchanged:
  // ranking ignores the negated lexeme and does not test for a match.
  EXPECT_NEAR(rank(three, "cat & !dog", false), cat, 1e-12);
  EXPECT_NEAR(rank(three, "!!cat", false), cat, 1e-12);
  EXPECT_NEAR(rank(three, "cat | cat", false), 2 * cat, 1e-12);
  EXPECT_EQ(rank(three, "cow", false), 0.0);
  const auto weighted = raw_tsvector({{"cat", {A(1), B(2)}}});
  EXPECT_NEAR(rank(weighted, "cat", false), 1.4 * (std::log(3.0) + 1.0), 1e-12);
  // The weight filter leaves one position, so both the weight sum and the count inside the
  // logarithm shrink.
  EXPECT_NEAR(rank(weighted, "cat:B", false), 0.4 * (std::log(2.0) + 1.0), 1e-12);
  EXPECT_EQ(rank(raw_tsvector({{"cat", {}}}), "cat", false), 0.0);
}

TEST(Rank, CoverDensityFigures) {
  // A cover scores its summed weights divided by the positions it spans: (0.1 + 0.1) / 2 = 0.1
  // here, and 0.2 / 1 when both words share a position.
  EXPECT_NEAR(rank(raw_tsvector({{"cat", {1}}, {"dog", {2}}}), "cat & dog", true), 0.1, 1e-12);
  EXPECT_NEAR(rank(raw_tsvector({{"cat", {1}}, {"dog", {1}}}), "cat & dog", true), 0.2, 1e-12);
  // Densest cover wins: cat 1, dog 9, cat 10 -> window (9, 10).
  EXPECT_NEAR(rank(raw_tsvector({{"cat", {1, 10}}, {"dog", {9}}}), "cat & dog", true), 0.1, 1e-12);
  EXPECT_NEAR(rank(raw_tsvector({{"cat", {A(1)}}, {"dog", {A(3)}}}), "cat <2> dog", true), 2.0 / 3.0, 1e-12);
  // Even under OR, a lexeme missing from the document leaves no cover.
  EXPECT_EQ(rank(raw_tsvector({{"cat", {1}}}), "cat | dog", true), 0.0);
  EXPECT_NEAR(rank(raw_tsvector({{"cat", {1}}, {"dog", {5}}}), "cat & !dog", true), 0.1, 1e-12);
  // Unlike ts_rank, a double negation does not count as a positive lexeme here. If dog took part,
  // the cover 1 to 5 would give 0.2 / 5 = 0.04.
  EXPECT_NEAR(rank(raw_tsvector({{"cat", {1}}, {"dog", {5}}}), "cat & !!dog", true), 0.1, 1e-12);
  EXPECT_EQ(rank(raw_tsvector({{"cat", {}}}), "cat", true), 0.0);
  EXPECT_EQ(rank(raw_tsvector({{"cat", {1}}}), "!cat", true), 0.0);
}

TEST(Rank, Normalisation) {
  const auto doc = raw_tsvector({{"cat", {1, 4, 7}}, {"dog", {2}}});  // length 4, 2 unique words
  const double s = rank(doc, "cat", false);
  EXPECT_NEAR(rank(doc, "cat", false, 32), s / (1 + s), 1e-12);
  EXPECT_NEAR(rank(doc, "cat", false, 4), s, 1e-12);
  EXPECT_NEAR(rank(doc, "cat", false, 1), s / (std::log(4.0) + 1), 1e-12);
  EXPECT_NEAR(rank(doc, "cat", false, 2 | 8), s / 4 / 2, 1e-12);
  EXPECT_NEAR(rank(doc, "cat", false, 16), s / (std::log(2.0) + 1), 1e-12);
  const auto bare = raw_tsvector({{"cat", {}}});
  // There are no positions to divide by, and the result must still be exactly 0 rather than NaN.
  EXPECT_EQ(rank(bare, "cat", false, 2), 0.0);
}

TEST(Rank, ArgumentRules) {
  const Value doc = *text_to_tsvector(FtsConfig::Simple, "cat", nullptr);
  const Value q = tsq("cat");
  // A null argument wins over a wrong type elsewhere in the list, as the second case shows with
  // its INTEGER in the query's place.
  struct C {
    std::vector<Value> args;
    bool cd;
    const char* want;
  } cases[] = {
      {{doc, q, Value::null()}, false, "Null"},
      {{Value::null(), Value::integer(1)}, false, "Null"},
      {{doc, q, Value::real(1.0)}, false, "error: type mismatch: expected INTEGER (norm), got REAL"},
      {{doc, q, doc, q, q}, true, "error: invalid value: ts_rank_cd requires 2 or 3 arguments"},
      {{doc}, false, "error: invalid value: ts_rank requires 2 or 3 arguments"},
      {{q, q}, false, "error: type mismatch: expected TSVECTOR, got TSQUERY"},
      {{doc, doc}, true, "error: type mismatch: expected TSQUERY, got TSVECTOR"},
      {{doc, q, Value::integer(0)}, true, "Real(0.1)"},
  };
  for (const auto& c : cases) EXPECT_EQ(show(eval_ts_rank(c.args, c.cd, nullptr)), c.want);
}

std::string headline(std::vector<Value> args) { return show(eval_ts_headline(args, nullptr)); }

TEST(Headline, MarksMatchingWords) {
  // With no configuration argument, "cats" still matches the stem "cat", and the output keeps the
  // original spelling.
  const Value english_cat = *text_to_tsquery(FtsConfig::English, "cat", nullptr);
  EXPECT_EQ(headline({Value::text("The cats sat"), english_cat}), "Text(\"The <b>cats</b> sat\")");
  const Value simple_cat = tsq("cat");
  EXPECT_EQ(headline({Value::text("simple"), Value::text("Cats, CAT; cat!"), simple_cat}),
            "Text(\"Cats, <b>CAT</b>; <b>cat</b>!\")");
  // The Simple query keeps "the", but the English headline treats it as a stop word in the text
  // and leaves it unmarked.
  const Value the = tsq("the & cat");
  EXPECT_EQ(headline({Value::text("english"), Value::text("the cat"), the}), "Text(\"the <b>cat</b>\")");
  EXPECT_EQ(headline({Value::text("simple"), Value::text("no cat here"), tsq("!cat")}),
            "Text(\"no cat here\")");
  EXPECT_EQ(headline({Value::text("simple"), Value::text("no cat here"), tsq("!!cat")}),
            "Text(\"no <b>cat</b> here\")");
  // A prefix query marks no longer words: "cats" stays plain.
  EXPECT_EQ(headline({Value::text("simple"), Value::text("cats"), tsq("cat:*")}), "Text(\"cats\")");
  EXPECT_EQ(headline({Value::text("simple"), Value::text("cat"), simple_cat, Value::integer(5)}),
            "Text(\"<b>cat</b>\")");
}

TEST(Headline, ArgumentRules) {
  const Value q = tsq("cat");
  struct C {
    std::vector<Value> args;
    const char* want;
  } cases[] = {
      {{Value::text("x")}, "error: invalid value: ts_headline requires 2 to 4 arguments"},
      {{Value::text("simple"), Value::text("cat"), q, Value::null()}, "Null"},
      {{Value::null(), Value::integer(1)}, "Null"},
      {{Value::integer(1), Value::text("cat"), q}, "error: type mismatch: expected TEXT (config), got INTEGER"},
      {{Value::text("french"), Value::text("cat"), q}, "error: unsupported: unknown text search configuration: french"},
      {{Value::integer(1), q}, "error: type mismatch: expected TEXT, got non-text"},
      {{Value::text("cat"), Value::text("cat")}, "error: type mismatch: expected TSQUERY, got non-tsquery"},
  };
  for (const auto& c : cases) EXPECT_EQ(headline(c.args), c.want);
}

}  // namespace
}  // namespace quorvel::sql::fts::testing
