#pragma once
// Graph expansion of recall: from the ranked hits (the seeds) breadth-first
// along outgoing edges of the chosen kinds, re-testing every atom's liveness,
// within 100000 inspected edges and `max_nodes` added atoms (both errors when
// exceeded, never truncations). The atoms reached are read (and, in an
// encrypted region, opened), filtered by the recall's kinds and payload
// filter, and returned by hop count, then id. Seeds are never returned.
#include <cstdint>
#include <span>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "core/cancel.h"
#include "mem/core/engine.h"
#include "mem/core/error.h"
#include "mem/core/recall_types.h"

namespace quorvel::sql {
class Connection;
}

namespace quorvel::mem {

inline constexpr std::uint64_t kExpansionEdgeLimit = 100'000;

// Atom id -> the hop at which the walk first reached it.
using ExpansionDepths = std::unordered_map<std::int64_t, std::uint64_t>;
MemResult<ExpansionDepths> expand_graph(database::DatabaseCore& db, sql::Connection& conn,
                                        const RegionHandle& handle, std::span<const std::int64_t> seeds,
                                        const GraphExpand& settings, const core::CancelToken* cancel);

// The hits reached from `seeds`, by depth then id, charged to the scan budget.
MemResult<std::vector<ProtectedHit>> expand_plaintext_hits(MemoryEngine& engine, std::string_view region,
                                                           const RegionHandle& handle, const RecallQuery& query,
                                                           std::span<const std::int64_t> seeds,
                                                           const GraphExpand& settings,
                                                           const core::CancelToken* cancel);
MemResult<std::vector<ProtectedHit>> expand_sealed_hits(MemoryEngine& engine, std::string_view region,
                                                        const RegionHandle& handle, const RecallQuery& query,
                                                        std::span<const std::int64_t> seeds,
                                                        const GraphExpand& settings, const core::CancelToken* cancel);

// Stable by depth ascending, then id ascending.
MemResult<std::vector<ProtectedHit>> order_expansion_hits(std::vector<std::pair<std::uint64_t, ProtectedHit>> pairs,
                                                          const core::CancelToken* cancel);

}  // namespace quorvel::mem
