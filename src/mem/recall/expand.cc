/*
 * Walks the atom graph outward from the seeds, then reads what it reached. Both public hit
 * functions enter a region read and run expand_in on its connection. That calls expand_graph for a
 * map of id to hop count, fetches those ids in chunks through the plaintext or sealed reader, and
 * hands the collected pairs to order_expansion_hits. Liveness is tested in the walk and again in
 * each fetch, so an atom that expires in between just drops out. The recall's kinds and payload
 * filter apply only to the fetch, and errors or cancellation end the whole expansion with no
 * partial result.
 */
#include "mem/recall/expand.h"

#include <algorithm>
#include <unordered_set>

#include <fmt/format.h>

#include "database/database.h"
#include "mem/core/atom_ids.h"
#include "mem/core/decode.h"
#include "mem/core/new_atom.h"
#include "mem/core/read_limits.h"
#include "mem/core/region_read.h"
#include "mem/core/sealed.h"
#include "mem/core/statement.h"
#include "mem/sealed/sealed_ann.h"
#include "mem/write/edges.h"
#include "sql/session/connection.h"

namespace quorvel::mem {

namespace {

// Expanded atoms are read this many ids per statement.
constexpr std::size_t kFetchChunk = 4096;

// Column positions in the SELECT of fetch_plaintext_chunk, in the order score, confidence,
// created_at, immutable, expires_at. Reordering that SELECT means changing these numbers with it.
constexpr StoredAtomColumns kPlainExpansionFields{6, 7, 5, 4, 8};
// The same five fields in the same order, for the SELECT of fetch_sealed_chunk, where score comes
// last at 9 and the key columns sit at 7 and 8.
constexpr StoredAtomColumns kSealedExpansionFields{9, 5, 4, 3, 6};

// Live ids of liveness rows (id, or id, key_slot, key_gen), in row order.
MemResult<std::vector<std::int64_t>> collect_live_ids(database::DatabaseCore* key_reader, const sql::RowTable& rows,
                                                      const core::CancelToken* cancel) {
  // Stays empty for a plaintext region, where key_reader is null and the rows hold only an id; the
  // loop then takes each row as live on the strength of the query alone.
  LiveAtomKeys keys;
  if (key_reader != nullptr) {
    auto k = read_live_atom_keys(rows, *key_reader, 1, 2);
    if (!k) return mem_fail(std::move(k.error()));
    keys = std::move(*k);
  }
  if (auto c = check_cancel(cancel); !c) return mem_fail(std::move(c.error()));
  std::vector<std::int64_t> out;
  for (std::size_t i = 0; i < rows.size(); ++i) {
    if (key_reader != nullptr) {
      // In an encrypted region a row without a key counts as dead and is dropped, not reported as
      // an error. Where there is a key, only its presence matters here, so its bytes are wiped
      // before the id is even decoded.
      if (!keys[i]) continue;
      crypto::zeroize_bytes(keys[i]->data(), keys[i]->size());
    }
    if (auto c = check_cancel(cancel); !c) return mem_fail(std::move(c.error()));
    auto id = value_as_i64(rows.row(i)[0]);
    if (!id) return mem_fail(std::move(id.error()));
    out.push_back(*id);
  }
  return out;
}

// The parameters and placeholders of one fetch: $1 region, $2 now, then the
// ids, then the kinds.
struct ExpansionFetch {
  // Bound by position, so the order of pushes fixes the placeholder numbers: region and time
  // first, as both fetch statements name them $1 and $2.
  std::vector<sql::Value> params;
  std::string id_marks;
  // Empty when the recall names no kinds, which leaves the statement without a kind restriction.
  std::string kind_clause;
};
// Builds the shared parts of both fetch statements. `ids` must not be empty, or the statement
// would contain "IN ()"; expand_in only passes non-empty chunks.
MemResult<ExpansionFetch> build_expansion_fetch(const RegionHandle& handle, std::span<const std::string> kinds,
                                                std::span<const std::int64_t> ids, const core::CancelToken* cancel) {
  ExpansionFetch f;
  f.params = {sql::Value::integer(handle.region_id), sql::Value::timestamp(now_micros())};
  std::vector<std::string> marks;
  for (std::int64_t id : ids) {
    if (auto c = check_cancel(cancel); !c) return mem_fail(std::move(c.error()));
    f.params.push_back(sql::Value::integer(id));
    // The size after the push is the 1-based number of the value just added. With two ids and one
    // kind, the ids become $3 and $4 and the kind $5.
    marks.push_back(fmt::format("${}", f.params.size()));
  }
  f.id_marks = fmt::format("{}", fmt::join(marks, ", "));
  if (!kinds.empty()) {
    std::vector<std::string> kind_marks;
    for (const std::string& k : kinds) {
      if (auto c = check_cancel(cancel); !c) return mem_fail(std::move(c.error()));
      f.params.push_back(sql::Value::text(k));
      kind_marks.push_back(fmt::format("${}", f.params.size()));
    }
    f.kind_clause = fmt::format(" AND kind IN ({})", fmt::join(kind_marks, ", "));
  }
  if (auto c = check_cancel(cancel); !c) return mem_fail(std::move(c.error()));
  return f;
}

// The map has no defined order, so the ids are sorted to make the chunks, and with them the order
// of reading and budget charging by chunk, the same for the same set of atoms.
std::vector<std::int64_t> depth_ids(const ExpansionDepths& depths) {
  std::vector<std::int64_t> ids;
  ids.reserve(depths.size());
  for (const auto& [id, d] : depths) ids.push_back(id);
  std::sort(ids.begin(), ids.end());
  return ids;
}

using DepthHits = std::vector<std::pair<std::uint64_t, ProtectedHit>>;

// Reads one chunk of reached ids and appends the matches to `out` with their depth. Ids that have
// expired or are of another kind return no row and are silently left out.
MemStatus fetch_plaintext_chunk(sql::Connection& conn, const RegionHandle& handle, const RecallQuery& query,
                                const ExpansionDepths& depths, std::span<const std::int64_t> ids, DepthHits& out,
                                const core::CancelToken* cancel) {
  auto f = build_expansion_fetch(handle, query.kinds, ids, cancel);
  if (!f) return mem_fail(std::move(f.error()));
  auto rows = mem::query(
      conn,
      fmt::format("SELECT id, kind, CAST(payload AS TEXT), text_content, immutable, created_at, score, confidence, "
                  "expires_at FROM {} WHERE region_id = $1 AND id IN ({}) AND (expires_at IS NULL OR expires_at > "
                  "$2){}",
                  handle.atom_table, f->id_marks, f->kind_clause),
      f->params);
  if (!rows) return mem_fail(std::move(rows.error()));
  for (const auto row : std::as_const(rows->rows)) {
    if (auto c = check_cancel(cancel); !c) return c;
    auto id = value_as_i64(row[0]);
    if (!id) return mem_fail(std::move(id.error()));
    auto fields = decode_stored_atom_fields(row, kPlainExpansionFields);
    if (!fields) return mem_fail(std::move(fields.error()));
    auto kind = value_as_text(row[1]);
    if (!kind) return mem_fail(std::move(kind.error()));
    auto payload = decode_stored_payload(row[2]);
    if (!payload) return mem_fail(std::move(payload.error()));
    // Tested before the text is decoded and the budget charged, so an atom the filter rejects
    // costs nothing against the scan budget.
    if (query.payload_filter && !json_contains(*payload, *query.payload_filter)) continue;
    auto text = decode_stored_text(row[3]);
    if (!text) return mem_fail(std::move(text.error()));
    ProtectedHit hit(stored_atom_hit(*id, *kind, *text, std::move(*payload), *fields));
    // at() finds an entry because the ids asked for were taken from this same map.
    hit.hit().graph_depth = depths.at(*id);
    if (auto c = charge_read_budget(ReadStack::Scan, hit.hit().kind.size(), hit.hit().text.size(), hit.hit().payload);
        !c)
      return c;
    out.emplace_back(depths.at(*id), std::move(hit));
  }
  return {};
}

// Sealed counterpart of fetch_plaintext_chunk. Payload and text exist only inside the sealed blob,
// so the payload filter can run only after an atom has been opened; kind and expiry are plain
// columns and are still filtered by the statement.
MemStatus fetch_sealed_chunk(sql::Connection& conn, database::DatabaseCore& db, const RegionHandle& handle,
                             const RecallQuery& query, const ExpansionDepths& depths,
                             std::span<const std::int64_t> ids, DepthHits& out, const core::CancelToken* cancel) {
  auto f = build_expansion_fetch(handle, query.kinds, ids, cancel);
  if (!f) return mem_fail(std::move(f.error()));
  auto rows = mem::query(
      conn,
      fmt::format("SELECT id, kind, sealed, immutable, created_at, confidence, expires_at, key_slot, key_gen, score "
                  "FROM {} WHERE region_id = $1 AND id IN ({}) AND (expires_at IS NULL OR expires_at > $2){}",
                  handle.atom_table, f->id_marks, f->kind_clause),
      f->params);
  if (!rows) return mem_fail(std::move(rows.error()));
  // Keys are looked up for the whole chunk at once, and entry i belongs to row i. An empty entry
  // means the atom has no live key, and its row is skipped below.
  auto keys = read_live_atom_keys(rows->rows, db, 7, 8);
  if (!keys) return mem_fail(std::move(keys.error()));
  MemStatus status;
  for (std::size_t i = 0; i < rows->rows.size() && status; ++i) {
    const auto row = rows->rows.row(i);
    // The row's work sits in a lambda so that an early return leaves only the lambda. A failure
    // stops the loop through `status`, yet control still reaches the wiping of the keys below;
    // returning from the function here would bypass it.
    status = [&]() -> MemStatus {
      if (auto c = check_cancel(cancel); !c) return c;
      auto id = value_as_i64(row[0]);
      if (!id) return mem_fail(std::move(id.error()));
      if (!(*keys)[i]) return {};
      auto fields = decode_stored_atom_fields(row, kSealedExpansionFields);
      if (!fields) return mem_fail(std::move(fields.error()));
      auto kind = value_as_text(row[1]);
      if (!kind) return mem_fail(std::move(kind.error()));
      if (!row[2].is(sql::ValueKind::Blob)) return fail_invalid(fmt::format("expected blob, got {}", row[2].debug()));
      auto opened = open_sealed_atom(*handle.atom_wrap_key, *(*keys)[i], static_cast<std::uint64_t>(*id),
                                     row[2].as_bytes());
      if (!opened) return mem_fail(std::move(opened.error()));
      ProtectedHit hit(stored_atom_hit(*id, *kind, as_string_view(opened->text), std::move(opened->payload), *fields));
      if (query.payload_filter && !json_contains(hit.hit().payload, *query.payload_filter)) return {};
      hit.hit().graph_depth = depths.at(*id);
      if (auto c =
              charge_read_budget(ReadStack::Scan, hit.hit().kind.size(), hit.hit().text.size(), hit.hit().payload);
          !c)
        return c;
      out.emplace_back(depths.at(*id), std::move(hit));
      return {};
    }();
  }
  for (auto& k : *keys)
    if (k) crypto::zeroize_bytes(k->data(), k->size());
  return status;
}

MemResult<std::vector<ProtectedHit>> expand_in(sql::Connection& conn, database::DatabaseCore& db,
                                               const RegionHandle& handle, const RecallQuery& query,
                                               std::span<const std::int64_t> seeds, const GraphExpand& settings,
                                               const core::CancelToken* cancel) {
  // No seeds or zero depth is an empty result, not an error, and is settled before any statement
  // runs.
  if (seeds.empty() || settings.depth == 0) return std::vector<ProtectedHit>{};
  auto depths = expand_graph(db, conn, handle, seeds, settings, cancel);
  if (!depths) return mem_fail(std::move(depths.error()));
  if (depths->empty()) return std::vector<ProtectedHit>{};
  const std::vector<std::int64_t> ids = depth_ids(*depths);
  DepthHits pairs;
  pairs.reserve(ids.size());
  for (std::size_t at = 0; at < ids.size(); at += kFetchChunk) {
    // The last chunk may be short: 10000 ids are read as 4096, 4096 and 1808. Chunks follow id
    // order, not depth, which is why the pairs need sorting once all are in.
    const auto chunk = std::span(ids).subspan(at, std::min(kFetchChunk, ids.size() - at));
    MemStatus r = handle.encrypted() ? fetch_sealed_chunk(conn, db, handle, query, *depths, chunk, pairs, cancel)
                                     : fetch_plaintext_chunk(conn, handle, query, *depths, chunk, pairs, cancel);
    if (!r) return mem_fail(std::move(r.error()));
  }
  return order_expansion_hits(std::move(pairs), cancel);
}

}  // namespace

MemResult<ExpansionDepths> expand_graph(database::DatabaseCore& db, sql::Connection& conn,
                                        const RegionHandle& handle, std::span<const std::int64_t> seeds,
                                        const GraphExpand& settings, const core::CancelToken* cancel) {
  if (auto c = check_cancel(cancel); !c) return mem_fail(std::move(c.error()));
  // A node limit above the edge limit is refused before any reading; exactly 100000 is still
  // accepted.
  if (settings.max_nodes > kExpansionEdgeLimit)
    return mem_fail(MemError::work_limit_exceeded("graph expansion", kExpansionEdgeLimit));
  ExpansionDepths depths;
  if (settings.depth == 0 || seeds.empty()) return depths;
  std::vector<EdgeKind> kinds;
  for (const std::string& name : settings.edge_kinds) {
    auto k = parse_edge_kind(name);
    if (!k) return mem_fail(std::move(k.error()));
    kinds.push_back(*k);
  }
  database::DatabaseCore* key_reader = handle.encrypted() ? &db : nullptr;
  const sql::Value params[] = {sql::Value::integer(handle.region_id), sql::Value::timestamp(now_micros())};
  // Seeds are re-tested for expiry, and in an encrypted region for a live key, because only live
  // ones may start the walk. An atom whose expires_at equals the current time is already dead;
  // NULL means no expiry.
  auto rows = query(conn,
                    fmt::format("SELECT {} FROM {} WHERE region_id = $1 AND id IN ({}) AND (expires_at IS NULL OR "
                                "expires_at > $2) ORDER BY id",
                                key_reader != nullptr ? "id, key_slot, key_gen" : "id", handle.atom_table,
                                join_ids(seeds)),
                    params);
  if (!rows) return mem_fail(std::move(rows.error()));
  auto frontier = collect_live_ids(key_reader, rows->rows, cancel);
  if (!frontier) return mem_fail(std::move(frontier.error()));
  // Holds all seeds, including those just found dead, so an edge leading back to a seed cannot add
  // it to the result.
  std::unordered_set<std::int64_t> visited(seeds.begin(), seeds.end());
  // Declared outside the loop so that the edge and node limits span the whole walk, not a single
  // hop.
  GraphWalkCounters counters{0, kExpansionEdgeLimit, 0, settings.max_nodes};
  for (std::uint64_t level = 1; level <= settings.depth; ++level) {
    if (auto c = check_cancel(cancel); !c) return mem_fail(std::move(c.error()));
    if (frontier->empty()) break;
    auto reached = expand_graph_hop(db, conn, handle, *frontier, visited, kinds, counters, cancel);
    if (!reached) return mem_fail(std::move(reached.error()));
    std::vector<std::int64_t> next;
    for (std::int64_t id : *reached) {
      if (auto c = check_cancel(cancel); !c) return mem_fail(std::move(c.error()));
      // Only the first arrival records a depth, and since hops run in order that is the shortest
      // one. From seed 1 with edges 1 to 2, 1 to 3, 2 to 3 and 3 to 4, atoms 2 and 3 get depth 1
      // and atom 4 gets depth 2; the edge from 2 to 3 changes nothing.
      if (visited.insert(id).second) {
        depths[id] = level;
        next.push_back(id);
      }
    }
    *frontier = std::move(next);
  }
  if (auto c = check_cancel(cancel); !c) return mem_fail(std::move(c.error()));
  return depths;
}

MemResult<std::vector<ProtectedHit>> order_expansion_hits(std::vector<std::pair<std::uint64_t, ProtectedHit>> pairs,
                                                          const core::CancelToken* cancel) {
  if (auto c = check_cancel(cancel); !c) return mem_fail(std::move(c.error()));
  std::stable_sort(pairs.begin(), pairs.end(), [](const auto& a, const auto& b) {
    // Nearer atoms come first whatever their id: depth and id pairs (2, 5), (1, 9), (1, 7) come
    // out as ids 7, 9, 5.
    return a.first != b.first ? a.first < b.first : a.second.hit().id < b.second.hit().id;
  });
  if (auto c = check_cancel(cancel); !c) return mem_fail(std::move(c.error()));
  std::vector<ProtectedHit> out;
  out.reserve(pairs.size());
  for (auto& [depth, hit] : pairs) {
    if (auto c = check_cancel(cancel); !c) return mem_fail(std::move(c.error()));
    out.push_back(std::move(hit));
  }
  return out;
}

MemResult<std::vector<ProtectedHit>> expand_plaintext_hits(MemoryEngine& engine, std::string_view region,
                                                           const RegionHandle& handle, const RecallQuery& query,
                                                           std::span<const std::int64_t> seeds,
                                                           const GraphExpand& settings,
                                                           const core::CancelToken* cancel) {
  return run_region_read(engine, region, handle, [&](sql::Connection& conn) {
    return expand_in(conn, *engine.db(), handle, query, seeds, settings, cancel);
  });
}

MemResult<std::vector<ProtectedHit>> expand_sealed_hits(MemoryEngine& engine, std::string_view region,
                                                        const RegionHandle& handle, const RecallQuery& query,
                                                        std::span<const std::int64_t> seeds,
                                                        const GraphExpand& settings, const core::CancelToken* cancel) {
  // Refuses a plaintext handle before the region read starts. Past this check expand_in takes the
  // sealed branch, which dereferences the handle's wrap key.
  if (!handle.encrypted()) return fail_invalid("with_live_sealed_read on plaintext region");
  return run_region_read(engine, region, handle, [&](sql::Connection& conn) {
    return expand_in(conn, *engine.db(), handle, query, seeds, settings, cancel);
  });
}

}  // namespace quorvel::mem
