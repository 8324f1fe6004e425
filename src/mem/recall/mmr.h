#pragma once
// Maximal marginal relevance: out of a recall's ranked candidates on a cosine
// region, pick k hits that trade relevance to the query (cosine) against
// similarity to the hits already picked. Candidate vectors are read back
// (opened, in an encrypted region) under a bounded child read budget; the
// work is bounded before it starts: at most 4096 candidates, 16 MiB of
// candidate vectors and 67,108,864 similarity components.
#include <cstdint>
#include <span>
#include <string_view>
#include <vector>

#include "core/cancel.h"
#include "mem/core/engine.h"
#include "mem/core/error.h"
#include "mem/core/recall_types.h"

namespace quorvel::mem {

inline constexpr std::uint64_t kMmrCandidateLimit = 4096;

// The request checks made before the region is touched: lambda finite in
// 0..=1, then at most 4096 candidates.
MemStatus check_mmr_arguments(float lambda_mult, std::uint64_t fetch_k);
// The region checks: cosine, candidate-vector bytes, similarity components.
MemStatus check_mmr_limits(const RegionHandle& handle, std::uint64_t fetch_k, std::uint64_t k);

// Cosine in double precision over the common length; 0 for a zero norm.
// The token is polled every 1024 components.
MemResult<double> mmr_cosine(std::span<const float> a, std::span<const float> b, const core::CancelToken* cancel);

// The selected hits in selection order; candidates without a live stored
// vector are left out.
MemResult<std::vector<ProtectedHit>> mmr_select(MemoryEngine& engine, std::string_view region,
                                                const RegionHandle& handle, std::vector<ProtectedHit> candidates,
                                                float lambda_mult, std::span<const float> query, std::uint64_t k,
                                                const core::CancelToken* cancel);

// k diverse hits among `fetch_k` ranked ones (the query's own k is ignored).
MemResult<std::vector<AtomHit>> recall_mmr(MemoryEngine& engine, std::string_view region, RecallQuery query,
                                           std::uint64_t fetch_k, MmrParams mmr);
// The checks of recall_mmr and the region's preflight, without embedding
// or reading anything.
MemStatus preflight_mmr(MemoryEngine& engine, std::string_view region, std::uint64_t k, std::uint64_t fetch_k,
                        float lambda_mult);

}  // namespace quorvel::mem
