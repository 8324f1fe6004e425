// Fusion of the four recall signals, BM25 over the candidate pool and
// reranking, on candidates built in memory.
#include <fmt/format.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <functional>
#include <limits>
#include <string>
#include <vector>

#include "mem/recall/bm25.h"
#include "sql/fts/tokenizer.h"
#include "mem/recall/fusion.h"
#include "mem/core/read_limits.h"
#include "mem/core/recall_types.h"
#include "seal_fixture.h"

namespace quorvel::mem {
namespace {

using testing::error_text;

constexpr std::int64_t kAnchor = 1'700'000'000'000'000;
constexpr std::int64_t kDay = 86'400'000'000;

struct Cand {
  std::int64_t id;
  std::optional<float> distance;
  std::int64_t created_at = kAnchor;
  float importance = 0.0f;
  float keyword = 0.0f;
  std::string text = {};
};

std::vector<RecallCandidate> pool(const std::vector<Cand>& spec) {
  std::vector<RecallCandidate> out;
  for (const Cand& s : spec) {
    RecallCandidate c;
    c.id = s.id;
    c.kind = "note";
    c.text = s.text;
    c.distance = s.distance;
    c.created_at = s.created_at;
    c.importance = s.importance;
    c.keyword_score = s.keyword;
    out.push_back(std::move(c));
  }
  return out;
}

std::vector<std::int64_t> ids_of(const std::vector<ProtectedHit>& hits) {
  std::vector<std::int64_t> ids;
  for (const ProtectedHit& h : hits) ids.push_back(h.hit().id);
  return ids;
}

TEST(Fusion, RankingCases) {
  struct Case {
    const char* name;
    std::vector<Cand> cands;
    FusionWeights weights;
    std::uint64_t k;
    std::vector<std::int64_t> ids;
    std::vector<float> relevance;  // empty: not checked
  };
  const std::int64_t month = 30 * kDay;
  const std::vector<Case> cases = {
      {"distances 0.2 and 0.4 give 1 and 0", {{2, 0.4f}, {1, 0.2f}}, {1, 0, 0, 0}, 10, {1, 2}, {1.0f, 0.0f}},
      {"recency halves in 30 days and is 1 at or after the anchor",
       {{1, {}, kAnchor - month}, {2, {}, kAnchor}, {3, {}, kAnchor + kDay}},
       {0, 0, 1, 0},
       10,
       {2, 3, 1},
       {1.0f, 1.0f, 0.5f}},
      {"all-zero weights give id order", {{3, 0.1f}, {1, 0.9f}, {2, 0.5f}}, {0, 0, 0, 0}, 2, {1, 2}, {0.0f, 0.0f}},
      {"importance normalised over the pool", {{1, {}, kAnchor, 0.5f}, {2, {}, kAnchor, 1.0f}}, {0, 0, 0, 1}, 10,
       {2, 1}, {1.0f, 0.0f}},
      {"keyword divided by the pool's best", {{1, {}, kAnchor, 0, 1.0f}, {2, {}, kAnchor, 0, 4.0f}}, {0, 1, 0, 0}, 10,
       {2, 1}, {1.0f, 0.25f}},
      {"all keyword scores 0 give 0", {{2, {}, kAnchor, 0, 0}, {1, {}, kAnchor, 0, 0}}, {0, 5, 0, 0}, 10, {1, 2},
       {0.0f, 0.0f}},
      {"equal relevance, semantic weight positive: a distance first", {{1, {}}, {2, 0.3f}}, {0.5f, 0, 0, 0}, 10, {2, 1},
       {}},
      {"equal relevance, semantic weight 0: the id decides", {{1, {}}, {2, 0.3f}}, {0, 0, 0, 0}, 10, {1, 2}, {}},
      {"no distances: semantic 0, the id decides", {{5, {}}, {4, {}}}, {1, 0, 0, 0}, 10, {4, 5}, {0.0f, 0.0f}},
      {"negative weights rank low signals first", {{1, 0.2f}, {2, 0.4f}}, {-1, 2, 0, 0}, 10, {2, 1}, {0.0f, -1.0f}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const auto hits = fuse_and_rank(pool(c.cands), c.weights, kAnchor, c.k);
    EXPECT_EQ(ids_of(hits), c.ids);
    for (std::size_t i = 0; i < c.relevance.size() && i < hits.size(); ++i) {
      ASSERT_TRUE(hits[i].hit().relevance);
      EXPECT_NEAR(*hits[i].hit().relevance, c.relevance[i], 1e-6f);
      EXPECT_FALSE(hits[i].hit().graph_depth);
    }
  }
}

// The first k hits are the first k of the whole pool's ranking, for a pool
// of many equal scores (ties by distance presence, then id, ids unsorted).
TEST(Fusion, FirstKAreTheFullRankingsFirstK) {
  std::vector<Cand> cands;
  for (std::int64_t i = 0; i < 300; ++i) {
    const std::int64_t id = (i * 7919) % 1009;
    std::optional<float> d;
    if (i % 5 != 0) d = static_cast<float>(i % 4) * 0.25f;
    cands.push_back({id, d, kAnchor - (i % 3) * kDay, static_cast<float>(i % 2)});
  }
  for (const FusionWeights& w : {FusionWeights{1, 0, 0, 0}, FusionWeights{0.5f, 0, 0.2f, 0.3f}, FusionWeights{0, 0, 0, 0}}) {
    const std::vector<std::int64_t> all = ids_of(fuse_and_rank(pool(cands), w, kAnchor, cands.size()));
    ASSERT_EQ(all.size(), cands.size());
    for (std::uint64_t k : {1u, 7u, 150u, 299u, 300u, 500u}) {
      SCOPED_TRACE(k);
      const std::vector<std::int64_t> first = ids_of(fuse_and_rank(pool(cands), w, kAnchor, k));
      EXPECT_EQ(first, std::vector<std::int64_t>(all.begin(), all.begin() + std::min<std::size_t>(k, all.size())));
    }
  }
}

TEST(Fusion, SignalsStayFiniteWhenRangesOverflowF32) {
  const float big = std::numeric_limits<float>::max();
  auto scores = fuse_scores(pool({{1, -big, kAnchor, -big}, {2, big, kAnchor, big}}), {1, 0, 0, 1}, kAnchor);
  ASSERT_EQ(scores.size(), 2u);
  EXPECT_FLOAT_EQ(scores[0], 1.0f);  // nearest, least important
  EXPECT_FLOAT_EQ(scores[1], 1.0f);  // farthest, most important
}

TEST(Fusion, RankPositions) {
  const std::vector<float> scores = {0.5f, 0.9f, 0.5f};
  EXPECT_EQ(rank_positions(scores), (std::vector<std::uint64_t>{1, 0, 2}));
  const std::vector<float> nan = {std::nanf(""), 1.0f, 0.5f};
  EXPECT_EQ(rank_positions(nan).size(), 3u);
  EXPECT_TRUE(rank_positions({}).empty());
}

// ---------------------------------------------------------------------------
// BM25

std::vector<std::string> terms_of(std::optional<std::string> text) {
  auto t = keyword_query_terms(text);
  EXPECT_TRUE(t) << error_text(t);
  return t ? std::vector<std::string>(t->terms().begin(), t->terms().end()) : std::vector<std::string>{};
}

TEST(Bm25, QueryTerms) {
  EXPECT_TRUE(terms_of(std::nullopt).empty());
  EXPECT_TRUE(terms_of(" ,.;!? -- ").empty());
  EXPECT_EQ(terms_of("Cat cat CAT"), (std::vector<std::string>{"cat"}));
  EXPECT_EQ(terms_of("the 2024 report, the end"), (std::vector<std::string>{"2024", "end", "report", "the"}));
  // Full lower-casing: a final capital sigma becomes the final small sigma.
  EXPECT_EQ(terms_of("ΟΔΟΣ"), (std::vector<std::string>{"οδος"}));
  EXPECT_EQ(terms_of("ab a"), (std::vector<std::string>{"a", "ab"}));
}

// Plain ASCII texts take a shortcut past the word-break iterator; around
// every ASCII character, alone, doubled or between letters and digits, their
// words must be the iterator's.
TEST(Bm25, AsciiWordsMatchTheUnicodeSegmenter) {
  auto segmented = [](const std::string& text) {
    auto spans = sql::fts::split_words(text, nullptr);
    EXPECT_TRUE(spans);
    std::vector<std::string> words;
    for (const sql::fts::WordSpan& w : *spans) {
      std::string word = text.substr(w.offset, w.length);
      for (char& c : word)
        if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
      words.push_back(word);
    }
    std::sort(words.begin(), words.end());
    words.erase(std::unique(words.begin(), words.end()), words.end());
    return words;
  };
  const char* contexts[] = {"ab{}cd", "12{}34", "ab{}34", "12{}cd", "{}ab", "ab{}", "a{}{}b", "1{}{}2", "{} x{}y {}"};
  for (int c = 1; c < 128; ++c) {
    for (const char* context : contexts) {
      std::string text;
      for (const char* p = context; *p; ++p) {
        if (p[0] == '{' && p[1] == '}') {
          text += static_cast<char>(c);
          ++p;
        } else {
          text += *p;
        }
      }
      EXPECT_EQ(terms_of(text), segmented(text)) << "character " << c << " in " << context;
    }
  }
}

std::vector<float> bm25(const std::vector<std::string>& texts, const std::string& query) {
  std::vector<Cand> spec;
  for (std::size_t i = 0; i < texts.size(); ++i) spec.push_back({static_cast<std::int64_t>(i + 1), {}, 0, 0, 0, texts[i]});
  auto cands = pool(spec);
  auto terms = keyword_query_terms(query);
  EXPECT_TRUE(terms);
  EXPECT_TRUE(score_keywords_bm25(cands, *terms, nullptr));
  std::vector<float> out;
  for (const RecallCandidate& c : cands) out.push_back(c.keyword_score);
  return out;
}

TEST(Bm25, Scores) {
  // One candidate, one matching word: idf ln(4/3) times 2.2 / 2.2.
  EXPECT_NEAR(bm25({"cat"}, "cat")[0], std::log(4.0f / 3.0f), 1e-6f);
  EXPECT_NEAR(bm25({"cat"}, "cat")[0], 0.2877f, 1e-4f);
  EXPECT_EQ(bm25({"cats"}, "cat")[0], 0.0f);
  EXPECT_GT(bm25({"In 2024 we met"}, "2024")[0], 0.0f);
  EXPECT_EQ(bm25({"Fox"}, "FOX"), bm25({"fox"}, "fox"));
  // A word whose lower case is longer than itself still meets its term (the
  // 2-byte capital I with dot becomes 3 bytes), beside words of other lengths.
  EXPECT_EQ(bm25({"\u0130STANBUL and a cat"}, "\u0130stanbul"), bm25({"\u0130stanbul and a cat"}, "\u0130stanbul"));
  EXPECT_GT(bm25({"\u0130STANBUL and a cat"}, "\u0130stanbul")[0], 0.0f);
  EXPECT_EQ(bm25({"a cat sat on the mat", "cat"}, "cat at"), bm25({"A CAT sat on the mat", "Cat"}, "cat at"));
  // Repeating a query word changes nothing; an empty text scores 0 but counts in N.
  EXPECT_EQ(bm25({"cat", ""}, "cat cat"), bm25({"cat", ""}, "cat"));
  const auto with_empty = bm25({"cat", ""}, "cat");
  EXPECT_EQ(with_empty[1], 0.0f);
  EXPECT_GT(with_empty[0], bm25({"cat"}, "cat")[0]);  // rarer in a larger pool
  // A term in every candidate keeps a positive idf.
  for (float s : bm25({"cat", "cat dog"}, "cat")) EXPECT_GT(s, 0.0f);
  // All texts empty: nothing matches, avgdl stays 1.
  for (float s : bm25({"", ""}, "cat")) EXPECT_EQ(s, 0.0f);
  // No terms leave the scores as they were.
  auto cands = pool({{1, {}, 0, 0, 7.0f, "cat"}});
  ASSERT_TRUE(score_keywords_bm25(cands, QueryTerms{}, nullptr));
  EXPECT_EQ(cands[0].keyword_score, 7.0f);
}

// ASCII words meet a term of their length by a byte compare when few terms
// share that length and by a hash lookup when many do; both must count the
// same words. A term's part of a score depends on the term alone, so a query
// of ten terms of one length (looked up) scores each text as the sum of the
// ten one-term queries (compared).
TEST(Bm25, ComparedAndLookedUpTermsCountTheSameWords) {
  const std::vector<std::string> texts = {"Cat DOG eel fox", "cats dog dog GNU", "hen Ant ant ant bee", "owl", "",
                                          "caTé cat"};
  const std::vector<std::string> words = {"ant", "bee", "cat", "dog", "eel", "fox", "gnu", "hen", "owl", "yak"};
  std::string query;
  for (const std::string& w : words) query += w + " ";
  const std::vector<float> all = bm25(texts, query);
  std::vector<float> sum(texts.size(), 0.0f);
  for (const std::string& w : words) {
    const std::vector<float> one = bm25(texts, w);
    for (std::size_t i = 0; i < texts.size(); ++i) sum[i] += one[i];
  }
  for (std::size_t i = 0; i < texts.size(); ++i) EXPECT_NEAR(all[i], sum[i], 1e-5f) << texts[i];
  EXPECT_GT(all[0], 0.0f);
  EXPECT_EQ(all[4], 0.0f);
}

// A large pool is counted in slices on the pool threads; a text's score must
// not depend on where it stands in the pool, slice boundaries included, and
// a tripped token still stops the scoring.
TEST(Bm25, LargePoolScoresATextWhereverItStands) {
  std::vector<std::string> texts;
  for (int i = 0; i < 700; ++i)
    texts.push_back(fmt::format("w{} Cat {} dog{}", i % 11, i % 3 == 0 ? "cat" : "bird", i % 5 == 0 ? " DOG" : ""));
  const std::vector<float> scores = bm25(texts, "cat dog");
  std::vector<std::string> rotated(texts.begin() + 300, texts.end());
  rotated.insert(rotated.end(), texts.begin(), texts.begin() + 300);
  const std::vector<float> moved = bm25(rotated, "cat dog");
  for (std::size_t i = 0; i < texts.size(); ++i)
    ASSERT_EQ(moved[(i + texts.size() - 300) % texts.size()], scores[i]) << texts[i];
  EXPECT_GT(scores[0], scores[1]);  // two cats and a dog beat one cat
  core::CancelToken token;
  token.cancel();
  std::vector<Cand> spec;
  for (std::size_t i = 0; i < texts.size(); ++i) spec.push_back({static_cast<std::int64_t>(i + 1), {}, 0, 0, 0, texts[i]});
  auto cands = pool(spec);
  auto terms = keyword_query_terms(std::string("cat"));
  ASSERT_TRUE(terms);
  EXPECT_EQ(error_text(score_keywords_bm25(cands, *terms, &token)), "the operation was cancelled");
}

TEST(Bm25, CancelledScoringFails) {
  core::CancelToken token;
  token.cancel();
  auto cands = pool({{1, {}, 0, 0, 0, "cat"}});
  auto terms = keyword_query_terms(std::string("cat"));
  ASSERT_TRUE(terms);
  EXPECT_EQ(error_text(score_keywords_bm25(cands, *terms, &token)), "the operation was cancelled");
}

// ---------------------------------------------------------------------------
// Reranking

// Scores passages from a table, records what it was sent.
class TableReranker final : public Reranker {
 public:
  explicit TableReranker(std::function<std::vector<float>(std::span<const std::string_view>)> f) : f_(std::move(f)) {}
  std::string model_id() const override { return "table"; }
  EmbedResult<std::vector<float>> rerank_with_cancel(std::string_view query, std::span<const std::string_view> passages,
                                                     const core::CancelToken*) const override {
    last_query = std::string(query);
    passages_seen = passages.size();
    return f_(passages);
  }
  mutable std::string last_query;
  mutable std::size_t passages_seen = 0;

 private:
  std::function<std::vector<float>(std::span<const std::string_view>)> f_;
};

// The passage's text read as a number.
std::vector<float> text_scores(std::span<const std::string_view> passages) {
  std::vector<float> s;
  for (std::string_view p : passages) s.push_back(std::stof(std::string(p)));
  return s;
}

TEST(Rerank, RrfCombinesBothRankings) {
  TableReranker r(text_scores);
  // Fused order by distance: 1, 2, 3. Reranker order: 1, 3, 2.
  auto hits = rerank_candidates(r, pool({{1, 0.1f, kAnchor, 0, 0, "9"}, {2, 0.2f, kAnchor, 0, 0, "1"},
                                         {3, 0.3f, kAnchor, 0, 0, "5"}}),
                                {1, 0, 0, 0}, kAnchor, {RerankStrategy::Rrf, 20.0f, "q", 10, nullptr});
  ASSERT_TRUE(hits) << hits.error().text();
  // 2 and 3 swap places between the rankings: equal relevance, id order.
  EXPECT_EQ(ids_of(*hits), (std::vector<std::int64_t>{1, 2, 3}));
  EXPECT_EQ(*(*hits)[0].hit().relevance, 0.1f);
  EXPECT_EQ(*(*hits)[1].hit().relevance, 1.0f / 21.0f + 1.0f / 22.0f);
  EXPECT_EQ(*(*hits)[2].hit().relevance, *(*hits)[1].hit().relevance);
  EXPECT_EQ(r.last_query, "q");

  // First by fusion, second by the reranker.
  auto second = rerank_candidates(r, pool({{1, 0.1f, kAnchor, 0, 0, "5"}, {2, 0.2f, kAnchor, 0, 0, "9"},
                                           {3, 0.3f, kAnchor, 0, 0, "1"}}),
                                  {1, 0, 0, 0}, kAnchor, {RerankStrategy::Rrf, 20.0f, "q", 10, nullptr});
  ASSERT_TRUE(second);
  EXPECT_EQ(ids_of(*second), (std::vector<std::int64_t>{1, 2, 3}));
  EXPECT_EQ(*(*second)[0].hit().relevance, 1.0f / 20.0f + 1.0f / 21.0f);
  EXPECT_EQ(*(*second)[2].hit().relevance, 2.0f / 22.0f);
}

TEST(Rerank, ReplaceUsesTheRerankerScoreAndEqualScoresGoByRankThenId) {
  TableReranker r(text_scores);
  auto hits = rerank_candidates(r, pool({{1, 0.1f, kAnchor, 0, 0, "1"}, {2, 0.2f, kAnchor, 0, 0, "3"},
                                         {3, 0.3f, kAnchor, 0, 0, "1"}}),
                                {1, 0, 0, 0}, kAnchor, {RerankStrategy::Replace, 20.0f, "", 2, nullptr});
  ASSERT_TRUE(hits);
  EXPECT_EQ(ids_of(*hits), (std::vector<std::int64_t>{2, 1}));
  EXPECT_EQ(*(*hits)[0].hit().relevance, 3.0f);
  EXPECT_EQ(r.last_query, "");  // an empty query text is still sent

  // Two equal reranker scores: the earlier candidate ranks better.
  TableReranker flat([](auto p) { return std::vector<float>(p.size(), 1.0f); });
  auto rrf = rerank_candidates(flat, pool({{2, 0.1f}, {1, 0.2f}}), {1, 0, 0, 0}, kAnchor,
                               {RerankStrategy::Rrf, 20.0f, "q", 10, nullptr});
  ASSERT_TRUE(rrf);
  EXPECT_EQ(ids_of(*rrf), (std::vector<std::int64_t>{2, 1}));
}

TEST(Rerank, LargePoolSendsTheBest256Passages) {
  std::vector<Cand> spec;
  for (int i = 1; i <= 300; ++i) spec.push_back({i, static_cast<float>(i), kAnchor, 0, 0, std::to_string(i)});
  TableReranker r(text_scores);
  auto hits = rerank_candidates(r, pool(spec), {1, 0, 0, 0}, kAnchor, {RerankStrategy::Replace, 20.0f, "q", 500, nullptr});
  ASSERT_TRUE(hits);
  EXPECT_EQ(r.passages_seen, 256u);
  ASSERT_EQ(hits->size(), 256u);
  // The 256 nearest were kept; the reranker puts the largest text first.
  EXPECT_EQ(hits->front().hit().id, 256);
  EXPECT_EQ(hits->back().hit().id, 1);
}

TEST(Rerank, BadScoresAreRefused) {
  TableReranker short_list([](auto) { return std::vector<float>{1, 2, 3}; });
  auto four = [] { return pool({{1, 0.1f}, {2, 0.2f}, {3, 0.3f}, {4, 0.4f}}); };
  const RerankRequest req{RerankStrategy::Rrf, 20.0f, "q", 10, nullptr};
  auto r1 = rerank_candidates(short_list, four(), {}, kAnchor, req);
  ASSERT_FALSE(r1);
  EXPECT_EQ(r1.error().text(), "embedding backend error: reranker returned 3 scores for 4 passages");
  TableReranker nan([](auto) { return std::vector<float>{1, 2, std::nanf(""), 4}; });
  auto r2 = rerank_candidates(nan, four(), {}, kAnchor, req);
  ASSERT_FALSE(r2);
  EXPECT_EQ(r2.error().text(), "embedding backend error: reranker returned a non-finite score for passage 2");
  TableReranker never([](auto) -> std::vector<float> { ADD_FAILURE(); return {}; });
  auto r3 = rerank_candidates(never, {}, {}, kAnchor, req);
  ASSERT_TRUE(r3);
  EXPECT_TRUE(r3->empty());
}

TEST(Rerank, RrfConstantCheck) {
  EXPECT_TRUE(check_rrf_constant(RerankStrategy::Rrf, 20.0f));
  EXPECT_TRUE(check_rrf_constant(RerankStrategy::Replace, std::nanf("")));
  EXPECT_EQ(error_text(check_rrf_constant(RerankStrategy::Rrf, 0.0f)),
            "reranker RRF constant must be finite and greater than zero");
  EXPECT_EQ(error_text(check_rrf_constant(RerankStrategy::Rrf, std::numeric_limits<float>::infinity())),
            "reranker RRF constant must be finite and greater than zero");
  EXPECT_EQ(error_text(check_rrf_constant(RerankStrategy::Rrf, 1e-39f)),
            "reranker RRF constant exceeds the finite score range for 2 contributing rankings");
  EXPECT_TRUE(check_rrf_constant(RerankStrategy::Rrf, 1e-38f));
}

// ---------------------------------------------------------------------------
// Records

TEST(RecallRecords, ApplyContextAndFilters) {
  RecallQuery q;
  q.kinds = {"a"};
  q.text = "t";
  q.payload_filter = sql::JsonValue::boolean(true);
  RecallContext none;
  none.weights = {1, 2, 3, 4};
  RecallQuery kept = RecallQuery::apply_context(none, q);
  EXPECT_EQ(kept.kinds, std::vector<std::string>{"a"});
  EXPECT_EQ(kept.weights.recency, 3.0f);
  EXPECT_TRUE(kept.payload_filter);
  const RecallContext narrative = RecallContext::narrative_default();
  RecallQuery replaced = RecallQuery::apply_context(narrative, q);
  EXPECT_EQ(replaced.kinds, (std::vector<std::string>{"evidence", "fact", "reflection"}));
  EXPECT_EQ(replaced.weights.recency, 0.0f);
  EXPECT_EQ(replaced.text, "t");
  RecallQuery filtered = std::move(q).with_payload_filter(sql::JsonValue::string("x"));
  EXPECT_EQ(filtered.payload_filter->kind(), sql::JsonValue::String);
}

TEST(RecallRecords, IntoAtomHitsChargesAllOrNothing) {
  auto budget = std::make_shared<core::ReadBudget>(1000, 50);
  ReadBudgetStackScope scope(ReadStack::Result, budget);
  std::vector<ProtectedHit> hits;
  for (std::string text : {std::string("short"), std::string(100, 'x'), std::string("tail")}) {
    AtomHit h;
    h.kind = "k";
    h.text = text;
    hits.emplace_back(std::move(h));
  }
  auto r = ProtectedHit::into_atom_hits(std::move(hits));
  ASSERT_FALSE(r);
  EXPECT_TRUE(r.error().is(MemError::Kind::ReadLimitExceeded));
  EXPECT_LT(budget->remaining(), 1000u);  // the first hit stays charged
}

}  // namespace
}  // namespace quorvel::mem
