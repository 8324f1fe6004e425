#pragma once
// Ranking of recall candidates: linear fusion of the semantic, keyword,
// recency and importance signals (normalised over the pool, mixed in single
// precision in a fixed order), and reranking by a cross-encoder, either by
// reciprocal-rank fusion with the fused ranking or by replacing the score.
#include <cstddef>
#include <cstdint>
#include <span>
#include <string_view>
#include <vector>

#include "core/cancel.h"
#include "mem/core/embedder.h"
#include "mem/core/engine.h"
#include "mem/core/error.h"
#include "mem/core/recall_types.h"

namespace quorvel::mem {

// One fused score per candidate, in candidate order. `anchor` is the
// recency anchor in microseconds since the Unix epoch.
std::vector<float> fuse_scores(std::span<const RecallCandidate> candidates, const FusionWeights& weights,
                               std::int64_t anchor);

// The candidates as hits in fusion order, cut to `k`.
std::vector<ProtectedHit> fuse_and_rank(std::vector<RecallCandidate> candidates, const FusionWeights& weights,
                                        std::int64_t anchor, std::uint64_t k);

// Each score's 0-based place when sorted best first, ties (and NaN) by index.
std::vector<std::uint64_t> rank_positions(std::span<const float> scores);

// Fusion order: larger relevance first (present before absent; equal or NaN
// do not decide), then, when the semantic weight is positive, a hit with a
// distance before one without, then smaller id.
bool fusion_order_before(const AtomHit& a, const AtomHit& b, bool semantic_positive) noexcept;
// Relevance order: the fusion order without its distance rule.
bool relevance_order_before(const AtomHit& a, const AtomHit& b) noexcept;

// The most candidates one recall sends to the reranker.
inline constexpr std::size_t kRerankPoolLimit = 256;

// Rrf needs a constant whose reciprocal, doubled, stays finite in f32.
MemStatus check_rrf_constant(RerankStrategy strategy, float rrf_k);

struct RerankRequest {
  RerankStrategy strategy = RerankStrategy::Rrf;
  float rrf_k = 20.0f;
  std::string_view query;
  std::uint64_t k = 10;
  const core::CancelToken* cancel = nullptr;
};

// Scores the candidates' texts with the reranker in one call (the 256 best
// by fused score when the pool is larger) and returns at most `k` hits in
// relevance order, carrying the RRF value or the raw reranker score.
EmbedResult<std::vector<ProtectedHit>> rerank_candidates(const Reranker& reranker,
                                                         std::vector<RecallCandidate> candidates,
                                                         const FusionWeights& weights, std::int64_t anchor,
                                                         const RerankRequest& request);

}  // namespace quorvel::mem
