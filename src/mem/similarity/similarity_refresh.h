#pragma once
// Re-running every similarity policy of a region over its current vectors,
// after a re-embedding rewrote them: live sources get their owned similar_to
// links recomputed, dead sources lose their policy, ownership rows and owned
// links. Manual links are never touched; importance scores are left alone.
#include <cstdint>
#include <string_view>

#include "core/cancel.h"
#include "mem/core/error.h"

namespace quorvel::mem {

class MemoryEngine;
class EngineSessionGuard;

struct SimilarityRefresh {
  std::uint64_t rewoven = 0;  // owned edges inserted
  std::uint64_t cleared = 0;  // owned edges removed
};

// The caller holds the session lock (through `guard`) and the write lock for
// the whole call. `region` is already folded. A repair-phase re-embed mark
// is tolerated; each policy commits on its own, so a failure leaves the
// policies before it refreshed.
MemResult<SimilarityRefresh> refresh_similarity_links(MemoryEngine& engine, std::string_view region,
                                                      const core::CancelToken* cancel, EngineSessionGuard& guard);

}  // namespace quorvel::mem
