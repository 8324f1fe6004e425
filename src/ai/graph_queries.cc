// The belief graph's queries over many records: edges, tasks, ready tasks,
// provenance, evidence of a goal, top-scored atoms and relevance recall.
#include <utility>

#include "ai/belief_graph.h"
#include "ai/graph_state.h"
#include "ai/json_fields.h"
#include "llm/json_read.h"
#include "mem/edge_list.h"
#include "mem/engine.h"
#include "mem/fetch.h"
#include "mem/recall.h"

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

GraphResult<std::vector<TaskEntry>> BeliefGraph::tasks() const {
  auto hits = read_kind("task", kTaskReadLimit + 1);
  if (!hits) return std::unexpected(std::move(hits).error());
  if (hits->size() > kTaskReadLimit) return graph_fail(BeliefGraphError::graph_too_large("task", kTaskReadLimit));
  std::vector<TaskEntry> out;
  out.reserve(hits->size());
  for (const mem::AtomHit& h : *hits) {
    auto task = decode_task(h.payload);
    if (!task) return std::unexpected(std::move(task).error());
    out.push_back(TaskEntry{h.id, std::move(*task)});
  }
  return out;
}

GraphResult<std::vector<TaskEntry>> BeliefGraph::next_unblocked_tasks() const {
  auto all = tasks();
  if (!all) return std::unexpected(std::move(all).error());
  return ready_tasks(*all, [this](AtomId task) -> GraphResult<std::vector<AtomId>> {
    auto edges = collect_edges(task, std::nullopt, mem::EdgeKind::DependsOn);
    if (!edges) return std::unexpected(std::move(edges).error());
    std::vector<AtomId> deps;
    deps.reserve(edges->size());
    for (const mem::MemoryEdge& e : *edges) deps.push_back(e.dst);
    return deps;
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
  std::vector<std::pair<std::string, std::string>> out;
  for (const TaskEntry& t : *all) {
    auto refines = collect_edges(t.id, goal_id, mem::EdgeKind::Refines);
    if (!refines) return std::unexpected(std::move(refines).error());
    if (refines->empty()) continue;
    auto derived = collect_edges(std::nullopt, t.id, mem::EdgeKind::DerivedFrom);
    if (!derived) return std::unexpected(std::move(derived).error());
    // One read for the task's derived atoms; each edge has its own source.
    std::vector<std::int64_t> ids;
    ids.reserve(derived->size());
    for (const mem::MemoryEdge& e : *derived) ids.push_back(e.src);
    auto hits = mem::fetch_by_ids(*engine_, region_, ids);
    if (!hits) return mem_failure(std::move(hits.error()));
    for (std::optional<mem::AtomHit>& hit : *hits) {
      if (!hit || hit->kind != "evidence") continue;
      const std::string* source = llm::json_string(json_member(hit->payload, "source"));
      out.emplace_back(source != nullptr ? *source : std::string(), std::move(hit->text));
    }
  }
  return out;
}

GraphResult<std::vector<ScoredAtom>> BeliefGraph::top_scored(std::span<const std::string> kinds,
                                                             std::uint64_t k) const {
  std::vector<ScoredAtom> entries;
  for (const std::string& kind : kinds) {
    auto hits = read_kind(kind, kTopScoredPerKind);
    if (!hits) return std::unexpected(std::move(hits).error());
    for (mem::AtomHit& h : *hits) entries.push_back(ScoredAtom{h.id, std::move(h.text), payload_score(h.payload)});
  }
  rank_top_scored(entries, k);
  return entries;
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
