#pragma once
// Recall candidates of an encrypted region, read from its cached sealed
// index in growing windows: each window ranks W atoms, drops superseded ones
// and those whose key is gone, and materialises the rest from the cached
// hits (atoms newer than the index are read and opened). Windows double
// until enough candidates survive or the index has no more to offer.
#include <cstdint>
#include <span>
#include <string_view>
#include <vector>

#include "core/cancel.h"
#include "mem/core/engine.h"
#include "mem/core/error.h"
#include "mem/core/recall_types.h"

namespace quorvel::sql {
class Connection;
}

namespace quorvel::mem {

// The session, a fresh connection and a revalidated handle around
// sealed_recall_candidates with T = max(4096, 4k).
MemResult<std::vector<RecallCandidate>> with_live_sealed_read(MemoryEngine& engine, std::string_view region,
                                                              const RegionHandle& handle, const RecallQuery& query,
                                                              std::span<const float> vector,
                                                              const core::CancelToken* cancel);

// At most `target` candidates, ordered by distance (ties and candidates
// without one by id), keyword-scored.
MemResult<std::vector<RecallCandidate>> sealed_recall_candidates(MemoryEngine& engine, const RegionHandle& handle,
                                                                 const RecallQuery& query,
                                                                 std::span<const float> vector,
                                                                 sql::Connection& conn, EngineSessionGuard& guard,
                                                                 std::uint64_t target,
                                                                 const core::CancelToken* cancel);

struct SealedWindow {
  std::vector<RecallCandidate> candidates;
  bool exhausted = false;  // the index had fewer than the window asked for
};
MemResult<SealedWindow> sealed_window_candidates(MemoryEngine& engine, const RegionHandle& handle,
                                                 const RecallQuery& query, std::span<const float> vector,
                                                 sql::Connection& conn, EngineSessionGuard& guard,
                                                 std::uint64_t window, const core::CancelToken* cancel);

}  // namespace quorvel::mem
