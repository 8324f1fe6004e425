/*
 * Writes and removes edges between atoms, and walks the edge graph. link and unlink run their
 * bodies through with_edge_transaction, so the liveness checks, the cycle check and the table
 * changes share one transaction under the write lock. For acyclic kinds link calls check_no_cycle
 * before upsert_edge; that check repeats expand_graph_hop from the destination until it meets the
 * source or runs out of atoms. The kind conversions at the top define the text stored in the
 * table, which the edge listings parse back.
 */
#include "mem/write/edges.h"

#include <algorithm>
#include <array>
#include <cmath>

#include <fmt/format.h>

#include "database/database.h"
#include "mem/core/decode.h"
#include "mem/core/engine.h"
#include "mem/core/live_atoms.h"
#include "mem/core/new_atom.h"
#include "mem/core/registry.h"
#include "mem/core/statement.h"

namespace quorvel::mem {

namespace {

// Indexed by the numeric value of EdgeKind in both directions, so the order must match the enum.
// These strings are also what the rows hold: changing one leaves existing edges with a kind that
// parse_edge_kind rejects.
constexpr std::array<std::string_view, 8> kEdgeKindText = {
    "causes", "contradicts", "refines", "precedes", "supersedes", "derived_from", "depends_on", "similar_to"};

// Serves as both the edge and the atom allowance of one cycle check, so linking into a very large
// graph ends in an error instead of an unbounded walk.
constexpr std::uint64_t kCycleCheckLimit = 100000;

// The shape of link and unlink: session lock, write lock, a connection, one
// transaction; a stale region is detached before the locks go.
template <class F>
auto with_edge_transaction(MemoryEngine& engine, std::string_view region, F&& body)
    -> decltype(body(std::declval<sql::Connection&>(), std::declval<const RegionHandle&>(),
                     std::declval<const std::string&>(), std::declval<const core::CancelToken*>())) {
  database::DatabaseCore& db = *engine.db();
  const core::CancelTokenPtr token = db.active_cancel_token();
  const std::string name = fold_region_name(region);
  auto handle = engine.attached_region(name);
  if (!handle) return mem_fail(std::move(handle.error()));
  EngineSessionGuard guard(db, token.get());
  // Taken before the transaction starts, so that what the body checks cannot be changed by another
  // holder of the write lock before the body writes.
  if (auto w = guard.lock_write(token.get()); !w) return mem_fail(std::move(w.error()));
  auto conn = open_connection(engine);
  if (!conn) return mem_fail(std::move(conn.error()));
  auto result = run_transaction(**conn, token.get(), [&] {
    using R = decltype(body(**conn, *handle, name, token.get()));
    if (auto c = check_cancel(token.get()); !c) return R(mem_fail(std::move(c.error())));
    // The handle was fetched before the locks, so it is checked again inside the transaction,
    // ahead of the body.
    if (auto v = handle->revalidate(engine, **conn, name, false); !v) return R(mem_fail(std::move(v.error())));
    return body(**conn, *handle, name, token.get());
  });
  // The connection is let go before a stale region is detached, while the guard is still held.
  conn->reset();
  if (!result) detach_stale_region_after_error(engine, name, handle->region_id, result.error(), guard);
  return result;
}

}  // namespace

std::string_view edge_kind_str(EdgeKind k) noexcept { return kEdgeKindText[static_cast<std::size_t>(k)]; }

MemResult<EdgeKind> parse_edge_kind(std::string_view text) {
  for (std::size_t i = 0; i < kEdgeKindText.size(); ++i)
    if (kEdgeKindText[i] == text) return static_cast<EdgeKind>(i);
  return fail_invalid(fmt::format("unknown edge kind: {}", text));
}

MemStatus upsert_edge(sql::Connection& conn, std::int64_t src, std::int64_t dst, EdgeKind kind,
                      const sql::JsonValue* evidence, float weight) {
  const sql::Value params[] = {sql::Value::integer(src), sql::Value::integer(dst),
                               sql::Value::text(edge_kind_str(kind)), sql::Value::real(static_cast<double>(weight)),
                               evidence ? sql::Value::text(compact_json(*evidence)) : sql::Value::null()};
  // An edge is identified by source, destination and kind. Linking the same three again replaces
  // weight and evidence together, so passing no evidence clears what was stored; another kind
  // between the same atoms is a separate row.
  auto r = execute(conn,
                   "INSERT INTO memory_edges (src_id, dst_id, kind, weight, evidence_ref) VALUES ($1, $2, $3, $4, $5) "
                   "ON CONFLICT (src_id, dst_id, kind) DO UPDATE SET weight = excluded.weight, evidence_ref = "
                   "excluded.evidence_ref",
                   params);
  if (!r) return mem_fail(std::move(r.error()));
  return {};
}

MemResult<std::vector<std::int64_t>> expand_graph_hop(database::DatabaseCore& db, sql::Connection& conn,
                                                      const RegionHandle& handle,
                                                      std::span<const std::int64_t> frontier,
                                                      const std::unordered_set<std::int64_t>& visited,
                                                      std::span<const EdgeKind> kinds, GraphWalkCounters& counters,
                                                      const core::CancelToken* cancel) {
  // One breadth-first step: returns the live atoms one edge away from `frontier` that are not in
  // `visited`. It only reads `visited`, so the caller has to add the result before the next hop.
  // The counters run on across hops, which makes the limits apply to the whole walk.
  const std::int64_t now = now_micros();
  std::vector<std::int64_t> reached;
  std::unordered_set<std::int64_t> reached_set;
  for (std::int64_t from : frontier) {
    if (auto c = check_cancel(cancel); !c) return mem_fail(std::move(c.error()));
    auto live = atom_row_is_live(db, conn, handle, from, now);
    if (!live) return mem_fail(std::move(live.error()));
    // A dead atom contributes no edges, so no path leads through it.
    if (!*live) continue;
    const std::uint64_t allowance =
        counters.edge_limit > counters.edges_inspected ? counters.edge_limit - counters.edges_inspected : 0;
    const sql::Value params[] = {sql::Value::integer(from)};
    // Asks for one row more than is left, so that overrun is noticed and not silently cut off.
    // With a limit of 100000 and 99990 inspected, the allowance is 10 and an eleventh row fails
    // the walk; at an allowance of zero an atom without edges still passes.
    auto rows = query(conn, fmt::format("SELECT dst_id, kind, weight FROM memory_edges WHERE src_id = $1 LIMIT {}",
                                        allowance + 1),
                      params);
    if (!rows) return mem_fail(std::move(rows.error()));
    if (rows->rows.size() > allowance)
      return mem_fail(MemError::work_limit_exceeded("graph edge inspection", counters.edge_limit));
    // Rows are counted before the kind filter, so edges of other kinds use up the allowance too.
    counters.edges_inspected += rows->rows.size();
    for (std::size_t i = 0; i < rows->rows.size(); ++i) {
      const auto row = rows->rows.row(i);
      auto dst = value_as_i64(row[0]);
      if (!dst) return mem_fail(std::move(dst.error()));
      // The second set covers atoms reached twice within this hop, which would otherwise be
      // returned and counted twice.
      if (visited.contains(*dst) || reached_set.contains(*dst)) continue;
      if (!kinds.empty()) {
        auto kind_text = value_as_text(row[1]);
        if (!kind_text) continue;
        const bool allowed =
            std::any_of(kinds.begin(), kinds.end(), [&](EdgeKind k) { return edge_kind_str(k) == *kind_text; });
        if (!allowed) continue;
      }
      auto dst_live = atom_row_is_live(db, conn, handle, *dst, now);
      if (!dst_live) return mem_fail(std::move(dst_live.error()));
      if (!*dst_live) continue;
      // Tested before counting: exactly atom_limit atoms may be reached, and the next one fails.
      if (counters.atoms_reached >= counters.atom_limit)
        return mem_fail(MemError::work_limit_exceeded("graph expansion", counters.atom_limit));
      ++counters.atoms_reached;
      reached_set.insert(*dst);
      reached.push_back(*dst);
    }
  }
  // The SELECT has no ORDER BY, so sorting gives callers the same order whatever order the rows
  // came in.
  std::sort(reached.begin(), reached.end());
  return reached;
}

MemStatus check_no_cycle(database::DatabaseCore& db, sql::Connection& conn, const RegionHandle& handle,
                         std::int64_t src, std::int64_t dst, EdgeKind kind, const core::CancelToken* cancel) {
  // A new edge src -> dst closes a cycle exactly when src can already be reached from dst, so the
  // walk starts at dst. With A -> B and B -> C stored, linking C -> A starts at A, reaches B and
  // then C, which is the source, and fails.
  std::unordered_set<std::int64_t> visited{dst};
  std::vector<std::int64_t> frontier{dst};
  GraphWalkCounters counters{0, kCycleCheckLimit, 0, kCycleCheckLimit};
  // Only edges of the kind being linked are followed, so a loop made of mixed kinds is not a cycle
  // here.
  const EdgeKind kinds[] = {kind};
  while (!frontier.empty()) {
    auto hop = expand_graph_hop(db, conn, handle, frontier, visited, kinds, counters, cancel);
    if (!hop) {
      // Both walk limits share one error kind, so the text tells them apart: running out of atoms
      // is reported as a cycle check limit, while running out of edges passes through unchanged.
      if (hop.error().is(MemError::Kind::WorkLimitExceeded) &&
          hop.error().text() == MemError::work_limit_exceeded("graph expansion", kCycleCheckLimit).text())
        return fail_invalid(fmt::format("region cycle check exceeds the engine limit {}", kCycleCheckLimit));
      return mem_fail(std::move(hop.error()));
    }
    std::vector<std::int64_t> next;
    for (std::int64_t id : *hop) {
      if (auto c = check_cancel(cancel); !c) return mem_fail(std::move(c.error()));
      if (id == src) return mem_fail(MemError::link_cycle(src, dst));
      if (visited.insert(id).second) next.push_back(id);
    }
    frontier.swap(next);
  }
  return {};
}

MemStatus link(MemoryEngine& engine, std::string_view region, std::int64_t src, std::int64_t dst, float weight,
               EdgeKind kind, const sql::JsonValue* evidence) {
  if (auto c = check_cancel(engine.db()->active_cancel_token().get()); !c) return c;
  // Rejected before any lock is taken, since NaN or infinity can be detected without the region.
  if (!std::isfinite(weight)) return fail_invalid("edge weight must be finite");
  database::DatabaseCore& db = *engine.db();
  return with_edge_transaction(
      engine, region,
      [&](sql::Connection& conn, const RegionHandle& handle, const std::string& name,
          const core::CancelToken* cancel) -> MemStatus {
        const std::int64_t ends[] = {src, dst};
        if (auto live = require_live_atoms(db, conn, handle, name, ends); !live) return live;
        // Refused for all kinds, not just the acyclic ones, and after the liveness check, so a
        // missing atom is reported first. The walk itself would miss this case, because it starts
        // with dst already visited.
        if (src == dst) return mem_fail(MemError::link_cycle(src, src));
        if (edge_kind_acyclic(kind))
          if (auto c = check_no_cycle(db, conn, handle, src, dst, kind, cancel); !c) return c;
        if (auto e = upsert_edge(conn, src, dst, kind, evidence, weight); !e) return e;
        // Once the explicit edge is stored, the row for the same ordered pair in
        // memory_similarity_edges is dropped in the same transaction. The reverse pair is left
        // alone.
        if (kind == EdgeKind::SimilarTo) {
          const sql::Value pair[] = {sql::Value::integer(src), sql::Value::integer(dst)};
          auto d = execute(conn, "DELETE FROM memory_similarity_edges WHERE src_id = $1 AND dst_id = $2", pair);
          if (!d) return mem_fail(std::move(d.error()));
        }
        return {};
      });
}

MemResult<bool> unlink(MemoryEngine& engine, std::string_view region, std::int64_t src, std::int64_t dst,
                       EdgeKind kind) {
  if (auto c = check_cancel(engine.db()->active_cancel_token().get()); !c) return mem_fail(std::move(c.error()));
  database::DatabaseCore& db = *engine.db();
  return with_edge_transaction(
      engine, region,
      [&](sql::Connection& conn, const RegionHandle& handle, const std::string& name,
          const core::CancelToken*) -> MemResult<bool> {
        const std::int64_t ends[] = {src, dst};
        if (auto live = require_live_atoms(db, conn, handle, name, ends); !live) return mem_fail(std::move(live.error()));
        const sql::Value edge[] = {sql::Value::integer(src), sql::Value::integer(dst),
                                   sql::Value::text(edge_kind_str(kind))};
        auto d = execute(conn, "DELETE FROM memory_edges WHERE src_id = $1 AND dst_id = $2 AND kind = $3", edge);
        if (!d) return mem_fail(std::move(d.error()));
        // False when no such edge existed, which is a normal answer and not an error.
        const bool removed = d->is_rows_affected() && d->affected() > 0;
        if (removed && kind == EdgeKind::SimilarTo) {
          // Reuses the first two bound values, source and destination, since this table is
          // addressed without a kind. The row goes only if an explicit edge was really removed.
          const std::span<const sql::Value> pair(edge, 2);
          auto o = execute(conn, "DELETE FROM memory_similarity_edges WHERE src_id = $1 AND dst_id = $2", pair);
          if (!o) return mem_fail(std::move(o.error()));
        }
        return removed;
      });
}

}  // namespace quorvel::mem
