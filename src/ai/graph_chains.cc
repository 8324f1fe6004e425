// The belief graph's two chains: self-model versions linked by "supersedes"
// edges with a single head, and audit records chained by their hashes. The
// audit head lives in the region's shared state; the self-model head is each
// graph object's own.
#include <array>
#include <cstdint>
#include <limits>
#include <utility>

#include "ai/belief_graph.h"
#include "ai/graph_state.h"
#include "ai/stored_records.h"
#include "mem/core/decode.h"
#include "mem/core/engine.h"
#include "mem/recall/fetch.h"
#include "mem/write/remember.h"

namespace quorvel::ai {

namespace {

constexpr std::string_view kSelfModelKind = "self_model";
constexpr std::string_view kAuditKind = "audit";

// Record fields carry anchors unsigned; an id beyond the engine's range names
// no atom.
std::optional<AtomId> engine_id(std::uint64_t id) noexcept {
  if (id == 0 || id > static_cast<std::uint64_t>(std::numeric_limits<AtomId>::max())) return std::nullopt;
  return static_cast<AtomId>(id);
}

}  // namespace

// ---------------------------------------------------------------------------
// Self-model chain

GraphResult<std::optional<AtomId>> BeliefGraph::verify_self_model_chain() const {
  // One more than the limit, so a longer chain shows as too large.
  auto versions = read_kind(kSelfModelKind, kSelfModelReadLimit + 1);
  if (!versions) return std::unexpected(std::move(versions).error());
  if (versions->empty()) return std::nullopt;
  auto edges = collect_edges(std::nullopt, std::nullopt, mem::EdgeKind::Supersedes);
  if (!edges) return std::unexpected(std::move(edges).error());
  std::vector<AtomId> ids, superseded;
  ids.reserve(versions->size());
  for (const mem::AtomHit& h : *versions) ids.push_back(h.id);
  superseded.reserve(edges->size());
  for (const mem::MemoryEdge& e : *edges) superseded.push_back(e.dst);
  return self_model_chain_head(ids, superseded);
}

GraphResult<std::optional<AtomId>> BeliefGraph::resolve_self_model_head() const {
  // Read before the walk: a purge meanwhile leaves what the walk found stale.
  const std::uint64_t epoch = state_->self_model_epoch.load(std::memory_order_acquire);
  {
    std::lock_guard lock(self_model_head_->mutex);
    if (self_model_head_->id && self_model_head_->epoch == epoch) return self_model_head_->id;
  }
  auto head = verify_self_model_chain();
  if (!head || !*head) return head;
  cache_self_model_head(**head, epoch, true);
  return head;
}

void BeliefGraph::cache_self_model_head(AtomId id, std::uint64_t epoch, bool keep_set) const {
  std::lock_guard lock(self_model_head_->mutex);
  if (keep_set && self_model_head_->id && self_model_head_->epoch == epoch) return;
  self_model_head_->id = id;
  self_model_head_->epoch = epoch;
}

GraphResult<std::optional<AtomId>> BeliefGraph::current_self_model_id() const { return resolve_self_model_head(); }

GraphResult<AtomId> BeliefGraph::set_self_model(const SelfModel& self_model) const {
  std::lock_guard lock(state_->self_model_mutex);
  auto last = mem::fetch_last(*engine_, region_, kSelfModelKind);
  if (!last) return mem_failure(std::move(last.error()));
  if (*last) return graph_fail(BeliefGraphError::self_model_exists());
  auto id = write_record(self_model_atom(self_model), {});
  if (!id) return id;
  cache_self_model_head(*id, state_->self_model_epoch.load(std::memory_order_acquire), false);
  return id;
}

GraphResult<AtomId> BeliefGraph::supersede_self_model(const SelfModel& self_model) const {
  std::lock_guard lock(state_->self_model_mutex);
  auto head = resolve_self_model_head();
  if (!head) return std::unexpected(std::move(head).error());
  if (!*head) return graph_fail(BeliefGraphError::no_self_model());
  // The head this object knows may have been superseded since: through
  // another graph object, another process or a write around the graphs.
  // Building on it would branch the chain, and building on the newer head
  // would replace a version this object's caller never saw.
  auto above = collect_edges(std::nullopt, **head, mem::EdgeKind::Supersedes);
  if (!above) return std::unexpected(std::move(above).error());
  if (!above->empty()) return graph_fail(BeliefGraphError::self_model_superseded(static_cast<std::uint64_t>(**head)));
  // The version and its edge in one transaction: no unlinked second head.
  const mem::EdgeFromNewAtom e{**head, mem::EdgeKind::Supersedes, 1.0f, {}};
  auto id = write_record(self_model_atom(self_model), std::span(&e, 1));
  if (!id) return id;
  cache_self_model_head(*id, state_->self_model_epoch.load(std::memory_order_acquire), false);
  return id;
}

GraphResult<std::optional<SelfModel>> BeliefGraph::current_self_model() const {
  auto id = current_self_model_id();
  if (!id) return std::unexpected(std::move(id).error());
  if (!*id) return std::nullopt;
  auto hit = read_one(**id);
  if (!hit) return std::unexpected(std::move(hit).error());
  if (!*hit) return std::nullopt;
  auto model = decode_self_model((*hit)->payload);
  if (!model) return std::unexpected(std::move(model).error());
  return std::move(*model);
}

// ---------------------------------------------------------------------------
// Audit chain

namespace {

// GoalNotFound/GoalMutable or SelfModelNotFound/SelfModelMutable.
using AnchorError = BeliefGraphError (*)(std::uint64_t);

// An audit record and its two edges, ready to write.
struct AuditWrite {
  RecordAtom record;
  std::array<mem::EdgeFromNewAtom, 2> edges;
};

// Stamps the check onto the chain after `head` and builds its atom.
AuditWrite stamped_audit(CoInstantiationCheck& check, std::uint64_t action_atom,
                         const std::optional<AuditChainHead>& head) {
  stamp_check(check, head ? head->this_hash : std::string(), static_cast<std::uint64_t>(mem::now_micros()));
  // An action id beyond the engine's range is sent as 0, which no atom has,
  // so the write is refused as for any atom that is not live.
  return AuditWrite{RecordAtom{std::string(kAuditKind), check.action_id, encode_audit_payload(check), 0.0f,
                               audit_atom_confidence(check.verdict), true},
                    {mem::EdgeFromNewAtom{engine_id(action_atom).value_or(0), mem::EdgeKind::DerivedFrom, 1.0f, {}},
                     mem::EdgeFromNewAtom{static_cast<AtomId>(check.goal_ref), mem::EdgeKind::Refines, 1.0f, {}}}};
}

}  // namespace

GraphResult<AtomId> BeliefGraph::record_check(CoInstantiationCheck check, std::uint64_t action_atom) const {
  struct Anchor {
    std::uint64_t id;
    AnchorError not_found, mutable_;
  };
  const Anchor anchors[] = {
      {check.goal_ref, &BeliefGraphError::goal_not_found, &BeliefGraphError::goal_mutable},
      {check.self_model_ref, &BeliefGraphError::self_model_not_found, &BeliefGraphError::self_model_mutable},
  };
  for (const Anchor& a : anchors) {
    std::optional<AtomId> id = engine_id(a.id);
    if (!id) return graph_fail(a.not_found(a.id));
    auto hit = read_one(*id);
    if (!hit) return std::unexpected(std::move(hit).error());
    if (!*hit) return graph_fail(a.not_found(a.id));
    if (!(*hit)->immutable) return graph_fail(a.mutable_(a.id));
  }

  // Held to the end, so records of every graph over the region chain in the
  // order they are stored.
  std::lock_guard lock(state_->audit_mutex);
  if (auto h = load_audit_head_locked(); !h) return std::unexpected(std::move(h).error());
  AuditWrite audit = stamped_audit(check, action_atom, state_->audit_head);
  auto id = write_record(audit.record, audit.edges);
  if (!id) return id;
  state_->audit_head = AuditChainHead{*id, std::move(check.this_hash)};
  return id;
}

GraphStatus BeliefGraph::load_audit_head_locked() const {
  if (state_->audit_head) return {};
  auto last = mem::fetch_last(*engine_, region_, kAuditKind);
  if (!last) return mem_failure(std::move(last.error()));
  if (*last) {
    auto stored = decode_audit_payload((*last)->payload);
    if (!stored) return std::unexpected(std::move(stored).error());
    state_->audit_head = AuditChainHead{(*last)->id, std::move(stored->this_hash)};
  }
  return {};
}

GraphResult<bool> BeliefGraph::has_provenance(AtomId action_atom, const GoalAnchor& goal) const {
  auto edges = collect_edges(action_atom, goal.id, mem::EdgeKind::Refines);
  if (!edges) return std::unexpected(std::move(edges).error());
  return !edges->empty() && goal.immutable;
}

GraphResult<std::optional<AtomId>> BeliefGraph::add_evidence_with_check(std::span<const Evidence> evidence,
                                                                        AtomId supports, const GoalAnchor& goal,
                                                                        CoInstantiationCheck check,
                                                                        std::optional<TaskStatus> then_status,
                                                                        bool* status_set) const {
  if (status_set != nullptr) *status_set = false;
  // record_check's anchor tests; the goal's from the caller's read of it.
  if (check.goal_ref != static_cast<std::uint64_t>(goal.id) || !goal.immutable) return std::nullopt;
  std::optional<AtomId> self_model = engine_id(check.self_model_ref);
  if (!self_model) return std::nullopt;
  auto hit = read_one(*self_model);
  if (!hit || !*hit || !(*hit)->immutable) return std::nullopt;

  std::lock_guard lock(state_->audit_mutex);
  if (!load_audit_head_locked()) return std::nullopt;
  AuditWrite audit = stamped_audit(check, static_cast<std::uint64_t>(supports), state_->audit_head);
  std::vector<mem::NewAtomWithEdges> atoms;
  atoms.reserve(evidence.size() + 1);
  for (const Evidence& e : evidence)
    atoms.push_back({new_atom(evidence_atom(e)), {mem::EdgeFromNewAtom{supports, mem::EdgeKind::DerivedFrom, 1.0f, {}}}});
  atoms.push_back({new_atom(audit.record), std::vector<mem::EdgeFromNewAtom>(audit.edges.begin(), audit.edges.end())});
  mem::PayloadChange change;
  if (then_status) {
    change.atom_id = supports;
    change.rewrite = [status = *then_status](const sql::JsonValue& stored) -> std::optional<sql::JsonValue> {
      auto task = decode_task(stored);
      if (!task) return std::nullopt;
      task->status = status;
      return task_payload(*task);
    };
  }
  auto ids = then_status ? mem::remember_all_with_edges(*engine_, region_, atoms, change)
                         : mem::remember_all_with_edges(*engine_, region_, atoms);
  if (!ids) {
    if (change.failed) return std::nullopt;
    return mem_failure(std::move(ids.error()));
  }
  state_->audit_head = AuditChainHead{ids->back(), std::move(check.this_hash)};
  if (status_set != nullptr) *status_set = change.applied;
  return ids->back();
}

GraphResult<std::vector<AuditRecord>> BeliefGraph::read_audit_records() const {
  // On a plaintext region the records are read from their stored payloads.
  auto stored = read_stored_kind<AuditRecord>(
      *engine_, region_, kAuditKind, kAuditReadLimit,
      [](const mem::StoredKindRow& row) -> mem::MemResult<GraphResult<AuditRecord>> {
        auto check = stored_record<CoInstantiationCheck>(*row.payload, jsonb_audit_check, decode_audit_payload);
        if (!check) return std::unexpected(std::move(check.error()));
        if (!*check) return GraphResult<AuditRecord>(std::unexpected(std::move(*check).error()));
        return GraphResult<AuditRecord>(
            AuditRecord{static_cast<std::uint64_t>(row.id), row.immutable, std::move(**check)});
      },
      [](AuditRecord&) {});
  if (!stored) return std::unexpected(std::move(stored).error());
  if (*stored) return std::move(**stored);
  auto hits = read_kind(kAuditKind, kAuditReadLimit + 1);
  if (!hits) return std::unexpected(std::move(hits).error());
  if (hits->size() > kAuditReadLimit) return graph_fail(BeliefGraphError::graph_too_large("audit", kAuditReadLimit));
  std::vector<AuditRecord> records;
  records.reserve(hits->size());
  for (const mem::AtomHit& h : *hits) {
    auto check = decode_audit_payload(h.payload);
    if (!check) return std::unexpected(std::move(check).error());
    records.push_back(AuditRecord{static_cast<std::uint64_t>(h.id), h.immutable, std::move(*check)});
  }
  return records;
}

GraphResult<ChainReport> BeliefGraph::load_and_verify_chain() const {
  auto records = read_audit_records();
  if (!records) return std::unexpected(std::move(records).error());
  // Each distinct anchor once, in one read; an id no atom can have is missing.
  std::vector<std::int64_t> ids;
  for (std::uint64_t a : audit_anchor_ids(*records))
    if (std::optional<AtomId> id = engine_id(a)) ids.push_back(*id);
  auto anchors = mem::fetch_by_ids(*engine_, region_, ids);
  if (!anchors) return mem_failure(std::move(anchors.error()));
  AnchorStates states;
  states.reserve(ids.size());
  for (const std::optional<mem::AtomHit>& hit : *anchors)
    if (hit)
      states.emplace(static_cast<std::uint64_t>(hit->id), hit->immutable ? AnchorState::Immutable : AnchorState::Mutable);
  return verify_audit_records(*records, states);
}

GraphResult<std::vector<CoInstantiationCheck>> BeliefGraph::export_audit_trail() const {
  auto records = read_audit_records();
  if (!records) return std::unexpected(std::move(records).error());
  std::vector<CoInstantiationCheck> out;
  out.reserve(records->size());
  for (AuditRecord& r : *records) out.push_back(std::move(r.check));
  return out;
}

}  // namespace quorvel::ai
