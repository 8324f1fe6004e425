#pragma once
// Recall: hybrid retrieval over one region. The query is checked, the region
// preflighted and pinned, the query text embedded, a candidate pool read
// (plaintext regions: one statement ordered by vector distance through the
// region's ANN index, at most max(4k, 4096) rows), scored by BM25 over the
// pool, then fused and cut to k, or reranked when a reranker is set; the
// returned atoms' accesses are noted in the engine's access log.
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "core/cancel.h"
#include "mem/core/engine.h"
#include "mem/core/error.h"
#include "mem/core/recall_types.h"
#include "mem/write/edges.h"
#include "sql/values/value.h"

namespace quorvel::mem {

// Ranked hits for a query, reranked when the engine has a reranker, accesses
// recorded, charged to the result budget.
MemResult<std::vector<AtomHit>> recall(MemoryEngine& engine, std::string_view region, RecallQuery query);

// The pipeline: ranked hits first (at most k), then any reached by graph
// expansion. Reranking and access recording are switched by the flags.
MemResult<std::vector<ProtectedHit>> recall_core(MemoryEngine& engine, std::string_view region, RecallQuery query,
                                                 bool use_reranker, bool record_access,
                                                 const std::optional<MmrParams>& mmr,
                                                 const core::CancelToken* cancel);

struct RecallProfile {
  std::vector<AtomHit> atoms;
  std::vector<MemoryEdge> edges;
  bool edges_truncated = false;
};

// Recall plus the edges joining its hits, at most `edge_limit` of them.
MemResult<RecallProfile> profile(MemoryEngine& engine, std::string_view region, RecallQuery query,
                                 std::uint64_t edge_limit);

// The plaintext candidate statement of a query, its parameters numbered
// from $1 (the query vector) and $2 (the region id); `now` judges expiry.
// Superseded atoms are excluded by an id list read beforehand: a WHERE
// holding a subquery would not be answered through the ANN index.
struct CandidateStatement {
  std::string sql;
  std::vector<sql::Value> params;
};
MemResult<CandidateStatement> build_candidate_statement(const RegionHandle& handle, const RecallQuery& query,
                                                        std::span<const float> vector, std::int64_t now,
                                                        std::span<const std::int64_t> superseded);
// The atoms of the region that a live atom of the region supersedes.
MemResult<std::vector<std::int64_t>> read_superseded_ids(sql::Connection& conn, const RegionHandle& handle,
                                                         std::int64_t now);
// Reads the superseded ids (unless the query keeps them) and the candidates
// in one read frame of the region.
MemResult<std::vector<RecallCandidate>> read_recall_candidates(MemoryEngine& engine, std::string_view region,
                                                               const RegionHandle& handle, const RecallQuery& query,
                                                               std::span<const float> vector,
                                                               const core::CancelToken* cancel);

// Runs a plaintext candidate statement in the region's read frame.
MemResult<std::vector<RecallCandidate>> query_recall_candidates(MemoryEngine& engine, std::string_view region,
                                                                const RegionHandle& handle, std::string_view sql,
                                                                std::span<const sql::Value> params,
                                                                const core::CancelToken* cancel);

// Eleven columns: id, kind, payload (the stored JSONB, or its text), text,
// score, confidence, created_at, expires_at, distance, 0.0, immutable.
// Charges the read budget.
MemResult<RecallCandidate> decode_recall_candidate_row(std::span<const sql::Value> row);
// NULL is none; INTEGER converted; REAL must stay finite in f32.
MemResult<std::optional<float>> decode_stored_opt_f32(const sql::Value& v);

// The query text's vector from the region's embedder.
MemResult<Embedding> embed_query_text(const Embedder& embedder, std::string_view text,
                                      const core::CancelToken* cancel);

// The engine's reranker setting.
void set_reranker(MemoryEngine& engine, RerankerPtr reranker, RerankStrategy strategy, float rrf_k);
void clear_reranker(MemoryEngine& engine);

// Notes now as the last access of every hit's atom and counts it, when
// `record` is set; the hits come back unchanged.
MemResult<std::vector<ProtectedHit>> record_recall_access(MemoryEngine& engine, std::int64_t region_id,
                                                          std::vector<ProtectedHit> hits, bool record,
                                                          const core::CancelToken* cancel);

}  // namespace quorvel::mem
