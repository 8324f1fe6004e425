#pragma once
// The head state of one region's graphs. Locks here come before any engine
// lock and are never taken while the Python interpreter lock is held.
#include <atomic>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "ai/belief_graph.h"
#include "mem/core/error.h"
#include "mem/core/new_atom.h"
#include "mem/recall/fetch.h"

namespace quorvel::mem {
class MemoryEngine;
}

namespace quorvel::ai {

struct GraphRegionState {
  // Held from reading the head to storing the next record.
  std::mutex audit_mutex;
  std::optional<AuditChainHead> audit_head;
  // Held across a self-model writer's check and write, so two writers in
  // the process never both pass the check on one head. The head itself is
  // each graph object's own (SelfModelHead).
  std::mutex self_model_mutex;
  // Advanced, under self_model_mutex, when a purge takes the chain away: a
  // head cached under an earlier epoch names an erased atom and is resolved
  // again.
  std::atomic<std::uint64_t> self_model_epoch{0};
  // Held across set_goal_status's find and write.
  std::mutex status_mutex;
  // The region's task atoms as tasks() last read them, decoded, and the memo
  // that lets its next read open only the changed rows; both under
  // tasks_mutex. A task leaves the cache when a read no longer finds it live.
  std::mutex tasks_mutex;
  mem::SealedScanMemo task_memo;
  std::unordered_map<AtomId, Task> task_cache;

  // Wipes the cached task texts.
  void clear_task_cache() noexcept;
  ~GraphRegionState() { clear_task_cache(); }

  // Atoms whose keys the database destroyed (or every atom, when a region key
  // went away), not yet dropped from task_cache because tasks_mutex was held.
  // erased_mutex is a leaf lock: the database's erasure listeners take it and
  // only ever try tasks_mutex, so an erasure never waits on a task read.
  std::mutex erased_mutex;
  std::vector<AtomId> erased_pending;
  bool all_erased = false;
  // The listener registered with the database; it holds this state weakly.
  std::shared_ptr<void> erasure_listener;

  // Drops the pending erasures from the cache now if no read holds it.
  void drop_erased_now() noexcept;
  // With tasks_mutex held: drops the pending erasures, then releases the
  // lock, so no erasure noted meanwhile stays behind in the cache.
  void drop_erased_and_unlock() noexcept;
};

// The self-model head one graph object resolved or wrote (and copies of the
// object, which share it). Writes through other objects do not move it: the
// next supersede through this object finds its head superseded and refuses.
struct SelfModelHead {
  std::mutex mutex;  // a leaf lock, held only to read or write the fields
  std::optional<AtomId> id;
  std::uint64_t epoch = 0;  // the region's self_model_epoch when id was set
};

// Registers the state's erasure listener with the engine's database.
void watch_erasures(const std::shared_ptr<GraphRegionState>& state, const mem::MemoryEngine& engine);

// The one state of the region (name folded as the engine folds it) in the
// engine's database, made on first use and dropped with its last graph.
std::shared_ptr<GraphRegionState> region_state(const mem::MemoryEngine& engine, std::string_view region);

// The engine atom of a graph record.
mem::NewAtom new_atom(const RecordAtom& r);

inline std::unexpected<BeliefGraphError> mem_failure(mem::MemError e) {
  return graph_fail(BeliefGraphError::mem(std::move(e)));
}

}  // namespace quorvel::ai
