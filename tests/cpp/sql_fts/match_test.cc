/*
 * Runs queries against TSVECTOR documents made by hand, so that positions and weights are known
 * exactly. match() parses a query under the Simple configuration and evaluates it, folding both
 * kinds of failure into one string for the tables. The later tests go below it, to position lists
 * taken from decoded entries, and compare sorting and cover density scores with and without a
 * cancellation token.
 */
#include <gtest/gtest.h>

#include <algorithm>

#include "fts_test_util.h"
#include "sql/fts/functions.h"
#include "sql/fts/match.h"
#include "sql/fts/query.h"

namespace quorvel::sql::fts::testing {
namespace {

std::string match(const std::vector<std::uint8_t>& doc, std::string_view query) {
  auto q = text_to_tsquery(FtsConfig::Simple, query, nullptr);
  if (!q) return "error: " + q.error().text();
  auto r = match_tsquery(doc, q->as_bytes(), nullptr);
  if (!r) return "error: " + r.error().text();
  return *r ? "true" : "false";
}

TEST(Match, OperatorsPrefixesWeightsAndPhrases) {
  const auto doc = raw_tsvector({{"cat", {2}}, {"run", {4}}});
  const auto weighted = raw_tsvector({{"cat", {A(3)}}});
  // Without positions the lexeme still passes a weight filter such as cat:B, but it can't take
  // part in a phrase.
  const auto bare = raw_tsvector({{"cat", {}}});
  const auto birds1 = raw_tsvector({{"big", {1}}, {"bird", {2}}});
  const auto birds2 = raw_tsvector({{"big", {1}}, {"bird", {3}}});
  // A phrase stands at the position of its last lexeme. In (a <-> b) <-> c the left side is at 2
  // and c at 3, a match; in a <-> (b <-> c) the right side is at 3, two away from a, so it fails.
  const auto abc = raw_tsvector({{"a", {1}}, {"b", {2}}, {"c", {3}}});
  // The prefix foo:* gathers foo at 3 and food at 5, so bar at 4 follows the first. With :*B
  // neither is left, as foo has weight A and food none.
  const auto foods = raw_tsvector({{"bar", {4}}, {"foo", {A(3)}}, {"food", {5}}});
  const auto empty = raw_tsvector({});
  struct C {
    const std::vector<std::uint8_t>* doc;
    const char* query;
    const char* want;
  } cases[] = {
      {&doc, "cat & !dog", "true"},
      {&doc, "dog | run", "true"},
      {&doc, "!cat", "false"},
      {&doc, "ca:*", "true"},
      {&doc, "cat:*", "true"},
      {&doc, "cats:*", "false"},
      {&weighted, "cat:A", "true"},
      {&weighted, "cat:AB", "true"},
      {&weighted, "cat:B", "false"},
      {&weighted, "ca:*B", "false"},
      {&bare, "cat:B", "true"},
      {&bare, "cat <-> cat", "false"},
      {&birds1, "big <-> bird", "true"},
      {&birds2, "big <-> bird", "false"},
      {&birds2, "big <2> bird", "true"},
      {&abc, "(a <-> b) <-> c", "true"},
      {&abc, "a <-> (b <-> c)", "false"},
      {&abc, "a <2> c", "true"},
      {&foods, "foo:* <-> bar", "true"},
      {&foods, "foo:*B <-> bar", "false"},
      {&empty, "!x", "true"},
      {&empty, "x", "false"},
      {&doc, "a <-> (b | c)", "error: unsupported: tsquery: AND/OR/NOT inside phrase operator not supported"},
      {&doc, "x & (a <-> (b | c))", "false"},
      {&doc, "cat | (a <-> (!b))", "true"},
  };
  // The unsupported phrase fails only when it is evaluated: a false left side of & or a true left
  // side of | skips it.
  for (const auto& c : cases) EXPECT_EQ(match(*c.doc, c.query), c.want) << c.query;
}

TEST(Match, OverflowedDocumentsRefuseOnlyPhrases) {
  // The flags value 1 marks overflowed positions. The words stand at 1 and 2, so without it the
  // phrase would match.
  const auto doc = raw_tsvector({{"cat", {1}}, {"dog", {2}}}, 1);
  EXPECT_EQ(match(doc, "cat <-> dog"), "error: unsupported: tsvector position overflow; phrase queries unreliable");
  EXPECT_EQ(match(doc, "cat & dog"), "true");
}

TEST(Match, PositionListsAndErrors) {
  const auto doc = raw_tsvector({{"ca", {B(7)}}, {"cat", {A(3), 9}}, {"cats", {3, 7}}, {"dog", {1}}});
  auto entries = decode_tsvector_entries(doc);
  ASSERT_TRUE(entries);
  EXPECT_EQ(lexeme_positions(entries->entries, "cat", 0, false), (PositionList{A(3), 9}));
  // The prefix merges ca, cat and cats, sorted by position and then weight; 3 and 7 occur twice
  // because their weights differ.
  EXPECT_EQ(lexeme_positions(entries->entries, "ca", 0, true), (PositionList{3, A(3), 7, B(7), 9}));
  // Mask 8 | 1 keeps weight A and unweighted words and so drops B(7); mask 0 filters nothing.
  EXPECT_EQ(lexeme_positions(entries->entries, "ca", 8 | 1, true), (PositionList{3, A(3), 7, 9}));
  EXPECT_EQ(lexeme_positions(entries->entries, "cow", 0, false), PositionList{});
  EXPECT_TRUE(phrase_pair_matches(PositionList{1, 5}, PositionList{A(7)}, 2));
  EXPECT_FALSE(phrase_pair_matches(PositionList{1, 5}, PositionList{6}, 2));

  auto q = text_to_tsquery(FtsConfig::Simple, "a", nullptr);
  EXPECT_EQ(match_tsquery(std::vector<std::uint8_t>{0, 0}, q->as_bytes(), nullptr).error().text(),
            "invalid value: truncated tsvector header");
  EXPECT_EQ(match_tsquery(doc, std::vector<std::uint8_t>{7}, nullptr).error().text(),
            "invalid value: unknown tsquery tag: 7");
  core::CancelToken flag;
  flag.cancel();
  EXPECT_TRUE(match_tsquery(doc, q->as_bytes(), &flag).error().is_interrupted());
}

// Prefix lookups and cover density sort merged position lists; past 1024
// positions the sort runs in merged runs when a flag is given. A live flag
// must give the order and the score of the unflagged sort.
TEST(Match, LongPrefixListsSortAlikeWithAndWithoutAFlag) {
  std::vector<RawEntry> entries;
  PositionList want;
  for (const char* stem : {"w", "x"}) {
    for (std::uint16_t i = 0; i < 10; ++i) {
      RawEntry e{std::string(stem) + static_cast<char>('a' + i), {}};
      // Each stem gets 10 * 200 = 2000 words, well over 1024. Lexemes 0 and 7 both use positions
      // 1, 8, 15 and so on, with weights 0 and 3.
      for (std::uint16_t k = 0; k < 200; ++k) {
        // Lexemes i and i + 7 share positions; the weight breaks the tie.
        const auto word = static_cast<std::uint16_t>(((i % 4) << 14) | (1 + k * 7 + i % 7));
        e.positions.push_back(word);
        if (stem[0] == 'w') want.push_back(word);
      }
      entries.push_back(std::move(e));
    }
  }
  // The weight sits above the position in the stored word, so the key swaps them; raw words would
  // sort by weight first.
  auto key = [](std::uint16_t w) { return (static_cast<std::uint32_t>(position_of(w)) << 2) | weight_of(w); };
  std::sort(want.begin(), want.end(), [&](std::uint16_t a, std::uint16_t b) { return key(a) < key(b); });
  want.erase(std::unique(want.begin(), want.end()), want.end());

  const auto doc = raw_tsvector(entries);
  auto decoded = decode_tsvector_entries(doc);
  ASSERT_TRUE(decoded);
  core::CancelToken live;
  InterruptCheck check(&live);
  EXPECT_EQ(lexeme_positions(decoded->entries, "w", 0, true), want);
  auto flagged = lexeme_positions_interruptible(decoded->entries, "w", 0, true, check);
  ASSERT_TRUE(flagged);
  EXPECT_EQ(*flagged, want);

  auto q = text_to_tsquery(FtsConfig::Simple, "w:* & x:*", nullptr);
  auto plain = ts_rank_cd_score(doc, q->as_bytes(), 0, nullptr);
  auto with_flag = ts_rank_cd_score(doc, q->as_bytes(), 0, &live);
  ASSERT_TRUE(plain && with_flag);
  EXPECT_GT(*plain, 0.0);
  EXPECT_EQ(*plain, *with_flag);
  live.cancel();
  EXPECT_TRUE(ts_rank_cd_score(doc, q->as_bytes(), 0, &live).error().is_interrupted());
}

}  // namespace
}  // namespace quorvel::sql::fts::testing
