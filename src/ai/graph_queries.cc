// The belief graph's queries over many records: edges, tasks, ready tasks,
// provenance, evidence of a goal, top-scored atoms and relevance recall.
#include <algorithm>
#include <cmath>
#include <limits>
#include <unordered_map>
#include <unordered_set>
#include <utility>

#include "ai/belief_graph.h"
#include "ai/graph_state.h"
#include "ai/json_fields.h"
#include "ai/stored_records.h"
#include "database/database.h"
#include "llm/json_read.h"
#include "mem/core/decode.h"
#include "mem/core/engine.h"
#include "mem/recall/fetch.h"
#include "mem/recall/recall.h"
#include "mem/write/edge_list.h"
#include "sql/exec/sort/sort.h"
#include "sql/json/json.h"

namespace quorvel::ai {

GraphResult<std::vector<mem::MemoryEdge>> BeliefGraph::collect_edges(std::optional<AtomId> src,
                                                                     std::optional<AtomId> dst,
                                                                     mem::EdgeKind kind) const {
  std::vector<mem::MemoryEdge> out;
  std::optional<mem::EdgeCursor> cursor;
  do {
    auto page = mem::edge_page(*engine_, region_, src, dst, kind, cursor, kEdgePageSize);
    if (!page) return mem_failure(std::move(page.error()));
    for (mem::MemoryEdge& e : page->edges) out.push_back(std::move(e));
    cursor = page->next;
  } while (cursor);
  return out;
}

GraphResult<std::vector<mem::MemoryEdge>> BeliefGraph::edges_at(std::span<const AtomId> ids, bool by_destination,
                                                                std::optional<AtomId> other,
                                                                mem::EdgeKind kind) const {
  std::vector<mem::MemoryEdge> out;
  mem::EdgeQuery q;
  q.kind = kind;
  // One statement per chunk, whole: a few hundred ids keep every endpoint
  // check a key lookup rather than a scan of the atom table.
  q.limit = static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max());
  if (other) (by_destination ? q.src : q.dst) = mem::AtomIdFilter::one(*other);
  for (std::size_t at = 0; at < ids.size(); at += kEdgeIdChunk) {
    const auto chunk = ids.subspan(at, std::min(kEdgeIdChunk, ids.size() - at));
    (by_destination ? q.dst : q.src) = mem::AtomIdFilter::any_of(std::vector<AtomId>(chunk.begin(), chunk.end()));
    auto edges = mem::list_edges(*engine_, region_, q);
    if (!edges) return mem_failure(std::move(edges.error()));
    for (mem::MemoryEdge& e : *edges) {
      if (auto c = mem::charge_read_budget_for_edge(mem::ReadStack::Scan, e.evidence ? &*e.evidence : nullptr); !c)
        return mem_failure(std::move(c.error()));
      out.push_back(std::move(e));
    }
  }
  return out;
}

namespace {

void wipe_task(Task& t) noexcept {
  mem::wipe_string(t.description);
  if (t.last_error) mem::wipe_string(*t.last_error);
}

}  // namespace

void GraphRegionState::clear_task_cache() noexcept {
  for (auto& [id, task] : task_cache) wipe_task(task);
  task_cache.clear();
  task_memo.clear();
}

namespace {

void drop_pending_erasures(GraphRegionState& s) noexcept {
  std::vector<AtomId> ids;
  bool all = false;
  {
    std::lock_guard lock(s.erased_mutex);
    ids.swap(s.erased_pending);
    all = std::exchange(s.all_erased, false);
  }
  if (all) {
    s.clear_task_cache();
    return;
  }
  for (AtomId id : ids)
    if (auto it = s.task_cache.find(id); it != s.task_cache.end()) {
      wipe_task(it->second);
      s.task_cache.erase(it);
    }
}

// Drops a region's decoded tasks as soon as their keys are destroyed (a
// forget, an eviction, a cascade) or a region key is evicted (a drop, a
// detach), so no decrypted copy outlives its key.
class TaskCacheDropper final : public database::AtomErasureListener, public database::RegionListener {
 public:
  explicit TaskCacheDropper(std::weak_ptr<GraphRegionState> state) : state_(std::move(state)) {}

  std::vector<database::DeferredDrop> atoms_erased(std::span<const std::int64_t> atom_ids) override {
    auto s = state_.lock();
    if (!s) return {};
    {
      std::lock_guard lock(s->erased_mutex);
      s->erased_pending.insert(s->erased_pending.end(), atom_ids.begin(), atom_ids.end());
    }
    s->drop_erased_now();
    // Released by the database outside its locks, should it be the last owner.
    std::vector<database::DeferredDrop> out;
    out.push_back(std::move(s));
    return out;
  }

  database::DeferredDrop region_evicted(std::uint64_t) override {
    auto s = state_.lock();
    if (!s) return {};
    {
      std::lock_guard lock(s->erased_mutex);
      s->all_erased = true;
    }
    s->drop_erased_now();
    return s;
  }

 private:
  std::weak_ptr<GraphRegionState> state_;
};

}  // namespace

void GraphRegionState::drop_erased_now() noexcept {
  if (tasks_mutex.try_lock()) drop_erased_and_unlock();
  // Otherwise the read holding the lock drops them before it lets go.
}

void GraphRegionState::drop_erased_and_unlock() noexcept {
  for (;;) {
    drop_pending_erasures(*this);
    tasks_mutex.unlock();
    {
      std::lock_guard lock(erased_mutex);
      if (erased_pending.empty() && !all_erased) return;
    }
    // Noted after the drop: take the lock back unless another holder will.
    if (!tasks_mutex.try_lock()) return;
  }
}

void watch_erasures(const std::shared_ptr<GraphRegionState>& state, const mem::MemoryEngine& engine) {
  auto dropper = std::make_shared<TaskCacheDropper>(state);
  engine.db()->register_atom_erasure_listener(dropper);
  engine.db()->register_region_listener(dropper);
  state->erasure_listener = std::move(dropper);
}

// A dispatch reads every task; in a sealed region each read row costs a key
// unwrap and a decryption, so the rows unchanged since the last read (same
// live key, same sealed bytes) are taken from the region's decoded cache.
GraphResult<std::vector<TaskEntry>> BeliefGraph::tasks() const {
  state_->tasks_mutex.lock();
  struct Release {
    GraphRegionState& s;
    ~Release() { s.drop_erased_and_unlock(); }
  } release{*state_};
  // A plaintext region keeps no decoded tasks: each is read from its stored
  // payload in place.
  auto stored = read_stored_kind<TaskEntry>(
      *engine_, region_, "task", kTaskReadLimit,
      [](const mem::StoredKindRow& row) -> mem::MemResult<GraphResult<TaskEntry>> {
        auto task = stored_record<Task>(*row.payload, jsonb_task, decode_task);
        if (!task) return std::unexpected(std::move(task.error()));
        if (!*task) return GraphResult<TaskEntry>(std::unexpected(std::move(*task).error()));
        return GraphResult<TaskEntry>(TaskEntry{row.id, std::move(**task)});
      },
      [](TaskEntry& t) { wipe_task(t.task); });
  if (!stored || *stored) state_->clear_task_cache();
  if (!stored) return std::unexpected(std::move(stored).error());
  if (*stored) return std::move(**stored);
  auto read = mem::fetch_kind_changes(*engine_, region_, "task", kTaskReadLimit + 1, state_->task_memo);
  if (!read) {
    state_->clear_task_cache();
    return mem_failure(std::move(read.error()));
  }
  auto& cache = state_->task_cache;
  // Every unchanged id must have its decoded task; a miss reads all afresh.
  for (AtomId id : read->unchanged)
    if (!cache.contains(id)) {
      for (mem::AtomHit& h : read->opened) mem::wipe_hit(h);
      state_->clear_task_cache();
      read = mem::fetch_kind_changes(*engine_, region_, "task", kTaskReadLimit + 1, state_->task_memo);
      if (!read) return mem_failure(std::move(read.error()));
      break;
    }
  if (read->opened.size() + read->unchanged.size() > kTaskReadLimit) {
    for (mem::AtomHit& h : read->opened) mem::wipe_hit(h);
    state_->clear_task_cache();
    return graph_fail(BeliefGraphError::graph_too_large("task", kTaskReadLimit));
  }

  std::unordered_map<AtomId, Task> next;
  next.reserve(read->opened.size() + read->unchanged.size());
  for (AtomId id : read->unchanged) next.emplace(id, std::move(cache.find(id)->second));
  // The first task that does not decode fails the read, as a full read does.
  GraphResult<Task> decoded = Task{};
  for (mem::AtomHit& h : read->opened) {
    if (decoded) {
      decoded = decode_task(h.payload);
      if (decoded) next.insert_or_assign(h.id, std::move(*decoded));
    }
    mem::wipe_hit(h);
  }
  // What this read did not keep (changed, forgotten, expired) is wiped now.
  for (auto& [id, task] : cache) wipe_task(task);
  cache = std::move(next);
  if (!decoded) {
    state_->clear_task_cache();
    return std::unexpected(std::move(decoded).error());
  }

  std::vector<TaskEntry> out;
  out.reserve(cache.size());
  for (const auto& [id, task] : cache) out.push_back(TaskEntry{id, task});
  std::sort(out.begin(), out.end(), [](const TaskEntry& a, const TaskEntry& b) { return a.id < b.id; });
  return out;
}

GraphResult<std::vector<TaskEntry>> BeliefGraph::next_unblocked_tasks() const {
  auto all = tasks();
  if (!all) return std::unexpected(std::move(all).error());
  return next_unblocked_tasks(*all);
}

GraphResult<std::vector<TaskEntry>> BeliefGraph::next_unblocked_tasks(std::span<const TaskEntry> all) const {
  // The "depends_on" edges of the pending tasks only, read by source through
  // the edge table's key, a chunk of tasks per statement.
  std::vector<AtomId> pending;
  for (const TaskEntry& t : all)
    if (t.task.status == TaskStatus::Pending) pending.push_back(t.id);
  auto edges = edges_at(pending, false, std::nullopt, mem::EdgeKind::DependsOn);
  if (!edges) return std::unexpected(std::move(edges).error());
  std::unordered_map<AtomId, std::vector<AtomId>> deps;
  for (const mem::MemoryEdge& e : *edges) deps[e.src].push_back(e.dst);
  return ready_tasks(all, [&deps](AtomId task) -> GraphResult<std::vector<AtomId>> {
    auto it = deps.find(task);
    return it != deps.end() ? std::move(it->second) : std::vector<AtomId>{};
  });
}

GraphResult<bool> BeliefGraph::has_provenance(AtomId action_atom, AtomId goal_ref) const {
  auto edges = collect_edges(action_atom, goal_ref, mem::EdgeKind::Refines);
  if (!edges) return std::unexpected(std::move(edges).error());
  if (edges->empty()) return false;
  auto goal = read_one(goal_ref);
  if (!goal) return std::unexpected(std::move(goal).error());
  return *goal && (*goal)->immutable;
}

GraphResult<std::vector<std::pair<std::string, std::string>>> BeliefGraph::evidence_for_goal(AtomId goal_id) const {
  auto all = tasks();
  if (!all) return std::unexpected(std::move(all).error());
  // The tasks refining the goal, read through the edge key a chunk of tasks
  // per statement rather than by listing every edge entering the goal.
  std::vector<AtomId> task_ids;
  task_ids.reserve(all->size());
  for (const TaskEntry& t : *all) task_ids.push_back(t.id);
  auto refines = edges_at(task_ids, false, goal_id, mem::EdgeKind::Refines);
  if (!refines) return std::unexpected(std::move(refines).error());
  std::unordered_set<AtomId> refining;
  for (const mem::MemoryEdge& e : *refines) refining.insert(e.src);
  std::vector<AtomId> ids;
  for (AtomId t : task_ids)
    if (refining.contains(t)) ids.push_back(t);
  // The region's live evidence atoms, read by kind in one read (pages after
  // an id would walk the region's atoms of every kind past the last one),
  // then the "derived_from" edges leaving them, read by source: the same
  // pairs as the edges entering each task, without the other atoms derived
  // from tasks (audit records, reflections), which are never evidence.
  std::unordered_map<AtomId, mem::AtomHit> evidence;
  std::vector<AtomId> evidence_ids;
  if (!ids.empty()) {
    auto hits = read_kind("evidence", std::numeric_limits<std::uint64_t>::max());
    if (!hits) return std::unexpected(std::move(hits).error());
    evidence_ids.reserve(hits->size());
    evidence.reserve(hits->size());
    for (mem::AtomHit& h : *hits) {
      evidence_ids.push_back(h.id);
      evidence.emplace(h.id, std::move(h));
    }
  }
  auto derived = edges_at(evidence_ids, false, std::nullopt, mem::EdgeKind::DerivedFrom);
  if (!derived) return std::unexpected(std::move(derived).error());
  // Listed by ascending source: the sources of each task stay ascending.
  const std::unordered_set<AtomId> wanted(ids.begin(), ids.end());
  std::unordered_map<AtomId, std::vector<AtomId>> sources;
  for (const mem::MemoryEdge& e : *derived)
    if (wanted.contains(e.dst)) sources[e.dst].push_back(e.src);

  std::vector<std::pair<std::string, std::string>> out;
  for (AtomId task : ids) {
    auto it = sources.find(task);
    if (it == sources.end()) continue;
    for (AtomId src : it->second) {
      auto ev = evidence.find(src);
      if (ev == evidence.end()) continue;
      const std::string* source = llm::json_string(json_member(ev->second.payload, "source"));
      out.emplace_back(source != nullptr ? *source : std::string(), ev->second.text);
    }
  }
  return out;
}

namespace {

GraphResult<double> stored_payload_score(const sql::Value& payload) {
  if (payload.is_null()) return 0.0;
  auto score = stored_record<double>(payload, jsonb_payload_score,
                                     [](const sql::JsonValue& tree) -> GraphResult<double> { return payload_score(tree); });
  if (!score) return mem_failure(std::move(score.error()));
  return *score;
}

// The first k entries of rank_top_scored's order among those offered, the
// others dropped as they come: an entry offered later ranks below an earlier
// one of the same score, so it is kept only above the worst one kept.
class TopScoredKeeper {
 public:
  explicit TopScoredKeeper(std::uint64_t k) : k_(k) {}

  // The text is read only when the entry is kept.
  template <class Text>
  void offer(AtomId id, double score, Text&& text) {
    const std::uint64_t at = offered_++;
    if (k_ == 0) return;
    const std::int64_t key = sql::float_total_order_key(score);
    if (kept_.size() == k_) {
      if (key <= kept_.front().key) return;
      std::pop_heap(kept_.begin(), kept_.end(), worse_first);
      kept_.pop_back();
    }
    kept_.push_back(Kept{key, at, ScoredAtom{id, std::string(std::forward<Text>(text)), score}});
    std::push_heap(kept_.begin(), kept_.end(), worse_first);
  }

  std::vector<ScoredAtom> take() && {
    std::sort(kept_.begin(), kept_.end(), [](const Kept& a, const Kept& b) { return a.at < b.at; });
    std::vector<ScoredAtom> out;
    out.reserve(kept_.size());
    for (Kept& e : kept_) out.push_back(std::move(e.entry));
    rank_top_scored(out, k_);
    return out;
  }

 private:
  struct Kept {
    std::int64_t key;
    std::uint64_t at;
    ScoredAtom entry;
  };
  // The heap's front is the entry ranked last.
  static bool worse_first(const Kept& a, const Kept& b) { return a.key != b.key ? a.key > b.key : a.at < b.at; }

  std::uint64_t k_;
  std::uint64_t offered_ = 0;
  std::vector<Kept> kept_;
};

}  // namespace

GraphResult<std::vector<ScoredAtom>> BeliefGraph::top_scored(std::span<const std::string> kinds,
                                                             std::uint64_t k) const {
  TopScoredKeeper keeper(k);
  for (const std::string& kind : kinds) {
    // The stored payloads are read in place where the region allows it.
    std::optional<BeliefGraphError> failed;
    auto visited = mem::visit_stored_kind(*engine_, region_, kind, kTopScoredPerKind,
                                          [&](const mem::StoredKindRow& row) -> mem::MemStatus {
                                            auto score = stored_payload_score(*row.payload);
                                            if (!score) {
                                              failed = std::move(score).error();
                                              return mem::fail_invalid("payload score");
                                            }
                                            keeper.offer(row.id, *score, row.text);
                                            return {};
                                          });
    if (failed) return graph_fail(std::move(*failed));
    if (!visited) return mem_failure(std::move(visited.error()));
    if (*visited) continue;
    auto hits = read_kind(kind, kTopScoredPerKind);
    if (!hits) return std::unexpected(std::move(hits).error());
    for (mem::AtomHit& h : *hits) keeper.offer(h.id, payload_score(h.payload), std::move(h.text));
  }
  return std::move(keeper).take();
}

GraphResult<std::vector<mem::AtomHit>> BeliefGraph::recall_relevant(std::string query, std::uint64_t k,
                                                                    const mem::RecallContext& context) const {
  mem::RecallQuery q;
  q.text = std::move(query);
  q.k = k;
  auto hits = mem::recall(*engine_, region_, mem::RecallQuery::apply_context(context, std::move(q)));
  if (!hits) return mem_failure(std::move(hits.error()));
  return std::move(*hits);
}

}  // namespace quorvel::ai
