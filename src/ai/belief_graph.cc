/*
 * Stores an agent's goals, tasks, evidence and other records as atoms with typed edges in one
 * memory region, and reads them back decoded. New records pass through write_record, which hands
 * the atom and its edges to the engine in one call. Reads fetch a hit and give its payload to a
 * decoder, so a caller can meet either an engine error or a decoding error. Goal status and task
 * changes rewrite an existing atom's payload instead. Graphs over one database and region share a
 * GraphRegionState, whose status mutex guards the find-then-write of a goal's status.
 */
#include "ai/belief_graph.h"

#include <map>
#include <string>
#include <utility>

#include "ai/graph_state.h"
#include "ai/json_fields.h"
#include "llm/json_read.h"
#include "mem/core/decode.h"
#include "mem/core/engine.h"
#include "mem/core/registry.h"
#include "mem/recall/fetch.h"
#include "mem/write/payload_update.h"
#include "mem/write/remember.h"

namespace quorvel::ai {

// Finds or makes the state in a process-wide table of weak pointers, so the table itself keeps no
// state alive. Lookup and creation happen under one lock; otherwise two threads opening the same
// region could each make a state and no longer share its mutexes. Region names that fold to the
// same text share an entry.
std::shared_ptr<GraphRegionState> region_state(const mem::MemoryEngine& engine, std::string_view region) {
  // Keyed by the database rather than the engine: engines over one database
  // share its regions, so they share the heads too. Every graph holds its
  // engine and so the database, which keeps the key's address from being
  // reused while an entry is alive.
  using Key = std::pair<const void*, std::string>;
  static std::mutex mutex;
  static std::map<Key, std::weak_ptr<GraphRegionState>> states;
  Key key{engine.db().get(), mem::fold_region_name(region)};
  std::lock_guard lock(mutex);
  // Sweeping before the lookup keeps dead regions from piling up, and drops a dead entry before a
  // new database at the same address could match its key.
  for (auto it = states.begin(); it != states.end();) it = it->second.expired() ? states.erase(it) : std::next(it);
  // A new key gets an empty weak pointer, which locks to null just as an expired one does, so both
  // cases lead to creation below.
  std::weak_ptr<GraphRegionState>& slot = states[key];
  std::shared_ptr<GraphRegionState> state = slot.lock();
  if (!state) {
    state = std::make_shared<GraphRegionState>();
    // The slot is filled only after this succeeds: if it throws, the entry stays expired and the
    // next call starts afresh.
    watch_erasures(state, engine);
    slot = state;
  }
  return state;
}

// The record's importance becomes the atom's score; the other fields keep their names.
mem::NewAtom new_atom(const RecordAtom& r) {
  mem::NewAtom a;
  a.kind = r.kind;
  a.text = r.text;
  a.payload = r.payload;
  a.score = r.importance;
  a.confidence = r.confidence;
  a.immutable = r.immutable;
  return a;
}

namespace {

// Names only the destination, because the source is the atom being written in the same call and
// has no id yet.
mem::EdgeFromNewAtom edge(AtomId dst, mem::EdgeKind kind) { return mem::EdgeFromNewAtom{dst, kind, 1.0f, {}}; }

std::uint64_t wall_micros() noexcept { return static_cast<std::uint64_t>(mem::now_micros()); }

}  // namespace

// The engine must not be null, as it is dereferenced here. state_ is built from engine_ and
// region_, so it has to stay declared after both in the class. A copy of the graph shares the
// self-model head, since only the pointer is copied.
BeliefGraph::BeliefGraph(std::shared_ptr<mem::MemoryEngine> engine, std::string region)
    : engine_(std::move(engine)),
      region_(std::move(region)),
      state_(region_state(*engine_, region_)),
      self_model_head_(std::make_shared<SelfModelHead>()) {}

GraphResult<AtomId> BeliefGraph::write_record(const RecordAtom& record,
                                              std::span<const mem::EdgeFromNewAtom> edges) const {
  auto id = mem::remember_with_edges(*engine_, region_, new_atom(record), edges);
  if (!id) return mem_failure(std::move(id.error()));
  return *id;
}

GraphResult<std::vector<mem::AtomHit>> BeliefGraph::read_kind(std::string_view kind, std::uint64_t limit) const {
  auto hits = mem::fetch_kind(*engine_, region_, kind, std::nullopt, limit);
  if (!hits) return mem_failure(std::move(hits.error()));
  return std::move(*hits);
}

// Gives three outcomes that callers must keep apart: an engine error, an empty optional when there
// is no such atom, or the hit.
GraphResult<std::optional<mem::AtomHit>> BeliefGraph::read_one(AtomId id) const {
  auto hit = mem::fetch_one(*engine_, region_, id);
  if (!hit) return mem_failure(std::move(hit.error()));
  return std::move(*hit);
}

GraphResult<AtomId> BeliefGraph::add_goal(const Goal& goal) const { return write_record(goal_atom(goal), {}); }

// Deps 7 and 9 with goal 3 give the edges DependsOn 7, DependsOn 9, Refines 3. A repeated dep is
// passed on as a repeated edge.
GraphResult<AtomId> BeliefGraph::add_task(const Task& task, std::span<const AtomId> deps, AtomId goal_id) const {
  std::vector<mem::EdgeFromNewAtom> edges;
  edges.reserve(deps.size() + 1);
  for (AtomId d : deps) edges.push_back(edge(d, mem::EdgeKind::DependsOn));
  edges.push_back(edge(goal_id, mem::EdgeKind::Refines));
  return write_record(task_atom(task), edges);
}

GraphResult<AtomId> BeliefGraph::add_hypothesis(const Hypothesis& hypothesis, AtomId refines_goal) const {
  const mem::EdgeFromNewAtom e = edge(refines_goal, mem::EdgeKind::Refines);
  return write_record(hypothesis_atom(hypothesis), std::span(&e, 1));
}

GraphResult<AtomId> BeliefGraph::add_evidence(const Evidence& evidence, AtomId supports) const {
  const mem::EdgeFromNewAtom e = edge(supports, mem::EdgeKind::DerivedFrom);
  return write_record(evidence_atom(evidence), std::span(&e, 1));
}

GraphResult<AtomId> BeliefGraph::add_reflection(const Reflection& reflection, AtomId about) const {
  const mem::EdgeFromNewAtom e = edge(about, mem::EdgeKind::DerivedFrom);
  return write_record(reflection_atom(reflection), std::span(&e, 1));
}

GraphResult<AtomId> BeliefGraph::add_candidate(std::string artifact, double score) const {
  return write_record(candidate_atom(std::move(artifact), score), {});
}

// Reads the candidate first, because the new atom takes over its text. Reading and writing are
// separate engine calls; if the candidate is gone by the write, its edge makes the whole write
// fail.
GraphResult<AtomId> BeliefGraph::add_verified_artifact(AtomId candidate_atom, VerifiedKind kind,
                                                       std::string checker_id, std::string checker_version,
                                                       double score) const {
  auto candidate = read_one(candidate_atom);
  if (!candidate) return std::unexpected(std::move(candidate).error());
  // The outer test was for an engine error; this one looks at the optional inside, which is empty
  // when no atom has the id.
  if (!*candidate) return graph_fail(BeliefGraphError::candidate_not_found(static_cast<std::uint64_t>(candidate_atom)));
  const mem::EdgeFromNewAtom e = edge(candidate_atom, mem::EdgeKind::DerivedFrom);
  return write_record(verified_atom(kind, std::move((*candidate)->text), candidate_atom, std::move(checker_id),
                                    std::move(checker_version), score, wall_micros()),
                      std::span(&e, 1));
}

namespace {

// Matches the goal_ref field in a status payload, so a status is found by its goal without
// following edges.
sql::JsonValue goal_ref_filter(AtomId goal) { return llm::json_obj({{"goal_ref", json_i64(goal)}}); }

}  // namespace

GraphStatus BeliefGraph::set_goal_status(AtomId goal_id, GoalStatus status) const {
  // Taken before the lock, so time spent waiting for another writer is not part of the stored
  // time.
  const std::uint64_t now = wall_micros();
  // Two writers finding no status atom would each create one.
  std::lock_guard lock(state_->status_mutex);
  auto found = mem::fetch_kind(*engine_, region_, "goal_status", goal_ref_filter(goal_id), 1);
  if (!found) return mem_failure(std::move(found.error()));
  if (!found->empty()) {
    // Rewriting in place keeps the atom's id and its edge to the goal, so only the creating branch
    // below writes an edge.
    auto u = mem::update_atom_payload(*engine_, region_, found->front().id, goal_status_payload(goal_id, status, now));
    if (!u) return mem_failure(std::move(u.error()));
    return {};
  }
  const mem::EdgeFromNewAtom e = edge(goal_id, mem::EdgeKind::DerivedFrom);
  auto id = write_record(goal_status_atom(goal_id, status, now), std::span(&e, 1));
  if (!id) return std::unexpected(std::move(id).error());
  return {};
}

// An empty result means no status was ever stored for the goal, which differs from a failed read
// or an undecodable payload.
GraphResult<std::optional<GoalStatus>> BeliefGraph::get_goal_status(AtomId goal_id) const {
  auto found = mem::fetch_kind(*engine_, region_, "goal_status", goal_ref_filter(goal_id), 1);
  if (!found) return mem_failure(std::move(found.error()));
  if (found->empty()) return std::nullopt;
  auto status = decode_goal_status(found->front().payload);
  if (!status) return std::unexpected(std::move(status).error());
  return *status;
}

// The atom's kind is not compared here; whether the id names a goal rests on decode_goal accepting
// the payload.
GraphResult<std::optional<Goal>> BeliefGraph::get_goal(AtomId id) const {
  auto hit = read_one(id);
  if (!hit) return std::unexpected(std::move(hit).error());
  if (!*hit) return std::nullopt;
  auto goal = decode_goal((*hit)->payload);
  if (!goal) return std::unexpected(std::move(goal).error());
  return std::move(*goal);
}

// The flag and the goal come from the same hit, so they describe one moment, which two separate
// reads could not promise.
GraphResult<std::optional<GoalAnchor>> BeliefGraph::get_goal_anchor(AtomId id) const {
  auto hit = read_one(id);
  if (!hit) return std::unexpected(std::move(hit).error());
  if (!*hit) return std::nullopt;
  auto goal = decode_goal((*hit)->payload);
  if (!goal) return std::unexpected(std::move(goal).error());
  return GoalAnchor{id, std::move(*goal), (*hit)->immutable};
}

GraphResult<std::optional<Task>> BeliefGraph::get_task(AtomId id) const {
  auto hit = read_one(id);
  if (!hit) return std::unexpected(std::move(hit).error());
  if (!*hit) return std::nullopt;
  auto task = decode_task((*hit)->payload);
  if (!task) return std::unexpected(std::move(task).error());
  return std::move(*task);
}

// Replaces the whole payload, so a change stored since the caller read the task is overwritten.
// The status and failure setters therefore try rewrite_task first.
GraphStatus BeliefGraph::update_task(AtomId id, const Task& task) const {
  auto u = mem::update_atom_payload(*engine_, region_, id, task_payload(task));
  if (!u) return mem_failure(std::move(u.error()));
  return {};
}

namespace {

// A task's payload changed by `change` in one read and write of its atom.
// False when that cannot tell the outcome (the atom is no live mutable atom
// of the region, or its payload is no task), having written nothing: the
// caller then reads the task and writes it back, which reports those cases.
template <class Change>
GraphResult<bool> rewrite_task(mem::MemoryEngine& engine, const std::string& region, AtomId id, Change&& change) {
  // Returning nullopt from the callback declines the write without making the call fail, so this
  // flag carries the reason out to the final return.
  bool decoded = true;
  auto r = mem::rewrite_atom_payload(engine, region, id,
                                     [&](const sql::JsonValue& stored) -> std::optional<sql::JsonValue> {
                                       auto task = decode_task(stored);
                                       if (!task) {
                                         decoded = false;
                                         return std::nullopt;
                                       }
                                       change(*task);
                                       return task_payload(*task);
                                     });
  if (!r) {
    // Only this error leads to the caller's fallback; other engine errors are final and are
    // returned as they are.
    if (r.error().is(mem::MemError::Kind::AtomNotMutable)) return false;
    return mem_failure(std::move(r.error()));
  }
  return decoded;
}

}  // namespace

// Tries the single read-and-write first. The slower path after it mainly exists to name the
// failure: a missing atom gives task_not_found, a bad payload the decoder's error, and an
// immutable atom the engine's error from update_task.
GraphStatus BeliefGraph::set_task_status(AtomId id, TaskStatus status) const {
  auto rewritten = rewrite_task(*engine_, region_, id, [&](Task& t) { t.status = status; });
  if (!rewritten) return std::unexpected(std::move(rewritten).error());
  if (*rewritten) return {};
  auto task = get_task(id);
  if (!task) return std::unexpected(std::move(task).error());
  if (!*task) return graph_fail(BeliefGraphError::task_not_found(static_cast<std::uint64_t>(id)));
  (*task)->status = status;
  return update_task(id, **task);
}

GraphStatus BeliefGraph::record_task_failure(AtomId id, std::string error) const {
  // The message is passed without being moved, since the fallback below may still need it; only
  // the last use moves it.
  auto rewritten = rewrite_task(*engine_, region_, id, [&](Task& t) { note_task_failure(t, error); });
  if (!rewritten) return std::unexpected(std::move(rewritten).error());
  if (*rewritten) return {};
  auto task = get_task(id);
  if (!task) return std::unexpected(std::move(task).error());
  if (!*task) return graph_fail(BeliefGraphError::task_not_found(static_cast<std::uint64_t>(id)));
  note_task_failure(**task, std::move(error));
  return update_task(id, **task);
}

}  // namespace quorvel::ai
