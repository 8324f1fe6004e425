#pragma once
// Similarity policies: an atom's similar_to links kept to its nearest
// neighbours. A policy-owned edge has an ownership row in
// memory_similarity_edges and is rewritten by every run of its policy; a
// manual edge (no ownership row) is never touched by a run. Evolve makes an
// atom the source of a policy, links it to its neighbours and re-scores its
// importance from its accesses and age.
#include <cstdint>
#include <functional>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "core/cancel.h"
#include "mem/core/error.h"
#include "sql/json/json_value.h"

namespace quorvel::sql {
class Connection;
}

namespace quorvel::mem {

class MemoryEngine;
struct RegionHandle;

struct SimilarityTarget {
  std::int64_t dst = 0;
  float weight = 1.0f;
  std::optional<sql::JsonValue> evidence;
};

struct SimilaritySyncOutcome {
  std::uint64_t added = 0;
  std::uint64_t removed = 0;
};

struct EvolveOutcome {
  std::uint64_t links_added = 0;
  float importance = 0.0f;
};

struct AtomVectorUsage {
  std::vector<float> vector;
  std::int64_t access_count = 0;  // a stored negative count reads as 0
  std::int64_t created_at = 0;
};

// One ranked hit of the neighbour search: nearest first.
struct NeighbourHit {
  std::int64_t id = 0;
  std::optional<float> distance;
};
// The search evolve runs: the region's live, unexpired, not superseded atoms
// nearest to `query` by vector distance, at most `k`, best first. `region`
// is the folded name `handle` was resolved from.
using NeighbourSearch =
    std::function<MemResult<std::vector<NeighbourHit>>(std::string_view region, const RegionHandle& handle,
                                                       std::span<const float> query, std::uint64_t k,
                                                       const core::CancelToken* cancel)>;

// The engine's neighbour search: its recall core with the semantic weight
// alone, no reranking, no access recorded, no diversification or expansion.
MemResult<std::vector<NeighbourHit>> recall_neighbours(MemoryEngine& engine, std::string_view region,
                                                       std::span<const float> query, std::uint64_t k,
                                                       const core::CancelToken* cancel);

// The source atom's stored vector, access count and creation time, on the
// connection's current transaction (if any).
MemResult<AtomVectorUsage> read_atom_vector_and_usage(MemoryEngine& engine, sql::Connection& conn,
                                                      std::string_view region, const RegionHandle& handle,
                                                      std::int64_t atom_id);

// Replaces the source's owned similar_to edges with the targets (manual
// edges stay as they are); inside the caller's write transaction.
MemResult<SimilaritySyncOutcome> sync_similar_edges(MemoryEngine& engine, sql::Connection& conn,
                                                    std::string_view region, const RegionHandle& handle,
                                                    std::int64_t src, std::span<const SimilarityTarget> targets,
                                                    const core::CancelToken* cancel, bool allow_repair_phase);

// (1 + ln(1 + accesses)) x a 30-day half-life decay of the age, in f32.
float evolve_importance(std::int64_t access_count, std::int64_t created_at, std::int64_t now);

// The kept hits as targets: not the source, with a distance within the
// ceiling, the first `neighbors`, weighted 1 / (1 + max(d, 0)).
std::vector<SimilarityTarget> similarity_targets(std::span<const NeighbourHit> hits, std::int64_t src,
                                                 std::uint64_t neighbors, float max_distance);

// Evolve with a given neighbour search.
MemResult<EvolveOutcome> evolve_with_search(MemoryEngine& engine, std::string_view region, std::int64_t atom_id,
                                            std::uint64_t neighbors, float max_distance,
                                            const NeighbourSearch& search);

// Makes the atom the source of a similarity policy over its nearest
// neighbours (found by `recall_neighbours`) and re-scores its importance.
// Polls the database's active cancel token.
MemResult<EvolveOutcome> evolve(MemoryEngine& engine, std::string_view region, std::int64_t atom_id,
                                std::uint64_t neighbors, float max_distance);

}  // namespace quorvel::mem
