#pragma once
// The head state of one region's graphs. Locks here come before any engine
// lock and are never taken while the Python interpreter lock is held.
#include <memory>
#include <mutex>
#include <optional>
#include <string_view>

#include "ai/belief_graph.h"
#include "mem/error.h"

namespace quorvel::mem {
class MemoryEngine;
}

namespace quorvel::ai {

struct GraphRegionState {
  // Held from reading the head to storing the next record.
  std::mutex audit_mutex;
  std::optional<AuditChainHead> audit_head;
  // Held across a self-model writer's check and write, and across a walk
  // that fills the cache.
  std::mutex self_model_mutex;
  std::optional<AtomId> self_model_head;
  // Held across set_goal_status's find and write.
  std::mutex status_mutex;
};

// The one state of the region (name folded as the engine folds it) in the
// engine's database, made on first use and dropped with its last graph.
std::shared_ptr<GraphRegionState> region_state(const mem::MemoryEngine& engine, std::string_view region);

inline std::unexpected<BeliefGraphError> mem_failure(mem::MemError e) {
  return graph_fail(BeliefGraphError::mem(std::move(e)));
}

}  // namespace quorvel::ai
