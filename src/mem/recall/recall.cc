/*
 * Answers a recall: turns a query's text or embedding into a pool of candidate atoms, scores and
 * ranks them, and returns the hits, with the edges between them when a profile is asked for.
 * recall_core drives it: after its checks and the query vector, the pool comes from the sealed
 * read, the region's plain store or the candidate statement, then passes through fusion or the
 * reranker, optional MMR and optional graph expansion. The statement's column order and the row
 * decoder must agree. The reranker slot and the access tallies live in the engine, each used under
 * its own mutex.
 */
#include "mem/recall/recall.h"

#include <cmath>
#include <limits>
#include <mutex>
#include <shared_mutex>
#include <unordered_set>

#include <fmt/format.h>
#include <tbb/blocked_range.h>
#include <tbb/parallel_for.h>

#include "ann/build_timer.h"
#include "mem/core/atom_ids.h"
#include "mem/core/decode.h"
#include "mem/core/live_atoms.h"
#include "mem/core/new_atom.h"
#include "mem/core/read_limits.h"
#include "mem/core/region_read.h"
#include "mem/core/statement.h"
#include "mem/recall/bm25.h"
#include "mem/recall/expand.h"
#include "mem/recall/fusion.h"
#include "mem/recall/mmr.h"
#include "mem/recall/plain_store.h"
#include "mem/recall/sealed_recall.h"
#include "mem/write/edge_list.h"
#include "sql/session/connection.h"

namespace quorvel::mem {

namespace {

// Floor of the candidate pool: for any k up to 1024, four times k is no more than this, so small
// recalls still rank over 4096 rows.
constexpr std::uint64_t kMinCandidatePool = 4096;

// The operator goes both into the selected distance and into the ORDER BY, so the order and the
// reported distance follow one metric. A value outside the enum falls to cosine.
std::string_view distance_operator(RegionMetric m) noexcept {
  switch (m) {
    case RegionMetric::L2:
      return "<->";
    case RegionMetric::Inner:
      return "<#>";
    case RegionMetric::Cosine:
    default:
      return "<=>";
  }
}

// Gives max(4k, 4096), capped at the largest signed 64-bit value: k = 10 gives 4096, k = 2000
// gives 8000.
std::uint64_t candidate_pool(std::uint64_t k) noexcept {
  // The pool is written as a LIMIT, which must stay within a signed 64-bit integer.
  constexpr std::uint64_t kMaxLimit = static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max());
  // The comparison is made by division, before multiplying, because 4 * k could wrap for a huge k
  // and come out as a small pool.
  const std::uint64_t four_k = k >= kMaxLimit / 4 ? kMaxLimit : 4 * k;
  return std::max(four_k, kMinCandidatePool);
}

// Refuses weights whose sum could leave the finite f32 range. Each weight is tested alone first,
// so that the error can name the one at fault.
MemStatus check_weights(const FusionWeights& w) {
  const std::pair<const char*, float> named[4] = {
      {"semantic", w.semantic}, {"keyword", w.keyword}, {"recency", w.recency}, {"importance", w.importance}};
  for (const auto& [name, value] : named)
    if (!std::isfinite(value)) return fail_invalid(fmt::format("recall fusion weight '{}' must be finite", name));
  // The two signs are summed apart so that they cannot cancel and hide an overflow: 3e38, -3e38
  // and 3e38 add up in order to a finite 3e38, but their positive part alone, 6e38, is infinite as
  // a float and is refused.
  float negative = 0.0f, positive = 0.0f;
  for (const auto& [name, value] : named) {
    negative += std::min(value, 0.0f);
    positive += std::max(value, 0.0f);
  }
  if (!std::isfinite(negative) || std::isinf(positive))
    return fail_invalid("recall fusion weights exceed the finite score range");
  return {};
}

}  // namespace

// Keeps SQL NULL apart from a bad value: NULL is a success holding no number, while a value that
// does not decode is an error. Candidates need this for their distance, which may be NULL.
MemResult<std::optional<float>> decode_stored_opt_f32(const sql::Value& v) {
  if (v.is_null()) return std::optional<float>{};
  auto f = decode_stored_f32(v);
  if (!f) return mem_fail(std::move(f.error()));
  return std::optional<float>(*f);
}

namespace {

// The candidate of one row, its read not yet charged.
MemResult<RecallCandidate> decode_candidate_fields(std::span<const sql::Value> row) {
  // The columns are read by position, in the order build_candidate_statement selects them: id,
  // kind, payload, text_content, score, confidence, created_at, expires_at, distance, keyword
  // score, immutable. A change to either side needs the same change to the other.
  if (row.size() < 11) return fail_invalid("unexpected recall row shape");
  RecallCandidate c;
  auto id = value_as_i64(row[0]);
  if (!id) return mem_fail(std::move(id.error()));
  c.id = *id;
  auto kind = value_as_text(row[1]);
  if (!kind) return mem_fail(std::move(kind.error()));
  c.kind.assign(*kind);
  // The importance comes from the table's `score` column.
  auto importance = decode_stored_f32(row[4]);
  if (!importance) return mem_fail(std::move(importance.error()));
  auto confidence = decode_stored_f32(row[5]);
  if (!confidence) return mem_fail(std::move(confidence.error()));
  auto created = decode_stored_timestamp(row[6]);
  if (!created) return mem_fail(std::move(created.error()));
  auto expires = decode_stored_opt_timestamp(row[7]);
  if (!expires) return mem_fail(std::move(expires.error()));
  auto distance = decode_stored_opt_f32(row[8]);
  if (!distance) return mem_fail(std::move(distance.error()));
  // The candidate statement selects a constant 0.0 here; for plaintext regions recall_core runs
  // the BM25 scoring over the decoded candidates afterwards.
  auto keyword = decode_stored_f32(row[9]);
  if (!keyword) return mem_fail(std::move(keyword.error()));
  auto immutable = decode_stored_bool(row[10], "boolean");
  if (!immutable) return mem_fail(std::move(immutable.error()));
  // The payload and text are decoded last, so a row with several bad columns reports the fault of
  // the first one in this order, not in column order.
  auto payload = decode_stored_payload(row[2]);
  if (!payload) return mem_fail(std::move(payload.error()));
  c.payload = std::move(*payload);
  auto text = decode_stored_text(row[3]);
  if (!text) return mem_fail(std::move(text.error()));
  c.text = std::move(*text);
  c.importance = *importance;
  c.confidence = *confidence;
  c.created_at = *created;
  c.expires_at = *expires;
  c.distance = *distance;
  c.keyword_score = *keyword;
  c.immutable = *immutable;
  return c;
}

// Charges the scan budget of the calling thread, so it must run on the thread that owns the recall
// and not on a pool worker.
MemStatus charge_candidate(const RecallCandidate& c) {
  return charge_read_budget(ReadStack::Scan, c.kind.size(), c.text.size(), c.payload);
}

}  // namespace

// Decodes one row and charges it at once; a row that fails to decode is not charged.
// decode_candidates does the two steps apart, because it decodes on other threads.
MemResult<RecallCandidate> decode_recall_candidate_row(std::span<const sql::Value> row) {
  auto c = decode_candidate_fields(row);
  if (!c) return c;
  if (auto r = charge_candidate(*c); !r) return mem_fail(std::move(r.error()));
  return c;
}

// Builds the SQL and its parameters together. Each optional condition pushes its value first and
// then uses the new parameter count as its placeholder, so the numbers follow the push order: with
// two kinds and a payload filter, the kinds are $3 and $4, the filter $5 and the time $6; with
// neither, the time is $3.
MemResult<CandidateStatement> build_candidate_statement(const RegionHandle& handle, const RecallQuery& query,
                                                        std::span<const float> vector, std::int64_t now,
                                                        std::span<const std::int64_t> superseded) {
  CandidateStatement st;
  // The vector and the region id must be pushed first, since the text below names them as $1 and
  // $2 outright.
  st.params.push_back(sql::Value::vector(vector));
  st.params.push_back(sql::Value::integer(handle.region_id));
  std::vector<std::string> conditions{"region_id = $2"};
  // No kinds means no restriction; the condition is left out rather than written with an empty
  // list.
  if (!query.kinds.empty()) {
    std::vector<std::string> marks;
    for (const std::string& kind : query.kinds) {
      st.params.push_back(sql::Value::text(kind));
      marks.push_back(fmt::format("${}", st.params.size()));
    }
    conditions.push_back(fmt::format("kind IN ({})", fmt::join(marks, ", ")));
  }
  if (query.payload_filter) {
    st.params.push_back(sql::Value::text(compact_json(*query.payload_filter)));
    conditions.push_back(fmt::format("payload @> CAST(${} AS JSONB)", st.params.size()));
  }
  // The test is strict: an atom whose expiry equals `now` is already expired and left out.
  st.params.push_back(sql::Value::timestamp(now));
  conditions.push_back(fmt::format("(expires_at IS NULL OR expires_at > ${})", st.params.size()));
  // The ids are integers written straight into the text, so they take no parameters and do not
  // shift the numbering.
  if (!superseded.empty()) conditions.push_back(fmt::format("id NOT IN ({})", join_ids(superseded)));
  const std::string_view op = distance_operator(handle.metric);
  // A zero query is at no cosine distance from anything (the distance reads
  // NULL): its candidates come in id order without a distance, as an
  // encrypted region gives them, rather than not at all.
  const bool unranked = handle.metric == RegionMetric::Cosine && is_zero_vector(vector);
  // The format arguments are numbered and used out of order: {4} is the sort key and {3} the
  // LIMIT, so an argument added in the middle would shift both. Values that come from the query as
  // text go in as parameters; only the operator, table name, conditions and pool size are spliced.
  st.sql = fmt::format(
      "SELECT id, kind, payload, text_content, score, confidence, created_at, expires_at, embedding {0} "
      "$1, 0.0, immutable FROM {1} WHERE {2} ORDER BY {4} LIMIT {3}",
      op, handle.atom_table, fmt::join(conditions, " AND "), candidate_pool(query.k),
      unranked ? "id" : fmt::format("embedding {} $1", op));
  return st;
}

// The atom an edge points to (`dst`) is the superseded one. An atom superseded by several edges is
// listed once.
MemResult<std::vector<std::int64_t>> read_superseded_ids(sql::Connection& conn, const RegionHandle& handle,
                                                         std::int64_t now) {
  auto edges = supersedes_edges(conn, handle, now, nullptr);
  if (!edges) return mem_fail(std::move(edges.error()));
  std::vector<std::int64_t> ids;
  ids.reserve(edges->size());
  for (const SupersedesEdge& e : *edges) ids.push_back(e.dst);
  return sorted_unique_ids(ids);
}

namespace {

// Charges rows [begin, end) of the candidates, whose costs were worked out
// on the pool, to the scan budget: in one step when the run fits, else row
// by row, so that the first row that does not fit names the fault exactly as
// a charge per row does. Every cost is at most the per-item limit and their
// sum is at most that limit too, so one charge can take the whole run.
MemStatus charge_run(core::ReadBudget& budget, std::span<const RecallCandidate> rows, std::uint64_t total) {
  // An empty run returns before the budget is touched. When the single charge is refused, the rows
  // are charged one at a time, and the first refusal is returned with the error for that row.
  if (rows.empty() || budget.try_charge(total, nullptr)) return {};
  for (const RecallCandidate& c : rows) {
    if (auto r = charge_candidate(c); !r) return r;
  }
  return {};
}

// Runs the statement and decodes its rows in parallel, then walks them in order on this thread to
// settle charges, cancellation and errors. The caller sees either every row or the one error that
// comes first in row order.
MemResult<std::vector<RecallCandidate>> decode_candidates(sql::Connection& conn, std::string_view sql,
                                                          std::span<const sql::Value> params,
                                                          const core::CancelToken* cancel) {
  auto rows = query(conn, sql, params);
  if (!rows) return mem_fail(std::move(rows.error()));
  const sql::RowTable& table = rows->rows;
  const std::size_t n = table.size();
  // The scan budget in force: the stack keeps it for the whole call.
  const core::ReadBudgetPtr budget = current_read_budget(ReadStack::Scan);
  // Stays 0 without a budget, where it is not used for charging: `costs` is then empty and the
  // loop below skips the charging.
  const std::uint64_t per_item = budget ? budget->max_value() : 0;
  // The rows are decoded in slices on the pool; each slice stops at its
  // first failure and works out what each row it decoded costs. The reads
  // are charged after, in row order on this thread (whose read budget it
  // is), so the outcome is the one a decode row by row gives: the charges of
  // the rows before the first failure made, that failure returned.
  constexpr std::size_t kRowsPerSlice = 256;
  // `failed_at` holds a row index in the whole table, not within the slice; SIZE_MAX means no
  // failure, as no row index reaches it.
  struct Slice {
    std::size_t failed_at = SIZE_MAX;
    std::optional<MemError> error;
  };
  // Sized up front so that slices can write their own elements at the same time without a lock.
  // Rows after a failure in a slice stay default-made, and the walk below returns at the failed
  // row before reaching them.
  std::vector<RecallCandidate> out(n);
  // A row's cost, or above the per-item limit when it cannot be charged alone.
  std::vector<std::uint64_t> costs(budget ? n : 0);
  // Rounds up: 600 rows make (600 + 255) / 256 = 3 slices, the last of 88 rows; no rows make no
  // slice.
  std::vector<Slice> slices((n + kRowsPerSlice - 1) / kRowsPerSlice);
  auto decode_slice = [&](std::size_t s) {
    for (std::size_t i = s * kRowsPerSlice; i < std::min(n, (s + 1) * kRowsPerSlice); ++i) {
      auto cand = decode_candidate_fields(table[i]);
      if (!cand) {
        slices[s] = {i, std::move(cand.error())};
        return;
      }
      out[i] = std::move(*cand);
      // The cost is taken from out[i], since the decoded candidate has just been moved there.
      if (budget) costs[i] = read_charge(out[i].kind.size(), out[i].text.size(), out[i].payload, per_item);
    }
  };
  // A single slice is decoded on this thread, with no hand-over to the pool. With no rows there is
  // no slice 0 to decode.
  if (slices.size() < 2) {
    if (!slices.empty()) decode_slice(0);
  } else {
    tbb::parallel_for(tbb::blocked_range<std::size_t>(0, slices.size(), 1),
                      [&](const tbb::blocked_range<std::size_t>& r) {
                        for (std::size_t s = r.begin(); s != r.end(); ++s) decode_slice(s);
                      });
  }
  // The run of rows waiting to be charged together: [run_begin, i).
  std::size_t run_begin = 0;
  std::uint64_t run_total = 0;
  // Charges the waiting rows up to `end` and starts a new run there. The span has to be taken
  // before `run_begin` moves.
  auto flush = [&](std::size_t end) -> MemStatus {
    auto r = budget ? charge_run(*budget, std::span(out).subspan(run_begin, end - run_begin), run_total)
                    : MemStatus{};
    run_begin = end;
    run_total = 0;
    return r;
  };
  for (std::size_t i = 0; i < n; ++i) {
    // The rows before this one are charged before the cancellation is reported, so a budget fault
    // among them takes precedence over the cancellation.
    if (auto c = check_cancel(cancel); !c) {
      if (auto r = flush(i); !r) return mem_fail(std::move(r.error()));
      return mem_fail(std::move(c.error()));
    }
    Slice& slice = slices[i / kRowsPerSlice];
    // The row that failed is not charged itself; those before it are, and their budget fault is
    // returned ahead of the decode error.
    if (slice.failed_at == i) {
      if (auto r = flush(i); !r) return mem_fail(std::move(r.error()));
      return mem_fail(std::move(*slice.error));
    }
    if (!budget) continue;
    // `run_total` never exceeds `per_item`, so the subtraction cannot wrap, while a sum of the two
    // costs could. With a limit of 100 and 70 waiting, a row of 40 exceeds the 30 left: the 70 are
    // charged and the 40 begins a new run. A row of 150 is then charged alone.
    if (costs[i] > per_item - run_total) {
      if (auto r = flush(i); !r) return mem_fail(std::move(r.error()));
      // Over the limit alone: charged (and refused) by itself.
      if (costs[i] > per_item) {
        if (auto r = charge_candidate(out[i]); !r) return mem_fail(std::move(r.error()));
        // If the lone charge is accepted after all, the next run must begin past this row, or it
        // would be charged twice.
        run_begin = i + 1;
        continue;
      }
    }
    run_total += costs[i];
  }
  // The last run has no later row to trigger its charge.
  if (auto r = flush(n); !r) return mem_fail(std::move(r.error()));
  return out;
}

}  // namespace

// Runs a statement the caller has already built; its columns must be those decode_candidate_fields
// reads.
MemResult<std::vector<RecallCandidate>> query_recall_candidates(MemoryEngine& engine, std::string_view region,
                                                                const RegionHandle& handle, std::string_view sql,
                                                                std::span<const sql::Value> params,
                                                                const core::CancelToken* cancel) {
  return run_region_read(engine, region, handle,
                         [&](sql::Connection& conn) { return decode_candidates(conn, sql, params, cancel); });
}

// Reads the superseded ids and the candidates on the same connection inside one region read.
MemResult<std::vector<RecallCandidate>> read_recall_candidates(MemoryEngine& engine, std::string_view region,
                                                               const RegionHandle& handle, const RecallQuery& query,
                                                               std::span<const float> vector,
                                                               const core::CancelToken* cancel) {
  // Taken once, so that the supersedes edges and the atoms' expiry are judged at the same instant.
  const std::int64_t now = now_micros();
  return run_region_read(engine, region, handle, [&](sql::Connection& conn) -> MemResult<std::vector<RecallCandidate>> {
    // Left empty when superseded atoms are wanted, which makes the statement omit its NOT IN
    // condition.
    std::vector<std::int64_t> superseded;
    if (!query.include_superseded) {
      auto ids = read_superseded_ids(conn, handle, now);
      if (!ids) return mem_fail(std::move(ids.error()));
      superseded = std::move(*ids);
    }
    auto st = build_candidate_statement(handle, query, vector, now, superseded);
    if (!st) return mem_fail(std::move(st.error()));
    return decode_candidates(conn, st->sql, st->params, cancel);
  });
}

// Embeds the text as a batch of one. The empty check must stay ahead of front(), which has no
// element to give on an empty batch.
MemResult<Embedding> embed_query_text(const Embedder& embedder, std::string_view text,
                                      const core::CancelToken* cancel) {
  auto vectors = embedder.embed_queries_with_cancel(std::span(&text, 1), cancel);
  if (!vectors) return mem_fail(MemError::from_embed_call(std::move(vectors.error())));
  if (vectors->empty()) return fail_invalid("embedder returned no vector");
  return std::move(vectors->front());
}

void set_reranker(MemoryEngine& engine, RerankerPtr reranker, RerankStrategy strategy, float rrf_k) {
  // Declared outside the locked block so that the setting replaced is destroyed after the mutex is
  // released; a reranker's destructor then cannot run while recalls wait for the lock.
  std::optional<RerankerSetting> previous;
  {
    std::unique_lock lock(engine.reranker_mutex());
    previous = std::exchange(engine.reranker_slot(), RerankerSetting{std::move(reranker), strategy, rrf_k});
  }
}

void clear_reranker(MemoryEngine& engine) {
  // As in set_reranker, the old setting outlives the lock and is released after it.
  std::optional<RerankerSetting> previous;
  {
    std::unique_lock lock(engine.reranker_mutex());
    previous = std::exchange(engine.reranker_slot(), std::nullopt);
  }
}

// Tallies the hits in the engine's memory under one lock and hands them back. Cancellation is
// checked even when nothing is recorded. A cancel part way returns an error, but the tallies
// already raised stay raised.
MemResult<std::vector<ProtectedHit>> record_recall_access(MemoryEngine& engine, std::int64_t region_id,
                                                          std::vector<ProtectedHit> hits, bool record,
                                                          const core::CancelToken* cancel) {
  if (auto c = check_cancel(cancel); !c) return mem_fail(std::move(c.error()));
  if (!record) return hits;
  const std::int64_t now = now_micros();
  std::lock_guard lock(engine.access_tallies_mutex());
  auto& region = engine.access_tallies()[region_id];
  for (const ProtectedHit& h : hits) {
    if (auto c = check_cancel(cancel); !c) return mem_fail(std::move(c.error()));
    AccessTally& t = region[h.hit().id];
    t.last_access_micros = now;
    ++t.count;  // wraps after 2^32 - 1
  }
  if (auto c = check_cancel(cancel); !c) return mem_fail(std::move(c.error()));
  return hits;
}

// The order of the early steps decides which error wins: the region is resolved first, so an
// unknown one fails even with k = 0, while k = 0 returns no hits before the weights are checked or
// anything is embedded.
MemResult<std::vector<ProtectedHit>> recall_core(MemoryEngine& engine, std::string_view region_name,
                                                 RecallQuery query, bool use_reranker, bool record_access,
                                                 const std::optional<MmrParams>& mmr,
                                                 const core::CancelToken* cancel) {
  std::string region;
  auto handle = resolve_region(engine, region_name, region);
  if (!handle) return mem_fail(std::move(handle.error()));
  if (query.k == 0) return std::vector<ProtectedHit>{};
  if (mmr) {
    if (auto r = check_mmr_limits(*handle, query.k, mmr->k); !r) return mem_fail(std::move(r.error()));
  }
  // The pin is a local of the whole function, so it is held through the reads, the ranking and the
  // expansion.
  auto pin = preflight_region(engine, region, *handle, cancel);
  if (!pin) return mem_fail(std::move(pin.error()));
  if (auto r = check_weights(query.weights); !r) return mem_fail(std::move(r.error()));

  // The setting is copied under a shared lock that ends with this block, so embedding and
  // reranking do not hold up set_reranker, and a change made meanwhile does not affect this
  // recall. A setting without a reranker counts as none.
  std::optional<RerankerSetting> reranker;
  if (use_reranker) {
    std::shared_lock lock(engine.reranker_mutex());
    if (engine.reranker_slot() && engine.reranker_slot()->reranker) reranker = engine.reranker_slot();
  }
  if (reranker)
    if (auto r = check_rrf_constant(reranker->strategy, reranker->rrf_k); !r) return mem_fail(std::move(r.error()));

  Embedding vector;
  // A given embedding wins over the text and saves the embedder call; the text, if also given,
  // still supplies the keyword terms and the reranker's query.
  if (query.embedding) {
    vector = *query.embedding;
  } else if (query.text) {
    if (auto c = check_cancel(cancel); !c) return mem_fail(std::move(c.error()));
    auto v = embed_query_text(*handle->embedder, *query.text, cancel);
    if (!v) return mem_fail(std::move(v.error()));
    if (auto c = check_cancel(cancel); !c) return mem_fail(std::move(c.error()));
    vector = std::move(*v);
  } else {
    return fail_invalid("recall requires either text or embedding");
  }
  if (auto r = check_embedding_in_range(region, handle->dim, vector, "query",
                                        query.embedding ? VectorOrigin::Caller : VectorOrigin::Engine);
      !r)
    return mem_fail(std::move(r.error()));

  std::vector<RecallCandidate> candidates;
  // A plaintext pool read from the region's store, its cosine distances
  // partly approximate until fusion reads the ones that matter.
  std::optional<PlainStorePool> stored;
  // Reranking needs text, so an embedding-only query is fused even when a reranker is set. A
  // reranked recall bypasses the store, whose pool lacks payloads and may hold approximate
  // distances that only fuse_plain_store_pool puts right.
  const bool reranking = reranker && query.text;
  if (handle->encrypted()) {
    auto sealed = with_live_sealed_read(engine, region, *handle, query, vector, cancel);
    if (!sealed) return mem_fail(std::move(sealed.error()));
    candidates = std::move(*sealed);
    if (auto c = check_cancel(cancel); !c) return mem_fail(std::move(c.error()));
  } else {
    if (!reranking) {
      auto pool = plain_store_pool(engine, region, *handle, query, vector, cancel);
      if (!pool) return mem_fail(std::move(pool.error()));
      stored = std::move(*pool);
    }
    if (stored) {
      // The candidates are lent out for keyword scoring and put back before fusion. The pool's
      // `approximate` flags go by position, so nothing in between may add, drop or reorder
      // candidates.
      candidates = std::move(stored->candidates);
    } else {
      auto plain = read_recall_candidates(engine, region, *handle, query, vector, cancel);
      if (!plain) return mem_fail(std::move(plain.error()));
      candidates = std::move(*plain);
      // The statement's index is cached now: the store can mirror it.
      if (!reranking && plain_store_serves(query)) start_plain_store_fill(engine, *handle);
    }
    if (auto c = check_cancel(cancel); !c) return mem_fail(std::move(c.error()));
    ann::BuildTimer timer("plain recall");
    auto terms = keyword_query_terms(query.text);
    if (!terms) return mem_fail(std::move(terms.error()));
    if (auto r = score_keywords_bm25(candidates, *terms, cancel); !r) return mem_fail(std::move(r.error()));
    timer.mark("bm25");
  }
  if (auto c = check_cancel(cancel); !c) return mem_fail(std::move(c.error()));

  // The anchor is for ranking: `as_of_micros` shifts it, but the candidate statement still tests
  // expiry against the clock.
  const std::int64_t anchor = query.as_of_micros.value_or(now_micros());
  std::vector<ProtectedHit> hits;
  if (reranker && query.text) {
    if (auto c = check_cancel(cancel); !c) return mem_fail(std::move(c.error()));
    // Taken while the candidates are still here, as they are moved into the reranker below, and
    // held until the reranked hits are stored.
    auto atom_pin = pin_candidate_atoms(engine, region, *handle, candidates);
    if (!atom_pin) return mem_fail(std::move(atom_pin.error()));
    if (auto c = check_cancel(cancel); !c) return mem_fail(std::move(c.error()));
    const RerankRequest request{reranker->strategy, reranker->rrf_k, *query.text, query.k, cancel};
    auto reranked =
        rerank_candidates(*reranker->reranker, std::move(candidates), query.weights, anchor, request);
    if (!reranked) return mem_fail(MemError::from_embed_call(std::move(reranked.error())));
    hits = std::move(*reranked);
  } else if (stored) {
    stored->candidates = std::move(candidates);
    auto fused = fuse_plain_store_pool(engine, region, *handle, std::move(*stored), vector, query.weights, anchor,
                                       query.k, cancel);
    if (!fused) return mem_fail(std::move(fused.error()));
    hits = std::move(*fused);
    ann::BuildTimer("plain recall").mark("fused");
  } else {
    // Reached by encrypted regions and by plaintext pools read through the statement, whose
    // distances need no further reading.
    hits = fuse_and_rank(std::move(candidates), query.weights, anchor, query.k);
  }
  if (auto c = check_cancel(cancel); !c) return mem_fail(std::move(c.error()));
  // MMR chooses among hits already ranked, so it must follow fusion or reranking; it comes before
  // expansion, so the seeds are the atoms it kept.
  if (mmr) {
    auto selected = mmr_select(engine, region, *handle, std::move(hits), mmr->lambda_mult, vector, mmr->k, cancel);
    if (!selected) return mem_fail(std::move(selected.error()));
    hits = std::move(*selected);
  }
  if (query.graph_expand) {
    std::vector<std::int64_t> seeds;
    seeds.reserve(hits.size());
    for (const ProtectedHit& h : hits) seeds.push_back(h.hit().id);
    // Expansion may come back to an atom that is already a hit; this set drops it, so that the
    // atom keeps its ranked place and is not listed twice. The neighbours are appended after the
    // ranked hits, so the result can hold more than k.
    const std::unordered_set<std::int64_t> ranked(seeds.begin(), seeds.end());
    auto expanded = handle->encrypted()
                        ? expand_sealed_hits(engine, region, *handle, query, seeds, *query.graph_expand, cancel)
                        : expand_plaintext_hits(engine, region, *handle, query, seeds, *query.graph_expand, cancel);
    if (!expanded) return mem_fail(std::move(expanded.error()));
    drop_hits_in_set(*expanded, ranked);
    for (ProtectedHit& h : *expanded) hits.push_back(std::move(h));
    if (auto c = check_cancel(cancel); !c) return mem_fail(std::move(c.error()));
  }
  // Runs last, so atoms brought in by expansion are tallied along with the ranked ones.
  return record_recall_access(engine, handle->region_id, std::move(hits), record_access, cancel);
}

// The public entry: uses the reranker if one is set, records access and applies no MMR. The token
// is held here for the whole call, since recall_core gets only a raw pointer to it.
MemResult<std::vector<AtomHit>> recall(MemoryEngine& engine, std::string_view region, RecallQuery query) {
  const core::CancelTokenPtr token = engine.db()->active_cancel_token();
  if (auto c = check_cancel(token.get()); !c) return mem_fail(std::move(c.error()));
  auto hits = recall_core(engine, region, std::move(query), true, true, std::nullopt, token.get());
  if (!hits) return mem_fail(std::move(hits.error()));
  return ProtectedHit::into_atom_hits(std::move(*hits));
}

// Recalls atoms and then lists the edges whose two ends are both among them; an edge to an atom
// outside the hits is not reported.
MemResult<RecallProfile> profile(MemoryEngine& engine, std::string_view region, RecallQuery query,
                                 std::uint64_t edge_limit) {
  auto atoms = recall(engine, region, std::move(query));
  if (!atoms) return mem_fail(std::move(atoms.error()));
  std::vector<std::int64_t> ids;
  ids.reserve(atoms->size());
  for (const AtomHit& h : *atoms) ids.push_back(h.id);
  // One more than the limit is requested below, and the largest value plus one would wrap to 0.
  if (edge_limit == std::numeric_limits<std::uint64_t>::max()) return fail_invalid("profile edge limit out of range");
  RecallProfile out;
  out.atoms = std::move(*atoms);
  if (ids.empty()) return out;
  EdgeQuery q;
  // The ids are copied for the source filter and moved into the target filter, so the two lines
  // cannot change places.
  q.src = AtomIdFilter::any_of(ids);
  q.dst = AtomIdFilter::any_of(std::move(ids));
  // The extra edge shows whether more exist: with a limit of 10, 11 are asked for; 11 back means
  // trim to 10 and flag the cut, while 10 back means the list is complete.
  q.limit = edge_limit + 1;
  auto edges = list_edges(engine, region, q);
  if (!edges) return mem_fail(std::move(edges.error()));
  if (edges->size() > edge_limit) {
    edges->resize(edge_limit);
    out.edges_truncated = true;
  }
  // Charged after the trim, so the extra edge does not count against the result budget. An edge
  // without evidence passes null.
  for (const MemoryEdge& e : *edges)
    if (auto c = charge_read_budget_for_edge(ReadStack::Result, e.evidence ? &*e.evidence : nullptr); !c)
      return mem_fail(std::move(c.error()));
  out.edges = std::move(*edges);
  return out;
}

}  // namespace quorvel::mem
