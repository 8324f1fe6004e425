// MemError and EmbedError texts and conversions; the mock embedder's vectors
// and the mock reranker's scores.
#include <gtest/gtest.h>

#include <string>
#include <string_view>
#include <vector>

#include "core/cancel.h"
#include "mem/core/decode.h"
#include "mem/core/embedder.h"
#include "mem/core/error.h"

namespace quorvel::mem {
namespace {

TEST(MemErrorText, EveryVariantRendersItsFixedText) {
  struct Case {
    MemError error;
    MemError::Kind kind;
    std::string text;
  };
  // The kind is coarser than the factory used. interrupted() reports Database with a cancellation
  // text, and the two dimension errors share one kind while only the region form adds advice on
  // what to do.
  const Case cases[] = {
      {MemError::sql(sql::SqlError::table_not_found("t")), MemError::Kind::Sql,
       sql::SqlError::table_not_found("t").text()},
      {MemError::embedding(EmbedError::interrupted()), MemError::Kind::Embedding, "embedding operation interrupted"},
      {MemError::embedding(EmbedError::backend("model gone")), MemError::Kind::Embedding,
       "embedding backend error: model gone"},
      {MemError::database(core::DbError::region_keys_disabled()), MemError::Kind::Database,
       "per-region cryptographic erasure is not enabled for this database"},
      {MemError::interrupted(), MemError::Kind::Database, "the operation was cancelled"},
      {MemError::region_forgotten("notes"), MemError::Kind::RegionForgotten,
       "region 'notes' has been forgotten: its content key was cryptographically erased"},
      {MemError::region_not_found("notes"), MemError::Kind::RegionNotFound,
       "region 'notes' not found (call create_region first)"},
      {MemError::region_not_attached("notes"), MemError::Kind::RegionNotAttached,
       "region 'notes' exists but is not attached to an embedder in this engine (call attach_existing_region "
       "first)"},
      {MemError::link_cycle(7, 7), MemError::Kind::LinkCycle, "link 7->7 would create a cycle"},
      {MemError::atom_not_live(12, "notes"), MemError::Kind::AtomNotLive, "atom 12 is not live in region 'notes'"},
      {MemError::atom_not_mutable(12, "notes"), MemError::Kind::AtomNotMutable,
       "atom 12 is not live and mutable in region 'notes'"},
      {MemError::idempotency_conflict(9), MemError::Kind::IdempotencyConflict,
       "idempotency key is already bound to atom 9 with a different request"},
      {MemError::dimension_mismatch("notes", 384, 768), MemError::Kind::DimensionMismatch,
       "region 'notes' exists with dim 384, embedder has dim 768"},
      {MemError::region_dimension_mismatch("notes", 384, 768), MemError::Kind::DimensionMismatch,
       "region 'notes' exists with dim 384, embedder has dim 768; use an embedder of dim 384 for it, or call "
       "reembed_region to recompute its vectors at dim 768"},
      {MemError::metric_mismatch("notes", "cosine", "l2"), MemError::Kind::MetricMismatch,
       "region 'notes' exists with metric cosine, embedder has l2"},
      {MemError::model_mismatch("notes", "m1", "m2"), MemError::Kind::ModelMismatch,
       "region 'notes' exists for model 'm1', requested 'm2'; if its vectors really came from 'm2' and only the "
       "label is wrong, call reclassify_region, and if they came from 'm1' and you want 'm2', call reembed_region"},
      {MemError::read_limit_exceeded(10, 8, 100), MemError::Kind::ReadLimitExceeded,
       "memory read limit exceeded: item is 10 bytes, per-item limit is 8 bytes, 100 bytes remain"},
      {MemError::work_limit_exceeded("graph expansion", 64), MemError::Kind::WorkLimitExceeded,
       "graph expansion exceeds the work limit of 64"},
      {MemError::invalid(""), MemError::Kind::Invalid, ""},
      {MemError::invalid("bad row"), MemError::Kind::Invalid, "bad row"},
  };
  // The texts are compared whole, so any change of wording, even in the advice, has to be made
  // here as well.
  for (const Case& c : cases) {
    EXPECT_EQ(c.error.kind(), c.kind) << c.text;
    EXPECT_EQ(c.error.text(), c.text);
  }
  // Pins the position of two variants. Adding or moving one ahead of them shifts these numbers.
  EXPECT_EQ(MemError::region_not_found("x").variant_index(), 5);
  EXPECT_EQ(MemError::invalid("x").variant_index(), 16);
}

TEST(MemErrorConversion, ReadBudgetExcessThroughSqlBecomesReadLimit) {
  // The arguments are item size, per-item limit and bytes remaining. The text shows 30, 20 and 5
  // in that order, and read_limit_field counts from zero, so field 0 is 30 and field 2 is 5.
  const MemError budget = MemError::from_sql(sql::SqlError::storage(core::DbError::read_budget_exceeded(30, 20, 5)));
  ASSERT_EQ(budget.kind(), MemError::Kind::ReadLimitExceeded);
  EXPECT_EQ(budget.text(), "memory read limit exceeded: item is 30 bytes, per-item limit is 20 bytes, 5 bytes remain");
  EXPECT_EQ(budget.read_limit_field(0), 30u);
  EXPECT_EQ(budget.read_limit_field(2), 5u);

  // Any other storage failure inside SQL stays Sql, with the SQL text.
  const sql::SqlError io = sql::SqlError::storage(core::DbError::table_not_found("x"));
  const MemError other = MemError::from_sql(io);
  ASSERT_EQ(other.kind(), MemError::Kind::Sql);
  EXPECT_EQ(other.text(), io.text());

  // The same storage error converts differently by route: from_read_budget gives
  // ReadLimitExceeded, as from_sql does, while from_db keeps it as Database. Code that tests for
  // the limit kind depends on which conversion was used.
  EXPECT_EQ(MemError::from_read_budget(core::DbError::read_budget_exceeded(3, 2, 1)).kind(),
            MemError::Kind::ReadLimitExceeded);
  EXPECT_EQ(MemError::from_db(core::DbError::read_budget_exceeded(3, 2, 1)).kind(), MemError::Kind::Database);
}

TEST(MemErrorConversion, InterruptedEmbeddingCallIsTheOperationsCancellation) {
  // from_embed_call turns an interruption into the engine's own cancellation, whereas
  // MemError::embedding keeps it as an Embedding error with the embedder's text.
  const MemError stopped = MemError::from_embed_call(EmbedError::interrupted());
  EXPECT_TRUE(stopped.is_interrupted());
  EXPECT_EQ(stopped.text(), "the operation was cancelled");
  const MemError failed = MemError::from_embed_call(EmbedError::backend("boom"));
  EXPECT_EQ(failed.kind(), MemError::Kind::Embedding);
  EXPECT_EQ(failed.text(), "embedding backend error: boom");
}

// A failure is recorded and an empty vector returned, so the test goes on without reading a
// missing result. Callers that index into the vectors must check the size first.
std::vector<Embedding> embed(const Embedder& e, std::vector<std::string_view> texts) {
  auto r = e.embed(texts);
  EXPECT_TRUE(r) << r.error().text();
  return r ? *r : std::vector<Embedding>{};
}

TEST(MockEmbedder, HashedBagOfWords) {
  // With 10 dimensions a word's slot is simply the last decimal digit of its hash, which makes the
  // expected positions easy to check.
  const MockEmbedder e(10, RegionMetric::Cosine);
  EXPECT_EQ(e.model_id(), "mock-fnv1a-bow-v1");
  EXPECT_EQ(e.dim(), 10u);
  EXPECT_EQ(e.metric(), RegionMetric::Cosine);
  const Embedding zeros(10, 0.0f);
  // FNV-1a-64: "hello" -> ...bd0b (1 mod 10), "world" -> ...8af3 (5), "a" -> ...ec8c (6).
  Embedding hello_world = zeros;
  hello_world[1] = 1.0f;
  hello_world[5] = 1.0f;
  Embedding a_twice = zeros;
  // Each occurrence of a word adds 1 to its slot, so "a a" gives 2. The vector is not scaled to
  // unit length, even for the cosine metric.
  a_twice[6] = 2.0f;
  const auto out = embed(e, {"", " \t\n", "hello world", "a a", "hello\xC2\xA0world", "hello\xE3\x80\x80world"});
  ASSERT_EQ(out.size(), 6u);
  // Text without words still gives a vector of full length, filled with zeros.
  EXPECT_EQ(out[0], zeros);
  EXPECT_EQ(out[1], zeros);
  EXPECT_EQ(out[2], hello_world);
  EXPECT_EQ(out[3], a_twice);
  EXPECT_EQ(out[4], hello_world);  // no-break space splits
  EXPECT_EQ(out[5], hello_world);  // ideographic space splits
  // Underscores, hyphens, case and punctuation make other words.
  const auto joined = embed(e, {"hello_world", "hello-world", "Hello", "hello,"});
  for (const Embedding& v : joined) EXPECT_NE(v, hello_world);

  std::vector<std::string_view> texts{"hello world", "a a"};
  // Queries go through the same hashing as stored texts, so equal text gives equal vectors on both
  // sides.
  auto q = e.embed_queries(texts);
  ASSERT_TRUE(q);
  EXPECT_EQ(*q, embed(e, {"hello world", "a a"}));
  EXPECT_TRUE(embed(e, {}).empty());
}

TEST(MockEmbedder, TrippedTokenGivesNoVectors) {
  const MockEmbedder e(8, RegionMetric::L2);
  core::CancelToken token;
  // Cancelled before either call, so no vector may be returned, not even a partial list.
  token.cancel();
  std::vector<std::string_view> one{"word"};
  auto r = e.embed_with_cancel(one, &token);
  ASSERT_FALSE(r);
  EXPECT_TRUE(r.error().is_interrupted());
  // There is nothing to embed here, yet the call fails: the token takes precedence over the
  // shortcut for empty input.
  auto none = e.embed_queries_with_cancel({}, &token);
  ASSERT_FALSE(none);
  EXPECT_EQ(none.error().text(), "embedding operation interrupted");
}

TEST(MockReranker, CountsPassageWordsFoundInTheQuery) {
  const MockReranker r;
  EXPECT_EQ(r.model_id(), "mock-reranker");
  std::vector<std::string_view> passages{"the red red fox", "blue", "", "Fox"};
  auto scores = r.rerank("red fox", passages);
  ASSERT_TRUE(scores);
  // The first passage scores red, red and fox: repeats count each time, and "the" is not in the
  // query. "Fox" scores 0 because case matters. There is one score per passage, in the order
  // given, including the empty one.
  EXPECT_EQ(*scores, (std::vector<float>{3.0f, 0.0f, 0.0f, 0.0f}));
  // A blank query contains no words, so no passage can match; that is a result of zeros, not an
  // error.
  auto empty_query = r.rerank(" ", passages);
  ASSERT_TRUE(empty_query);
  EXPECT_EQ(*empty_query, (std::vector<float>{0.0f, 0.0f, 0.0f, 0.0f}));
  core::CancelToken token;
  token.cancel();
  // As with the embedder, a cancelled token is reported even when there are no passages to score.
  auto stopped = r.rerank_with_cancel("red", {}, &token);
  ASSERT_FALSE(stopped);
  EXPECT_TRUE(stopped.error().is_interrupted());
}

}  // namespace
}  // namespace quorvel::mem
