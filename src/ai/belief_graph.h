#pragma once
// The agent's belief graph over one memory region: every record is an atom
// of the region and every relation a typed edge, written together in one
// engine transaction. The graph keeps nothing on disk of its own. The audit
// chain's head is cached in one state per region shared by every graph
// object over that region in the process, so two objects cannot fork the
// chain between them; the self-model head is each object's own, so an object
// that did not see another's supersede is refused rather than building on a
// version its caller never saw.
#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <utility>
#include <vector>

#include "ai/audit_record.h"
#include "ai/errors.h"
#include "ai/graph_records.h"
#include "ai/trace.h"
#include "mem/core/recall_types.h"
#include "mem/write/edges.h"
#include "sql/json/json_value.h"

namespace quorvel::mem {
class MemoryEngine;
struct EdgeFromNewAtom;
}  // namespace quorvel::mem

namespace quorvel::ai {

// The newest audit record the region's graphs know: its atom id and hash.
struct AuditChainHead {
  AtomId id = 0;
  std::string this_hash;
};

// The head state and locks shared by the graphs over one region.
struct GraphRegionState;
// The self-model head of one graph object.
struct SelfModelHead;

// A goal as read with its atom's immutable flag.
struct GoalAnchor {
  AtomId id = 0;
  Goal goal;
  bool immutable = false;
};

class BeliefGraph {
 public:
  // Reads and writes nothing: a missing or unattached region shows as the
  // engine's error on the first operation.
  BeliefGraph(std::shared_ptr<mem::MemoryEngine> engine, std::string region);

  const std::string& region() const noexcept { return region_; }
  const std::shared_ptr<mem::MemoryEngine>& engine() const noexcept { return engine_; }

  // Records. Each atom is written with its edges in one transaction: an edge
  // to an atom that is not live leaves nothing behind.
  GraphResult<AtomId> add_goal(const Goal& goal) const;
  GraphResult<AtomId> add_task(const Task& task, std::span<const AtomId> deps, AtomId goal_id) const;
  GraphResult<AtomId> add_hypothesis(const Hypothesis& hypothesis, AtomId refines_goal) const;
  GraphResult<AtomId> add_evidence(const Evidence& evidence, AtomId supports) const;
  GraphResult<AtomId> add_reflection(const Reflection& reflection, AtomId about) const;
  GraphResult<AtomId> add_candidate(std::string artifact, double score) const;
  GraphResult<AtomId> add_verified_artifact(AtomId candidate_atom, VerifiedKind kind, std::string checker_id,
                                            std::string checker_version, double score) const;
  // One status atom per goal, rewritten in place; find and write run under
  // the region's status lock.
  GraphStatus set_goal_status(AtomId goal_id, GoalStatus status) const;
  GraphResult<std::optional<GoalStatus>> get_goal_status(AtomId goal_id) const;
  GraphResult<std::optional<Goal>> get_goal(AtomId id) const;
  // get_goal with the anchor state record_check tests, in one read.
  GraphResult<std::optional<GoalAnchor>> get_goal_anchor(AtomId id) const;
  GraphResult<std::optional<Task>> get_task(AtomId id) const;
  GraphStatus update_task(AtomId id, const Task& task) const;
  GraphStatus set_task_status(AtomId id, TaskStatus status) const;
  GraphStatus record_task_failure(AtomId id, std::string error) const;

  // Queries.
  // Every live edge of the region matching the filters, in listing order.
  GraphResult<std::vector<mem::MemoryEdge>> collect_edges(std::optional<AtomId> src, std::optional<AtomId> dst,
                                                          mem::EdgeKind kind) const;
  GraphResult<std::vector<TaskEntry>> tasks() const;
  GraphResult<std::vector<TaskEntry>> next_unblocked_tasks() const;
  // The same among a task list the caller has just read with tasks(), so a
  // caller that needs both reads the tasks once.
  GraphResult<std::vector<TaskEntry>> next_unblocked_tasks(std::span<const TaskEntry> tasks) const;
  GraphResult<bool> has_provenance(AtomId action_atom, AtomId goal_ref) const;
  // has_provenance for a goal the caller has just read with get_goal_anchor.
  GraphResult<bool> has_provenance(AtomId action_atom, const GoalAnchor& goal) const;
  // (source, content) of the evidence derived from the goal's tasks.
  GraphResult<std::vector<std::pair<std::string, std::string>>> evidence_for_goal(AtomId goal_id) const;
  GraphResult<std::vector<ScoredAtom>> top_scored(std::span<const std::string> kinds, std::uint64_t k) const;
  GraphResult<std::vector<mem::AtomHit>> recall_relevant(std::string query, std::uint64_t k,
                                                         const mem::RecallContext& context) const;

  // Self-model chain. The head is this object's: set by its own writes or
  // found by a walk when unset. Writers hold the region's self-model lock
  // across their check and their write, so the region never gets two heads
  // from here.
  GraphResult<AtomId> set_self_model(const SelfModel& self_model) const;
  GraphResult<AtomId> supersede_self_model(const SelfModel& self_model) const;
  GraphResult<std::optional<AtomId>> current_self_model_id() const;
  GraphResult<std::optional<SelfModel>> current_self_model() const;
  // Walks the stored chain (not the cache): its single head, or none.
  GraphResult<std::optional<AtomId>> verify_self_model_chain() const;

  // Audit chain. The caller's check is stamped in this copy only.
  GraphResult<AtomId> record_check(CoInstantiationCheck check, std::uint64_t action_atom) const;
  // The evidence records supporting `supports`, then the check's audit record
  // for the action `supports`, in one transaction: the atoms, edges and chain
  // link add_evidence and record_check make in turn, or none of them. The
  // goal anchor is the one the caller read for the check. Writes nothing and
  // gives none when the goal or self-model anchor fails its test or the chain
  // head cannot be read, so the caller can make the writes one by one and
  // meet that failure as record_check reports it.
  // With `then_status`, the task `supports` also takes that status in the same
  // transaction, as set_task_status would set it next; `status_set` tells
  // whether it did (not when the atom is no live mutable task, which the
  // caller's own set_task_status then reports). A failure of that change
  // writes nothing and gives none, so the caller makes the writes one by one.
  GraphResult<std::optional<AtomId>> add_evidence_with_check(std::span<const Evidence> evidence, AtomId supports,
                                                             const GoalAnchor& goal, CoInstantiationCheck check,
                                                             std::optional<TaskStatus> then_status = std::nullopt,
                                                             bool* status_set = nullptr) const;
  GraphResult<ChainReport> load_and_verify_chain() const;
  GraphResult<std::vector<CoInstantiationCheck>> export_audit_trail() const;

  // Model call traces.
  GraphResult<std::uint64_t> record_llm_call(std::string request_hash, std::string model_id,
                                             sql::JsonValue response, std::optional<double> cost,
                                             std::optional<sql::JsonValue> prompt) const;
  // (request hash, recorded response) in ascending atom-id order.
  GraphResult<std::vector<std::pair<std::string, sql::JsonValue>>> load_llm_traces() const;
  GraphResult<std::optional<std::string>> llm_model_id() const;
  // record_llm_call of a copy of this graph, for the batch writer.
  TraceWriter trace_writer() const;

 private:
  GraphResult<AtomId> write_record(const RecordAtom& record, std::span<const mem::EdgeFromNewAtom> edges) const;
  GraphResult<std::vector<mem::AtomHit>> read_kind(std::string_view kind, std::uint64_t limit) const;
  GraphResult<std::optional<mem::AtomHit>> read_one(AtomId id) const;
  // The live edges of `kind` with one end among `ids` (sources, or with
  // `by_destination` destinations) and the other end `other` when given.
  GraphResult<std::vector<mem::MemoryEdge>> edges_at(std::span<const AtomId> ids, bool by_destination,
                                                     std::optional<AtomId> other, mem::EdgeKind kind) const;
  // This object's head, or the stored chain's (then cached) when unset.
  GraphResult<std::optional<AtomId>> resolve_self_model_head() const;
  // Caches `id` as this object's head; with `keep_set`, a head set under the
  // same epoch stays (a write of this object came first).
  void cache_self_model_head(AtomId id, std::uint64_t epoch, bool keep_set) const;
  GraphResult<std::vector<AuditRecord>> read_audit_records() const;
  // With the audit lock held: fills the head from the newest stored record.
  GraphStatus load_audit_head_locked() const;

  std::shared_ptr<mem::MemoryEngine> engine_;
  std::string region_;
  std::shared_ptr<GraphRegionState> state_;
  std::shared_ptr<SelfModelHead> self_model_head_;
};

}  // namespace quorvel::ai
