// Recall through the engine on plaintext regions: checks, candidates,
// supersession, recency anchor, reranking, access log, profile and the
// statement's route through the ANN index.
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <cmath>
#include <chrono>
#include <cstring>
#include <future>
#include <limits>
#include <thread>

#include "mem/recall/plain_store.h"
#include "mem/recall/recall.h"
#include "mem/write/edge_list.h"
#include "mem/write/edges.h"
#include "sql/exec/scan/ann_topk.h"
#include "write_fixture.h"

namespace quorvel::mem::testing {
namespace {

class RecallDb : public WriteDb {
 protected:
  RecallQuery text_query(std::string text, std::uint64_t k = 10) {
    RecallQuery q;
    q.text = std::move(text);
    q.k = k;
    return q;
  }
  std::vector<std::int64_t> ids(RecallQuery q, std::string_view region = "plain") {
    auto hits = recall(*engine_, region, std::move(q));
    EXPECT_TRUE(hits) << error_text(hits);
    std::vector<std::int64_t> out;
    if (hits)
      for (const AtomHit& h : *hits) out.push_back(h.id);
    return out;
  }
  std::string recall_error(RecallQuery q, std::string_view region = "plain") {
    return error_text(recall(*engine_, region, std::move(q)));
  }
};

// The payload comes back as the stored JSONB renders as text (number forms,
// escapes, nesting and member order).
TEST_F(RecallDb, ReturnsTheNearestAtomsWithTheirFields) {
  NewAtom red_fox = atom("red fox");
  red_fox.payload = json(R"({"a":[1.50,-0,1E+2,12345678901234567890],"b":{"z":null,"y":true},"c":"tab\tq\"\u00e9"})");
  const auto fox = remember_ok("plain", red_fox);
  const auto whale = remember_ok("plain", atom("blue whale"));
  remember_ok("sealed", atom("red fox"));
  auto hits = recall(*engine_, "PLAIN", text_query("red fox", 1));
  ASSERT_TRUE(hits) << error_text(hits);
  ASSERT_EQ(hits->size(), 1u);
  const AtomHit& h = hits->front();
  EXPECT_EQ(h.id, fox);
  EXPECT_EQ(h.text, "red fox");
  EXPECT_EQ(h.kind, "note");
  ASSERT_TRUE(h.relevance && h.distance);
  EXPECT_NEAR(*h.distance, 0.0f, 1e-6f);
  EXPECT_FALSE(h.graph_depth);
  auto stored = conn().query(fmt::format("SELECT CAST(payload AS TEXT) FROM {} WHERE id = {}", handle("plain").atom_table, fox));
  ASSERT_TRUE(stored && stored->rows.size() == 1);
  EXPECT_EQ(compact_json(h.payload), compact_json(json(stored->rows.row(0)[0].as_text())));
  EXPECT_EQ(ids(text_query("blue whale")).front(), whale);
}

TEST_F(RecallDb, RequestChecks) {
  remember_ok("plain", atom("a"));
  RecallQuery nan_weights;
  nan_weights.k = 0;
  nan_weights.weights.keyword = std::nanf("");
  EXPECT_TRUE(ids(nan_weights).empty());  // k 0 checks nothing else
  EXPECT_EQ(recall_error(nan_weights, "nowhere"), "region 'nowhere' not found (call create_region first)");

  RecallQuery q = text_query("a");
  q.weights.recency = std::numeric_limits<float>::infinity();
  EXPECT_EQ(recall_error(q), "recall fusion weight 'recency' must be finite");
  q.weights = {1e38f, 1e38f, 1e38f, 1e38f};
  EXPECT_EQ(recall_error(q), "recall fusion weights exceed the finite score range");
  q.weights = {-1, 2, 0, 0};
  EXPECT_EQ(ids(q).size(), 1u);
  EXPECT_EQ(recall_error(RecallQuery{}), "recall requires either text or embedding");
  RecallQuery short_vec;
  short_vec.embedding = Embedding(3, 1.0f);
  EXPECT_EQ(recall_error(short_vec),
            "region 'plain' exists with dim 8, embedder has dim 3 (3 is the length of the embedding given by the "
            "caller, not the embedder's dimension: the region takes vectors of 8)");
  RecallQuery inf_vec;
  inf_vec.embedding = Embedding(8, 1.0f);
  (*inf_vec.embedding)[5] = std::numeric_limits<float>::infinity();
  EXPECT_EQ(recall_error(inf_vec), "query embedding for region 'plain' has a non-finite component at index 5");
  EXPECT_TRUE(ids(text_query("a"), "sealed").empty());  // an encrypted region without atoms
}

TEST_F(RecallDb, AllZeroWeightsGiveIdOrderAndEmbeddingWinsOverText) {
  for (const char* t : {"one", "two", "three", "four"}) remember_ok("plain", atom(t));
  RecallQuery q = text_query("three", 3);
  q.weights = {0, 0, 0, 0};
  EXPECT_EQ(ids(q), (std::vector<std::int64_t>{1, 2, 3}));
  // The vector comes from the embedding; the text only feeds keywords.
  RecallQuery both = text_query("zzz");
  both.embedding = Embedding(8, 0.0f);
  auto v = MockEmbedder(8, RegionMetric::Cosine).embed(std::vector<std::string_view>{"four"});
  both.embedding = v->front();
  both.weights = {1, 0, 0, 0};
  EXPECT_EQ(ids(both).front(), 4);
}

TEST_F(RecallDb, SupersededAtomsHideOnlyBehindALiveSuperseder) {
  const auto old_fact = remember_ok("plain", atom("sky is green"));
  const auto new_fact = remember_ok("plain", atom("sky is blue"));
  ASSERT_TRUE(link(*engine_, "plain", new_fact, old_fact, 1.0f, EdgeKind::Supersedes, nullptr));
  EXPECT_EQ(ids(text_query("sky")), std::vector<std::int64_t>{new_fact});
  RecallQuery all = text_query("sky");
  all.include_superseded = true;
  EXPECT_EQ(ids(all).size(), 2u);
  ok(fmt::format("UPDATE memory_atoms_d8_cosine SET expires_at = CAST('2001-01-01 00:00:00' AS TIMESTAMP) WHERE id = {}",
                 new_fact));
  EXPECT_EQ(ids(text_query("sky")), std::vector<std::int64_t>{old_fact});
}

TEST_F(RecallDb, AsOfMovesRecencyOnly) {
  const std::int64_t now = now_micros();
  const std::int64_t day = 86'400'000'000;
  NewAtom older = atom("alpha");
  older.created_at = now - 60 * day;
  NewAtom newer = atom("beta");
  newer.created_at = now - day;
  NewAtom fading = atom("gamma");
  fading.created_at = now - 90 * day;
  const auto a = remember_ok("plain", older), b = remember_ok("plain", newer);
  const auto c = remember_ok("plain", fading);
  const sql::Value expiry[2] = {sql::Value::timestamp(now - 2 * day), sql::Value::integer(c)};
  ASSERT_TRUE(conn().execute("UPDATE memory_atoms_d8_cosine SET expires_at = $1 WHERE id = $2", expiry));
  RecallQuery q = text_query("x");
  q.weights = {0, 0, 1, 0};
  EXPECT_EQ(ids(q), (std::vector<std::int64_t>{b, a}));
  // Anchored before both: both score 1 and the id decides; the atom that
  // expired after the anchor stays out.
  q.as_of_micros = now - 100 * day;
  EXPECT_EQ(ids(q), (std::vector<std::int64_t>{a, b}));
}

TEST_F(RecallDb, RerankerSettingDrivesRanking) {
  const auto a = remember_ok("plain", atom("apple pie"));
  const auto b = remember_ok("plain", atom("apple apple apple tart"));
  set_reranker(*engine_, std::make_shared<MockReranker>(), RerankStrategy::Replace, 20.0f);
  auto hits = recall(*engine_, "plain", text_query("apple"));
  ASSERT_TRUE(hits) << error_text(hits);
  ASSERT_EQ(hits->size(), 2u);
  EXPECT_EQ((*hits)[0].id, b);
  EXPECT_EQ(*(*hits)[0].relevance, 3.0f);
  EXPECT_EQ(*(*hits)[1].relevance, 1.0f);
  set_reranker(*engine_, std::make_shared<MockReranker>(), RerankStrategy::Rrf, 20.0f);
  hits = recall(*engine_, "plain", text_query("apple"));
  ASSERT_TRUE(hits);
  EXPECT_LE(*(*hits)[0].relevance, 0.1f);
  // An invalid constant fails even an embedding-only recall.
  set_reranker(*engine_, std::make_shared<MockReranker>(), RerankStrategy::Rrf, 1e-39f);
  RecallQuery by_vector;
  by_vector.embedding = Embedding(8, 1.0f);
  EXPECT_EQ(recall_error(by_vector), "reranker RRF constant exceeds the finite score range for 2 contributing rankings");
  clear_reranker(*engine_);
  EXPECT_EQ(ids(text_query("apple")).size(), 2u);
  (void)a;
}

TEST_F(RecallDb, AccessLogCountsReturnedAtoms) {
  const auto a = remember_ok("plain", atom("kiwi"));
  const std::int64_t region_id = handle("plain").region_id;
  ASSERT_EQ(ids(text_query("kiwi")).size(), 1u);
  std::int64_t first = 0;
  {
    std::lock_guard lock(engine_->access_tallies_mutex());
    const AccessTally& t = engine_->access_tallies()[region_id][a];
    EXPECT_EQ(t.count, 1u);
    first = t.last_access_micros;
  }
  ASSERT_EQ(ids(text_query("kiwi")).size(), 1u);
  std::lock_guard lock(engine_->access_tallies_mutex());
  const AccessTally& t = engine_->access_tallies()[region_id][a];
  EXPECT_EQ(t.count, 2u);
  EXPECT_GE(t.last_access_micros, first);
}

TEST_F(RecallDb, AccessRecordingOffLeavesTheLogAndAnEmptyListStillMakesTheRegionMap) {
  const std::int64_t region_id = handle("plain").region_id;
  auto none = record_recall_access(*engine_, region_id, {}, true, nullptr);
  ASSERT_TRUE(none);
  std::lock_guard lock(engine_->access_tallies_mutex());
  EXPECT_TRUE(engine_->access_tallies().contains(region_id));
}

TEST_F(RecallDb, CancelWhileRowsDecodeLeavesTheRegionUnpinned) {
  remember_ok("plain", atom("a b"));
  const RegionHandle h = handle("plain");
  auto st = build_candidate_statement(h, text_query("a"), Embedding(8, 1.0f), now_micros(), {});
  ASSERT_TRUE(st);
  core::CancelToken token;
  token.cancel();
  auto r = query_recall_candidates(*engine_, "plain", h, st->sql, st->params, &token);
  EXPECT_EQ(error_text(r), "the operation was cancelled");
  EXPECT_FALSE(core_->is_region_pinned(h.region_id));
}

// A pool of several hundred rows decodes as row-by-row decoding does: under
// a read budget that runs out part-way, or whose per-item limit a row passes,
// and with a row that fails to decode further on, the same error and the
// same budget left; without a budget the bad row's own error.
TEST_F(RecallDb, LargePoolsDecodeAndChargeAsRowByRow) {
  std::vector<std::int64_t> ids;
  for (int i = 0; i < 700; ++i) ids.push_back(remember_ok("plain", atom(std::string(1 + i % 37, 'a' + i % 26))));
  const RegionHandle h = handle("plain");
  auto st = build_candidate_statement(h, text_query("a"), Embedding(8, 1.0f), now_micros(), {});
  ASSERT_TRUE(st);
  ASSERT_TRUE(conn().execute(fmt::format("UPDATE {} SET score = 1e39 WHERE id = {}", h.atom_table, ids[650])));
  struct Outcome {
    std::string error;
    std::uint64_t left = 0;
  };
  auto row_by_row = [&](std::uint64_t budget, std::uint64_t per_item) {
    auto b = std::make_shared<core::ReadBudget>(budget, per_item);
    ReadBudgetStackScope scope(ReadStack::Scan, b);
    auto rows = conn().query(st->sql, st->params);
    EXPECT_TRUE(rows);
    Outcome out;
    for (std::size_t i = 0; rows && i < rows->rows.size() && out.error.empty(); ++i)
      if (auto c = decode_recall_candidate_row(rows->rows[i]); !c) out.error = error_text(c);
    out.left = b->remaining();
    return out;
  };
  auto pooled = [&](std::uint64_t budget, std::uint64_t per_item) {
    auto b = std::make_shared<core::ReadBudget>(budget, per_item);
    ReadBudgetStackScope scope(ReadStack::Scan, b);
    Outcome out{error_text(query_recall_candidates(*engine_, "plain", h, st->sql, st->params, nullptr)), 0};
    out.left = b->remaining();
    return out;
  };
  constexpr std::uint64_t kAll = std::uint64_t{1} << 40;
  // (remaining, per-item limit), with rows costing 25 to 61 bytes: the
  // remainder runs out part-way; a row passes the per-item limit part-way;
  // the remainder runs out with a limit that fits one or two rows; nothing
  // runs out; the first row passes the limit.
  const std::pair<std::uint64_t, std::uint64_t> budgets[] = {
      {4000, 4000}, {9001, 9001}, {kAll, 60}, {6000, 70}, {kAll, 100}, {kAll, kAll}, {kAll, 24}};
  for (const auto& [budget, per_item] : budgets) {
    SCOPED_TRACE(fmt::format("{} {}", budget, per_item));
    const Outcome a = row_by_row(budget, per_item), b = pooled(budget, per_item);
    EXPECT_FALSE(a.error.empty());
    EXPECT_EQ(b.error, a.error);
    EXPECT_EQ(b.left, a.left);
  }
  EXPECT_EQ(pooled(kAll, kAll).error.find("stored number is outside the finite f32 range"), 0u);
  EXPECT_EQ(pooled(4000, 4000).error.find("memory read limit exceeded"), 0u);
  EXPECT_EQ(pooled(kAll, 60).error.find("memory read limit exceeded"), 0u);
}

TEST_F(RecallDb, ProfileListsEdgesAmongHits) {
  const auto a = remember_ok("plain", atom("cause"));
  const auto b = remember_ok("plain", atom("effect"));
  ASSERT_TRUE(link(*engine_, "plain", a, b, 1.0f, EdgeKind::Causes, nullptr));
  auto p = profile(*engine_, "plain", text_query("cause effect"), 500);
  ASSERT_TRUE(p) << error_text(p);
  EXPECT_EQ(p->atoms.size(), 2u);
  ASSERT_EQ(p->edges.size(), 1u);
  EXPECT_FALSE(p->edges_truncated);
  auto none = profile(*engine_, "plain", text_query("cause effect"), 0);
  ASSERT_TRUE(none);
  EXPECT_TRUE(none->edges.empty());
  EXPECT_TRUE(none->edges_truncated);
  EXPECT_EQ(error_text(profile(*engine_, "plain", text_query("x"), std::numeric_limits<std::uint64_t>::max())),
            "profile edge limit out of range");
}

// Counts the statements the ANN top-k operator answered.
std::atomic<int> g_ann_served{0};
sql::AnnTopkHooks g_ann_saved;
sql::SqlResult<std::optional<sql::QueryResult>> counting_ann_topk(sql::StatementContext& ctx, const sql::SelectStmt& stmt,
                                                             const sql::TableSchema& table,
                                                             const sql::AnnTopKPlan& plan) {
  auto r = g_ann_saved.try_ann_topk(ctx, stmt, table, plan);
  if (r && *r) ++g_ann_served;
  return r;
}

// Rows straight into a region's atom table, ids from 1000001 (clear of the
// id sequence), vectors from the id.
void insert_rows(sql::Connection& conn, const RegionHandle& h, int count) {
  ASSERT_TRUE(conn.execute("BEGIN"));
  std::vector<float> v(h.dim);
  for (int i = 1; i <= count; ++i) {
    for (std::size_t d = 0; d < v.size(); ++d) v[d] = static_cast<float>((i * 2654435761u >> (d * 3)) % 97) + 1.0f;
    const sql::Value params[4] = {sql::Value::integer(1'000'000 + i), sql::Value::integer(h.region_id), sql::Value::vector(v),
                                  sql::Value::text(fmt::format("w{}", i % 50))};
    auto r = conn.execute(fmt::format("INSERT INTO {} (id, region_id, kind, embedding, payload, text_content, "
                                      "created_at, accessed_at) VALUES ($1, $2, 'note', $3, CAST('{{}}' AS JSONB), $4, "
                                      "CURRENT_TIMESTAMP, CURRENT_TIMESTAMP)",
                                      h.atom_table),
                          params);
    ASSERT_TRUE(r) << r.error().text();
  }
  ASSERT_TRUE(conn.execute("COMMIT"));
}

TEST_F(RecallDb, CandidateStatementIsPlannedThroughTheAnnIndex) {
  const RegionHandle h = handle("plain");
  insert_rows(conn(), h, 100'000);
  RecallQuery q = text_query("w7", 10);
  q.kinds = {"note"};
  const std::int64_t superseded[] = {5, 6};
  auto st = build_candidate_statement(h, q, Embedding(8, 1.0f), now_micros(), superseded);
  ASSERT_TRUE(st);
  // EXPLAIN needs the parameter values; without them it refuses the statement.
  auto explained = conn().query("EXPLAIN " + st->sql, st->params);
  ASSERT_TRUE(explained) << explained.error().text();
  std::string plan;
  for (const auto row : explained->rows) plan += std::string(row[0].as_text()) + "\n";
  EXPECT_NE(plan.find("ANN TOP-K"), std::string::npos) << plan;
}

TEST_F(RecallDb, RecallIsAnsweredByTheAnnOperator) {
  ASSERT_TRUE(engine_->create_region("small", mock(4)));
  const RegionHandle h = handle("small");
  insert_rows(conn(), h, 3000);
  const auto superseder = remember_ok("small", atom("w7 new"));
  const auto superseded = remember_ok("small", atom("w7 old"));
  ASSERT_TRUE(link(*engine_, "small", superseder, superseded, 1.0f, EdgeKind::Supersedes, nullptr));
  g_ann_served = 0;
  g_ann_saved = sql::ann_topk_hooks();
  ASSERT_NE(g_ann_saved.try_ann_topk, nullptr);
  sql::set_ann_topk_hooks({&counting_ann_topk});
  auto hits = recall(*engine_, "small", text_query("w7", 5000));
  sql::set_ann_topk_hooks(g_ann_saved);
  ASSERT_TRUE(hits) << error_text(hits);
  EXPECT_EQ(hits->size(), 3001u);  // every atom but the superseded one
  EXPECT_EQ(g_ann_served.load(), 1);
}

// Writes while the store fills (held by the fill hook after the fill has
// read the rows): an append above the index, the agent remembering what its
// recall found, leaves the index as it was, so the fill fills and the store
// answers at once with the atom appended among its hits, with no fill after
// it. A deletion of an indexed row retires the index: the fill gives up, the
// next recall runs the statement and starts another, and the store filled
// then never gives the deleted atom back.
TEST_F(RecallDb, StoreFillsThroughAppendsAndRefillsAfterAnIndexChange) {
  const RegionHandle h = handle("plain");
  std::vector<NewAtom> atoms;
  for (int i = 0; i < 300; ++i) atoms.push_back(atom(fmt::format("memo {}", i)));
  auto batch = remember_batch(*engine_, "plain", atoms);
  ASSERT_TRUE(batch) << error_text(batch);
  RecallQuery by_text = text_query("memo 7", 1);
  by_text.weights = {0, 1, 0, 0};
  auto wait_until = [](auto&& done) {
    for (int i = 0; i < 6000 && !done(); ++i) std::this_thread::sleep_for(std::chrono::milliseconds(10));
  };
  for (const bool append : {true, false}) {
    SCOPED_TRACE(append ? "append" : "deletion");
    std::promise<void> reached, go;
    std::atomic<int> calls{0};
    set_plain_store_fill_hook([&] {
      if (calls++ > 0) return;
      reached.set_value();
      go.get_future().wait();
    });
    // A deleted row retires the index the store mirrors (if any): the
    // statement answers on a new index and starts the fill the hook holds.
    ok("DELETE FROM " + h.atom_table + " WHERE id = " + std::to_string((*batch)[append ? 0 : 1]));
    const std::uint64_t fills = plain_store_fills();
    RecallQuery q = by_text;
    ASSERT_FALSE(ids(q).empty());
    const bool held = reached.get_future().wait_for(std::chrono::seconds(60)) == std::future_status::ready;
    std::int64_t written = 0;
    if (held) {
      if (append) written = remember_ok("plain", atom("written during the fill"));
      else ok("DELETE FROM " + h.atom_table + " WHERE id = " + std::to_string((*batch)[9]));
    }
    go.set_value();
    wait_until([&] { return !plain_store_filling(h); });
    set_plain_store_fill_hook({});
    ASSERT_TRUE(held) << "no fill started";
    ASSERT_FALSE(plain_store_filling(h));
    ASSERT_EQ(plain_store_fills(), fills + 1);
    EXPECT_EQ(plain_store_ready(h), append);
    if (append) {
      const std::uint64_t before = plain_store_pools();
      q.text = "written during the fill";
      EXPECT_EQ(ids(q), std::vector<std::int64_t>{written});
      EXPECT_EQ(plain_store_pools(), before + 1);
      EXPECT_EQ(plain_store_fills(), fills + 1);
      continue;
    }
    EXPECT_FALSE(ids(by_text).empty());  // the statement again, on a new index
    ASSERT_EQ(plain_store_fills(), fills + 2) << "no fill started after the one that gave up";
    wait_until([&] { return plain_store_ready(h); });
    ASSERT_TRUE(plain_store_ready(h));
    const std::uint64_t before = plain_store_pools();
    q.text = "memo 9";
    q.k = 300;
    const std::vector<std::int64_t> found = ids(q);
    EXPECT_EQ(plain_store_pools(), before + 1);
    EXPECT_EQ(std::count(found.begin(), found.end(), (*batch)[9]), 0);
    EXPECT_EQ(found.size(), 298u);  // the atoms less the three deleted, with the one written
  }
}

// A row whose vector the index cannot hold keeps the statement: the fill
// finds it and gives up, and no other fill starts while that index is
// cached, writes or not; once the row is gone, the next index is mirrored.
TEST_F(RecallDb, StoreStartsNoFillForAnIndexItCannotMirror) {
  const RegionHandle h = handle("plain");
  std::vector<NewAtom> atoms;
  for (int i = 0; i < 300; ++i) atoms.push_back(atom(fmt::format("memo {}", i)));
  ASSERT_TRUE(remember_batch(*engine_, "plain", atoms));
  std::vector<float> huge(h.dim, 1.0f);
  huge[3] = 1e30f;  // beyond what the index holds, not beyond the column
  const sql::Value params[2] = {sql::Value::integer(h.region_id), sql::Value::vector(huge)};
  ASSERT_TRUE(conn().execute(fmt::format("INSERT INTO {} (id, region_id, kind, embedding, payload, text_content, "
                                         "created_at, accessed_at) VALUES (5000000, $1, 'note', $2, CAST('{{}}' AS "
                                         "JSONB), 'huge', CURRENT_TIMESTAMP, CURRENT_TIMESTAMP)",
                                         h.atom_table),
                             params));
  auto settle = [&] {
    for (int i = 0; i < 6000 && plain_store_filling(h); ++i) std::this_thread::sleep_for(std::chrono::milliseconds(10));
  };
  const std::uint64_t fills = plain_store_fills();
  EXPECT_FALSE(ids(text_query("memo 7")).empty());
  settle();
  EXPECT_EQ(plain_store_fills(), fills + 1);
  EXPECT_FALSE(plain_store_ready(h));
  remember_ok("plain", atom("memo appended"));
  EXPECT_FALSE(ids(text_query("memo 7")).empty());
  settle();
  EXPECT_EQ(plain_store_fills(), fills + 1);
  ok("DELETE FROM " + h.atom_table + " WHERE id = 5000000");
  EXPECT_FALSE(ids(text_query("memo 7")).empty());
  for (int i = 0; i < 6000 && !plain_store_ready(h); ++i) std::this_thread::sleep_for(std::chrono::milliseconds(10));
  EXPECT_EQ(plain_store_fills(), fills + 2);
  EXPECT_TRUE(plain_store_ready(h));
}

// Every field of the hits, floats by their bits.
std::string hit_digest(const std::vector<AtomHit>& hits) {
  auto bits = [](std::optional<float> f) {
    if (!f) return std::string("-");
    std::uint32_t b = 0;
    std::memcpy(&b, &*f, 4);
    return fmt::format("{:08x}", b);
  };
  std::string out;
  for (const AtomHit& h : hits)
    out += fmt::format("{} {} {} {} {} {} {} {} {} {} {}\n", h.id, h.kind, h.text, compact_json(h.payload),
                       bits(h.importance), bits(h.confidence), h.created_at, h.expires_at.value_or(-1), h.immutable,
                       bits(h.relevance), bits(h.distance));
  return out;
}

// A spread of vectors with repeats (equal distances), negative parts and
// zero vectors.
std::vector<float> spread_vector(std::uint64_t i, std::size_t dim) {
  std::vector<float> v(dim);
  if (i % 53 == 7) return v;
  std::uint64_t x = i * 0x9E3779B97F4A7C15ull + 12345;
  for (float& e : v) {
    x ^= x >> 29;
    x *= 0xBF58476D1CE4E5B9ull;
    e = static_cast<float>(static_cast<int>(x >> 58) - 24) / 8.0f;
  }
  if (i % 31 == 5) v = spread_vector(i - 1, dim);
  return v;
}

// The region's in-memory store answers exactly as the candidate statement:
// the same hits, fields, scores, distances and order, at a fixed anchor, for
// kinds filters, supersession, expiry, pools larger than the region, zero
// vectors (recalled without a distance), atoms written after the index and,
// under cosine, a pool whose cut falls among rows whose distances tie in f32
// but not in double (the statement keeps the nearer in double).
TEST_F(RecallDb, StoreAnswersAsTheCandidateStatement) {
  const std::string words[] = {"red", "fox", "blue", "whale", "night", "river", "stone", "light"};
  for (RegionMetric metric : {RegionMetric::Cosine, RegionMetric::L2, RegionMetric::Inner}) {
    const std::string region = fmt::format("store{}", static_cast<int>(metric));
    ASSERT_TRUE(engine_->create_region(region, mock(16, metric)));
    // Some atoms expire at one instant during the test. Each recall judges
    // expiry by its own clock, so a statement recall before that instant and
    // a store recall after it have different pools (BM25's statistics and the
    // score ranges move with them): a pair of recalls that straddles it is
    // repeated.
    const std::int64_t expiry = now_micros() + 1'000'000;
    auto add = [&](std::uint64_t from, std::uint64_t count) {
      std::vector<NewAtom> atoms;
      for (std::uint64_t i = from; i < from + count; ++i) {
        NewAtom a = atom(fmt::format("{} {} {}", words[i % 8], words[(i / 8) % 8], words[(i * 7) % 8]),
                         i % 3 == 0 ? "fact" : "note");
        a.embedding = spread_vector(i, 16);
        a.payload = json(fmt::format(R"({{"n":{},"s":"x{}"}})", i, i % 5));
        a.score = static_cast<float>(i % 10) / 10.0f;
        a.created_at = 1'700'000'000'000'000 + static_cast<std::int64_t>(i) * 3'600'000'000;
        if (i % 41 == 9) a.expires_at = expiry;
        atoms.push_back(std::move(a));
      }
      auto ids = remember_batch(*engine_, region, atoms);
      EXPECT_TRUE(ids) << error_text(ids);
      return ids.value_or(std::vector<std::int64_t>{});
    };
    const std::vector<std::int64_t> first = add(0, 700);
    ASSERT_EQ(first.size(), 700u);
    // Copies of `near_a`, then copies of a vector close to it scaled by
    // factors in [0.5, 2), all nearer to `near_a` than the other atoms and
    // enough of them that the pool of 4096 ends among the scaled copies.
    const std::vector<float> near_a = spread_vector(7000, 16);
    if (metric == RegionMetric::Cosine) {
      constexpr int kCopies = 3000, kScaled = 1400;
      std::vector<float> b = near_a;
      b[0] += 0.25f;
      std::vector<NewAtom> atoms;
      for (int j = 0; j < kScaled; ++j) {
        NewAtom a = atom(fmt::format("{} {} {}", words[j % 8], words[(j / 8) % 8], words[(j / 64) % 8]));
        const float f = 0.5f + 1.5f * static_cast<float>((j * 7919) % kScaled) / kScaled;
        a.embedding = b;
        for (float& e : *a.embedding) e *= f;
        atoms.push_back(std::move(a));
      }
      for (int j = 0; j < kCopies; ++j) {
        NewAtom a = atom("blue whale");
        a.embedding = near_a;
        atoms.push_back(std::move(a));
      }
      ASSERT_TRUE(remember_batch(*engine_, region, atoms));
    }
    ASSERT_TRUE(link(*engine_, region, first[10], first[11], 1.0f, EdgeKind::Supersedes, nullptr));
    auto compare_all = [&](std::string_view when) {
      for (std::uint64_t q = 0; q < 8; ++q) {
        RecallQuery query;
        query.text = fmt::format("{} {}", words[q % 6], words[q % 6 + 2]);
        query.embedding = spread_vector(q == 5 ? 6 : 5000 + q, 16);
        query.k = q == 3 ? 2000 : 10;
        if (q == 2) query.kinds = {"fact", "absent"};
        if (q == 4) query.include_superseded = true;
        // The scaled copies at the pool's cut: which of them it keeps moves
        // the keyword statistics, and with keyword weights alone the hits
        // are the pool's scaled copies that name the words.
        if (q >= 6) {
          query.embedding = near_a;
          query.k = 50;
        }
        if (q == 7) query.weights = {0, 1, 0, 0};
        query.as_of_micros = 1'700'000'000'000'000 + 300 * 3'600'000'000ll;
        MemResult<std::vector<AtomHit>> by_statement, by_store;
        for (bool again = true; again;) {
          const std::int64_t start = now_micros();
          set_plain_store_enabled(false);
          by_statement = recall(*engine_, region, query);
          set_plain_store_enabled(true);
          ASSERT_TRUE(by_statement) << error_text(by_statement);
          // A recall with the store on and not yet filled runs the statement and starts the fill.
          if (!plain_store_ready(handle(region))) {
            ASSERT_TRUE(recall(*engine_, region, query));
          }
          for (int i = 0; i < 6000 && !plain_store_ready(handle(region)); ++i)
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
          const std::uint64_t before = plain_store_pools();
          by_store = recall(*engine_, region, query);
          ASSERT_TRUE(by_store) << error_text(by_store);
          EXPECT_EQ(plain_store_pools(), before + 1) << when << " query " << q;
          again = start <= expiry && expiry <= now_micros();
        }
        EXPECT_EQ(hit_digest(*by_store), hit_digest(*by_statement)) << when << " query " << q << " metric "
                                                                    << static_cast<int>(metric);
        EXPECT_FALSE(by_store->empty());
      }
    };
    const std::uint64_t computed = plain_store_computed_distances();
    compare_all("built");
    // Under cosine most exact distances come from the index's vectors (the
    // rest are read), and the answers above are still the statement's.
    if (metric == RegionMetric::Cosine) { EXPECT_GT(plain_store_computed_distances(), computed); }
    add(700, 40);  // above the index: the store reads them from the table
    // The store holds the expiring atoms as live; by now they have expired.
    while (now_micros() <= expiry) std::this_thread::sleep_for(std::chrono::milliseconds(10));
    compare_all("appended");
    // A zero-vector atom whose text the query names is recalled, without a distance.
    RecallQuery q;
    q.text = fmt::format("{} {} {}", words[7 % 8], words[0], words[49 % 8]);
    q.embedding = spread_vector(5001, 16);
    q.weights = {0, 1, 0, 0};
    q.k = 5;
    auto hits = recall(*engine_, region, q);
    ASSERT_TRUE(hits) << error_text(hits);
    if (metric == RegionMetric::Cosine) {
      bool found = false;
      for (const AtomHit& h : *hits)
        if (h.id == first[7]) found = !h.distance.has_value();
      EXPECT_TRUE(found) << hit_digest(*hits);
    }
  }
}

}  // namespace
}  // namespace quorvel::mem::testing
